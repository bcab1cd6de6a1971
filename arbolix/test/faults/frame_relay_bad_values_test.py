#!/usr/bin/python3
"""Fault test: frame_relay relays odd but finite odometry, huge values, an unnormalised quaternion
(broadcast normalised) and zero stamps included, skips the quaternions that are no rotation (zero,
or too small to normalise), and keeps running: one transform per relayed message, and an ordinary
message after the odd ones comes through with its values. Non-finite poses are skipped
(frame_relay_non_finite_test.py)."""
import os
import sys
import threading
import time
import unittest

import rospy
import rostest
from nav_msgs.msg import Odometry
from tf2_msgs.msg import TFMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

# (position x, y, z, quaternion x, y, z, w, relayed)
BAD = [
    (1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 0.0, False),
    (1e308, -1e308, 1e308, 1e308, 1e308, 1e308, 1e308, True),
    (0.0, 0.0, 0.0, 1e-300, 0.0, 0.0, 0.0, False),
]


class FrameRelayBadValues(unittest.TestCase):
    def test_relays_odd_finite_values(self):
        lock = threading.Lock()
        seen = []

        def on_tf(msg):
            with lock:
                seen.extend(t for t in msg.transforms if t.header.frame_id == "world")

        rospy.Subscriber("/tf", TFMessage, on_tf, queue_size=1000)
        pub = rospy.Publisher("/frame_relay/odom", Odometry, queue_size=100)
        self.assertTrue(fh.wait_until(lambda: pub.get_num_connections() > 0, 20))
        time.sleep(0.5)
        sent = 0
        for k, (x, y, z, qx, qy, qz, qw, relayed) in enumerate(BAD):
            o = fh.odometry(x, y, z, (qx, qy, qz, qw))
            o.header.stamp = rospy.Time(0) if k % 2 == 0 else rospy.Time(1000 + k)
            pub.publish(o)
            sent += relayed
            time.sleep(0.1)
        good = fh.odometry(1.0, 2.0, 3.0)
        good.header.stamp = rospy.Time(4242)
        pub.publish(good)
        sent += 1
        self.assertTrue(fh.wait_until(lambda: len(seen) >= sent, 10.0))
        time.sleep(0.3)
        with lock:
            self.assertEqual(len(seen), sent)
            last = seen[-1]
        rospy.loginfo("frame_relay: %d odd odometry messages and one ordinary one, %d transforms",
                      len(BAD), len(seen))
        self.assertEqual(last.child_frame_id, "vehicle")
        self.assertEqual(last.header.stamp, rospy.Time(4242))
        t = last.transform
        self.assertEqual((t.translation.x, t.translation.y, t.translation.z), (1.0, 2.0, 3.0))
        self.assertEqual((t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w),
                         (0.0, 0.0, 0.0, 1.0))


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "frame_relay_bad_values", FrameRelayBadValues, sys.argv)
