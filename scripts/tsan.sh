#!/usr/bin/env bash
# Builds the update tests and the update stress with ThreadSanitizer (clang, everything
# instrumented, JUCE included) in build-tsan/, then runs them in a private network namespace: the
# tests once, the stress for the given number of seconds (60 by default). Fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$PWD"
fi

CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONVALE_TSAN=ON \
    "${launcher[@]}" > build-tsan.log 2>&1 || { cat build-tsan.log; exit 1; }
nice cmake --build build-tsan --target UpdateTests UpdateStressTests >> build-tsan.log 2>&1 \
    || { tail -50 build-tsan.log; exit 1; }

# A report ends the program with a failure, so that nothing is missed in the output.
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=0 exitcode=66 second_deadlock_stack=1"

scripts/netns.sh build-tsan/tests/UpdateTests
SONVALE_STRESS_SECONDS="$seconds" scripts/netns.sh build-tsan/tests/UpdateStressTests
echo "tsan: no reports"
