#!/usr/bin/env python3
"""rostest: the relay started from launch/frame_relay.launch with frames base_link / world and its
odometry remapped to /vehicle/odom, with or without a level frame (the test's ~level_frame, which
the launch file got too). Checks the frames, stamps and pose of the broadcasts."""
import math
import time
import unittest

import rospy
import rostest
import tf2_ros
from nav_msgs.msg import Odometry

from relay_test_tools import TfCollector, odometry

PARENT = "world"
CHILD = "base_link"
IDENTITY = (0.0, 0.0, 0.0, 1.0)
NAN = float("nan")


def stamped(secs, nsecs, child=CHILD):
    return lambda t: t.header.stamp == rospy.Time(secs, nsecs) and t.child_frame_id == child


class RelayedTransform(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("relay_tf_test")
        cls.level = rospy.get_param("~level_frame", "")
        cls.tf = TfCollector()
        cls.pub = rospy.Publisher("/vehicle/odom", Odometry, queue_size=10)

    def relay(self, msg, predicate):
        t = self.tf.relay(self.pub, msg, predicate)
        self.assertIsNotNone(t, "no transform arrived for the odometry")
        return t

    def test_pose_copied_frames_from_parameters(self):
        # The message's own frame ids are decoys: the broadcast uses the configured frames.
        msg = odometry(12, 345, (1.0, 2.0, 3.0), IDENTITY, frame_id="map_in_msg",
                       child_frame_id="fcu_in_msg")
        t = self.relay(msg, stamped(12, 345))
        self.assertEqual(PARENT, t.header.frame_id)
        self.assertEqual(CHILD, t.child_frame_id)
        tr, rot = t.transform.translation, t.transform.rotation
        self.assertEqual((1.0, 2.0, 3.0), (tr.x, tr.y, tr.z))
        self.assertEqual(IDENTITY, (rot.x, rot.y, rot.z, rot.w))

    def test_rotation_copied(self):
        # Unit quaternions with every component non-zero, so a swapped component order shows up.
        cases = [(0.1, 0.2, 0.3, math.sqrt(1.0 - 0.14)),
                 (-0.5, 0.5, -0.5, 0.5),
                 (0.7, -0.1, 0.1, -math.sqrt(1.0 - 0.51))]
        for i, q in enumerate(cases):
            with self.subTest(q=q):
                msg = odometry(20 + i, 0, (-4.5, 0.25, 100.0), q)
                t = self.relay(msg, stamped(20 + i, 0))
                r = t.transform.rotation
                dot = r.x * q[0] + r.y * q[1] + r.z * q[2] + r.w * q[3]
                self.assertAlmostEqual(1.0, abs(dot), places=9)  # q and -q are one rotation
                tr = t.transform.translation
                self.assertEqual((-4.5, 0.25, 100.0), (tr.x, tr.y, tr.z))

    def test_zero_stamp_kept(self):
        # Told apart from other cases by its position; a relay stamping with the current time
        # would not give zero.
        msg = odometry(0, 0, (7.0, 7.0, 7.0), IDENTITY)
        t = self.relay(msg, lambda t: t.transform.translation.x == 7.0 and
                       t.child_frame_id == CHILD)
        self.assertEqual(rospy.Time(0, 0), t.header.stamp)
        self.assertEqual(PARENT, t.header.frame_id)
        self.assertEqual(CHILD, t.child_frame_id)

    def test_one_transform_per_message(self):
        # One transform per message and frame: the vehicle's, and the level frame's if set.
        self.relay(odometry(30, 0, (0.0, 0.0, 0.0), IDENTITY), stamped(30, 0))
        stamps = [(31, n) for n in range(5)]
        for secs, nsecs in stamps:
            self.pub.publish(odometry(secs, nsecs, (1.0, 1.0, 1.0), IDENTITY))
            time.sleep(0.05)
        time.sleep(1.0)
        children = sorted([CHILD] + ([self.level] if self.level else []))
        for secs, nsecs in stamps:
            at_stamp = self.tf.matching(lambda t: t.header.stamp == rospy.Time(secs, nsecs))
            self.assertEqual(children, sorted(t.child_frame_id for t in at_stamp), (secs, nsecs))

    def test_level_frame_on_tf(self):
        # A turned, tilted vehicle: the level frame has its position and the parent's axes. Each
        # try has a stamp of its own, so the listener never gets one stamp twice.
        listener_buffer = tf2_ros.Buffer()
        listener = tf2_ros.TransformListener(listener_buffer)
        position, q = (3.5, -2.25, 12.0), (0.1, 0.2, 0.3, math.sqrt(1.0 - 0.14))
        stamp = None
        for k in range(100):
            self.pub.publish(odometry(50, k, position, q))
            time.sleep(0.1)
            found = self.tf.matching(lambda t: t.header.stamp.secs == 50 and
                                     t.child_frame_id == CHILD)
            if found:
                stamp = found[0].header.stamp
                break
        self.assertIsNotNone(stamp, "no transform arrived for the odometry")
        try:
            if not self.level:
                time.sleep(0.5)
                self.assertEqual([], self.tf.matching(lambda t: t.child_frame_id != CHILD))
                return
            t = listener_buffer.lookup_transform(PARENT, self.level, stamp, rospy.Duration(5.0))
            self.assertEqual(stamp, t.header.stamp)
            tr, rot = t.transform.translation, t.transform.rotation
            self.assertEqual(position, (tr.x, tr.y, tr.z))
            self.assertEqual(IDENTITY, (rot.x, rot.y, rot.z, rot.w))
            # The vehicle's own frame keeps its rotation beside it.
            r = listener_buffer.lookup_transform(PARENT, CHILD, stamp).transform.rotation
            self.assertAlmostEqual(1.0, abs(r.x * q[0] + r.y * q[1] + r.z * q[2] + r.w * q[3]))
        finally:
            listener.unregister()

    def test_non_finite_pose_gives_neither_frame(self):
        # A NaN in the orientation alone leaves a finite position, which the level frame would
        # use; it is skipped all the same. The relay is connected before they are sent.
        self.relay(odometry(59, 0, (0.0, 0.0, 0.0), IDENTITY), stamped(59, 0))
        for i, (position, q) in enumerate([((NAN, 0.0, 1.0), IDENTITY),
                                           ((1.0, 2.0, 3.0), (0.0, 0.0, NAN, 1.0))]):
            self.pub.publish(odometry(60 + i, 0, position, q))
            time.sleep(0.05)
        # A later message on the same connection arrives after them.
        self.relay(odometry(70, 0, (1.0, 2.0, 3.0), IDENTITY), stamped(70, 0))
        time.sleep(0.2)
        self.assertEqual([], self.tf.matching(lambda t: t.header.stamp.secs in (60, 61)))


if __name__ == "__main__":
    rostest.rosrun("arbolix", "relay_tf_test", RelayedTransform)
