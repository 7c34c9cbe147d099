#!/usr/bin/env bash
# Renders the plug-in window in each connection state into docs/ (the pictures in the README).
# It runs in a private network namespace whose loopback also carries a typical phone-hotspot
# address, so the window shows a realistic pairing address and nothing else can hold port 49320.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
scripts/netns.sh bash -c 'ip addr add 192.168.43.27/24 dev lo && exec build/tools/sonvale-snapshot docs'
