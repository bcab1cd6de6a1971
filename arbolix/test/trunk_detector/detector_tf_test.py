#!/usr/bin/python3
"""ROS test of trunk_detector with real tf: a lidar tilted on the vehicle (static transform), the
vehicle moving and turning in the world (transforms at each scan's stamp), clouds of two stems in
the lidar's frame. Each scan's trunks must come back centred on the vehicle with the world's axes,
where the stems stand, in the band's height, in frame base_level."""
import math
import os
import sys
import time
import unittest

import numpy as np
import rospy
import rostest
import tf2_ros
from sensor_msgs.msg import PointCloud2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detector_tools as dt  # noqa: E402

TRUNKS = [(5.0, 2.0, 0.30), (2.0, -4.0, 0.40)]  # world x, y, diameter
LIDAR_XYZ = (0.2, 0.0, 0.1)
LIDAR_Q = dt.quaternion(0.1, 0.3, 0.5)  # rolled, pitched down 0.3 rad, turned


class DetectorTf(unittest.TestCase):
    def test_trunks_in_the_level_frame(self):
        rec = dt.Recorder("/trunk_detector")
        static = tf2_ros.StaticTransformBroadcaster()
        moving = tf2_ros.TransformBroadcaster()
        pub = rospy.Publisher("/lidar/points", PointCloud2, queue_size=10)
        static.sendTransform(dt.transform("base_link", "lidar", rospy.Time(0), LIDAR_XYZ, LIDAR_Q))
        self.assertTrue(dt.wait_until(lambda: pub.get_num_connections() > 0, 20))
        world = dt.stems(TRUNKS)
        lidar_r = dt.rotation(LIDAR_Q)
        for k in range(6):
            stamp = rospy.Time.now()
            base_xyz = (0.4 * k, 0.3 * k, 1.5 + 0.05 * k)
            base_q = dt.quaternion(0.05 * k, -0.04 * k, 0.6 * k)
            moving.sendTransform(dt.transform("odom", "base_link", stamp, base_xyz, base_q))
            # The lidar's pose in the world: base pose composed with the mounting.
            r = dt.rotation(base_q)
            lidar_xyz = np.array(base_xyz) + r @ np.array(LIDAR_XYZ)
            lidar_world_r = r @ lidar_r
            pts = (world - lidar_xyz) @ lidar_world_r
            before = rec.count()
            pub.publish(dt.cloud("lidar", stamp, pts))
            self.assertTrue(dt.wait_until(lambda: rec.acked(stamp), 10), "scan %d not acked" % k)
            self.assertTrue(dt.wait_until(lambda: rec.count() > before, 2), "no markers %d" % k)
            added = rec.added(before)
            self.assertEqual(len(added), len(TRUNKS), "scan %d" % k)
            for m in added:
                self.assertEqual(m.header.frame_id, "base_level")
                self.assertEqual(m.header.stamp, stamp)
                self.assertEqual(len(m.points), 0)
                wx, wy = m.pose.position.x + base_xyz[0], m.pose.position.y + base_xyz[1]
                near = min(TRUNKS, key=lambda t: math.hypot(t[0] - wx, t[1] - wy))
                self.assertLess(math.hypot(near[0] - wx, near[1] - wy), 0.08,
                                "scan %d: trunk at (%.3f, %.3f) in the world" % (k, wx, wy))
                self.assertGreater(m.scale.x, 0.5 * near[2])
                # The band 1.0-2.5 m above the ground at 0, seen from the base's height.
                self.assertAlmostEqual(m.pose.position.z, 1.75 - base_xyz[2], places=4)
                self.assertAlmostEqual(m.scale.z, 1.5, places=4)
            time.sleep(0.05)


if __name__ == "__main__":
    rospy.init_node("detector_tf_test")
    rostest.rosrun("arbolix", "trunk_detector_tf", DetectorTf, sys.argv)
