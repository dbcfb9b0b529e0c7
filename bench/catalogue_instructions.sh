#!/usr/bin/env bash
# Instructions of one LoadCatalogue over ten bench manifests, and of one
# FindApp (an app's request: every manifest read and checked, one app
# built), counted by valgrind as the difference between two runs of
# bench/catalogue_count.cpp.
# Usage: bench/catalogue_instructions.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
source "$(dirname "$0")/lib.sh"
N1=${N1:-20}
N2=${N2:-220}
count() { # COUNT [ID]
    count_instructions "$build/bench/catalogue_count" "$tmp/apps" "$@"
}
i1=$(count "$N1")
i2=$(count "$N2")
echo "instructions per catalogue of 10 manifests: $(( (i2 - i1) / (N2 - N1) ))"
i1=$(count "$N1" bench)
i2=$(count "$N2" bench)
echo "instructions per lookup of one app among 10: $(( (i2 - i1) / (N2 - N1) ))"
