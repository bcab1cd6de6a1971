#!/usr/bin/env python3
"""Routes across the real stand: the plot scan laid out in copies on a lattice (the simulator's
stand world), and routes through its middle in every direction whose start and goal have room.

A route of about `length` m runs at its heading through a centre drawn inside the plot; each end is
the place nearest the nominal end (within `search` m of it) that lies at least `bark_room` m from
the bark of every trunk of the trunk table and `point_room` m from every solid scan point (more
than 0.3 m above the local ground) at flight height. The stand's area reaches `margin` m past both
ends in every direction and starts on a copy's corner, so every route flies the same copies of
the plot.

    stand_routes.py pine_plot.pcd pine_plot_trunks.txt 8 --seed 1
"""
import argparse
import math
import random

import numpy as np

PLOT = 10.0  # m, side of the plot scan
PITCH = (11.9, 10.5)  # m between copies of the plot (demo.launch's stand_pitch_x, stand_pitch_y)
GROUND_CELL = 1.0  # m, cell of the local ground model
SOLID_ABOVE = 0.3  # m above the local ground: what the vehicle can hit
CANDIDATE_STEP = 0.1  # m between the candidate ends


def read_trunks(path):
    """x, y, diameter per trunk of a trunk table (plot coordinates)."""
    out = []
    with open(path) as f:
        for line in f:
            line = line.split("#")[0].split()
            if line:
                out.append(tuple(float(v) for v in line[:3]))
    return np.array(out)


def read_pcd(path):
    with open(path) as f:
        for line in f:
            if line.startswith("DATA"):
                if "ascii" not in line:
                    raise ValueError("%s: only ASCII PCD files are read" % path)
                break
        return np.loadtxt(f, usecols=(0, 1, 2))


def solid_points(points, top=4.0):
    """The scan's points more than SOLID_ABOVE above the local ground (2nd percentile of each
    GROUND_CELL column) and below `top` over the plot's ground, the plot's ground at 0 (the
    median of those percentiles, as the simulator levels it)."""
    keys = [tuple(k) for k in np.floor(points[:, :2] / GROUND_CELL).astype(int)]
    columns = {}
    for n, k in enumerate(keys):
        columns.setdefault(k, []).append(n)
    low = {k: np.percentile(points[idx, 2], 2) for k, idx in columns.items()}
    ground = float(np.median(list(low.values())))
    local = np.array([low[k] for k in keys])
    z = points[:, 2] - ground
    keep = (points[:, 2] - local > SOLID_ABOVE) & (z < top)
    out = points[keep].copy()
    out[:, 2] = z[keep]
    return out


class Stand:
    """The plot's trunks and solid points repeated on the lattice of copies (origin at 0, 0)."""

    def __init__(self, trunks, solid, pitch=PITCH):
        self.trunks = np.asarray(trunks, dtype=float)
        self.solid = np.asarray(solid, dtype=float)
        self.pitch = pitch

    def _copies(self, x, y):
        """Origins of the copies whose plot can hold something within a few metres of (x, y)."""
        px, py = self.pitch
        i0, j0 = math.floor(x / px), math.floor(y / py)
        return [(i * px, j * py) for i in range(i0 - 1, i0 + 2) for j in range(j0 - 1, j0 + 2)]

    def bark_room(self, x, y):
        """Horizontal distance from (x, y) to the nearest bark, m."""
        best = float("inf")
        for ox, oy in self._copies(x, y):
            t = self.trunks
            d = np.hypot(t[:, 0] + ox - x, t[:, 1] + oy - y) - t[:, 2] / 2
            best = min(best, float(d.min()))
        return best

    def point_room(self, x, y, z):
        """Distance from (x, y, z) to the nearest solid point, m."""
        best = float("inf")
        s = self.solid
        for ox, oy in self._copies(x, y):
            d2 = (s[:, 0] + ox - x) ** 2 + (s[:, 1] + oy - y) ** 2 + (s[:, 2] - z) ** 2
            if len(d2):
                best = min(best, math.sqrt(float(d2.min())))
        return best


def _end_near(stand, x, y, search, bark_room, point_room, height):
    """The candidate with room nearest (x, y) within `search` m, or None."""
    steps = int(search / CANDIDATE_STEP)
    cands = []
    for i in range(-steps, steps + 1):
        for j in range(-steps, steps + 1):
            d = math.hypot(i, j) * CANDIDATE_STEP
            if d <= search:
                cands.append((d, x + i * CANDIDATE_STEP, y + j * CANDIDATE_STEP))
    cands.sort()
    for _, cx, cy in cands:
        if stand.bark_room(cx, cy) >= bark_room and stand.point_room(cx, cy, height) >= point_room:
            return round(cx, 3), round(cy, 3)
    return None


def draw_routes(stand, n, seed, length=25.0, search=2.5, bark_room=1.2, point_room=0.8,
                height=1.75, margin=15.0, attempts=50):
    """n routes, headings (0: along +x) spread round the circle from an offset drawn from `seed`;
    each a dict of heading, start and goal, and the stand's area (keys of demo.launch's
    arguments). The same arguments always give the same routes."""
    rng = random.Random(seed)
    offset = rng.uniform(0, 360.0 / n) if n else 0.0
    routes = []
    for k in range(n):
        heading = (offset + k * 360.0 / n) % 360.0
        ux, uy = math.cos(math.radians(heading)), math.sin(math.radians(heading))
        for _ in range(attempts):
            cx, cy = rng.uniform(2, PLOT - 2), rng.uniform(2, PLOT - 2)
            start = _end_near(stand, cx - ux * length / 2, cy - uy * length / 2, search,
                              bark_room, point_room, height)
            goal = start and _end_near(stand, cx + ux * length / 2, cy + uy * length / 2,
                                       search, bark_room, point_room, height)
            if goal:
                break
        else:
            raise RuntimeError("no route with room at heading %.1f" % heading)
        px, py = stand.pitch
        routes.append({
            "heading": round(heading, 1),
            "start_x": start[0], "start_y": start[1], "goal_x": goal[0], "goal_y": goal[1],
            "area_x_min": math.floor((min(start[0], goal[0]) - margin) / px) * px,
            "area_x_max": round(max(start[0], goal[0]) + margin + 0.001, 3),
            "area_y_min": math.floor((min(start[1], goal[1]) - margin) / py) * py,
            "area_y_max": round(max(start[1], goal[1]) + margin + 0.001, 3),
        })
    return routes


def load_stand(cloud, trunk_table, pitch=PITCH):
    return Stand(read_trunks(trunk_table), solid_points(read_pcd(cloud)), pitch)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("cloud")
    ap.add_argument("trunks")
    ap.add_argument("n", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--length", type=float, default=25.0)
    args = ap.parse_args()
    stand = load_stand(args.cloud, args.trunks)
    for r in draw_routes(stand, args.n, args.seed, args.length):
        print("heading %5.1f: (%.2f, %.2f) -> (%.2f, %.2f), %.1f m, bark %.2f / %.2f m, area "
              "x %.1f..%.1f y %.1f..%.1f" % (
                  r["heading"], r["start_x"], r["start_y"], r["goal_x"], r["goal_y"],
                  math.hypot(r["goal_x"] - r["start_x"], r["goal_y"] - r["start_y"]),
                  stand.bark_room(r["start_x"], r["start_y"]),
                  stand.bark_room(r["goal_x"], r["goal_y"]), r["area_x_min"], r["area_x_max"],
                  r["area_y_min"], r["area_y_max"]))


if __name__ == "__main__":
    main()
