#!/usr/bin/env python3
"""Flies the simulator's vehicle with inertia through its tracker service: a trajectory whose
set-point runs at 5 m/s along x. The odometry must keep the body's speed and acceleration limits
of vehicle.yaml, lag the set-point and settle on its last point."""
import math
import sys
import threading
import unittest

import rospy
import rostest
from mrs_msgs.msg import TrackerPoint
from mrs_msgs.srv import TrackerTrajectorySrv, TrackerTrajectorySrvRequest
from nav_msgs.msg import Odometry

POINTS = 10  # set-points 1 m apart, one per 0.2 s: 5 m/s
YAW_OFFSET = 0.52  # rad, what the tracker takes off every point's yaw (vehicle.yaml)


class InertiaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("inertia_test")
        cls.lock = threading.Lock()
        cls.odom = []  # t, x, y, speed

        def on_odom(o):
            v = o.twist.twist.linear
            with cls.lock:
                cls.odom.append((o.header.stamp.to_sec(), o.pose.pose.position.x,
                                 o.pose.pose.position.y, math.hypot(v.x, v.y)))

        rospy.Subscriber("/sim/odom", Odometry, on_odom, queue_size=200)
        while not rospy.is_shutdown() and not cls.odom:
            rospy.sleep(0.05)
        cls.max_speed = rospy.get_param("/sim/max_speed")
        cls.max_acceleration = rospy.get_param("/sim/max_acceleration")
        rospy.wait_for_service("/sim/track", timeout=20)
        with cls.lock:
            _, cls.x0, cls.y0, _ = cls.odom[-1]
        req = TrackerTrajectorySrvRequest()
        for i in range(1, POINTS + 1):
            req.trajectory_msg.points.append(
                TrackerPoint(x=cls.x0 + i, y=cls.y0, z=1.5, yaw=YAW_OFFSET))
        cls.answer = rospy.ServiceProxy("/sim/track", TrackerTrajectorySrv)(req)
        cls.t0 = rospy.Time.now().to_sec()
        while not rospy.is_shutdown() and rospy.Time.now().to_sec() < cls.t0 + 12:
            rospy.sleep(0.1)
        with cls.lock:
            cls.flight = [s for s in cls.odom if s[0] >= cls.t0]

    def test_request_is_accepted(self):
        self.assertTrue(self.answer.success, self.answer.message)

    def test_speed_and_acceleration_stay_within_the_limits(self):
        f = self.flight
        self.assertGreater(len(f), 100)
        top = max(s[3] for s in f)
        self.assertLessEqual(top, self.max_speed * 1.01)
        self.assertGreater(top, self.max_speed * 0.9, "the body reaches its top speed")
        acc = max(abs(b[3] - a[3]) / (b[0] - a[0]) for a, b in zip(f, f[1:]) if b[0] > a[0])
        self.assertLessEqual(acc, self.max_acceleration * 1.05)

    def test_body_lags_the_set_point_and_settles_on_its_last_point(self):
        f = self.flight
        # The set-point reaches its last point 2 s after the request; the body is at most
        # max_speed x 2 s along by then.
        at_2s = min(f, key=lambda s: abs(s[0] - (self.t0 + 2.0)))
        self.assertLess(at_2s[1] - self.x0, self.max_speed * 2.0 + 0.05)
        _, x, y, v = f[-1]
        self.assertAlmostEqual(x, self.x0 + POINTS, delta=0.02)
        self.assertAlmostEqual(y, self.y0, delta=0.02)
        self.assertLess(v, 0.02)


if __name__ == "__main__":
    rostest.rosrun("arbolix_sim", "inertia", InertiaTest, sys.argv)
