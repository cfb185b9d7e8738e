#!/usr/bin/env bash
# The codec's object files depend on each other one way only. Reads nm of the
# objects of kestruvan_codec and kestruvan_search in BUILD_DIR and draws an
# edge A -> B when A needs a symbol that B defines. Fails when the edges form
# a cycle, or when an object needs a symbol of a higher layer, the layers
# being, from the bottom:
#   search < common < format < decode < index < encode < parse < fast < library < frame
# (an object's layer is its folder: codec/<layer>/, or search/).
# Usage: tools/check_layers.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tools/check_layers.sh BUILD_DIR" >&2; exit 2; }
mapfile -t objects < <(find "$1/CMakeFiles/kestruvan_codec.dir" "$1/CMakeFiles/kestruvan_search.dir" \
  -name '*.o' 2>/dev/null | sort)
[ ${#objects[@]} -gt 0 ] || { echo "no objects of the codec under $1: build it first"; exit 1; }

# One line per symbol: OBJECT defines|needs SYMBOL (mangled; external only).
symbols() {
  for o in "${objects[@]}"; do
    nm -g --defined-only -P "$o" | awk -v o="$o" '{ print o, "defines", $1 }'
    nm -u -P "$o" | awk -v o="$o" '{ print o, "needs", $1 }'
  done
}
python3 - <(symbols) <<'EOF'
import re, subprocess, sys

order = "search common format decode index encode parse fast library frame".split()

def name(path):
    return re.sub(r".*/(codec|search)/", r"\1/", path).removesuffix(".o")

def layer(obj):
    m = re.match(r"codec/([^/]+)/|search/", obj)
    if not m or (m.group(1) or "search") not in order:
        sys.exit(f"{obj}: not in a known layer ({', '.join(order)})")
    return m.group(1) or "search"

def demangle(symbol):
    return subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()

definers, needs = {}, []
for line in open(sys.argv[1]):
    path, kind, symbol = line.split()
    obj = name(path)
    if kind == "defines":
        definers.setdefault(symbol, set()).add(obj)
    else:
        needs.append((obj, symbol))

objects = sorted({o for o, _ in needs} | {o for s in definers.values() for o in s})
for obj in objects:
    layer(obj)
edges, why, bad = {}, {}, []
for obj, symbol in needs:
    for to in definers.get(symbol, ()):
        if to == obj:
            continue
        edges.setdefault(obj, set()).add(to)
        why.setdefault((obj, to), symbol)
        if order.index(layer(to)) > order.index(layer(obj)):
            bad.append(f"{obj} ({layer(obj)}) needs {demangle(symbol)} from {to} ({layer(to)})")
for line in sorted(set(bad)):
    print("layer order broken:", line)

# Depth-first search; a node met again while still on the path closes a cycle.
state, path = {}, []
def visit(obj):
    state[obj] = "open"
    path.append(obj)
    for to in sorted(edges.get(obj, ())):
        if state.get(to) == "open":
            cycle = path[path.index(to):] + [to]
            print("cycle:", " -> ".join(cycle))
            for a, b in zip(cycle, cycle[1:]):
                print(f"  {a} needs {demangle(why[(a, b)])} from {b}")
            return True
        if to not in state and visit(to):
            return True
    path.pop()
    state[obj] = "done"
    return False

cycle = any(visit(o) for o in objects if o not in state)
if bad or cycle:
    sys.exit(1)
print(f"codec layers: {len(objects)} objects, {sum(map(len, edges.values()))} links, "
      f"no cycle, every link downward ({' < '.join(order)})")
EOF
