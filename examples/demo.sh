#!/usr/bin/env bash
# Runs the supervisor on a free local port with the full service disabled, so
# the gateway serves the demo apps of examples/apps.d. Ctrl-C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/corvanta-app-entry}")
demo=build/demo
mkdir -p "$demo"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 examples/apps/clock/backend.py "$demo/clock.sock" &
backend=$!
trap 'kill $backend 2>/dev/null || true' EXIT

base="http://127.0.0.1:$port"
cat <<MSG
corvanta-app-entry demo
  health:      curl $base/healthz
  state file:  $demo/state.json
  index:       curl -H 'Accept: text/html' -b corvanta_openwrt_sid=demo-session $base/apps/
  in a browser open $base/healthz, then set the demo session cookie in the
  page's console:  document.cookie = "corvanta_openwrt_sid=demo-session; path=/"
  and open $base/apps/  (Ctrl-C here stops the demo)
MSG

# The development ubus stand-in accepts the session "demo-session".
PATH="$PWD/examples/bin:$PATH" "$bin" supervisor \
    -listen "127.0.0.1:$port" \
    -primary-enabled=false \
    -state-file "$demo/state.json" \
    -fallback "$bin" -fallback-arg gateway \
    -fallback-arg "-registration-dirs=$PWD/examples/apps.d"
