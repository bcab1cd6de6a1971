#!/usr/bin/env python3
"""Trunk map settings compared on recorded flights: every flight folder of a flight_eval.py run
flown with --launch-arg map_fits:=true holds its summary.json and the fits its map took
(trunk_fits.csv); trunk_map_replay builds each flight's map again from them with each set of
settings, and map_eval judges it as the mission does. One line per set of settings and fit rate,
the flights of that rate pooled.

    map_replay.py EVAL_DIR [EVAL_DIR ...] --set "min_scans=10 spacing=2.5" --set "..."
                 [--replay PATH] [--json OUT] [--rings pine_plot_rings.csv]

With --rings the stand's stems are judged against that table of bark rings (laid out as the
simulator lays out the plot, every --pitch m from the world's origin) instead of the reference
diameters their summaries hold, so that recorded flights can be judged by another reference.
"""
import argparse
import glob
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import map_eval  # noqa: E402


def flights(dirs):
    """(folder, fit rate) of every flight folder under dirs that holds a summary and fits."""
    out = []
    for d in dirs:
        for summary in sorted(glob.glob(os.path.join(d, "*", "summary.json"))):
            folder = os.path.dirname(summary)
            if not os.path.exists(os.path.join(folder, "trunk_fits.csv")):
                continue
            rate = re.search(r"_r(\d+(?:\.\d+)?)_", os.path.basename(folder))
            out.append((folder, rate.group(1) if rate else "?"))
    return out


def flown_until(folder):
    """The stamp (s) of the flight's last pose: the mission saved and judged its map then. The
    fits file goes on with the scans of the hover that follows until the nodelet is unloaded, from
    one place, which are no part of the flight's map."""
    with open(os.path.join(folder, "summary.json")) as f:
        return json.load(f)["path"][-1][0]


def replay(binary, folder, settings, whole=False):
    """The map (x, y, diameter rows) of one flight's fits with the settings (name=value words),
    of the fits up to the flight's end (whole: every fit the file holds)."""
    until = [] if whole else ["until=%r" % flown_until(folder)]
    with tempfile.NamedTemporaryFile("w+", suffix=".csv") as out:
        subprocess.run([binary, os.path.join(folder, "trunk_fits.csv")] + settings.split() + until,
                       stdout=out, check=True)
        out.flush()
        return map_eval.read_map_csv(out.name)


def rereference(stems, rings, pitch):
    """The stems (x, y, diameter[, reference]) with the reference of the nearest ring of the table
    (plot coordinates) copied every pitch from the world's origin over the stems' extent: the
    copies lie where the simulator's do, its area beginning at a multiple of the pitch."""
    if not stems:
        return stems
    area = (math.floor(min(s[0] for s in stems) / pitch[0] - 1) * pitch[0],
            max(s[0] for s in stems) + pitch[0],
            math.floor(min(s[1] for s in stems) / pitch[1] - 1) * pitch[1],
            max(s[1] for s in stems) + pitch[1])
    return map_eval.with_reference_dbh([tuple(s[:3]) for s in stems],
                                       map_eval.tile(rings, pitch, area))


def judge(folder, mapped, rings=None, pitch=None):
    with open(os.path.join(folder, "summary.json")) as f:
        summary = json.load(f)
    path = [(p[1], p[2]) for p in summary["path"]]
    stems = summary["stems"] if rings is None else rereference(summary["stems"], rings, pitch)
    return map_eval.evaluate(mapped, stems, path)


def line(settings, rate, m):
    def pct(v):
        return "-" if v is None else "%.1f %%" % (100 * v)

    def mm(v):
        return "-" if v is None else "%.3f" % v

    return ("%-60s %4s Hz  found %4d/%4d %7s  extra %4d/%4d %7s  pos %s  dbh med %s rmse %s "
            "bias %s (%d)" % (settings or "(core defaults)", rate, m["found"], m["true_stems"],
                              pct(m["completeness"]), m["extra"], m["mapped"],
                              pct(m["extra_share"]), mm(m["position_error_median_m"]),
                              mm(m["dbh_error_median_m"]), mm(m["dbh_rmse_m"]),
                              mm(m["dbh_bias_m"]), m["dbh_stems"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("dirs", nargs="+", help="flight_eval.py output folders")
    ap.add_argument("--set", dest="sets", action="append", default=[],
                    help="one set of settings, name=value words (again for more)")
    ap.add_argument("--replay", default=shutil.which("trunk_map_replay") or "trunk_map_replay",
                    help="the trunk_map_replay program (default: on PATH, else rosrun's)")
    ap.add_argument("--json", default="", help="also write the pooled figures here")
    ap.add_argument("--rings", default="",
                    help="judge the diameters against this table of bark rings (default: the "
                         "references in the summaries)")
    ap.add_argument("--whole", action="store_true",
                    help="replay every fit of the files, the hover after the flight's end too")
    ap.add_argument("--pitch", default="11.9,10.5",
                    help="m between the copies of the plot, x,y (demo.launch's stand_pitch)")
    args = ap.parse_args()
    rings = map_eval.read_rings(args.rings) if args.rings else None
    pitch = tuple(float(v) for v in args.pitch.split(","))
    if not os.path.isfile(args.replay):
        found = subprocess.run(["catkin_find", "arbolix", "trunk_map_replay"],
                               capture_output=True, text=True).stdout.split()
        if not found:
            ap.error("no trunk_map_replay: source the workspace or give --replay")
        args.replay = found[0]
    runs = flights(args.dirs)
    if not runs:
        ap.error("no flight folder with summary.json and trunk_fits.csv under %s" % args.dirs)
    rates = sorted({r for _, r in runs}, key=lambda r: float(r) if r != "?" else 0)
    results = []
    for settings in args.sets or [""]:
        maps = {r: [] for r in rates}
        for folder, rate in runs:
            maps[rate].append(judge(folder, replay(args.replay, folder, settings, args.whole), rings,
                                          pitch))
        for rate in rates:
            pooled = map_eval.pool(maps[rate])
            print(line(settings, rate, pooled), flush=True)
            results.append({"settings": settings, "rate": rate,
                            "figures": {k: v for k, v in pooled.items() if k != "errors"}})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
