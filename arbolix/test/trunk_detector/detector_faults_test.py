#!/usr/bin/python3
"""Fault tests of trunk_detector against its real process: malformed clouds over the wire (data
shorter than width x height x point_step, fields past point_step, float64 or missing fields,
empty clouds, clouds of NaN only), a scan stamped 4,000,000,000 s against transforms at a few
seconds, and a cloud of 2,000,000 points. Each bad cloud is acknowledged without markers, a
big-endian cloud is read as such, and a good cloud afterwards still gets its trunks."""
import math
import os
import sys
import time
import unittest

import numpy as np
import rospy
import rostest
import tf2_ros
from sensor_msgs.msg import PointCloud2, PointField

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detector_tools as dt  # noqa: E402

TRUNKS = [(3.0, 1.0, 0.3), (-2.0, 4.0, 0.35)]
BASE = (0.0, 0.0, 1.5)


def spoiled(stamp, how):
    m = dt.cloud("base_link", stamp, dt.stems(TRUNKS) - np.array(BASE))
    if how == "width 10,000,000 over 160 bytes":
        m.width = 10000000
        m.row_step = m.width * m.point_step
        m.data = m.data[:160]
    elif how == "height 1000 over one row":
        m.height = 1000
    elif how == "z past point_step":
        m.fields[2].offset = 14
    elif how == "x as float64":
        m.fields[0].datatype = PointField.FLOAT64
    elif how == "no z":
        m.fields = m.fields[:2]
    elif how == "row_step beyond the data":
        m.row_step += 4
    elif how == "empty":
        m = dt.cloud("base_link", stamp, np.zeros((0, 3)))
    elif how == "NaN only":
        m = dt.cloud("base_link", stamp, np.full((100, 3), float("nan")))
    elif how == "no frame":
        m.header.frame_id = ""
    elif how == "unknown frame":
        m.header.frame_id = "nowhere"
    return m


BAD = ["width 10,000,000 over 160 bytes", "height 1000 over one row", "z past point_step",
       "x as float64", "no z", "row_step beyond the data", "empty", "NaN only", "no frame",
       "unknown frame"]


class DetectorFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rec = dt.Recorder("/trunk_detector")
        cls.tf = tf2_ros.TransformBroadcaster()
        cls.pub = rospy.Publisher("/points", PointCloud2, queue_size=10)
        assert dt.wait_until(lambda: cls.pub.get_num_connections() > 0, 20)
        cls.next_stamp = 1.0

    def pose_at(self, stamp):
        self.tf.sendTransform(dt.transform("odom", "base_link", stamp, BASE, (0, 0, 0, 1)))

    def send(self, msg, timeout=10.0):
        """Publishes msg and waits for its acknowledgement; the marker messages it caused."""
        before = self.rec.count()
        self.pub.publish(msg)
        self.assertTrue(dt.wait_until(lambda: self.rec.acked(msg.header.stamp), timeout),
                        "the detector did not acknowledge the scan (dead or stuck)")
        time.sleep(0.1)
        return self.rec.added(before), self.rec.count() - before

    def fresh_stamp(self):
        # Fits are at most 2 per second: stamps 0.6 s apart, each with its transform.
        self.__class__.next_stamp += 0.6
        stamp = rospy.Time(self.next_stamp)
        self.pose_at(stamp)
        time.sleep(0.05)
        return stamp

    def good_scan_gets_trunks(self):
        stamp = self.fresh_stamp()
        added, _ = self.send(dt.cloud("base_link", stamp, dt.stems(TRUNKS) - np.array(BASE)))
        self.assertEqual(len(added), len(TRUNKS))
        for m in added:
            self.assertTrue(any(math.hypot(m.pose.position.x - x, m.pose.position.y - y) < 0.05
                                for x, y, _ in TRUNKS))

    def test_1_malformed_clouds_give_no_markers(self):
        self.good_scan_gets_trunks()
        for how in BAD:
            added, messages = self.send(spoiled(self.fresh_stamp(), how))
            self.assertEqual(messages, 0, how)
        self.good_scan_gets_trunks()

    def test_2_big_endian_cloud_is_read_as_such(self):
        stamp = self.fresh_stamp()
        added, _ = self.send(dt.cloud("base_link", stamp, dt.stems(TRUNKS) - np.array(BASE),
                                      big_endian=True))
        self.assertEqual(len(added), len(TRUNKS))

    def test_3_far_stamps_neither_abort_nor_block(self):
        for far in (rospy.Time(4000000000), rospy.Time(4294967295, 999999999), rospy.Time(0, 1)):
            _, messages = self.send(dt.cloud("base_link", far, dt.stems(TRUNKS) - np.array(BASE)))
            self.assertEqual(messages, 0)
        # A scan far ahead of the last fit does not hold back the next ones either.
        self.good_scan_gets_trunks()

    def test_4_huge_cloud_is_thinned(self):
        rng = np.random.default_rng(7)
        n = 2000000
        stamp = self.fresh_stamp()
        # Dense returns all over the band around the vehicle, and the two stems.
        r = 0.6 + 7.4 * np.sqrt(rng.random(n))
        a = 2 * math.pi * rng.random(n)
        clutter = np.column_stack([r * np.cos(a), r * np.sin(a), -0.5 + 1.5 * rng.random(n)])
        pts = np.vstack([clutter, dt.stems(TRUNKS) - np.array(BASE)])
        start = time.time()
        self.send(dt.cloud("base_link", stamp, pts), timeout=60.0)
        rospy.loginfo("a cloud of %d points took %.1f s", len(pts), time.time() - start)
        self.good_scan_gets_trunks()


if __name__ == "__main__":
    rospy.init_node("detector_faults_test")
    rostest.rosrun("arbolix", "trunk_detector_faults", DetectorFaults, sys.argv)
