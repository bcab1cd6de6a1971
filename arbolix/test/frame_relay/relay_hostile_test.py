#!/usr/bin/env python3
"""rostest: hostile odometry through the relay as frame_relay.launch starts it (max_future 1 s).
A stamp far ahead of the clock and quaternions without a direction are not passed on, each kind
with one warning; other quaternions are broadcast normalised, huge ones included; and a tf2
listener still takes the ordinary poses that follow."""
import math
import threading
import time
import unittest

import rospy
import rostest
import tf2_ros
from nav_msgs.msg import Odometry
from rosgraph_msgs.msg import Log

from relay_test_tools import TfCollector, odometry

PARENT = "world"
CHILD = "base_link"
IDENTITY = (0.0, 0.0, 0.0, 1.0)
H = math.sqrt(0.5)

# (what, seconds ahead of now, quaternion x, y, z, w, what must come out: None for nothing).
# Each message is told apart by its position x (its index).
CASES = [
    ("1000 s ahead", 1000.0, IDENTITY, None),
    ("4000000 s ahead", 4.0e6, IDENTITY, None),
    ("0.5 s ahead, within max_future", 0.5, IDENTITY, IDENTITY),
    ("zero quaternion", 0.0, (0.0, 0.0, 0.0, 0.0), None),
    ("norm 1e-300", 0.0, (1e-300, 0.0, 0.0, 0.0), None),
    ("norm 1e-7, below 1e-6", 0.0, (0.0, -1e-7, 0.0, 0.0), None),
    ("norm 1e-5", 0.0, (1e-5, 0.0, 0.0, 0.0), (1.0, 0.0, 0.0, 0.0)),
    ("norm overflows", 0.0, (1e308, 1e308, 0.0, 0.0), (H, H, 0.0, 0.0)),
    ("all components 1e308", 0.0, (1e308, -1e308, 1e308, 1e308), (0.5, -0.5, 0.5, 0.5)),
    ("norm 2", 0.0, (0.0, 0.0, 0.0, 2.0), IDENTITY),
]


class RelayHostile(unittest.TestCase):
    def test_future_stamps_and_bad_quaternions(self):
        rospy.init_node("relay_hostile_test")
        lock = threading.Lock()
        warnings = []

        def on_log(log):
            if log.name == "/frame_relay" and log.level == Log.WARN:
                with lock:
                    warnings.append(log.msg)

        logs = rospy.Subscriber("/rosout", Log, on_log, queue_size=100)
        tf = TfCollector()
        buffer = tf2_ros.Buffer()
        listener = tf2_ros.TransformListener(buffer)
        pub = rospy.Publisher("/vehicle/odom", Odometry, queue_size=100)
        now = rospy.Time.now()
        first = tf.relay(pub, odometry(now.secs, now.nsecs, (-1.0, 0.0, 0.0), IDENTITY),
                         lambda t: t.transform.translation.x == -1.0)
        self.assertIsNotNone(first, "no transform arrived for the odometry")
        # /rosout has the relay as a publisher besides the test node itself.
        deadline = time.time() + 10.0
        while logs.get_num_connections() < 2 and time.time() < deadline:
            time.sleep(0.05)

        for i, (_, ahead, q, _) in enumerate(CASES):
            stamp = rospy.Time.now() + rospy.Duration.from_sec(ahead)
            pub.publish(odometry(stamp.secs, stamp.nsecs, (float(i), 0.0, 0.0), q))
            time.sleep(0.05)
        # Ordinary poses after them, on the same connection, so they come after.
        last = None
        for k in range(5):
            last = rospy.Time.now()
            pub.publish(odometry(last.secs, last.nsecs, (100.0 + k, 2.0, 3.0), IDENTITY))
            time.sleep(0.1)
        deadline = time.time() + 10.0
        while not tf.matching(lambda t: t.transform.translation.x == 104.0):
            self.assertLess(time.time(), deadline, "the ordinary poses did not come through")
            time.sleep(0.05)
        time.sleep(0.3)

        for i, (what, _, _, expected) in enumerate(CASES):
            with self.subTest(case=what):
                out = tf.matching(lambda t, i=i: t.transform.translation.x == float(i))
                if expected is None:
                    self.assertEqual([], out)
                    continue
                self.assertEqual(1, len(out))
                r = out[0].transform.rotation
                got = (r.x, r.y, r.z, r.w)
                self.assertTrue(all(math.isfinite(v) for v in got), got)
                # q and -q are one rotation.
                sign = 1.0 if sum(a * b for a, b in zip(got, expected)) >= 0 else -1.0
                for a, b in zip(got, expected):
                    self.assertAlmostEqual(sign * a, b, places=9, msg=got)

        with lock:
            seen = list(warnings)
        future = [w for w in seen if "ahead of the clock" in w]
        rotation = [w for w in seen if "cannot be normalised" in w]
        # Both bursts last well under the 5 s warning period: one warning each.
        self.assertEqual(1, len(future), seen)
        self.assertEqual(1, len(rotation), seen)
        self.assertIn("max_future 1 s", future[0])
        self.assertIn("(0, 0, 0, 0)", rotation[0])

        # The listener's buffer was never handed the far stamp: the ordinary poses are in it.
        try:
            t = buffer.lookup_transform(PARENT, CHILD, last, rospy.Duration(2.0))
        finally:
            listener.unregister()
        self.assertEqual((104.0, 2.0, 3.0), (t.transform.translation.x,
                                             t.transform.translation.y,
                                             t.transform.translation.z))


if __name__ == "__main__":
    rostest.rosrun("arbolix", "relay_hostile_test", RelayHostile)
