#!/usr/bin/env bash
# Cross-builds everything (plug-in, tools, tests) for 64-bit Windows with MinGW-w64 into
# build-windows/, Release by default, then packages the plug-in: build-windows/Sonvale.vst3 is the
# ready bundle (Contents/x86_64-win/Sonvale.vst3 inside), which build-windows/Sonvale-VERSION-windows-x64.zip
# and the setup program build-windows/Sonvale-VERSION-windows-x64-setup.exe carry. Extra arguments go
# to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=$(scripts/setup-windows.sh | tail -n1)

# Library locations found for an earlier set of those libraries are stale: configure afresh.
if [ -f build-windows/CMakeCache.txt ] \
    && ! grep -qxF "SONVALE_MINGW_PREFIX:PATH=$prefix" build-windows/CMakeCache.txt; then
    rm -f build-windows/CMakeCache.txt
fi

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$PWD"
fi

# Debian's JUCE package, found by its path since package look-ups for a Windows build do not
# search the build machine's own folders.
juceDir=$(ls -d /usr/lib/x86_64-linux-gnu/cmake/JUCE-7.* 2>/dev/null | sort -V | tail -n1)
triple=x86_64-w64-mingw32

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DSONVALE_MINGW_PREFIX="$prefix" \
    -DJUCE_DIR="$juceDir" -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include \
    "${launcher[@]}" "$@"
cmake --build build-windows

scripts/package-windows.sh
