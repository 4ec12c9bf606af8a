#!/usr/bin/env bash
# Runs every registered fuzz target of a fuzz build for a set time and prints the executions of each.
# Usage: fuzz/run-fuzzers.sh <fuzz build folder>
# Environment: FUZZ_SECONDS (60 per target), FUZZ_MALLOC_MB (512: a larger single allocation is a
# failure), FUZZ_TIMEOUT (10 s for one input), FUZZ_TARGETS (names to run, default all),
# FUZZ_PARALLEL (targets run at once, default 1), FUZZ_ARGS (more libFuzzer options, e.g. -fork=4
# to run 4 workers per target).
# Fails when any target reports a crash, a leak, a timeout or an allocation over the limit; the
# input is kept under <build>/fuzz-work/<Name>/artifacts/. Corpora grow in <build>/fuzz-work, never in
# the repository's fuzz/corpus (its seeds are read as a second corpus folder).
set -euo pipefail

build=${1:?usage: $0 <fuzz build folder>}
source_dir=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}
malloc_mb=${FUZZ_MALLOC_MB:-512}
timeout_s=${FUZZ_TIMEOUT:-10}
parallel=${FUZZ_PARALLEL:-1}
read -r -a targets <<< "${FUZZ_TARGETS:-$(tr '\n' ' ' < "$build/fuzz-targets.txt")}"

run_one() {
  local name=$1
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  local status=0
  # shellcheck disable=SC2086
  "$build/fuzz/fuzz-$name" -max_total_time="$seconds" -malloc_limit_mb="$malloc_mb" -rss_limit_mb=$((malloc_mb * 4)) \
      -timeout="$timeout_s" -print_final_stats=1 -artifact_prefix="$work/artifacts/" ${FUZZ_ARGS:-} \
      "$work/corpus" "$source_dir/corpus/$name" > "$work/log.txt" 2>&1 || status=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" | tail -1)
  # With -fork=N the workers' totals are only on the progress lines: "#<executions> ...".
  [[ -n "$execs" ]] || execs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$work/log.txt" | tail -1)
  echo "$name ${execs:-0} $status" > "$work/result.txt"
}

pids=()
for name in "${targets[@]}"; do
  [[ -x "$build/fuzz/fuzz-$name" ]] || { echo "fuzz: no target $name in $build/fuzz" >&2; exit 1; }
  run_one "$name" &
  pids+=($!)
  if (( ${#pids[@]} >= parallel )); then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

failed=0
printf '%-20s %15s %12s  %s\n' target executions "per second" result
for name in "${targets[@]}"; do
  read -r _ execs status < "$build/fuzz-work/$name/result.txt"
  result=clean
  if [[ $status -ne 0 ]]; then
    result="FAILED (exit $status, see $build/fuzz-work/$name/log.txt)"
    failed=1
  fi
  printf '%-20s %15s %12s  %s\n' "$name" "$execs" $((execs / seconds)) "$result"
done
exit $failed
