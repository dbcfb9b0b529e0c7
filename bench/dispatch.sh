#!/usr/bin/env bash
# Cost of an app request, in one run:
#  - a 4 KiB static file of a passthrough app (10 apps registered), one
#    connection, sequential keep-alive requests, against nginx serving the
#    same file the same way plus the bare cost of reading the 10 manifests
#    (every request rereads them);
#  - a session-checked request against the bare cost of starting the ubus
#    stand-in and waiting for its answer. For scale it also shows a floor
#    server (start_floor: a blocking loop that only reads the request, starts
#    the stand-in and answers) - what the machine adds around a process start
#    once an HTTP client is in the loop, before any work of the gateway.
#
# Usage: bench/dispatch.sh [build-dir]
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/corvanta-app-entry
MICRO=$BUILD/bench/dispatch_bench
FLOOR=$BUILD/bench/start_floor
DURATION=${DURATION:-3s}
WARMUP=${WARMUP:-1s}
# Rounds of every measurement; medians count (single runs swing widely on a
# shared or virtual machine).
ROUNDS=${ROUNDS:-5}

source "$(dirname "$0")/lib.sh"
need_binary "$BIN"
need_wrk_and_nginx
for b in "$MICRO" "$FLOOR"; do
    [ -x "$b" ] || { echo "no $b (build the bench targets)" >&2; exit 1; }
done

# Requests per second of one connection doing one request after another.
rate() {
    local url=$1
    shift
    wrk -t1 -c1 -d"$WARMUP" "$@" "$url" >/dev/null
    wrk -t1 -c1 -d"$DURATION" "$@" "$url" >"$tmp/wrk.out"
    grep -q 'Non-2xx' "$tmp/wrk.out" && { cat "$tmp/wrk.out" >&2; echo "non-2xx answers" >&2; exit 1; }
    awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out"
}

# Ten apps: nine passthrough, one behind the session check; one 4 KiB file.
mkdir -p "$tmp/apps.d" "$tmp/static" "$tmp/bin"
# Cut from a file, not a pipe: a reader that stops early would fail the
# writer with SIGPIPE, and pipefail would end the script.
head -c 3200 /dev/urandom | base64 -w 64 >"$tmp/file.b64"
head -c 4096 "$tmp/file.b64" >"$tmp/static/file.txt"
for i in 0 1 2 3 4 5 6 7 8 9; do
    auth='"auth": {"mode": "passthrough"},'
    id="bench$i"
    [ "$i" = 9 ] && { auth=''; id=guarded; }
    cat >"$tmp/apps.d/$id.json" <<JSON
{
  "schemaVersion": 1,
  "id": "$id",
  "name": "Bench app $i",
  "staticRoot": "$tmp/static",
  "desktop": {"mode": "module", "entry": "index.html"},
  $auth
  "backend": {"type": "http", "host": "127.0.0.1", "defaultPort": 9},
  "window": {"width": 800, "height": 600}
}
JSON
done
cat >"$tmp/bin/ubus" <<'SH'
#!/bin/sh
echo '{"values":{"username":"root"}}'
SH
chmod +x "$tmp/bin/ubus"

# nginx: one worker, keep-alive without a request cap, no logs.
nport=$(free_port)
start_nginx "$tmp/nginx" "$nport" 1 "server {
        listen 127.0.0.1:$nport;
        location /apps/bench0/ { alias $tmp/static/; }
    }"

gport=$(free_port)
PATH="$tmp/bin:$PATH" "$BIN" gateway -listen "127.0.0.1:$gport" \
    -registration-dirs "$tmp/apps.d" 2>"$tmp/gateway.log" &
pids+=($!)
wait_port "$gport"

fport=$(free_port)
"$FLOOR" "$fport" "$tmp/bin/ubus" &
pids+=($!)
wait_port "$fport"

n_runs=() s_runs=() c_runs=() f_runs=() m_runs=() u_runs=()
for round in $(seq "$ROUNDS"); do
    echo "round $round: nginx static, gateway static, gateway checked, floor server, bare costs" >&2
    n_runs+=("$(rate "http://127.0.0.1:$nport/apps/bench0/file.txt")")
    s_runs+=("$(rate "http://127.0.0.1:$gport/apps/bench0/file.txt")")
    c_runs+=("$(rate "http://127.0.0.1:$gport/apps/guarded/file.txt" \
        -H "Cookie: corvanta_openwrt_sid=valid")")
    f_runs+=("$(rate "http://127.0.0.1:$fport/")")
    BENCH_REGISTRATION_DIR="$tmp/apps.d" BENCH_UBUS="$tmp/bin/ubus" "$MICRO" \
        --benchmark_format=json --benchmark_min_time=1 >"$tmp/micro.json" 2>/dev/null
    read -r m u < <(python3 - "$tmp/micro.json" <<'PY'
import json, sys
runs = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(runs["BM_ReadManifests"], runs["BM_StartUbus"])
PY
    )
    m_runs+=("$m") u_runs+=("$u")
done
nginx_rps=$(printf '%s\n' "${n_runs[@]}" | median)
static_rps=$(printf '%s\n' "${s_runs[@]}" | median)
checked_rps=$(printf '%s\n' "${c_runs[@]}" | median)
floor_rps=$(printf '%s\n' "${f_runs[@]}" | median)
# The two ratios the targets name, from rates (req/s) and bare costs (us):
# static / (nginx + manifests), checked / bare start; then the floor
# server / bare start.
ratios() { # nginx-rps static-rps checked-rps floor-rps manifests-us ubus-us
    awk -v n="$1" -v s="$2" -v c="$3" -v f="$4" -v m="$5" -v u="$6" \
        'BEGIN { printf "%.2f %.2f %.2f\n", (1e6 / s) / (1e6 / n + m), (1e6 / c) / u, (1e6 / f) / u }'
}
# Each round's own ratios show how much the machine moved the medians.
for i in "${!c_runs[@]}"; do
    read -r rs rc rf < <(ratios "${n_runs[$i]}" "${s_runs[$i]}" "${c_runs[$i]}" "${f_runs[$i]}" \
        "${m_runs[$i]}" "${u_runs[$i]}")
    echo "round $((i + 1)): static ${rs}x, checked ${rc}x (floor server ${rf}x)"
done
manifests_us=$(printf '%s\n' "${m_runs[@]}" | median)
ubus_us=$(printf '%s\n' "${u_runs[@]}" | median)

read -r static_ratio checked_ratio floor_ratio < <(ratios "$nginx_rps" "$static_rps" \
    "$checked_rps" "$floor_rps" "$manifests_us" "$ubus_us")

awk -v r="$ROUNDS" -v n="$nginx_rps" -v s="$static_rps" -v c="$checked_rps" -v f="$floor_rps" \
    -v m="$manifests_us" -v u="$ubus_us" -v rs="$static_ratio" -v rc="$checked_ratio" \
    -v rf="$floor_ratio" 'BEGIN {
    printf "medians of %d rounds\n", r
    printf "static 4 KiB file, 10 apps, one connection:\n"
    printf "  nginx                   %9.1f req/s  %8.1f us\n", n, 1e6 / n
    printf "  bare manifest reading                     %8.1f us\n", m
    printf "  gateway                 %9.1f req/s  %8.1f us\n", s, 1e6 / s
    printf "  gateway / (nginx + manifests) = %sx (target <= 1.30x)\n", rs
    printf "session-checked request:\n"
    printf "  bare ubus start and wait                  %8.1f us\n", u
    printf "  gateway                 %9.1f req/s  %8.1f us\n", c, 1e6 / c
    printf "  gateway / bare start = %sx (target <= 1.25x)\n", rc
    printf "  floor server            %9.1f req/s  %8.1f us (%sx bare start; gateway %.2fx of it)\n",
        f, 1e6 / f, rf, f / c
}'
