#!/usr/bin/env bash
# No two paths differ only in case, which on a case-insensitive file system
# (macOS, Windows) would be one file: neither two tracked paths (files or the
# folders that hold them) nor, given BUILD_DIR, two paths that
# `cmake --install BUILD_DIR` writes.
# Usage: tools/check_case.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# clashes: the paths on standard input, with every folder above them, that
# another one equals but for case; one "a  b" line for each.
clashes() {
  awk -F/ '{ p = $1; print p; for (i = 2; i <= NF; i++) { p = p "/" $i; print p } }' | sort -u |
    awk '{ k = tolower($0); if (k in seen) print seen[k] "  " $0; else seen[k] = $0 }'
}

status=0
found=$(git -C "$root" ls-files | clashes)
[ -z "$found" ] || { printf 'tracked paths that differ only in case:\n%s\n' "$found"; status=1; }
count="$(git -C "$root" ls-files | wc -l) tracked"
if [ $# -gt 0 ]; then
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  cmake --install "$1" --prefix "$prefix" >/dev/null
  found=$(cd "$prefix" && find . -mindepth 1 | sed 's|^\./||' | clashes)
  [ -z "$found" ] || { printf 'installed paths that differ only in case:\n%s\n' "$found"; status=1; }
  count+=", $(find "$prefix" -mindepth 1 | wc -l) installed"
fi
[ $status = 1 ] || echo "no two paths differ only in case ($count)"
exit $status
