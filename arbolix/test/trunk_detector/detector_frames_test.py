#!/usr/bin/python3
"""ROS test of trunk_detector's start-up tf check against real detector processes: each frame it
depends on that is not connected to odom is named once in the node's life, not once per scan,
a detector without clouds says so once, and a detector whose frames are all on tf warns about
none of them. The grace periods are shortened with ~tf_check_delay."""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import numpy as np
import roslib.packages
import rosgraph
import rospy
import rostest
import tf2_ros
from nav_msgs.msg import Odometry
from rosgraph_msgs.msg import Log
from sensor_msgs.msg import PointCloud2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import detector_tools as dt  # noqa: E402

TRUNKS = [(3.0, 1.0, 0.3), (-2.0, 4.0, 0.35)]
BASE = (0.0, 0.0, 1.5)
LIDAR_XYZ = (0.2, 0.0, 0.1)
DELAY = 1.0  # s, the detectors' ~tf_check_delay
CLOUD_SECONDS = 6.0  # s of clouds at 5 Hz: several times the delay, and one per-scan warning period

# Detector name, cloud topic (None: no cloud is sent), cloud frame, marker frame, and the start of
# each check line the detector must log exactly once; no other check line may come.
DETECTORS = [
    ("det_found", "/found/points", "lidar", "base_level", []),
    ("det_level_missing", "/level_missing/points", "lidar", "vehicle_level",
     ["Frame vehicle_level (~marker_frame, the frame of the trunk markers) is not on tf: it is "
      "not connected to odom, so a viewer cannot place the markers. frame_relay's ~level_frame "
      "broadcasts it from the odometry."]),
    ("det_unmounted", "/unmounted/points", "lidar_unmounted", "base_level",
     ["Frame lidar_unmounted (the lidar's frame, from the clouds on /unmounted/points) is not on "
      "tf"]),
    ("det_no_cloud", "/silent/points", None, "base_level",
     ["No cloud has arrived on /silent/points in the 2 s since start"]),
]


def is_check_line(text):
    return text.startswith("Frame ") or text.startswith("No cloud has arrived")


class DetectorFrames(unittest.TestCase):
    def test_missing_frames_named_once(self):
        lock = threading.Lock()
        logs = {name: [] for name, *_ in DETECTORS}  # (level, text) of each detector's lines

        def on_log(log):
            name = log.name.lstrip("/")
            if name in logs:
                with lock:
                    logs[name].append((log.level, log.msg))

        rosout = rospy.Subscriber("/rosout", Log, on_log, queue_size=1000)
        static = tf2_ros.StaticTransformBroadcaster()
        static.sendTransform(dt.transform("base_link", "lidar", rospy.Time(0), LIDAR_XYZ,
                                          (0.0, 0.0, 0.0, 1.0)))
        odom = rospy.Publisher("/odom", Odometry, queue_size=10)
        clouds = {topic: rospy.Publisher(topic, PointCloud2, queue_size=2)
                  for _, topic, frame, _, _ in DETECTORS if frame}
        self.assertTrue(dt.wait_until(lambda: odom.get_num_connections() > 0, 20))
        pts = dt.stems(TRUNKS) - np.array(BASE) - np.array(LIDAR_XYZ)
        send_clouds = threading.Event()
        stop = threading.Event()

        def feed():
            # The vehicle's pose through the relay at 5 Hz from the start, the clouds once the
            # detectors' log lines are sure to reach the test.
            while not stop.is_set() and not rospy.is_shutdown():
                stamp = rospy.Time.now()
                o = Odometry()
                o.header.stamp = stamp
                o.pose.pose.position.x, o.pose.pose.position.y, o.pose.pose.position.z = BASE
                o.pose.pose.orientation.w = 1.0
                odom.publish(o)
                if send_clouds.is_set():
                    for _, topic, frame, _, _ in DETECTORS:
                        if frame:
                            clouds[topic].publish(dt.cloud(frame, stamp, pts))
                time.sleep(0.2)

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        time.sleep(0.5)
        exe = roslib.packages.find_node("arbolix", "trunk_detector")[0]
        processes = [subprocess.Popen(
            [exe, "__name:=" + name, "~points:=" + topic, "_world_frame:=odom",
             "_base_frame:=base_link", "_marker_frame:=" + marker, "_transform_timeout:=1.0",
             "_tf_check_delay:=%f" % DELAY, "_ack_topic:=~scan_done"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for name, topic, _, marker, _ in DETECTORS]
        recorder = dt.Recorder("/det_level_missing")
        try:
            # Every detector's /rosout publisher connected to the test's subscriber.
            master = rosgraph.Master("/detector_frames_test")

            def rosout_publishers():
                pubs, _, _ = master.getSystemState()
                return next((nodes for t, nodes in pubs if t == "/rosout"), [])

            self.assertTrue(dt.wait_until(
                lambda: all("/" + name in rosout_publishers() for name, *_ in DETECTORS), 20))
            self.assertTrue(dt.wait_until(
                lambda: rosout.get_num_connections() >= len(rosout_publishers()), 20))
            self.assertTrue(dt.wait_until(
                lambda: all(p.get_num_connections() > 0 for p in clouds.values()), 20))
            send_clouds.set()
            time.sleep(CLOUD_SECONDS)
        finally:
            stop.set()
            feeder.join()
            for p in processes:
                p.send_signal(signal.SIGINT)
            for p in processes:
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

        with lock:
            lines = {name: list(v) for name, v in logs.items()}
        for name, _, _, _, expected in DETECTORS:
            with self.subTest(detector=name):
                checks = [text for level, text in lines[name] if is_check_line(text)]
                rospy.loginfo("%s: check lines %s", name, checks)
                self.assertEqual(len(expected), len(checks), checks)
                for start in expected:
                    named = [t for t in checks if t.startswith(start)]
                    self.assertEqual(1, len(named), (start, checks))
                    self.assertTrue(all(level == Log.WARN for level, t in lines[name]
                                        if t in named))
        # The detector with every frame on tf says so once.
        found_infos = [t for level, t in lines["det_found"]
                       if level == Log.INFO and t.startswith("tf check:")]
        self.assertEqual(["tf check: frames base_level, base_link, lidar are connected to odom"],
                         found_infos)
        # The markers' frame is for viewers: the detector without it still gets its trunks.
        self.assertGreater(len(recorder.added()), 0)


if __name__ == "__main__":
    rospy.init_node("detector_frames_test")
    rostest.rosrun("arbolix", "trunk_detector_frames", DetectorFrames, sys.argv)
