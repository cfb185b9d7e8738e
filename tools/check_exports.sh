#!/usr/bin/env bash
# The shared library exports the C library's names, all Kestruvan_, and the
# four core C++ functions, each once, in the global namespace: Compress,
# Decompress, SearchIntoSlidingWindow and Skerrow_Tollbarrow_BailOut. Nothing
# else: no internal name and no name of the C++ standard library.
# Usage: tools/check_exports.sh LIB
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tools/check_exports.sh LIB" >&2; exit 2; }
core='^_Z(8Compress|10Decompress|23SearchIntoSlidingWindow|26Skerrow_Tollbarrow_BailOut)[^0-9]'
exported=$(nm -D --defined-only "$1" | awk '{ print $NF }' | sort -u)
status=0
for name in $exported; do
  [[ $name =~ ^Kestruvan_ || $name =~ $core ]] ||
    { echo "$1 exports a name outside the library: $(c++filt "$name")"; status=1; }
done
for function in Compress Decompress SearchIntoSlidingWindow Skerrow_Tollbarrow_BailOut; do
  count=$(grep -Ec "^_Z${#function}${function}[^0-9]" <<<"$exported" || true)
  [ "$count" = 1 ] || { echo "$1 exports $function $count times, not once"; status=1; }
done
grep -q '^Kestruvan_' <<<"$exported" || { echo "$1 exports no Kestruvan_ name"; status=1; }
[ $status = 1 ] || echo "$1 exports $(wc -l <<<"$exported") names: the Kestruvan_ library and the four core functions"
exit $status
