#!/usr/bin/env python3
"""plot_frontier.py - size against decoding speed, as an SVG, from the TSV
that parse_bench --tsv writes.

Usage: bench/plot_frontier.py TABLE.tsv OUT.svg

One panel per file: x is decoding speed over LZ4_decompress_safe on the
lz4 -12 stream of the same file, y the stream's size against lz4 -12's (in
percent, smaller is lower). The peers are marked (lz4 -12 at 1.0 and 0%, the
default parse), the smallest and balanced parses are named, and every other
set of prices measured is a small dot. Plain SVG, written by hand, so that the
plot needs nothing beyond Python.
"""
import csv
import sys

PANEL_W, PANEL_H = 300, 220
MARGIN_L, MARGIN_T, MARGIN_B, MARGIN_R = 50, 30, 38, 12
COLUMNS = 4

STYLE = {
    "lz4 -12": ("#d62728", "square", "lz4 -12"),
    "default": ("#7f7f7f", "diamond", "default"),
    "smallest": ("#1f77b4", "circle", "smallest"),
    "balanced": ("#2ca02c", "circle", "balanced"),
}


def marker(kind, x, y, color, size=5):
    if kind == "square":
        return f'<rect x="{x - size:.1f}" y="{y - size:.1f}" width="{2 * size}" height="{2 * size}" fill="{color}"/>'
    if kind == "diamond":
        return (f'<polygon points="{x:.1f},{y - size - 1:.1f} {x + size + 1:.1f},{y:.1f} '
                f'{x:.1f},{y + size + 1:.1f} {x - size - 1:.1f},{y:.1f}" fill="{color}"/>')
    return f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{size}" fill="{color}"/>'


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot_frontier.py TABLE.tsv OUT.svg")
    rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
    files = []
    for r in rows:
        if r["file"] not in files:
            files.append(r["file"])
    cols = min(COLUMNS, len(files))
    lines = (len(files) + cols - 1) // cols
    width = cols * PANEL_W
    height = lines * PANEL_H + 40
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="10">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="16" text-anchor="middle" font-size="13">'
           'Size against decoding speed, per file (lz4 -12 = 1.0, 0%)</text>']
    for i, name in enumerate(files):
        mine = [r for r in rows if r["file"] == name]
        ox = (i % cols) * PANEL_W
        oy = 24 + (i // cols) * PANEL_H
        xs = [float(r["x_lz4"]) for r in mine]
        ys = [float(r["vs_lz4"]) for r in mine]
        x0, x1 = min(xs + [1.0]) - 0.05, max(xs + [1.0]) + 0.05
        y0, y1 = min(ys + [0.0]) - 2, max(ys + [0.0]) + 2
        pw = PANEL_W - MARGIN_L - MARGIN_R
        ph = PANEL_H - MARGIN_T - MARGIN_B

        def px(x):
            return ox + MARGIN_L + (x - x0) / (x1 - x0) * pw

        def py(y):
            return oy + MARGIN_T + (y1 - y) / (y1 - y0) * ph

        out.append(f'<rect x="{ox + MARGIN_L}" y="{oy + MARGIN_T}" width="{pw}" height="{ph}" '
                   'fill="none" stroke="#999"/>')
        out.append(f'<text x="{ox + MARGIN_L + pw / 2}" y="{oy + MARGIN_T - 6}" text-anchor="middle" '
                   f'font-size="11">{name}</text>')
        out.append(f'<line x1="{px(x0):.1f}" y1="{py(0):.1f}" x2="{px(x1):.1f}" y2="{py(0):.1f}" '
                   'stroke="#ddd" stroke-dasharray="3,3"/>')
        out.append(f'<line x1="{px(1):.1f}" y1="{py(y0):.1f}" x2="{px(1):.1f}" y2="{py(y1):.1f}" '
                   'stroke="#ddd" stroke-dasharray="3,3"/>')
        for k in range(5):
            xv = x0 + (x1 - x0) * k / 4
            yv = y0 + (y1 - y0) * k / 4
            out.append(f'<text x="{px(xv):.1f}" y="{oy + MARGIN_T + ph + 12}" text-anchor="middle">{xv:.2f}</text>')
            out.append(f'<text x="{ox + MARGIN_L - 4}" y="{py(yv) + 3:.1f}" text-anchor="end">{yv:+.0f}%</text>')
        out.append(f'<text x="{ox + MARGIN_L + pw / 2}" y="{oy + PANEL_H - 8}" text-anchor="middle">'
                   'decoding speed, x LZ4</text>')
        # The priced parses as a line, in order of speed.
        priced = sorted((r for r in mine if r["stream"] not in ("lz4 -12", "default")),
                        key=lambda r: float(r["x_lz4"]))
        if len(priced) > 1:
            pts = " ".join(f"{px(float(r['x_lz4'])):.1f},{py(float(r['vs_lz4'])):.1f}" for r in priced)
            out.append(f'<polyline points="{pts}" fill="none" stroke="#9ecae1"/>')
        for r in mine:
            x, y = px(float(r["x_lz4"])), py(float(r["vs_lz4"]))
            color, kind, label = STYLE.get(r["stream"], ("#9ecae1", "circle", None))
            out.append(marker(kind, x, y, color, 5 if label else 2.5))
            if label:
                out.append(f'<text x="{x + 7:.1f}" y="{y - 5:.1f}" fill="{color}">{label}</text>')
    out.append("</svg>")
    open(sys.argv[2], "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
