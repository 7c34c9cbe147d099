#!/usr/bin/env bash
# Runs a command on a virtual X display of its own (Xvfb), with a private, empty /tmp/.X11-unix so
# that nothing the command starts can reach another display server on this machine. DISPLAY names
# the new display and XVFB_PID its server's process. Inside scripts/netns.sh the abstract X socket
# is private to that namespace too.
set -euo pipefail

if [ -z "${SONVALE_XVFB_MOUNTS_PRIVATE:-}" ]; then
    export SONVALE_XVFB_MOUNTS_PRIVATE=1
    mapping=()
    [ "$(id -u)" -ne 0 ] && mapping=(--map-root-user)
    exec unshare "${mapping[@]}" --mount -- "$0" "$@"
fi
unset SONVALE_XVFB_MOUNTS_PRIVATE

mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix

# Xvfb picks a free display number itself and writes it to the descriptor it is given.
displayFile="$(mktemp "${TMPDIR:-/tmp}/sonvale-display.XXXXXX")"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$displayFile" 2>/dev/null &
XVFB_PID=$!
trap 'kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; rm -f "$displayFile"' EXIT

for _ in $(seq 200); do
    [ -s "$displayFile" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || { echo "xvfb.sh: Xvfb did not start" >&2; exit 1; }
    sleep 0.05
done
[ -s "$displayFile" ] || { echo "xvfb.sh: Xvfb gave no display number" >&2; exit 1; }

DISPLAY=":$(head -n 1 "$displayFile")"
export DISPLAY XVFB_PID
unset WAYLAND_DISPLAY

status=0
"$@" || status=$?
exit "$status"
