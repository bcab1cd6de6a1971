#!/usr/bin/python3
"""Fault test: bad values over the wire. A non-finite goal is refused with its message, and so is
one beyond 1e5 m; odometry with a zero or NaN quaternion or non-finite positions and markers with
non-finite or absurd values leave the planner running: every marker message still closes a cycle,
every request is a bounded, non-empty trajectory of finite set-points, and the services answer
afterwards. A 1 kHz odometry flood that mixes non-finite poses into good ones sends finite
set-points only."""
import math
import os
import sys
import time

import rospy
import rostest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_helpers as fh  # noqa: E402

NAN = float("nan")
INF = float("inf")
FLOOD = 5.0  # seconds of odometry flood
REFUSED = "Target coordinates must be finite."
TOO_FAR = "Target coordinates must be within 1e5 m; give goals and odometry in a local frame."

FAR_GOALS = [
    [3e38, 3e38, 3e38, 0.0],
    [100001.0, 0.0, 2.0, 0.0],
    [0.0, -2e7, 2.0, 0.0],
    [0.0, 0.0, 1e30, 0.0],
]

BAD_GOALS = [
    [NAN, 0.0, 2.0, 0.0],
    [0.0, INF, 2.0, 0.0],
    [0.0, 0.0, -INF, 0.0],
    [0.0, 0.0, 2.0, NAN],
]

# (position x, y, z, quaternion x, y, z, w)
BAD_ODOMETRY = [
    (1.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0),  # zero quaternion
    (1.0, 0.0, 2.0, NAN, NAN, NAN, NAN),  # NaN quaternion
    (NAN, 0.0, 2.0, 0.0, 0.0, 0.0, 1.0),
    (INF, -INF, 2.0, 0.0, 0.0, 0.0, 1.0),
    (1e30, 1e30, 1e30, 0.0, 0.0, 0.0, 1.0),
    (3e38, -3e38, 0.0, 0.0, 0.0, 1.0, 0.0),
]

# (x, y, diameter, action) of one marker per message
BAD_MARKERS = [
    (NAN, 0.0, 0.5, 0),
    (0.0, NAN, 0.5, 0),
    (3.0, 0.0, NAN, 0),
    (INF, 0.0, 0.5, 0),
    (-INF, INF, INF, 0),
    (0.0, 0.0, 0.5, 0),  # at the origin of the markers' frame
    (3.0, 0.0, -100.0, 0),
    (1e300, -1e300, 1e300, 0),
    (3.0, 0.0, 0.5, 7),
    (3.0, 0.0, 0.5, -1),
]


class BadValues(fh.PlannerFaultTest):
    TRACKER_DELAY = 0.0

    def cycle(self, what):
        """Sends one ordinary marker message and waits for the cycle to close."""
        before = self.rec.cycles()
        self.planner.markers.publish(fh.marker_array([(3.0, 1.0)]))
        self.assertTrue(fh.wait_until(lambda: self.rec.cycles() > before, 5.0), what)

    def test_bad_values(self):
        for goal in BAD_GOALS:
            res = self.planner.go_to(goal)
            self.assertFalse(res.success, goal)
            self.assertEqual(res.message, REFUSED)
        # A refused goal is no goal: the planner cannot be switched on yet.
        self.assertEqual(self.planner.go_on(1.0).result, "Havent received target yet")
        res = self.planner.go_to([5.0, 0.0, 2.0, 0.0])
        self.assertTrue(res.success)
        self.assertEqual(res.message, "Setting target coordinates.")
        self.assertEqual(self.planner.go_on(NAN).result, "Switching program on")
        self.assertEqual(self.planner.go_on(-0.0).result, "Switching program off")
        self.assertEqual(self.planner.go_on(1.0).result, "Switching program on")
        # A goal refused while on leaves the stored goal in place.
        self.assertEqual(self.planner.go_to([INF, INF, INF, INF]).message, REFUSED)
        for goal in FAR_GOALS:
            res = self.planner.go_to(goal)
            self.assertFalse(res.success, goal)
            self.assertEqual(res.message, TOO_FAR)

        for x, y, z, qx, qy, qz, qw in BAD_ODOMETRY:
            self.planner.odom.publish(fh.odometry(x, y, z, (qx, qy, qz, qw)))
            time.sleep(0.05)
            self.cycle("odometry %s" % ((x, y, z, qx, qy, qz, qw),))
        self.planner.odom.publish(fh.odometry(0.0))
        for x, y, d, action in BAD_MARKERS:
            before = self.rec.cycles()
            self.planner.markers.publish(fh.marker_array([(x, y)], diameter=d, action=action))
            self.assertTrue(fh.wait_until(lambda: self.rec.cycles() > before, 5.0),
                            "markers %s" % ((x, y, d, action),))
        # Many markers in one message, a mix of everything above.
        before = self.rec.cycles()
        many = fh.marker_array([(x, y) for x, y, _, _ in BAD_MARKERS] * 50)
        for m, (_, _, d, action) in zip(many.markers, BAD_MARKERS * 50):
            m.scale.x, m.action = d, action
        self.planner.markers.publish(many)
        self.assertTrue(fh.wait_until(lambda: self.rec.cycles() > before, 5.0))

        self.cycle("after the bad values")
        time.sleep(0.5)
        arrows, requests = self.rec.snapshot()
        self.assertEqual(len(requests), self.rec.cycles())
        for _, t in requests:
            self.assertTrue(0 < len(t.points) <= fh.MAX_TRAJECTORY)
            self.assertTrue(all_finite(t), t.points[:2])
        # Still the planner of before: the stored goal survived the refused one.
        target = [m for _, m in arrows if m.id == 1][-1]
        self.assertEqual((target.points[0].x, target.points[0].y, target.points[0].z),
                         (5.0, 0.0, 2.0))
        self.assertEqual(self.planner.go_on(0.0).result, "Switching program off")
        self.assertTrue(all(math.isfinite(v) for v in (target.points[1].x, target.points[1].y)))

    def test_odometry_flood_sends_finite_set_points(self):
        self.assertTrue(self.planner.go_to([5.0, 0.0, 2.0, 0.0]).success)
        self.assertEqual(self.planner.go_on(1.0).result, "Switching program on")
        n0 = self.rec.request_count()
        bad = BAD_ODOMETRY[1:4]  # NaN quaternion, NaN and infinite positions
        t0 = time.time()
        k = 0
        while time.time() - t0 < FLOOD:
            if k % 2:
                x, y, z, qx, qy, qz, qw = bad[(k // 2) % len(bad)]
                self.planner.odom.publish(fh.odometry(x, y, z, (qx, qy, qz, qw)))
            else:
                self.planner.odom.publish(fh.odometry(0.001 * k))
            if k % 50 == 0:
                self.planner.markers.publish(fh.marker_array([(3.0, 1.0)]))
            k += 1
            time.sleep(0.001)
        time.sleep(0.5)
        _, requests = self.rec.snapshot()
        sent = [t for _, t in requests[n0:]]
        non_finite = sum(1 for t in sent if not all_finite(t))
        rospy.loginfo("bad values: %d odometry messages in %.1f s, half of them non-finite; %d "
                      "requests, %d with non-finite set-points", k, FLOOD, len(sent), non_finite)
        self.assertGreater(len(sent), 0)
        self.assertEqual(non_finite, 0)
        self.assertEqual(self.planner.go_on(0.0).result, "Switching program off")


def all_finite(trajectory):
    return all(math.isfinite(v) for p in trajectory.points for v in (p.x, p.y, p.z, p.yaw))


if __name__ == "__main__":
    rospy.init_node("fault_test")
    rostest.rosrun("arbolix", "bad_values", BadValues, sys.argv)
