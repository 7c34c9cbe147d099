#!/usr/bin/env bash
# Cross-builds Sonvale for Windows (scripts/build-windows.sh) and runs its test suite under Wine,
# one test at a time, inside a private network namespace with only loopback up and on a virtual
# display of its own. Extra arguments go to CTest, e.g. -R HostTests.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SONVALE_WINE_IN_NETNS:-}" ]; then
    scripts/build-windows.sh
    export SONVALE_WINE_IN_NETNS=1
    # A virtual display of its own (scripts/xvfb.sh, which also gives a private, empty
    # /tmp/.X11-unix, so nothing under test reaches a display server that happens to run on this
    # machine). Windows always has a desktop: without one Wine creates no window at all, not even
    # the hidden one the framework's message loop posts to, and no timer of the plug-in would fire.
    exec scripts/netns.sh scripts/xvfb.sh "$0" "$@"
fi

# The module-unload test points the product web site's name at loopback, or leaves it to a silent
# name server, through these two files, mounted over the system's in this private mount namespace.
unloadFiles=$(mktemp -d)
cp /etc/hosts "$unloadFiles/hosts"
: > "$unloadFiles/resolv.conf"
mount --bind "$unloadFiles/hosts" /etc/hosts
mount --bind "$unloadFiles/resolv.conf" /etc/resolv.conf
export SONVALE_UNLOAD_HOSTS="$unloadFiles/hosts" SONVALE_UNLOAD_RESOLV="$unloadFiles/resolv.conf"

export WINEPREFIX="$PWD/build-windows/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono, Gecko or desktop menu entries: the tests need none of them.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset WAYLAND_DISPLAY

# Sockets live in the wineserver, so the server must be one started in this namespace: a server
# left running for this prefix by an earlier run would own every socket, in that run's namespace.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true; rm -rf "$unloadFiles"' EXIT

# Starting Wine's services before CTest keeps them from holding CTest's output pipes open.
wine cmd /c exit

ctest --test-dir build-windows --output-on-failure --timeout 600 "$@"
