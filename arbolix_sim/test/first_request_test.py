#!/usr/bin/env python3
"""A planner switched on before its first odometry plans its first request from the origin, the
pose it starts with; the simulated vehicle without inertia, 20 m from there, must fly toward that
request's first point at its speed limit instead of jumping onto it, and keep following the
request."""
import math
import sys
import threading
import unittest

import rospy
import rostest
from arbolix.srv import goOn
from mav_manager.srv import Vec4
from nav_msgs.msg import Odometry, Path
from visualization_msgs.msg import MarkerArray

WATCH = 2.0  # s of sim time the vehicle is watched after the request


class FirstRequest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("first_request_test")
        cls.lock = threading.Lock()
        cls.odom = []  # t, x, y, z of the true pose
        cls.requests = []  # the simulator's accepted trajectories

        def on_odom(o):
            p = o.pose.pose.position
            with cls.lock:
                cls.odom.append((o.header.stamp.to_sec(), p.x, p.y, p.z))

        def on_trajectory(path):
            with cls.lock:
                cls.requests.append((path.header.stamp.to_sec(), path))

        rospy.Subscriber("/sim/true_odom", Odometry, on_odom, queue_size=500)
        rospy.Subscriber("/sim/trajectory", Path, on_trajectory, queue_size=10)
        obstacles = rospy.Publisher("/obstacles", MarkerArray, queue_size=1)
        while not rospy.is_shutdown() and (rospy.Time.now().is_zero() or not cls.odom):
            rospy.sleep(0.05)
        cls.max_speed = float(rospy.get_param("/sim/max_speed"))
        for name in ("/planner/goToPosition", "/planner/goOn"):
            rospy.wait_for_service(name, timeout=30)
        goal = [float(v) for v in rospy.get_param("~goal")]
        assert rospy.ServiceProxy("/planner/goToPosition", Vec4)(goal).success
        rospy.ServiceProxy("/planner/goOn", goOn)(1.0)
        with cls.lock:
            cls.start = cls.odom[-1]
        # Obstacle messages (none in them) until the planner's first request reaches the vehicle.
        waited = rospy.Time.now().to_sec()
        while not rospy.is_shutdown() and rospy.Time.now().to_sec() < waited + 20:
            with cls.lock:
                if cls.requests:
                    break
            obstacles.publish(MarkerArray())
            rospy.sleep(0.2)
        with cls.lock:
            cls.t0 = cls.requests[0][0] if cls.requests else None
        if cls.t0 is not None:
            while not rospy.is_shutdown() and rospy.Time.now().to_sec() < cls.t0 + WATCH:
                rospy.sleep(0.05)
        with cls.lock:
            cls.flight = [s for s in cls.odom if cls.t0 is not None and s[0] >= cls.t0 - 0.05]
            cls.first = cls.requests[0][1] if cls.requests else None

    def test_first_request_is_planned_from_the_origin(self):
        self.assertIsNotNone(self.first, "no request reached the simulator")
        p = self.first.poses[0].pose.position
        self.assertLess(math.hypot(p.x, p.y), 0.5, "first point (%.2f, %.2f)" % (p.x, p.y))

    def test_vehicle_flies_toward_it_at_its_speed_limit(self):
        self.assertIsNotNone(self.t0, "no request reached the simulator")
        f = self.flight
        self.assertGreater(len(f), 50)
        fastest = max((math.dist(a[1:], b[1:]) / (b[0] - a[0]), a[0])
                      for a, b in zip(f, f[1:]) if b[0] > a[0])
        self.assertLessEqual(fastest[0], self.max_speed * 1.001,
                             "%.1f m/s at t=%.2f s" % fastest)
        # It does fly, toward the request near the origin: the jump is flown, not refused.
        _, x0, y0, z0 = self.start
        _, x, y, z = f[-1]
        flown = math.dist((x0, y0, z0), (x, y, z))
        self.assertGreater(flown, self.max_speed * WATCH * 0.8)
        closer = math.dist((x0, y0, z0), (0, 0, 0)) - math.dist((x, y, z), (0, 0, 0))
        self.assertGreater(closer, 0.9 * flown)


if __name__ == "__main__":
    rostest.rosrun("arbolix_sim", "first_request", FirstRequest, sys.argv)
