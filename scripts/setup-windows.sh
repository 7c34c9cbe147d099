#!/usr/bin/env bash
# Installs what the Windows build needs: Debian's MinGW-w64 cross compilers, its zlib and Wine; then
# builds, once, the libraries Debian does not ship for MinGW (qrcodegen, libpng, libjpeg-turbo,
# libspeexdsp, GoogleTest) from Debian's own sources, and installs them into a prefix that outlives build folders.
# Prints nothing else on its last line but that prefix, for scripts/build-windows.sh.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine dpkg-dev cmake ninja-build googletest)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

if [ ${#missing[@]} -ne 0 ]; then
    echo "setup-windows: installing ${missing[*]}" >&2
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2; then
        $sudo apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
    fi
fi

triple=x86_64-w64-mingw32
toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"
cacheRoot="${SONVALE_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sonvale-mingw}"

# The libraries are keyed by the Debian versions of the same libraries on this machine, the
# compiler's version and this script's recipe, so a change to any of them builds them afresh and an
# unchanged set is reused across build folders and clones.
compilerVersion=$($triple-g++-posix -dumpfullversion)
versions=$(dpkg-query -W -f='${Package} ${Version}\n' libqrcodegencpp-dev libpng-dev libjpeg62-turbo-dev libspeexdsp-dev googletest \
    "g++-mingw-w64-x86-64-posix" 2>/dev/null || true)
key=$( (echo "$versions"; cat "$0" "$toolchain") | sha256sum | cut -c1-12)
prefix="$cacheRoot/gcc-$compilerVersion-$key"
mkdir -p "$prefix"
echo "$versions" > "$prefix/versions.txt"

# A private APT configuration whose only source is a deb-src line for the archive this machine
# already uses, so that fetching sources leaves /etc/apt and the system's package lists alone.
aptRoot="$cacheRoot/apt"
aptOptions=(
    -o Dir::Etc::SourceList="$aptRoot/sources.list"
    -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$aptRoot/lists"
    -o Dir::Cache="$aptRoot/cache"
    -o APT::Sandbox::User=root
)
aptReady=0
prepareApt() {
    [ "$aptReady" -eq 1 ] && return
    mkdir -p "$aptRoot/lists/partial" "$aptRoot/cache/archives/partial"
    local mirror
    mirror=$( (grep -rhoE 'https?://deb\.debian\.org/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
        || true) | head -n1 | tr -d ' ')
    mirror="${mirror:-http://deb.debian.org/debian}"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} bookworm main" \
        > "$aptRoot/sources.list"
    apt-get "${aptOptions[@]}" update -qq >&2
    aptReady=1
}

# Fetches one Debian source package into the folder $2 and unpacks it into $2/src. The archive now
# and then refuses one file of several, so it tries again; if Debian's own part (packaging and
# patches) still cannot be had, the upstream tarball of the same source package is built as it is.
fetchSource() {
    local sourcePackage=$1 work=$2 attempt fetched=0
    prepareApt
    rm -rf "$work" && mkdir -p "$work"
    for attempt in 1 2 3; do
        if (cd "$work" && apt-get "${aptOptions[@]}" source --download-only -qq "$sourcePackage" >&2); then
            fetched=1
            break
        fi
        [ "$attempt" -lt 3 ] && sleep 3
    done
    local dsc orig
    dsc=$(ls "$work"/*.dsc | head -n1)
    if [ "$fetched" -eq 1 ]; then
        basename "$dsc" >> "$prefix/sources.txt"
        (cd "$work" && dpkg-source --no-check -x "$(basename "$dsc")" src >&2)
        return
    fi
    orig=$(ls "$work"/*.orig.tar.* 2>/dev/null | head -n1)
    [ -n "$orig" ] || return 1
    echo "setup-windows: using the upstream tarball $(basename "$orig") alone" >&2
    basename "$orig" >> "$prefix/sources.txt"
    mkdir -p "$work/src"
    tar -xf "$orig" -C "$work/src" --strip-components=1
}

cmakeBuild() {
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" "$@" >&2
    cmake --build "$build" >&2
    cmake --install "$build" >&2
}

work="$cacheRoot/work"

if [ ! -f "$prefix/qrcodegen.done" ]; then
    echo "setup-windows: building qrcodegen for Windows" >&2
    fetchSource qr-code-generator "$work/qrcodegen"
    source="$work/qrcodegen/src"
    mkdir -p "$prefix/include/qrcodegen" "$prefix/lib"
    $triple-g++-posix -std=c++17 -O2 -c "$source/cpp/qrcodegen.cpp" -o "$work/qrcodegen/qrcodegen.o"
    $triple-ar rcs "$prefix/lib/libqrcodegencpp.a" "$work/qrcodegen/qrcodegen.o"
    cp "$source/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
    touch "$prefix/qrcodegen.done"
fi

if [ ! -f "$prefix/libpng.done" ]; then
    echo "setup-windows: building libpng for Windows" >&2
    fetchSource libpng1.6 "$work/libpng"
    source="$work/libpng/src"
    cmakeBuild "$source" "$work/libpng/build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
        -DPNG_EXECUTABLES=OFF -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include
    touch "$prefix/libpng.done"
fi

if [ ! -f "$prefix/libjpeg.done" ]; then
    echo "setup-windows: building libjpeg-turbo for Windows" >&2
    fetchSource libjpeg-turbo "$work/libjpeg"
    source="$work/libjpeg/src"
    cmakeBuild "$source" "$work/libjpeg/build" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
        -DWITH_SIMD=OFF -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
        -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include" -DCMAKE_INSTALL_BINDIR="$prefix/bin"
    # Debian's JUCE reads the library's internal declarations too, as Debian's own package allows.
    cp "$source/jpegint.h" "$prefix/include/"
    # jconfig.h skips its boolean type when windows.h came first, yet a user of the library that
    # includes it inside a namespace of its own after windows.h (JUCE's JPEG loader) needs it
    # declared there too; the same type declared twice is allowed.
    perl -0pi -e 's/#ifndef __RPCNDR_H__[^\n]*\n(typedef unsigned char boolean;)\n#endif/$1/' "$prefix/include/jconfig.h"
    if grep -q '__RPCNDR_H__' "$prefix/include/jconfig.h"; then
        echo "setup-windows: jconfig.h is not laid out as expected" >&2
        exit 1
    fi
    touch "$prefix/libjpeg.done"
fi

if [ ! -f "$prefix/speexdsp.done" ]; then
    echo "setup-windows: building libspeexdsp for Windows" >&2
    fetchSource speexdsp "$work/speexdsp"
    source="$work/speexdsp/src"
    [ -x "$source/configure" ] || (cd "$source" && autoreconf -fi >&2)
    mkdir -p "$work/speexdsp/build"
    # The library alone: its examples and tests are not needed and would want a Windows libc's extras.
    (cd "$work/speexdsp/build" && "$source/configure" --host=$triple --prefix="$prefix" --disable-shared \
        --enable-static --disable-examples CC=$triple-gcc-posix >&2 && make -C libspeexdsp >&2 \
        && make -C libspeexdsp install >&2 && make -C include install >&2)
    touch "$prefix/speexdsp.done"
fi

if [ ! -f "$prefix/googletest.done" ]; then
    echo "setup-windows: building GoogleTest for Windows" >&2
    cmakeBuild /usr/src/googletest "$work/googletest/build" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
    touch "$prefix/googletest.done"
fi

rm -rf "$work"
# Builds for other versions are of no further use.
find "$cacheRoot" -mindepth 1 -maxdepth 1 -name 'gcc-*' ! -path "$prefix" -exec rm -rf {} +
echo "$prefix"
