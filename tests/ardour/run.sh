#!/usr/bin/env bash
# Debian's Ardour, headless (ardour7-lua, Dummy backend), loads a copy of the built bundle from a
# throw-away HOME and runs it on a stereo track; session.lua holds the checks. Runs where nothing
# else can hold UDP port 49320 (the test command's private network namespace), and with a private,
# empty /tmp/.X11-unix: the framework's plug-in client connects to display :0 when it loads, and a
# host whose X server goes away exits. Exits 77 (skipped) only when ardour7-lua is not installed.
#   usage: run.sh BUNDLE SONVALE-LISTEN SONVALE-COMPARE
set -euo pipefail

if ! command -v ardour7-lua >/dev/null; then
    echo "ardour7-lua is not installed (scripts/setup.sh installs Debian's ardour): skipped"
    exit 77
fi

here="$(cd "$(dirname "$0")" && pwd)"
bundle="$1" listen="$2" compare="$3"

if [ -z "${SONVALE_ARDOUR_MOUNTS_PRIVATE:-}" ]; then
    export SONVALE_ARDOUR_MOUNTS_PRIVATE=1
    mapping=()
    [ "$(id -u)" -ne 0 ] && mapping=(--map-root-user)
    exec unshare "${mapping[@]}" --mount -- "$0" "$@"
fi

# Without the folder there is no X socket to hide; the network namespace hides the abstract one.
if [ -d /tmp/.X11-unix ]; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
fi
unset DISPLAY

HOME="$(mktemp -d "${TMPDIR:-/tmp}/sonvale-ardour.XXXXXX")"
export HOME
trap 'rm -rf "$HOME"' EXIT
mkdir -p "$HOME/.vst3" "$HOME/.config/ardour7/scripts" "$HOME/work"

# Ardour trusts its scan cache only when the cache is strictly newer than the module, and the
# cache takes the module's time when both fall in the same second.
cp -R "$bundle" "$HOME/.vst3/"
find "$HOME/.vst3/Sonvale.vst3" -exec touch -d '1 minute ago' {} +

if ! LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/Sonvale.vst3" \
    >"$HOME/work/scan.log" 2>&1 || ! grep -q "Found Plugin: Sonvale" "$HOME/work/scan.log"; then
    cat "$HOME/work/scan.log"
    echo "FAIL: Ardour's VST3 scanner does not find the plug-in"
    exit 1
fi

# The DSP scripts share the signal's definition with the session script.
cat "$here/signal.lua" "$here/source.lua" >"$HOME/.config/ardour7/scripts/sonvale_test_source.lua"
cat "$here/signal.lua" "$here/check.lua" >"$HOME/.config/ardour7/scripts/sonvale_test_check.lua"

status=0
timeout 120 ardour7-lua "$here/session.lua" "$HOME/work" "$here/signal.lua" "$listen" "$compare" \
    >"$HOME/work/ardour.log" 2>&1 || status=$?
cat "$HOME/work/ardour.log"

if [ "$status" -ne 0 ] || ! grep -q "^Ardour: every check passed" "$HOME/work/ardour.log"; then
    for log in "$HOME"/work/*.log "$HOME"/work/*-compare.txt; do
        [ -f "$log" ] && [ "$log" != "$HOME/work/ardour.log" ] && { echo "--- $(basename "$log")"; cat "$log"; }
    done
    echo "FAIL: not every check in the Ardour session passed (ardour7-lua exit status $status)"
    exit 1
fi
