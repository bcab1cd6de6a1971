#!/usr/bin/python3
"""Fault test: frame_relay skips odometry whose position or orientation holds a NaN or an
infinity, with one throttled warning for the whole burst; the good poses before and after the
burst are broadcast as they came."""
import math
import os
import sys
import threading
import time
import unittest

import rospy
import rostest
from nav_msgs.msg import Odometry
from rosgraph_msgs.msg import Log
from tf2_msgs.msg import TFMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

NAN = float("nan")
INF = float("inf")
ID = (0.0, 0.0, 0.0, 1.0)

# One non-finite value in each of the seven pose fields, and all of them at once.
NON_FINITE = [
    ((NAN, 2.0, 3.0), ID),
    ((1.0, INF, 3.0), ID),
    ((1.0, 2.0, -INF), ID),
    ((1.0, 2.0, 3.0), (NAN, 0.0, 0.0, 1.0)),
    ((1.0, 2.0, 3.0), (0.0, INF, 0.0, 1.0)),
    ((1.0, 2.0, 3.0), (0.0, 0.0, -INF, 1.0)),
    ((1.0, 2.0, 3.0), (0.0, 0.0, 0.0, NAN)),
    ((NAN, INF, -INF), (NAN, NAN, NAN, NAN)),
]


class FrameRelayNonFinite(unittest.TestCase):
    def test_skips_non_finite_poses_with_one_throttled_warning(self):
        lock = threading.Lock()
        seen, warnings = [], []

        def on_tf(msg):
            with lock:
                seen.extend(t for t in msg.transforms if t.header.frame_id == "world")

        def on_log(log):
            if log.name == "/frame_relay" and log.level == Log.WARN:
                with lock:
                    warnings.append(log.msg)

        rospy.Subscriber("/tf", TFMessage, on_tf, queue_size=1000)
        # /rosout has one more publisher than the test node itself once frame_relay is connected.
        logs = rospy.Subscriber("/rosout", Log, on_log, queue_size=1000)
        pub = rospy.Publisher("/frame_relay/odom", Odometry, queue_size=100)
        self.assertTrue(fh.wait_until(lambda: pub.get_num_connections() > 0, 20))
        self.assertTrue(fh.wait_until(lambda: logs.get_num_connections() >= 2, 20))
        time.sleep(0.5)

        def send(position, q, stamp):
            o = fh.odometry(*position, q=q)
            o.header.stamp = rospy.Time(stamp)
            pub.publish(o)
            time.sleep(0.05)

        send((1.0, 2.0, 3.0), ID, 100)
        for k, (position, q) in enumerate(NON_FINITE):
            send(position, q, 101 + k)
        send((4.0, 5.0, 6.0), ID, 200)
        self.assertTrue(fh.wait_until(lambda: len(seen) >= 2, 10.0))
        self.assertTrue(fh.wait_until(lambda: warnings, 10.0), "no warning on /rosout")
        time.sleep(0.5)
        with lock:
            stamps = [t.header.stamp.to_sec() for t in seen]
            values = [(t.transform.translation.x, t.transform.translation.y,
                       t.transform.translation.z, t.transform.rotation.x, t.transform.rotation.y,
                       t.transform.rotation.z, t.transform.rotation.w) for t in seen]
            burst_warnings = list(warnings)
        self.assertEqual(stamps, [100.0, 200.0])
        self.assertEqual(values, [(1.0, 2.0, 3.0) + ID, (4.0, 5.0, 6.0) + ID])
        self.assertTrue(all(math.isfinite(v) for vs in values for v in vs))
        # The burst lasts well under the warning period: one warning, naming the first skipped
        # message.
        self.assertEqual(len(burst_warnings), 1, burst_warnings)
        self.assertIn("non-finite", burst_warnings[0])
        self.assertIn("101.000000000", burst_warnings[0])


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "frame_relay_non_finite", FrameRelayNonFinite, sys.argv)
