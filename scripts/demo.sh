#!/usr/bin/env bash
# Streams on loopback from end to end with no DAW and no phone: the headless host plays a test
# signal through the bundle in real time while the reference receiver discovers the plug-in,
# pairs, asks for Lossless and records. Then the recording is checked against what the host fed
# in, bit for bit, and the latency and loss are reported. Runs in a private network namespace, so
# port 49320 cannot collide with a plug-in that is already running. Keeps its files in build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bundle="${1:-$HOME/.vst3/Sonvale.vst3}"

if [ -z "${SONVALE_DEMO_IN_NETNS:-}" ]; then
    export SONVALE_DEMO_IN_NETNS=1
    exec scripts/netns.sh "$0" "$@"
fi

tools=build/tools
out=build/demo
rm -rf "$out"
mkdir -p "$out"

echo "Loopback demo: sonvale-host plays a test signal through $bundle; sonvale-listen records it"

"$tools/sonvale-host" --play "$bundle" --rate 48000 --block 256 --channels 2 --seconds 6 \
    --record-input "$out/sent.wav" --block-log "$out/blocks.txt" >"$out/host.log" 2>&1 &
host=$!

# Loading the bundle makes a short-lived instance for the scan before the one that plays; wait
# for the player so that the receiver does not discover the scan's instance.
for _ in $(seq 1 200); do
    grep -q "^Playing" "$out/host.log" 2>/dev/null && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.05
done

if ! "$tools/sonvale-listen" --host 127.0.0.1 --mode lossless --seconds 3 --timeout 10 \
    --out "$out/received.wav" --packet-log "$out/packets.txt" --report "$out/report.json" \
    | sed 's/^/  listen: /'; then
    kill "$host" 2>/dev/null || true
    wait "$host" || true
    echo "Loopback demo FAILED: the receiver did not complete (host log: $out/host.log)" >&2
    exit 1
fi

if ! wait "$host"; then
    cat "$out/host.log" >&2
    echo "Loopback demo FAILED: the host did not complete" >&2
    exit 1
fi
grep -E '^(Loaded|Playing|Played)' "$out/host.log" | sed 's/^/  host:   /'

set +e
"$tools/sonvale-compare" "$out/sent.wav" "$out/received.wav" \
    --block-log "$out/blocks.txt" --packet-log "$out/packets.txt" | sed 's/^/  check:  /'
exact=${PIPESTATUS[0]}
set -e

packets=$(grep -o '"packets": [0-9]*' "$out/report.json" | grep -o '[0-9]*$')
lost=$(grep -o '"lost": [0-9]*' "$out/report.json" | grep -o '[0-9]*$')
crc=$(grep -o '"crcErrors": [0-9]*' "$out/report.json" | grep -o '[0-9]*$')

if [ "$exact" -ne 0 ] || [ "$lost" -ne 0 ] || [ "$crc" -ne 0 ]; then
    echo "Loopback demo FAILED: the received audio differs from what was sent ($lost lost, $crc CRC errors)" >&2
    exit 1
fi

echo "Loopback demo passed: $packets Lossless packets, $lost lost, $crc CRC errors; the received audio equals" \
    "the sent audio bit for bit (recordings in $out)"
