#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined)
# and runs each for a bounded time, all four side by side, starting from the
# committed seeds in fuzz/corpus/<target> and keeping what they find in
# fuzz/corpus-run/<target> (not committed), so a later run goes on from there.
# Fails on any crash, sanitizer report, hang or mismatch with the reference;
# the input at fault is left in build-fuzz/artifacts/<target>/.
#
# Prints, per target, the coverage the seeds alone reach and the executions
# and coverage of the run (libFuzzer's cov: edges and ft: features).
#
# Usage: bash tools/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: tools/fuzz.sh [SECONDS_PER_TARGET]" >&2; exit 2 ;;
esac
build="$root/build-fuzz"
targets=(decode round_trip search frame)
# Longest input per target: the round trip's seeds reach beyond 4 KiB, where
# the matches of 3-byte tokens begin.
declare -A max_len=([decode]=4096 [round_trip]=16384 [search]=4096 [frame]=16384)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUVAN_BUILD_FUZZ=ON -DKESTRUVAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

logs="$build/logs"
mkdir -p "$logs"
pids=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  seeds="$root/fuzz/corpus/$t"
  work="$root/fuzz/corpus-run/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  rm -f "$logs/$t.log" "$logs/$t.seeds.log"
  (
    # The seeds alone, executed once: the coverage they reach.
    "$exe" -runs=0 -max_len="${max_len[$t]}" -artifact_prefix="$artifacts/" "$seeds" >"$logs/$t.seeds.log" 2>&1
    "$exe" -max_total_time="$seconds" -timeout=20 -max_len="${max_len[$t]}" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$seeds" >"$logs/$t.log" 2>&1
  ) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    status=1
    log="$logs/$t.log"
    [ -s "$log" ] || log="$logs/$t.seeds.log"  # it failed on the seeds
    echo "== fuzz_$t FAILED; the end of its log ($log):"
    tail -n 60 "$log"
    ls "$build/artifacts/$t" 2>/dev/null | sed "s|^|   artifact: $build/artifacts/$t/|"
  elif grep -qE "MISMATCH|ERROR: (Address|Undefined|Leak)Sanitizer|runtime error:" "$logs/$t.log"; then
    status=1
    echo "== fuzz_$t reported an error ($logs/$t.log):"
    grep -nE -A20 "MISMATCH|ERROR: (Address|Undefined|Leak)Sanitizer|runtime error:" "$logs/$t.log" | head -n 60
  fi
done

# cov/ft of a libFuzzer status line ("#123 DONE cov: 45 ft: 156 corp: 67/7146b ...").
field() { sed -nE "s/.* $1: ([^ ]+).*/\1/p" | tail -n 1; }
printf '\n%-12s %10s %9s %14s %14s %12s\n' target executions exec/s 'seeds cov/ft' 'run cov/ft' corpus
for t in "${targets[@]}"; do
  seed_line=$(grep -E "INITED|DONE" "$logs/$t.seeds.log" | tail -n 1 || true)
  run_line=$(grep -E "DONE|INITED" "$logs/$t.log" | tail -n 1 || true)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$logs/$t.log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$logs/$t.log")
  printf '%-12s %10s %9s %14s %14s %12s\n' "fuzz_$t" "${execs:-?}" "${rate:-?}" \
    "$(field cov <<<"$seed_line")/$(field ft <<<"$seed_line")" \
    "$(field cov <<<"$run_line")/$(field ft <<<"$run_line")" "$(field corp <<<"$run_line")"
done
if [ "$status" -eq 0 ]; then
  echo "fuzzing: no crash, sanitizer report or mismatch in $seconds s per target"
else
  echo "fuzzing: FAILED"
fi
exit "$status"
