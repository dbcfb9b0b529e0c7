#!/usr/bin/env bash
# Instructions the session watch adds to one session-checked proxied request
# that ends within the interval (its timer armed and cancelled, the state
# the timer's wait shares), counted by valgrind as the difference between
# two runs of bench/session_watch_count.cpp, bare and watched side by side.
# Usage: bench/session_watch_instructions.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
N1=${N1:-1000}
N2=${N2:-11000}
count() { # MODE COUNT
    valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file="$tmp/out.$1.$2" \
        "$build/bench/session_watch_count" "$1" "$2" 2>"$tmp/log.$1.$2"
    awk '/^summary:/ {print $2}' "$tmp/out.$1.$2"
}
per() { # MODE
    local i1 i2
    i1=$(count "$1" "$N1")
    i2=$(count "$1" "$N2")
    echo $(( (i2 - i1) / (N2 - N1) ))
}
bare=$(per bare)
watched=$(per watched)
echo "instructions per request, bare: $bare"
echo "instructions per request, watched: $watched"
echo "added by the watch: $(( watched - bare ))"
