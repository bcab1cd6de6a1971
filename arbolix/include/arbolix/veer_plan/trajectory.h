// Avoidance state machine and trajectory assembly, run once per planning cycle after the histogram
// pass has set `dir` and the cycle has stored the current pose in `start_point`.
#ifndef ARBOLIX_VEER_PLAN_TRAJECTORY_H
#define ARBOLIX_VEER_PLAN_TRAJECTORY_H

#include <arbolix/veer_plan/geometry.h>

#include <vector>

namespace arbolix {

// Offset in radians added to the yaw of every point that getTrajectory returns.
constexpr double trajectory_yaw_offset = 0.52;

// Situation of the vehicle, from `start_point`, `target_point` and the two avoidance flags:
// 1 arrived (3-D distance <= 1.0 m) with a raw yaw difference >= 0.2 rad (or NaN),
// 2 arrived and turned, 3 travelling, 4 avoiding (farther than 1.0 m and
// `is_avoiding_collision` or `is_contionuing_avoiding` is 1). Changes nothing.
int getAutomatState();

// The trajectory to fly now (never empty), each yaw raised by trajectory_yaw_offset:
// state 1 the goal pose; state 2 a turn in place toward the goal yaw; state 3 a turn to face the
// goal, the straight leg to it and a turn to the goal yaw; state 4 a turn and a 1.6 m leg along
// `collision_free_angle`. Sets `closest_distance` back to 10.0 first, then keeps the avoidance
// latch (`is_contionuing_avoiding`, `collision_free_angle`): released when more than 7.5 s or less
// than 0.5 s of ROS time have passed since the last histogram reset `o`, set with the current
// `dir` when the histogram avoided. Reads the ROS clock; logs on "ros.arbolix".
std::vector<point> getTrajectory();

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_TRAJECTORY_H
