#!/usr/bin/env bash
# Sets up, builds and runs every test, one at a time, inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

scripts/netns.sh ctest --test-dir build --output-on-failure --timeout 600
