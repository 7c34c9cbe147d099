#!/usr/bin/env bash
# Sets up, builds and runs every test, one at a time, inside a private network namespace; then
# fuzzes the datagram handling, the update document and the receiver for a minute in all (it
# fails on any crash or sanitizer report); then cross-builds for Windows and runs that suite under
# Wine (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh
scripts/fuzz.sh "${SONVALE_FUZZ_SECONDS:-60}"

scripts/netns.sh ctest --test-dir build --output-on-failure --timeout 600

scripts/test-windows.sh
