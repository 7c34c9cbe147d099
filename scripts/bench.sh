#!/usr/bin/env bash
# Builds and runs the capture and streaming benchmarks in a private network namespace (they bind
# port 49320), then what a listener hears through each relay profile (scripts/bench-playout.sh,
# ten minutes of real time per profile; SONVALE_PLAYOUT_SECONDS shortens it). Extra arguments go to
# Google Benchmark for both, e.g. --benchmark_filter=Latency.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

scripts/netns.sh build/benchmarks/CaptureBenchmarks --benchmark_repetitions=5 "$@"
scripts/netns.sh build/benchmarks/StreamBenchmarks "$@"
scripts/bench-playout.sh "${SONVALE_PLAYOUT_SECONDS:-600}"
