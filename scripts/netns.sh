#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so that nothing it binds
# (UDP port 49320 above all) can collide with another program, and no packet leaves the machine.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
exec unshare --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
