#!/usr/bin/env python3
"""plot_levels.py - the levels' frontier, as an SVG, from levels_bench tables.

Usage: bench/plot_levels.py OUT.svg TABLE.txt...

Each TABLE is what levels_bench prints (file, codec, size, ratio, compression
and decompression MB/s); a file and codec measured in more than one table
keeps its first row, so that later tables can add levels to a run. One row of two panels per file: ratio against
compression speed, and ratio against decompression speed, both speeds on a
log scale. kst's levels are joined by a line, lz4's and zstd's levels are
marked apart. Plain SVG, written by hand, so that the plot needs nothing
beyond Python.
"""
import math
import sys

from plot_frontier import marker

PANEL_W, PANEL_H = 330, 230
MARGIN_L, MARGIN_T, MARGIN_B, MARGIN_R = 52, 30, 40, 16
FAMILIES = {
    "kst": ("#1f77b4", "circle"),
    "lz4": ("#d62728", "square"),
    "zstd": ("#2ca02c", "diamond"),
}


def read_tables(paths):
    rows = {}
    order = []
    for path in paths:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 7 or parts[0] == "file":
                    continue
                name, family, level = parts[0], parts[1], parts[2]
                key = (name, family + " " + level)
                if name not in order:
                    order.append(name)
                if key in rows:
                    continue
                rows[key] = {
                    "family": family,
                    "label": level.lstrip("-"),
                    "ratio": float(parts[4]),
                    "comp": float(parts[5]),
                    "dec": float(parts[6]),
                }
    return order, rows


def panel(points, speed, title, ox, oy):
    out = []
    w = PANEL_W - MARGIN_L - MARGIN_R
    h = PANEL_H - MARGIN_T - MARGIN_B
    xs = [p[speed] for p in points]
    ys = [p["ratio"] for p in points]
    lo, hi = math.floor(math.log10(min(xs))), math.ceil(math.log10(max(xs)))
    if hi == lo:
        hi += 1
    ymin, ymax = min(ys), max(ys)
    pad = (ymax - ymin) * 0.08 or 0.1
    ymin, ymax = ymin - pad, ymax + pad

    def px(v):
        return ox + MARGIN_L + (math.log10(v) - lo) / (hi - lo) * w

    def py(v):
        return oy + MARGIN_T + (ymax - v) / (ymax - ymin) * h

    out.append(f'<rect x="{ox + MARGIN_L}" y="{oy + MARGIN_T}" width="{w}" height="{h}" '
               'fill="none" stroke="#999"/>')
    out.append(f'<text x="{ox + MARGIN_L}" y="{oy + 18}" font-size="12">{title}</text>')
    for e in range(lo, hi + 1):
        x = px(10 ** e)
        out.append(f'<line x1="{x:.1f}" y1="{oy + MARGIN_T}" x2="{x:.1f}" y2="{oy + MARGIN_T + h}" stroke="#eee"/>')
        out.append(f'<text x="{x:.1f}" y="{oy + MARGIN_T + h + 14}" font-size="10" '
                   f'text-anchor="middle">{10 ** e:g}</text>')
    out.append(f'<text x="{ox + MARGIN_L + w / 2:.1f}" y="{oy + PANEL_H - 6}" font-size="10" '
               f'text-anchor="middle">{"compression" if speed == "comp" else "decompression"} MB/s, one core</text>')
    steps = 5
    for i in range(steps + 1):
        v = ymin + (ymax - ymin) * i / steps
        out.append(f'<text x="{ox + MARGIN_L - 4}" y="{py(v) + 3:.1f}" font-size="10" '
                   f'text-anchor="end">{v:.2f}</text>')
    out.append(f'<text x="{ox + 12}" y="{oy + MARGIN_T + h / 2:.1f}" font-size="10" text-anchor="middle" '
               f'transform="rotate(-90 {ox + 12} {oy + MARGIN_T + h / 2:.1f})">ratio</text>')
    for family, (color, kind) in FAMILIES.items():
        mine = [p for p in points if p["family"] == family]
        if family == "kst" and len(mine) > 1:
            path = " ".join(f"{px(p[speed]):.1f},{py(p['ratio']):.1f}" for p in mine)
            out.append(f'<polyline points="{path}" fill="none" stroke="{color}" stroke-width="1"/>')
        for p in mine:
            x, y = px(p[speed]), py(p["ratio"])
            out.append(marker(kind, x, y, color, 4))
            out.append(f'<text x="{x + 6:.1f}" y="{y - 5:.1f}" font-size="9" fill="{color}">{p["label"]}</text>')
    return out


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: plot_levels.py OUT.svg TABLE.txt...")
    order, rows = read_tables(sys.argv[2:])
    width = 2 * PANEL_W
    height = len(order) * PANEL_H + 24
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           'font-family="sans-serif">', '<rect width="100%" height="100%" fill="white"/>']
    legend = "kst levels (line), lz4 -1, -9, -12 (squares), zstd -1, -3 (diamonds)"
    out.append(f'<text x="8" y="16" font-size="11">{legend}</text>')
    for i, name in enumerate(order):
        points = [v for (n, _), v in rows.items() if n == name]
        kst = sorted((p for p in points if p["family"] == "kst"), key=lambda p: int(p["label"]))
        points = kst + [p for p in points if p["family"] != "kst"]
        oy = 24 + i * PANEL_H
        out += panel(points, "comp", name, 0, oy)
        out += panel(points, "dec", name, PANEL_W, oy)
    out.append("</svg>")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
