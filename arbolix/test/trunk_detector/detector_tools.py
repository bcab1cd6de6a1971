"""Shared pieces of the trunk detector's rostests: clouds of synthetic stems as PointCloud2
messages, poses as tf transforms, a recorder of the detector's markers and acknowledgements, a
node's warnings on /rosout, and a vehicle that broadcasts its pose and clouds on its own thread."""
import math
import os
import sys
import threading
import time

import numpy as np
import rosgraph
import rospy
import tf2_ros
from geometry_msgs.msg import TransformStamped
from rosgraph_msgs.msg import Log
from sensor_msgs.msg import PointCloud2, PointField
from std_msgs.msg import Time
from visualization_msgs.msg import MarkerArray

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
from fault_helpers import wait_until  # noqa: E402,F401


def quaternion(roll, pitch, yaw):
    """(x, y, z, w) of R = Rz(yaw) Ry(pitch) Rx(roll)."""
    cr, sr = math.cos(roll / 2), math.sin(roll / 2)
    cp, sp = math.cos(pitch / 2), math.sin(pitch / 2)
    cy, sy = math.cos(yaw / 2), math.sin(yaw / 2)
    return (sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy)


def rotation(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def transform(parent, child, stamp, xyz, q):
    t = TransformStamped()
    t.header.frame_id = parent
    t.header.stamp = stamp
    t.child_frame_id = child
    t.transform.translation.x, t.transform.translation.y, t.transform.translation.z = xyz
    (t.transform.rotation.x, t.transform.rotation.y, t.transform.rotation.z,
     t.transform.rotation.w) = q
    return t


def stems(trunks, z0=0.0, z1=4.0):
    """World points of upright stems [(x, y, diameter)], rings every 5 cm, plus flat ground."""
    pts = []
    for x, y, d in trunks:
        for z in np.arange(z0, z1, 0.05):
            for k in range(36):
                a = k * math.pi / 18
                pts.append((x + d / 2 * math.cos(a), y + d / 2 * math.sin(a), z))
    for gx in np.arange(-10, 10, 0.5):
        for gy in np.arange(-10, 10, 0.5):
            pts.append((gx, gy, 0.0))
    return np.array(pts)


def to_frame(world_pts, xyz, q):
    """World points in the frame whose pose in the world is (xyz, q)."""
    return (world_pts - np.array(xyz)) @ rotation(q)


def cloud(frame, stamp, pts, big_endian=False):
    """PointCloud2 of float32 x, y, z plus a float32 intensity (16 bytes a point)."""
    m = PointCloud2()
    m.header.frame_id = frame
    m.header.stamp = stamp
    m.height = 1
    m.width = len(pts)
    m.fields = [PointField("x", 0, PointField.FLOAT32, 1), PointField("y", 4, PointField.FLOAT32, 1),
                PointField("z", 8, PointField.FLOAT32, 1),
                PointField("intensity", 12, PointField.FLOAT32, 1)]
    m.is_bigendian = big_endian
    m.point_step = 16
    m.row_step = 16 * len(pts)
    a = np.zeros((len(pts), 4), dtype=">f4" if big_endian else "<f4")
    if len(pts):
        a[:, :3] = pts
    m.data = a.tobytes()
    m.is_dense = True
    return m


class Recorder:
    """The detector's marker messages and scan acknowledgements, by stamp."""

    def __init__(self, node):
        self.lock = threading.Lock()
        self.messages = []
        self.acks = []
        rospy.Subscriber(node + "/trunks", MarkerArray, self.on_trunks, queue_size=100)
        rospy.Subscriber(node + "/scan_done", Time, self.on_ack, queue_size=100)

    def on_trunks(self, msg):
        with self.lock:
            self.messages.append(msg)

    def on_ack(self, msg):
        with self.lock:
            self.acks.append(msg.data)

    def acked(self, stamp):
        with self.lock:
            return stamp in self.acks

    def count(self):
        with self.lock:
            return len(self.messages)

    def added(self, since=0):
        """Markers with action ADD of the messages from index since on."""
        with self.lock:
            return [m for msg in self.messages[since:] for m in msg.markers if m.action == 0]




class Warnings:
    """The warnings a node logs on /rosout, in arrival order."""

    def __init__(self, node):
        self.node = node
        self.lock = threading.Lock()
        self.texts = []
        self.sub = rospy.Subscriber("/rosout", Log, self.on_log, queue_size=1000)

    def on_log(self, log):
        if log.name == self.node and log.level == Log.WARN:
            with self.lock:
                self.texts.append(log.msg)

    def wait_connected(self, timeout=20.0):
        """True once the node's /rosout publisher is connected to this subscriber."""
        master = rosgraph.Master(rospy.get_name())

        def connected():
            pubs, _, _ = master.getSystemState()
            publishers = next((nodes for t, nodes in pubs if t == "/rosout"), [])
            return self.node in publishers and self.sub.get_num_connections() >= len(publishers)

        return wait_until(connected, timeout)

    def containing(self, text):
        with self.lock:
            return [t for t in self.texts if text in t]


class Vehicle:
    """A vehicle standing still at `base` in odom, its lidar mounted at `lidar_xyz` (a static
    transform, lidar parallel to base_link), seeing upright stems: on its own thread, odom ->
    base_link at 50 Hz and every tenth time a cloud in the lidar's frame on `topic`, all stamped
    clock(). lock is held for each step, so the test can change the clock between two steps."""

    def __init__(self, trunks, base, lidar_xyz, topic, clock):
        self.clock = clock
        self.base = base
        self.lock = threading.Lock()
        self.static = tf2_ros.StaticTransformBroadcaster()
        self.static.sendTransform(transform("base_link", "lidar", rospy.Time(0), lidar_xyz,
                                            (0.0, 0.0, 0.0, 1.0)))
        self.tf = tf2_ros.TransformBroadcaster()
        self.points = stems(trunks) - np.array(base) - np.array(lidar_xyz)
        self.clouds = rospy.Publisher(topic, PointCloud2, queue_size=2)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    def pose(self, stamp):
        return transform("odom", "base_link", stamp, self.base, (0.0, 0.0, 0.0, 1.0))

    def run(self):
        k = 0
        while not self.stop.is_set() and not rospy.is_shutdown():
            with self.lock:
                stamp = self.clock()
                self.tf.sendTransform(self.pose(stamp))
                if k % 10 == 0:
                    self.clouds.publish(cloud("lidar", stamp, self.points))
            k += 1
            time.sleep(0.02)

    def close(self):
        self.stop.set()
        self.thread.join()
