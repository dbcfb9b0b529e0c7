#!/usr/bin/env bash
# Reverse-proxy comparison, in one run against the same backend:
#  - small proxied GETs (wrk, keep-alive) through the gateway (one registered
#    passthrough app, so the per-request manifest reload is as small as it
#    gets) and through nginx (proxy_pass with a keep-alive upstream);
#  - one 1 GiB download through each;
#  - the gateway's resident memory, idle and at its peak while streaming;
#  - for reference, the same app's small static file through the gateway:
#    the cost of the gateway's own road (manifest reload, dispatch) without
#    any backend.
# The backend is an nginx of its own answering a short text and serving a
# sparse 1 GiB file.
#
# Usage: bench/proxy.sh [build-dir]
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/corvanta-app-entry
THREADS=2
CONNECTIONS=${CONNECTIONS:-50}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
BIG=$((1024 * 1024 * 1024))

source "$(dirname "$0")/lib.sh"
need_binary "$BIN"
need_wrk_and_nginx
command -v curl >/dev/null || { echo "curl missing" >&2; exit 1; }

# Requests per second from wrk's summary; any non-2xx answer fails the run.
# With a server's PID, its CPU time per request of the timed run goes to
# $tmp/cpu_us: on this machine wrk, not the server, may be what limits the rate.
rate() {
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "$1" >/dev/null
    local before=0
    [ -n "${2:-}" ] && before=$(cpu_ticks "$2")
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" >"$tmp/wrk.out"
    if [ -n "${2:-}" ]; then
        awk -v t=$(($(cpu_ticks "$2") - before)) -v hz="$(getconf CLK_TCK)" \
            '/ requests in / {printf "%.1f", t / hz * 1e6 / $1}' "$tmp/wrk.out" >"$tmp/cpu_us"
    fi
    cat "$tmp/wrk.out" >&2
    grep -q 'Non-2xx' "$tmp/wrk.out" && { echo "non-2xx answers" >&2; exit 1; }
    awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out"
}

# Bytes per second of one download; a short or failed one fails the run.
throughput() {
    local out
    out=$(curl -s -o /dev/null -w '%{size_download} %{speed_download}' "$1")
    set -- $out
    [ "$1" = "$BIG" ] || { echo "download gave $1 of $BIG bytes" >&2; exit 1; }
    echo "$2"
}

# The backend: a short answer and a sparse 1 GiB file.
mkdir -p "$tmp/www/api"
truncate -s "$BIG" "$tmp/www/api/big"
bport=$(free_port)
start_nginx "$tmp/backend" "$bport" "$THREADS" "sendfile on;
    server {
        listen 127.0.0.1:$bport;
        root $tmp/www;
        location = /api/small { default_type text/plain; return 200 'hello from the backend'; }
    }"

# nginx in front: keep-alive upstream, answers streamed without temp files.
nport=$(free_port)
start_nginx "$tmp/front" "$nport" "$THREADS" "sendfile on;
    upstream backend { server 127.0.0.1:$bport; keepalive 64; }
    server {
        listen 127.0.0.1:$nport;
        location /apps/bench/ {
            proxy_pass http://backend/;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
            proxy_max_temp_file_size 0;
        }
    }"

# The gateway with one passthrough app whose API goes to the backend.
mkdir -p "$tmp/apps.d" "$tmp/static"
printf 'hello from the backend' >"$tmp/static/small.txt"
write_manifest "$tmp/apps.d/bench.json" bench "Proxy bench" "$tmp/static" "$bport" passthrough
gport=$(free_port)
"$BIN" gateway -listen "127.0.0.1:$gport" -registration-dirs "$tmp/apps.d" 2>"$tmp/gateway.log" &
gpid=$!
pids+=("$gpid")
wait_port "$gport"
curl -sf -o /dev/null "http://127.0.0.1:$gport/apps/bench/api/small" ||
    { echo "the gateway does not forward to the backend" >&2; cat "$tmp/gateway.log" >&2; exit 1; }
sleep 0.5
idle=$(rss_kb "$gpid")

echo "== small GET: nginx ==" >&2
nginx_rps=$(rate "http://127.0.0.1:$nport/apps/bench/api/small")
echo "== small GET: gateway ==" >&2
gw_rps=$(rate "http://127.0.0.1:$gport/apps/bench/api/small" "$gpid")
gw_cpu=$(cat "$tmp/cpu_us")
echo "== small static file: gateway ==" >&2
static_rps=$(rate "http://127.0.0.1:$gport/apps/bench/small.txt" "$gpid")
static_cpu=$(cat "$tmp/cpu_us")

echo "== 1 GiB download: nginx ==" >&2
nginx_bps=$(throughput "http://127.0.0.1:$nport/apps/bench/api/big")
echo "== 1 GiB download: gateway ==" >&2
# Resident memory sampled while the gateway streams; the peak is kept.
( peak=0
  while kill -0 "$gpid" 2>/dev/null; do
      r=$(rss_kb "$gpid" 2>/dev/null || echo 0)
      [ "${r:-0}" -gt "$peak" ] && peak=$r && echo "$peak" >"$tmp/peak"
      sleep 0.1
  done ) &
sampler=$!
pids+=("$sampler")
gw_bps=$(throughput "http://127.0.0.1:$gport/apps/bench/api/big")
streaming=$(cat "$tmp/peak" 2>/dev/null || echo "$idle")

echo
awk -v n="$nginx_rps" -v g="$gw_rps" -v s="$static_rps" -v nb="$nginx_bps" -v gb="$gw_bps" \
    -v idle="$idle" -v peak="$streaming" -v gc="$gw_cpu" -v sc="$static_cpu" 'BEGIN {
    printf "small GET, %d connections:\n", '"$CONNECTIONS"'
    printf "  nginx     %10.1f req/s\n", n
    printf "  gateway   %10.1f req/s\n", g
    printf "  gateway/nginx = %.2fx (target >= 0.80x)\n", g / n
    printf "  gateway CPU time per request: %s us proxied, %s us static\n", gc, sc
    printf "  (gateway static file, no backend: %.1f req/s = %.2fx nginx proxying)\n", s, s / n
    printf "1 GiB download:\n"
    printf "  nginx     %10.1f MiB/s\n", nb / 1048576
    printf "  gateway   %10.1f MiB/s\n", gb / 1048576
    printf "  gateway/nginx = %.2fx (target >= 0.80x)\n", gb / nb
    printf "gateway RSS: idle %d KiB, peak while streaming %d KiB\n", idle, peak
}'
