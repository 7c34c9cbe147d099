#!/usr/bin/env bash
# Builds everything a user downloads into build-packages/: for Linux the Debian package and the
# bundle's .tar.gz (scripts/package-linux.sh), for Windows the setup program and the zip
# (scripts/build-windows.sh, scripts/package-windows.sh). Release builds, in build/ and build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."

out="$PWD/build-packages"
rm -rf "$out"
mkdir -p "$out"

scripts/setup.sh
scripts/build.sh
scripts/package-linux.sh build "$out"

scripts/build-windows.sh
scripts/package-windows.sh build-windows "$out"
# The folder holds what is downloaded: the loose bundle is inside the zip and the setup program.
rm -rf "$out/Sonvale.vst3"

echo
echo "package: in $out"
(cd "$out" && ls -l --time-style=+ -- *.deb *.tar.gz *.zip *.exe | awk '{ printf "  %10d  %s\n", $5, $NF }')
