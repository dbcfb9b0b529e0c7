#!/usr/bin/env bash
# Instructions the session watch adds to one session-checked proxied request
# that ends within the interval (its timer armed and cancelled, the state
# the timer's wait shares), counted by valgrind as the difference between
# two runs of bench/session_watch_count.cpp, bare and watched side by side.
# Usage: bench/session_watch_instructions.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
source "$(dirname "$0")/lib.sh"
N1=${N1:-1000}
N2=${N2:-11000}
per() { # MODE: instructions per request
    local i1 i2
    i1=$(count_instructions "$build/bench/session_watch_count" "$1" "$N1")
    i2=$(count_instructions "$build/bench/session_watch_count" "$1" "$N2")
    echo $(((i2 - i1) / (N2 - N1)))
}
bare=$(per bare)
watched=$(per watched)
echo "instructions per request, bare: $bare"
echo "instructions per request, watched: $watched"
echo "added by the watch: $((watched - bare))"
