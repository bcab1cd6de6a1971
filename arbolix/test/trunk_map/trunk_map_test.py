#!/usr/bin/python3
"""ROS test of the trunk map nodelet: the vehicle moves through three stems, its level frame on tf
at each scan's stamp, the detector's markers relative to the vehicle; the map must publish the
stems where they stand in the world once two scans have seen them (not a stem seen once, nor one
seen twice that stands too close to a stem seen more often: ~spacing), write them as a CSV on
~save, and again when the nodelet is unloaded; the fits it took (~fits_output), replayed by
trunk_map_replay with the same settings, must give the same CSV."""
import csv
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import rospy
import rostest
import tf2_ros
from std_srvs.srv import Trigger
from visualization_msgs.msg import Marker, MarkerArray

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trunk_detector"))
import detector_tools as dt  # noqa: E402

STEMS = [(5.0, 2.0, 0.30), (6.0, -1.5, 0.22), (9.0, 0.5, 0.40)]  # world x, y, diameter
STRAY = (7.0, 3.0, 0.15)  # seen in the first scan only
# Seen in two scans, beyond the 0.5 m gate of the first stem but within 2.5 mean diameters of it.
SHADOW = (5.0, 2.55, 0.20)
# The detector's clutter cells (world x, y) in every scan: cubes, never trunks of the map.
CLUTTER = [(3.0, -3.0), (3.25, -3.0)]


def markers(stamp, vehicle, stems, first_id):
    """The detector's array: deletions of the previous scan's ids, then one cylinder per stem
    relative to the vehicle (frame base_level: the world's axes), then the clutter cells."""
    array = MarkerArray()
    for i in range(first_id - 3, first_id):
        if i > 0:
            m = Marker(ns="shapes", id=i, action=Marker.DELETE)
            m.header.frame_id = "base_level"
            array.markers.append(m)
    for k, (x, y, d) in enumerate(stems):
        m = Marker(ns="shapes", id=first_id + k, type=Marker.CYLINDER, action=Marker.ADD)
        m.header.frame_id = "base_level"
        m.header.stamp = stamp
        m.pose.position.x = x - vehicle[0]
        m.pose.position.y = y - vehicle[1]
        m.pose.position.z = 1.75 - vehicle[2]
        m.pose.orientation.w = 1.0
        m.scale.x = m.scale.y = d
        m.scale.z = 1.5
        array.markers.append(m)
    for k, (x, y) in enumerate(CLUTTER):
        m = Marker(ns="clutter", id=k, type=Marker.CUBE, action=Marker.ADD)
        m.header.frame_id = "base_level"
        m.header.stamp = stamp
        m.pose.position.x = x - vehicle[0]
        m.pose.position.y = y - vehicle[1]
        m.pose.position.z = 1.75 - vehicle[2]
        m.pose.orientation.w = 1.0
        m.scale.x = m.scale.y = 0.354
        m.scale.z = 1.5
        array.markers.append(m)
    return array


class TrunkMapTest(unittest.TestCase):
    def setUp(self):
        self.lock = threading.Lock()
        self.maps = []
        rospy.Subscriber("/trunk_map/map", MarkerArray, self.on_map, queue_size=10)

    def on_map(self, msg):
        with self.lock:
            self.maps.append(msg)

    def latest(self):
        with self.lock:
            return self.maps[-1] if self.maps else None

    def test_map_from_moving_vehicle(self):
        moving = tf2_ros.TransformBroadcaster()
        pub = rospy.Publisher("/trunk_detector/trunks", MarkerArray, queue_size=10)
        self.assertTrue(dt.wait_until(lambda: pub.get_num_connections() > 0, 20))
        next_id = 1
        for k in range(4):
            stamp = rospy.Time.now()
            vehicle = (1.0 * k, 0.4 * k, 1.5 + 0.1 * k)
            moving.sendTransform(dt.transform("world", "base_level", stamp, vehicle,
                                              (0.0, 0.0, 0.0, 1.0)))
            # Each scan's fits a few millimetres off, as a detector's are.
            seen = [(x + 0.004 * ((k + i) % 3 - 1), y - 0.003 * (k % 2), d + 0.002 * (k % 2))
                    for i, (x, y, d) in enumerate(STEMS)]
            if k == 0:
                seen.append(STRAY)
            if k in (1, 2):
                seen.append(SHADOW)
            time.sleep(0.1)  # the transform reaches the map's tf listener first
            pub.publish(markers(stamp, vehicle, seen, next_id))
            next_id += len(seen)
            if k == 0:
                # One scan confirms nothing.
                time.sleep(0.5)
                self.assertIsNone(self.latest())
        self.assertTrue(dt.wait_until(
            lambda: self.latest() is not None and len(self.latest().markers) == len(STEMS), 10),
            "map: %s" % self.latest())
        for m in self.latest().markers:
            self.assertEqual(m.header.frame_id, "world")
            self.assertEqual(m.ns, "trunk_map")
            self.assertEqual(m.type, Marker.CYLINDER)
            near = min(STEMS, key=lambda s: math.hypot(s[0] - m.pose.position.x,
                                                       s[1] - m.pose.position.y))
            self.assertLess(math.hypot(near[0] - m.pose.position.x, near[1] - m.pose.position.y),
                            0.01)
            self.assertAlmostEqual(m.scale.x, near[2], delta=0.003)
            self.assertAlmostEqual(m.pose.position.z, 1.75, places=3)

        # ~save writes the confirmed trunks where ~output says.
        out_dir = tempfile.mkdtemp(prefix="trunk_map_test_")
        path = os.path.join(out_dir, "map.csv")
        rospy.set_param("/trunk_map/output", path)
        rospy.wait_for_service("/trunk_map/save", 10)
        answer = rospy.ServiceProxy("/trunk_map/save", Trigger)()
        self.assertTrue(answer.success, answer.message)
        self.assertIn("wrote 3 confirmed trunks (of 5 seen)", answer.message)
        self.check_csv(path)
        self.check_fits(path)

        # Unloading the nodelet writes the map again.
        os.remove(path)
        subprocess.check_call(["rosrun", "nodelet", "nodelet", "unload", "/trunk_map",
                               "/trunk_map_manager"])
        self.assertTrue(dt.wait_until(lambda: os.path.exists(path), 10), "no map at unload")
        self.check_csv(path)

    def check_fits(self, map_path):
        """Every cylinder of the four scans in the world frame, none of the clutter cubes, and
        the same map again from them."""
        fits = rospy.get_param("/trunk_map/fits_output")
        with open(fits) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 3 * 4 + 3)  # the stems, the stray once, the shadow twice
        self.assertEqual(sorted({int(r["scan"]) for r in rows}), [0, 1, 2, 3])
        for r in rows:
            x, y = float(r["x_m"]), float(r["y_m"])
            near = min(STEMS + [STRAY, SHADOW], key=lambda s: math.hypot(s[0] - x, s[1] - y))
            self.assertLess(math.hypot(near[0] - x, near[1] - y), 0.01)
            self.assertAlmostEqual(float(r["z_m"]), 1.75, places=6)
        replayed = subprocess.check_output(
            ["rosrun", "arbolix", "trunk_map_replay", fits, "min_scans=2", "spacing=2.5"]).decode()
        with open(map_path) as f:
            self.assertEqual(replayed, f.read())
        # Up to a stamp: the scans after it are left out (one scan confirms nothing), those at it
        # are kept.
        stamps = sorted({float(r["stamp_s"]) for r in rows})
        for until, trunks in ((stamps[0] - 1, 0), (stamps[0], 0), (stamps[1], 3), (stamps[-1], 3)):
            replayed = subprocess.check_output(
                ["rosrun", "arbolix", "trunk_map_replay", fits, "min_scans=2", "spacing=2.5",
                 "until=%r" % until]).decode()
            self.assertEqual(len(replayed.splitlines()) - 1, trunks, "until %r" % until)
        os.remove(fits)

    def check_csv(self, path):
        with open(path) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), len(STEMS))
        for row in rows:
            self.assertEqual(row["dbh_method"], "flight_band_median")
            self.assertGreaterEqual(int(row["scans"]), 4)
            x, y = float(row["x_m"]), float(row["y_m"])
            near = min(STEMS, key=lambda s: math.hypot(s[0] - x, s[1] - y))
            self.assertLess(math.hypot(near[0] - x, near[1] - y), 0.01)
            self.assertLessEqual(float(row["first_seen_s"]), float(row["last_seen_s"]))


if __name__ == "__main__":
    rospy.init_node("trunk_map_test")
    rostest.rosrun("arbolix", "trunk_map_nodelet", TrunkMapTest, sys.argv)
