#!/usr/bin/env python3
"""Batch of seeded forest flights: every combination of seed, stand density and trunk-fit rate in
generated forests, plus flights through the tiled real plot scan, several at once, each with its
own ROS master port. Prints progress as flights end and writes a table (markdown) of success rate,
collisions, median time to goal, median path length and smallest clearance.

    flight_eval.py --seeds 20 --densities 200,400 --rates 2,10 --stand pine_plot.pcd --out DIR
"""
import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

# The plot scan's route: along x through the tiled plot, in a lane clear of trunks at the ends.
STAND_ROUTE = {"start_x": 2.0, "start_y": 12.5, "goal_x": 28.0, "goal_y": 12.5}


def run_flight(run, args, port):
    out = os.path.join(args.out, run["name"])
    os.makedirs(out, exist_ok=True)
    cmd = ["roslaunch", "-p", str(port), "arbolix_sim", "demo.launch",
           "output:=" + out, "speed:=%g" % args.speed, "timeout:=%g" % args.timeout]
    cmd += ["%s:=%s" % kv for kv in run["args"].items()]
    env = dict(os.environ, ROS_MASTER_URI="http://localhost:%d" % port,
               ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
    summary_file = os.path.join(out, "summary.json")
    if os.path.exists(summary_file):
        os.remove(summary_file)
    # roslaunch starts a master of its own on the port and stops it when the mission ends.
    # Flights through the plot scan at high fit rates run slower than real time (the clock waits
    # for the host), so the wall limit allows half of real time.
    wall_limit = max(args.timeout / args.speed * 4, args.timeout * 2) + 120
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
    s.update(group=run["group"], name=run["name"])
    return s


def plan(args):
    runs = []
    for density in args.densities:
        for rate in args.rates:
            for seed in range(1, args.seeds + 1):
                runs.append({
                    "group": ("generated", density, rate),
                    "name": "gen_d%d_r%g_s%d" % (density, rate, seed),
                    "args": {"world": "generated", "seed": seed, "density": density,
                             "fit_rate": rate},
                })
    if args.stand:
        for rate in args.rates:
            for seed in range(1, args.stand_seeds + 1):
                # Real pines: trunk diameters from circles fitted to the bark.
                a = {"world": "stand", "seed": seed, "fit_rate": rate, "stand_cloud": args.stand,
                     "diameter": "circle",
                     "label": "real stand (tiled plot scan), noise seed %d" % seed}
                a.update(STAND_ROUTE)
                runs.append({"group": ("stand", 0, rate), "name": "stand_r%g_s%d" % (rate, seed),
                             "args": a})
    return runs


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(v, digits=1):
    return "-" if v != v else "%.*f" % (digits, v)


def table(results, args):
    groups = {}
    for r in results:
        groups.setdefault(tuple(r["group"]), []).append(r)
    lines = [
        "| forest | trees/ha | trunk fits (Hz) | flights | reached | collisions | time-outs "
        "| median time to goal (s) | median path to goal (m) | median flown, all flights (m) "
        "| median goal distance left (m) | smallest clearance (m) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for key in sorted(groups, key=lambda k: (k[0] != "generated", k[1], k[2])):
        rs = groups[key]
        ok = [r for r in rs if r["outcome"] == "reached"]
        col = sum(r["outcome"] == "collision" for r in rs)
        tout = sum(r["outcome"] == "timeout" for r in rs)
        clear = [r["min_clearance"] for r in rs if r["min_clearance"] == r["min_clearance"]]
        lines.append("| %s | %s | %g | %d | %d (%.0f %%) | %d | %d | %s | %s | %s | %s | %s |" % (
            "generated" if key[0] == "generated" else "real stand",
            key[1] if key[0] == "generated" else "plot scan", key[2], len(rs), len(ok),
            100.0 * len(ok) / len(rs), col, tout, fmt(median([r["sim_time"] for r in ok])),
            fmt(median([r["path_length"] for r in ok])),
            fmt(median([r["path_length"] for r in rs])),
            fmt(median([r.get("final_distance", float("nan")) for r in rs])),
            fmt(min(clear) if clear else float("nan"), 2)))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--densities", default="200,400")
    ap.add_argument("--rates", default="2,10", help="trunk fits per second (0: every scan)")
    ap.add_argument("--stand", default="", help="plot scan (ASCII PCD) for the real-stand flights")
    ap.add_argument("--stand-seeds", type=int, default=5)
    ap.add_argument("--speed", type=float, default=4.0)
    ap.add_argument("--timeout", type=float, default=180.0, help="simulated seconds per flight")
    ap.add_argument("--jobs", type=int, default=3, help="flights at once")
    ap.add_argument("--out", default="eval")
    args = ap.parse_args()
    args.densities = [int(v) for v in args.densities.split(",") if v]
    args.rates = [float(v) for v in args.rates.split(",") if v]
    if args.stand and not os.path.exists(args.stand):
        print("no plot scan at %s: the real-stand flights are left out" % args.stand)
        args.stand = ""
    args.stand = os.path.abspath(args.stand) if args.stand else ""
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)

    runs = plan(args)
    base = random.randint(20000, 29000 - len(runs))
    print("%d flights, %d at once, speed x%g, up to %g s of sim time each; logs in %s" % (
        len(runs), args.jobs, args.speed, args.timeout, args.out), flush=True)
    done = []
    lock = threading.Lock()
    t0 = time.time()

    def one(i):
        r = run_flight(runs[i], args, base + i)
        with lock:
            done.append(r)
            print("[%3d/%d %5.0f s] %-22s %-9s %6.1f s %6.1f m  clearance %5.2f m" % (
                len(done), len(runs), time.time() - t0, r["name"], r["outcome"], r["sim_time"],
                r["path_length"], r["min_clearance"]), flush=True)
        return r

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(one, range(len(runs))))
    text = table(results, args)
    note = ("%d flights, seeds 1-%d, speed x%g, time-out %g s of sim time, %.0f min wall" % (
        len(runs), args.seeds, args.speed, args.timeout, (time.time() - t0) / 60))
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text + "\n\n" + note + "\n")
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("\n" + text + "\n\n" + note)
    print("table: %s" % os.path.join(args.out, "table.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
