#!/usr/bin/python3
"""ROS test of trunk_detector against one transform stamped 1000 s ahead of the clock, from a
broadcaster other than the relay: tf2 keeps it as the newest transform of base_link and refuses
every later one that is more than its cache length (10 s) older, so without a reset the detector
would have no pose for any scan until the clock caught up. It must start its tf buffer afresh,
say so once, and give trunks again within a few seconds."""
import os
import sys
import time
import unittest

import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detector_tools as dt  # noqa: E402

TRUNKS = [(3.0, 1.0, 0.3), (-2.0, 4.0, 0.35)]
BASE = (0.0, 0.0, 1.5)
LIDAR_XYZ = (0.2, 0.0, 0.1)
RECOVERY = 5.0  # wall s after the far transform within which trunks must come back


def trunks_after(rec, stamp):
    return [m for m in rec.added() if m.header.stamp > stamp]


class DetectorFutureTransform(unittest.TestCase):
    def test_recovers_from_one_far_future_transform(self):
        rec = dt.Recorder("/trunk_detector")
        warnings = dt.Warnings("/trunk_detector")
        vehicle = dt.Vehicle(TRUNKS, BASE, LIDAR_XYZ, "/lidar/points", rospy.Time.now)
        vehicle.start()
        try:
            self.assertTrue(warnings.wait_connected())
            start = rospy.Time.now()
            self.assertTrue(dt.wait_until(lambda: trunks_after(rec, start), 20),
                            "no trunks before the far transform")
            with vehicle.lock:
                far = rospy.Time.now() + rospy.Duration(1000)
                vehicle.tf.sendTransform(vehicle.pose(far))
                sent = rospy.Time.now()
            # Scans stamped a little after it: the first ones find no pose, then the buffer is
            # started afresh.
            got = dt.wait_until(lambda: len(trunks_after(rec, sent)) >= len(TRUNKS), RECOVERY)
            time.sleep(1.0)
        finally:
            vehicle.close()
        resets = warnings.containing("tf buffer and timers reset")
        rospy.loginfo("resets: %s", resets)
        self.assertTrue(got, "no trunks within %.0f s of the far transform" % RECOVERY)
        self.assertEqual(1, len(resets), resets)
        self.assertIn("ahead of the cloud", resets[0])
        self.assertIn("%d." % far.secs, resets[0])


if __name__ == "__main__":
    rospy.init_node("detector_future_tf_test")
    rostest.rosrun("arbolix", "trunk_detector_future_tf", DetectorFutureTransform, sys.argv)
