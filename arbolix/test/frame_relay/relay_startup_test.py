#!/usr/bin/env python3
"""rostest: starts frame_relay itself (no launch file, so no name given by roslaunch) and checks
its node name, its private odometry topic, its parameter defaults, its start-up line and the
frames it broadcasts, with and without a level frame."""
import os
import queue
import re
import signal
import subprocess
import threading
import time
import unittest

import rosgraph
import roslib.packages
import rospy
import rostest
from nav_msgs.msg import Odometry

from relay_test_tools import TfCollector, odometry

ANSI = re.compile(r"\x1b\[[0-9;]*m")


class StartedRelay:
    """A frame_relay process whose console output shows each line's logger."""

    def __init__(self, args):
        exe = roslib.packages.find_node("arbolix", "frame_relay")[0]
        env = dict(os.environ, ROSCONSOLE_FORMAT="${logger}|${message}",
                   ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
        self.process = subprocess.Popen([exe] + args, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(ANSI.sub("", line.rstrip("\n")))

    def first_line_containing(self, text, timeout=15.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if text in line:
                return line
        return None

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def subscribers(topic):
    _, subs, _ = rosgraph.Master("/relay_startup_test").getSystemState()
    return next((nodes for t, nodes in subs if t == topic), [])


class RelayStartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("relay_startup_test")
        cls.tf = TfCollector()

    def check(self, args, node, line, parent, children, stamp_secs, error=None):
        relay = StartedRelay(args)
        try:
            if error is not None:
                self.assertEqual("ros.arbolix|" + error, relay.first_line_containing(error[:20]))
            self.assertEqual("ros.arbolix|" + line,
                             relay.first_line_containing("Publishing transform"))
            deadline = time.time() + 10.0
            while node not in subscribers(node + "/odom") and time.time() < deadline:
                time.sleep(0.1)
            self.assertIn(node, subscribers(node + "/odom"))

            pub = rospy.Publisher(node + "/odom", Odometry, queue_size=10)
            msg = odometry(stamp_secs, 0, (1.0, 2.0, 3.0), (0.0, 0.0, 0.0, 1.0),
                           frame_id="decoy_parent", child_frame_id="decoy_child")
            t = self.tf.relay(pub, msg, lambda t: t.header.stamp.secs == stamp_secs)
            self.assertIsNotNone(t, "no transform arrived for the odometry")
            # Both transforms of one message come in one broadcast; wait a little for any other.
            time.sleep(0.3)
            at_stamp = self.tf.matching(lambda t: t.header.stamp.secs == stamp_secs)
            self.assertEqual({parent}, {t.header.frame_id for t in at_stamp})
            self.assertEqual(set(children), {t.child_frame_id for t in at_stamp})
            pub.unregister()
        finally:
            relay.stop()

    def test_defaults(self):
        # Without parameters the frames are named after the parameters themselves, the line
        # names the child frame (origin_frame) first, and no level frame is broadcast.
        self.check([], "/frame_relay", "Publishing transform from origin_frame to target_frame.",
                   "target_frame", ["origin_frame"], 40)

    def test_given_parameters(self):
        self.check(["__name:=relay_fcu", "_origin_frame:=fcu", "_target_frame:=map"],
                   "/relay_fcu", "Publishing transform from fcu to map.", "map", ["fcu"], 41)

    def test_level_frame(self):
        self.check(["__name:=relay_level", "_origin_frame:=fcu", "_target_frame:=map",
                    "_level_frame:=fcu_level"], "/relay_level",
                   "Publishing transform from fcu to map, and from fcu_level to map "
                   "(position only).", "map", ["fcu", "fcu_level"], 42)

    def test_level_frame_named_as_another_is_refused(self):
        # As the parent it would be a transform to itself, as the vehicle's frame a second pose.
        for i, level in enumerate(["map", "fcu"]):
            with self.subTest(level_frame=level):
                self.check(["__name:=relay_same_%d" % i, "_origin_frame:=fcu",
                            "_target_frame:=map", "_level_frame:=" + level],
                           "/relay_same_%d" % i, "Publishing transform from fcu to map.", "map",
                           ["fcu"], 43 + i,
                           error="level_frame %s must differ from origin_frame and "
                           "target_frame; no level frame is broadcast." % level)


if __name__ == "__main__":
    rostest.rosrun("arbolix", "relay_startup_test", RelayStartUp)
