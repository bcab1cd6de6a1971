#!/usr/bin/env python3
"""Watches one short seeded flight and checks what must hold whatever the planner decides: trunks
are detected near their true positions and with their true sizes, the marker arrays reach the
planner (it answers each with its arrows), tracker requests arrive and are flown, the vehicle
makes way toward the goal, no node of the graph dies, and at the flight's end the mission's
summary judges the trunk map that it saved against the true stems along the path."""
import csv
import json
import math
import os
import shutil
import sys
import threading
import unittest

import rosnode
import rospy
import rostest
from nav_msgs.msg import Odometry, Path
from visualization_msgs.msg import Marker, MarkerArray

NODES = ["/sim", "/trunk_detector", "/frame_relay", "/frame_relay_level", "/planner_manager",
         "/trunk_map"]
GOAL = (29.0, 10.0)
NEAR = 6.0  # m, detections this close to the vehicle are judged


class Watch:
    def __init__(self):
        self.lock = threading.Lock()
        self.odom = []  # t, x, y
        self.truth = []
        self.detections = []  # world x, y, diameter
        self.marker_msgs = 0
        self.arrows = 0
        self.requests = 0
        self.map = None  # the trunk map's latest array

    def on_map(self, arr):
        with self.lock:
            self.map = arr

    def on_odom(self, o):
        with self.lock:
            p = o.pose.pose.position
            self.odom.append((o.header.stamp.to_sec(), p.x, p.y))

    def on_truth(self, arr):
        with self.lock:
            self.truth = [(m.pose.position.x, m.pose.position.y, m.scale.x) for m in arr.markers]

    def on_trunks(self, arr):
        with self.lock:
            self.marker_msgs += 1
            if not self.odom:
                return
            _, vx, vy = self.odom[-1]
            for m in arr.markers:
                p = m.pose.position
                if m.action == Marker.ADD and math.hypot(p.x, p.y) <= NEAR:
                    self.detections.append((vx + p.x, vy + p.y, m.scale.x))

    def on_arrow(self, _):
        with self.lock:
            self.arrows += 1

    def on_request(self, _):
        with self.lock:
            self.requests += 1


class FlightTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("flight_test")
        w = cls.w = Watch()
        rospy.Subscriber("/sim/odom", Odometry, w.on_odom, queue_size=100)
        rospy.Subscriber("/sim/trunks", MarkerArray, w.on_truth)
        rospy.Subscriber("/trunk_detector/trunks", MarkerArray, w.on_trunks, queue_size=50)
        rospy.Subscriber("/planner/arrows", Marker, w.on_arrow, queue_size=50)
        rospy.Subscriber("/sim/trajectory", Path, w.on_request, queue_size=50)
        rospy.Subscriber("/trunk_map/map", MarkerArray, w.on_map, queue_size=5)
        watch = rospy.get_param("~watch", 40.0)
        while not rospy.is_shutdown() and (rospy.Time.now().is_zero() or not w.odom):
            rospy.sleep(0.1)
        t_end = rospy.Time.now().to_sec() + watch
        while not rospy.is_shutdown() and rospy.Time.now().to_sec() < t_end:
            rospy.sleep(0.5)

    def test_trunks_are_detected_near_their_true_positions_and_sizes(self):
        w = self.w
        self.assertTrue(w.truth, "no ground truth")
        self.assertGreater(len(w.detections), 10)
        pos_err, size_err = [], []
        for x, y, d in w.detections:
            tx, ty, td = min(w.truth, key=lambda t: math.hypot(t[0] - x, t[1] - y))
            pos_err.append(math.hypot(tx - x, ty - y))
            size_err.append(abs(td - d))
        pos_err.sort()
        size_err.sort()
        sys.stderr.write("%d detections: position error 80th percentile %.3f m, median diameter "
                         "error %.3f m\n" % (len(pos_err), pos_err[len(pos_err) * 8 // 10],
                                              size_err[len(size_err) // 2]))
        # Most fits sit on a true trunk; the rest are partial views at the horizon's edge.
        self.assertLess(pos_err[len(pos_err) * 8 // 10], 0.3, "80th percentile of position error")
        self.assertLess(size_err[len(size_err) // 2], 0.15, "median diameter error")

    def test_marker_arrays_reach_the_planner(self):
        self.assertGreater(self.w.marker_msgs, 5)
        # Every marker message handled while the planner is on is answered by two arrows.
        self.assertGreater(self.w.arrows, 2 * 5)

    def test_tracker_requests_arrive_and_are_flown(self):
        w = self.w
        self.assertGreater(w.requests, 5)
        (_, x0, y0), (_, x1, y1) = w.odom[0], w.odom[-1]
        length = sum(math.hypot(b[1] - a[1], b[2] - a[2]) for a, b in zip(w.odom, w.odom[1:]))
        self.assertGreater(length, 1.0, "the vehicle flew the trajectories")

    def test_vehicle_makes_way_toward_the_goal(self):
        (_, x0, y0), (_, x1, y1) = self.w.odom[0], self.w.odom[-1]
        d0 = math.hypot(GOAL[0] - x0, GOAL[1] - y0)
        d1 = math.hypot(GOAL[0] - x1, GOAL[1] - y1)
        sys.stderr.write("goal distance from %.1f m to %.1f m\n" % (d0, d1))
        self.assertLess(d1, d0 - 2.0, "from %.1f m to %.1f m" % (d0, d1))

    def test_the_summary_judges_the_saved_trunk_map(self):
        output = rospy.get_param("~output")
        summary_file = os.path.join(output, "summary.json")
        # The mission writes the summary when the flight ends (at the goal or at its time-out).
        while not os.path.exists(summary_file) and not rospy.is_shutdown():
            if not rosnode.rosnode_ping("/mission", max_count=1):
                break
            rospy.sleep(0.5)
        self.assertTrue(os.path.exists(summary_file), "the mission ended without a summary")
        with open(summary_file) as f:
            m = json.load(f)["map"]
        self.assertIsNotNone(m, "no trunk map in the summary")
        csv_file = os.path.join(output, "trunk_map.csv")
        self.assertEqual(m["source"], csv_file)
        with open(csv_file) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([[round(float(r[k]), 3) for k in ("x_m", "y_m", "dbh_m")] for r in rows],
                         m["trunks"])
        sys.stderr.write("map: %d/%d stems found, %d/%d extra, DBH median error %s m\n" % (
            m["found"], m["true_stems"], m["extra"], m["mapped"], m["dbh_error_median_m"]))
        self.assertGreater(m["true_stems"], 0)
        self.assertGreaterEqual(m["completeness"], 0.8)
        self.assertLessEqual(m["extra_share"], 0.2)
        # The bound of the single fits above: this flight's few stems are seen from one side,
        # where the width falls short of the diameter.
        self.assertLess(m["dbh_error_median_m"], 0.15)
        self.assertTrue(os.path.exists(os.path.join(output, "flight.png")))
        # The map's markers: world-frame cylinders, as many as the saved trunks or fewer (the
        # array is published once a second, the CSV at the end).
        with self.w.lock:
            self.assertIsNotNone(self.w.map, "nothing on /trunk_map/map")
            self.assertTrue(all(x.header.frame_id == "local_origin" for x in self.w.map.markers))
            self.assertLessEqual(len(self.w.map.markers), len(rows))
        shutil.rmtree(output, ignore_errors=True)

    def test_no_node_died(self):
        # A crashed node stays registered with the master; its own XML-RPC server answers only
        # while it lives.
        for n in NODES:
            self.assertTrue(rosnode.rosnode_ping(n, max_count=1), "node %s does not answer" % n)


if __name__ == "__main__":
    rostest.rosrun("arbolix_sim", "flight", FlightTest, sys.argv)
