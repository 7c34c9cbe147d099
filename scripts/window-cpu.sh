#!/usr/bin/env bash
# Measures what an open plug-in window costs its host's process, 20 s per phase (or the number of
# seconds given): an empty window with a 30 Hz timer, the plug-in's window idle, then the window
# streaming to a phone on loopback; on a virtual display of its own and in a private network
# namespace. Prints CPU shares by thread and the areas the window painted.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh
scripts/netns.sh scripts/xvfb.sh build/benchmarks/WindowCpuBenchmark "$@"
