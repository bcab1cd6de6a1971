#!/usr/bin/python3
"""ROS test of trunk_detector under a simulated clock that jumps back (a bag looped, a simulation
restarted): the test publishes /clock from 100 s, then from 10 s, while the vehicle's pose and
clouds follow it; shortly after the jump one more pose from the old clock arrives late (a second
broadcaster still on it), which tf2 would keep as the newest and so refuse the new clock's poses.
The detector must say once that time went back, and give trunks again within a few seconds."""
import os
import re
import sys
import threading
import time
import unittest

import rospy
import rostest
from rosgraph_msgs.msg import Clock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detector_tools as dt  # noqa: E402

TRUNKS = [(3.0, 1.0, 0.3), (-2.0, 4.0, 0.35)]
BASE = (0.0, 0.0, 1.5)
LIDAR_XYZ = (0.2, 0.0, 0.1)
BEFORE, AFTER = 100.0, 10.0  # s of simulated time where the clock runs before and after the jump
RECOVERY = 5.0  # wall s after the late pose within which trunks must come back


class SimClock:
    """Simulated time running at the wall clock's rate from a settable start, on /clock at
    100 Hz."""

    def __init__(self, start):
        self.lock = threading.Lock()
        self.set(start)
        self.pub = rospy.Publisher("/clock", Clock, queue_size=10)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def set(self, start):
        with self.lock:
            self.start, self.wall = start, time.time()

    def now(self):
        with self.lock:
            return rospy.Time.from_sec(self.start + time.time() - self.wall)

    def run(self):
        while not self.stop.is_set() and not rospy.is_shutdown():
            self.pub.publish(Clock(clock=self.now()))
            time.sleep(0.01)

    def close(self):
        self.stop.set()
        self.thread.join()


def trunks_between(rec, lo, hi):
    return [m for m in rec.added() if lo < m.header.stamp.to_sec() < hi]


class DetectorTimeBack(unittest.TestCase):
    def test_keeps_working_when_time_goes_back(self):
        clock = SimClock(BEFORE)
        rec = dt.Recorder("/trunk_detector")
        warnings = dt.Warnings("/trunk_detector")
        vehicle = dt.Vehicle(TRUNKS, BASE, LIDAR_XYZ, "/lidar/points", clock.now)
        vehicle.start()
        try:
            self.assertTrue(warnings.wait_connected())
            self.assertTrue(dt.wait_until(lambda: trunks_between(rec, BEFORE, BEFORE + 1e3), 20),
                            "no trunks before the jump")
            with vehicle.lock:
                last_old = clock.now()
                clock.set(AFTER)
            time.sleep(0.3)
            with vehicle.lock:
                vehicle.tf.sendTransform(vehicle.pose(last_old + rospy.Duration(0.01)))
                late = clock.now().to_sec()
            got = dt.wait_until(
                lambda: len(trunks_between(rec, late, BEFORE)) >= len(TRUNKS), RECOVERY)
            time.sleep(2.0)
        finally:
            vehicle.close()
            clock.close()
        resets = warnings.containing("tf buffer and timers reset")
        rospy.loginfo("resets: %s", resets)
        self.assertTrue(got, "no trunks within %.0f s of the late pose" % RECOVERY)
        self.assertEqual(1, len(resets), resets)
        jump = re.match(r"ROS time went back from ([0-9.]+) to ([0-9.]+): ", resets[0])
        self.assertIsNotNone(jump, resets[0])
        self.assertAlmostEqual(last_old.to_sec(), float(jump.group(1)), delta=0.5)
        self.assertAlmostEqual(AFTER, float(jump.group(2)), delta=0.5)


if __name__ == "__main__":
    rospy.init_node("detector_time_back_test")
    rostest.rosrun("arbolix", "trunk_detector_time_back", DetectorTimeBack, sys.argv)
