#!/usr/bin/python3
"""Runs every arbolix benchmark of a built tree and prints the table.

Every Google Benchmark program of the package (found by its link to libbenchmark) writes its JSON
to OUT/<program>.json, the end-to-end run writes OUT/e2e.json, and bench_table.py turns them into
OUT/table.md, which is printed.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Extra arguments per program. Trunk extraction sizes and planning cycles run three times in
# random order, so that a burst of load on a shared machine does not fall on one case only.
REPEATED = ["--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"]
EXTRA = {
    "bench_stemfit_scaling": REPEATED,
    "bench_planner_cycle_scaling": REPEATED,
}


def links_benchmark(path):
    try:
        out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "libbenchmark" in out


def find(build, name):
    for sub in ("devel/lib/arbolix", "devel/lib"):
        p = os.path.join(build, sub, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="built catkin tree (release)")
    ap.add_argument("--out", required=True, help="folder for the raw results and the table")
    ap.add_argument("--skip-e2e", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    bindir = os.path.join(args.build, "devel/lib/arbolix")
    programs = sorted(p for p in os.listdir(bindir) if os.path.isfile(os.path.join(bindir, p))
                      and os.access(os.path.join(bindir, p), os.X_OK)
                      and links_benchmark(os.path.join(bindir, p)))
    failed = []
    for name in programs:
        print("== %s" % name, flush=True)
        cmd = [os.path.join(bindir, name), "--benchmark_out=%s" % os.path.join(args.out,
                                                                              name + ".json"),
               "--benchmark_out_format=json"] + EXTRA.get(name, [])
        if subprocess.run(cmd).returncode != 0:
            failed.append(name)

    if not args.skip_e2e:
        driver = find(args.build, "e2e_driver")
        print("== end to end through ROS", flush=True)
        if driver is None or subprocess.run(
                [sys.executable, os.path.join(HERE, "e2e", "run_e2e.py"), "--driver", driver,
                 "--out", args.out]).returncode != 0:
            failed.append("e2e")

    subprocess.run([sys.executable, os.path.join(HERE, "bench_table.py"), "--out", args.out])
    if failed:
        print("did not finish: %s" % ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
