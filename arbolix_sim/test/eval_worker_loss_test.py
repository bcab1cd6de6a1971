#!/usr/bin/python3
"""A batch of short flights through a Dask scheduler and two workers on loopback, one worker
killed (SIGKILL, nanny and all) while it flies: every flight is in the results and the table
exactly once, the killed worker's flight was started again and its files came back, the table's
note counts the flights started again, every finished flight printed one progress line, and the
killed worker's flight did not fly on without it (its mission was interrupted)."""
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import distributed

HERE = os.path.dirname(os.path.abspath(__file__))
FLIGHT_EVAL = os.path.join(HERE, "..", "scripts", "flight_eval.py")
LIMIT = 900.0  # s of wall-clock time for the whole batch, far beyond a healthy one
WAIT = 120.0  # s to wait for a server to come up or a process to end
PROFILES = ["designed", "forest"]
HEADINGS = [0, 120, 240]
# Six flights of 8 m, at most 20 s of simulated time each.
EVAL_ARGS = ["--profiles", ",".join(PROFILES), "--worlds", "generated", "--densities", "300",
             "--rates", "2", "--headings", ",".join(map(str, HEADINGS)), "--seeds", "1",
             "--first-seed", "4", "--route-length", "8", "--area", "16", "--timeout", "20"]
NAMES = sorted("%s_d300_r2_h%d_s4" % (p, h) for p in PROFILES for h in HEADINGS)


def start(cmd, log):
    """`cmd` in a session of its own (its group ends with it), output to the file `log`."""
    with open(log, "w") as f:
        return subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)


def stop(p):
    """Ends the process group of `p` (SIGTERM, then SIGKILL)."""
    if p.poll() is None:
        with_group(p, signal.SIGTERM)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            with_group(p, signal.SIGKILL)
            p.wait()


def with_group(p, sig):
    try:
        os.killpg(p.pid, sig)
    except ProcessLookupError:
        pass


def flights_in(folder):
    """{pid: flight name} of the flights (roslaunch and its setpriv) writing under `folder`."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        for a in argv:
            if a.startswith("output:=" + folder):
                found[int(pid)] = os.path.basename(a.rstrip("/"))
    return found


def wait_for(condition, what):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        got = condition()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError("gave up waiting for " + what)


class WorkerLoss(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="eval-loss-")
        self.procs = []
        self.scheduler = self.spawn("scheduler", [
            "/usr/bin/dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
            "--dashboard-address", "127.0.0.1:0"])
        log = os.path.join(self.tmp, "scheduler.log")
        self.address = wait_for(lambda: self.scheduler_address(log), "the scheduler's address")
        self.workers = []
        for name in ("a", "b"):
            folder = os.path.join(self.tmp, name)
            os.makedirs(folder)
            self.workers.append((self.spawn(name, [
                "/usr/bin/dask-worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
                "--nworkers", "1", "--no-dashboard", "--local-directory", folder,
                "--death-timeout", "60"]), folder))
        with distributed.Client(self.address, timeout=WAIT) as client:
            client.wait_for_workers(2, timeout=WAIT)

    def tearDown(self):
        for p in reversed(self.procs):
            stop(p)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn(self, name, cmd):
        p = start(cmd, os.path.join(self.tmp, name + ".log"))
        self.procs.append(p)
        return p

    @staticmethod
    def scheduler_address(log):
        with open(log) as f:
            m = re.search(r"Scheduler at:\s+(tcp://127\.0\.0\.1:\d+)", f.read())
        return m.group(1) if m else None

    def test_a_killed_worker_loses_only_its_flight_in_progress(self):
        out = os.path.join(self.tmp, "eval")
        lines = []
        batch = subprocess.Popen(
            [sys.executable, FLIGHT_EVAL, "--scheduler", self.address, "--out", out] + EVAL_ARGS,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.procs.append(batch)
        reader = threading.Thread(target=lambda: lines.extend(batch.stdout), daemon=True)
        reader.start()

        # Worker a dies once its flight has started writing its log.
        victim, folder = self.workers[0]

        def flying():
            for name in flights_in(folder).values():
                for root, _, files in os.walk(folder):
                    if os.path.basename(root) == name and "launch.log" in files and \
                            os.path.getsize(os.path.join(root, "launch.log")) > 0:
                        return name
            return None

        killed = wait_for(flying, "a flight on worker a")
        with_group(victim, signal.SIGKILL)
        victim.wait()

        try:
            batch.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            with_group(batch, signal.SIGKILL)
            self.fail("the batch did not end; its output:\n" + "".join(lines))
        reader.join(timeout=WAIT)
        batch.stdout.close()
        output = "".join(lines)
        self.assertEqual(batch.returncode, 0, output)

        with open(os.path.join(out, "results.json")) as f:
            results = json.load(f)
        self.assertEqual(sorted(collections.Counter(r["name"] for r in results).items()),
                         [(n, 1) for n in NAMES], output)
        by_name = {r["name"]: r for r in results}
        self.assertIn(killed, by_name)
        self.assertGreaterEqual(by_name[killed]["tries"], 2, output)
        for name in NAMES:
            with self.subTest(flight=name):
                files = os.listdir(os.path.join(out, name))
                self.assertIn("summary.json", files)
                self.assertIn("launch.log", files)
                self.assertNotEqual(by_name[name]["outcome"], "failed to run", output)

        # The table: one row per heading with one flight per profile, the world's row with all.
        with open(os.path.join(out, "table.md")) as f:
            table = f.read()
        # The flights' table comes first; the trunk maps' table of the same rows follows it.
        flights = table.split("\n\n")[0]
        rows = [line.split("|")[1:-1] for line in flights.splitlines() if line.startswith("| ")]
        reached = lambda row: [c.strip() for c in row[5::9]]  # noqa: E731
        cells = [r for r in rows if r[0].strip() == "generated"]
        self.assertEqual(sorted(float(r[4]) for r in cells), HEADINGS, table)
        for r in cells:
            self.assertEqual([c.split("/")[1] for c in reached(r)], ["1"] * len(PROFILES), table)
        total = [r for r in rows if r[0].strip() == "**all generated**"]
        self.assertEqual(len(total), 1, table)
        self.assertEqual([c.split("/")[1] for c in reached(total[0])], ["3"] * len(PROFILES))
        retried = sum(r["tries"] > 1 for r in results)
        self.assertIn("; %d flight%s started again after a first try that did not end" % (
            retried, "s" if retried > 1 else ""), table)

        progress = [line for line in lines if re.match(r"^\[\s*\d+/%d " % len(NAMES), line)]
        self.assertEqual(len(progress), len(NAMES), output)
        self.assertIn("100% done", progress[-1])
        self.assertTrue(any(killed in line and "started %d times" % by_name[killed]["tries"]
                            in line for line in progress), output)

        # The killed worker's flight shut down without it: its mission was interrupted (the
        # summary it leaves, if any, says so) rather than flying on to its end.
        wait_for(lambda: not flights_in(folder), "the killed worker's flight to end")
        for root, _, files in os.walk(folder):
            if os.path.basename(root) == killed and "summary.json" in files:
                with open(os.path.join(root, "summary.json")) as f:
                    self.assertEqual(json.load(f)["outcome"], "interrupted")


if __name__ == "__main__":
    unittest.main()
