#!/usr/bin/env python3
"""Mission node of the forest flight: gives the planner its goal, switches it on and watches the
flight until the vehicle is within the goal radius, collides with a trunk or runs out of time.
Then it prints a flight report, writes it as summary.json and draws flight.png (the forest from
above, trunks to scale, the detected trunks, the flown path coloured by time, start and goal).

Private parameters: goal (x, y, z, yaw), goal_radius (m), timeout (s of sim time), wall_timeout
(s of wall-clock time, for a clock that stops), output (folder), label (shown in the picture's
title), planner (namespace of the planner's services and topics).

The planner's states come from its status topic (<planner>/status) when it publishes one, else
from its log lines on /rosout (which a planner logging at Warn does not write).
"""
import json
import math
import os
import re
import sys
import textwrap
import threading
import time

import rospy
from arbolix.msg import PlannerStatus
from arbolix.srv import goOn
from mav_manager.srv import Vec4
from nav_msgs.msg import Odometry, Path
from rosgraph_msgs.msg import Log
from sensor_msgs.msg import PointCloud2
from std_msgs.msg import Float64, String
from visualization_msgs.msg import Marker, MarkerArray

STATE_RE = re.compile(r"State:(\d+) ")
NO_FREE = "I do not have any free direction"
STATE_NAMES = {1: "arrived, turning", 2: "arrived", 3: "travelling", 4: "avoiding"}
# The log writes the state at most once per second; status messages are counted the same way.
STATE_PERIOD = 1.0  # s of sim time
STATES_FROM = {"log": "from its log, one line per second at most",
               "status topic": "from its status topic, one per second at most"}
# Why a log shows no states: the planner's information lines are off.
QUIET_HINT = {"log": "; a planner logging at Warn writes none, log_level:=info shows them"}
# Wall-clock seconds to wait for the simulator's first odometry.
START_WAIT = 60.0
# Characters per line of the picture's title (about the axes' width at its font size).
TITLE_WIDTH = 80


class Flight:
    def __init__(self):
        self.lock = threading.Lock()
        self.path = []  # (t, x, y, z)
        self.length = 0.0
        self.min_clearance = float("inf")
        self.collision = None
        self.scans = 0
        self.marker_msgs = 0
        self.trunks_seen = 0
        self.detections = []  # world x, y, diameter
        self.tracker_requests = 0
        self.arrows = 0
        self.truth = []  # x, y, diameter
        self.states = {}
        self.states_source = "log"
        self.last_state_time = None
        self.no_free = 0

    def on_odom(self, o):
        p = o.pose.pose.position
        with self.lock:
            if self.path:
                _, x, y, z = self.path[-1]
                self.length += math.sqrt((p.x - x) ** 2 + (p.y - y) ** 2 + (p.z - z) ** 2)
            self.path.append((o.header.stamp.to_sec(), p.x, p.y, p.z))

    def on_clearance(self, c):
        with self.lock:
            self.min_clearance = min(self.min_clearance, c.data)

    def on_collision(self, s):
        with self.lock:
            self.collision = s.data

    def on_scan(self, s):
        with self.lock:
            self.scans = max(self.scans, s.header.seq)

    def on_trunks(self, arr):
        with self.lock:
            self.marker_msgs += 1
            if not self.path:
                return
            _, vx, vy, _ = self.path[-1]
            for m in arr.markers:
                if m.action == Marker.ADD:
                    self.trunks_seen += 1
                    self.detections.append((vx + m.pose.position.x, vy + m.pose.position.y,
                                            m.scale.x))

    def on_trajectory(self, _):
        with self.lock:
            self.tracker_requests += 1

    def on_arrow(self, _):
        with self.lock:
            self.arrows += 1

    def on_truth(self, arr):
        with self.lock:
            self.truth = [(m.pose.position.x, m.pose.position.y, m.scale.x) for m in arr.markers]

    def count_state(self, s):
        self.states[s] = self.states.get(s, 0) + 1

    def on_log(self, log):
        m = STATE_RE.search(log.msg)
        with self.lock:
            if m and self.states_source == "log":
                self.count_state(int(m.group(1)))
            elif NO_FREE in log.msg:
                self.no_free += 1

    def on_status(self, status):
        if status.state == PlannerStatus.OFF:
            return
        t = rospy.Time.now().to_sec()
        with self.lock:
            if self.states_source != "status topic":
                # The status topic supersedes whatever the log gave before it.
                self.states_source = "status topic"
                self.states = {}
            if self.last_state_time is None or t - self.last_state_time >= STATE_PERIOD:
                self.last_state_time = t
                self.count_state(int(status.state))


def watch_planner_states(f, planner):
    """Counts the planner's states from its status topic; until a status message arrives they
    come from its log lines on /rosout."""
    rospy.Subscriber(planner + "/status", PlannerStatus, f.on_status, queue_size=50)


def draw(summary, flight, filename):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.patches import Circle

    fig, ax = plt.subplots(figsize=(11, 7.5))
    for x, y, d in flight.truth:
        ax.add_patch(Circle((x, y), d / 2, color="saddlebrown", zorder=2))
    for x, y, d in flight.detections:
        ax.add_patch(Circle((x, y), max(d, 0.05) / 2, fill=False, edgecolor="tab:green",
                            alpha=0.25, lw=0.6, zorder=3))
    ax.plot([], [], "o", mfc="none", mec="tab:green", label="detected trunks (every fit)")
    ax.plot([], [], "o", color="saddlebrown", label="trunks (ground truth, to scale)")
    if len(flight.path) > 1:
        t0 = flight.path[0][0]
        pts = [(x, y) for _, x, y, _ in flight.path]
        segs = [[pts[i], pts[i + 1]] for i in range(len(pts) - 1)]
        lc = LineCollection(segs, cmap="viridis", lw=2.5, zorder=4)
        lc.set_array([t - t0 for t, _, _, _ in flight.path[:-1]])
        ax.add_collection(lc)
        fig.colorbar(lc, ax=ax, label="time since start (s)", shrink=0.8)
    sx, sy = summary["start"][:2]
    gx, gy = summary["goal"][:2]
    ax.plot(sx, sy, "^", color="tab:blue", ms=12, zorder=5, label="start")
    ax.plot(gx, gy, "*", color="tab:red", ms=16, zorder=5, label="goal")
    ax.add_patch(Circle((gx, gy), summary["goal_radius"], fill=False, ls="--", ec="tab:red"))
    xs = [p[0] for p in flight.truth] + [sx, gx]
    ys = [p[1] for p in flight.truth] + [sy, gy]
    ax.set_xlim(min(xs) - 1, max(xs) + 1)
    ax.set_ylim(min(ys) - 1, max(ys) + 1)
    ax.set_aspect("equal")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.grid(alpha=0.3)
    ax.legend(loc="upper left", fontsize=8, framealpha=0.9)
    # The label and the outcome on lines of their own, a long label wrapped: one line of both is
    # wider than the axes. The tight box keeps whatever is left over inside the picture.
    ax.set_title("%s\n%s after %.1f s, path %.1f m, smallest clearance %.2f m" % (
        textwrap.fill(summary["label"], TITLE_WIDTH), summary["outcome"], summary["sim_time"],
        summary["path_length"], summary["min_clearance"]))
    fig.tight_layout()
    fig.savefig(filename, dpi=110, bbox_inches="tight", pad_inches=0.15)
    plt.close(fig)


def report(summary):
    states = ", ".join("%d %s x%d" % (s, STATE_NAMES.get(s, "?"), n)
                       for s, n in sorted(summary["states"].items()))
    lines = [
        "==================== flight report ====================",
        "world            %s" % summary["label"],
        "planner profile  %s" % summary["profile"],
        "outcome          %s%s" % (summary["outcome"],
                                   " (%s)" % summary["collision"] if summary["collision"] else ""),
        "simulated time   %.1f s" % summary["sim_time"],
        "path length      %.1f m (goal distance %.1f -> %.1f m)" % (
            summary["path_length"], summary["start_distance"], summary["final_distance"]),
        "min clearance    %.2f m (vehicle surface to trunk surface)" % summary["min_clearance"],
        "scans            %d" % summary["scans"],
        "marker messages  %d (%d trunks)" % (summary["marker_msgs"], summary["trunks_seen"]),
        "tracker requests %d" % summary["tracker_requests"],
        "planner arrows   %d" % summary["arrows"],
        "planner states   %s (%s%s)" % (
            states or "none", STATES_FROM[summary["states_source"]],
            "" if states else QUIET_HINT.get(summary["states_source"], "")),
        "no free heading  %d times" % summary["no_free_direction"],
    ]
    if summary.get("picture"):
        lines.append("picture          %s" % summary["picture"])
    lines.append("=======================================================")
    return "\n".join(lines)


def main():
    rospy.init_node("mission")
    goal = [float(v) for v in rospy.get_param("~goal", [29.0, 10.0, 1.5, 0.0])]
    goal_radius = float(rospy.get_param("~goal_radius", 1.0))
    timeout = float(rospy.get_param("~timeout", 180.0))
    output = rospy.get_param("~output", "")
    label = rospy.get_param("~label", "forest")
    planner = rospy.get_param("~planner", "/planner")
    wall_timeout = float(rospy.get_param("~wall_timeout", 2 * timeout + 120))

    # Simulated time can stop (a simulator that hangs); the wall-clock limit ends the mission then.
    stalled = threading.Event()

    def on_wall_limit():
        stalled.set()
        rospy.logerr("mission: no end after %.0f s of wall-clock time; giving up", wall_timeout)
        rospy.signal_shutdown("mission wall-clock limit")

    watchdog = threading.Timer(wall_timeout, on_wall_limit)
    watchdog.daemon = True
    watchdog.start()
    # The profile set on the planner; a planner without the parameter flies the design.
    profile = rospy.get_param(planner + "/profile", "designed")

    f = Flight()
    rospy.Subscriber("/sim/odom", Odometry, f.on_odom, queue_size=50)
    rospy.Subscriber("/sim/clearance", Float64, f.on_clearance, queue_size=50)
    rospy.Subscriber("/sim/collision", String, f.on_collision)
    rospy.Subscriber("/sim/scan", PointCloud2, f.on_scan, queue_size=1)
    rospy.Subscriber("/sim/trunks", MarkerArray, f.on_truth)
    rospy.Subscriber("/sim/trajectory", Path, f.on_trajectory, queue_size=50)
    rospy.Subscriber("/trunk_detector/trunks", MarkerArray, f.on_trunks, queue_size=50)
    rospy.Subscriber(planner + "/arrows", Marker, f.on_arrow, queue_size=50)
    rospy.Subscriber("/rosout", Log, f.on_log, queue_size=500)

    # Wall-clock sleeps: simulated time does not move before the simulator runs.
    waited = time.monotonic()
    while not rospy.is_shutdown() and (rospy.Time.now().is_zero() or not f.path):
        if time.monotonic() - waited > START_WAIT:
            rospy.logfatal("mission: no odometry from the simulator within %.0f s", START_WAIT)
            sys.exit(1)
        time.sleep(0.05)
    if rospy.is_shutdown():
        sys.exit(1)
    try:
        rospy.wait_for_service(planner + "/goToPosition", timeout=60)
        rospy.wait_for_service(planner + "/goOn", timeout=60)
    except rospy.ROSException:
        rospy.logfatal("mission: the planner's services did not appear")
        sys.exit(1)
    watch_planner_states(f, planner)
    answer = rospy.ServiceProxy(planner + "/goToPosition", Vec4)(goal)
    rospy.loginfo("mission: goToPosition %s: %s", goal, answer.message)
    rospy.loginfo("mission: goOn: %s", rospy.ServiceProxy(planner + "/goOn", goOn)(1.0).result)

    with f.lock:
        t_start, sx, sy, sz = f.path[-1]
    start_distance = math.dist((sx, sy, sz), goal[:3])
    outcome = "interrupted"
    rate = rospy.Rate(20)
    while not rospy.is_shutdown():
        with f.lock:
            t, x, y, z = f.path[-1]
            collided = f.collision
        if collided:
            outcome = "collision"
            break
        if math.dist((x, y, z), goal[:3]) <= goal_radius:
            outcome = "reached"
            break
        if t - t_start >= timeout:
            outcome = "timeout"
            break
        try:
            rate.sleep()
        except rospy.ROSInterruptException:
            break
    watchdog.cancel()
    if stalled.is_set():
        outcome = "stalled"
    with f.lock:
        t, x, y, z = f.path[-1]
        summary = {
            "label": label,
            "profile": profile,
            "outcome": outcome,
            "collision": f.collision if outcome == "collision" else None,
            "sim_time": t - t_start,
            "path_length": f.length,
            "min_clearance": f.min_clearance,
            "start": [sx, sy, sz],
            "goal": goal,
            "goal_radius": goal_radius,
            "start_distance": start_distance,
            "final_distance": math.dist((x, y, z), goal[:3]),
            "scans": f.scans,
            "marker_msgs": f.marker_msgs,
            "trunks_seen": f.trunks_seen,
            "tracker_requests": f.tracker_requests,
            "arrows": f.arrows,
            "states": {int(k): v for k, v in f.states.items()},
            "states_source": f.states_source,
            "no_free_direction": f.no_free,
            "path": [[round(v, 3) for v in p] for p in f.path[::10]],
        }
        if output:
            os.makedirs(output, exist_ok=True)
            summary["picture"] = os.path.join(output, "flight.png")
            try:
                draw(summary, f, summary["picture"])
            except Exception as e:  # the report matters more than the picture
                rospy.logerr("mission: no picture: %s", e)
                summary["picture"] = None
            with open(os.path.join(output, "summary.json"), "w") as out:
                json.dump(summary, out, indent=1)
    print(report(summary), flush=True)
    rospy.signal_shutdown("mission " + outcome)
    if outcome == "stalled":
        sys.exit(1)


if __name__ == "__main__":
    main()
