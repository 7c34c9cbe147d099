#!/usr/bin/env bash
# Builds and runs the streaming benchmarks in a private network namespace (they bind port 49320).
# Takes about three minutes; extra arguments go to Google Benchmark, e.g. --benchmark_filter=Latency.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

scripts/netns.sh build/benchmarks/StreamBenchmarks "$@"
