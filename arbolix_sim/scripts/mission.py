#!/usr/bin/env python3
"""Mission node of the forest flight: gives the planner its goal, switches it on and watches the
flight until the vehicle is within the goal radius, collides with something solid (a trunk, a
branch, a sapling, a point of the stand's scan) or runs out of time. Then it prints a flight
report, writes it as summary.json and draws flight.png (the forest from above, trunks to scale,
saplings and dead branches, the detected trunks, the trunk map, the flown path coloured by time,
start and goal).

Private parameters: goal (x, y, z, yaw), goal_radius (m), timeout (s of sim time), wall_timeout
(s of wall-clock time, for a clock that stops), output (folder), label (shown in the picture's
title), planner (namespace of the planner's services and topics), map (namespace of the trunk
map's ~save service and ~map topic; empty: no map), dbh_reference (a table of the stand's bark
rings, "trunk,x,y,diameter" rows in plot coordinates, that the map's diameters are judged against
instead of the trunks' own; empty: none).

The flight is judged on the simulator's true pose (/sim/true_odom; the odometry the planner gets
may drift). The planner's states, and how often it found no free heading, come from its status
topic (<planner>/status). The trunk map is the CSV its ~save service writes at the end of the flight
(the latest ~map array when it has no file to write to), judged against the true stems near the
flown path (map_eval.py).
"""
import json
import math
import os
import sys
import textwrap
import threading
import time
import xmlrpc.client

import rosgraph
import rospy
from arbolix.msg import PlannerStatus
from arbolix.srv import goOn
from mav_manager.srv import Vec4
from nav_msgs.msg import Odometry, Path
from sensor_msgs.msg import PointCloud2
from std_msgs.msg import Float64, String
from std_srvs.srv import Trigger
from visualization_msgs.msg import Marker, MarkerArray

# map_eval.py lies beside this file (in the source tree and in an install space).
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import map_eval  # noqa: E402

STATE_NAMES = {1: "arrived, turning", 2: "arrived", 3: "travelling", 4: "avoiding"}
# States are counted at most once per second of simulated time (one status message per
# obstacle message comes in).
STATE_PERIOD = 1.0  # s of sim time
STATES_FROM = {"status topic": "from its status topic, one per second at most"}
# Wall-clock seconds to wait for the kind of a collision after its description.
KIND_WAIT = 2.0
# Wall-clock seconds to wait for the simulator's first odometry.
START_WAIT = 60.0
# Wall-clock seconds to wait for every subscriber of the simulator's odometry to be connected.
LINK_WAIT = 20.0
# Odometry messages the mission sees after that before it switches the planner on.
LINK_MESSAGES = 3
# Characters per line of the picture's title (about the axes' width at its font size).
TITLE_WIDTH = 80
# Wall-clock seconds to wait for the trunk map's ~save service at the end.
MAP_WAIT = 5.0
# m: true stems this far from the path are kept in summary.json (map_eval.py can judge the map
# again over a wider corridor).
STEMS_KEPT = 10.0
# m, the grid the flight picture draws clutter markers on (the detector's cells are this size or
# finer).
CLUTTER_CELL = 0.25
# s of sim time between two marker messages the mission reads (the trunks and clutter it counts
# and draws); every message is counted.
DETECTION_PERIOD = 0.4


class Flight:
    def __init__(self):
        self.lock = threading.Lock()
        self.path = []  # (t, x, y, z)
        self.length = 0.0
        self.min_clearance = float("inf")
        self.min_point_clearance = None  # none came within 3 m, or none in the world
        self.min_point_clearance_at = None  # the odometry position (x, y) when it was smallest
        self.point_clearances = 0  # messages on /sim/point_clearance (none: a world of cylinders)
        self.collision = None
        self.collision_kind = None
        self.scans = 0
        self.marker_msgs = 0
        self.trunks_seen = 0
        self.detections = []  # world x, y, diameter
        self.clutter_seen = 0
        self.last_read = -1e9  # sim time of the last marker message read
        self.clutter = set()  # world cells (x, y rounded to CLUTTER_CELL) of clutter markers
        self.tracker_requests = 0
        self.arrows = 0
        self.truth = []  # x, y, diameter, at breast height
        self.map = []  # x, y, diameter of the trunk map's latest array
        self.saplings = []  # x, y, diameter
        self.branches = []  # (x0, y0), (x1, y1)
        self.states = {}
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

    def on_point_clearance(self, c):
        with self.lock:
            self.point_clearances += 1
            if math.isfinite(c.data) and (self.min_point_clearance is None or
                                          c.data < self.min_point_clearance):
                self.min_point_clearance = c.data
                self.min_point_clearance_at = list(self.path[-1][1:3]) if self.path else None

    def on_collision(self, s):
        with self.lock:
            self.collision = s.data

    def on_collision_kind(self, s):
        with self.lock:
            self.collision_kind = s.data

    def on_scan(self, s):
        with self.lock:
            self.scans = max(self.scans, s.header.seq)

    def on_trunks(self, raw):
        # Every message is counted; only those at least DETECTION_PERIOD apart are read, so that
        # fits of every scan with hundreds of clutter cells each do not starve the mission.
        now = rospy.get_time()
        with self.lock:
            self.marker_msgs += 1
            if not self.path or 0 <= now - self.last_read < DETECTION_PERIOD:
                return
            self.last_read = now
            _, vx, vy, _ = self.path[-1]
        arr = MarkerArray()
        arr.deserialize(raw._buff)
        with self.lock:
            for m in arr.markers:
                if m.action == Marker.ADD and m.ns == "clutter":
                    self.clutter_seen += 1
                    self.clutter.add((round((vx + m.pose.position.x) / CLUTTER_CELL),
                                      round((vy + m.pose.position.y) / CLUTTER_CELL)))
                elif m.action == Marker.ADD:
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
            self.truth = [map_eval.stem_at_height(m) for m in arr.markers]

    def on_map(self, arr):
        with self.lock:
            self.map = [(m.pose.position.x, m.pose.position.y, m.scale.x) for m in arr.markers
                        if m.action == Marker.ADD and m.type == Marker.CYLINDER]

    def on_clutter(self, arr):
        with self.lock:
            self.saplings = [(m.pose.position.x, m.pose.position.y, m.scale.x)
                             for m in arr.markers if m.ns == "saplings"]
            self.branches = [((a.x, a.y), (b.x, b.y)) for m in arr.markers if m.ns == "branches"
                             for a, b in zip(m.points[::2], m.points[1::2])]

    def count_state(self, s):
        self.states[s] = self.states.get(s, 0) + 1

    def on_status(self, status, profile):
        if status.state == PlannerStatus.OFF:
            return
        t = rospy.Time.now().to_sec()
        with self.lock:
            if no_free_heading(status, profile):
                self.no_free += 1
            if self.last_state_time is None or t - self.last_state_time >= STATE_PERIOD:
                self.last_state_time = t
                self.count_state(int(status.state))


def no_free_heading(status, profile):
    """Whether the cycle found every sector occupied: it then falls back on its no-free heading.
    The designed profile's search never takes sector 0 unless it holds the goal."""
    if not status.avoiding or not status.histogram:
        return False
    sectors = status.histogram[1:] if profile == "designed" else status.histogram
    return all(c > 0 for c in sectors)


def unlinked_subscribers(topic, publisher):
    """The nodes that the master lists as subscribers of `topic` which `publisher` has no open
    connection to (yet), from the publisher's own bus information."""
    master = rosgraph.Master(rospy.get_name())
    _, subscriptions, _ = master.getSystemState()
    subscribers = {n for t, nodes in subscriptions if t == topic for n in nodes}
    _, _, links = xmlrpc.client.ServerProxy(master.lookupNode(publisher)).getBusInfo(
        rospy.get_name())
    # Each link: id, the node at the other end, direction, transport, topic, connected, ...
    linked = {link[1] for link in links if link[2] == "o" and link[4] == topic and link[5]}
    return subscribers - linked


def wait_for_odometry_links(f, topic="/sim/odom", publisher="/sim"):
    """Waits until the simulator has a connection to every subscriber of its odometry, the
    planner's among them, and then for LINK_MESSAGES more odometry messages: a planner switched
    on sooner may not have had a pose yet, and it plans its first request from the origin then.
    Gives up with a warning after LINK_WAIT wall-clock seconds."""
    waited = time.monotonic()
    missing = None
    while not rospy.is_shutdown() and time.monotonic() - waited < LINK_WAIT:
        try:
            missing = unlinked_subscribers(topic, publisher)
        except (OSError, rosgraph.MasterException, xmlrpc.client.Error) as e:
            missing = {"(%s)" % e}
        if not missing:
            break
        time.sleep(0.05)
    if missing:
        rospy.logwarn("mission: %s not connected to %s after %.0f s: %s", topic, publisher,
                      LINK_WAIT, ", ".join(sorted(missing)))
        return
    with f.lock:
        seen = len(f.path)
    while not rospy.is_shutdown() and time.monotonic() - waited < LINK_WAIT:
        with f.lock:
            if len(f.path) >= seen + LINK_MESSAGES:
                return
        time.sleep(0.01)


def watch_planner_states(f, planner, profile):
    """Counts the planner's states and its cycles without a free heading from its status
    topic."""
    rospy.Subscriber(planner + "/status", PlannerStatus, f.on_status, callback_args=profile,
                     queue_size=50)


def watch_trunk_map(f, map_ns):
    """Keeps the trunk map's latest array of confirmed trunks."""
    if map_ns:
        rospy.Subscriber(map_ns + "/map", MarkerArray, f.on_map, queue_size=1)


def final_map(f, map_ns):
    """The trunks of the map at the end of the flight and where they came from: the CSV that the
    map's ~save writes (its ~output), or its latest ~map array when it has no file to write to
    or does not answer. None when no map runs."""
    if not map_ns:
        return None, None
    try:
        rospy.wait_for_service(map_ns + "/save", timeout=MAP_WAIT)
        answer = rospy.ServiceProxy(map_ns + "/save", Trigger)()
        if answer.success:
            # A relative ~output lies under ROS_HOME, the nodes' working folder under roslaunch.
            import rospkg
            path = os.path.join(rospkg.get_ros_home(), rospy.get_param(map_ns + "/output"))
            return map_eval.read_map_csv(path), path
        rospy.loginfo("mission: trunk map: %s; taking its latest %s/map", answer.message, map_ns)
    except rospy.ROSException:
        rospy.logwarn("mission: no trunk map at %s (no %s/save)", map_ns, map_ns)
        return None, None
    except (rospy.ServiceException, KeyError, OSError, ValueError) as e:
        rospy.logwarn("mission: the trunk map's CSV: %s; taking its latest %s/map", e, map_ns)
    with f.lock:
        return list(f.map), map_ns + "/map"


def reference_stems(f, rings_file):
    """The true stems, each with the DBH of its bark ring in the reference table rings_file (plot
    coordinates, laid out as the simulator lays out the stand: its ~area and ~stand_pitch); None
    for a stem without a ring. Without a table, the stems as they are."""
    with f.lock:
        truth = list(f.truth)
    if not rings_file:
        return truth
    area = [float(rospy.get_param("/sim/area/" + k)) for k in ("x_min", "x_max", "y_min", "y_max")]
    pitch = [float(rospy.get_param("/sim/stand_pitch/" + k)) for k in ("x", "y")]
    rings = map_eval.tile(map_eval.read_rings(rings_file), pitch, area)
    return map_eval.with_reference_dbh(truth, rings)


def map_summary(f, map_ns, truth, reference):
    """The trunk map against the true stems near the flown path (map_eval.evaluate), with its
    trunks and their source; None without a map."""
    trunks, source = final_map(f, map_ns)
    if trunks is None:
        return None
    with f.lock:
        path = map_eval.thin_path([(x, y) for _, x, y, _ in f.path])
    figures = map_eval.evaluate(trunks, truth, path)
    figures.update(source=source, trunks=[[round(v, 3) for v in t] for t in trunks],
                   dbh_reference=reference)
    return figures


def near_stems(f, truth, distance=STEMS_KEPT):
    """The true stems within `distance` m of the flown path."""
    with f.lock:
        path = map_eval.thin_path([(x, y) for _, x, y, _ in f.path])
    return [[v if v is None else round(v, 3) for v in t] for t in truth
            if map_eval.distance_to_path(t[0], t[1], path) <= distance]


def draw(summary, flight, filename):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.patches import Circle

    fig, ax = plt.subplots(figsize=(11, 7.5))
    for x, y, d in flight.truth:
        ax.add_patch(Circle((x, y), d / 2, color="saddlebrown", zorder=2))
    for x, y, d in flight.saplings:
        ax.add_patch(Circle((x, y), max(d, 0.06) / 2, color="tab:olive", zorder=2))
    if flight.saplings:
        ax.plot([], [], "o", color="tab:olive", ms=3, label="saplings")
    if flight.branches:
        ax.add_collection(LineCollection(flight.branches, colors="peru", lw=1.2, zorder=2))
        ax.plot([], [], "-", color="peru", label="dead branches at flight height")
    for x, y, d in flight.detections:
        ax.add_patch(Circle((x, y), max(d, 0.05) / 2, fill=False, edgecolor="tab:green",
                            alpha=0.25, lw=0.6, zorder=3))
    ax.plot([], [], "o", mfc="none", mec="tab:green", label="detected trunks (every fit)")
    if flight.clutter:
        cells = sorted(flight.clutter)
        ax.scatter([i * CLUTTER_CELL for i, _ in cells], [j * CLUTTER_CELL for _, j in cells],
                   s=2, marker="s", color="darkorange", alpha=0.5, lw=0, zorder=3,
                   label="detected clutter (cells)")
    ax.plot([], [], "o", color="saddlebrown", label="trunks (ground truth, to scale)")
    map_eval.draw(ax, summary.get("map"))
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
    if summary.get("min_point_clearance_at"):
        px, py = summary["min_point_clearance_at"]
        ax.plot(px, py, "D", mfc="none", mec="black", ms=9, zorder=6,
                label="smallest point clearance")
    ax.add_patch(Circle((gx, gy), summary["goal_radius"], fill=False, ls="--", ec="tab:red"))
    # The forest around the route and the flown path (a large stand reaches far beyond both).
    xs = [sx, gx] + [x for _, x, _, _ in flight.path]
    ys = [sy, gy] + [y for _, _, y, _ in flight.path]
    # (The trunk map's corridor too, where a map is drawn.)
    margin = max(3.0, (summary.get("map") or {}).get("corridor_m", 0))
    box = (min(xs) - margin, max(xs) + margin, min(ys) - margin, max(ys) + margin)
    inside = [(x, y) for x, y, _ in flight.truth if box[0] <= x <= box[1] and box[2] <= y <= box[3]]
    xs += [x for x, _ in inside]
    ys += [y for _, y in inside]
    ax.set_xlim(min(xs) - 1, max(xs) + 1)
    ax.set_ylim(min(ys) - 1, max(ys) + 1)
    ax.set_aspect("equal")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.grid(alpha=0.3)
    # Below the axes: inside, it hides part of the forest (the goal, too, on some routes); "best"
    # takes minutes over thousands of detections.
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=4, fontsize=8, framealpha=0.9)
    # The label and the outcome on lines of their own, a long label wrapped: one line of both is
    # wider than the axes. The tight box keeps whatever is left over inside the picture.
    point = summary.get("min_point_clearance")
    ax.set_title("%s\n%s%s after %.1f s, path %.1f m, smallest clearance %.2f m%s" % (
        textwrap.fill(summary["label"], TITLE_WIDTH), summary["outcome"],
        " (%s)" % summary["collision"] if summary.get("collision") else "", summary["sim_time"],
        summary["path_length"], summary["min_clearance"],
        "" if point is None else " (to any solid point %.2f m)" % point))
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
        "outcome          %s%s" % (summary["outcome"], " (%s)" % summary["collision_text"]
                                   if summary["collision_text"] else ""),
        "simulated time   %.1f s" % summary["sim_time"],
        "path length      %.1f m (goal distance %.1f -> %.1f m)" % (
            summary["path_length"], summary["start_distance"], summary["final_distance"]),
        "min clearance    %.2f m (vehicle surface to trunk surface)" % summary["min_clearance"],
        "point clearance  %s" % (
            "%.2f m (vehicle surface to any solid point)" % summary["min_point_clearance"]
            if summary["min_point_clearance"] is not None else
            "none within 3 m of the vehicle" if summary["solid_points"] else
            "none (no solid points in the world)"),
        "scans            %d" % summary["scans"],
        "marker messages  %d (%d trunks, %d clutter cells in those read, 0.4 s apart)" % (
            summary["marker_msgs"], summary["trunks_seen"], summary.get("clutter_seen", 0)),
        "tracker requests %d" % summary["tracker_requests"],
        "planner arrows   %d" % summary["arrows"],
        "planner states   %s (%s)" % (states or "none", STATES_FROM[summary["states_source"]]),
        "no free heading  %d times" % summary["no_free_direction"],
    ]
    lines += map_eval.report_lines(summary.get("map"))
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
    map_ns = rospy.get_param("~map", "")
    if output:
        # The trunk map may be asked to write its CSV into it before the report is written.
        os.makedirs(output, exist_ok=True)
    dbh_reference = rospy.get_param("~dbh_reference", "")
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
    rospy.Subscriber("/sim/true_odom", Odometry, f.on_odom, queue_size=50)
    rospy.Subscriber("/sim/clearance", Float64, f.on_clearance, queue_size=50)
    rospy.Subscriber("/sim/point_clearance", Float64, f.on_point_clearance, queue_size=50)
    rospy.Subscriber("/sim/collision", String, f.on_collision)
    rospy.Subscriber("/sim/collision_kind", String, f.on_collision_kind)
    rospy.Subscriber("/sim/clutter", MarkerArray, f.on_clutter)
    rospy.Subscriber("/sim/scan", PointCloud2, f.on_scan, queue_size=1)
    rospy.Subscriber("/sim/trunks", MarkerArray, f.on_truth)
    rospy.Subscriber("/sim/trajectory", Path, f.on_trajectory, queue_size=50)
    rospy.Subscriber("/trunk_detector/trunks", rospy.AnyMsg, f.on_trunks, queue_size=50)
    rospy.Subscriber(planner + "/arrows", Marker, f.on_arrow, queue_size=50)
    watch_trunk_map(f, map_ns)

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
    # The planner subscribed to its odometry before it offered its services.
    wait_for_odometry_links(f)
    watch_planner_states(f, planner, profile)
    # The planner's reconfigure server has written every switch by now, the cruise speed included.
    cruise_speed = rospy.get_param(planner + "/cruise_speed", None)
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
    if outcome == "collision":
        # The simulator sends what was hit before the description; allow it to arrive.
        waited = time.monotonic()
        while f.collision_kind is None and time.monotonic() - waited < KIND_WAIT:
            time.sleep(0.05)
    try:
        truth = reference_stems(f, dbh_reference)
    except (KeyError, OSError, ValueError) as e:
        rospy.logerr("mission: no reference diameters from %s: %s", dbh_reference, e)
        truth, dbh_reference = reference_stems(f, ""), ""
    reference = "the bark rings of " + os.path.basename(dbh_reference) if dbh_reference else None
    trunk_map = map_summary(f, map_ns, truth, reference)
    stems = near_stems(f, truth)
    with f.lock:
        t, x, y, z = f.path[-1]
        summary = {
            "label": label,
            "profile": profile,
            "cruise_speed": cruise_speed,
            "outcome": outcome,
            "collision": (f.collision_kind or "unknown") if outcome == "collision" else None,
            "collision_text": f.collision if outcome == "collision" else None,
            "sim_time": t - t_start,
            "path_length": f.length,
            "min_clearance": f.min_clearance,
            "min_point_clearance": f.min_point_clearance,
            "min_point_clearance_at": f.min_point_clearance_at,
            "solid_points": f.point_clearances > 0,
            "start": [sx, sy, sz],
            "goal": goal,
            "goal_radius": goal_radius,
            "start_distance": start_distance,
            "final_distance": math.dist((x, y, z), goal[:3]),
            "scans": f.scans,
            "marker_msgs": f.marker_msgs,
            "trunks_seen": f.trunks_seen,
            "clutter_seen": f.clutter_seen,
            "tracker_requests": f.tracker_requests,
            "arrows": f.arrows,
            "states": {int(k): v for k, v in f.states.items()},
            "states_source": "status topic",
            "no_free_direction": f.no_free,
            "path": [[round(v, 3) for v in p] for p in f.path[::10]],
            "map": trunk_map,
            "stems": stems,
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
