#!/usr/bin/python3
"""Fault test: a tracker that answers only after 2 s. The planner goes on planning while the call
runs, keeps only the newest waiting request and sends it once the tracker has answered: requests
come one per answer, a single one follows the end of the input, and the services answer at once."""
import os
import sys
import threading
import time

import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

DELAY = 2.0  # seconds the tracker takes to answer
RUN = 7.0  # seconds of input
ODOM_RATE = 50.0  # Hz
MARKER_RATE = 20.0  # Hz
STEP = 0.01  # metres of x per odometry message


class SlowTracker(fh.PlannerFaultTest):
    TRACKER_DELAY = DELAY
    SWITCH_ON = True

    def test_blocks_and_resumes_with_newest(self):
        stop = threading.Event()
        sent = {"odom": 0, "markers": 0}

        def odometry():
            k = 0
            while not stop.is_set():
                self.planner.odom.publish(fh.odometry(STEP * k))
                k += 1
                sent["odom"] = k
                time.sleep(1.0 / ODOM_RATE)

        def markers():
            arr = fh.marker_array([(3.0, 1.0)])
            while not stop.is_set():
                self.planner.markers.publish(arr)
                sent["markers"] += 1
                time.sleep(1.0 / MARKER_RATE)

        threads = [threading.Thread(target=odometry), threading.Thread(target=markers)]
        t0 = time.time()
        for t in threads:
            t.start()
        # A service call while a tracker call is in progress.
        fh.wait_until(lambda: self.rec.request_count() >= 2, RUN)
        time.sleep(0.3)
        c0 = time.time()
        self.assertEqual(self.planner.go_on(1.0).result, "Switching program on")
        service_wait = time.time() - c0
        time.sleep(max(0.0, RUN - (time.time() - t0)))
        stop.set()
        for t in threads:
            t.join()
        t_end = time.time()
        last_odom_x = STEP * (sent["odom"] - 1)
        # Whatever is still waiting runs within two answers; then nothing more may come.
        time.sleep(2 * DELAY + 1.0)
        requests_settled = self.rec.request_count()
        time.sleep(DELAY + 1.0)
        arrows, requests = self.rec.snapshot()

        times = [t for t, _ in requests]
        gaps = [b - a for a, b in zip(times, times[1:])]
        after_end = [t for t in times if t > t_end + 0.05]
        rospy.loginfo("slow tracker: %d odometry and %d marker messages in %.1f s, %d requests, "
                      "gaps %s s, %d request(s) after the input ended, goOn waited %.3f s, "
                      "%d cycles", sent["odom"], sent["markers"], RUN, len(requests),
                      ["%.2f" % g for g in gaps], len(after_end), service_wait,
                      sum(1 for _, m in arrows if m.id == 1))

        # One request per answer: about RUN / DELAY of them, at least DELAY apart.
        self.assertGreaterEqual(len(requests), int(RUN / DELAY) - 1)
        self.assertLessEqual(len(requests), int(RUN / DELAY) + 2)
        for g in gaps:
            self.assertGreater(g, DELAY - 0.1)
        # Only the newest waiting request survives a call: one request at most after the input
        # stopped, and the count is settled.
        self.assertLessEqual(len(after_end), 1)
        self.assertEqual(requests_settled, len(requests))
        # The service does not wait for the tracker.
        self.assertLess(service_wait, 0.1)
        # Every marker message closed a cycle with its arrows, whether or not its request
        # reached the tracker.
        cycles = sum(1 for _, m in arrows if m.id == 1)
        self.assertGreater(cycles, 0.5 * sent["markers"])
        self.assertLessEqual(cycles, sent["markers"])

        # Resumes with the newest odometry: one more marker message after a quiet period sees the
        # last odometry sent.
        cycles0 = self.rec.cycles()
        self.planner.markers.publish(fh.marker_array([(3.0, 1.0)]))
        self.assertTrue(fh.wait_until(lambda: self.rec.cycles() > cycles0, DELAY + 3.0))
        arrows, _ = self.rec.snapshot()
        heading = [m for _, m in arrows if m.id == 0][-1]
        self.assertAlmostEqual(heading.points[0].x, last_odom_x, places=4)


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "slow_tracker", SlowTracker, sys.argv)
