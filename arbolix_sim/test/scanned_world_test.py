#!/usr/bin/env python3
"""The simulator in a scanned world: it publishes the clutter, the clearance to any solid point,
odometry that differs from the true pose by its small noise, and scans whose ground lies the
flight height below the vehicle on sloping ground; a vehicle flown into a sapling collides with a
sapling, which the simulator reports as such and after which the tracker refuses to fly."""
import math
import struct
import sys
import threading
import unittest

import rospy
import rostest
from mrs_msgs.msg import TrackerPoint
from mrs_msgs.srv import TrackerTrajectorySrv, TrackerTrajectorySrvRequest
from nav_msgs.msg import Odometry
from sensor_msgs.msg import PointCloud2
from std_msgs.msg import Float64, String
from visualization_msgs.msg import MarkerArray

HEIGHT = 1.5  # m above the ground, the flight height
RADIUS = 0.35  # m, the vehicle's radius (vehicle.yaml)
STEP = 0.1  # m between trajectory points (0.2 s apart)
YAW_OFFSET = 0.52  # rad the tracker takes off every point's yaw (vehicle.yaml)
RING = math.radians(-15.0)  # the lowest ring


def distance_to_segment(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - ax - t * vx, py - ay - t * vy)


class ScannedWorld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("scanned_world_test")
        cls.lock = threading.Lock()
        cls.clutter = None
        cls.truth = None
        cls.odom, cls.true_odom, cls.point_clearance = [], [], []
        cls.collision, cls.kind = None, None
        cls.scan = None

        def keep(name):
            def on(msg):
                with cls.lock:
                    setattr(cls, name, msg)
            return on

        def append(name, value):
            def on(msg):
                with cls.lock:
                    getattr(cls, name).append(value(msg))
            return on

        position = lambda o: (o.header.stamp.to_sec(), o.pose.pose.position.x,  # noqa: E731
                              o.pose.pose.position.y, o.pose.pose.position.z)
        rospy.Subscriber("/sim/clutter", MarkerArray, keep("clutter"))
        rospy.Subscriber("/sim/trunks", MarkerArray, keep("truth"))
        rospy.Subscriber("/sim/odom", Odometry, append("odom", position), queue_size=200)
        rospy.Subscriber("/sim/true_odom", Odometry, append("true_odom", position),
                         queue_size=200)
        rospy.Subscriber("/sim/point_clearance", Float64,
                         append("point_clearance", lambda c: c.data), queue_size=200)
        rospy.Subscriber("/sim/collision", String, keep("collision"))
        rospy.Subscriber("/sim/collision_kind", String, keep("kind"))
        rospy.Subscriber("/sim/scan", PointCloud2, keep("scan"), queue_size=1)
        rospy.wait_for_service("/sim/track", timeout=30)
        while not rospy.is_shutdown() and (cls.clutter is None or cls.scan is None or
                                           len(cls.true_odom) < 50):
            rospy.sleep(0.1)
        with cls.lock:
            cls.start_scan = cls.scan
            true = {t[0]: t for t in cls.true_odom}
            cls.still = [(o, true[o[0]]) for o in cls.odom if o[0] in true]
            cls.start_clearance = list(cls.point_clearance)

    def test_clutter_is_published(self):
        saplings = [m for m in self.clutter.markers if m.ns == "saplings"]
        branches = [m for m in self.clutter.markers if m.ns == "branches"]
        self.assertEqual(len(saplings), 45)  # 1500 per hectare over 0.03 ha
        self.assertTrue(branches and branches[0].points, "dead branches")

    def test_odometry_is_the_true_pose_with_small_noise(self):
        errors = [math.hypot(o[1] - t[1], o[2] - t[2]) for o, t in self.still]
        self.assertGreater(len(errors), 20)
        self.assertGreater(max(errors), 0.0, "the odometry has noise")
        self.assertLess(max(errors), 0.05)
        for _, _, _, z in self.true_odom:
            self.assertAlmostEqual(z, HEIGHT, delta=1e-6)

    def test_ground_lies_the_flight_height_below_on_the_slope(self):
        # The start lies 8 m downhill of the area's middle (0.7 m below it on the 5 degree
        # slope); the lowest ring meets the ground about the flight height below the sensor.
        c = self.start_scan
        step = c.point_step
        heights = []
        for i in range(c.width * c.height):
            x, y, z = struct.unpack_from("<fff", c.data, i * step)
            h = math.hypot(x, y)
            if h > 0 and abs(math.atan2(z, h) - RING) < math.radians(0.5):
                heights.append(z)
        self.assertGreater(len(heights), 500)
        heights.sort()
        self.assertAlmostEqual(heights[len(heights) // 2], -HEIGHT, delta=0.15)

    def test_point_clearance_is_published(self):
        finite = [c for c in self.start_clearance if math.isfinite(c)]
        self.assertTrue(finite)
        self.assertGreater(min(finite), 0.0)

    def test_flying_into_a_sapling_is_a_sapling_collision(self):
        with self.lock:
            _, x0, y0, _ = self.true_odom[-1]
        saplings = [(m.pose.position.x, m.pose.position.y, m.scale.x, m.scale.z)
                    for m in self.clutter.markers if m.ns == "saplings"]
        trunks = [(m.pose.position.x, m.pose.position.y, m.scale.x) for m in self.truth.markers]
        branches = [m for m in self.clutter.markers if m.ns == "branches"]
        ends = [(p.x, p.y, q.x, q.y) for m in branches for p, q in zip(m.points[::2],
                                                                      m.points[1::2])]

        def clear_way(sx, sy):
            # Nothing else within a metre of the straight way to the sapling.
            for x, y, _, _ in saplings:
                if (x, y) != (sx, sy) and distance_to_segment(x, y, x0, y0, sx, sy) < 1.0:
                    return False
            for x, y, d in trunks:
                if distance_to_segment(x, y, x0, y0, sx, sy) < 1.0 + d:
                    return False
            return all(min(distance_to_segment(a, b, x0, y0, sx, sy),
                           distance_to_segment(c, d, x0, y0, sx, sy)) > 1.5
                       for a, b, c, d in ends)

        tall = sorted((math.hypot(x - x0, y - y0), x, y) for x, y, _, h in saplings
                      if h > HEIGHT + RADIUS + 0.3)
        target = next(((x, y) for _, x, y in tall if clear_way(x, y)), None)
        self.assertIsNotNone(target, "a tall sapling with a clear way to it")
        tx, ty = target
        length = math.hypot(tx - x0, ty - y0) + 1.0
        ux, uy = (tx - x0) / (length - 1.0), (ty - y0) / (length - 1.0)
        req = TrackerTrajectorySrvRequest()
        for i in range(1, int(length / STEP) + 1):
            req.trajectory_msg.points.append(TrackerPoint(
                x=x0 + ux * STEP * i, y=y0 + uy * STEP * i, z=HEIGHT, yaw=YAW_OFFSET))
        answer = rospy.ServiceProxy("/sim/track", TrackerTrajectorySrv)(req)
        self.assertTrue(answer.success, answer.message)
        t_end = rospy.Time.now().to_sec() + length / STEP * 0.2 + 5
        # The collision's text and its kind come on two topics, in either order.
        while not rospy.is_shutdown() and (self.collision is None or self.kind is None) and \
                rospy.Time.now().to_sec() < t_end:
            rospy.sleep(0.1)
        self.assertIsNotNone(self.collision, "no collision on the way through the sapling")
        self.assertIsNotNone(self.kind, "no collision kind after " + self.collision.data)
        self.assertEqual(self.kind.data, "sapling", self.collision.data)
        self.assertIn("touches a sapling", self.collision.data)
        again = rospy.ServiceProxy("/sim/track", TrackerTrajectorySrv)(req)
        self.assertFalse(again.success)


if __name__ == "__main__":
    rostest.rosrun("arbolix_sim", "scanned_world", ScannedWorld, sys.argv)
