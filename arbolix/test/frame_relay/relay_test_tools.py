"""Shared pieces of the frame_relay tests: building odometry and collecting what arrives on /tf."""
import threading
import time

import rospy
from nav_msgs.msg import Odometry
from tf2_msgs.msg import TFMessage


def odometry(secs, nsecs, position, orientation, frame_id="odom", child_frame_id="base_link"):
    msg = Odometry()
    msg.header.stamp = rospy.Time(secs, nsecs)
    msg.header.frame_id = frame_id
    msg.child_frame_id = child_frame_id
    msg.pose.pose.position.x, msg.pose.pose.position.y, msg.pose.pose.position.z = position
    o = msg.pose.pose.orientation
    o.x, o.y, o.z, o.w = orientation
    # Twist and covariances carry values that must not show up anywhere in the transform.
    msg.twist.twist.linear.x = 9.0
    msg.pose.covariance = [0.5] * 36
    return msg


class TfCollector:
    """Every transform received on /tf since the collector was created, in arrival order."""

    def __init__(self):
        self._lock = threading.Lock()
        self._transforms = []
        self._sub = rospy.Subscriber("/tf", TFMessage, self._callback, queue_size=100)

    def _callback(self, msg):
        with self._lock:
            self._transforms.extend(msg.transforms)

    def matching(self, predicate):
        with self._lock:
            return [t for t in self._transforms if predicate(t)]

    def relay(self, publisher, msg, predicate, timeout=10.0):
        """Publishes msg every 0.1 s until a transform satisfying predicate has arrived (the
        connections to and from the relay come up asynchronously); returns that transform."""
        deadline = time.time() + timeout
        while time.time() < deadline and not rospy.is_shutdown():
            publisher.publish(msg)
            time.sleep(0.1)
            found = self.matching(predicate)
            if found:
                return found[0]
        return None
