#!/usr/bin/env bash
# The installed library, seen from outside: installs BUILD_DIR into a
# temporary prefix, builds and runs tests/consumer, the C++ and the C
# program, against it through find_package (shared and static codec) and
# through pkg-config (shared, and static from a prefix that holds only the
# static library), and checks what the shared library exports. The consumers
# are built with the build's compilers (the C one named after the C++ one) and
# sanitizers.
# Usage: tools/consumer_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cxx=$(cache CMAKE_CXX_COMPILER)
cc=$(sed -E 's/clang\+\+(-[0-9.]+)?$/clang\1/; s/g\+\+(-[0-9.]+)?$/gcc\1/; s/c\+\+$/cc/' <<<"$cxx")
sanitize=$(cache KESTRUVAN_SANITIZE)
# The public headers must compile cleanly in a stranger's C++17 program, and
# kestruvan.h in a strict C99 one.
flags=(-Wall -Wextra -Werror)
[ -z "$sanitize" ] || flags+=(-fsanitize="$sanitize")
cflags=(-std=c99 -pedantic "${flags[@]}")

cmake --build "$build" --target Kestruvan kst kestruvan_static kestruvan_shared >/dev/null
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libkestruvan.a)")
for f in "$prefix/bin/Kestruvan" "$prefix/bin/kst" "$prefix/include/Kestruvan_Lumbrel.h" \
         "$prefix/share/man/man1/Kestruvan.1" "$prefix/share/man/man1/kst.1" \
         "$libdir/libkestruvan.so" "$libdir/cmake/Kestruvan/KestruvanConfig.cmake" "$libdir/pkgconfig/kestruvan.pc"; do
  [ -e "$f" ] || { echo "not installed: ${f#"$prefix"/}"; exit 1; }
done
for h in kestruvan.h Skerrow_Tollbarrow_BailOut.h; do
  [ -e "$prefix/include/$h" ] || { echo "not installed: include/$h"; exit 1; }
done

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
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${cflags[*]}" \
    -DKESTRUVAN_CONSUMER_STATIC=$static >/dev/null
  cmake --build "$dir" >/dev/null
  for program in consumer consumer_c; do
    "$dir/$program"
    links "$dir/$program" $variant
  done
done

echo "== pkg-config kestruvan, shared library"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion kestruvan)" = "$(cache CMAKE_PROJECT_VERSION)" ]
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${flags[@]}" -o "$work/pc-shared" "$root/tests/consumer/main.cpp" $(pkg-config --cflags --libs kestruvan)
# shellcheck disable=SC2046
"$cc" "${cflags[@]}" -o "$work/pc-shared-c" "$root/tests/consumer/main.c" $(pkg-config --cflags --libs kestruvan)
for program in pc-shared pc-shared-c; do
  LD_LIBRARY_PATH="$libdir" "$work/$program"
  links "$work/$program" shared
done

echo "== pkg-config --static kestruvan, static library only"
cp -a "$prefix" "$work/static-prefix"
static_libdir="$work/static-prefix/${libdir#"$prefix"/}"
rm "$static_libdir"/libkestruvan.so*
export PKG_CONFIG_PATH="$static_libdir/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${flags[@]}" -o "$work/pc-static" "$root/tests/consumer/main.cpp" $(pkg-config --static --cflags --libs kestruvan)
# shellcheck disable=SC2046
"$cc" "${cflags[@]}" -o "$work/pc-static-c" "$root/tests/consumer/main.c" $(pkg-config --static --cflags --libs kestruvan)
for program in pc-static pc-static-c; do
  "$work/$program"
  links "$work/$program" static
done

echo "== exports of the shared library"
bash "$root/tools/check_exports.sh" "$libdir/libkestruvan.so"

echo "consumer test passed"
