#!/usr/bin/python3
"""End-to-end benchmark through ROS on loopback.

For each case a fresh nodelet manager loads either the planner (arbolix::Veer_plan) or the
bench-only baseline nodelet (arbolix_bench::BaselineNodelet); e2e_driver publishes marker arrays
at a fixed rate and plays the tracker, measuring publication-to-request latency and the manager's
CPU use. The planner runs in three forms: as deployed (its Info trace lines on), with its logger
"ros.arbolix" at Warn, which shows what the trace lines cost, and with the forest profile at Warn.
For 10, 100 and 1000 markers per message, a ladder of rates first finds the highest rate the
standard planner keeps up with in each logging form; then every form and the baseline are
measured at 10 and 100 Hz (and, with --top-rates, at those top rates), taking turns over a few
rounds.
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


# Planner as deployed, planner with its trace lines off, baseline.
# (node, logger at Warn, profile): the planner as deployed and at Warn, the forest profile at
# Warn, and the baseline.
CONTENDERS = ((PLANNER, False, "designed"), (PLANNER, True, "designed"), (PLANNER, True, "forest"),
              (BASELINE, False, "designed"))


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
    """A nodelet manager with one nodelet (planner or baseline) wired to the driver's names."""

    def __init__(self, env, kind, log, quiet_config=None, profile="designed"):
        self.env, self.kind, self.log, self.profile = dict(env), kind, log, profile
        if quiet_config:
            self.env["ROSCONSOLE_CONFIG_FILE"] = quiet_config

    def __enter__(self):
        self.manager = subprocess.Popen(
            ["rosrun", "nodelet", "nodelet", "manager", "__name:=bench_manager"],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.loader = subprocess.Popen(
            ["rosrun", "nodelet", "nodelet", "load", self.kind, "bench_manager", "__name:=dut",
             "~marker_topic:=/bench/markers", "~trajectory_topic:=/bench/tracker",
             "~odometry_topic:=/bench/odom", "~output_mesh:=/bench/arrows"] +
            (["_profile:=" + self.profile] if self.kind == PLANNER else []),
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def __exit__(self, *exc):
        stop(self.loader)
        stop(self.manager)


def run_case(args, env, kind, rate, markers, seconds, label, quiet=False, profile="designed"):
    out = os.path.join(args.out, "e2e_case.json")
    log_path = os.path.join(args.out, "e2e_manager.log")
    quiet_config = None
    if quiet:
        quiet_config = os.path.join(args.out, "e2e_rosconsole_warn.config")
        with open(quiet_config, "w") as f:
            f.write("log4j.logger.ros=INFO\nlog4j.logger.ros.arbolix=WARN\n")
    # The planner logs several lines per marker; they go to a file that is cut for each case.
    with open(log_path, "w") as log, Graph(env, kind, log, quiet_config, profile) as g:
        cmd = [args.driver, "--rate", str(rate), "--markers", str(markers), "--seconds",
               str(seconds), "--warmup", str(args.warmup), "--manager-pid", str(g.manager.pid),
               "--label", label, "--out", out]
        if kind == PLANNER:
            cmd += ["--planner", "/dut"]
        timeout = seconds + args.warmup + 40
        try:
            r = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if r.returncode != 0 or not os.path.exists(out):
            return None
    with open(out) as f:
        rec = json.load(f)
    os.remove(out)
    if profile != "designed":
        rec["node"] += " " + profile
    if quiet:
        rec["node"] += " (log Warn)"
    return rec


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
                # The three graphs take turns, round after round, so that a spell of load on the
                # shared machine falls on all of them alike; each one's samples are pooled.
                rounds = {}
                for _ in range(args.rounds):
                    for kind, quiet, profile in CONTENDERS:
                        rec = run_case(args, env, kind, rate, markers, secs, label, quiet, profile)
                        if rec is not None:
                            rounds.setdefault((kind, quiet, profile), []).append(rec)
                for kind, quiet, profile in CONTENDERS:
                    if (kind, quiet, profile) not in rounds:
                        print("  %s at %d Hz with %d markers did not run" % (kind, rate, markers),
                              file=sys.stderr, flush=True)
                        continue
                    rec = pool(rounds[(kind, quiet, profile)])
                    records.append(rec)
                    lat = rec["latency_ms"]
                    print("  %-19s %4d markers %5d Hz: median %s ms, p99 %s ms, max %s ms, "
                          "manager CPU %.1f %%" % (rec["node"], markers, rate, ms(lat["median"]),
                                                   ms(lat["p99"]), ms(lat["max"]),
                                                   rec["manager_cpu_percent"]), flush=True)
    finally:
        stop(master)
    with open(os.path.join(args.out, "e2e.json"), "w") as f:
        json.dump(records, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
