#!/usr/bin/env bash
# Builds and runs the capture and streaming benchmarks in a private network namespace (they bind
# port 49320), about four minutes; extra arguments go to Google Benchmark for both, e.g.
# --benchmark_filter=Latency. Then the receive engine's table: an hour of simulated network per
# case, some forty minutes of one core; SONVALE_RECEIVER_BENCH_ARGS shortens it (e.g. --quick for
# five minutes a case) or picks parts (see build/tools/sonvale-receiver-bench --help). Last, what a
# listener hears through each relay profile in real time (scripts/bench-playout.sh, ten minutes a
# profile; SONVALE_PLAYOUT_SECONDS shortens it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

scripts/netns.sh build/benchmarks/CaptureBenchmarks --benchmark_repetitions=5 "$@"
scripts/netns.sh build/benchmarks/StreamBenchmarks "$@"

# Simulated time only: no network, no namespace needed.
# shellcheck disable=SC2086
build/tools/sonvale-receiver-bench ${SONVALE_RECEIVER_BENCH_ARGS:-}

scripts/bench-playout.sh "${SONVALE_PLAYOUT_SECONDS:-600}"
