#!/usr/bin/env bash
# Measures what an open plug-in window costs its host's process: 20 s idle, then 20 s streaming to
# a phone on loopback (or the number of seconds given), on a virtual display of its own and in a
# private network namespace. Prints CPU shares by thread and the areas the window painted.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh
scripts/netns.sh scripts/xvfb.sh build/benchmarks/WindowCpuBenchmark "$@"
