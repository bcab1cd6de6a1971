#!/usr/bin/python3
"""The planner's switches through dynamic_reconfigure: the server starts from the settings the
planner started with (the forest profile and an explicit switch, not the configuration's defaults),
a change reaches the next cycle, and values that are not allowed are refused with an error naming
the parameter while the previous value stays."""
import math
import os
import sys
import threading
import time
import unittest

import dynamic_reconfigure.client
import rospy
import rostest
from arbolix.msg import PlannerStatus
from rosgraph_msgs.msg import Log

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_planners_test import Side, obstacles, odometry, wait_until  # noqa: E402

GOAL = [20.0, 0.0, 2.0, 0.0]
TRUNK_3M_AHEAD = [(3.0, 0.0)]
FOREST = {"continuous_legs": True, "predict_leg_start": False, "histogram_mode": "memory",
          "marker_memory": 1.0, "marker_memory_cap": 5000, "lookahead_radius": 4.0,
          "sector_deg": 5, "exact_extent": True, "reserved_diameter": 1.2,
          "heading_choice": "valley", "heading_hysteresis_deg": 20.0, "valley_margin_deg": 10.0,
          "avoidance_latch": "designed", "cruise_speed": 0.5, "cruise_min_speed": 0.0,
          "cruise_slowdown_deg": 15.0, "cruise_leg_clearance": False,
          "newest_pose_bearing": False,
          "trunk_route": False, "trunk_route_memory": 60.0, "trunk_route_clearance": 0.8,
          "trunk_route_ahead": 2.0, "route_legs": False, "route_leg_clearance": 0.7,
          "route_leg_narrowing": 0.2,
          "route_leg_braking": 0.0, "route_leg_corner_cut": 0.1,
          "route_leg_near_speed": 0.0, "route_leg_ahead_time": 0.0,
          "no_free_fallback": "backoff", "backoff_distance": 2.5, "tracker_timeout": 2.0,
          "trajectory_yaw_offset": 0.0}


class Reconfigure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = threading.Lock()
        cls.warnings = []
        cls.statuses = []
        cls.log_sub = rospy.Subscriber("/rosout", Log, cls._log, queue_size=100)
        cls.status_sub = rospy.Subscriber("/planner/status", PlannerStatus, cls._status,
                                          queue_size=100)
        cls.side = Side("planner")
        assert wait_until(lambda: cls.side.connected() and cls.log_sub.get_num_connections() > 0
                          and cls.status_sub.get_num_connections() > 0, 20)
        cls.client = dynamic_reconfigure.client.Client("/planner", timeout=30)
        assert cls.side.go_to(GOAL).success
        cls.side.go_on(1.0)
        for _ in range(5):
            cls.side.odom.publish(odometry(0.0, 0.0, 2.0))
            time.sleep(0.05)

    @classmethod
    def _log(cls, m):
        if m.level >= Log.WARN:
            with cls.lock:
                cls.warnings.append(m.msg)

    @classmethod
    def _status(cls, m):
        with cls.lock:
            cls.statuses.append(m)

    def cycle(self):
        """A cycle with the trunk 3 m ahead: its status, once a new one has come."""
        with self.lock:
            del self.statuses[:]
        self.side.clear()
        self.assertTrue(self.side.send_until_answered(obstacles(TRUNK_3M_AHEAD)))
        self.assertTrue(wait_until(lambda: any(s.on for s in self.statuses), 10))
        with self.lock:
            return [s for s in self.statuses if s.on][-1]

    def refused(self, change, warning):
        """Asks for a change that is not allowed: the answer keeps every switch, and one warning
        says why."""
        before = self.client.get_configuration(timeout=10)
        answer = self.client.update_configuration(change)
        for name in FOREST:
            self.assertEqual(answer[name], before[name], name)
        self.assertTrue(wait_until(lambda: warning in self.warnings, 10), self.warnings)
        time.sleep(0.5)
        with self.lock:
            self.assertEqual(self.warnings.count(warning), 1, self.warnings)
            del self.warnings[:]

    def test_1_starts_from_the_planners_settings(self):
        config = self.client.get_configuration(timeout=10)
        self.assertIsNotNone(config)
        for name, value in FOREST.items():
            self.assertEqual(config[name], value, name)
            self.assertEqual(rospy.get_param("/planner/" + name), value, name)
        status = self.cycle()
        # 72 sectors; at the profile's 1 m/s the reserved diameter is 1.3 m: the trunk blocks
        # 0 +- 17.5 degrees (sectors 342.5 to 17.5), the valley heading keeps 10 degrees from
        # that edge: 27.5.
        self.assertEqual(len(status.histogram), 72)
        self.assertAlmostEqual(status.heading, 27.5, places=3)

    def test_2_a_change_reaches_the_next_cycle(self):
        answer = self.client.update_configuration({"sector_deg": 30})
        self.assertEqual(answer["sector_deg"], 30)
        self.assertEqual(answer["histogram_mode"], "memory")  # the rest as it was
        status = self.cycle()
        # Twelve sectors; 330, 0 and 30 blocked (315 to 45), the valley heading at 55.
        self.assertEqual(len(status.histogram), 12)
        self.assertAlmostEqual(status.heading, 55.0, places=3)
        self.assertEqual(rospy.get_param("/planner/sector_deg"), 30)

    def test_3_values_not_allowed_are_refused(self):
        self.refused({"sector_deg": 7},
                     "Parameter ~sector_deg must be a whole divisor of 360 from 1 to 120; "
                     "using 30.")
        self.refused({"histogram_mode": "jungle"},
                     "Parameter ~histogram_mode must be one of window | memory; using memory.")
        self.refused({"marker_memory": math.nan},
                     "Parameter ~marker_memory must be a number of seconds from 0 to 3600; "
                     "using 1.")
        # A number outside its range is clamped into it by dynamic_reconfigure: the answer
        # carries the value in use.
        answer = self.client.update_configuration({"backoff_distance": 0.0})
        self.assertAlmostEqual(answer["backoff_distance"], 0.1)
        self.client.update_configuration({"backoff_distance": 2.5})
        # One refused value in a request does not hold up the others.
        answer = self.client.update_configuration({"sector_deg": 7, "heading_choice": "designed"})
        self.assertEqual(answer["sector_deg"], 30)
        self.assertEqual(answer["heading_choice"], "designed")
        self.assertEqual(rospy.get_param("/planner/sector_deg"), 30)
        status = self.cycle()
        self.assertEqual(len(status.histogram), 12)
        self.assertAlmostEqual(status.heading, 60.0, places=3)  # the outward search agrees here


if __name__ == "__main__":
    rospy.init_node("reconfigure_test")
    rostest.rosrun("arbolix", "reconfigure", Reconfigure, sys.argv)
