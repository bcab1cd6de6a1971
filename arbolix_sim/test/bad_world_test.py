#!/usr/bin/python3
"""A demo whose world cannot be built fails fast: run_demo.sh with a plot scan that does not exist
exits non-zero within a minute, its output holds the simulator's FATAL line and ends with the
line that says the flight gave no report."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

RUN_DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "run_demo.sh")
LIMIT = 60.0  # s of wall-clock time


class BadWorld(unittest.TestCase):
    def test_missing_stand_cloud_ends_the_demo_with_the_fatal_line(self):
        with tempfile.TemporaryDirectory() as out:
            t0 = time.monotonic()
            try:
                p = subprocess.run(
                    ["bash", RUN_DEMO, out, "world:=stand", "stand_cloud:=/nonexistent.pcd"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=LIMIT,
                    start_new_session=True)
            except subprocess.TimeoutExpired as e:
                self.fail("the demo still ran after %.0f s:\n%s" % (LIMIT, e.stdout))
            elapsed = time.monotonic() - t0
            sys.stderr.write("bad world: exit %d after %.1f s\n" % (p.returncode, elapsed))
            self.assertNotEqual(p.returncode, 0, p.stdout)
            self.assertRegex(p.stdout, r"FATAL.*forest_sim: cannot open /nonexistent\.pcd")
            self.assertRegex(p.stdout.rstrip().splitlines()[-1],
                             r"^demo: failed: the flight ended without a report")
            self.assertFalse(os.path.exists(os.path.join(out, "summary.json")))


if __name__ == "__main__":
    unittest.main()
