#!/usr/bin/python3
"""vehicle.launch with its defaults, watched from outside as a user would: the forest profile and
circle diameters are in effect, trunk markers, tracker requests and the trunk map flow, every
frame that an output names is on tf (connected to the odometry's frame), and the nodes of the launch write
less than one log line per second while the vehicle flies."""
import threading
import time
import unittest

import dynamic_reconfigure.client
import rospy
import rostest
import tf2_ros
from arbolix.srv import goOn
from mav_manager.srv import Vec4
from mrs_msgs.srv import TrackerTrajectorySrv
from rosgraph_msgs.msg import Log
from visualization_msgs.msg import Marker, MarkerArray

PLANNER = "/veer_plan"
WORLD = "odom"
# The processes vehicle.launch starts: the manager holds the planner and the detector.
LAUNCH_NODES = {"/arbolix_manager", "/frame_relay"}
FOREST = {"histogram_mode": "memory", "sector_deg": 5, "heading_choice": "valley",
          "continuous_legs": True, "trajectory_yaw_offset": 0.0,
          "cruise_speed": 1.0,  # the launch's empty cruise_speed: the forest profile's own
          "trunk_route": True, "route_legs": True}
QUIET_WINDOW = 10.0  # s of wall time over which the log lines are counted


def wait_until(cond, timeout, step=0.05):
    end = time.time() + timeout
    while time.time() < end and not rospy.is_shutdown():
        if cond():
            return True
        time.sleep(step)
    return cond()


class VehicleLaunch(unittest.TestCase):
    def setUp(self):
        self.lock = threading.Lock()
        self.frames = {"trunks": set(), "arrows": set(), "requests": set(), "trunk map": set()}
        self.trunk_arrays = 0
        self.requests = 0
        self.log_lines = []  # (wall time, node, text) of the launch's nodes
        self.tf = tf2_ros.Buffer()
        self.tf_listener = tf2_ros.TransformListener(self.tf)
        self.forward = rospy.ServiceProxy("/sim/track", TrackerTrajectorySrv)
        self.tracker = rospy.Service("/test/track", TrackerTrajectorySrv, self.on_request)
        rospy.Subscriber("/trunk_detector/trunks", MarkerArray, self.on_trunks, queue_size=20)
        rospy.Subscriber(PLANNER + "/output_mesh", Marker, self.on_arrow, queue_size=20)
        rospy.Subscriber("/trunk_map/map", MarkerArray, self.on_map, queue_size=5)
        rospy.Subscriber("/rosout", Log, self.on_log, queue_size=500)

    def on_request(self, req):
        with self.lock:
            self.requests += 1
            self.frames["requests"].add(req.trajectory_msg.header.frame_id)
        return self.forward(req)

    def on_trunks(self, arr):
        adds = [m for m in arr.markers if m.action == Marker.ADD]
        with self.lock:
            if adds:
                self.trunk_arrays += 1
            self.frames["trunks"].update(m.header.frame_id for m in adds)

    def on_map(self, arr):
        with self.lock:
            self.frames["trunk map"].update(
                m.header.frame_id for m in arr.markers if m.action == Marker.ADD)

    def on_arrow(self, m):
        with self.lock:
            self.frames["arrows"].add(m.header.frame_id)

    def on_log(self, m):
        if m.name in LAUNCH_NODES:
            with self.lock:
                self.log_lines.append((time.time(), m.name, m.msg))

    def test_defaults_fly_quietly_with_every_frame_on_tf(self):
        rospy.wait_for_service(PLANNER + "/goToPosition", timeout=60)
        rospy.wait_for_service(PLANNER + "/goOn", timeout=60)
        self.forward.wait_for_service(timeout=60)
        goal = [float(v) for v in rospy.get_param("~goal")]
        self.assertTrue(rospy.ServiceProxy(PLANNER + "/goToPosition", Vec4)(goal).success)
        rospy.ServiceProxy(PLANNER + "/goOn", goOn)(1.0)

        # Settings in effect.
        config = dynamic_reconfigure.client.Client(PLANNER, timeout=30).get_configuration(10)
        for name, value in FOREST.items():
            self.assertEqual(config[name], value, name)
        self.assertEqual(rospy.get_param("/trunk_detector/diameter"), "circle")
        self.assertEqual(rospy.get_param("/trunk_detector/clutter_cell"), 0.1)

        # Markers and requests flow.
        self.assertTrue(wait_until(lambda: self.trunk_arrays >= 3 and self.requests >= 3, 60),
                        "trunk arrays %d, requests %d" % (self.trunk_arrays, self.requests))

        # Quiet while flying: the lines of the launch's nodes over a window after start-up.
        start = time.time()
        time.sleep(QUIET_WINDOW)
        with self.lock:
            lines = [l for l in self.log_lines if start <= l[0] < start + QUIET_WINDOW]
        self.assertLess(len(lines) / QUIET_WINDOW, 1.0, lines[:10])

        # Every frame named by an output is on tf, below the odometry's frame.
        with self.lock:
            frames = {k: set(v) for k, v in self.frames.items()}
        self.assertEqual(frames["requests"], {WORLD})
        for output, names in frames.items():
            self.assertTrue(names, output)
            for frame in names:
                self.assertTrue(
                    self.tf.can_transform(WORLD, frame, rospy.Time(0), rospy.Duration(2.0)),
                    "%s: frame %s is not connected to %s" % (output, frame, WORLD))


if __name__ == "__main__":
    rospy.init_node("vehicle_launch_test")
    rostest.rosrun("arbolix_sim", "vehicle_launch", VehicleLaunch)
