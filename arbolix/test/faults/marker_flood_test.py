#!/usr/bin/python3
"""Fault test: marker arrays at 1 kHz for 30 s against the planner with a tracker answering. The
manager's resident memory, read from /proc, must stay bounded, and the planner must answer its
services and close a cycle afterwards."""
import os
import sys
import threading
import time

import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

RATE = 1000.0  # marker arrays per second
DURATION = 30.0  # seconds of flood
WARM_UP = 5.0  # seconds before the reference memory sample
MARKERS = 20  # markers per array
GROWTH_LIMIT_KIB = 32 * 1024  # resident growth allowed after the warm-up


class MarkerFlood(fh.PlannerFaultTest):
    TRACKER_DELAY = 0.0
    SWITCH_ON = True

    def setUp(self):
        super().setUp()
        self.pid = fh.node_pid("/manager")
        # A pose to plan from (the forest profile's route legs plan nothing before one).
        for _ in range(5):
            self.planner.odom.publish(fh.odometry(0.0))
            time.sleep(0.05)

    def test_flood_keeps_memory_bounded(self):
        arr = fh.marker_array([(2.0 + 0.3 * i, -3.0 + 0.3 * i) for i in range(MARKERS)])
        stop = threading.Event()
        sent = [0]

        def flood():
            period = 1.0 / RATE
            next_t = time.time()
            while not stop.is_set():
                self.planner.markers.publish(arr)
                sent[0] += 1
                next_t += period
                delay = next_t - time.time()
                if delay > 0:
                    time.sleep(delay)

        rss = [(0.0, fh.rss_kib(self.pid))]
        cycles0 = self.rec.cycles()
        thread = threading.Thread(target=flood)
        t0 = time.time()
        thread.start()
        while time.time() - t0 < DURATION:
            time.sleep(1.0)
            rss.append((time.time() - t0, fh.rss_kib(self.pid)))
        stop.set()
        thread.join()
        elapsed = time.time() - t0
        cycles = self.rec.cycles() - cycles0

        reference = [kib for t, kib in rss if t >= WARM_UP][0]
        peak = max(kib for _, kib in rss)
        final = rss[-1][1]
        rospy.loginfo("marker flood: %d arrays in %.1f s (%.0f Hz), %d planning cycles; manager "
                      "RSS %d KiB before, %d KiB after %.0f s, peak %d KiB, final %d KiB",
                      sent[0], elapsed, sent[0] / elapsed, cycles, rss[0][1], reference, WARM_UP,
                      peak, final)
        with open(os.path.join(os.environ.get("ROS_LOG_DIR", "/tmp"), "marker_flood.txt"),
                  "w") as f:
            f.write("arrays %d seconds %.1f rate %.0f cycles %d rss_start_kib %d "
                    "rss_after_warm_up_kib %d rss_peak_kib %d rss_final_kib %d\n" %
                    (sent[0], elapsed, sent[0] / elapsed, cycles, rss[0][1], reference, peak,
                     final))

        self.assertGreater(sent[0], 0.5 * RATE * DURATION)
        self.assertGreater(cycles, 0)
        self.assertLess(peak - reference, GROWTH_LIMIT_KIB)

        # The planner answers its services and closes a cycle afterwards.
        c0 = time.time()
        self.assertEqual(self.planner.go_on(1.0).result, "Switching program on")
        rospy.loginfo("marker flood: goOn answered %.2f s after the flood", time.time() - c0)
        time.sleep(0.5)
        before = self.rec.cycles()
        self.planner.markers.publish(arr)
        self.assertTrue(fh.wait_until(lambda: self.rec.cycles() > before, 10.0))


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "marker_flood", MarkerFlood, sys.argv)
