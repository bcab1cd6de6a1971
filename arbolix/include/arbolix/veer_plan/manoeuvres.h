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
// `step` is the spacing of the points in metres (the cruise speed times trajectory_delay).
std::vector<point> getShiftTrajectory(point start, point end, bool exact = false,
                                      float step = velocity * trajectory_delay);

// --- Cruise legs: legs flown at a cruise speed above `velocity` ---
//
// A cruise leg moves speed * trajectory_delay metres per point and turns while it moves: its
// heading changes by at most cruiseYawRate(speed) * trajectory_delay per point, so that the
// vehicle flies an arc of radius speed / yaw rate instead of stopping to turn. The points are
// computed in double from the start; the yaws are the travel's headings in radians in
// [0, 2 pi). A heading change larger than cruise_max_moving_turn is turned in place first
// (getRotationTrajectory), as the standard legs do.

// True when `speed` (m/s) flies cruise legs: above `velocity`.
bool cruiseLegs(double speed);

// The yaw-rate limit of a turn flown at `speed` m/s, rad/s: the turn step of a turn in place per
// trajectory_delay (1.31 rad/s), or less where that would ask more than
// cruise_lateral_acceleration of the vehicle (speed * rate).
double cruiseYawRate(double speed);

// Metres a vehicle at `speed` m/s covers from the moment an obstacle is scanned until it stands:
// cruise_reaction_time at full speed, then braking at cruise_braking.
double stoppingDistance(double speed);

// The speed of a cruise leg, m/s: the fastest, up to `cruise`, from which a vehicle stops within
// `clear` metres (cruise_reaction_time at that speed, then braking at cruise_braking), but never
// below the standard `velocity`, 0.5 m/s.
double legSpeed(double cruise, double clear);

// Length of an avoidance leg at `speed`, m: cruise_avoidance_time of cruise, at least the
// standard 1.6 m.
double avoidanceLegLength(double speed);

// True when a cruise leg from `start` (its x, y and yaw) toward the point `end` can turn onto it
// while moving: the heading change is at most cruise_max_moving_turn and `end` lies outside the
// circle the turn flies at `speed`.
bool turnsWhileMoving(point start, point end, double speed);

// Cruise leg from `start` to the point `end` (yaws ignored but start's): each point turns toward
// the bearing of `end` from the previous point by at most the yaw-rate limit, then moves one step
// along its heading, z following linearly. With `brake` the steps shrink so that the speed falls
// at cruise_braking to stand at `end`. The last point is `end`, unless the leg circles `end`
// (it lies inside the turn: see turnsWhileMoving), which stops the leg after a full turn. Empty
// for a leg shorter than 1 cm or not finite; at most max_shift_steps points.
std::vector<point> getCruiseTrajectory(point start, point end, double speed, bool brake);

// Cruise leg of `length` metres from `start` along the bearing `heading` (radians): the heading
// of each point turns toward it by at most the yaw-rate limit, then moves one step. Empty for a
// length below one step or anything not finite.
std::vector<point> getCruiseHeadingLeg(point start, double heading, double length, double speed);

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

// Speed of `request`, flown from `start`, `age` seconds after receipt, m/s: the stretch between
// the two points the tracker has the vehicle between then, over trajectory_delay (the stretch from
// `start` to the first point before that is reached). 0 once the request is flown and for an
// empty one; NaN for an age that is negative or not finite.
double speedAlongRequest(point start, const std::vector<point>& request, double age);

// The fastest speed, m/s, at which a turn of `turn` radians flown at cruise_lateral_acceleration
// cuts its corner by at most `cut` metres (the turn's arc of radius v^2 / a passes the corner
// r (1 / cos(turn / 2) - 1) inside it), up to `cruise` and never below the standard `velocity`.
double cornerSpeed(double turn, double cut, double cruise);

// A speed limit `at` metres along a route leg: the step that passes it is no faster.
struct LegSpeedLimit {
  double at, speed;
};
// m beyond a route leg's clearance over which route_leg_near_speed rises to the cruise speed.
constexpr double route_leg_near_band = 0.3;
// The speed limits of route_leg_near_speed at a point `clearance` m from the nearest obstacle,
// where the leg keeps `kept` m: `near` at `kept` and nearer, rising linearly to `cruise` at
// route_leg_near_band beyond it.
double nearSpeed(double clearance, double kept, double near, double cruise);

// A route leg timed for its speed: points trajectory_delay apart from `start` along the polyline
// through `corners` (their x and y), the last one the last corner. The speed starts from
// `start_speed` (NaN: `cruise`) and changes by at most `braking` m/s^2, up to `cruise`, so that
// it can stand at the last corner and is down to cornerSpeed(turn, cut) at each corner, the turn
// at `start` counted from its yaw; never slower than a crawl of 0.1 m/s. z climbs `climb` per
// metre flown; the yaw turns toward each stretch's bearing by at most angle_velocity per point.
// Empty for a polyline shorter than 1 cm, a speed or rate not above 0 or anything not finite;
// at most max_shift_steps points.
// Every one of `limits` (sorted or not) is met as a corner's speed is.
std::vector<point> getRouteLegProfile(point start, const std::vector<point>& corners, double cruise,
                                      double braking, double start_speed, double climb, double cut,
                                      const std::vector<LegSpeedLimit>& limits = {});

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_MANOEUVRES_H
