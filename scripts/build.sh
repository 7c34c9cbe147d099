#!/usr/bin/env bash
# Configures and builds everything (plug-in, tests, tools) in build/ with Ninja, Release by default.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Paths relative to the checkout, so that other clones and worktrees reuse the same cache.
    export CCACHE_BASEDIR="$PWD"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "${launcher[@]}" "$@"
cmake --build build
