#!/usr/bin/env python3
"""Side-by-side evaluation of planner profiles: every profile flies the same seeded forests and
routes (world x stand density x trunk-fit rate x cruise speed x route heading x seed) and the same flights
through the tiled real plot scan, several flights at once, each with its own ROS master port.
Prints progress as flights end and writes one table (markdown) with a column group per profile:
flights reached, collisions, median time to goal, median goal distance left, smallest clearance to
a trunk and to any solid point, and what ended the flights that did not reach their goal. A
second table, of the same rows, judges each flight's trunk map against the true stems within 5 m
of the flown path (map_eval.py): stems found, extra trunks, position and DBH errors.

    flight_eval.py --profiles designed,forest --seeds 10 --stand pine_plot.pcd --out DIR
    flight_eval.py --worlds generated,scanned --stand pine_plot.pcd --stand-routes 8 --out DIR
    flight_eval.py --worlds scanned --stand pine_plot.pcd --passability --out DIR
    flight_eval.py --profiles forest --speeds 0.5,1,2,3 --densities 500,1000 --rates 2,0 \
        --plot speed.png --out DIR

A route runs --route-length metres through the centre of a square forest of side --area, from
start to goal along its heading (0 degrees: along +x, 90: along +y). The goal lies at bearing 0 of
the planner when the heading is 0. The worlds: generated (upright cylinders on flat ground) and
scanned (the same layouts, each stem drawn from a real single-tree scan, with saplings, dead
branches, leaning stems, uneven ground and sensor faults). The real stand flies its old route
(2, 13) to (28.5, 13), or with --stand-routes N, N routes of about --stand-route-length metres in
headings spread round the circle (stand_routes.py), all drawn from --stand-route-seed.
With --speeds every flight is flown at each of the planner's cruise speeds (cruise_speed); the
table then has a row per speed, with the mean speed over the flown route (its length over the
flight's time, reached flights) and its ratio to the cruise speed, and --plot draws the share of
goals reached against the cruise speed per density.

With --passability every flight of the scanned world and the stand also asks world_passability
whether its world has a way from start to goal at all for the vehicle's disc grown by each of
--passability-clearances, and the table gains a column per clearance: flights with a way through,
and the median length of the shortest one; --passability-only asks that and flies nothing.
"""
import argparse
import json
import math
import os
import signal
import re
import shutil
import statistics
import subprocess
import sys
import time

# stand_routes.py and eval_cluster.py lie beside this file (in the source tree and in an install
# space).
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import eval_cluster  # noqa: E402
import map_eval  # noqa: E402
import stand_routes  # noqa: E402

# The plot scan's route: along x through the tiled plot (30 m x 20 m), across its rows of trunks,
# between the two places near the ends with the most room (1.6 m and 1.5 m from the nearest bark;
# the stand has no place 2 m clear of every trunk).
STAND_ROUTE = {"start_x": 2.0, "start_y": 13.0, "goal_x": 28.5, "goal_y": 13.0}
# Trunk diameters of the plot scan's stems: the full circle fit (branch stubs and bark make arcs
# misleading there).
STAND_DIAMETER = "circle"
# Trees per hectare of each world when --densities is not given.
DENSITIES = {"generated": "300,500", "scanned": "500,1000"}
# What ended a flight that did not reach its goal, in the table's order.
CAUSES = ["timeout", "hit trunk", "hit branch", "hit sapling", "hit scan point", "hit unknown",
          "stalled", "interrupted", "failed to run"]


def default_stand_trunks():
    """The plot scan's trunk table beside this script (source tree) or in the package's share
    folder (install space)."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "config",
                        "pine_plot_trunks.txt")
    if os.path.exists(here):
        return here
    try:
        import rospkg
        return os.path.join(rospkg.RosPack().get_path("arbolix_sim"), "config",
                            "pine_plot_trunks.txt")
    except Exception:
        return here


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
        p = subprocess.Popen(eval_cluster.with_parent(cmd), env=env, stdout=log,
                             stderr=subprocess.STDOUT, start_new_session=True)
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
             "min_clearance": float("nan"), "min_point_clearance": None}
    s.update(cell=run["cell"], profile=run["profile"], name=run["name"], wall=time.time() - t0)
    if run["args"].get("cruise_speed"):
        s["cruise_speed"] = float(run["args"]["cruise_speed"])
    return s


FLIGHT_HEIGHT = 1.75  # m above the ground, demo.launch's default: where the stand routes need room

# demo.launch's arguments that change a flight's world, and world_passability's options for them.
PASSABILITY_OPTIONS = {"world": "world", "seed": "seed", "density": "density",
                       "height": "height", "saplings": "saplings", "branch_share": "branch-share",
                       "max_tilt": "max-tilt", "slope": "slope",
                       "slope_direction": "slope-direction", "bumps": "bumps",
                       "stand_cloud": "stand-cloud", "stand_trunks": "trunk-table"}
PASSABILITY_WORLDS = ("scanned", "stand")
PASSABILITY_LINE = re.compile(
    r"^clearance ([0-9.]+) m: (path ([0-9.]+) m|no path( \(the (start|goal|start and goal) )?)")


def launch_args(args):
    """The --launch-arg NAME:=VALUE pairs as a dict."""
    return dict(kv.partition(":=")[::2] for kv in args.launch_arg)


def passability_program():
    """world_passability of the sourced workspace (None when it is not built)."""
    found = shutil.which("world_passability")
    if found:
        return found
    try:
        out = subprocess.run(["catkin_find", "--libexec", "--first-only", "arbolix_sim",
                              "world_passability"], capture_output=True, text=True, timeout=60)
        path = out.stdout.strip()
        return path if out.returncode == 0 and os.path.exists(path) else None
    except (OSError, subprocess.SubprocessError):
        return None


def passability(run, args):
    """Whether the world of `run` has a way from start to goal for the vehicle's disc grown by
    each of args.passability_clearances: {clearance text: {"path": bool, "length": m or None,
    "blocked": None, or which end itself is blocked (start, goal, start and goal)}, or None for a
    world it does not look at or a program that fails (its message printed)."""
    a = dict(run["args"], **launch_args(args))
    if a.get("world") not in PASSABILITY_WORLDS:
        return None
    if a["world"] == "stand":
        a.setdefault("stand_trunks", args.stand_trunks)
        pitch = (a.get("stand_pitch_x"), a.get("stand_pitch_y"))
    cmd = [args.passability_program, "--clearance",
           ",".join("%g" % c for c in args.passability_clearances)]
    cmd += ["--%s=%s" % (PASSABILITY_OPTIONS[k], a[k]) for k in PASSABILITY_OPTIONS if k in a]
    if "start_x" in a:
        cmd += ["--start=%s,%s" % (a["start_x"], a["start_y"])]
    if "goal_x" in a:
        cmd += ["--goal=%s,%s" % (a["goal_x"], a["goal_y"])]
    if "area_x_min" in a:
        cmd += ["--area=%s,%s,%s,%s" % (a["area_x_min"], a["area_x_max"], a["area_y_min"],
                                        a["area_y_max"])]
    if a["world"] == "stand" and all(pitch):
        cmd += ["--pitch=%s,%s" % pitch]
    out = subprocess.run(cmd, capture_output=True, text=True)
    found = {}
    for line in out.stdout.splitlines():
        m = PASSABILITY_LINE.match(line)
        if m:
            found["%g" % float(m.group(1))] = {
                "path": m.group(3) is not None,
                "length": float(m.group(3)) if m.group(3) else None,
                "blocked": m.group(5)}
    if out.returncode != 0 or len(found) != len(args.passability_clearances):
        print("world_passability failed for %s: %s" % (run["name"], out.stderr.strip()),
              flush=True)
        return None
    return found


def world_name(run):
    """The flight's name without its profile: the same for every profile's flight of a world."""
    return run["name"][len(run["profile"]) + 1:]


def world_key(run):
    """What makes a flight's world and route: the same for its flights at every profile, fit rate
    and cruise speed."""
    a = run["args"]
    return tuple((k, str(a[k])) for k in sorted(a) if k in PASSABILITY_OPTIONS or k.startswith(
        ("start_", "goal_", "area_", "stand_pitch_")))


def passability_of_runs(runs, args):
    """passability() of every world of `runs` (once per world, args.jobs at once), printed as it
    comes: {world_key: result}."""
    from concurrent.futures import ThreadPoolExecutor
    worlds = {}
    for r in runs:
        worlds.setdefault(world_key(r), r)
    with ThreadPoolExecutor(max(1, args.jobs)) as pool:
        found = dict(zip(worlds, pool.map(lambda r: passability(r, args), worlds.values())))
    for key, p in found.items():
        if p:
            print("way through %-28s %s" % (world_name(worlds[key]), ", ".join(
                "%s m: %s" % (c, "%.1f m" % v["length"] if v["path"] else
                              "none (%s blocked)" % v["blocked"] if v["blocked"] else "none")
                for c, v in p.items())), flush=True)
    return found


def seeds_of(world, args):
    """Forests per cell of `world`: --scanned-seeds for the scanned world where given."""
    if world == "scanned" and args.scanned_seeds is not None:
        return args.scanned_seeds
    return args.seeds


def with_seed(run, seed):
    """The same flight in the world (and noise) of another seed."""
    a = run["args"]
    old = a["seed"]
    b = dict(a, seed=seed, label=a["label"].replace("seed %d," % old, "seed %d," % seed, 1))
    name = re.sub(r"_s%d(?=_v|$)" % old, "_s%d" % seed, run["name"])
    return dict(run, name=name, args=b)


def redraw_impassable(runs, args):
    """Each scanned world whose route has no way through at args.passable_worlds m (beyond the
    vehicle's radius, from every solid point) is replaced, for every flight in it, by the world of
    the next seed past the batch's own (first_seed + seeds, ...) that has one, per cell of
    density and heading. Returns the runs and [(old name, new seed)]."""
    clearances = args.passability_clearances
    args.passability_clearances = [args.passable_worlds]
    wanted = "%g" % args.passable_worlds

    def has_way(r):
        p = passability(r, args)
        return bool(p and p[wanted]["path"])

    scanned = [r for r in runs if r["args"].get("world") == "scanned"]
    ways = passability_of_runs(scanned, args)
    next_seed, new_seed, redrawn = {}, {}, []
    for r in scanned:
        key = world_key(r)
        if key in new_seed or (ways.get(key) and ways[key][wanted]["path"]):
            continue
        cell = (r["args"]["density"], r["cell"][3])
        seed = next_seed.get(cell, args.first_seed + seeds_of("scanned", args))
        for _ in range(50):
            found = has_way(with_seed(r, seed))
            seed += 1
            if found:
                break
        else:
            raise SystemExit("no world with a way through at %s m in 50 seeds past %s" % (
                wanted, world_name(r)))
        next_seed[cell] = seed
        new_seed[key] = seed - 1
        redrawn.append((world_name(r), seed - 1))
        print("no way through at %s m: %s, flown in the world of seed %d instead" % (
            wanted, world_name(r), seed - 1), flush=True)
    args.passability_clearances = clearances
    return [with_seed(r, new_seed[world_key(r)]) if world_key(r) in new_seed else r
            for r in runs], redrawn


def passability_columns(rs, clearances):
    """Per clearance: the flights whose world has a way through, of those asked, and the median
    length of the shortest way ("-" where none was asked)."""
    out = []
    for c in clearances:
        asked = [r["passability"][c] for r in rs if r.get("passability") and c in
                 r["passability"]]
        ways = [p["length"] for p in asked if p["path"]]
        out.append("-" if not asked else "%d/%d%s" % (
            len(ways), len(asked), ", %.1f m" % median(ways) if ways else ""))
    return out


def plan(args):
    """Every flight of every profile; the same forests, routes and noise seeds for each profile,
    one after the other, so that an interrupted batch still compares like with like. The slowest
    flights (plot scan at high fit rates) come first so that they do not end the batch alone."""
    flights = []  # (cell, name, launch arguments) of one flight, for any profile
    if args.stand:
        # The old route is route -1 (its row stays the old one), drawn routes count from 1.
        routes = [(-1, dict(STAND_ROUTE, heading=0))] if not args.stand_routes else list(
            enumerate(args.stand_route_list, 1))
        for rate in sorted(args.rates, reverse=True):
            for number, r in routes:
                for seed in range(args.first_seed, args.first_seed + args.stand_seeds):
                    a = {"world": "stand", "seed": seed, "fit_rate": rate,
                         "stand_cloud": args.stand, "diameter": STAND_DIAMETER}
                    a.update({k: v for k, v in r.items() if k != "heading"})
                    if number < 0:
                        a["label"] = "real stand (tiled plot scan), noise seed %d, %g Hz" % (
                            seed, rate)
                        name = "stand_r%g_s%d" % (rate, seed)
                    else:
                        a["label"] = ("real stand (tiled plot scan), route %d at %g deg, noise "
                                      "seed %d, %g Hz" % (number, r["heading"], seed, rate))
                        name = "stand_route%d_r%g_s%d" % (number, rate, seed)
                    flights.append((["stand", number, rate, r["heading"]], name, a))
    for world in args.worlds:
        prefix = "" if world == "generated" else world + "_"
        for density in args.world_densities[world]:
            for rate in args.rates:
                for heading in args.headings:
                    for seed in range(args.first_seed, args.first_seed + seeds_of(world, args)):
                        a = {"world": world, "seed": seed, "density": density,
                             "fit_rate": rate,
                             "label": "%sseed %d, %d trees/ha, heading %g, %g Hz" % (
                                 "" if world == "generated" else world + " world, ", seed,
                                 density, heading, rate)}
                        a.update(route(heading, args.route_length, args.area))
                        flights.append(([world, density, rate, heading], "%sd%d_r%g_h%g_s%d" % (
                            prefix, density, rate, heading, seed), a))
    runs = []
    for cell, name, a in flights:
        for speed in args.speeds or [None]:
            for profile in args.profiles:
                b = dict(a, profile=profile, label=a["label"] + ", %s profile" % profile)
                n = profile + "_" + name
                if speed is not None:
                    b["cruise_speed"] = "%g" % speed
                    b["label"] += ", %g m/s" % speed
                    n += "_v%g" % speed
                runs.append({"cell": cell + [speed if speed is not None else 0.0],
                             "profile": profile, "name": n, "args": b})
    return runs


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(v, digits=1):
    return "-" if v != v else "%.*f" % (digits, v)


def cause(r):
    """What ended a flight that did not reach its goal (None for one that did)."""
    if r["outcome"] == "reached":
        return None
    if r["outcome"] == "collision":
        return "hit %s" % (r.get("collision") if r.get("collision") in (
            "trunk", "branch", "sapling", "scan point") else "unknown")
    return r["outcome"]


def mean_speed(r):
    """Metres flown over simulated seconds of one flight (NaN for a flight of no time)."""
    return r["path_length"] / r["sim_time"] if r.get("sim_time", 0) > 0 else float("nan")


def cell_stats(rs):
    ok = [r for r in rs if r["outcome"] == "reached"]
    cruise = [r["cruise_speed"] for r in rs if r.get("cruise_speed")]
    ran = [r for r in rs if r["outcome"] != "failed to run"]
    clear = [r["min_clearance"] for r in ran if r["min_clearance"] == r["min_clearance"]]
    point = [r["min_point_clearance"] for r in ran if r.get("min_point_clearance") is not None]
    causes = {}
    for r in rs:
        c = cause(r)
        if c:
            causes[c] = causes.get(c, 0) + 1
    return {"flights": len(rs), "reached": len(ok),
            "collisions": sum(r["outcome"] == "collision" for r in rs),
            "failed": sum(r["outcome"] == "failed to run" for r in rs),
            "time": median([r["sim_time"] for r in ok]),
            "speed": median([mean_speed(r) for r in ok]),
            "cruise": median(cruise),
            "left": median([r.get("final_distance", float("nan")) for r in ran]),
            "clearance": min(clear) if clear else float("nan"),
            "point_clearance": min(point) if point else float("nan"),
            "causes": causes}


COLUMNS = ["reached", "collisions", "median time (s)", "mean speed (m/s)", "speed / cruise",
           "median distance left (m)", "smallest clearance (m)", "smallest point clearance (m)",
           "not reached: why"]


def causes_text(causes):
    order = CAUSES + sorted(set(causes) - set(CAUSES))
    return ", ".join("%s %d" % (c, causes[c]) for c in order if c in causes) or "-"


def stats_columns(st):
    if st is None:
        return ["-"] * len(COLUMNS)
    return ["%d/%d" % (st["reached"], st["flights"]), "%d" % st["collisions"], fmt(st["time"]),
            fmt(st["speed"], 2), fmt(st["speed"] / st["cruise"], 2), fmt(st["left"]), fmt(st["clearance"], 2), fmt(st["point_clearance"], 2),
            causes_text(st["causes"])]


WORLD_ORDER = {"generated": 0, "scanned": 1, "stand": 2}


MAP_COLUMNS = ["map: stems found", "extra trunks", "median position error (m)",
               "median DBH error (m)", "DBH RMSE (m)"]


def map_columns(rs):
    """The trunk map's columns of a cell: its flights' maps pooled (map_eval.pool)."""
    m = map_eval.pool([r.get("map") for r in rs or []])
    if m is None:
        return ["-"] * len(MAP_COLUMNS)

    def share(part, whole, value):
        return "%d/%d (%s)" % (part, whole, "-" if value is None else "%.1f %%" % (100 * value))

    def metres(v):
        return fmt(float("nan") if v is None else v, 3)

    return [share(m["found"], m["true_stems"], m["completeness"]),
            share(m["extra"], m["mapped"], m["extra_share"]), metres(m["position_error_median_m"]),
            metres(m["dbh_error_median_m"]), metres(m["dbh_rmse_m"])]


def flight_columns(rs):
    return stats_columns(cell_stats(rs) if rs else None)


def table(results, profiles, columns=COLUMNS, columns_of=flight_columns, passable=()):
    """One row per cell; `passable`: the clearances (text) whose passability columns stand after
    the route's (the worlds of one cell's flights, the first profile's)."""
    cells = {}
    for r in results:
        cells.setdefault(tuple(r["cell"]), {}).setdefault(r["profile"], []).append(r)
    head = "| forest | trees/ha | trunk fits (Hz) | cruise (m/s) | heading (deg) |"
    rule = "|---|---|---|---|---|"
    head += "".join(" way through at %s m |" % c for c in passable)
    rule += "---|" * len(passable)

    def worlds(rs_of_profile):
        """The flights of one world each: those of the first profile that flew the cell."""
        for p in profiles:
            if rs_of_profile.get(p):
                return rs_of_profile[p]
        return next(iter(rs_of_profile.values()), [])
    for p in profiles:
        head += " %s: %s |" % (p, " | ".join(columns))
        rule += "---|" * len(columns)
    lines = [head, rule]
    order = sorted(cells, key=lambda k: (WORLD_ORDER.get(k[0], 3), k[1], k[2], speed_of(k), k[3]))
    for key in order:
        cruise = "%g" % speed_of(key) if speed_of(key) else "profile"
        if key[0] == "stand" and key[1] < 0:
            row = "| real stand | plot scan | %g | %s | 0 |" % (key[2], cruise)
        elif key[0] == "stand":
            row = "| real stand | plot scan, route %d | %g | %s | %g |" % (key[1], key[2], cruise,
                                                                        key[3])
        else:
            row = "| %s | %d | %g | %s | %g |" % (key[0], key[1], key[2], cruise, key[3])
        if passable:
            row += " %s |" % " | ".join(passability_columns(worlds(cells[key]), passable))
        for p in profiles:
            row += " %s |" % " | ".join(columns_of(cells[key].get(p)))
        lines.append(row)
    speeds = sorted({speed_of(k) for k in order})
    for world, name in (("generated", "all generated"), ("scanned", "all scanned"),
                        ("stand", "all real stand")):
        densities = sorted({k[1] for k in order if k[0] == world}) if world != "stand" else []
        for speed in speeds:
            keys = [k for k in order if k[0] == world and speed_of(k) == speed]
            if not keys:
                continue
            # With several densities, a row per density first.
            groups = [(d, [k for k in keys if k[1] == d]) for d in densities] \
                if len(densities) > 1 else []
            groups.append((None, keys))
            for density, group in groups:
                if not group:
                    continue
                row = "| **%s** | %s | | %s | |" % (name, "" if density is None else density,
                                                   "%g" % speed if speed else "")
                if passable:
                    row += " %s |" % " | ".join(passability_columns(
                        [r for k in group for r in worlds(cells[k])], passable))
                for p in profiles:
                    rs = [r for k in group for r in cells[k].get(p, [])]
                    row += " %s |" % " | ".join(columns_of(rs))
                lines.append(row)
    return "\n".join(lines)


def map_table_text(results, profiles):
    """The trunk map's table after the flights' (empty when no flight had a map)."""
    if not any(r.get("map") for r in results):
        return ""
    return ("\n\nTrunk map against the true stems within %g m of the flown path (match within %g "
            "m):\n\n" % (map_eval.CORRIDOR, map_eval.MATCH) +
            table(results, profiles, MAP_COLUMNS, map_columns))


def print_map_table(results, profiles):
    text = map_table_text(results, profiles)
    if text:
        print(text.lstrip("\n"))


def speed_of(key):
    """The cruise speed of a cell's key, m/s (0: the profile's own; older results have none)."""
    return key[4] if len(key) > 4 else 0.0


def plot(results, path):
    """Share of goals reached against the cruise speed, one line per profile, world, density and
    fit rate (generated and scanned worlds; flights at the profile's own speed left out)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    lines = {}
    for r in results:
        key = tuple(r["cell"])
        if key[0] == "stand" or not speed_of(key):
            continue
        lines.setdefault((r["profile"], key[0], key[1], key[2]), {}).setdefault(
            speed_of(key), []).append(r["outcome"] == "reached")
    fig, ax = plt.subplots(figsize=(7, 4.5))
    colours = {}  # one colour per profile, world and density; the fit rates differ in line style
    rates = sorted({key[3] for key in lines})
    styles = dict(zip(rates, ["--", "-", ":", "-."]))
    speeds = set()
    for (profile, world, density, rate), by_speed in sorted(lines.items()):
        xs = sorted(by_speed)
        speeds.update(xs)
        ys = [100.0 * sum(by_speed[x]) / len(by_speed[x]) for x in xs]
        label = "%s%d trees/ha, %s, %s (%d flights)" % (
            "" if world == "generated" else world + " ", density,
            "every scan" if rate == 0 else "%g Hz fits" % rate, profile,
            sum(len(v) for v in by_speed.values()))
        colour = colours.setdefault((profile, world, density), "C%d" % len(colours))
        ax.plot(xs, ys, marker="o", ls=styles.get(rate, "-"), color=colour, label=label)
    ax.axhline(95, color="grey", lw=0.8, ls=":")
    ax.set_xticks(sorted(speeds))
    ax.set_xlabel("cruise speed (m/s)")
    ax.set_ylabel("goals reached (%)")
    ax.set_ylim(0, 102)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, loc="lower left")
    ax.set_title("Goals reached against cruise speed (vehicle with inertia)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def parse_list(text, kind):
    return [kind(v) for v in text.split(",") if v]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--profiles", default="designed,forest",
                    help="planner profiles flown side by side (designed, forest)")
    ap.add_argument("--seeds", type=int, default=10, help="forests per cell")
    ap.add_argument("--scanned-seeds", type=int, default=None,
                    help="forests per cell of the scanned world (default: --seeds), whose "
                         "flights cost several times a generated one's wall time")
    ap.add_argument("--worlds", default="generated",
                    help="worlds of the seeded forests: generated, scanned (comma-separated)")
    ap.add_argument("--densities", default=None,
                    help="trees per hectare (default: generated %s, scanned %s)" % (
                        DENSITIES["generated"], DENSITIES["scanned"]))
    ap.add_argument("--rates", default="2,10", help="trunk fits per second (0: every scan)")
    ap.add_argument("--headings", default="0,90,180,270", help="route headings, degrees")
    ap.add_argument("--speeds", default="",
                    help="the planner's cruise speeds, m/s, each flown on every route (empty: the "
                         "profile's own)")
    ap.add_argument("--plot", default="", metavar="PNG",
                    help="draw goals reached against cruise speed per density to PNG (with "
                         "--speeds or --table-from)")
    ap.add_argument("--route-length", type=float, default=40.0, help="m from start to goal")
    ap.add_argument("--area", type=float, default=48.0,
                    help="side of the square generated forest, m")
    ap.add_argument("--stand", default="", help="plot scan (ASCII PCD) for the real-stand flights")
    ap.add_argument("--stand-seeds", type=int, default=5, help="noise seeds per stand route")
    ap.add_argument("--stand-routes", type=int, default=0, metavar="N",
                    help="N routes across the stand in headings spread round the circle (0: the "
                         "old route along x)")
    ap.add_argument("--stand-route-seed", type=int, default=1,
                    help="seed the stand routes are drawn from (the same routes for every profile)")
    ap.add_argument("--stand-route-length", type=float, default=25.0,
                    help="m from start to goal of a stand route, about")
    ap.add_argument("--stand-trunks", default=default_stand_trunks(),
                    help="trunk table of the plot scan (where the stand routes find room)")
    ap.add_argument("--first-seed", type=int, default=1,
                    help="first forest and noise seed of every cell (seeds never flown before "
                         "test a profile on forests it was not tuned on)")
    ap.add_argument("--speed", type=float, default=8.0, help="simulated seconds per wall second")
    ap.add_argument("--timeout", type=float, default=200.0, help="simulated seconds per flight")
    ap.add_argument("--inertia", dest="inertia", action="store_true", default=True,
                    help="the vehicle lags its set-point with bounded acceleration (default)")
    ap.add_argument("--no-inertia", dest="inertia", action="store_false",
                    help="the vehicle sits on the tracker's set-point")
    ap.add_argument("--jobs", type=int, default=6, help="flights at once (local cluster)")
    ap.add_argument("--scheduler", default=os.environ.get("EVAL_SCHEDULER", ""),
                    metavar="tcp://HOST:8786", help="Dask scheduler whose workers fly the batch "
                    "(default: $EVAL_SCHEDULER; none: a local cluster of --jobs workers)")
    ap.add_argument("--launch-arg", action="append", default=[], metavar="NAME:=VALUE",
                    help="one more argument of demo.launch for every flight (repeatable)")
    ap.add_argument("--passability", action="store_true",
                    help="ask world_passability whether each scanned-world and stand flight's world "
                         "has a way through at all; a table column per clearance")
    ap.add_argument("--passability-clearances", default="0.25",
                    help="m beyond the vehicle's radius that the way through keeps from every "
                         "solid point and trunk (comma-separated)")
    ap.add_argument("--passability-only", action="store_true",
                    help="ask only that (implies --passability): fly nothing, a table of the "
                         "worlds")
    ap.add_argument("--passable-worlds", type=float, default=None, metavar="M",
                    help="fly only scanned worlds whose route has a way through at M m beyond the "
                         "vehicle's radius (world_passability): one without is replaced by the "
                         "world of the next seed past the batch's that has one, and the table's "
                         "note says which")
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
        passable = sorted({c for r in results for c in (r.get("passability") or {})},
                          key=float, reverse=True)
        print(table(results, profiles, passable=passable))
        print_map_table(results, profiles)
        if args.plot:
            plot(results, args.plot)
        return 0
    args.profiles = parse_list(args.profiles, str)
    for p in args.profiles:
        if p not in ("designed", "forest"):
            ap.error("unknown profile %r (designed, forest)" % p)
    args.worlds = parse_list(args.worlds, str)
    for w in args.worlds:
        if w not in DENSITIES:
            ap.error("unknown world %r (generated, scanned)" % w)
    args.world_densities = {w: parse_list(args.densities or DENSITIES[w], int)
                            for w in args.worlds}
    args.densities = sorted({d for w in args.worlds for d in args.world_densities[w]})
    args.rates = parse_list(args.rates, float)
    args.headings = parse_list(args.headings, float)
    args.speeds = parse_list(args.speeds, float)
    for v in args.speeds:
        if not 0.1 <= v <= 5:
            ap.error("cruise speed %g m/s outside 0.1 .. 5" % v)
    if args.route_length >= args.area:
        ap.error("a route of %g m does not fit in an area of side %g m" % (args.route_length,
                                                                          args.area))
    if args.stand and not os.path.exists(args.stand):
        print("no plot scan at %s: the real-stand flights are left out" % args.stand)
        args.stand = ""
    args.stand = os.path.abspath(args.stand) if args.stand else ""
    args.stand_route_list = []
    if args.stand and args.stand_routes > 0:
        stand = stand_routes.load_stand(args.stand, args.stand_trunks)
        height = float(launch_args(args).get("height", FLIGHT_HEIGHT))
        args.stand_route_list = stand_routes.draw_routes(
            stand, args.stand_routes, args.stand_route_seed, args.stand_route_length,
            height=height)
        for n, r in enumerate(args.stand_route_list, 1):
            print("stand route %d: heading %5.1f deg, (%.2f, %.2f) -> (%.2f, %.2f), %.1f m" % (
                n, r["heading"], r["start_x"], r["start_y"], r["goal_x"], r["goal_y"],
                math.hypot(r["goal_x"] - r["start_x"], r["goal_y"] - r["start_y"])))
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)

    runs = plan(args)
    if not runs:
        ap.error("no flights to fly")
    redrawn = []
    if args.passable_worlds is not None:
        args.passability_program = passability_program()
        if not args.passability_program:
            ap.error("world_passability is not built (source the workspace's setup.bash)")
        runs, redrawn = redraw_impassable(runs, args)
    passable = ()
    if args.passability or args.passability_only:
        args.passability_clearances = parse_list(args.passability_clearances, float)
        passable = ["%g" % c for c in args.passability_clearances]
        args.passability_program = passability_program()
        if not args.passability_program:
            ap.error("world_passability is not built (source the workspace's setup.bash)")
        ways = passability_of_runs(runs, args)
        if args.passability_only:
            results = [{"cell": r["cell"], "profile": "-", "name": world_name(r),
                        "passability": ways[world_key(r)]} for r in runs
                       if r["profile"] == args.profiles[0]]
            text = table(results, [], passable=passable)
            with open(os.path.join(args.out, "passability.md"), "w") as f:
                f.write(text + "\n")
            with open(os.path.join(args.out, "passability.json"), "w") as f:
                json.dump(results, f, indent=1)
            print("\n" + text)
            return 0
    at_once = "on the cluster at %s" % args.scheduler if args.scheduler else "%d at once" % (
        args.jobs)
    print("%d flights (%s), %s, speed x%g, up to %g s of sim time each, vehicle %s; logs "
          "in %s" % (len(runs), ", ".join(args.profiles), at_once, args.speed, args.timeout,
                     "with inertia" if args.inertia else "on the set-point", args.out),
          flush=True)
    t0 = time.time()

    def one(r, progress):
        point = r.get("min_point_clearance")
        print("[%3d/%d %5.0f s] %-28s %-13s %6.1f s %6.1f m  clearance %5.2f m%s%s; %s%s" % (
            progress.done, len(runs), progress.elapsed, r["name"], r["outcome"], r["sim_time"],
            r["path_length"], r["min_clearance"],
            "" if point is None else ", to points %5.2f m" % point,
            " (%s)" % r["collision"] if r.get("collision") else "", progress.text(),
            eval_cluster.tries_text(r)), flush=True)

    results = eval_cluster.fly_all(runs, run_flight, args, args.jobs, args.scheduler, one)
    if passable:
        for r, run in zip(results, runs):
            r["passability"] = ways.get(world_key(run))
    text = table(results, args.profiles, passable=passable)
    # How fast simulated time ran: the flights' simulated seconds over their wall seconds (launch
    # and shutdown included).
    pace = sum(r["sim_time"] for r in results) / max(sum(r["wall"] for r in results), 1e-9)
    failed = sum(r["outcome"] == "failed to run" for r in results)
    retried = eval_cluster.retried(results)
    worlds = "; ".join("%s: %s trees/ha%s" % (w, ",".join(map(str, args.world_densities[w])), (
        " (seeds %d-%d)" % (args.first_seed, args.first_seed + seeds_of(w, args) - 1)
        if seeds_of(w, args) != args.seeds else "")) for w in args.worlds)
    if args.worlds:
        worlds += ("; fits %s Hz,%s headings %s degrees, seeds %d-%d, %g m routes in a %g m "
                   "square") % (
            ",".join("%g" % r for r in args.rates),
            " cruise speeds %s m/s," % ",".join("%g" % v for v in args.speeds)
            if args.speeds else "", ",".join("%g" % h for h in args.headings),
            args.first_seed, args.first_seed + args.seeds - 1, args.route_length, args.area)
    else:
        worlds = "no seeded forests"
    stand = ("none" if not args.stand else "the old route" if not args.stand_routes else
             "%d routes of about %g m drawn from seed %d" % (
                 args.stand_routes, args.stand_route_length, args.stand_route_seed))
    if args.stand:
        stand += ", fits %s Hz, %d noise seeds per route and rate from %d, diameter %s" % (
            ",".join("%g" % r for r in args.rates), args.stand_seeds, args.first_seed,
            STAND_DIAMETER)
    note = ("%d flights, profiles %s; %s; real stand: %s; vehicle %s; speed x%g (x%.1f reached, "
            "start and stop included), time-out %g s of sim time, %s, %.0f min wall%s%s" % (
                len(runs), ",".join(args.profiles), worlds, stand,
                "with inertia" if args.inertia else "on the set-point",
                args.speed, pace, args.timeout, at_once, (time.time() - t0) / 60,
                "; %d flights failed to run" % failed if failed else "",
                "; %d flight%s started again after a first try that did not end" % (
                    retried, "s" if retried > 1 else "") if retried else ""))
    if args.passable_worlds is not None:
        note += ("; scanned worlds with a way through at %g m only: %s" % (
            args.passable_worlds, "%d drawn again (%s)" % (len(redrawn), ", ".join(
                "%s -> seed %d" % r for r in redrawn)) if redrawn else "none drawn again"))
    text += map_table_text(results, args.profiles)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text + "\n\n" + note + "\n")
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("\n" + text + "\n\n" + note)
    print("table: %s" % os.path.join(args.out, "table.md"))
    if args.plot:
        plot(results, args.plot)
        print("plot: %s" % args.plot)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # The cluster has stopped every flight by now; the flights that ended are in --out.
        print("flight_eval: interrupted; no table written", file=sys.stderr)
        sys.exit(130)
