#!/usr/bin/env bash
# Plays the router layout on this machine: the supervisor (full service
# disabled, so its fallback gateway serves examples/apps.d) behind a small
# front that stands in for the router's web server and LuCI's sign-in page,
# with the example apps' backends and the uci and ubus stand-ins of
# examples/bin. Open the address it prints. Ctrl-C (or SIGTERM) stops it all.
#
#   examples/demo.sh [binary]    DEMO_PORT=<port>  the front's port (default: a free one)
#                                DEMO_DIR=<dir>    state, sockets, uci file (default: build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/corvanta-app-entry}")
demo=$(realpath -m "${DEMO_DIR:-build/demo}")
mkdir -p "$demo"
py=/usr/bin/python3

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=${DEMO_PORT:-$(free_port)}
gateway=$(free_port)

pids=()
stop() {
    trap - INT TERM
    # The supervisor first: it kills its worker and writes its stopped record.
    kill -TERM "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    exit 0
}
trap stop INT TERM
trap 'kill -KILL "${pids[@]}" 2>/dev/null || true' EXIT

# The board's backend picks its own port and tells it, so no other program
# can take it between the choice and the bind.
rm -f "$demo/board.port"
"$py" examples/apps/board/backend.py 0 "$demo/board.port" & pids+=($!)
for _ in $(seq 100); do [ -s "$demo/board.port" ] && break; sleep 0.05; done
board=$(cat "$demo/board.port" 2>/dev/null) || { echo "the board backend did not start" >&2; exit 1; }

# The router configuration the example manifests read through uci.
export CORVANTA_DEMO_UCI="$demo/uci.conf"
cat > "$CORVANTA_DEMO_UCI" <<CONF
corvanta_demo.clock.socket=$demo/clock.sock
corvanta_demo.locker.socket=$demo/locker.sock
corvanta_demo.board.port=$board
corvanta_demo.console.port=$port
CONF
# The same as the package file that a build reading uci through libuci
# finds in /etc/config, which is the demo's own directory for it.
mkdir -p "$demo/config"
cat > "$demo/config/corvanta_demo" <<CONF
config app 'clock'
	option socket '$demo/clock.sock'
config app 'locker'
	option socket '$demo/locker.sock'
config app 'board'
	option port '$board'
config app 'console'
	option port '$port'
CONF
with_config=()
if grep -q 'libuci\.so' "$bin"; then
    with_config=(scripts/uci-root "$demo/config")
fi

# Both stand-ins (ubus accepts the session "demo-session") come first on PATH.
PATH="$PWD/examples/bin:$PATH" "${with_config[@]}" "$bin" supervisor \
    -listen "127.0.0.1:$gateway" \
    -primary-enabled=false \
    -state-file "$demo/state.json" \
    -fallback "$bin" -fallback-arg gateway \
    -fallback-arg "-registration-dirs=$PWD/examples/apps.d" &
pids+=($!)
"$py" examples/apps/clock/backend.py "$demo/clock.sock" & pids+=($!)
"$py" examples/apps/locker/backend.py "$demo/locker.sock" & pids+=($!)
"$py" examples/demo_front.py "$port" "127.0.0.1:$gateway" & pids+=($!)

base="http://127.0.0.1:$port"
cat <<MSG
corvanta-app-entry demo
  open in a browser:  $base/apps/
  (sign in on the demo's stand-in of the router's sign-in page, then pick an app)
  health:             curl $base/healthz
  an API with curl:   curl -b corvanta_openwrt_sid=demo-session $base/apps/clock/api/time
  state file:         $demo/state.json
  Ctrl-C here stops the demo
MSG

# Any part ending ends the demo.
wait -n "${pids[@]}" || true
stop
