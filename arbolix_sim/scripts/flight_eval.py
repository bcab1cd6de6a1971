#!/usr/bin/env python3
"""Side-by-side evaluation of planner profiles: every profile flies the same seeded forests and
routes (stand density x trunk-fit rate x route heading x seed) and the same flights through the
tiled real plot scan, several flights at once, each with its own ROS master port. Prints progress
as flights end and writes one table (markdown) with a column group per profile: flights reached,
collisions, median time to goal, median goal distance left and smallest clearance per cell.

    flight_eval.py --profiles designed,forest --seeds 10 --stand pine_plot.pcd --out DIR

A route runs --route-length metres through the centre of a square generated forest of side --area,
from start to goal along its heading (0 degrees: along +x, 90: along +y). The goal lies at bearing
0 of the planner when the heading is 0.
"""
import argparse
import json
import math
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

# The plot scan's route: along x through the tiled plot (30 m x 20 m), across its rows of trunks,
# between the two places near the ends with the most room (1.6 m and 1.5 m from the nearest bark;
# the stand has no place 2 m clear of every trunk).
STAND_ROUTE = {"start_x": 2.0, "start_y": 13.0, "goal_x": 28.5, "goal_y": 13.0}
# Trunk diameters of the plot scan's stems: the full circle fit (branch stubs and bark make arcs
# misleading there).
STAND_DIAMETER = "circle"


def route(heading_deg, length, side):
    """Start and goal of a route of `length` m at `heading_deg` through the centre of the square
    area [0, side] x [0, side]."""
    c = side / 2.0
    ux, uy = math.cos(math.radians(heading_deg)), math.sin(math.radians(heading_deg))
    h = length / 2.0
    return {"start_x": round(c - h * ux, 3), "start_y": round(c - h * uy, 3),
            "goal_x": round(c + h * ux, 3), "goal_y": round(c + h * uy, 3),
            "area_x_min": 0.0, "area_x_max": side, "area_y_min": 0.0, "area_y_max": side}


def run_flight(run, args, port):
    out = os.path.join(args.out, run["name"])
    os.makedirs(out, exist_ok=True)
    cmd = ["roslaunch", "-p", str(port), "arbolix_sim", "demo.launch",
           "output:=" + out, "speed:=%g" % args.speed, "timeout:=%g" % args.timeout,
           "inertia:=%s" % ("true" if args.inertia else "false")]
    cmd += ["%s:=%s" % kv for kv in run["args"].items()]
    cmd += args.launch_arg
    env = dict(os.environ, ROS_MASTER_URI="http://localhost:%d" % port,
               ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
    summary_file = os.path.join(out, "summary.json")
    if os.path.exists(summary_file):
        os.remove(summary_file)
    # roslaunch starts a master of its own on the port and stops it when the mission ends.
    # Flights at high fit rates run slower than real time (the clock waits for the perception
    # node), so the wall limit allows half of real time.
    wall_limit = max(args.timeout / args.speed * 4, args.timeout * 2) + 120
    t0 = time.time()
    with open(os.path.join(out, "launch.log"), "w") as log:
        p = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            p.wait(timeout=wall_limit)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGINT)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
    if os.path.exists(summary_file):
        with open(summary_file) as f:
            s = json.load(f)
    else:
        s = {"outcome": "failed to run", "sim_time": 0, "path_length": 0,
             "min_clearance": float("nan")}
    s.update(cell=run["cell"], profile=run["profile"], name=run["name"], wall=time.time() - t0)
    return s


def plan(args):
    """Every flight of every profile; the same forests, routes and noise seeds for each profile,
    one after the other, so that an interrupted batch still compares like with like. The slowest
    flights (plot scan at high fit rates) come first so that they do not end the batch alone."""
    specs = []  # (cell, name, launch arguments) of one flight, for any profile
    if args.stand:
        for rate in sorted(args.rates, reverse=True):
            for seed in range(args.first_seed, args.first_seed + args.stand_seeds):
                a = {"world": "stand", "seed": seed, "fit_rate": rate,
                     "stand_cloud": args.stand, "diameter": STAND_DIAMETER,
                     "label": "real stand (tiled plot scan), noise seed %d, %g Hz" % (seed, rate)}
                a.update(STAND_ROUTE)
                specs.append((["stand", 0, rate, 0], "stand_r%g_s%d" % (rate, seed), a))
    for density in args.densities:
        for rate in args.rates:
            for heading in args.headings:
                for seed in range(args.first_seed, args.first_seed + args.seeds):
                    a = {"world": "generated", "seed": seed, "density": density,
                         "fit_rate": rate,
                         "label": "seed %d, %d trees/ha, heading %g, %g Hz" % (
                             seed, density, heading, rate)}
                    a.update(route(heading, args.route_length, args.area))
                    specs.append((["generated", density, rate, heading],
                                  "d%d_r%g_h%g_s%d" % (density, rate, heading, seed), a))
    runs = []
    for cell, name, a in specs:
        for profile in args.profiles:
            b = dict(a, profile=profile, label=a["label"] + ", %s profile" % profile)
            runs.append({"cell": cell, "profile": profile, "name": profile + "_" + name,
                         "args": b})
    return runs


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(v, digits=1):
    return "-" if v != v else "%.*f" % (digits, v)


def cell_stats(rs):
    ok = [r for r in rs if r["outcome"] == "reached"]
    clear = [r["min_clearance"] for r in rs
             if r["min_clearance"] == r["min_clearance"] and r["outcome"] != "failed to run"]
    return {"flights": len(rs), "reached": len(ok),
            "collisions": sum(r["outcome"] == "collision" for r in rs),
            "failed": sum(r["outcome"] == "failed to run" for r in rs),
            "time": median([r["sim_time"] for r in ok]),
            "left": median([r.get("final_distance", float("nan")) for r in rs
                            if r["outcome"] != "failed to run"]),
            "clearance": min(clear) if clear else float("nan")}


COLUMNS = ["reached", "collisions", "median time (s)", "median distance left (m)",
           "smallest clearance (m)"]


def stats_columns(st):
    if st is None:
        return ["-"] * len(COLUMNS)
    return ["%d/%d" % (st["reached"], st["flights"]), "%d" % st["collisions"], fmt(st["time"]),
            fmt(st["left"]), fmt(st["clearance"], 2)]


def table(results, profiles):
    cells = {}
    for r in results:
        cells.setdefault(tuple(r["cell"]), {}).setdefault(r["profile"], []).append(r)
    head = "| forest | trees/ha | trunk fits (Hz) | heading (deg) |"
    rule = "|---|---|---|---|"
    for p in profiles:
        head += " %s: %s |" % (p, " | ".join(COLUMNS))
        rule += "---|" * len(COLUMNS)
    lines = [head, rule]
    order = sorted(cells, key=lambda k: (k[0] != "generated", k[1], k[2], k[3]))
    for key in order:
        if key[0] == "generated":
            row = "| generated | %d | %g | %g |" % (key[1], key[2], key[3])
        else:
            row = "| real stand | plot scan | %g | 0 |" % key[2]
        for p in profiles:
            rs = cells[key].get(p)
            row += " %s |" % " | ".join(stats_columns(cell_stats(rs) if rs else None))
        lines.append(row)
    for world, name in (("generated", "all generated"), ("stand", "all real stand")):
        keys = [k for k in order if k[0] == world]
        if not keys:
            continue
        row = "| **%s** | | | |" % name
        for p in profiles:
            rs = [r for k in keys for r in cells[k].get(p, [])]
            row += " %s |" % " | ".join(stats_columns(cell_stats(rs) if rs else None))
        lines.append(row)
    return "\n".join(lines)


def parse_list(text, kind):
    return [kind(v) for v in text.split(",") if v]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--profiles", default="designed,forest",
                    help="planner profiles flown side by side (designed, forest)")
    ap.add_argument("--seeds", type=int, default=10, help="forests per cell")
    ap.add_argument("--densities", default="300,500", help="trees per hectare")
    ap.add_argument("--rates", default="2,10", help="trunk fits per second (0: every scan)")
    ap.add_argument("--headings", default="0,90,180,270", help="route headings, degrees")
    ap.add_argument("--route-length", type=float, default=40.0, help="m from start to goal")
    ap.add_argument("--area", type=float, default=48.0,
                    help="side of the square generated forest, m")
    ap.add_argument("--stand", default="", help="plot scan (ASCII PCD) for the real-stand flights")
    ap.add_argument("--stand-seeds", type=int, default=5)
    ap.add_argument("--first-seed", type=int, default=1,
                    help="first forest and noise seed of every cell (seeds never flown before "
                         "test a profile on forests it was not tuned on)")
    ap.add_argument("--speed", type=float, default=8.0, help="simulated seconds per wall second")
    ap.add_argument("--timeout", type=float, default=200.0, help="simulated seconds per flight")
    ap.add_argument("--inertia", dest="inertia", action="store_true", default=True,
                    help="the vehicle lags its set-point with bounded acceleration (default)")
    ap.add_argument("--no-inertia", dest="inertia", action="store_false",
                    help="the vehicle sits on the tracker's set-point")
    ap.add_argument("--jobs", type=int, default=6, help="flights at once")
    ap.add_argument("--launch-arg", action="append", default=[], metavar="NAME:=VALUE",
                    help="one more argument of demo.launch for every flight (repeatable)")
    ap.add_argument("--out", default="eval")
    ap.add_argument("--table-from", default="", metavar="RESULTS",
                    help="fly nothing: print the table of the flights in RESULTS (results.json of "
                         "earlier batches, several joined by commas)")
    args = ap.parse_args()
    if args.table_from:
        results = []
        for path in parse_list(args.table_from, str):
            with open(path) as f:
                results += json.load(f)
        profiles = [p for p in parse_list(args.profiles, str)
                    if any(r["profile"] == p for r in results)]
        print(table(results, profiles))
        return 0
    args.profiles = parse_list(args.profiles, str)
    for p in args.profiles:
        if p not in ("designed", "forest"):
            ap.error("unknown profile %r (designed, forest)" % p)
    args.densities = parse_list(args.densities, int)
    args.rates = parse_list(args.rates, float)
    args.headings = parse_list(args.headings, float)
    if args.route_length >= args.area:
        ap.error("a route of %g m does not fit in an area of side %g m" % (args.route_length,
                                                                          args.area))
    if args.stand and not os.path.exists(args.stand):
        print("no plot scan at %s: the real-stand flights are left out" % args.stand)
        args.stand = ""
    args.stand = os.path.abspath(args.stand) if args.stand else ""
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)

    runs = plan(args)
    if not runs:
        ap.error("no flights to fly")
    base = random.randint(20000, 29000 - len(runs))
    print("%d flights (%s), %d at once, speed x%g, up to %g s of sim time each, vehicle %s; logs "
          "in %s" % (len(runs), ", ".join(args.profiles), args.jobs, args.speed, args.timeout,
                     "with inertia" if args.inertia else "on the set-point", args.out),
          flush=True)
    done = []
    lock = threading.Lock()
    t0 = time.time()

    def one(i):
        r = run_flight(runs[i], args, base + i)
        with lock:
            done.append(r)
            print("[%3d/%d %5.0f s] %-28s %-13s %6.1f s %6.1f m  clearance %5.2f m" % (
                len(done), len(runs), time.time() - t0, r["name"], r["outcome"], r["sim_time"],
                r["path_length"], r["min_clearance"]), flush=True)
        return r

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(one, range(len(runs))))
    text = table(results, args.profiles)
    # How fast simulated time ran: the flights' simulated seconds over their wall seconds (launch
    # and shutdown included).
    pace = sum(r["sim_time"] for r in results) / max(sum(r["wall"] for r in results), 1e-9)
    failed = sum(r["outcome"] == "failed to run" for r in results)
    note = ("%d flights, profiles %s; generated: %s trees/ha, fits %s Hz, headings %s degrees, "
            "seeds %d-%d, %g m routes in a %g m square; real stand: %d noise seeds per rate, "
            "diameter %s; vehicle %s; speed x%g (x%.1f reached, start and stop "
            "included), time-out %g s of sim time, %d at once, %.0f min wall%s" % (
                len(runs), ",".join(args.profiles), ",".join(map(str, args.densities)),
                ",".join("%g" % r for r in args.rates), ",".join("%g" % h for h in args.headings),
                args.first_seed, args.first_seed + args.seeds - 1, args.route_length, args.area, args.stand_seeds if args.stand else 0,
                STAND_DIAMETER, "with inertia" if args.inertia else "on the set-point",
                args.speed, pace, args.timeout, args.jobs, (time.time() - t0) / 60,
                "; %d flights failed to run" % failed if failed else ""))
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text + "\n\n" + note + "\n")
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("\n" + text + "\n\n" + note)
    print("table: %s" % os.path.join(args.out, "table.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
