#!/usr/bin/env python3
"""The stand world's bark rings: the reference diameters the trunk map is judged by in the real
stand. The plot scan's reference method (make_pine_plot_reference.py: its ground plane, band,
groups and robust circle fits, imported from beside the stemfit tests) run on the bark the
simulator's stand world holds: the scan's own points and, for each trunk of the table whose circle
the plot's edge cuts, the bark forest_sim adds outside the box of the scan (completeCutStems:
points on the table's circle every `step` m around it, up from the simulator's level ground). The
lidar sees a cut stem by both, so it is judged by both; the ground plane stays the scan's (past
the edge the scan has no ground).

    python3 arbolix_sim/scripts/stand_rings.py data/pine_plot.pcd arbolix_sim/config/pine_plot_trunks.txt \\
        > arbolix_sim/config/pine_plot_rings.csv

Plain Python 3.
"""
import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "arbolix", "test", "stemfit"))
import make_pine_plot_reference as ref  # noqa: E402


def read_trunks(path):
    """(x, y, diameter) of each row of a trunk table ('#' starts a comment)."""
    out = []
    with open(path) as f:
        for line in f:
            v = line.split("#")[0].split()
            if v:
                out.append(tuple(float(a) for a in v[:3]))
    return out


def ground_level(points):
    """The simulator's ground of a plot scan: the median over 1 m cells of each cell's
    2nd-percentile height (levelGround)."""
    cells = {}
    for x, y, z in points:
        cells.setdefault((math.floor(x), math.floor(y)), []).append(z)
    lows = sorted(sorted(zs)[len(zs) * 2 // 100] for zs in cells.values())
    return lows[len(lows) // 2]


def cut_stem_bark(points, trunks, top=8.0, step=0.01):
    """Points (heights above the simulator's level ground, from 0) on the circle of each trunk
    that reaches past the box of the points, outside that box, as completeCutStems lays them."""
    x0, x1 = min(p[0] for p in points), max(p[0] for p in points)
    y0, y1 = min(p[1] for p in points), max(p[1] for p in points)

    def inside(x, y):
        return x0 <= x <= x1 and y0 <= y <= y1

    out = []
    for tx, ty, d in trunks:
        r = d / 2
        if inside(tx - r, ty - r) and inside(tx + r, ty + r):
            continue
        around = max(8, math.ceil(2 * math.pi * r / step))
        for k in range(around):
            a = 2 * math.pi * k / around
            x, y = tx + r * math.cos(a), ty + r * math.sin(a)
            if inside(x, y):
                continue
            z = 0.0
            while z <= top:
                out.append((x, y, z))
                z += step
    return out


def rings(points, bark):
    """The reference method's trunks (x, y, diameter, rms, points) of the scan's points with the
    added bark (in the scan's heights), the ground plane from the scan's points alone; and that
    plane and the band's point count."""
    g = ref.ground_plane(points)
    band = [p for p in points + bark
            if ref.BAND[0] <= p[2] - (g[0] + g[1] * p[0] + g[2] * p[1]) <= ref.BAND[1]]
    out = []
    for members in ref.groups(band):
        if len(members) < ref.MIN_POINTS:
            continue
        zs = [band[i][2] for i in members]
        if max(zs) - min(zs) < ref.MIN_HEIGHT_SPAN:
            continue
        xy = [band[i][:2] for i in members]
        cx, cy, r, rms, inliers = ref.ring_fit(xy)
        if (len(inliers) >= ref.MIN_INLIERS * len(xy) and rms <= ref.MAX_RMS
                and ref.sectors(cx, cy, inliers) >= ref.MIN_SECTORS
                and ref.DIAMETER_RANGE[0] <= 2.0 * r <= ref.DIAMETER_RANGE[1]):
            out.append((cx, cy, 2.0 * r, rms, len(members)))
    return sorted(out), g, len(band)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("cloud", help="the plot scan, ASCII PCD")
    ap.add_argument("trunks", help="its trunk table (x y diameter rows), as forest_sim reads it")
    args = ap.parse_args()
    points = ref.load_pcd(args.cloud)
    ground = ground_level(points)
    bark = [(x, y, z + ground) for x, y, z in cut_stem_bark(points, read_trunks(args.trunks))]
    trunks, g, band_points = rings(points, bark)
    print("# The stand world's bark rings, the reference diameters of the trunk map in the real")
    print("# stand (the trunk table gives each trunk's extent at flight height, branch stubs")
    print("# included). Made by arbolix_sim/scripts/stand_rings.py: the reference method of")
    print("# arbolix/test/stemfit/make_pine_plot_reference.py (ground plane, band, groups, robust")
    print("# circle fits) on the plot scan and on the bark the simulator adds to the stems that the")
    print("# scan's edge cuts (%d points outside its box); the ground plane is the scan's." % len(bark))
    print("# Lengths in metres; rms of the final fit; points of the whole group.")
    print("ground,%.6f,%.6f,%.6f" % tuple(g))
    print("band,%s,%s" % ref.BAND)
    print("band_points,%d" % band_points)
    print("# trunk,x,y,diameter,rms,points")
    for cx, cy, dia, rms, n in trunks:
        print("trunk,%.3f,%.3f,%.3f,%.4f,%d" % (cx, cy, dia, rms, n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
