#!/usr/bin/python3
"""Fault test: unloading the planner while its tracker call hangs. The unload waits for the call
in progress, whose code lives in the plug-in library; ending the tracker process breaks the call,
and the unload then completes at once, leaving the manager running."""
import os
import subprocess
import sys
import time
import unittest

import rosgraph
import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

HANG = 60.0  # seconds the tracker takes to answer
HELD = 3.0  # seconds the unload is left waiting before the tracker is killed


class HungUnload(unittest.TestCase):
    def test_unload_completes_once_the_hung_tracker_ends(self):
        rec = fh.Recorder()
        planner = fh.Planner()
        self.assertTrue(planner.wait_connected())
        tracker = fh.start_tracker(rec, delay=HANG)
        try:
            self.assertEqual(planner.switch_on(), "Switching program on")
            planner.markers.publish(fh.marker_array([(3.0, 1.0)]))
            self.assertTrue(fh.wait_until(lambda: rec.request_count() >= 1, 10))

            unload = subprocess.Popen(
                ["rosrun", "nodelet", "nodelet", "unload", "/planner", "/manager"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(HELD)
            waiting = unload.poll() is None
            t_kill = time.time()
            fh.kill(tracker)
            unload.wait(timeout=20)
            after_kill = time.time() - t_kill
        finally:
            if tracker.poll() is None:
                fh.kill(tracker)
        master = rosgraph.Master("/fault_test")
        gone = fh.wait_until(
            lambda: not any(name == "/planner/goOn" for name, _ in master.getSystemState()[2]),
            10)
        rospy.loginfo("hung unload: the unload was %s after %.1f s with the call hanging and "
                      "completed %.2f s after the tracker was killed (exit status %d)",
                      "still waiting" if waiting else "done", HELD, after_kill, unload.returncode)
        self.assertTrue(waiting)
        self.assertEqual(unload.returncode, 0)
        self.assertLess(after_kill, 5.0)
        self.assertTrue(gone)
        self.assertGreater(fh.node_pid("/manager"), 0)


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "hung_unload", HungUnload, sys.argv)
