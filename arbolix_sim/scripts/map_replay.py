#!/usr/bin/env python3
"""Trunk map settings compared on recorded flights: every flight folder of a flight_eval.py run
flown with --launch-arg map_fits:=true holds its summary.json and the fits its map took
(trunk_fits.csv); trunk_map_replay builds each flight's map again from them with each set of
settings, and map_eval judges it as the mission does. One line per set of settings and fit rate,
the flights of that rate pooled.

    map_replay.py EVAL_DIR [EVAL_DIR ...] --set "min_scans=10 spacing=2.5" --set "..."
                 [--replay PATH] [--json OUT]
"""
import argparse
import glob
import json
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


def replay(binary, folder, settings):
    """The map (x, y, diameter rows) of one flight's fits with the settings (name=value words)."""
    with tempfile.NamedTemporaryFile("w+", suffix=".csv") as out:
        subprocess.run([binary, os.path.join(folder, "trunk_fits.csv")] + settings.split(),
                       stdout=out, check=True)
        out.flush()
        return map_eval.read_map_csv(out.name)


def judge(folder, mapped):
    with open(os.path.join(folder, "summary.json")) as f:
        summary = json.load(f)
    path = [(p[1], p[2]) for p in summary["path"]]
    return map_eval.evaluate(mapped, summary["stems"], path)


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
    args = ap.parse_args()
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
            maps[rate].append(judge(folder, replay(args.replay, folder, settings)))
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
