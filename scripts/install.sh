#!/usr/bin/env bash
# Sets up, builds, installs the VST3 bundle into ~/.vst3 and shows what a host sees when it scans it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

bundle=build/Sonvale_artefacts/Release/VST3/Sonvale.vst3
destination="$HOME/.vst3"
mkdir -p "$destination"
rm -rf "$destination/Sonvale.vst3"
cp -R "$bundle" "$destination/"
echo "Installed $destination/Sonvale.vst3"

build/tools/sonvale-host --scan "$destination/Sonvale.vst3"

scripts/demo.sh "$destination/Sonvale.vst3"
