#!/usr/bin/env python3
"""A flight's trunk map against the ground truth along the flown path: which true stems within
`corridor` m of the path the map found, which mapped trunks there stand on no true stem, and the
position and diameter errors of the pairs.

Mapped trunks and true stems are paired one to one, the closest pairs first, when their centres
lie within `match` m of each other. The pairing runs over every stem and trunk, and only then is
the corridor applied: a stem just inside it whose trunk was mapped just outside counts as found,
and a mapped trunk just inside it on a stem just outside is no extra trunk.

    map_eval.py summary.json [--map trunk_map.csv] [--corridor 5] [--match 0.5]
                 the figures of a flight's map again, as JSON

The mission (mission.py) and the batch table (flight_eval.py) import it.
"""
import argparse
import csv
import json
import math
import statistics
import sys

CORRIDOR = 5.0  # m either side of the flown path
MATCH = 0.5  # m between the centres of a mapped trunk and its true stem, at most
BREAST_HEIGHT = 1.3  # m above a stem's base, where its true position and diameter are taken


def stem_at_height(marker, height=BREAST_HEIGHT):
    """(x, y, diameter) of a ground-truth cylinder marker where its axis is `height` m above its
    base: the marker stands scale.z m high, centred at half that height, its axis tilted by its
    orientation; an upright one gives its own x and y."""
    q = marker.pose.orientation
    norm = math.sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w)
    if norm < 1e-9:
        # No rotation set (a zero quaternion): an upright cylinder.
        return (marker.pose.position.x, marker.pose.position.y, marker.scale.x)
    x, y, z, w = q.x / norm, q.y / norm, q.z / norm, q.w / norm
    # The cylinder's axis: the third column of the rotation matrix.
    ax, ay, az = 2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)
    if az <= 1e-6:
        # A lying cylinder crosses no height: its centre is all there is.
        return (marker.pose.position.x, marker.pose.position.y, marker.scale.x)
    # The simulator centres the marker at half its height (scale.z) above the base, the axis
    # moving ax/az along x per metre of height.
    rise = height - marker.scale.z / 2
    return (marker.pose.position.x + ax / az * rise, marker.pose.position.y + ay / az * rise,
            marker.scale.x)


def distance_to_path(x, y, path):
    """Horizontal distance (m) from (x, y) to the polyline through path's (x, y) points; inf for
    an empty path."""
    if not path:
        return float("inf")
    best = math.hypot(x - path[0][0], y - path[0][1])
    for (x0, y0), (x1, y1) in zip(path, path[1:]):
        dx, dy = x1 - x0, y1 - y0
        length2 = dx * dx + dy * dy
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        best = min(best, math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)))
    return best


def thin_path(path, step=0.1):
    """The path's points at least `step` m apart (and its last one): the corridor moves by less
    than that."""
    out = []
    for p in path:
        if not out or math.hypot(p[0] - out[-1][0], p[1] - out[-1][1]) >= step:
            out.append(p)
    if path and out[-1] != path[-1]:
        out.append(path[-1])
    return out


def pair(mapped, truth, match=MATCH):
    """One-to-one pairs (index in mapped, index in truth, distance) of centres (each row's first
    two values) closer than `match`, nearest first (ties by index)."""
    candidates = []
    for i, m in enumerate(mapped):
        for j, t in enumerate(truth):
            d = math.hypot(m[0] - t[0], m[1] - t[1])
            if d <= match:
                candidates.append((d, i, j))
    candidates.sort()
    used_m, used_t, pairs = set(), set(), []
    for d, i, j in candidates:
        if i in used_m or j in used_t:
            continue
        used_m.add(i)
        used_t.add(j)
        pairs.append((i, j, d))
    return pairs


def _share(part, whole):
    return part / whole if whole else None


def _rmse(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else None


def _median(values):
    return statistics.median(values) if values else None


def figures_of_pairs(true_stems, found, mapped, extra, errors):
    """The figures from counts and the (position error, mapped minus true diameter) of each
    found stem (None: no reference diameter): completeness and extra share (None when there is nothing to divide by), the
    medians of the absolute errors and their RMSE (None without pairs)."""
    position = [e[0] for e in errors]
    dbh = [e[1] for e in errors if e[1] is not None]
    return {
        "true_stems": true_stems, "found": found, "completeness": _share(found, true_stems),
        "mapped": mapped, "extra": extra, "extra_share": _share(extra, mapped),
        "position_error_median_m": _median(position), "position_error_rmse_m": _rmse(position),
        "dbh_error_median_m": _median([abs(v) for v in dbh]), "dbh_rmse_m": _rmse(dbh),
        "dbh_bias_m": statistics.mean(dbh) if dbh else None, "dbh_stems": len(dbh),
    }


def dbh_error(trunk, stem):
    """Mapped minus true diameter, m (the stem's reference DBH where it has one); None where the
    stem's reference is None."""
    reference = stem[3] if len(stem) > 3 else stem[2]
    return None if reference is None else round(trunk[2] - reference, 4)


def evaluate(mapped, truth, path, corridor=CORRIDOR, match=MATCH):
    """The map's figures. mapped and truth: (x, y, diameter) in one frame, m; a true stem may
    carry a fourth value, its reference DBH, which its diameter error is taken against (None: the
    stem counts as found or missed, but has no diameter error); path: the flown (x, y) points. Returns figures_of_pairs' dictionary with the settings, the errors of every
    found stem ("errors": [position error, diameter error], for pooling over flights), the
    missed stems and the extra trunks (their x, y, diameter, for a picture)."""
    near_truth = [distance_to_path(t[0], t[1], path) <= corridor for t in truth]
    near_mapped = [distance_to_path(t[0], t[1], path) <= corridor for t in mapped]
    pairs = pair(mapped, truth, match)
    mapped_paired = {i for i, _, _ in pairs}
    truth_paired = {j for _, j, _ in pairs}
    errors = [[round(d, 4), dbh_error(mapped[i], truth[j])] for i, j, d in pairs if near_truth[j]]
    missed = [list(truth[j]) for j, near in enumerate(near_truth) if near and j not in truth_paired]
    extra = [list(mapped[i]) for i, near in enumerate(near_mapped)
             if near and i not in mapped_paired]
    out = figures_of_pairs(sum(near_truth), len(errors), sum(near_mapped), len(extra), errors)
    out.update(corridor_m=corridor, match_m=match, errors=errors, missed=missed, extra_trunks=extra)
    return out


def pool(maps):
    """The figures of several flights' maps together: counts added, errors pooled. Maps that are
    None (a flight without a map) are left out; None when none is left."""
    maps = [m for m in maps if m]
    if not maps:
        return None
    out = figures_of_pairs(sum(m["true_stems"] for m in maps), sum(m["found"] for m in maps),
                           sum(m["mapped"] for m in maps), sum(m["extra"] for m in maps),
                           [e for m in maps for e in m["errors"]])
    out["flights"] = len(maps)
    return out


def report_lines(m):
    """The flight report's lines of a map's figures (evaluate's dictionary with the trunks and
    their source; None: no map)."""
    if not m:
        return ["trunk map        none"]

    def metres(v, signed=False):
        return "-" if v is None else ("%+.3f m" if signed else "%.3f m") % v

    def percent(v):
        return "-" if v is None else "%.1f %%" % (100 * v)

    return [
        "trunk map        %d confirmed trunks (%s)" % (len(m["trunks"]), m["source"]),
        "map near path    %d/%d stems within %g m found (%s), %d/%d mapped trunks there extra "
        "(%s)" % (m["found"], m["true_stems"], m["corridor_m"], percent(m["completeness"]),
                  m["extra"], m["mapped"], percent(m["extra_share"])),
        "map errors       position median %s, RMSE %s; DBH median %s, RMSE %s, bias %s (%d "
        "stems%s)" % (
            metres(m["position_error_median_m"]), metres(m["position_error_rmse_m"]),
            metres(m["dbh_error_median_m"]), metres(m["dbh_rmse_m"]),
            metres(m["dbh_bias_m"], True), m["dbh_stems"],
            ", against %s" % m["dbh_reference"] if m.get("dbh_reference") else ""),
    ]


def draw(ax, trunk_map):
    """The trunk map over the forest: its trunks to scale, the true stems near the path that it
    missed and the trunks it has where no stem stands."""
    from matplotlib.patches import Circle

    if not trunk_map:
        return
    for x, y, d in trunk_map["trunks"]:
        ax.add_patch(Circle((x, y), max(d, 0.05) / 2, fill=False, edgecolor="tab:blue", lw=1.3,
                            zorder=3.5))
    ax.plot([], [], "o", mfc="none", mec="tab:blue", mew=1.3,
            label="trunk map (%d trunks, to scale)" % len(trunk_map["trunks"]))
    if trunk_map["missed"]:
        ax.plot([t[0] for t in trunk_map["missed"]], [t[1] for t in trunk_map["missed"]], "x",
                color="tab:red", ms=9, mew=2, zorder=3.6,
                label="stems within %g m not mapped" % trunk_map["corridor_m"])
    if trunk_map["extra_trunks"]:
        ax.plot([t[0] for t in trunk_map["extra_trunks"]], [t[1] for t in trunk_map["extra_trunks"]],
                "s", mfc="none", mec="tab:red", ms=9, mew=1.5, zorder=3.6,
                label="mapped where no stem stands")


def read_rings(path):
    """(x, y, diameter) of the "trunk,x,y,diameter,..." rows of a reference table of bark rings."""
    out = []
    with open(path) as f:
        for line in f:
            v = line.strip().split(",")
            if v[0] == "trunk":
                out.append(tuple(float(a) for a in v[1:4]))
    return out


def tile(plot, pitch, area):
    """The plot's (x, y, ...) rows copied every pitch (x, y) from the corner of area (x_min,
    x_max, y_min, y_max), those inside it kept: the simulator's stand."""
    out = []
    ox = area[0]
    while ox < area[1]:
        oy = area[2]
        while oy < area[3]:
            for row in plot:
                x, y = row[0] + ox, row[1] + oy
                if area[0] <= x <= area[1] and area[2] <= y <= area[3]:
                    out.append((x, y) + tuple(row[2:]))
            oy += pitch[1]
        ox += pitch[0]
    return out


def with_reference_dbh(stems, rings, within=0.3):
    """The stems (x, y, diameter) with a fourth value: the diameter of the nearest ring within
    `within` m, None for a stem without one."""
    out = []
    for x, y, d in stems:
        near = [r for r in rings if math.hypot(r[0] - x, r[1] - y) <= within]
        ring = min(near, key=lambda r: math.hypot(r[0] - x, r[1] - y)) if near else None
        out.append((x, y, d, ring[2] if ring else None))
    return out


def read_map_csv(path):
    """(x, y, diameter) of every row of the trunk map's CSV."""
    with open(path, newline="") as f:
        return [(float(r["x_m"]), float(r["y_m"]), float(r["dbh_m"])) for r in csv.DictReader(f)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("summary", help="a flight's summary.json (its path and the true stems near it)")
    ap.add_argument("--map", default="",
                    help="the trunk map's CSV (default: the map's trunks in summary.json)")
    ap.add_argument("--corridor", type=float, default=CORRIDOR,
                    help="m either side of the path (summary.json keeps the stems within 10 m)")
    ap.add_argument("--match", type=float, default=MATCH)
    args = ap.parse_args()
    with open(args.summary) as f:
        summary = json.load(f)
    if not summary.get("stems"):
        ap.error("%s holds no true stems" % args.summary)
    if not args.map and not summary.get("map"):
        ap.error("%s holds no trunk map: name its CSV with --map" % args.summary)
    mapped = read_map_csv(args.map) if args.map else summary["map"]["trunks"]
    path = [(p[1], p[2]) for p in summary["path"]]
    figures = evaluate(mapped, summary["stems"], path, args.corridor, args.match)
    for k in ("errors", "missed", "extra_trunks"):
        figures.pop(k)
    json.dump(figures, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
