#!/usr/bin/env bash
# What a listener hears on an imperfect network, per relay profile: sonvale-host plays a marked
# tone through the built bundle in real time, sonvale-netsim impairs the traffic, and
# sonvale-listen plays it through the receive engine on a virtual output. Prints, per profile, the
# silent-filled callbacks, the playout delay's p50 and p99, and the packets the engine concealed
# beside the ones the relay dropped, and how many blocks the host itself ran late. Runs in a private
# network namespace.
#   scripts/bench-playout.sh [SECONDS-PER-PROFILE [PROFILE...]]   (default: 600 s; every profile)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SONVALE_PLAYOUT_IN_NETNS:-}" ]; then
    export SONVALE_PLAYOUT_IN_NETNS=1
    exec scripts/netns.sh "$0" "$@"
fi

seconds="${1:-600}"
shift || true
profiles=("$@")
[ ${#profiles[@]} -eq 0 ] && profiles=(wired good-wifi busy-wifi)

tools=build/tools
bundle=$(ls -d build/Sonvale_artefacts/*/VST3/Sonvale.vst3 2>/dev/null | head -n1)
out=build/bench-playout
rm -rf "$out"
mkdir -p "$out"

for profile in "${profiles[@]}"; do
    echo "playout: $profile, $seconds s of real time" >&2
    "$tools/sonvale-host" --play "$bundle" --rate 48000 --block 256 --channels 2 --signal marked-tone \
        --seconds "$((seconds + 12))" >"$out/$profile-host.log" 2>&1 &
    host=$!
    for _ in $(seq 1 400); do
        grep -q "^Playing" "$out/$profile-host.log" 2>/dev/null && break
        sleep 0.05
    done

    "$tools/sonvale-netsim" --listen 49330 --to 127.0.0.1:49320 --profile "$profile" --seed 1 \
        --seconds "$((seconds + 6))" --report "$out/$profile-relay.json" >"$out/$profile-relay.log" 2>&1 &
    relay=$!
    sleep 0.5

    "$tools/sonvale-listen" --host 127.0.0.1 --port 49330 --mode normal --seconds "$seconds" --timeout 10 \
        --play-to "$out/$profile.wav" --report "$out/$profile-listen.json" >"$out/$profile-listen.log" 2>&1 \
        || echo "playout: the receiver failed for $profile (see $out/$profile-listen.log)" >&2
    wait "$relay" || true
    wait "$host" || true
    rm -f "$out/$profile.wav"
done

python3 - "$out" "$seconds" "${profiles[@]}" <<'PY'
import json, re, sys
out, seconds, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]

# Blocks the headless host handed to the plug-in more than a block late: the sender's own lateness
# on this machine, which no network caused.
def host_late(profile):
    match = re.search(r"Played \d+ blocks .* (\d+) late", open(f"{out}/{profile}-host.log").read())
    return match.group(1) if match else "?"
print(f"{'profile':<10} {'run s':>6} {'callbacks':>9} {'silent':>6} {'p50 ms':>7} {'p99 ms':>7} {'target':>7} "
      f"{'concealed':>9} {'lost':>5} {'late':>5} {'relay dropped':>13} {'stalls':>6} {'host late blocks':>16}")
for p in profiles:
    try:
        listen = json.load(open(f"{out}/{p}-listen.json"))
        relay = json.load(open(f"{out}/{p}-relay.json"))["toReceiver"]
    except (OSError, ValueError):
        print(f"{p:<10} no report")
        continue
    e = listen.get("engine", {})
    first, last = listen.get("firstSequence"), listen.get("lastSequence")
    dropped = sum(1 for s in relay["droppedSequences"] if first is not None and first <= s <= last)
    print(f"{p:<10} {seconds:>6} {e.get('callbacks', 0):>9} {e.get('callbacksSilent', 0):>6} "
          f"{e.get('delayP50Ms', 0):>7.1f} {e.get('delayP99Ms', 0):>7.1f} {e.get('targetDelayMs', 0):>7.1f} "
          f"{e.get('packetsConcealed', 0):>9} {e.get('packetsLost', 0):>5} {e.get('packetsLate', 0):>5} "
          f"{dropped:>13} {relay['stalls']:>6} {host_late(p):>16}")
PY
