"""Shared pieces of the planner fault tests: the planner's endpoints, a recorder of what it
publishes and what a tracker receives, starting and killing tracker processes, the resident
memory of a node's process, and the test case base that sets all of it up."""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import rosgraph
import rospy
from xmlrpc.client import ServerProxy

from arbolix.srv import goOn
from mav_manager.srv import Vec4
from mrs_msgs.msg import TrackerTrajectory
from nav_msgs.msg import Odometry
from visualization_msgs.msg import Marker, MarkerArray

PLANNER = "/planner"
TRACKER_SERVICE = PLANNER + "/trajectory_topic"
HERE = os.path.dirname(os.path.abspath(__file__))

# The largest trajectory the planner can send: two turns of at most 101 points around a straight
# leg capped at 100000 steps.
MAX_TRAJECTORY = 101 + 100000 + 101


def wait_until(cond, timeout, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


class Recorder:
    """Collects the planner's arrows and the requests that tracker processes report."""

    def __init__(self):
        self.lock = threading.Lock()
        self.arrows = []  # (wall time, Marker)
        self.requests = []  # (wall time, TrackerTrajectory)
        self.arrow_sub = rospy.Subscriber(PLANNER + "/output_mesh", Marker, self._arrow,
                                          queue_size=1000)
        self.request_sub = rospy.Subscriber("/tracker/received", TrackerTrajectory,
                                            self._request, queue_size=1000)

    def _arrow(self, m):
        with self.lock:
            self.arrows.append((time.time(), m))

    def _request(self, t):
        with self.lock:
            self.requests.append((time.time(), t))

    def cycles(self):
        """Planning cycles seen: the target arrow (id 1) closes every cycle."""
        with self.lock:
            return sum(1 for _, m in self.arrows if m.id == 1)

    def request_count(self):
        with self.lock:
            return len(self.requests)

    def snapshot(self):
        with self.lock:
            return list(self.arrows), list(self.requests)


class Planner:
    """Publishers and service proxies for the planner's private endpoints."""

    def __init__(self):
        self.markers = rospy.Publisher(PLANNER + "/marker_topic", MarkerArray, queue_size=1000)
        self.odom = rospy.Publisher(PLANNER + "/odometry_topic", Odometry, queue_size=1000)
        rospy.wait_for_service(PLANNER + "/goToPosition", timeout=30)
        rospy.wait_for_service(PLANNER + "/goOn", timeout=30)
        self.go_to = rospy.ServiceProxy(PLANNER + "/goToPosition", Vec4)
        self.go_on = rospy.ServiceProxy(PLANNER + "/goOn", goOn)

    def wait_connected(self):
        return wait_until(lambda: self.markers.get_num_connections() > 0 and
                          self.odom.get_num_connections() > 0, 20)

    def switch_on(self, goal=(5.0, 0.0, 2.0, 0.0)):
        self.go_to(list(goal))
        return self.go_on(1.0).result


def marker_array(positions, diameter=0.5, action=0):
    arr = MarkerArray()
    for i, (x, y) in enumerate(positions):
        m = Marker()
        m.id = i
        m.type = Marker.CYLINDER
        m.action = action
        m.pose.position.x = x
        m.pose.position.y = y
        m.pose.orientation.w = 1.0
        m.scale.x = diameter
        m.scale.y = diameter
        m.scale.z = 2.0
        arr.markers.append(m)
    return arr


def odometry(x, y=0.0, z=2.0, q=(0.0, 0.0, 0.0, 1.0)):
    o = Odometry()
    o.pose.pose.position.x = x
    o.pose.pose.position.y = y
    o.pose.pose.position.z = z
    (o.pose.pose.orientation.x, o.pose.pose.orientation.y, o.pose.pose.orientation.z,
     o.pose.pose.orientation.w) = q
    return o


def start_tracker(recorder, delay=0.0):
    """A tracker process that serves the planner's trajectory_topic, once the recorder hears it."""
    args = [sys.executable, os.path.join(HERE, "fake_tracker.py"), "__name:=tracker",
            "~trajectory:=" + TRACKER_SERVICE, "_delay:=%f" % delay]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rospy.wait_for_service(TRACKER_SERVICE, timeout=30)
    if not wait_until(lambda: recorder.request_sub.get_num_connections() > 0, 20):
        raise RuntimeError("the tracker's request echo never connected")
    return proc


def kill(proc):
    """SIGKILL: the tracker dies without unregistering its service."""
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def node_pid(name):
    master = rosgraph.Master("/fault_test")
    return ServerProxy(master.lookupNode(name)).getPid("/fault_test")[2]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


class PlannerFaultTest(unittest.TestCase):
    """Base of the planner fault tests. setUp makes the recorder (self.rec) and the planner's
    endpoints (self.planner) and waits until the planner hears both publishers and the recorder
    its arrows; then it starts a tracker process (self.tracker) that answers after TRACKER_DELAY
    seconds, none when that is None, and switches the planner on when SWITCH_ON is set. tearDown
    kills the tracker if it still runs."""

    TRACKER_DELAY = None
    SWITCH_ON = False

    def setUp(self):
        self.rec = Recorder()
        self.planner = Planner()
        self.assertTrue(self.planner.wait_connected())
        self.assertTrue(wait_until(lambda: self.rec.arrow_sub.get_num_connections() > 0, 20))
        self.tracker = None
        if self.TRACKER_DELAY is not None:
            self.tracker = start_tracker(self.rec, delay=self.TRACKER_DELAY)
        if self.SWITCH_ON:
            self.assertEqual(self.planner.switch_on(), "Switching program on")

    def tearDown(self):
        if self.tracker is not None and self.tracker.poll() is None:
            kill(self.tracker)
