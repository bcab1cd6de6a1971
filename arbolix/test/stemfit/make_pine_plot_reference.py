#!/usr/bin/env python3
"""Reference trunks of the pine plot scan, made without libstemfit.

Reads the ASCII PCD, fits a ground plane, keeps a height band above it, groups the band's points
by single linkage, fits a circle to each group's (x, y) by the algebraic (Kasa) least-squares fit
and keeps the groups that are bark rings. Writes the table that the real-stand test reads: the
band's ground plane and limits, and one line per trunk (centre, diameter, fit residual, points).

Usage: make_pine_plot_reference.py <pine_plot.pcd> > pine_plot_trunks.csv
Plain Python 3, no third-party modules.
"""

import math
import sys
from collections import defaultdict

GROUND_CELL = 1.0  # m, cells whose lowest point samples the ground
GROUND_OUTLIER = 0.15  # m, lowest points farther than this from the plane are dropped, refit
BAND = (1.0, 2.2)  # m above the ground plane
LINK = 0.1  # m, two points closer than this are in one group
MIN_POINTS = 50
MIN_HEIGHT_SPAN = 0.8  # m, a ring runs through most of the band
FIT_ROUNDS = 6  # robust refits: points off the circle by more than the band below are dropped
INLIER_BAND = (0.02, 2.0)  # m and multiple of the rms: the larger of the two
MIN_INLIERS = 0.75  # share of the group's points that must lie on the final circle
MAX_RMS = 0.02  # m, rms distance of the inliers from the final circle
MIN_SECTORS = 6  # of 12 sectors around the centre holding inliers: at least half a ring
DIAMETER_RANGE = (0.08, 0.6)  # m


def load_pcd(path):
    points = []
    with open(path) as f:
        for line in f:
            if line.startswith("DATA"):
                if line.split()[1] != "ascii":
                    raise SystemExit("only ASCII PCD is read")
                break
        for line in f:
            x, y, z = map(float, line.split()[:3])
            points.append((x, y, z))
    return points


def solve3(a, b):
    """Solves the 3x3 system a u = b by Gaussian elimination with partial pivoting."""
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(3):
        p = max(range(c, 3), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(c + 1, 3):
            f = m[r][c] / m[c][c]
            for k in range(c, 4):
                m[r][k] -= f * m[c][k]
    u = [0.0, 0.0, 0.0]
    for r in (2, 1, 0):
        u[r] = (m[r][3] - sum(m[r][k] * u[k] for k in range(r + 1, 3))) / m[r][r]
    return u


def least_squares(rows, rhs):
    """Least-squares u of rows u = rhs for three unknowns, by the normal equations."""
    a = [[sum(r[i] * r[j] for r in rows) for j in range(3)] for i in range(3)]
    b = [sum(r[i] * v for r, v in zip(rows, rhs)) for i in range(3)]
    return solve3(a, b)


def ground_plane(points):
    """z = g0 + g1 x + g2 y through the lowest point of each ground cell."""
    lowest = {}
    for x, y, z in points:
        key = (math.floor(x / GROUND_CELL), math.floor(y / GROUND_CELL))
        if key not in lowest or z < lowest[key][2]:
            lowest[key] = (x, y, z)
    samples = list(lowest.values())
    for _ in range(3):
        g = least_squares([(1.0, x, y) for x, y, _ in samples], [z for _, _, z in samples])
        samples = [p for p in samples if abs(p[2] - (g[0] + g[1] * p[0] + g[2] * p[1])) < GROUND_OUTLIER]
    return g


def groups(points):
    """Single-linkage groups of points closer than LINK, through a grid of LINK-sized cells."""
    grid = defaultdict(list)
    cell = lambda p: tuple(math.floor(c / LINK) for c in p)
    for i, p in enumerate(points):
        grid[cell(p)].append(i)
    seen = [False] * len(points)
    out = []
    for start in range(len(points)):
        if seen[start]:
            continue
        seen[start] = True
        queue = [start]
        for i in queue:
            cx, cy, cz = cell(points[i])
            for dx in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    for dz in (-1, 0, 1):
                        for j in grid.get((cx + dx, cy + dy, cz + dz), ()):
                            if not seen[j] and math.dist(points[i], points[j]) < LINK:
                                seen[j] = True
                                queue.append(j)
        out.append(queue)
    return out


def kasa_fit(xy):
    """Circle through (x, y) minimising sum (x^2 + y^2 + D x + E y + F)^2: centre, radius, rms."""
    mx = sum(p[0] for p in xy) / len(xy)
    my = sum(p[1] for p in xy) / len(xy)
    local = [(x - mx, y - my) for x, y in xy]  # centred for conditioning
    d, e, f = least_squares([(x, y, 1.0) for x, y in local], [-(x * x + y * y) for x, y in local])
    cx, cy = -d / 2.0, -e / 2.0
    r = math.sqrt(cx * cx + cy * cy - f)
    rms = math.sqrt(sum((math.hypot(x - cx, y - cy) - r) ** 2 for x, y in local) / len(local))
    return cx + mx, cy + my, r, rms


def ring_fit(xy):
    """Kasa fit repeated on the points near the previous circle, so that branch stubs and twigs
    on the bark do not pull it: centre, radius, rms and the inliers of the last fit."""
    inliers = xy
    for _ in range(FIT_ROUNDS):
        cx, cy, r, rms = kasa_fit(inliers)
        band = max(INLIER_BAND[0], INLIER_BAND[1] * rms)
        near = [p for p in xy if abs(math.hypot(p[0] - cx, p[1] - cy) - r) < band]
        if len(near) < 10:
            break
        inliers = near
    cx, cy, r, rms = kasa_fit(inliers)
    return cx, cy, r, rms, inliers


def sectors(cx, cy, xy):
    return len({int((math.atan2(y - cy, x - cx) + math.pi) / (2.0 * math.pi) * 12.0) % 12 for x, y in xy})


def main():
    points = load_pcd(sys.argv[1])
    g = ground_plane(points)
    band = [p for p in points if BAND[0] <= p[2] - (g[0] + g[1] * p[0] + g[2] * p[1]) <= BAND[1]]
    trunks = []
    for members in groups(band):
        if len(members) < MIN_POINTS:
            continue
        zs = [band[i][2] for i in members]
        if max(zs) - min(zs) < MIN_HEIGHT_SPAN:
            continue
        xy = [band[i][:2] for i in members]
        cx, cy, r, rms, inliers = ring_fit(xy)
        if (len(inliers) >= MIN_INLIERS * len(xy) and rms <= MAX_RMS
                and sectors(cx, cy, inliers) >= MIN_SECTORS
                and DIAMETER_RANGE[0] <= 2.0 * r <= DIAMETER_RANGE[1]):
            trunks.append((cx, cy, 2.0 * r, rms, len(members)))
    trunks.sort()

    print("# Reference trunks of pine_plot.pcd, made by make_pine_plot_reference.py (plain Python,")
    print("# independent of libstemfit): ground plane z = g0 + g1 x + g2 y least-squares fitted to the")
    print(f"# lowest point of every {GROUND_CELL} m cell (points more than {GROUND_OUTLIER} m off dropped,")
    print(f"# refitted); band {BAND[0]} to {BAND[1]} m above it; single-linkage groups at {LINK} m;")
    print(f"# per group of at least {MIN_POINTS} points spanning at least {MIN_HEIGHT_SPAN} m in z, an algebraic")
    print(f"# (Kasa) circle fit to (x, y), refitted {FIT_ROUNDS} times to the points within")
    print(f"# max({INLIER_BAND[0]} m, {INLIER_BAND[1]} rms) of the circle; a group is a trunk when at least")
    print(f"# {MIN_INLIERS:.0%} of its points are inliers, their rms is at most {MAX_RMS} m, they fill at least")
    print(f"# {MIN_SECTORS} of 12 sectors around the centre and the diameter is {DIAMETER_RANGE[0]}..{DIAMETER_RANGE[1]} m.")
    print("# Lengths in metres; rms of the final fit; points of the whole group.")
    print(f"ground,{g[0]:.6f},{g[1]:.6f},{g[2]:.6f}")
    print(f"band,{BAND[0]},{BAND[1]}")
    print(f"band_points,{len(band)}")
    print("# trunk,x,y,diameter,rms,points")
    for cx, cy, dia, rms, n in trunks:
        print(f"trunk,{cx:.3f},{cy:.3f},{dia:.3f},{rms:.4f},{n}")


if __name__ == "__main__":
    main()
