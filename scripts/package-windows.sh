#!/usr/bin/env bash
# Packages the Windows build (scripts/build-windows.sh): checks that the module is a 64-bit Windows
# DLL that needs only DLLs every Windows has, then writes into OUT_DIR the ready bundle
# Sonvale.vst3, the zip Sonvale-VERSION-windows-x64.zip holding it, and the setup program
# Sonvale-VERSION-windows-x64-setup.exe (NSIS, packaging/windows/Sonvale.nsi).
#   usage: package-windows.sh [BUILD_DIR [OUT_DIR]]   (default: build-windows, and OUT_DIR = BUILD_DIR)
set -euo pipefail

source=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$source/build-windows}")
out=$(realpath -m "${2:-$build}")
cd "$source"

if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "package-windows: $build is not a build folder; run scripts/build-windows.sh" >&2
    exit 1
fi
buildType=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
built="$build/Sonvale_artefacts/${buildType:-Release}/VST3/Sonvale.vst3"
module="Contents/x86_64-win/Sonvale.vst3"
version=$(sed -n 's/^project(Sonvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
websiteHost=$(sed -n 's/^SONVALE_PRODUCT_WEBSITE_HOST:STRING=//p' "$build/CMakeCache.txt")

if [ ! -f "$built/$module" ]; then
    echo "package-windows: $built/$module is missing; run scripts/build-windows.sh" >&2
    exit 1
fi

if ! x86_64-w64-mingw32-objdump -f "$built/$module" | grep -q 'file format pei-x86-64'; then
    echo "package-windows: $built/$module is not a 64-bit Windows DLL" >&2
    exit 1
fi

# Only Windows' own DLLs: the compiler's run-time libraries are linked in, not shipped beside it.
imports=$(x86_64-w64-mingw32-objdump -p "$built/$module" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
foreign=$(echo "$imports" | grep -Ev '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|comctl32|shlwapi|version|winmm|ws2_32|wininet|imm32|dwmapi|dxgi|d2d1|d3d11|dwrite|iphlpapi|rpcrt4|uuid|crypt32|setupapi|usp10|wsock32|opengl32|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$' || true)
if [ -n "$foreign" ]; then
    echo "package-windows: the module needs DLLs that Windows does not have: $foreign" >&2
    exit 1
fi

zip="Sonvale-$version-windows-x64.zip"
setup="Sonvale-$version-windows-x64-setup.exe"
mkdir -p "$out"
rm -rf "$out/Sonvale.vst3" "$out/$zip" "$out/$setup"
cp -R "$built" "$out/Sonvale.vst3"
(cd "$out" && cmake -E tar cf "$zip" --format=zip Sonvale.vst3)

# -WX: a warning from makensis (an unused define, a missing file pattern) fails the packaging.
makensis -V2 -WX -DVERSION="$version" -DBUNDLE="$out/Sonvale.vst3" -DOUTFILE="$out/$setup" \
    -DWEBSITE="https://$websiteHost" packaging/windows/Sonvale.nsi >&2

echo "package-windows: $out/Sonvale.vst3, $out/$zip and $out/$setup"
