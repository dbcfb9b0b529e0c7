#!/usr/bin/env bash
# Runs every fuzz target (or those named) of a fuzz build for a number of
# seconds each, starting from its checked-in corpus and dictionary. New
# inputs go to <build>/fuzz-work/<target>, crashes to <build>/fuzz-crashes.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail

build=${1:?build dir}
seconds=${2:?seconds}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for c in "$here"/corpus/*/; do targets+=("$(basename "$c")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi
crashes="$build/fuzz-crashes"
mkdir -p "$crashes"
failed=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work"
  dict=()
  [ -f "$here/$t.dict" ] && dict=(-dict="$here/$t.dict")
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$crashes/$t-" "${dict[@]}" \
      "$work" "$here/corpus/$t" 2>"$build/fuzz-$t.log"; then
    echo "   FAILED, see $build/fuzz-$t.log"
    failed=1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)|^(#[0-9]+ *DONE)' \
    "$build/fuzz-$t.log" | sed 's/^/   /' || true
done
exit $failed
