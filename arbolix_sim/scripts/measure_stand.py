#!/usr/bin/env python3
"""Measures the trunks of a terrestrial plot scan (ASCII PCD, metres) for the simulator's ground
truth: a ground model from the lowest returns, a slice of the cloud at breast height, 2-D clusters
of that slice and a least-squares circle per cluster. Writes one "x y diameter" line per trunk, in
the scan's own x, y and with the ground height of the plot in a header comment.

    measure_stand.py pine_plot.pcd > pine_plot_trunks.txt
"""
import sys

import numpy as np

CELL = 1.0  # m, ground model cell
SLICE = (1.0, 1.6)  # m above the ground, breast height band
LINK = 0.10  # m, largest gap between points of one stem section
MIN_POINTS = 60  # points of a stem section in the slice
DIAMETER = (0.08, 0.8)  # m, plausible stem diameters
MAX_RMS = 0.09  # m, largest circle fit residual (bark, stubs and forks stay in)


def load_pcd(path):
    with open(path) as f:
        for line in f:
            if line.startswith("DATA"):
                if "ascii" not in line:
                    sys.exit("only ASCII PCD files are read")
                break
        return np.loadtxt(f, usecols=(0, 1, 2))


def ground_heights(pts):
    """Ground height under every point: 2nd percentile of z in its CELL x CELL column."""
    ij = np.floor(pts[:, :2] / CELL).astype(int)
    keys = ij[:, 0] * 100000 + ij[:, 1]
    ground = {}
    for k in np.unique(keys):
        ground[k] = np.percentile(pts[keys == k, 2], 2)
    return np.array([ground[k] for k in keys]), float(np.median(list(ground.values())))


def clusters_2d(xy):
    """Single-linkage clusters of 2-D points with gaps of at most LINK (grid plus union-find)."""
    parent = list(range(len(xy)))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    cells = {}
    for n, (i, j) in enumerate(np.floor(xy / LINK).astype(int)):
        cells.setdefault((i, j), []).append(n)
    for (i, j), members in cells.items():
        near = [m for di in (-1, 0, 1) for dj in (-1, 0, 1) for m in cells.get((i + di, j + dj), [])]
        for a in members:
            d = np.hypot(*(xy[near] - xy[a]).T)
            for b in np.array(near)[d <= LINK]:
                ra, rb = find(a), find(int(b))
                if ra != rb:
                    parent[ra] = rb
    groups = {}
    for n in range(len(xy)):
        groups.setdefault(find(n), []).append(n)
    return [np.array(g) for g in groups.values()]


def fit_circle(xy):
    """Algebraic least-squares circle: centre, radius, rms residual."""
    a = np.column_stack([2 * xy[:, 0], 2 * xy[:, 1], np.ones(len(xy))])
    b = (xy ** 2).sum(1)
    (cx, cy, c), *_ = np.linalg.lstsq(a, b, rcond=None)
    r = np.sqrt(c + cx * cx + cy * cy)
    rms = np.sqrt(np.mean((np.hypot(xy[:, 0] - cx, xy[:, 1] - cy) - r) ** 2))
    return cx, cy, r, rms


def main():
    pts = load_pcd(sys.argv[1])
    ground, plot_ground = ground_heights(pts)
    above = pts[:, 2] - ground
    sl = pts[(above >= SLICE[0]) & (above <= SLICE[1])][:, :2]
    print("# trunks of %s at %.1f-%.1f m above the ground; x y diameter in metres" % (
        sys.argv[1].split("/")[-1], *SLICE))
    print("# ground %.2f" % plot_ground)
    for g in sorted(clusters_2d(sl), key=len, reverse=True):
        if len(g) < MIN_POINTS:
            continue
        cx, cy, r, rms = fit_circle(sl[g])
        # Irregular sections (forks, branch stubs) are wider than their circle: the larger of the
        # fitted diameter and the section's extent keeps the collision truth on the safe side.
        d = max(2 * r, float(np.ptp(sl[g], axis=0).max()))
        if DIAMETER[0] <= d <= DIAMETER[1] and rms <= MAX_RMS:
            print("%.3f %.3f %.3f" % (cx, cy, d))


if __name__ == "__main__":
    main()
