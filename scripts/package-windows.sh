#!/usr/bin/env bash
# Packages the Windows build (scripts/build-windows.sh): copies the built bundle to
# build-windows/Sonvale.vst3, checks that its module is a 64-bit Windows DLL that needs only DLLs
# every Windows has, and zips the bundle as build-windows/Sonvale-VERSION-windows-x64.zip.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-windows
built="$build/Sonvale_artefacts/${BUILD_TYPE:-Release}/VST3/Sonvale.vst3"
module="Contents/x86_64-win/Sonvale.vst3"
version=$(sed -n 's/^project(Sonvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

if [ ! -f "$built/$module" ]; then
    echo "package-windows: $built/$module is missing; run scripts/build-windows.sh" >&2
    exit 1
fi

# Only Windows' own DLLs: the compiler's run-time libraries are linked in, not shipped beside it.
imports=$(x86_64-w64-mingw32-objdump -p "$built/$module" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
foreign=$(echo "$imports" | grep -Ev '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|comctl32|shlwapi|version|winmm|ws2_32|wininet|imm32|dwmapi|dxgi|d2d1|d3d11|dwrite|iphlpapi|rpcrt4|uuid|crypt32|setupapi|usp10|wsock32|opengl32|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$' || true)
if [ -n "$foreign" ]; then
    echo "package-windows: the module needs DLLs that Windows does not have: $foreign" >&2
    exit 1
fi

rm -rf "$build/Sonvale.vst3" "$build"/Sonvale-*-windows-x64.zip
cp -R "$built" "$build/Sonvale.vst3"
zip="Sonvale-$version-windows-x64.zip"
(cd "$build" && cmake -E tar cf "$zip" --format=zip Sonvale.vst3)
echo "package-windows: $build/Sonvale.vst3 and $build/$zip"
