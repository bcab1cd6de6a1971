#!/usr/bin/python3
"""Fault test: a tracker that takes 60 s to answer. While it hangs the planner keeps planning
(arrows for every marker message), answers goOn and goToPosition within 100 ms, sends the hung
tracker nothing more, and warns, naming the tracker's service, once the call has been
outstanding longer than tracker_timeout (1.5 s here). A responsive tracker started after the hung
one is killed gets requests one at a time and in order, and the planner unloads cleanly while it
is served."""
import os
import subprocess
import sys
import threading
import time

import rosgraph
import rospy
import rostest
from rosgraph_msgs.msg import Log

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

HANG = 60.0  # seconds the hung tracker takes to answer
TIMEOUT = 1.5  # the planner's tracker_timeout, set by the launch file
WATCH = 6.0  # seconds of hang observed
DELAY = 0.5  # seconds the responsive tracker takes to answer
SERVED = 4.0  # seconds of input with the responsive tracker
ODOM_RATE = 50.0  # Hz
MARKER_RATE = 20.0  # Hz
STEP = 0.001  # metres of x per odometry message
ROUND_TRIP_LIMIT = 0.1  # seconds
GOAL = (50.0, 0.0, 2.0, 0.0)


class HungTracker(fh.PlannerFaultTest):
    def setUp(self):
        super().setUp()
        self.warnings = []  # (wall time, text)
        self.log_sub = rospy.Subscriber("/rosout", Log, self._log, queue_size=1000)
        self.stop = threading.Event()
        self.sent = {"odom": 0}
        self.threads = []

    def tearDown(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        super().tearDown()

    def _log(self, msg):
        if msg.level == Log.WARN and "Tracker service" in msg.msg:
            self.warnings.append((time.time(), msg.msg))

    def start_input(self):
        def odometry():
            k = 0
            while not self.stop.is_set():
                self.planner.odom.publish(fh.odometry(STEP * k))
                k += 1
                self.sent["odom"] = k
                time.sleep(1.0 / ODOM_RATE)

        def markers():
            arr = fh.marker_array([(3.0, 1.0)])
            while not self.stop.is_set():
                self.planner.markers.publish(arr)
                time.sleep(1.0 / MARKER_RATE)

        self.threads = [threading.Thread(target=odometry), threading.Thread(target=markers)]
        for t in self.threads:
            t.start()

    def test_hung_tracker(self):
        self.tracker = fh.start_tracker(self.rec, delay=HANG)
        self.assertEqual(self.planner.switch_on(GOAL), "Switching program on")
        self.start_input()
        self.assertTrue(fh.wait_until(lambda: self.rec.request_count() >= 1, 10))
        t_hang = self.rec.snapshot()[1][0][0]

        # While the tracker hangs: round trips of both services, and the cycles go on.
        cycles0 = self.rec.cycles()
        round_trips = []
        while time.time() - t_hang < WATCH:
            c0 = time.time()
            self.assertEqual(self.planner.go_on(1.0).result, "Switching program on")
            round_trips.append(time.time() - c0)
            c0 = time.time()
            self.assertTrue(self.planner.go_to(list(GOAL)).success)
            round_trips.append(time.time() - c0)
            time.sleep(0.1)
        cycles = self.rec.cycles() - cycles0
        hung_requests = self.rec.request_count()
        first_warning = self.warnings[0] if self.warnings else None
        rospy.loginfo("hung tracker: %d service round trips in %.1f s of hang, longest %.3f s, "
                      "mean %.3f s; %d cycles; %d request(s) reached the hung tracker; first "
                      "warning %s s after the call began: %s", len(round_trips), WATCH,
                      max(round_trips), sum(round_trips) / len(round_trips), cycles,
                      hung_requests,
                      "%.2f" % (first_warning[0] - t_hang) if first_warning else "none",
                      first_warning[1] if first_warning else "")
        self.assertLess(max(round_trips), ROUND_TRIP_LIMIT)
        self.assertGreater(cycles, 0.5 * MARKER_RATE * (WATCH - 1.0))
        self.assertEqual(hung_requests, 1)
        self.assertIsNotNone(first_warning)
        self.assertIn("/planner/trajectory_topic", first_warning[1])
        self.assertIn("tracker_timeout 1.5 s", first_warning[1])
        self.assertGreater(first_warning[0] - t_hang, TIMEOUT - 0.2)
        self.assertLess(first_warning[0] - t_hang, TIMEOUT + 2.0)

        # The hung tracker dies; a responsive one takes over and gets one request at a time, in
        # the order of the odometry it was planned from.
        fh.kill(self.tracker)
        self.tracker = fh.start_tracker(self.rec, delay=DELAY)
        n0 = self.rec.request_count()
        time.sleep(SERVED)
        self.stop.set()
        for t in self.threads:
            t.join()
        self.threads = []
        time.sleep(2 * DELAY + 0.5)
        _, requests = self.rec.snapshot()
        served = requests[n0:]
        times = [t for t, _ in served]
        gaps = [b - a for a, b in zip(times, times[1:])]
        xs = [t.points[0].x for _, t in served]
        rospy.loginfo("hung tracker: responsive tracker got %d requests in %.1f s, gaps %s s",
                      len(served), SERVED, ["%.2f" % g for g in gaps])
        self.assertGreaterEqual(len(served), int(SERVED / DELAY) - 2)
        self.assertLessEqual(len(served), int(SERVED / DELAY) + 3)
        for g in gaps:
            self.assertGreater(g, DELAY - 0.1)
        self.assertEqual(xs, sorted(xs))
        self.assertLess(xs[0], xs[-1])

        # Unloading waits for the call in progress, which the responsive tracker ends soon.
        self.planner.markers.publish(fh.marker_array([(3.0, 1.0)]))
        c0 = time.time()
        subprocess.check_call(["rosrun", "nodelet", "nodelet", "unload", "/planner", "/manager"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        master = rosgraph.Master("/fault_test")
        self.assertTrue(fh.wait_until(
            lambda: not any(name == "/planner/goOn" for name, _ in master.getSystemState()[2]),
            10))
        unload = time.time() - c0
        rospy.loginfo("hung tracker: unloaded in %.2f s (including rosrun's start)", unload)
        self.assertLess(unload, 20.0)
        # The manager lives on.
        self.assertGreater(fh.node_pid("/manager"), 0)


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "hung_tracker", HungTracker, sys.argv)
