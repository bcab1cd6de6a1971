#!/usr/bin/python3
"""planner.launch's log_level: with info the planner's information lines reach /rosout, with warn
(quiet.rosconsole for the manager) none of them do while the planner still plans and still
reports an error (a marker ring with no free heading)."""
import math
import sys
import threading
import time
import unittest

import rospy
import rostest
from arbolix.srv import goOn
from mav_manager.srv import Vec4
from nav_msgs.msg import Odometry
from rosgraph_msgs.msg import Log
from visualization_msgs.msg import Marker, MarkerArray

PLANNER = "/veer_plan"
MANAGER = "/veer_plan_manager"


def ring(n, radius):
    """n trunks around the vehicle: every heading blocked."""
    arr = MarkerArray()
    for i in range(n):
        m = Marker()
        m.id = i
        m.type = Marker.CYLINDER
        m.action = Marker.ADD
        m.pose.position.x = radius * math.cos(2 * math.pi * i / n)
        m.pose.position.y = radius * math.sin(2 * math.pi * i / n)
        m.pose.orientation.w = 1.0
        m.scale.x = m.scale.y = 0.5
        m.scale.z = 2.0
        arr.markers.append(m)
    return arr


class LogLevel(unittest.TestCase):
    def test_planner_lines_on_rosout_follow_log_level(self):
        expect_info = rospy.get_param("~expect_info")
        lock = threading.Lock()
        levels = []  # levels of the planner's own lines (its sources under veer_plan)
        arrows = []

        def on_log(log):
            if log.name == MANAGER and "veer_plan" in log.file:
                with lock:
                    levels.append(log.level)

        def on_arrow(m):
            with lock:
                arrows.append(m)

        logs = rospy.Subscriber("/rosout", Log, on_log, queue_size=1000)
        rospy.Subscriber(PLANNER + "/output_mesh", Marker, on_arrow, queue_size=100)
        markers = rospy.Publisher(PLANNER + "/marker_topic", MarkerArray, queue_size=10)
        odom = rospy.Publisher(PLANNER + "/odometry_topic", Odometry, queue_size=10)
        rospy.wait_for_service(PLANNER + "/goOn", timeout=30)
        end = time.time() + 20
        while time.time() < end and not (markers.get_num_connections() and
                                          odom.get_num_connections() and
                                          logs.get_num_connections() >= 2):
            time.sleep(0.05)
        o = Odometry()
        o.pose.pose.position.z = 2.0
        o.pose.pose.orientation.w = 1.0
        odom.publish(o)
        rospy.ServiceProxy(PLANNER + "/goToPosition", Vec4)([5.0, 0.0, 2.0, 0.0])
        self.assertTrue(rospy.ServiceProxy(PLANNER + "/goOn", goOn)(1.0).result)
        time.sleep(0.3)
        markers.publish(ring(24, 1.0))
        end = time.time() + 10
        while time.time() < end and len(arrows) < 2:
            time.sleep(0.05)
        time.sleep(1.0)
        with lock:
            self.assertGreaterEqual(len(arrows), 2, "no planning cycle")
            infos = sum(1 for v in levels if v == Log.INFO)
            errors = sum(1 for v in levels if v == Log.ERROR)
        rospy.loginfo("log_level test: %d info and %d error lines of the planner", infos, errors)
        self.assertGreater(errors, 0, "the no-free-heading error is missing")
        if expect_info:
            self.assertGreater(infos, 0)
        else:
            self.assertEqual(infos, 0)


if __name__ == "__main__":
    rospy.init_node("log_level_test")
    rostest.rosrun("arbolix", "log_level", LogLevel, sys.argv)
