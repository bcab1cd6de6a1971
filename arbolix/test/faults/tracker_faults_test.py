#!/usr/bin/python3
"""Fault test: no tracker at start, a tracker that appears later, is killed and comes back. The
planner must close a cycle (its two arrows) for every marker message throughout and send its
requests again whenever a tracker is there."""
import os
import sys
import time

import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

MESSAGES = 10  # marker messages per phase
PERIOD = 0.2  # seconds between marker messages


class TrackerFaults(fh.PlannerFaultTest):
    SWITCH_ON = True

    def phase(self, name, expect_requests):
        cycles0, requests0 = self.rec.cycles(), self.rec.request_count()
        obstacles = fh.marker_array([(3.0, 0.0), (0.0, 4.0)])
        for k in range(MESSAGES):
            self.planner.odom.publish(fh.odometry(0.1 * k))
            self.planner.markers.publish(obstacles)
            time.sleep(PERIOD)
        fh.wait_until(lambda: self.rec.cycles() - cycles0 >= MESSAGES, 5.0)
        if expect_requests:
            fh.wait_until(lambda: self.rec.request_count() - requests0 >= MESSAGES, 5.0)
        time.sleep(0.5)
        cycles = self.rec.cycles() - cycles0
        requests = self.rec.request_count() - requests0
        rospy.loginfo("%s: %d marker messages, %d cycles, %d tracker requests", name, MESSAGES,
                      cycles, requests)
        self.assertEqual(cycles, MESSAGES, name)
        self.assertEqual(requests, MESSAGES if expect_requests else 0, name)
        _, reqs = self.rec.snapshot()
        for _, t in reqs[requests0:]:
            self.assertTrue(t.use_yaw and t.fly_now)
            self.assertTrue(0 < len(t.points) <= fh.MAX_TRAJECTORY)

    def test_tracker_missing_killed_restarted(self):
        self.phase("no tracker", expect_requests=False)
        self.tracker = fh.start_tracker(self.rec)
        self.phase("tracker started later", expect_requests=True)
        fh.kill(self.tracker)
        self.phase("tracker killed", expect_requests=False)
        self.tracker = fh.start_tracker(self.rec)
        self.phase("tracker restarted", expect_requests=True)
        # The planner still answers its services.
        self.assertEqual(self.planner.go_on(0.0).result, "Switching program off")


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "tracker_faults", TrackerFaults, sys.argv)
