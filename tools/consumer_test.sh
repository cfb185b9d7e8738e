#!/usr/bin/env bash
# The installed library, seen from outside: installs BUILD_DIR into a
# temporary prefix, then builds and runs tests/consumer against it through
# find_package (shared and static codec) and through pkg-config (shared, and
# static from a prefix that holds only the static library). The consumer is
# built with the build's compiler and sanitizers.
# Usage: tools/consumer_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cxx=$(cache CMAKE_CXX_COMPILER)
sanitize=$(cache KESTRUVAN_SANITIZE)
# The public header must compile cleanly in a stranger's C++17 program.
flags=(-Wall -Wextra -Werror)
[ -z "$sanitize" ] || flags+=(-fsanitize="$sanitize")

cmake --build "$build" --target Kestruvan kst kestruvan_static kestruvan_shared >/dev/null
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libkestruvan.a)")
for f in "$prefix/bin/Kestruvan" "$prefix/bin/kst" "$prefix/include/Kestruvan_Lumbrel.h" \
         "$prefix/share/man/man1/Kestruvan.1" "$prefix/share/man/man1/kst.1" \
         "$libdir/libkestruvan.so" "$libdir/cmake/Kestruvan/KestruvanConfig.cmake" "$libdir/pkgconfig/kestruvan.pc"; do
  [ -e "$f" ] || { echo "not installed: ${f#"$prefix"/}"; exit 1; }
done

# The shared library exports the public names of the header and nothing else.
public="Compress Decompress SearchIntoSlidingWindow KestruvanStatusText Kestruvan_Compress
Kestruvan_CompressWithOptions Kestruvan_CheckStream Kestruvan_DecompressSafe Kestruvan_CompressFrame
Kestruvan_FrameDecodedSize Kestruvan_DecompressFrame"
exported=$(nm -DC --defined-only "$libdir/libkestruvan.so" | awk '$2 ~ /^[TDBRVWiu]$/ { $1 = ""; $2 = ""; print }' \
  | sed 's/^ *//; s/(.*//' | sort -u)
for name in $exported; do
  grep -qw -- "$name" <<<"$public" || { echo "libkestruvan.so exports a name outside the public header: $name"; exit 1; }
done
grep -qx Kestruvan_DecompressSafe <<<"$exported" || { echo "libkestruvan.so does not export the library surface"; exit 1; }

# links FILE shared|static: the program FILE loads libkestruvan.so, or does not.
links() {
  local found=static
  readelf -d "$1" | grep 'NEEDED.*\[libkestruvan' >/dev/null && found=shared
  [ "$found" = "$2" ] || { echo "$1 links the $found library, not the $2 one"; exit 1; }
}

for variant in shared static; do
  echo "== find_package(Kestruvan), $variant library"
  dir="$work/cmake-$variant"
  static=OFF
  [ $variant = shared ] || static=ON
  cmake -S "$root/tests/consumer" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]}" \
    -DKESTRUVAN_CONSUMER_STATIC=$static >/dev/null
  cmake --build "$dir" >/dev/null
  "$dir/consumer"
  links "$dir/consumer" $variant
done

echo "== pkg-config kestruvan, shared library"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion kestruvan)" = "$(cache CMAKE_PROJECT_VERSION)" ]
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${flags[@]}" -o "$work/pc-shared" "$root/tests/consumer/main.cpp" $(pkg-config --cflags --libs kestruvan)
LD_LIBRARY_PATH="$libdir" "$work/pc-shared"
links "$work/pc-shared" shared

echo "== pkg-config --static kestruvan, static library only"
cp -a "$prefix" "$work/static-prefix"
static_libdir="$work/static-prefix/${libdir#"$prefix"/}"
rm "$static_libdir"/libkestruvan.so*
export PKG_CONFIG_PATH="$static_libdir/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${flags[@]}" -o "$work/pc-static" "$root/tests/consumer/main.cpp" $(pkg-config --static --cflags --libs kestruvan)
"$work/pc-static"
links "$work/pc-static" static

echo "consumer test passed"
