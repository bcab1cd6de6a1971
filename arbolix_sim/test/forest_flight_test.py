#!/usr/bin/env python3
"""Watches one seeded forest-profile flight: the vehicle must come within the goal radius of the
goal (3-D) before `limit` simulated seconds have passed, and the simulator must report no
collision on the way. With ~expect_clutter the detector must have sent clutter markers."""
import math
import sys
import threading
import unittest

import rospy
import rostest
from nav_msgs.msg import Odometry
from std_msgs.msg import String
from visualization_msgs.msg import Marker, MarkerArray


class ForestFlight(unittest.TestCase):
    def test_reaches_the_goal_without_collision(self):
        rospy.init_node("forest_flight_test")
        goal = [float(v) for v in rospy.get_param("~goal")]
        radius = float(rospy.get_param("~goal_radius", 1.0))
        limit = float(rospy.get_param("~limit", 150.0))
        expect_clutter = bool(rospy.get_param("~expect_clutter", False))
        lock = threading.Lock()
        state = {"pos": None, "nearest": float("inf"), "collision": None, "clutter": 0}

        def on_odom(o):
            p = o.pose.pose.position
            with lock:
                state["pos"] = (p.x, p.y, p.z)
                state["nearest"] = min(state["nearest"], math.dist((p.x, p.y, p.z), goal))

        def on_collision(s):
            with lock:
                state["collision"] = s.data

        def on_markers(arr):
            with lock:
                state["clutter"] += sum(1 for m in arr.markers
                                        if m.ns == "clutter" and m.action == Marker.ADD)

        rospy.Subscriber("/trunk_detector/trunks", MarkerArray, on_markers, queue_size=10)
        rospy.Subscriber("/sim/odom", Odometry, on_odom, queue_size=100)
        rospy.Subscriber("/sim/collision", String, on_collision)
        while not rospy.is_shutdown() and (rospy.Time.now().is_zero() or state["pos"] is None):
            rospy.sleep(0.1)
        t_end = rospy.Time.now().to_sec() + limit
        while not rospy.is_shutdown() and rospy.Time.now().to_sec() < t_end:
            with lock:
                if state["collision"] or state["nearest"] <= radius:
                    break
            rospy.sleep(0.2)
        with lock:
            self.assertIsNone(state["collision"])
            self.assertLessEqual(state["nearest"], radius,
                                 "closest approach %.2f m, last position %s" %
                                 (state["nearest"], state["pos"]))
            if expect_clutter:
                self.assertGreater(state["clutter"], 0, "no clutter markers from the detector")


if __name__ == "__main__":
    rostest.rosrun("arbolix_sim", "forest_flight", ForestFlight, sys.argv)
