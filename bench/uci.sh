#!/usr/bin/env bash
# CPU per uci-backed proxied request with OpenWrt's real uci, side by side in
# one run: the backend's port read from the router configuration by
# starting `uci -q get` (the default build) and through libuci (a build with
# CORVANTA_UCI_LIBRARY), each beside the same request to an app whose port
# is fixed in its manifest. CPU is user + system time of the gateway from
# /proc/<pid>/stat, its reaped `uci` children included, over a timed run of
# one connection doing one request after another; the backend is an nginx
# of its own.
#
# The tool runs as on a router, by name, on the default /etc/config, which
# the run makes its own in a private mount namespace (scripts/uci-root; root
# only, as the router tools tier).
#
# Usage: bench/uci.sh [build-dir] [uci-library-build-dir]
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
LIB_BUILD=$(cd "${2:-build-uci}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
OPENWRT_SRC=${OPENWRT_SRC:-$(cd "$HERE/.." && pwd)/../shared/openwrt-src}
TOOLS=$LIB_BUILD/openwrt-tools
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}

[ "$(id -u)" = 0 ] || { echo "uci bench: SKIPPED, needs root (a private /etc/config)"; exit 0; }
[ -x "$OPENWRT_SRC/build.sh" ] || { echo "uci bench: SKIPPED, no OpenWrt tool sources in $OPENWRT_SRC"; exit 0; }
if [ -z "${UCI_BENCH_NS:-}" ]; then
    mkdir -p "$LIB_BUILD/uci-bench-config"
    exec env UCI_BENCH_NS=1 OPENWRT_SRC="$OPENWRT_SRC" \
        "$HERE/../scripts/uci-root" "$LIB_BUILD/uci-bench-config" "$0" "$BUILD" "$LIB_BUILD"
fi

source "$HERE/lib.sh"
need_binary "$BUILD/corvanta-app-entry"
need_binary "$LIB_BUILD/corvanta-app-entry"
need_wrk_and_nginx
grep -q 'libuci\.so' "$LIB_BUILD/corvanta-app-entry" ||
    { echo "$LIB_BUILD is not a build with CORVANTA_UCI_LIBRARY=ON" >&2; exit 1; }
"$HERE/../scripts/build-router-tools" "$OPENWRT_SRC" "$TOOLS" >"$tmp/tools.log" 2>&1 ||
    { cat "$tmp/tools.log" >&2; echo "OpenWrt tools could not be built" >&2; exit 1; }
export PATH="$TOOLS/bin:$PATH"

bport=$(free_port)
start_nginx "$tmp/backend" "$bport" 1 "server {
        listen 127.0.0.1:$bport;
        location = /api/small { default_type text/plain; return 200 'hello from the backend'; }
    }"

# The router's configuration, a package file as uci writes it, with the
# backend's port in it; two apps on that backend, one reading the port.
cat >/etc/config/corvanta_bench <<CONF

config backend 'files'
	option port '$bport'
	option socket '/var/run/files.sock'

config web 'ui'
	option port '8080'
CONF
[ "$(uci -q get corvanta_bench.files.port)" = "$bport" ] || { echo "uci does not read /etc/config" >&2; exit 1; }
mkdir -p "$tmp/apps.d" "$tmp/static"
write_manifest "$tmp/apps.d/fixed.json" fixed "Fixed port" "$tmp/static" "$bport" passthrough
write_manifest "$tmp/apps.d/byuci.json" byuci "Port from uci" "$tmp/static" 1 passthrough
sed -i 's/"defaultPort": 1,/"defaultPort": 1, "portFromUci": "corvanta_bench.files.port",/' \
    "$tmp/apps.d/byuci.json"

start_gateway() { # binary port
    "$1" gateway -listen "127.0.0.1:$2" -registration-dirs "$tmp/apps.d" 2>>"$tmp/gateway.log" &
    pids+=($!)
    wait_port "$2"
    for app in fixed byuci; do
        [ "$(curl -sf "http://127.0.0.1:$2/apps/$app/api/small")" = "hello from the backend" ] ||
            { echo "$1: $app does not reach the backend" >&2; cat "$tmp/gateway.log" >&2; exit 1; }
    done
}
tport=$(free_port)
start_gateway "$BUILD/corvanta-app-entry" "$tport"
tgw=${pids[-1]}
lport=$(free_port)
start_gateway "$LIB_BUILD/corvanta-app-entry" "$lport"
lgw=${pids[-1]}
hz=$(getconf CLK_TCK)

# Microseconds of CPU per request of a timed run of APP against PORT, whose
# gateway is GATEWAY.
per_request() { # port gateway app
    local url="http://127.0.0.1:$1/apps/$3/api/small" before after n
    wrk -t1 -c1 -d1s "$url" >/dev/null
    before=$(all_ticks "$2")
    wrk -t1 -c1 -d"$DURATION" "$url" >"$tmp/wrk.out"
    after=$(all_ticks "$2")
    grep -q 'Non-2xx' "$tmp/wrk.out" && { cat "$tmp/wrk.out" >&2; echo "failed requests" >&2; exit 1; }
    n=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
    awk -v d=$((after - before)) -v n="$n" -v hz="$hz" 'BEGIN { printf "%.1f\n", d * 1e6 / hz / n }'
}

tf_runs=() tu_runs=() lf_runs=() lu_runs=()
for round in $(seq "$ROUNDS"); do
    tf=$(per_request "$tport" "$tgw" fixed) tu=$(per_request "$tport" "$tgw" byuci)
    lf=$(per_request "$lport" "$lgw" fixed) lu=$(per_request "$lport" "$lgw" byuci)
    echo "round $round: tool build fixed $tf us, uci $tu us; library build fixed $lf us, uci $lu us" >&2
    tf_runs+=("$tf") tu_runs+=("$tu") lf_runs+=("$lf") lu_runs+=("$lu")
done
tf=$(printf '%s\n' "${tf_runs[@]}" | median) tu=$(printf '%s\n' "${tu_runs[@]}" | median)
lf=$(printf '%s\n' "${lf_runs[@]}" | median) lu=$(printf '%s\n' "${lu_runs[@]}" | median)
awk -v tf="$tf" -v tu="$tu" -v lf="$lf" -v lu="$lu" -v r="$ROUNDS" 'BEGIN {
    printf "medians of %d rounds, gateway CPU (its uci runs included) per proxied GET\n", r
    printf "fixed port:     tool build %.1f us, library build %.1f us\n", tf, lf
    printf "port from uci:  tool %.1f us, library %.1f us\n", tu, lu
    printf "library / fixed port %.2f (at most 2), tool / library %.1f (at least 10)\n", lu / lf, tu / lu
}'
