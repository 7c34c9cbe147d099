#!/usr/bin/env bash
# The Windows setup program as a user runs it, under Wine in a fresh 64-bit prefix:
# scripts/package-windows.sh builds it from the cross-build; run silently, it puts the bundle into the
# common VST3 folder under the 64-bit Program Files and registers the uninstaller in the 64-bit view of
# the registry; the Windows sonvale-host loads the bundle from there and passes audio through bit for
# bit; run again over that install (an upgrade), it replaces the bundle as a whole and the plug-in
# still loads; the silent uninstaller then leaves nothing of it, and leaves other plug-ins alone.
# Last, in a 32-bit prefix, the setup program refuses to install.
# Runs inside scripts/test-windows.sh's private network and mount namespaces.
#   usage: windows-setup.sh BUILD_DIR SONVALE-HOST.EXE
set -euo pipefail

source="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath "$1")"
host="$(realpath "$2")"

work="$(mktemp -d "${TMPDIR:-/tmp}/sonvale-setup-test.XXXXXX")"
export WINEPREFIX="$work/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
stopWine() { wineserver -k 2>/dev/null || true; }
trap 'stopWine; rm -rf "$work"' EXIT
. "$source/tests/packaging/check.sh"

"$source/scripts/package-windows.sh" "$build" "$work/out"
version=$(projectVersion "$source")
setup="$work/out/Sonvale-$version-windows-x64-setup.exe"
echo "setup program: $(basename "$setup"), $(stat -c %s "$setup") bytes"
buildType=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
builtModule="$build/Sonvale_artefacts/${buildType:-Release}/VST3/Sonvale.vst3/Contents/x86_64-win/Sonvale.vst3"
check "the setup program is a 32-bit Windows program, so 32-bit Windows can run it to be told no" \
    grep -q 'file format pei-i386' <(x86_64-w64-mingw32-objdump -f "$setup")

programFiles="$WINEPREFIX/drive_c/Program Files"
vst3="$programFiles/Common Files/VST3"
bundle="$vst3/Sonvale.vst3"
module="Contents/x86_64-win/Sonvale.vst3"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sonvale'

# The value of one entry of the uninstall key in the given registry view (64 or 32), or nothing.
registryValue() {
    wine reg query "$key" /v "$2" "/reg:$1" 2>/dev/null | tr -d '\r' \
        | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

playsFromInstalledBundle() {
    local log="$work/play-$1.log"
    wine "$host" --play 'C:\Program Files\Common Files\VST3\Sonvale.vst3' --seconds 0.5 >"$log" 2>&1 || true
    tr -d '\r' <"$log"
    grep -qF "Loaded Sonvale $version from C:\\Program Files\\Common Files\\VST3\\Sonvale.vst3" "$log" \
        && grep -q 'output identical to input: yes (0 blocks changed)' "$log"
}

checkInstalled() { # the step's name
    check "$1: the bundle is in the common VST3 folder under the 64-bit Program Files" \
        cmp -s "$builtModule" "$bundle/$module"
    check "$1: nothing went to the 32-bit Program Files" test ! -e "$WINEPREFIX/drive_c/Program Files (x86)/Common Files/VST3"
    check "$1: the uninstaller is in Program Files" test -f "$programFiles/Sonvale/Uninstall.exe"
    check "$1: Add/Remove Programs lists Sonvale by Sonvale" \
        test "$(registryValue 64 DisplayName)|$(registryValue 64 Publisher)" = "Sonvale|Sonvale"
    check "$1: with version $version" test "$(registryValue 64 DisplayVersion)" = "$version"
    check "$1: and a silent uninstall command" \
        test "$(registryValue 64 QuietUninstallString)" = '"C:\Program Files\Sonvale\Uninstall.exe" /S'
    check "$1: the entry is in the 64-bit view of the registry only" test -z "$(registryValue 32 DisplayName)"
    check "$1: the Windows sonvale-host loads it from there and passes audio through bit for bit" \
        playsFromInstalledBundle "$1"
}

wine cmd /c exit
status=0
wine "$setup" /S || status=$?
check "the silent install succeeds" test "$status" -eq 0
checkInstalled install

# What an older version left behind, and its registration, as an upgrade finds them.
mkdir -p "$bundle/Contents/Resources"
echo "from an older version" >"$bundle/Contents/Resources/left-over.txt"
wine reg add "$key" /v DisplayVersion /d 0.9.0 /f /reg:64 >/dev/null
status=0
wine "$setup" /S || status=$?
check "the silent upgrade succeeds" test "$status" -eq 0
check "upgrade: the older bundle was replaced as a whole" test ! -e "$bundle/Contents/Resources"
checkInstalled upgrade

mkdir -p "$vst3/Other.vst3"
echo "another plug-in" >"$vst3/Other.vst3/marker"
# The uninstaller runs on as a copy of itself in the temporary folder; wait for it, within bounds.
wine 'C:\Program Files\Sonvale\Uninstall.exe' /S
for _ in $(seq 1 120); do
    [ ! -e "$programFiles/Sonvale" ] && [ -z "$(registryValue 64 DisplayName)" ] && break
    sleep 0.5
done
check "uninstall: the bundle is gone" test ! -e "$bundle"
check "uninstall: the uninstaller's folder is gone" test ! -e "$programFiles/Sonvale"
check "uninstall: the uninstall entry is gone" bash -c "! wine reg query '$key' /reg:64 >/dev/null 2>&1"
check "uninstall: another plug-in in the VST3 folder is left alone" test -f "$vst3/Other.vst3/marker"
rm -rf "$vst3/Other.vst3"
stopWine

export WINEPREFIX="$work/prefix32" WINEARCH=win32
wine cmd /c exit
status=0
wine "$setup" /S || status=$?
check "32-bit Windows: the setup program stops (exit status $status)" test "$status" -eq 2
check "32-bit Windows: nothing is installed" \
    test ! -e "$WINEPREFIX/drive_c/Program Files/Common Files/VST3/Sonvale.vst3" -a ! -e "$WINEPREFIX/drive_c/Program Files/Sonvale"
check "32-bit Windows: nothing is registered" bash -c "! wine reg query '$key' >/dev/null 2>&1"

if [ "$failures" -ne 0 ]; then
    echo "FAIL: $failures check(s) failed"
    exit 1
fi
echo "Windows setup: every check passed"
