// One avoidance planner: its state, its settings and what its planning cycle decides, with the
// message handlers and algorithms that work on them. Instances share nothing; the nodelet owns one.
//
// The planner sends nothing and reads no clock: a message goes in, the state changes, and the
// cycle returns what it would send (planningCycle); the time is an argument of every member that
// needs one. The nodelet (veer_plan.cpp) reads the clock, publishes and calls the tracker. Only
// the throttled log lines (ROS_INFO_THROTTLE) read ROS time themselves, so a test or fuzzer that
// drives the planner in-process sets the clock too (ros::Time::setNow) when it counts them. The
// members are not thread-safe: one planner is driven from one thread at a time (the nodelet's
// single-threaded callback queue).
#ifndef ARBOLIX_VEER_PLAN_PLANNER_H
#define ARBOLIX_VEER_PLAN_PLANNER_H

#include <arbolix/PlannerStatus.h>
#include <arbolix/goOn.h>
#include <mav_manager/Vec4.h>
#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <nav_msgs/Odometry.h>
#include <ros/time.h>
#include <visualization_msgs/Marker.h>
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/settings.h>
#include <arbolix/veer_plan/state.h>

#include <optional>
#include <vector>

namespace arbolix {

// What one planning cycle sends: the tracker request, then the heading arrow (id 0) and the target
// arrow (id 1), and the status of the cycle.
struct CycleOutput {
  mrs_msgs::TrackerTrajectorySrv tracker_call;
  visualization_msgs::Marker heading_arrow;
  visualization_msgs::Marker target_arrow;
  arbolix::PlannerStatus status;
};

class Planner {
 public:
  explicit Planner(PlannerSettings settings = PlannerSettings());

  PlannerState& state() { return state_; }
  const PlannerState& state() const { return state_; }
  const PlannerSettings& settings() const { return settings_; }

  // Switches to new settings between two callbacks (valid ones, as readPlannerSettings and
  // reconfigureSettings give them). The state that was built under a changed switch is reset,
  // the rest is kept:
  // - sector_deg, histogram_mode, lookahead_radius, exact_extent, reserved_diameter, or a
  //   cruise_speed that changes the look-ahead in force (lookaheadInForce): the counts
  //   `cv` are cleared and sized for the new width (the 8 s timer `o` and the latch are kept);
  //   with a new width also `previous_sector`, an index of the old sectors;
  // - histogram_mode: the marker memory is emptied; marker_memory_cap: the oldest kept markers
  //   beyond the new cap are dropped;
  // - no_free_fallback: the trail (and `backing_off`) is dropped, so that a later back-off never
  //   retreats to a path laid down before the switch;
  // - predict_leg_start: the previous request is forgotten, so that a leg never starts on a
  //   request older than the switch.
  // The goal, the switch, the pose, the heading and the avoidance latch are kept.
  void applySettings(PlannerSettings settings);

  // --- Message handlers and the planning cycle (callbacks.cpp) ---

  // Stores the odometry position (`xt`, `yt`, `zt`) and its yaw about z (`yaw`, radians; negative
  // angles get 6.28 added), the quaternion normalised first when its norm is not 1. A message
  // whose position is not finite once narrowed to float or lies beyond max_goal_coordinate (1e5
  // m), or whose quaternion is not finite or no rotation (norm below 1e-6), is not stored: the
  // last good pose stays, with a warning (at most one per 5 s of ROS time).
  // With the back-off fallback the stored position is also laid down on the trail, except while
  // a retreat is flown.
  void odom2(nav_msgs::Odometry odo);

  // One planning cycle for an obstacle message that arrived at ROS time `now`, while the planner
  // is on: reset the histogram when more than 8 s have passed since `o`, choose the heading `dir`
  // for the goal from the pose stored by the previous cycle (at a cruise speed above 0.5 m/s
  // from the newest odometry pose, stored first), store the newest odometry pose in
  // `start_point`, assemble the trajectory and build the messages and the status (stamped `now`).
  // With newest_pose_bearing the newest odometry pose is stored before the bearing is taken; with
  // trunk_route the bearing points at the route's intermediate goal (routeGoal) when it has one.
  // Returns nothing, and changes nothing, while `is_on` is 0, nor with route_legs before the first
  // odometry pose has been stored (with a warning at most every 5 s).
  std::optional<CycleOutput> planningCycle(const visualization_msgs::MarkerArray& mesh_msg,
                                           ros::Time now);

  // Sets the goal (x, y, z metres, yaw radians) and marks it received; answers success with
  // "Setting target coordinates.". A goal with a NaN or infinite element is refused (success
  // false, "Target coordinates must be finite."), and so is one with x, y or z beyond
  // max_goal_coordinate (1e5 m) in magnitude ("Target coordinates must be within 1e5 m; give goals
  // and odometry in a local frame."): farther out the float32 set-points cannot hold a 0.1 m
  // step. The yaw may be any finite value. A refused goal leaves the stored goal as it was.
  // Always returns true.
  bool goToPositionService(mav_manager::Vec4Request& req, mav_manager::Vec4Response& res);

  // Switches the planner on (any isOn other than 0, NaN included) or off (0) once a goal has been
  // received, answering "Switching program on" / "Switching program off"; before the first goal
  // it answers "Havent received target yet" and switches off. Always returns true.
  bool goOnService(arbolix::goOnRequest& req, arbolix::goOnResponse& res);

  // --- Polar obstacle histogram (histogram.cpp) ---

  // Sets every counter of `cv` to 0.
  void nullArray();

  // Adds every marker of `input_mesh` with action 0 (ADD) to `cv`: its bearing and planar
  // distance are those of pose.position (x, y) seen from the origin of the markers' frame, its
  // diameter is scale.x + reserved_diameter, and every sector its extent touches gains 1
  // (addObstacleExtent, under the settings' extent rules). In the memory histogram mode the
  // markers are kept in world coordinates first, and `cv` is counted again from zero over the
  // kept markers around the current odometry position, stamped `now` and expired at `now`.
  // Lowers `closest_distance` to the nearest marker counted. Then returns the heading in degrees
  // for the direction vector `target_direction` (x and y only), as getAvoidingAngle decides it,
  // and logs the decision (throttled). The caller's array is not changed.
  float vfh(const visualization_msgs::MarkerArray& input_mesh, point target_direction,
            ros::Time now);

  // Heading decision for the bearing `angle` (degrees) on the current counts, without adding
  // obstacles: `angle` itself when its sector is free (`is_avoiding_collision` = 0); otherwise
  // (`is_avoiding_collision` = 1) the centre of the nearest free sector, searched outward one
  // sector per pass on both sides, the lower index first, never wrapping across bearing 0 and
  // never returning sector 0; 180 with the Error line "I do not have any free direction!!!" when
  // the search finds none. With the nearest heading choice the sector is nearestFreeSector's;
  // with the back-off fallback no free sector gives `angle` back and sets `no_free_direction`.
  // The Error line is not logged while route legs fly the cycle (route_legs and `on_route`).
  float getAvoidingAngle(float angle);

  // With cruiseSlowdown: the heading decision for target_angle (degrees) counted again from the
  // kept markers at each of slowdownSpeeds, each with its reserved diameter and look-ahead; the
  // speed slowdownChoice picks is kept in `cruise_in_force`, its counts in `cv` and its
  // `clear_ahead`, and its decision's flags are those of chooseDirection. While the vehicle (its
  // odometry positions of this cycle and the previous one, at most 1 s apart: `vehicle_speed`)
  // flies more than half a slowdown step faster than the chosen speed, the counts and the
  // decision are those of its own speed (at most cruise_speed) instead; the legs still slow down.
  float slowedDirection(float target_angle, ros::Time now);

  // --- Avoidance state machine and trajectory assembly (trajectory.cpp) ---

  // Situation of the vehicle, from `start_point`, `target_point` and the two avoidance flags, as
  // a PlannerStatus state: ARRIVED (1; 3-D distance <= 1.0 m, raw yaw difference >= 0.2 rad or
  // NaN), ARRIVED_TURNED (2; arrived and turned), TRAVELLING (3), AVOIDING (4; farther than 1.0 m
  // and `is_avoiding_collision` or `is_contionuing_avoiding` is 1). Changes nothing.
  int getAutomatState() const;

  // The trajectory to fly now (never empty), each yaw raised by trajectory_yaw_offset:
  // ARRIVED the goal pose; ARRIVED_TURNED a turn in place toward the goal yaw; TRAVELLING a turn
  // to face the goal, the straight leg to it and a turn to the goal yaw; AVOIDING a turn and a
  // 1.6 m leg along `collision_free_angle`. Sets `closest_distance` back to 10.0 first, then keeps
  // the avoidance latch (`is_contionuing_avoiding`, `collision_free_angle`): released when more
  // than 7.5 s or less than 0.5 s of ROS time have passed from the last histogram reset `o` to
  // `now`, set with the current `dir` when the histogram avoided. Logs on "ros.arbolix".
  // Switches: with continuous_legs a leg whose heading is within one turn step of the start yaw
  // has no turn in place before it; with predict_leg_start the legs of TRAVELLING and AVOIDING
  // start at the pose the previous request gives for its age at `now`; with the back-off fallback
  // and no free sector, TRAVELLING and AVOIDING fly backOff() instead; with trunk_route and an
  // intermediate goal in this cycle, the TRAVELLING leg ends there, without the turn to the goal's
  // yaw. The straight legs' points lie cruise_speed * trajectory_delay apart; above 0.5 m/s
  // TRAVELLING and AVOIDING fly cruise legs (cruiseTravellingLegs, cruiseAvoidingLegs) instead of
  // turns in place and straight legs.
  // Run once per planning cycle after the histogram pass has set `dir` and the cycle has stored
  // the current pose in `start_point`.
  std::vector<point> getTrajectory(ros::Time now);

 private:
  // ROS time went back to `now`, before the last histogram reset (a bag played again, a
  // simulation clock restarted): the histogram and its timer start again at `now`, the latch,
  // the marker memory and the previous request are dropped, with one warning.
  void restartClock(ros::Time now);

  // The point the cycle takes the goal bearing from: the goal itself, or with trunk_route the
  // point along the route round the trunks kept so far, after the ADD markers of `mesh_msg`
  // (positions relative to the odometry position, in world axes) have been kept at `now`: those
  // of the clutter namespace as cells of the route's clutter grid, the others as trunks.
  point routeGoal(const visualization_msgs::MarkerArray& mesh_msg, ros::Time now);

  // --- The steps of getTrajectory, in the order it takes them (trajectory.cpp) ---

  // Latch release: the latch lets go outside the window of 0.5 s to 7.5 s after the reset `o`.
  void releaseLatchOutsideWindow(ros::Time now);
  // Latch set: after an avoiding histogram pass a fresh latch holds `dir`, a held one its heading.
  void setLatch();
  // Leg start: `start_point`, or with predict_leg_start the previous request's pose at `now`.
  point legStart(ros::Time now) const;
  // ARRIVED: the goal pose itself.
  std::vector<point> arrivedLegs() const;
  // ARRIVED_TURNED: a turn in place from `start_point` toward the goal's yaw.
  std::vector<point> arrivedTurnedLegs() const;
  // TRAVELLING: from a, a turn to face the goal, the straight leg to it, a turn to its yaw.
  std::vector<point> travellingLegs(point a) const;
  // AVOIDING: `collision_free_angle` decided again on the counts, a turn, the 1.6 m leg from a.
  std::vector<point> avoidingLegs(point a);
  // Route leg (route_legs): along the route's grid path from a for trunk_route_ahead metres,
  // pulled straight between corners in clear sight, every point at least route_leg_clearance
  // from the kept obstacles (or no nearer than a already is), cut where the path cannot be
  // followed that clear; points legStep() apart, the yaw turning toward the way by at most one
  // turn step per point. Empty when not even the first step is clear: the cycle then flies the
  // histogram's legs. With route_leg_braking the points are timed by getRouteLegProfile instead,
  // from `start_speed`, and with route_leg_ahead_time the leg reaches routeLegAhead().
  std::vector<point> routeLegs(point a, double start_speed) const;
  // Metres a route leg reaches along the route: trunk_route_ahead, or with route_leg_ahead_time
  // cruise_speed times it where that is farther.
  double routeLegAhead() const;
  // The speed a route leg starting `now` sets off at: with route_leg_braking the remembered
  // request's (speedAlongRequest; 0 before the first request, NaN without predict_leg_start);
  // otherwise cruise_speed, which such legs do not use.
  double routeLegStartSpeed(ros::Time now) const;
  // The spacing of the standard legs' points: cruise_speed * trajectory_delay (0.1 m at 0.5 m/s).
  float legStep() const;
  // A turn in place at a toward the bearing `heading` (true radians).
  std::vector<point> turnInPlaceToward(point a, double heading) const;
  // TRAVELLING at a cruise speed: a cruise leg to the goal, braking onto it, after a turn in place
  // when the goal cannot be turned onto while moving; then a turn to the goal's yaw.
  std::vector<point> cruiseTravellingLegs(point a) const;
  // AVOIDING at a cruise speed: `collision_free_angle` decided again, a cruise leg of
  // avoidanceLegLength along it, after a turn in place when the heading change is too large.
  std::vector<point> cruiseAvoidingLegs(point a);
  // With cruise_leg_clearance and the memory histogram: the legs' speed falls with
  // clearAlongLeg of the legs flown at the speed in force, with legReserved, instead of with
  // `clear_ahead`.
  bool legClearance() const;
  // The reserved diameter of the speed the histogram counted at (the slowdown's), m.
  double legReserved() const;
  // No-free fallback: with the back-off and no free sector a moving state flies backOff().
  void applyNoFreeFallback(int state, std::vector<point>& trajectory);
  // Yaw offset: trajectory_yaw_offset added to every yaw.
  void addYawOffset(std::vector<point>& trajectory) const;
  // Remembered request: with predict_leg_start, the request, its leg start a and `now`.
  void rememberRequest(const std::vector<point>& trajectory, point a, ros::Time now);

  // The request when no sector is free and the fallback is the back-off: backoff_distance back
  // along the trail with the heading kept (sets `backing_off`), or with no trail a turn in place
  // toward the goal.
  std::vector<point> backOff();

  PlannerState state_;
  PlannerSettings settings_;
};

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_PLANNER_H
