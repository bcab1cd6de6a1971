#!/usr/bin/env python3
"""Runs a batch of flights on a Dask cluster: a local cluster of one-flight workers on this machine,
or the workers of a running scheduler (EVAL_SCHEDULER=tcp://host:8786), each in a built checkout.

Every flight is one task. On its worker it takes a ROS master port that no other flight on that
machine holds, flies into a folder of its own in the worker's directory and sends the folder's
files back as the task's result; this side writes them under the batch's output folder, so no
disk is shared. A worker that dies takes only its flights in progress with it: the scheduler runs
them again on a worker that lives, and each result says how many times its flight was started (the
flights announce their start to the scheduler's event log, which outlives the worker).
"""
import contextlib
import copy
import errno
import fcntl
import logging
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

# ROS master ports of the flights: below Linux's ephemeral range (32768 on), where roslaunch and
# the nodes take theirs, so a master never meets a node's port.
PORTS = (20000, 30000)
# Lock files, one per port in use, shared by every worker of one machine.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "arbolix-eval-ports")
# The scheduler's event topic on which a flight announces each of its starts.
STARTED = "arbolix-flight-started"
# Times a task is run again after it raised. A worker that dies is the scheduler's matter: a
# flight counts as failed once more than distributed.scheduler.allowed-failures (3) workers died
# flying it.
TASK_RETRIES = 1
# Seconds to wait for a remote scheduler to answer.
CONNECT_TIMEOUT = 30
HERE = os.path.dirname(os.path.realpath(__file__))


def port_free(port):
    """True when nothing listens on `port` (TCP, any address): the test binds it the way the ROS
    master does, with SO_REUSEADDR, so a port in TIME_WAIT counts as free."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


@contextlib.contextmanager
def master_port(rng=random, ports=PORTS, lock_dir=PORT_LOCKS, tries=500):
    """A master port for one flight, held until the block ends: its lock file is locked (flock,
    released by the kernel when the holder dies) and nothing listens on it. The lock keeps two
    flights of one machine from taking the same port between the test and the master's start;
    the test keeps a flight off a port that a master of a dead worker's flight still holds."""
    os.makedirs(lock_dir, exist_ok=True)
    with contextlib.suppress(OSError):
        os.chmod(lock_dir, 0o1777)  # several users' workers on one machine share the folder
    for _ in range(tries):
        port = rng.randrange(*ports)
        fd = os.open(os.path.join(lock_dir, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EAGAIN, errno.EACCES):
                continue
            raise
        if not port_free(port):
            os.close(fd)
            continue
        try:
            yield port
        finally:
            os.close(fd)
        return
    raise RuntimeError("no free ROS master port in %d-%d after %d tries" % (
        ports[0], ports[1] - 1, tries))


def with_parent(cmd):
    """`cmd` so that it gets SIGTERM when the thread that starts it dies: the flights of a worker
    that is killed shut down (roslaunch stops its nodes and its master, as on SIGINT) instead of
    flying on unseen and holding their ports. SIGTERM, since a worker started in the background
    of a script passes SIGINT on ignored. (A worker that dies in the instant between the fork
    and setpriv's call leaves that one flight to run its course.)"""
    return ["setpriv", "--pdeathsig", "TERM", "--"] + list(cmd)


def pack_folder(folder):
    """The regular files directly in `folder`, {name: bytes} (none when it does not exist)."""
    files = {}
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files[name] = f.read()
    return files


def unpack_folder(files, folder):
    """Writes `files` ({name: bytes}) into `folder`, whose earlier regular files go first, so a
    folder never mixes the files of two runs of its flight."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) or os.path.islink(path):
            os.remove(path)
    for name, data in files.items():
        if os.path.basename(name) != name or name in ("", ".", ".."):
            raise ValueError("not a file name: %r" % name)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def checkout_root():
    """The checkout whose arbolix_sim package this process's ROS environment finds (None when
    it finds none)."""
    try:
        import rospkg
        return os.path.dirname(os.path.realpath(rospkg.RosPack().get_path("arbolix_sim")))
    except Exception:
        return None


def checkout_revision(root):
    """The commit `root` has checked out, "+" added when it has changes (None outside git)."""
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=20)
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return None
    if head.returncode != 0:
        return None
    return head.stdout.strip() + ("+" if dirty.stdout.strip() else "")


def relocate(value, old_root, new_root):
    """A path under `old_root` moved under `new_root` (a launch argument "name:=path" keeps its
    name); anything else unchanged. The data files of a flight (the plot scan) lie at the same
    place in every checkout, not at the same absolute path on every machine."""
    if not isinstance(value, str) or not old_root or not new_root or old_root == new_root:
        return value
    name, sep, path = value.rpartition(":=")
    if path == old_root or path.startswith(old_root.rstrip(os.sep) + os.sep):
        return name + sep + new_root + path[len(old_root):]
    return value


def fly_task(fly, run, args, client_root):
    """One flight on a worker: `fly(run, args, port)` into a fresh folder of the worker's
    directory. Returns the flight's summary, its folder's files and where it ran."""
    import distributed
    worker = distributed.get_worker()
    host = socket.gethostname()
    worker.log_event(STARTED, {"key": worker.get_current_task(), "name": run["name"],
                               "worker": worker.address, "host": host})
    root = checkout_root()
    if root is None:
        raise RuntimeError("worker %s on %s finds no arbolix_sim package: start dask-worker in a "
                           "shell that has sourced the checkout's build/devel/setup.bash" % (
                               worker.address, host))
    run = dict(run, args={k: relocate(v, client_root, root) for k, v in run["args"].items()})
    args = copy.copy(args)
    args.launch_arg = [relocate(a, client_root, root) for a in args.launch_arg]
    args.out = tempfile.mkdtemp(prefix="flight-", dir=worker.local_directory)
    try:
        with master_port() as port:
            summary = fly(run, args, port)
        files = pack_folder(os.path.join(args.out, run["name"]))
    finally:
        shutil.rmtree(args.out, ignore_errors=True)
    return {"summary": summary, "files": files, "host": host, "worker": worker.address,
            "checkout": checkout_revision(root)}


def duration(seconds):
    """A time span for a person: seconds, minutes or hours and minutes."""
    if seconds < 90:
        return "%d s" % max(0, round(seconds))
    minutes = round(seconds / 60)
    if minutes < 90:
        return "%d min" % minutes
    return "%d h %02d min" % divmod(minutes, 60)


class Progress:
    """How far a batch has come: flights done, the share done and an estimate of the time left
    from the pace so far (flights done per wall second, any number of workers)."""

    def __init__(self, total, clock=time.time):
        self.total = total
        self.done = 0
        self.clock = clock
        self.t0 = clock()

    @property
    def elapsed(self):
        return self.clock() - self.t0

    def finished(self):
        self.done += 1

    def left(self):
        """Seconds left at the pace so far (None before the first flight has ended)."""
        if self.done == 0:
            return None
        return self.elapsed / self.done * (self.total - self.done)

    def text(self):
        """"37% done, about 12 min left" (the share rounded down, so 100% means all done)."""
        share = "%d%% done" % (100 * self.done // max(self.total, 1))
        left = self.left()
        if left is None or self.done == self.total:
            return share
        return "%s, about %s left" % (share, duration(left))


def failed_summary(run, error):
    """The summary of a flight whose task did not return: it failed to run."""
    return {"outcome": "failed to run", "sim_time": 0, "path_length": 0,
            "min_clearance": float("nan"), "min_point_clearance": None, "cell": run["cell"],
            "profile": run["profile"], "name": run["name"], "wall": 0.0, "error": error}


def register_by_value():
    """The code a task runs travels with the task: this module and every module loaded from
    beside it (the flight runner and what it calls), so a worker flies this checkout's runner
    without importing anything of ours."""
    import cloudpickle
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None)
        if name != "__main__" and path and os.path.dirname(os.path.realpath(path)) == HERE:
            cloudpickle.register_pickle_by_value(module)


@contextlib.contextmanager
def cluster_client(scheduler, jobs):
    """A client of the scheduler at `scheduler`, or of a local cluster of `jobs` one-thread
    workers (dashboard off, loopback only)."""
    import dask
    import distributed
    if scheduler:
        try:
            client = distributed.Client(scheduler, timeout=CONNECT_TIMEOUT)
        except (OSError, TimeoutError) as e:
            raise SystemExit("no Dask scheduler answers at %s: %s" % (scheduler, e))
        with client:
            yield client
        return
    # One flight per worker, the next one sent only when a worker is free: a worker lost takes
    # only its flight in progress with it. The scheduler's HTTP server (health checks) takes any
    # free port, not the dashboard's 8787 that another cluster may hold.
    with dask.config.set({"distributed.scheduler.worker-saturation": 1.0}):
        with distributed.LocalCluster(n_workers=jobs, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=None, memory_limit=0,
                                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                      silence_logs=logging.ERROR) as cluster:
            with distributed.Client(cluster) as client:
                yield client


def fly_all(runs, fly, args, jobs, scheduler="", report=None):
    """Flies every run of `runs` with `fly(run, args, port)` on the cluster and returns their
    summaries in the order of `runs`, each with "tries" (times its flight was started) and
    "host" (where it ran last). Each flight's files land in args.out/<name>. `report(summary,
    progress)` is called once per flight as it ends."""
    register_by_value()
    client_root = checkout_root()
    here = checkout_revision(client_root) if client_root else None
    lock = threading.Lock()
    starts = {}  # task key: starts seen so far
    batch = uuid.uuid4().hex[:8]  # keys of this batch only, on a scheduler others share
    keys = ["arbolix_flight-%s-%d" % (batch, i) for i in range(len(runs))]

    def started(event):
        msg = event[1]
        if msg.get("key") not in starts:
            return  # another batch's flight
        with lock:
            starts[msg["key"]] += 1
            if starts[msg["key"]] > 1:
                print("  %s starts again (try %d) on %s: its earlier try did not end" % (
                    msg["name"], starts[msg["key"]], msg["host"]), flush=True)

    import distributed
    with cluster_client(scheduler, jobs) as client:
        workers = client.scheduler_info()["workers"]
        where = scheduler or "a local cluster"
        if not workers:
            print("no workers at %s yet: waiting for the first" % where, flush=True)
        else:
            print("flying on %s: %d workers, %d flights at once" % (
                where, len(workers), sum(w["nthreads"] for w in workers.values())), flush=True)
        starts.update((k, 0) for k in keys)
        client.subscribe_topic(STARTED, started)
        futures = {}
        for i, run in enumerate(runs):
            f = client.submit(fly_task, fly, run, args, client_root, pure=False, key=keys[i],
                              retries=TASK_RETRIES)
            futures[f] = i
        progress = Progress(len(runs))
        results = [None] * len(runs)
        warned = set()
        for f in distributed.as_completed(futures):
            i = futures.pop(f)  # the result leaves the cluster's memory once written here
            run = runs[i]
            try:
                got = f.result()
            except Exception as e:
                got = {"summary": failed_summary(run, "%s: %s" % (type(e).__name__, e)),
                       "files": {"launch.log": ("the flight did not run: %s: %s\n" % (
                           type(e).__name__, e)).encode()}, "host": None, "checkout": here}
            unpack_folder(got["files"], os.path.join(args.out, run["name"]))
            if got["checkout"] != here and got["host"] not in warned:
                warned.add(got["host"])
                print("  warning: %s flies checkout %s, this one is %s" % (
                    got["host"], got["checkout"], here), flush=True)
            r = got["summary"]
            r.update(host=got["host"])
            results[i] = r
            with lock:
                progress.finished()
                r["tries"] = max(starts[keys[i]], 1)
                if report:
                    report(r, progress)
        # Every start is in the event log by now; the subscription may lag behind it.
        counts = dict.fromkeys(keys, 0)
        for _, msg in client.get_events(STARTED):
            if msg.get("key") in counts:
                counts[msg["key"]] += 1
        for key, r in zip(keys, results):
            r["tries"] = max(counts[key], r["tries"])
        client.unsubscribe_topic(STARTED)
    return results


def retried(results):
    """How many flights were started more than once."""
    return sum(r.get("tries", 1) > 1 for r in results)


def tries_text(r):
    """" (started 2 times)" for a flight that was run again, "" otherwise."""
    return " (started %d times)" % r["tries"] if r.get("tries", 1) > 1 else ""
