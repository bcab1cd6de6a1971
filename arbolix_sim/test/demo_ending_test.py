#!/usr/bin/python3
"""How a demo ends: run_demo.sh closes every flight with the mission's report and one last line,
"demo: reached the goal ..." with exit status 0 or "demo: failed: ..." with exit status 1, prints
no roslaunch death message, and leaves no master behind. Short flights: one to a goal 5 m ahead,
one that times out after 2 s, and one kept up after its end (required:=false) until SIGINT."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RUN_DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "run_demo.sh")
LIMIT = 120.0  # s of wall-clock time per flight, far beyond a healthy one
REPORT_END = r"^=+$"
NUMBER = r"[0-9]+\.[0-9]+"
REACHED = (r"^demo: reached the goal after %s s of simulated time, path %s m, smallest clearance "
           r"%s m$" % (NUMBER, NUMBER, NUMBER))
TIMED_OUT = (r"^demo: failed: timed out after 2\.[0-9] s of simulated time, %s m short of the "
             r"goal \(path %s m, smallest clearance %s m\)$" % (NUMBER, NUMBER, NUMBER))
KEPT_UP = r"^demo: the flight is over; the graph stays up \(required:=false\) until Ctrl-C$"
ANSI = re.compile(r"\x1b\[[0-9;]*m")

# name, launch arguments, the output line after which the demo gets SIGINT (None: none), exit
# status, the last lines of the output
CASES = [
    ("reached", ["goal_x:=6"], None, 0, [REPORT_END, REACHED]),
    ("timeout", ["timeout:=2"], None, 1, [REPORT_END, TIMED_OUT]),
    ("kept up", ["timeout:=2", "required:=false"], KEPT_UP, 1, [REPORT_END, KEPT_UP, TIMED_OUT]),
]


def run_demo(out, args, interrupt_after):
    """Runs run_demo.sh in a session of its own; SIGINT to it once a line matches
    interrupt_after. Returns the exit status (None when it ran past LIMIT) and the output's
    lines without colours."""
    lines = []
    with subprocess.Popen(["bash", RUN_DEMO, out] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, start_new_session=True) as p:

        def read():
            for line in p.stdout:
                lines.append(ANSI.sub("", line.rstrip("\n")))
                if interrupt_after and re.match(interrupt_after, lines[-1]):
                    os.kill(p.pid, signal.SIGINT)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            p.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGINT)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
            stop_roslaunch(lines)
            return None, lines
        reader.join(10)
        return p.returncode, lines


def stop_roslaunch(lines):
    """SIGINT to the roslaunch of a demo that did not end (its log file is named after its
    process id), so that it does not fly on through the tests after this one."""
    for line in lines:
        m = re.search(r"logging to .*/roslaunch-.*-([0-9]+)\.log$", line)
        if m:
            try:
                os.kill(int(m.group(1)), signal.SIGINT)
            except ProcessLookupError:
                pass


def master_port(lines):
    for line in lines:
        m = re.search(r"ROS_MASTER_URI=http://[^:/]+:([0-9]+)", line)
        if m:
            return int(m.group(1))
    return None


class DemoEnding(unittest.TestCase):
    def test_the_last_line_and_exit_status_say_how_the_flight_ended(self):
        for name, args, interrupt_after, status, tail in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                t0 = time.monotonic()
                rc, lines = run_demo(out, args, interrupt_after)
                text = "\n".join(lines)
                sys.stderr.write("%s: exit %s after %.1f s\n" % (name, rc, time.monotonic() - t0))
                self.assertIsNotNone(rc, "%s: still running after %.0f s:\n%s" % (
                    name, LIMIT, text))
                self.assertEqual(rc, status, text)
                ending = [line for line in lines if line.strip()][-len(tail):]
                self.assertEqual(len(ending), len(tail), text)
                for pattern, line in zip(tail, ending):
                    self.assertRegex(line, pattern, text)
                self.assertNotIn("REQUIRED process", text)
                self.assertTrue(os.path.exists(os.path.join(out, "summary.json")))
                port = master_port(lines)
                self.assertIsNotNone(port, text)
                with socket.socket() as s:
                    self.assertNotEqual(s.connect_ex(("localhost", port)), 0,
                                        "%s: the master still answers on %d" % (name, port))


if __name__ == "__main__":
    unittest.main()
