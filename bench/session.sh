#!/usr/bin/env bash
# CPU per session-checked request with OpenWrt's real ubusd and rpcd, asking
# through the `ubus` tool (one process per request, as the default build
# does) and over the bus socket (the socket build: one connection kept by the
# gateway's loop, shared by its checks), side by side in one run.
# CPU is user + system time from /proc/<pid>/stat of the gateway (its reaped
# `ubus` children included), ubusd and rpcd, over a timed run of one
# connection doing one checked request after another.
#
# The tool is run as on a router: by name, on the default socket
# /var/run/ubus/ubus.sock, which is made private to this run in a mount
# namespace of its own (root only, as the router tools tier).
#
# Usage: bench/session.sh [build-dir]
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
OPENWRT_SRC=${OPENWRT_SRC:-$(cd "$HERE/.." && pwd)/../shared/openwrt-src}
TOOLS=$BUILD/openwrt-tools
GW=$BUILD/bench/session_gateway
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}

# Skipped, saying why, where it cannot run (as the router tools tier).
[ "$(id -u)" = 0 ] || { echo "session bench: SKIPPED, needs root (a private /run for the bus)"; exit 0; }
[ -x "$OPENWRT_SRC/build.sh" ] || { echo "session bench: SKIPPED, no OpenWrt tool sources in $OPENWRT_SRC"; exit 0; }
if [ -z "${SESSION_BENCH_NS:-}" ]; then
    exec env SESSION_BENCH_NS=1 OPENWRT_SRC="$OPENWRT_SRC" unshare --mount --propagation private "$0" "$BUILD"
fi
# Inside the namespace: a /run of our own, so the tool's default socket is ours.
mount -n -t tmpfs -o mode=0755 none /run
mkdir -p /run/ubus
SOCK=/var/run/ubus/ubus.sock

source "$HERE/lib.sh"
[ -x "$GW" ] || { echo "no $GW (build the bench targets)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing (make bench-deps)" >&2; exit 1; }
"$HERE/../scripts/build-router-tools" "$OPENWRT_SRC" "$TOOLS" >"$tmp/tools.log" 2>&1 ||
    { cat "$tmp/tools.log" >&2; echo "OpenWrt tools could not be built" >&2; exit 1; }

"$TOOLS/sbin/ubusd" -s "$SOCK" 2>"$tmp/ubusd.log" &
ubusd=$!
pids+=("$ubusd")
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.05; done
"$TOOLS/sbin/rpcd" -s "$SOCK" 2>"$tmp/rpcd.log" &
rpcd=$!
pids+=("$rpcd")
for _ in $(seq 100); do "$TOOLS/bin/ubus" list session >/dev/null 2>&1 && break; sleep 0.05; done
sid=$("$TOOLS/bin/ubus" call session create '{"timeout":3600}' |
    sed -n 's/.*"ubus_rpc_session": "\([0-9a-f]*\)".*/\1/p')
[ -n "$sid" ] || { echo "no session created" >&2; exit 1; }

# One app behind the session check with one small file.
mkdir -p "$tmp/apps.d" "$tmp/static"
printf 'checked\n' >"$tmp/static/file.txt"
cat >"$tmp/apps.d/guarded.json" <<JSON
{
  "schemaVersion": 1,
  "id": "guarded",
  "name": "Guarded",
  "staticRoot": "$tmp/static",
  "desktop": {"mode": "module", "entry": "index.html"},
  "backend": {"type": "http", "host": "127.0.0.1", "defaultPort": 9},
  "window": {"width": 800, "height": 600}
}
JSON

tport=$(free_port)
"$GW" "127.0.0.1:$tport" "$tmp/apps.d" tool "$TOOLS/bin/ubus" 2>"$tmp/gw-tool.log" &
tgw=$!
pids+=("$tgw")
sport=$(free_port)
"$GW" "127.0.0.1:$sport" "$tmp/apps.d" socket "$SOCK" 2>"$tmp/gw-socket.log" &
sgw=$!
pids+=("$sgw")
wait_port "$tport"
wait_port "$sport"

sum_ticks() { local t=0; for p in "$@"; do t=$((t + $(all_ticks "$p"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)

# Microseconds of CPU per request of a timed run against PORT; GATEWAY is
# that port's process. Prints the total and the gateway's own share.
per_request() { # port gateway
    local url="http://127.0.0.1:$1/apps/guarded/file.txt" before after gw_before gw_after n
    wrk -t1 -c1 -d1s -H "Cookie: corvanta_openwrt_sid=$sid" "$url" >/dev/null
    before=$(sum_ticks "$2" "$ubusd" "$rpcd") gw_before=$(all_ticks "$2")
    wrk -t1 -c1 -d"$DURATION" -H "Cookie: corvanta_openwrt_sid=$sid" "$url" >"$tmp/wrk.out"
    after=$(sum_ticks "$2" "$ubusd" "$rpcd") gw_after=$(all_ticks "$2")
    grep -q 'Non-2xx' "$tmp/wrk.out" && { cat "$tmp/wrk.out" >&2; echo "refused requests" >&2; exit 1; }
    n=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
    awk -v d=$((after - before)) -v g=$((gw_after - gw_before)) -v n="$n" -v hz="$hz" \
        'BEGIN { printf "%.1f %.1f\n", d * 1e6 / hz / n, g * 1e6 / hz / n }'
}

t_runs=() s_runs=()
for round in $(seq "$ROUNDS"); do
    read -r t tg < <(per_request "$tport" "$tgw")
    read -r s sg < <(per_request "$sport" "$sgw")
    [ -n "${t:-}" ] && [ -n "${s:-}" ] || { echo "a run failed" >&2; exit 1; }
    echo "round $round: tool $t us (gateway and its ubus runs $tg), socket $s us (gateway $sg)" >&2
    t_runs+=("$t") s_runs+=("$s")
done
tool_us=$(printf '%s\n' "${t_runs[@]}" | median)
socket_us=$(printf '%s\n' "${s_runs[@]}" | median)
awk -v t="$tool_us" -v s="$socket_us" -v r="$ROUNDS" 'BEGIN {
    printf "medians of %d rounds, CPU of gateway + ubusd + rpcd per checked request\n", r
    printf "checked request CPU: tool %.0f us, socket %.0f us, ratio %.1f\n", t, s, t / s
}'
