#!/usr/bin/python3
"""Planner profiles through private parameters: `profile: forest` turns the forest switches on, a
switch set explicitly wins over the profile, and values that are not allowed are logged as errors
naming the parameter while the standard behaviour is kept."""
import os
import subprocess
import sys
import threading
import time
import unittest

import rospy
import rostest
from rosgraph_msgs.msg import Log

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_planners_test import Side, heading_degrees, obstacles, odometry, wait_until  # noqa: E402

GOAL = [20.0, 0.0, 2.0, 0.0]
TRUNK_6M_AHEAD = [(6.0, 0.0)]
BAD_VALUES = {"profile": "jungle", "heading_choice": "sideways", "sector_deg": 7,
              "continuous_legs": 3}


class Profiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.log_lock = threading.Lock()
        cls.errors = []
        cls.log_sub = rospy.Subscriber("/rosout", Log, cls._log, queue_size=100)
        assert wait_until(lambda: cls.log_sub.get_num_connections() > 0, 20)
        for name, value in BAD_VALUES.items():
            rospy.set_param("/bad/" + name, value)
        remaps = ["~%s:=/bad/%s" % kv for kv in (
            ("marker_topic", "obstacles"), ("odometry_topic", "odom"),
            ("trajectory_topic", "tracker/set_trajectory"), ("output_mesh", "arrows"),
            ("goToPosition", "goToPosition"), ("goOn", "goOn"))]
        cls.loader = subprocess.Popen(
            ["rosrun", "nodelet", "nodelet", "load", "arbolix::Veer_plan", "/manager",
             "__name:=bad"] + remaps)
        cls.sides = {name: Side(name) for name in ("forest", "override", "forest_histogram", "bad")}
        for side in cls.sides.values():
            assert wait_until(side.connected, 20)

    @classmethod
    def tearDownClass(cls):
        cls.loader.terminate()
        cls.loader.wait(10)

    @classmethod
    def _log(cls, m):
        if m.level >= Log.ERROR:
            with cls.log_lock:
                cls.errors.append(m.msg)

    def first_cycle(self, name):
        """Goal 20 m ahead, the vehicle at the origin facing it, a trunk 6 m ahead: the first
        request and the heading of the cycle's arrow in degrees."""
        side = self.sides[name]
        self.assertTrue(side.go_to(GOAL).success)
        side.go_on(1.0)
        for _ in range(5):
            side.odom.publish(odometry(0.0, 0.0, 2.0))
            time.sleep(0.05)
        self.assertTrue(side.send_until_answered(obstacles(TRUNK_6M_AHEAD)))
        with side.lock:
            request = side.requests[0]
        heading, _ = side.last_cycle()
        return request, heading_degrees(heading)

    def test_forest_profile(self):
        request, _ = self.first_cycle("forest")
        # The route leg at 1 m/s: no turn in place, points 0.2 m apart along the way round the
        # trunk, every one at least 0.65 m from its bark.
        self.assertGreater(len(request.points), 5)
        x, y = 0.0, 0.0
        for p in request.points:
            self.assertAlmostEqual(((p.x - x) ** 2 + (p.y - y) ** 2) ** 0.5, 0.2, places=3)
            self.assertGreater(((p.x - 6.0) ** 2 + p.y ** 2) ** 0.5 - 0.25, 0.65)
            x, y = p.x, p.y
        self.assertGreater(request.points[-1].x, 1.0)

    def test_forest_profile_flown_by_its_histogram(self):
        request, heading = self.first_cycle("forest_histogram")
        # The trunk lies beyond the 4 m lookahead: straight on, no turn in place first.
        self.assertAlmostEqual(heading, 0.0, places=3)
        self.assertAlmostEqual(request.points[0].x, 0.1, places=4)
        self.assertAlmostEqual(request.points[0].y, 0.0, places=4)

    def test_explicit_switch_wins_over_the_profile(self):
        request, heading = self.first_cycle("override")
        # Every distance counts: the trunk blocks 0 +- 8.1 degrees, the 5-degree sectors from
        # 347.5 to 12.5; the valley heading keeps 10 degrees from that edge, 22.5 degrees, so the
        # leg starts with a turn in place.
        self.assertAlmostEqual(heading, 22.5, delta=0.1)
        self.assertEqual(request.points[0].x, 0.0)

    def test_values_not_allowed_keep_the_standard_planner(self):
        request, heading = self.first_cycle("bad")
        # The standard search on twelve sectors: sector 1, 30 degrees, after a turn in place.
        self.assertAlmostEqual(heading, 30.0, delta=0.1)
        self.assertEqual(request.points[0].x, 0.0)
        expected = [
            "Parameter ~profile must be one of designed | forest; using designed.",
            "Parameter ~heading_choice must be one of designed | nearest | valley; using designed.",
            "Parameter ~sector_deg must be a whole divisor of 360 from 1 to 120; using 30.",
            "Parameter ~continuous_legs must be true or false; using false.",
        ]
        self.assertTrue(wait_until(lambda: all(e in self.errors for e in expected), 10),
                        self.errors)


if __name__ == "__main__":
    rospy.init_node("profiles_test")
    rostest.rosrun("arbolix", "profiles", Profiles, sys.argv)
