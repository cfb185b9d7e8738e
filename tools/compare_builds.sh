#!/usr/bin/env bash
# The g++ and the clang++ builds must write identical files and print
# identical messages, timing figures apart. Compresses and decompresses a few
# inputs with both programs of both builds and compares.
# Usage: tools/compare_builds.sh GCC_BUILD_DIR CLANG_BUILD_DIR
set -euo pipefail
a="$(cd "$1" && pwd)/Kestruvan"
b="$(cd "$2" && pwd)/Kestruvan"
ka="$(cd "$1" && pwd)/kst"
kb="$(cd "$2" && pwd)/kst"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inputs: empty, tiny, text, a binary, and data that crosses 64 KiB steps.
: >"$work/empty"
printf 'abcabcabcabcabcabcabcabcabcabcabcabcabcabc' >"$work/tiny"
cat /usr/share/common-licenses/* 2>/dev/null | head -c 300000 >"$work/text" || true
head -c 400000 /usr/bin/cmake >"$work/binary"
head -c 200000 /dev/urandom >"$work/random"

mask() { sed -E 's/RAM-to-RAM performance: [0-9]+ /RAM-to-RAM performance: N /'; }
status=0
for f in empty tiny text binary random; do
  for build in a b; do
    mkdir -p "$work/$build"
    cp "$work/$f" "$work/$build/$f"
    exe=${!build}
    (cd "$work/$build" && "$exe" "$f" | mask >"$f.out" && rm "$f" && "$exe" "$f.Kestruvan" | mask >>"$f.out")
    cmp -s "$work/$f" "$work/$build/$f" || { echo "round trip of $f failed in build $build"; status=1; }
  done
  if cmp -s "$work/a/$f.Kestruvan" "$work/b/$f.Kestruvan" && cmp -s "$work/a/$f.out" "$work/b/$f.out"; then
    echo "identical: $f ($(stat -c %s "$work/$f") -> $(stat -c %s "$work/a/$f.Kestruvan") bytes)"
  else
    echo "DIFFERENT: $f"; diff "$work/a/$f.out" "$work/b/$f.out" | head -20 || true; status=1
  fi
  # kst: the frame, its listing and its messages, and the frame decoded.
  for build in a b; do
    exe=k${build}
    (cd "$work/$build" && "${!exe}" -t -v "$f.Kestruvan" 2>"$f.kout" \
      && "${!exe}" -q -c "../$f" >"$f.kst" && "${!exe}" -l -v "$f.kst" >>"$f.kout" 2>&1 \
      && "${!exe}" -dc "$f.kst" | cmp -s - "../$f") || { echo "kst failed on $f in build $build"; status=1; }
  done
  if cmp -s "$work/a/$f.kst" "$work/b/$f.kst" && cmp -s "$work/a/$f.kout" "$work/b/$f.kout"; then
    echo "identical: $f.kst ($(stat -c %s "$work/a/$f.kst") bytes)"
  else
    echo "DIFFERENT: $f.kst"; diff "$work/a/$f.kout" "$work/b/$f.kout" | head -20 || true; status=1
  fi
done
exit $status
