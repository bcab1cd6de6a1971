#!/usr/bin/python3
"""Fault test: hostile inputs to the running planner, standard and forest profile, under a
simulated clock. Markers with a negative, infinite or NaN diameter or a non-finite position are
not counted (the status says how many), and leave the histogram empty and the heading on the goal;
odometry quaternions that are not of unit norm give the yaw of their direction; goals and
odometry beyond 1e5 m are refused, while a leg just inside that limit keeps its 0.1 m steps in the
forest profile; when the clock goes back the histogram starts again at the new time."""
import math
import os
import sys
import threading
import time
import unittest

import rospy
import rostest
from rosgraph_msgs.msg import Clock

from arbolix.msg import PlannerStatus
from arbolix.srv import goOn
from mav_manager.srv import Vec4
from mrs_msgs.srv import TrackerTrajectorySrv, TrackerTrajectorySrvResponse
from nav_msgs.msg import Odometry
from visualization_msgs.msg import Marker, MarkerArray

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_helpers import wait_until  # noqa: E402

NAN = float("nan")
INF = float("inf")
TOO_FAR = "Target coordinates must be within 1e5 m; give goals and odometry in a local frame."
TURN_STEP = 0.26166666  # rad per point of a turn
# The yaw offset each profile adds to every set-point.
PLANNERS = {"/planner": 0.52, "/forest": 0.0}


class HeldClock:
    """Simulated time held at a settable value, on /clock at 50 Hz."""

    def __init__(self, start):
        self.now = start
        self.pub = rospy.Publisher("/clock", Clock, queue_size=10)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not rospy.is_shutdown():
            try:
                self.pub.publish(Clock(clock=rospy.Time.from_sec(self.now)))
            except rospy.ROSException:  # closed at shutdown
                return
            time.sleep(0.02)


class Endpoint:
    """One planner: its topics and services, its status messages, and the tracker service it
    calls, served here."""

    def __init__(self, ns):
        self.ns = ns
        self.lock = threading.Lock()
        self.statuses = []
        self.requests = []
        self.markers = rospy.Publisher(ns + "/marker_topic", MarkerArray, queue_size=100)
        self.odom = rospy.Publisher(ns + "/odometry_topic", Odometry, queue_size=100)
        self.status_sub = rospy.Subscriber(ns + "/status", PlannerStatus, self._status,
                                           queue_size=100)
        self.tracker = rospy.Service(ns + "/trajectory_topic", TrackerTrajectorySrv, self._track)
        rospy.wait_for_service(ns + "/goToPosition", timeout=30)
        self.go_to = rospy.ServiceProxy(ns + "/goToPosition", Vec4)
        self.go_on = rospy.ServiceProxy(ns + "/goOn", goOn)

    def _status(self, s):
        with self.lock:
            self.statuses.append(s)

    def _track(self, req):
        with self.lock:
            self.requests.append(req.trajectory_msg)
        return TrackerTrajectorySrvResponse(success=True, message="")

    def connected(self):
        return (self.markers.get_num_connections() > 0 and self.odom.get_num_connections() > 0
                and self.status_sub.get_num_connections() > 0)

    def cycle(self, markers, what):
        """Sends one marker message; returns the status of its cycle and the request it sent."""
        with self.lock:
            n_status, n_request = len(self.statuses), len(self.requests)
        self.markers.publish(markers)
        ok = wait_until(lambda: len(self.statuses) > n_status and
                        len(self.requests) > n_request, 10.0)
        if not ok:
            raise AssertionError("%s: no cycle for %s" % (self.ns, what))
        with self.lock:
            return self.statuses[-1], self.requests[-1]

    def send_odometry(self, x, y=0.0, z=2.0, q=(0.0, 0.0, 0.0, 1.0)):
        o = Odometry()
        o.pose.pose.position.x, o.pose.pose.position.y, o.pose.pose.position.z = x, y, z
        (o.pose.pose.orientation.x, o.pose.pose.orientation.y, o.pose.pose.orientation.z,
         o.pose.pose.orientation.w) = q
        self.odom.publish(o)
        # Odometry and markers come on two connections; the pose must be in before the cycle.
        time.sleep(0.3)


def markers(rows):
    arr = MarkerArray()
    for i, (x, y, d) in enumerate(rows):
        m = Marker()
        m.id = i
        m.type = Marker.CYLINDER
        m.pose.position.x, m.pose.position.y = x, y
        m.pose.orientation.w = 1.0
        m.scale.x = m.scale.y = d
        m.scale.z = 2.0
        arr.markers.append(m)
    return arr


def yaw_quaternion(yaw, norm=1.0):
    return (0.0, 0.0, norm * math.sin(yaw / 2), norm * math.cos(yaw / 2))


class HostilePlanner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clock = HeldClock(100.0)
        cls.planners = {ns: Endpoint(ns) for ns in PLANNERS}
        for p in cls.planners.values():
            assert wait_until(p.connected, 30), p.ns

    def start_at(self, t, goal=(10.0, 0.0, 2.0, 0.0)):
        """Holds the clock at t, puts every planner at the origin facing +x with the goal ahead,
        switches it on and cycles until its cycles are stamped t (from 8 s on after an earlier
        time, the first of them clears the histogram)."""
        self.clock.now = t
        for p in self.planners.values():
            p.send_odometry(0.0)
            self.assertTrue(p.go_to(list(goal)).success)
            self.assertEqual(p.go_on(1.0).result, "Switching program on")
            self.assertTrue(wait_until(lambda: abs(p.cycle(MarkerArray(), "settle")[0]
                                                   .header.stamp.to_sec() - t) < 1e-6, 10))

    def assert_clear(self, status, what):
        self.assertEqual(sum(status.histogram), 0, what)
        self.assertFalse(status.avoiding, what)
        # On the goal, which lies at bearing 0 (or 360).
        self.assertLess(min(abs(status.heading), abs(status.heading - 360.0)), 1e-3, what)

    def test_bad_markers_are_not_counted(self):
        self.start_at(120.0)
        bad = [(3.0, 0.0, -10.0), (3.0, 0.0, -1.6), (3.0, 0.0, -1e-3), (3.0, 0.0, INF),
               (3.0, 0.0, -INF), (3.0, 0.0, NAN), (NAN, 0.0, 0.5), (0.0, NAN, 0.5),
               (INF, 0.0, 0.5), (-INF, INF, 0.5)]
        for ns, p in self.planners.items():
            for row in bad:
                what = "%s %s" % (ns, row)
                status, _ = p.cycle(markers([row]), what)
                self.assertEqual(status.ignored_markers, 1, what)
                self.assert_clear(status, what)
            status, _ = p.cycle(markers(bad), ns + " all at once")
            self.assertEqual(status.ignored_markers, len(bad))
            self.assert_clear(status, ns + " all at once")
            # The same trunk with its true diameter blocks the way to the goal.
            status, _ = p.cycle(markers(bad + [(3.0, 0.0, 0.5)]), ns + " one good among them")
            self.assertEqual(status.ignored_markers, len(bad))
            self.assertGreater(sum(status.histogram), 0, ns)
            self.assertTrue(status.avoiding, ns)

    def test_far_coordinates_are_refused(self):
        self.start_at(140.0)
        for ns, p in self.planners.items():
            # A world frame at a UTM-like offset, the goal 10 m from the vehicle.
            for x0 in (1e6, 2e6, 3e6, 5e6, 9e6):
                res = p.go_to([x0 + 10.0, 0.0, 2.0, 0.0])
                self.assertFalse(res.success, (ns, x0))
                self.assertEqual(res.message, TOO_FAR)
            p.send_odometry(5e6)
            _, request = p.cycle(MarkerArray(), ns + " far odometry")
            # The request starts from the last good pose, at the origin (a turn in place there, or
            # with continuous legs the leg's first 0.1 m step).
            self.assertLess(abs(request.points[0].x), 0.11, ns)
            self.assertLess(max(abs(q.x) for q in request.points), 11.0, ns)

    def test_leg_just_inside_the_limit_keeps_its_steps(self):
        self.start_at(160.0)
        p = self.planners["/forest"]  # exact legs
        p.send_odometry(99990.0)
        self.assertTrue(p.go_to([100000.0, 0.0, 2.0, 0.0]).success)
        _, request = p.cycle(MarkerArray(), "leg at 99990 m")
        xs = [q.x for q in request.points]
        # The leg: the points up to where x stops growing (a turn to the goal's yaw follows).
        n = next((i for i in range(1, len(xs)) if xs[i] <= xs[i - 1]), len(xs))
        self.assertGreaterEqual(n, 99)
        for i, x in enumerate(xs[:n]):
            # float32 holds 99990 + 0.1 (i + 1) to 4 mm.
            self.assertLess(abs(x - (99990.0 + 0.1 * (i + 1))), 0.005, (i, x))
        self.assertLessEqual(max(q.x for q in request.points), 100000.005)

    def test_non_unit_quaternions_give_their_yaw(self):
        self.start_at(180.0)
        # Facing +y (yaw 90 degrees) with the goal along +x: the first set-point turns one step
        # from the vehicle's yaw toward the goal, plus the profile's offset.
        yaw = math.pi / 2
        for ns, p in self.planners.items():
            for norm in (1.0, 0.1, 0.5, 10.0, 1e3):
                p.send_odometry(0.0, q=yaw_quaternion(yaw, norm))
                _, request = p.cycle(MarkerArray(), "%s norm %g" % (ns, norm))
                first = request.points[0].yaw - PLANNERS[ns]
                self.assertAlmostEqual(first, yaw - TURN_STEP, 2, (ns, norm, first))
            # No rotation at all: the last good yaw stays.
            p.send_odometry(0.0, q=(0.0, 0.0, 0.0, 0.0))
            _, request = p.cycle(MarkerArray(), ns + " zero quaternion")
            self.assertAlmostEqual(request.points[0].yaw - PLANNERS[ns], yaw - TURN_STEP, 2)

    def test_zz_time_going_back_restarts_the_histogram(self):
        # Last: the clock ends at an earlier time than the other cases use.
        self.start_at(200.0)
        for ns, p in self.planners.items():
            for _ in range(3):
                status, _ = p.cycle(markers([(3.0, 0.0, 0.5)]), ns + " before the jump")
            self.assertTrue(status.avoiding, ns)
        self.clock.now = 10.0
        for ns, p in self.planners.items():
            self.assertTrue(wait_until(lambda: abs(p.cycle(MarkerArray(), "after the jump")[0]
                                                   .header.stamp.to_sec() - 10.0) < 1e-6, 10))
            status = p.statuses[-1]
            self.assertAlmostEqual(status.last_reset.to_sec(), 10.0, 6, ns)
            self.assert_clear(status, ns + " after the jump")


if __name__ == "__main__":
    rospy.init_node("hostile_planner_test")
    rostest.rosrun("arbolix", "hostile_planner", HostilePlanner)
