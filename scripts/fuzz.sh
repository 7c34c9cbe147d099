#!/usr/bin/env bash
# Builds the datagram fuzzer (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs it for a bounded time, starting from the seed corpus. Fails on any crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$PWD"
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSONVALE_FUZZ=ON -DSONVALE_BUILD_TESTS=OFF "${launcher[@]}" > build-fuzz.log 2>&1 || { cat build-fuzz.log; exit 1; }
cmake --build build-fuzz --target sonvale-fuzz-datagram >> build-fuzz.log 2>&1 || { tail -50 build-fuzz.log; exit 1; }

corpus=build-fuzz/corpus
mkdir -p "$corpus"
cp fuzz/corpus/* "$corpus/"

echo "fuzz: running the datagram fuzzer for ${seconds} s"
status=0
scripts/netns.sh build-fuzz/sonvale-fuzz-datagram -max_total_time="$seconds" -max_len=300 -print_final_stats=1 \
    "$corpus" > build-fuzz/fuzz-run.log 2>&1 || status=$?
grep -E "(INITED|DONE|stat::number_of_executed_units|stat::peak_rss|Done [0-9]+ runs)" build-fuzz/fuzz-run.log || true
if [ "$status" -ne 0 ]; then
    tail -60 build-fuzz/fuzz-run.log
    echo "fuzz: the fuzzer failed (exit $status)"
fi
exit "$status"
