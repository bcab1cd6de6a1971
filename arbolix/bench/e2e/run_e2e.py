#!/usr/bin/python3
"""End-to-end benchmark through ROS on loopback.

For each case fresh nodelet managers load either the planner (arbolix::Veer_plan) or the
bench-only baseline nodelet (arbolix_bench::BaselineNodelet), one each; e2e_driver publishes marker
arrays at a fixed rate to each and plays their trackers, measuring publication-to-request latency
and each manager's CPU use. The planner runs in three forms: as deployed (its Info trace lines on),
with its logger "ros.arbolix" at Warn, which shows what the trace lines cost, and with the forest
profile at Warn. For 10, 100 and 1000 markers per message, a ladder of rates first finds the
highest rate the standard planner keeps up with in each logging form (one node at a time); then
the forms are measured at 10 and 100 Hz (and, with --top-rates, at those top rates) against the
baseline in the same run: the two planners at Warn and a baseline in one run, the planner as
deployed (whose trace lines take a CPU for themselves) and a baseline of its own in another. The
nodes of a run take turns within each period of the rate (e2e_driver's targets), so that they are
measured at the same time under the same load; each run is repeated a few times with fresh
managers, samples pooled.
Writes a list of JSON records (one per measured case). Everything runs under a private master on
a free port and is stopped at the end.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

PLANNER = "arbolix::Veer_plan"
BASELINE = "arbolix_bench::BaselineNodelet"
LADDER = [10, 20, 30, 50, 70, 100, 150, 200, 300, 500, 1000]


# (node, logger at Warn, profile). The groups measured together in one run: the planner at Warn
# in both profiles beside the baseline (the goal's comparison), and the planner as deployed
# beside a baseline of its own.
WARN_GROUP = ((PLANNER, True, "designed"), (PLANNER, True, "forest"), (BASELINE, False, "designed"))
DEPLOYED_GROUP = ((PLANNER, False, "designed"), (BASELINE, False, "designed"))
GROUPS = (("at Warn", WARN_GROUP), ("as deployed", DEPLOYED_GROUP))


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    pos = p * (len(v) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (pos - lo) * (v[hi] - v[lo])


def ms(v):
    return "n/a" if v is None else "%.3g" % v


def pool(recs):
    """One record from the rounds of one contender: counts summed, samples pooled."""
    out = dict(recs[0])
    for key in ("published", "answered", "lost", "answered_twice", "manager_cpu_s", "window_s"):
        out[key] = sum(r[key] for r in recs)
    out["samples_ms"] = [x for r in recs for x in r["samples_ms"]]
    out["rounds"] = len(recs)
    out["kept_up"] = all(r["kept_up"] for r in recs)
    s = out["samples_ms"]
    out["latency_ms"] = dict(median=percentile(s, 0.5), p99=percentile(s, 0.99),
                             max=percentile(s, 1.0), min=percentile(s, 0.0))
    out["manager_cpu_percent"] = (100.0 * out["manager_cpu_s"] / out["window_s"]
                                  if out["window_s"] else 0.0)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, grace=5.0):
    """Interrupt a process we started and wait for it; kill it if it does not end."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Graph:
    """A nodelet manager with one nodelet (planner or baseline) wired to the driver's names of
    target `suffix` ("" for a run with one target, "_<i>" otherwise)."""

    def __init__(self, env, kind, log, quiet_config=None, profile="designed", suffix=""):
        self.env, self.kind, self.log, self.profile = dict(env), kind, log, profile
        self.suffix = suffix
        self.manager_name = "bench_manager" + suffix
        self.dut = "/dut" + suffix
        if quiet_config:
            self.env["ROSCONSOLE_CONFIG_FILE"] = quiet_config

    def __enter__(self):
        self.manager = subprocess.Popen(
            ["rosrun", "nodelet", "nodelet", "manager", "__name:=" + self.manager_name],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.loader = subprocess.Popen(
            ["rosrun", "nodelet", "nodelet", "load", self.kind, self.manager_name,
             "__name:=" + self.dut[1:], "~marker_topic:=/bench/markers" + self.suffix,
             "~trajectory_topic:=/bench/tracker" + self.suffix, "~odometry_topic:=/bench/odom",
             "~output_mesh:=/bench/arrows" + self.suffix] +
            (["_profile:=" + self.profile] if self.kind == PLANNER else []),
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def __exit__(self, *exc):
        stop(self.loader)
        stop(self.manager)


def run_group(args, env, contenders, rate, markers, seconds, label, group=None):
    """One run of the driver with one graph per contender (kind, quiet, profile), taking turns;
    returns their records in the contenders' order (None for a run that failed)."""
    out = os.path.join(args.out, "e2e_case.json")
    quiet_config = os.path.join(args.out, "e2e_rosconsole_warn.config")
    with open(quiet_config, "w") as f:
        f.write("log4j.logger.ros=INFO\nlog4j.logger.ros.arbolix=WARN\n")
    n = len(contenders)
    suffixes = [""] if n == 1 else ["_%d" % i for i in range(n)]
    logs, graphs = [], []
    try:
        # The planner logs several lines per marker; they go to files that are cut for each run.
        for i, (kind, quiet, profile) in enumerate(contenders):
            logs.append(open(os.path.join(args.out, "e2e_manager%s.log" % suffixes[i]), "w"))
            graphs.append(Graph(env, kind, logs[-1], quiet_config if quiet else None, profile,
                                suffixes[i]).__enter__())
        cmd = [args.driver, "--rate", str(rate), "--markers", str(markers), "--seconds",
               str(seconds), "--warmup", str(args.warmup), "--targets", str(n),
               "--planners", ",".join(g.dut if g.kind == PLANNER else "" for g in graphs),
               "--manager-pids", ",".join(str(g.manager.pid) for g in graphs),
               "--label", label, "--out", out]
        timeout = seconds + args.warmup + 40
        try:
            r = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            return [None] * n
        if r.returncode != 0 or not os.path.exists(out):
            return [None] * n
    finally:
        for g in graphs:
            g.__exit__()
        for log in logs:
            log.close()
    with open(out) as f:
        recs = json.load(f)
    os.remove(out)
    for rec, (kind, quiet, profile) in zip(recs, contenders):
        if profile != "designed":
            rec["node"] += " " + profile
        if quiet:
            rec["node"] += " (log Warn)"
        if group is not None:
            rec["group"] = group
    return recs


def run_case(args, env, kind, rate, markers, seconds, label, quiet=False, profile="designed"):
    """One contender alone (the ladder)."""
    return run_group(args, env, [(kind, quiet, profile)], rate, markers, seconds, label)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--driver", required=True, help="path of e2e_driver")
    ap.add_argument("--out", required=True, help="folder for e2e.json")
    ap.add_argument("--ladder-seconds", type=float, default=2.0)
    ap.add_argument("--seconds", type=float, default=6.0, help="measured window at a top rate")
    ap.add_argument("--slow-seconds", type=float, default=15.0, help="measured window at 10 Hz")
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=3, help="turns each graph takes per rate")
    ap.add_argument("--markers", type=int, nargs="+", default=[10, 100, 1000])
    ap.add_argument("--rates", type=int, nargs="+", default=[10, 100],
                    help="rates every contender is measured at (Hz)")
    ap.add_argument("--top-rates", action="store_true",
                    help="measure the contenders at the ladder's top rates as well")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    port = free_port()
    env = dict(os.environ)
    env.update(ROS_MASTER_URI="http://127.0.0.1:%d" % port, ROS_HOSTNAME="127.0.0.1",
               ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
    env.pop("ROS_IP", None)
    master = subprocess.Popen(["rosmaster", "--core", "-p", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    records = []
    try:
        time.sleep(1.0)
        for markers in args.markers:
            tops = {}
            for quiet in (False, True):
                tops[quiet] = None
                for rate in LADDER:
                    rec = run_case(args, env, PLANNER, rate, markers, args.ladder_seconds,
                                   "ladder", quiet)
                    ok = rec is not None and rec["kept_up"]
                    print("  ladder: %-19s %4d markers, %5d Hz: %s" % (
                        "planner (log Warn)" if quiet else "planner", markers, rate,
                        "keeps up" if ok else "falls behind"), flush=True)
                    if rec is not None:
                        records.append(rec)
                    if not ok:
                        break
                    tops[quiet] = rate
            rates = sorted(set(args.rates) |
                           ({r for r in tops.values() if r} if args.top_rates else set()))
            for rate in rates:
                label = "%d Hz" % rate
                secs = (args.slow_seconds if rate == 10 else args.seconds) / args.rounds
                # Each group's nodes are measured together, taking turns within each period; the
                # run is repeated with fresh managers, the groups alternating, and each node's
                # samples are pooled.
                rounds = {}
                for _ in range(args.rounds):
                    for group, contenders in GROUPS:
                        recs = run_group(args, env, contenders, rate, markers, secs, label, group)
                        for contender, rec in zip(contenders, recs):
                            if rec is not None:
                                rounds.setdefault((group, contender), []).append(rec)
                for group, contenders in GROUPS:
                    for contender in contenders:
                        if (group, contender) not in rounds:
                            print("  %s (%s) at %d Hz with %d markers did not run" % (
                                contender[0], group, rate, markers), file=sys.stderr, flush=True)
                            continue
                        rec = pool(rounds[(group, contender)])
                        records.append(rec)
                        lat = rec["latency_ms"]
                        print("  %-26s %-11s %4d markers %5d Hz: median %s ms, p99 %s ms, max %s "
                              "ms, manager CPU %.1f %%" % (
                                  rec["node"], group, markers, rate, ms(lat["median"]),
                                  ms(lat["p99"]), ms(lat["max"]), rec["manager_cpu_percent"]),
                              flush=True)
    finally:
        stop(master)
    with open(os.path.join(args.out, "e2e.json"), "w") as f:
        json.dump(records, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
