#!/usr/bin/env bash
# Builds the program and the test suite with g++ and with clang++ and runs the
# suite in both builds (the slow tests are left out; tools/test.sh --slow runs
# only them). --sanitize builds both with AddressSanitizer and
# UndefinedBehaviorSanitizer instead; --sanitize=thread with ThreadSanitizer
# (the match index runs on several threads).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=release
select=(-LE slow)
for arg in "$@"; do
  case "$arg" in
    --sanitize|--sanitize=address,undefined) mode=sanitize ;;
    --sanitize=thread) mode=sanitize-thread ;;
    --slow) select=(-L slow) ;;
    *) echo "usage: tools/test.sh [--sanitize | --sanitize=thread] [--slow]" >&2; exit 2 ;;
  esac
done
bash "$root/tools/setup.sh"
for cxx in g++ clang++; do
  dir="$root/build-$mode-$cxx"
  flags=(-DCMAKE_CXX_COMPILER="$cxx" -DKESTRUVAN_WERROR=ON -DKESTRUVAN_BUILD_TESTS=ON)
  if [ "$mode" = sanitize ]; then
    flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUVAN_SANITIZE=address,undefined)
  elif [ "$mode" = sanitize-thread ]; then
    flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUVAN_SANITIZE=thread)
  else
    flags+=(-DCMAKE_BUILD_TYPE=Release)
  fi
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" "${select[@]}" --output-on-failure -j "$(nproc)"
done
