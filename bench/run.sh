#!/usr/bin/env bash
# HTTP load comparison: the gateway's health answer against nginx serving the
# same 39 bytes from a file, both with two threads/workers and keep-alive,
# measured by wrk in the same run. Also reports the gateway's resident memory
# (idle and under load) and the size of the stripped binary.
#
# Usage: bench/run.sh [build-dir]    (make bench)
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/corvanta-app-entry
THREADS=2
CONNECTIONS=${CONNECTIONS:-50}
DURATION=${DURATION:-5s}
WARMUP=${WARMUP:-2s}
# Rounds of nginx then gateway; each side's median counts. On a shared or
# virtual machine single runs swing by a fifth either way.
ROUNDS=${ROUNDS:-5}
BODY='{"status":"healthy","worker":"gateway"}'

source "$(dirname "$0")/lib.sh"
need_binary "$BIN"
need_wrk_and_nginx

# Requests per second from wrk's summary.
load() {
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "$1" >/dev/null
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | tee "$tmp/wrk.out" >&2
    awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out"
}

# nginx: same body, two workers, keep-alive without a request cap, no logs.
mkdir -p "$tmp/www"
printf '%s' "$BODY" >"$tmp/www/healthz"
nport=$(free_port)
start_nginx "$tmp/nginx" "$nport" "$THREADS" "server {
        listen 127.0.0.1:$nport;
        root $tmp/www;
        location = /healthz { default_type application/json; }
    }"

gport=$(free_port)
"$BIN" gateway -listen "127.0.0.1:$gport" -registration-dirs "$tmp/none" 2>"$tmp/gateway.log" &
gpid=$!
pids+=("$gpid")
wait_port "$gport"
sleep 0.5
idle=$(rss_kb "$gpid")

# Resident memory sampled while the gateway is under load; the peak is kept.
( peak=0
  while kill -0 "$gpid" 2>/dev/null; do
      r=$(rss_kb "$gpid" 2>/dev/null || echo 0)
      [ "${r:-0}" -gt "$peak" ] && peak=$r && echo "$peak" >"$tmp/peak"
      sleep 0.2
  done ) &
sampler=$!
pids+=("$sampler")

nginx_runs=() gw_runs=()
for round in $(seq "$ROUNDS"); do
    echo "== round $round: nginx ($THREADS workers) ==" >&2
    nginx_runs+=("$(load "http://127.0.0.1:$nport/healthz")")
    echo "== round $round: gateway ($THREADS threads) ==" >&2
    gw_runs+=("$(load "http://127.0.0.1:$gport/healthz")")
done
nginx_rps=$(printf '%s\n' "${nginx_runs[@]}" | median)
gw_rps=$(printf '%s\n' "${gw_runs[@]}" | median)
loaded=$(cat "$tmp/peak" 2>/dev/null || echo "$idle")

cp "$BIN" "$tmp/stripped"
strip "$tmp/stripped"
size=$(stat -c %s "$tmp/stripped")

echo
printf 'nginx requests/s:          %s (median of %s)\n' "$nginx_rps" "${nginx_runs[*]}"
printf 'gateway requests/s:        %s (median of %s)\n' "$gw_rps" "${gw_runs[*]}"
awk -v g="$gw_rps" -v n="$nginx_rps" 'BEGIN { printf "gateway/nginx:             %.2fx (target >= 1.20x)\n", g / n }'
printf 'gateway RSS idle:          %d KiB (target < 3072 KiB)\n' "$idle"
printf 'gateway RSS under load:    %d KiB\n' "$loaded"
printf 'stripped binary:           %d bytes\n' "$size"
