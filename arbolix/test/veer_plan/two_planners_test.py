#!/usr/bin/python3
"""Two planners in one manager: each answers only its own goal, switch, odometry and markers,
keeps a histogram of its own, and goes on working when the other one is unloaded."""
import math
import subprocess
import sys
import threading
import time
import unittest

import rosgraph
import rospy
import rostest

from arbolix.srv import goOn
from mav_manager.srv import Vec4
from mrs_msgs.srv import TrackerTrajectorySrv, TrackerTrajectorySrvResponse
from nav_msgs.msg import Odometry
from visualization_msgs.msg import Marker, MarkerArray

NO_TARGET = "Havent received target yet"
ON = "Switching program on"
OFF = "Switching program off"


def wait_until(cond, timeout, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def obstacles(positions):
    arr = MarkerArray()
    for i, (x, y) in enumerate(positions):
        m = Marker()
        m.id = i
        m.type = Marker.CYLINDER
        m.pose.position.x = x
        m.pose.position.y = y
        m.pose.orientation.w = 1.0
        m.scale.x = m.scale.y = 0.5
        m.scale.z = 2.0
        arr.markers.append(m)
    return arr


def odometry(x, y, z):
    o = Odometry()
    o.pose.pose.position.x = x
    o.pose.pose.position.y = y
    o.pose.pose.position.z = z
    o.pose.pose.orientation.w = 1.0
    return o


class Side:
    """One planner's endpoints under /<name>/, a tracker serving its client and a record of what
    reaches the tracker and the arrow topic."""

    def __init__(self, name):
        ns = "/" + name + "/"
        self.lock = threading.Lock()
        self.requests = []
        self.arrows = []
        self.tracker = rospy.Service(ns + "tracker/set_trajectory", TrackerTrajectorySrv,
                                     self._request)
        self.arrow_sub = rospy.Subscriber(ns + "arrows", Marker, self._arrow, queue_size=100)
        self.markers = rospy.Publisher(ns + "obstacles", MarkerArray, queue_size=10)
        self.odom = rospy.Publisher(ns + "odom", Odometry, queue_size=10)
        rospy.wait_for_service(ns + "goToPosition", timeout=30)
        rospy.wait_for_service(ns + "goOn", timeout=30)
        self.go_to = rospy.ServiceProxy(ns + "goToPosition", Vec4)
        self.go_on = rospy.ServiceProxy(ns + "goOn", goOn)

    def _request(self, req):
        with self.lock:
            self.requests.append(req.trajectory_msg)
        return TrackerTrajectorySrvResponse(success=True, message="ok")

    def _arrow(self, m):
        with self.lock:
            self.arrows.append(m)

    def connected(self):
        return (self.markers.get_num_connections() > 0 and self.odom.get_num_connections() > 0
                and self.arrow_sub.get_num_connections() > 0)

    def counts(self):
        with self.lock:
            return len(self.requests), len(self.arrows)

    def clear(self):
        with self.lock:
            self.requests = []
            self.arrows = []

    def last_cycle(self):
        """The heading and target arrows of the latest complete cycle."""
        with self.lock:
            for i in range(len(self.arrows) - 1, 0, -1):
                if self.arrows[i].id == 1 and self.arrows[i - 1].id == 0:
                    return self.arrows[i - 1], self.arrows[i]
        return None

    def send_until_answered(self, arr, timeout=10.0):
        """Publishes arr until a cycle has reached both the tracker and the arrow topic."""
        end = time.time() + timeout
        while time.time() < end:
            self.markers.publish(arr)
            if wait_until(lambda: all(n > 0 for n in self.counts()) and self.last_cycle(), 0.5):
                return True
        return False


def heading_degrees(arrow):
    a, b = arrow.points
    return math.degrees(math.atan2(b.y - a.y, b.x - a.x))


class TwoPlanners(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = Side("a")
        cls.b = Side("b")
        for side in (cls.a, cls.b):
            assert wait_until(side.connected, 20)

    def quiet(self, side, seconds=1.0):
        """Nothing reaches side's tracker or arrow topic for the given time."""
        time.sleep(seconds)
        return side.counts() == (0, 0)

    def test_1_each_answers_only_its_own(self):
        a, b = self.a, self.b
        # Goal and switch: A's goal does not make B switchable.
        self.assertEqual(a.go_on(1.0).result, NO_TARGET)
        self.assertTrue(a.go_to([10.0, 0.0, 2.0, 0.0]).success)
        self.assertEqual(a.go_on(1.0).result, ON)
        self.assertEqual(b.go_on(1.0).result, NO_TARGET)

        # Odometry for A only; an obstacle straight ahead of A.
        for _ in range(5):
            a.odom.publish(odometry(1.0, 0.0, 2.0))
            time.sleep(0.05)
        a.clear()
        b.clear()
        self.assertTrue(a.send_until_answered(obstacles([(3.0, 0.0)])))
        heading, target = a.last_cycle()
        self.assertAlmostEqual(heading.points[0].x, 1.0, places=5)  # A's own odometry
        self.assertAlmostEqual(heading_degrees(heading), 60.0, delta=0.5)  # avoided the obstacle
        self.assertAlmostEqual(target.points[0].x, 10.0, places=5)
        self.assertTrue(self.quiet(b))  # B is off: it saw nothing and sent nothing

        # B gets the same goal and is switched on; A is switched off.
        self.assertTrue(b.go_to([10.0, 0.0, 2.0, 0.0]).success)
        self.assertEqual(b.go_on(1.0).result, ON)
        self.assertEqual(a.go_on(0.0).result, OFF)
        a.clear()
        b.clear()
        self.assertTrue(b.send_until_answered(MarkerArray()))
        heading, target = b.last_cycle()
        # B has neither A's odometry nor A's obstacle: from its own (0, 0, 0) straight to the goal.
        self.assertEqual((heading.points[0].x, heading.points[0].y, heading.points[0].z),
                         (0.0, 0.0, 0.0))
        self.assertAlmostEqual(heading_degrees(heading), 0.0, delta=0.5)
        self.assertAlmostEqual(target.points[0].x, 10.0, places=5)
        self.assertTrue(self.quiet(a))

        # Markers for A while A is off reach nobody.
        b.clear()
        for _ in range(5):
            a.markers.publish(obstacles([(3.0, 0.0)]))
            time.sleep(0.1)
        self.assertTrue(self.quiet(a, 0.5))
        self.assertTrue(self.quiet(b, 0.0))

    def test_2_unloading_one_leaves_the_other(self):
        a, b = self.a, self.b
        self.assertTrue(a.go_to([0.0, 5.0, 2.0, 0.0]).success)
        self.assertEqual(a.go_on(1.0).result, ON)
        self.assertTrue(b.go_to([0.0, -5.0, 2.0, 0.0]).success)
        self.assertEqual(b.go_on(1.0).result, ON)

        subprocess.check_call(["rosrun", "nodelet", "nodelet", "unload", "/planner_a", "/manager"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        master = rosgraph.Master("/two_planners_test")
        self.assertTrue(wait_until(
            lambda: not any(name == "/a/goOn" for name, _ in master.getSystemState()[2]), 10))

        a.clear()
        b.clear()
        self.assertTrue(b.send_until_answered(obstacles([(0.0, 3.0)])))
        with b.lock:
            self.assertTrue(all(t.use_yaw and t.fly_now and t.points for t in b.requests))
        _, target = b.last_cycle()
        self.assertAlmostEqual(target.points[0].y, -5.0, places=5)
        self.assertEqual(b.go_on(0.0).result, OFF)

        for _ in range(5):
            a.markers.publish(obstacles([(3.0, 0.0)]))
            time.sleep(0.1)
        self.assertTrue(self.quiet(a, 0.5))


if __name__ == "__main__":
    rospy.init_node("two_planners_test")
    rostest.rosrun("arbolix", "two_planners", TwoPlanners, sys.argv)
