#!/usr/bin/env bash
# Which lines of the codec a fuzz target reaches in a bounded run: builds the
# target with clang's source-based coverage (-fprofile-instr-generate
# -fcoverage-mapping) on top of the fuzzer's flags in build-fuzz-coverage/,
# runs it from the committed seeds for SECONDS (into a scratch corpus, so
# fuzz/corpus-run/ is left alone), and prints llvm-cov's per-function report
# of the codec's files, template instantiations apart (DecodeBlock<true> is
# the checked decoder's fast block). The line-by-line view is left in
# build-fuzz-coverage/<target>.txt.
#
# Usage: bash tools/fuzz_coverage.sh [TARGET [SECONDS]]   (default decode 60)
# Needs Debian's llvm (llvm-profdata, llvm-cov) besides what tools/fuzz.sh needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-decode}
seconds=${2:-60}
read -r max_len seeds < <(awk -v t="$target" '$1 == t { print $2, ($3 == "" ? $1 : $3) }' "$root/fuzz/targets.txt")
[ -n "${max_len:-}" ] || { echo "no target '$target' in fuzz/targets.txt" >&2; exit 2; }
build="$root/build-fuzz-coverage"
cov=(-fprofile-instr-generate -fcoverage-mapping)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUVAN_BUILD_FUZZ=ON -DKESTRUVAN_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="${cov[*]}" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$build" --target "fuzz_$target" >/dev/null
exe="$build/fuzz/fuzz_$target"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
LLVM_PROFILE_FILE="$work/run.profraw" ASAN_OPTIONS=detect_leaks=0 "$exe" -max_total_time="$seconds" \
  -max_len="$max_len" -timeout=20 -print_final_stats=1 "$work" "$root/fuzz/corpus/$seeds" \
  >"$build/$target.log" 2>&1
llvm-profdata merge -sparse "$work/run.profraw" -o "$build/$target.profdata"
sources=("$root"/codec/*.cpp)
llvm-cov show "$exe" -instr-profile="$build/$target.profdata" -show-instantiations "${sources[@]}" \
  >"$build/$target.txt"
echo "fuzz_$target, $seconds s, $(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$build/$target.log") executions:"
llvm-cov report -show-functions "$exe" -instr-profile="$build/$target.profdata" "${sources[@]}" |
  sed -E "s/^[a-z_]+\.cpp://" | c++filt | grep -E "^(File|Name|-|TOTAL)|Decompress|CheckStream|DecodeBlock|FillSizes|StartAhead|NextBlock"
