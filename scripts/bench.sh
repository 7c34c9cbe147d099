#!/usr/bin/env bash
# Builds and runs the capture and streaming benchmarks in a private network namespace (they bind
# port 49320). Takes about four minutes; extra arguments go to Google Benchmark for both, e.g.
# --benchmark_filter=Latency.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

scripts/netns.sh build/benchmarks/CaptureBenchmarks --benchmark_repetitions=5 "$@"
scripts/netns.sh build/benchmarks/StreamBenchmarks "$@"
