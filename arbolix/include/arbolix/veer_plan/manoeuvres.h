// The two legs every trajectory is built from: a turn in place in steps of `angle_velocity` and a
// straight leg in steps of velocity * trajectory_delay (0.1 m). One point per trajectory_delay;
// neither leg contains its starting pose.
#ifndef ARBOLIX_VEER_PLAN_MANOEUVRES_H
#define ARBOLIX_VEER_PLAN_MANOEUVRES_H

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/geometry.h>

#include <vector>

namespace arbolix {

// Turn in place at start's x, y, z from start.yaw toward end.yaw (only end's yaw is used), the
// shorter way round for yaws in [0, 6.28). 1 to 101 points; the last yaw lies within
// 2 * angle_velocity of the goal, short of it or past it, and may sit up to one step outside
// [0, 6.28] since the wrap is applied before each step.
std::vector<point> getRotationTrajectory(point start, point end);

// Straight leg from start toward end (x, y, z; yaws ignored): floor(distance / 0.1) points spaced
// 0.1 m by repeated float addition, each with the heading of the horizontal projection in radians.
// Empty for a leg shorter than 0.1 m or of non-finite length; at most max_shift_steps points, so
// that a far or corrupt goal cannot cost unbounded memory.
// With exact, point j is start + (j + 1) steps along the leg computed in double and narrowed
// once, instead of the previous point plus one step in float, whose rounding adds up far from the
// origin (at 1e5 m a float holds positions to 8 mm, and a 10 m leg of steps comes out 0.16 m
// long).
std::vector<point> getShiftTrajectory(point start, point end, bool exact = false);

// True when the heading (radians) lies within one turn step, angle_velocity, of the yaw (radians),
// the difference wrapped into -pi .. pi: a leg along it needs no turn in place first.
bool withinTurnStep(float heading, float yaw);

// Where the tracker has the vehicle `age` seconds after it received `request` while at `start`:
// point i of the request is reached (i + 1) * trajectory_delay after receipt, positions linearly
// in between, the yaw that of the latest point reached with yaw_offset (rad, the offset the request
// was built with) taken off, wrapped into 0 .. 6.28. The last point once the request is flown;
// `start` for an empty request or an age that is negative or not finite.
point poseAlongRequest(point start, const std::vector<point>& request, double age,
                       double yaw_offset = trajectory_yaw_offset);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_MANOEUVRES_H
