#!/usr/bin/python3
"""The evaluation's cluster runner without flights: master ports that no other flight and no
listener holds, data paths moved into the worker's checkout, a flight's files there and back,
the progress text, flights that end with the process that started them, and a batch of stand-in
flights on a local Dask cluster (files back, order kept, a flight that raises run again and then
counted as failed to run, a scheduler that does not answer)."""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import eval_cluster  # noqa: E402

WAIT = 30.0  # s to wait for a process to end, far beyond what it takes


class Ports:
    """A stand-in for random: randrange returns the given ports in turn."""

    def __init__(self, *ports):
        self.ports = list(ports)

    def randrange(self, low, high):
        return self.ports.pop(0)


def unused_port():
    """A port nothing listens on now (the kernel's choice for a socket that is then closed)."""
    s = socket.socket()
    s.bind(("", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class MasterPort(unittest.TestCase):
    def setUp(self):
        self.locks = tempfile.mkdtemp(prefix="eval-ports-")
        self.listener = socket.socket()
        self.listener.bind(("", 0))
        self.listener.listen()
        self.busy = self.listener.getsockname()[1]
        self.free = unused_port()
        self.other = unused_port()

    def tearDown(self):
        self.listener.close()

    def port(self, *ports, tries=10):
        return eval_cluster.master_port(Ports(*ports), lock_dir=self.locks, tries=tries)

    def test_a_port_with_a_listener_is_skipped(self):
        with self.port(self.busy, self.free) as port:
            self.assertEqual(port, self.free)

    def test_a_port_another_flight_holds_is_skipped_until_it_ends(self):
        with self.port(self.free) as held:
            with self.port(held, self.other) as port:
                self.assertEqual(port, self.other)
        with self.port(self.free) as port:
            self.assertEqual(port, self.free)

    def test_no_free_port_is_an_error(self):
        with self.assertRaisesRegex(RuntimeError, "no free ROS master port"):
            with self.port(self.busy, self.busy, self.busy, tries=3):
                pass


class Relocate(unittest.TestCase):
    def test_paths_under_the_old_checkout_move(self):
        old, new = "/home/a/arbolix", "/srv/b/arbolix"
        cases = [
            ("/home/a/arbolix/data/pine_plot.pcd", "/srv/b/arbolix/data/pine_plot.pcd"),
            ("stand_cloud:=/home/a/arbolix/data/x.pcd", "stand_cloud:=/srv/b/arbolix/data/x.pcd"),
            ("/home/a/arbolix", "/srv/b/arbolix"),
            # Only whole folder names: a sibling whose name starts the same stays.
            ("/home/a/arbolix2/data/x.pcd", "/home/a/arbolix2/data/x.pcd"),
            ("relative/data/x.pcd", "relative/data/x.pcd"),
            ("seed:=3", "seed:=3"),
            (3, 3),
            (None, None),
        ]
        for value, moved in cases:
            with self.subTest(value=value):
                self.assertEqual(eval_cluster.relocate(value, old, new), moved)

    def test_nothing_moves_without_two_different_roots(self):
        path = "/home/a/arbolix/data/x.pcd"
        for old, new in (("/home/a/arbolix", "/home/a/arbolix"), (None, "/srv"),
                         ("/home/a/arbolix", None)):
            with self.subTest(old=old, new=new):
                self.assertEqual(eval_cluster.relocate(path, old, new), path)


class Folders(unittest.TestCase):
    def test_files_go_and_come_back_whole(self):
        src = tempfile.mkdtemp(prefix="eval-src-")
        files = {"summary.json": b'{"outcome": "reached"}', "flight.png": bytes(range(256)) * 40,
                 "launch.log": b""}
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(src, "sub"))  # folders are not part of a flight's files
        packed = eval_cluster.pack_folder(src)
        self.assertEqual(packed, files)

        dst = os.path.join(tempfile.mkdtemp(prefix="eval-dst-"), "flight")
        os.makedirs(dst)
        with open(os.path.join(dst, "flight.png"), "wb") as f:
            f.write(b"an earlier run's picture")
        with open(os.path.join(dst, "summary.json"), "wb") as f:
            f.write(b"an earlier run's summary")
        eval_cluster.unpack_folder({"launch.log": b"this run"}, dst)
        self.assertEqual(eval_cluster.pack_folder(dst), {"launch.log": b"this run"})
        eval_cluster.unpack_folder(packed, dst)
        self.assertEqual(eval_cluster.pack_folder(dst), files)

    def test_a_missing_folder_packs_to_nothing(self):
        self.assertEqual(eval_cluster.pack_folder("/nonexistent/flight"), {})

    def test_names_that_leave_the_folder_are_refused(self):
        dst = tempfile.mkdtemp(prefix="eval-dst-")
        for name in ("../escape", "sub/file", "", "..", "/etc/x"):
            with self.subTest(name=name):
                with self.assertRaises(ValueError):
                    eval_cluster.unpack_folder({name: b"x"}, dst)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(dst), "escape")))


class ProgressText(unittest.TestCase):
    def test_share_done_and_time_left(self):
        # total flights, flights done, wall seconds so far, text
        cases = [
            (4, 0, 0.0, "0% done"),
            (4, 1, 10.0, "25% done, about 30 s left"),
            (3, 1, 10.0, "33% done, about 20 s left"),
            (3, 2, 10.0, "66% done, about 5 s left"),
            (4, 4, 40.0, "100% done"),
            (100, 10, 600.0, "10% done, about 1 h 30 min left"),
            (100, 10, 530.0, "10% done, about 80 min left"),
            (100, 1, 60.0, "1% done, about 1 h 39 min left"),
            (2, 1, 7199.0, "50% done, about 2 h 00 min left"),
        ]
        for total, done, elapsed, text in cases:
            with self.subTest(total=total, done=done, elapsed=elapsed):
                now = [100.0]
                p = eval_cluster.Progress(total, clock=lambda: now[0])
                for _ in range(done):
                    p.finished()
                now[0] += elapsed
                self.assertEqual(p.text(), text)

    def test_durations(self):
        for seconds, text in ((0, "0 s"), (-3, "0 s"), (89, "89 s"), (90, "2 min"),
                              (5369, "89 min"), (5400, "1 h 30 min"), (7199, "2 h 00 min")):
            with self.subTest(seconds=seconds):
                self.assertEqual(eval_cluster.duration(seconds), text)


def gone(pid):
    """True once `pid` has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def argv0(pid):
    """The program name `pid` runs (None once it has ended)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode() or None
    except FileNotFoundError:
        return None


class WithParent(unittest.TestCase):
    def test_a_flight_ends_when_its_starter_is_killed(self):
        # The starter runs the child from a thread, as a worker does, and is then killed.
        starter = subprocess.Popen([sys.executable, "-c", """
import subprocess, sys, threading, time
sys.path.insert(0, sys.argv[1])
import eval_cluster
def start():
    p = subprocess.Popen(eval_cluster.with_parent(["sleep", "600"]), start_new_session=True)
    print(p.pid, flush=True)
    p.wait()
threading.Thread(target=start).start()
time.sleep(600)
""", os.path.join(HERE, "..", "scripts")], stdout=subprocess.PIPE, text=True)
        child = int(starter.stdout.readline())
        starter.stdout.close()
        try:
            # setpriv has set the signal once it has become sleep.
            deadline = time.time() + WAIT
            while argv0(child) != "sleep" and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(argv0(child), "sleep")
            starter.send_signal(signal.SIGKILL)
            starter.wait()
            deadline = time.time() + WAIT
            while not gone(child) and time.time() < deadline:
                time.sleep(0.1)
            self.assertTrue(gone(child), "the child outlived the process that started it")
        finally:
            if not gone(child):
                os.kill(child, signal.SIGKILL)


def stand_in_fly(run, args, port):
    """A flight that writes what a real one writes, or raises when its run asks for it."""
    if run["args"].get("fail"):
        raise RuntimeError("roslaunch is not installed here")
    out = os.path.join(args.out, run["name"])
    os.makedirs(out)
    with open(os.path.join(out, "summary.json"), "w") as f:
        f.write('{"outcome": "reached"}')
    with open(os.path.join(out, "flight.png"), "wb") as f:
        f.write(bytes(range(256)) * 100)
    return {"outcome": "reached", "sim_time": 1.0, "path_length": 2.0, "min_clearance": 1.5,
            "min_point_clearance": None, "cell": run["cell"], "profile": run["profile"],
            "name": run["name"], "wall": 0.1, "port": port}


class LocalBatch(unittest.TestCase):
    def test_every_flight_comes_back_once_in_order(self):
        runs = [{"name": "flight%d" % i, "cell": ["generated", 300, 2, 0], "profile": "forest",
                 "args": {"seed": i, "fail": i == 3}} for i in range(6)]
        out = tempfile.mkdtemp(prefix="eval-out-")
        os.makedirs(os.path.join(out, "flight3"))
        with open(os.path.join(out, "flight3", "summary.json"), "w") as f:
            f.write('{"outcome": "reached"}')  # an earlier batch's: it must not stay
        args = argparse.Namespace(out=out, launch_arg=[])
        reports = []
        results = eval_cluster.fly_all(runs, stand_in_fly, args, 2, "",
                                       lambda r, p: reports.append((r["name"], p.done)))

        self.assertEqual([r["name"] for r in results], [r["name"] for r in runs])
        self.assertEqual(sorted(n for n, _ in reports), sorted(r["name"] for r in runs))
        self.assertEqual(sorted(d for _, d in reports), list(range(1, 7)))
        for run, r in zip(runs, results):
            with self.subTest(flight=run["name"]):
                files = eval_cluster.pack_folder(os.path.join(out, run["name"]))
                if run["args"]["fail"]:
                    self.assertEqual(r["outcome"], "failed to run")
                    self.assertIn("roslaunch is not installed here", r["error"])
                    self.assertEqual(r["tries"], eval_cluster.TASK_RETRIES + 1)
                    self.assertEqual(list(files), ["launch.log"])
                    self.assertIn(b"roslaunch is not installed here", files["launch.log"])
                else:
                    self.assertEqual(r["outcome"], "reached")
                    self.assertEqual(r["tries"], 1)
                    self.assertIn(r["port"], range(*eval_cluster.PORTS))
                    self.assertEqual(files, {"summary.json": b'{"outcome": "reached"}',
                                             "flight.png": bytes(range(256)) * 100})
        self.assertEqual(eval_cluster.retried(results), 1)

    def test_a_scheduler_that_does_not_answer_stops_the_batch(self):
        eval_cluster.CONNECT_TIMEOUT = 3
        args = argparse.Namespace(out=tempfile.mkdtemp(prefix="eval-out-"), launch_arg=[])
        with self.assertRaisesRegex(SystemExit, "no Dask scheduler answers at tcp://127.0.0.1:"):
            eval_cluster.fly_all([], stand_in_fly, args, 1, "tcp://127.0.0.1:%d" % unused_port())


if __name__ == "__main__":
    unittest.main()
