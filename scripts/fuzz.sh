#!/usr/bin/env bash
# Builds the fuzzers (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in build-fuzz/
# and runs each from its seed corpus, sharing the given time (60 s by default) among them, so the
# total stays the same however many there are. Fails on any crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"

# target, seed corpus, longest input
fuzzers=(
    "sonvale-fuzz-datagram fuzz/corpus 300"
    "sonvale-fuzz-update fuzz/corpus-update 4200"
    "sonvale-fuzz-receiver fuzz/corpus-receiver 600"
    "sonvale-fuzz-engine fuzz/corpus-engine 4096"
)
share=$(( seconds / ${#fuzzers[@]} ))
[ "$share" -ge 1 ] || share=1

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$PWD"
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSONVALE_FUZZ=ON -DSONVALE_BUILD_TESTS=OFF "${launcher[@]}" > build-fuzz.log 2>&1 || { cat build-fuzz.log; exit 1; }
for entry in "${fuzzers[@]}"; do
    read -r target _ _ <<< "$entry"
    cmake --build build-fuzz --target "$target" >> build-fuzz.log 2>&1 || { tail -50 build-fuzz.log; exit 1; }
done

for entry in "${fuzzers[@]}"; do
    read -r target seeds maxLength <<< "$entry"
    corpus="build-fuzz/corpus/$target"
    log="build-fuzz/$target.log"
    mkdir -p "$corpus"
    cp "$seeds"/* "$corpus/"

    echo "fuzz: running $target for ${share} s"
    status=0
    scripts/netns.sh "build-fuzz/$target" -max_total_time="$share" -max_len="$maxLength" -print_final_stats=1 \
        "$corpus" > "$log" 2>&1 || status=$?
    grep -E "(INITED|DONE|stat::number_of_executed_units|stat::peak_rss|Done [0-9]+ runs)" "$log" || true
    if [ "$status" -ne 0 ]; then
        tail -60 "$log"
        echo "fuzz: $target failed (exit $status)"
        exit "$status"
    fi
done
