#!/usr/bin/env bash
# Soak: the gateway with its descriptor limit at 256 against 1,000 clients
# that send their request heads a byte a second (and come back when cut off)
# and 200 long-poll clients that leave after 2 s, while a well-behaved
# client polls /healthz every 100 ms. Prints polls answered, worst and 99th
# percentile poll latency, the gateway's descriptors and backend connections
# before, during and 5 s after, and resident memory.
#
# OWE_BODY and NO_READ add clients that stall after their heads (and come
# back when cut): ones that announce a 100,000-byte body and send none, to
# /healthz and to the app's backend in turn, and ones that ask for an 8 MiB
# file on a 4 KiB receive window and read nothing; LIMIT sets the descriptor
# limit. The stall run: LIMIT=128 SLOW=0 LONG_POLLS=0 OWE_BODY=150 NO_READ=150.
#
# Usage: bench/soak.sh [build-dir]   (SECONDS_=120 SLOW=1000 LONG_POLLS=200
#                                      OWE_BODY=0 NO_READ=0 LIMIT=256)
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/corvanta-app-entry
source "$(dirname "$0")/lib.sh"
need_binary "$BIN"

port=$(free_port)
backend=$(free_port)
mkdir -p "$tmp/apps" "$tmp/static"
cat >"$tmp/apps/soak.json" <<JSON
{
  "schemaVersion": 1,
  "id": "soak",
  "name": "Soak",
  "staticRoot": "$tmp/static",
  "desktop": {"mode": "module", "entry": "index.html"},
  "window": {"width": 640, "height": 480},
  "auth": {"mode": "passthrough"},
  "backend": {"type": "http", "host": "127.0.0.1", "defaultPort": $backend}
}
JSON
head -c $((8 << 20)) /dev/zero >"$tmp/static/big.bin"
limit=${LIMIT:-256}
prlimit --nofile="$limit:$limit" -- "$BIN" gateway --listen="127.0.0.1:$port" \
    --registration-dirs="$tmp/apps" 2>"$tmp/gateway.log" &
pids+=($!)
gateway=$!
wait_port "$port"
# The soak means nothing unless the app loaded.
if grep -q WARN "$tmp/gateway.log"; then cat "$tmp/gateway.log" >&2; exit 1; fi
/usr/bin/python3 "$(dirname "$0")/soak_driver.py" --port "$port" --pid "$gateway" \
    --backend-port "$backend" --seconds "${SECONDS_:-120}" --slow "${SLOW:-1000}" \
    --long-polls "${LONG_POLLS:-200}" --owe-body "${OWE_BODY:-0}" --no-read "${NO_READ:-0}"
kill -0 "$gateway" || { echo "the gateway has exited" >&2; cat "$tmp/gateway.log" >&2; exit 1; }
