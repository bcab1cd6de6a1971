// Turn-in-place and straight legs of a trajectory, one point per trajectory_delay.
#include <arbolix/veer_plan/manoeuvres.h>

#include <ros/console.h>

#include <arbolix/veer_plan/constants.h>

#include <algorithm>
#include <cmath>

namespace arbolix {

// Builds the turn by stepping the yaw by angle_velocity per point while x, y and z stay those of
// start. At least one point comes out, even when the yaw already matches, and the last yaw ends
// near end.yaw rather than being set to it.
std::vector<point> getRotationTrajectory(point start, point end) {
  ROS_INFO_THROTTLE(1.0, "Starting rotation");
  std::vector<point> out;
  int dir = 0;  // sense of turn: 0 the yaw increases, 1 it decreases
  int adjust = 1;
  int fuse = 0;
  point rotate_point = set_point(start);
  float max_angle;
  float min_angle;

  // Picks the shorter way round. When end.yaw is the smaller, the increasing way crosses the wrap:
  // from 6.0 to 0.5 it is 0.5 + (full_turn - 6.0), about 0.78 for a full turn near 6.28, so the
  // yaw increases.
  if (end.yaw >= start.yaw) {
    if (absF(end.yaw - start.yaw) > planner_pi) dir = 1;
  } else if (end.yaw + (full_turn - start.yaw) > planner_pi) {
    dir = 1;
  }

  if (dir == 0) {
    while (adjust == 1) {
      max_angle = rotate_point.yaw + 2 * angle_velocity;
      min_angle = rotate_point.yaw;
      // The wrap comes before the step, so a pushed yaw may pass full_turn by less than one step
      // until the next pass brings it back.
      if (rotate_point.yaw >= full_turn) rotate_point.yaw = rotate_point.yaw - full_turn;
      if (max_angle >= full_turn) max_angle = max_angle - full_turn;
      if (min_angle >= full_turn) min_angle = min_angle - full_turn;
      rotate_point.yaw = rotate_point.yaw + angle_velocity;
      out.push_back(rotate_point);
      // min_angle is the yaw before this step and max_angle the yaw two steps on. With a step of
      // 0.1 from 0 towards 1.05, the pass from 0.8 has max_angle 1.0, within 0.1 of the goal, so
      // 0.9 is the last yaw pushed. The fuse bounds the loop if neither test is met.
      if (absF(min_angle - end.yaw) <= angle_velocity ||
          absF(max_angle - end.yaw) <= angle_velocity || fuse > max_turn_fuse) {
        adjust = 0;
      }
      fuse = fuse + 1;
    }
  } else {
    while (adjust == 1) {
      max_angle = rotate_point.yaw - 2 * angle_velocity;
      min_angle = rotate_point.yaw;
      // Mirror of the increasing branch: a yaw at or below 0 is lifted by full_turn first, and a
      // pushed yaw may then dip under 0 by less than a step.
      if (rotate_point.yaw <= 0) rotate_point.yaw = rotate_point.yaw + full_turn;
      if (max_angle <= 0) max_angle = max_angle + full_turn;
      if (min_angle <= 0) min_angle = min_angle + full_turn;
      rotate_point.yaw = rotate_point.yaw - angle_velocity;
      out.push_back(rotate_point);
      if (absF(min_angle - end.yaw) <= angle_velocity ||
          absF(max_angle - end.yaw) <= angle_velocity || fuse > max_turn_fuse) {
        adjust = 0;
      }
      fuse = fuse + 1;
    }
  }

  printPoints(out);
  ROS_INFO_THROTTLE(1.0, "Rotation finnished");
  return out;
}

// Lays whole steps only, so a remainder shorter than one step is left uncovered: 1.05 m at 0.1 m
// gives 10 points. The start itself is not among the points, and all of them share the bearing of
// the leg as yaw.
std::vector<point> getShiftTrajectory(point start, point end, bool exact, float step) {
  ROS_INFO_THROTTLE(1.0, "Starting shifting");
  std::vector<point> out;
  const float trajectory_step = step;
  const float tmp_angle = static_cast<float>(toRadians(getAngle(end.x - start.x, end.y - start.y)));
  const point u = getVector(start, end);
  const float dist = getDistance(start, end);

  // A non-finite length gives no leg at all; a finite one is cut at max_shift_steps, 10 km.
  int steps_count = 0;
  if (std::isfinite(dist)) {
    const double steps = std::floor(static_cast<double>(dist / trajectory_step));
    // The cap is applied while the count is still a double, because converting a value too large
    // for int is undefined.
    steps_count = steps > max_shift_steps ? max_shift_steps : static_cast<int>(steps);
  }
  out.reserve(static_cast<std::size_t>(steps_count));
  // For coincident start and end this divides by zero, but steps_count is then 0 and the loop that
  // uses it does not run.
  const float t = trajectory_step / dist;

  const double k = static_cast<double>(trajectory_step) / dist;  // fraction of u per exact step
  point old_point = set_point(start.x, start.y, start.z);
  // The exact form computes each point from start in double, so rounding does not build up. The
  // other form adds a float step to the previous point and carries its rounding along.
  for (int j = 0; j < steps_count; j++) {
    const point new_point =
        exact ? set_point(static_cast<float>(start.x + u.x * (k * (j + 1))),
                          static_cast<float>(start.y + u.y * (k * (j + 1))),
                          static_cast<float>(start.z + u.z * (k * (j + 1))), tmp_angle)
              : set_point(old_point.x + u.x * t, old_point.y + u.y * t, old_point.z + u.z * t,
                          tmp_angle);
    out.push_back(new_point);
    old_point = set_point(new_point.x, new_point.y, new_point.z);
  }

  printPoints(out);
  ROS_INFO_THROTTLE(1.0, "Shifting finnished");
  return out;
}

namespace {

constexpr double true_pi = 3.14159265358979323846;  // the cruise legs' headings are true radians

// Angle wrapped into [-pi, pi).
double wrapSigned(double a) {
  a = std::fmod(a + true_pi, 2 * true_pi);
  // std::fmod keeps the sign of its first argument, so a negative remainder needs one more turn.
  // For a = -4 the remainder is -0.858, lifted to 5.425, and the result is 2.283.
  if (a < 0) a += 2 * true_pi;
  return a - true_pi;
}

// Angle wrapped into [0, 2 pi), as a yaw.
float wrapYaw(double a) {
  a = std::fmod(a, 2 * true_pi);
  if (a < 0) a += 2 * true_pi;
  return static_cast<float>(a);
}

double clampTurn(double delta, double limit) { return std::max(-limit, std::min(limit, delta)); }

}  // namespace

// The comparison is strict: a speed equal to velocity, or NaN, does not count as cruise.
bool cruiseLegs(double speed) { return speed > velocity; }

// Sideways acceleration in a turn is speed times yaw rate, so the rate falls as speed rises and is
// capped at the turn-in-place rate. The negated test also sends zero and NaN to that rate, ahead
// of the division.
double cruiseYawRate(double speed) {
  const double turn_in_place = angle_velocity / trajectory_delay;
  if (!(speed > 0)) return turn_in_place;
  return std::min(turn_in_place, cruise_lateral_acceleration / speed);
}

double stoppingDistance(double speed) {
  return speed * cruise_reaction_time + speed * speed / (2 * cruise_braking);
}

// Inverse of stoppingDistance, held between velocity and cruise. The lower bound wins, so even
// with no clear distance the result is velocity, not 0.
double legSpeed(double cruise, double clear) {
  if (!(clear >= 0)) clear = 0;  // NaN: as if blocked
  // v t + v^2 / (2 a) = clear, solved for v.
  const double a = cruise_braking, t = cruise_reaction_time;
  // With a = 2, t = 1 and clear = 8 this gives 2 * (3 - 1) = 4, and back again 4 * 1 + 16 / 4 = 8.
  const double stop = a * (std::sqrt(t * t + 2 * clear / a) - t);
  return std::max(static_cast<double>(velocity), std::min(cruise, stop));
}

double avoidanceLegLength(double speed) {
  const double standard = length_of_obstacle * velocity * trajectory_delay * 4;  // 1.6 m
  return std::max(standard, speed * cruise_avoidance_time);
}

// Tells whether end can be reached by turning on the move at the full yaw rate. A point inside the
// turning circle cannot, since the path would go round it; a NaN angle also gives false.
bool turnsWhileMoving(point start, point end, double speed) {
  const double dx = static_cast<double>(end.x) - start.x;
  const double dy = static_cast<double>(end.y) - start.y;
  const double delta = wrapSigned(std::atan2(dy, dx) - start.yaw);
  if (!(std::fabs(delta) <= cruise_max_moving_turn)) return false;
  // The turn's circle lies on the side the heading turns to.
  const double r = speed / cruiseYawRate(speed);
  const double side = delta >= 0 ? 1.0 : -1.0;
  // The centre is one radius to the side of the heading. From the origin with yaw 0, a left turn
  // and r = 2 it is (0, 2): an end at (1, 1) is 1.41 away and refused, one at (3, 1) is 3.16 away
  // and accepted.
  const double cx = start.x - side * r * std::sin(start.yaw);
  const double cy = start.y + side * r * std::cos(start.yaw);
  return std::hypot(end.x - cx, end.y - cy) >= r;
}

// Steers towards end anew at each step, with the turn per step limited by cruiseYawRate. An empty
// result means bad input or a horizontal distance under 1 cm, so a purely vertical move gives no
// points. A leg stopped by the point cap or the full-turn bound ends short of end.
std::vector<point> getCruiseTrajectory(point start, point end, double speed, bool brake) {
  std::vector<point> out;
  const double turn = cruiseYawRate(speed) * trajectory_delay;
  double x = start.x, y = start.y, z = start.z, heading = start.yaw;
  const double first = std::hypot(end.x - x, end.y - y);
  if (!std::isfinite(first) || !std::isfinite(heading) || !std::isfinite(end.z - z) ||
      !(speed > 0) || first < 0.01) {
    return out;
  }
  double turned = 0;  // rad, all the turns so far: a leg that has turned a full turn circles
  while (static_cast<int>(out.size()) < max_shift_steps && turned < 2 * true_pi) {
    const double dx = end.x - x, dy = end.y - y;
    const double d = std::hypot(dx, dy);
    double v = speed;
    if (brake) {
      // The speed from which steps that each lose cruise_braking * trajectory_delay cover d:
      // d = v^2 / (2 a) + v * delay / 2.
      const double half = cruise_braking * trajectory_delay / 2;
      v = std::min(v, std::sqrt(half * half + 2 * cruise_braking * d) - half);
    }
    const double ds = v * trajectory_delay;
    // The last point is end itself, with the heading left as it was. When braking sets the speed,
    // this is reached once v is down to cruise_braking * trajectory_delay, the loss of a single
    // step.
    if (d <= ds) {
      out.push_back(set_point(end.x, end.y, end.z, wrapYaw(heading)));
      break;
    }
    const double delta = clampTurn(wrapSigned(std::atan2(dy, dx) - heading), turn);
    heading += delta;
    turned += std::fabs(delta);
    x += ds * std::cos(heading);
    y += ds * std::sin(heading);
    // Climbs by the share of the remaining distance that this step covers: 2 m still to climb with
    // 10 m to go and a 1 m step adds 0.2 m.
    z += (end.z - z) * ds / d;
    out.push_back(set_point(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                            wrapYaw(heading)));
  }
  return out;
}

// Turns to a heading on the move and then holds it, at constant height. The turning steps use up
// length too, so the leg is length long along its path, not along the heading. Less than one step
// gives an empty result.
std::vector<point> getCruiseHeadingLeg(point start, double heading, double length, double speed) {
  std::vector<point> out;
  const double ds = speed * trajectory_delay;
  if (!std::isfinite(heading) || !std::isfinite(length) || !(ds > 0) || !std::isfinite(ds) ||
      !std::isfinite(start.yaw) || length < ds) {
    return out;
  }
  const double turn = cruiseYawRate(speed) * trajectory_delay;
  // A length of a whole number of steps is that many steps, whatever the rounding of the ratio.
  const double count = std::floor(length / ds + 1e-6);
  const int steps = count > max_shift_steps ? max_shift_steps : static_cast<int>(count);
  double x = start.x, y = start.y, h = start.yaw;
  for (int j = 0; j < steps; ++j) {
    h += clampTurn(wrapSigned(heading - h), turn);
    x += ds * std::cos(h);
    y += ds * std::sin(h);
    out.push_back(set_point(static_cast<float>(x), static_cast<float>(y), start.z, wrapYaw(h)));
  }
  return out;
}

// Compares across the wrap: heading 0.05 against yaw 6.25 differs by -6.2, which becomes about
// 0.08 after adding a full turn. One correction is enough because std::fmod leaves the difference
// within one full turn.
bool withinTurnStep(float heading, float yaw) {
  double d = std::fmod(static_cast<double>(heading) - yaw, full_turn);
  if (d > planner_pi) d -= full_turn;
  if (d < -planner_pi) d += full_turn;
  return std::fabs(d) <= angle_velocity;
}

// Point i of the request is reached at (i + 1) * trajectory_delay, with start at age 0. Past the
// end the last point holds; an empty request or an invalid age returns start unchanged.
point poseAlongRequest(point start, const std::vector<point>& request, double age,
                       double yaw_offset) {
  if (request.empty() || !std::isfinite(age) || age < 0) return start;
  const double k = age / trajectory_delay;  // points reached
  if (k >= static_cast<double>(request.size())) {
    point p = request.back();
    p.yaw = static_cast<float>(p.yaw - yaw_offset);
    p.yaw = static_cast<float>(std::fmod(p.yaw, full_turn));
    if (p.yaw < 0) p.yaw = static_cast<float>(p.yaw + full_turn);
    return p;
  }
  const std::size_t reached = static_cast<std::size_t>(std::floor(k));
  // At k = 2.5 the pose is half way from request[1] to request[2]. Only the position is
  // interpolated; the yaw stays that of the point last reached.
  const point from = reached == 0 ? start : request[reached - 1];
  const point to = request[reached];
  const double f = k - std::floor(k);
  point p = set_point(static_cast<float>(from.x + f * (to.x - from.x)),
                      static_cast<float>(from.y + f * (to.y - from.y)),
                      static_cast<float>(from.z + f * (to.z - from.z)), from.yaw);
  // The offset applies to yaws taken from the request, not to the yaw of start.
  if (reached > 0) p.yaw = static_cast<float>(p.yaw - yaw_offset);
  p.yaw = static_cast<float>(std::fmod(p.yaw, full_turn));
  if (p.yaw < 0) p.yaw = static_cast<float>(p.yaw + full_turn);
  return p;
}

// Horizontal speed of the segment under way. An invalid age gives NaN, even for an empty request,
// which keeps it apart from the 0 of a finished or empty one.
double speedAlongRequest(point start, const std::vector<point>& request, double age) {
  if (!std::isfinite(age) || age < 0) return std::nan("");
  const double k = age / trajectory_delay;  // points reached
  if (request.empty() || k >= static_cast<double>(request.size())) return 0.0;
  const std::size_t reached = static_cast<std::size_t>(std::floor(k));
  const point from = reached == 0 ? start : request[reached - 1];
  const point to = request[reached];
  return std::hypot(static_cast<double>(to.x) - from.x, static_cast<double>(to.y) - from.y) /
         trajectory_delay;
}

// Speed for an arc that rounds a corner while passing within cut of it, never below the lesser of
// cruise and velocity, so a reversal still gets a usable speed.
double cornerSpeed(double turn, double cut, double cruise) {
  const double half = std::fabs(wrapSigned(turn)) / 2;
  const double bulge = 1 / std::cos(half) - 1;  // corner's distance inside the arc per radius
  double v = cruise;
  // The radius is cut / bulge and v^2 / radius is the sideways acceleration. A 90 degree turn has
  // bulge 0.414, so cut 0.5 allows a radius of 1.21 m, and an acceleration of 2 gives 1.55 m/s.
  if (bulge > 0) v = std::min(cruise, std::sqrt(cruise_lateral_acceleration * cut / bulge));
  return std::max(std::min(cruise, static_cast<double>(velocity)), v);
}

double nearSpeed(double clearance, double kept, double near, double cruise) {
  if (!(clearance > kept)) return std::min(near, cruise);  // NaN as if nearest
  // Rises linearly from near at the kept clearance to cruise one band further out; halfway through
  // the band, near 1 and cruise 5 give 3.
  const double f = std::min(1.0, (clearance - kept) / route_leg_near_band);
  return std::min(cruise, near + (cruise - near) * f);
}

// Walks the line through the corners by distance s, one point per trajectory_delay, with speed
// capped by what lies ahead. Height comes from climb per metre of s, so the corners' own z is not
// used.
std::vector<point> getRouteLegProfile(point start, const std::vector<point>& corners, double cruise,
                                      double braking, double start_speed, double climb, double cut,
                                      const std::vector<LegSpeedLimit>& limits) {
  std::vector<point> out;
  constexpr double crawl = 0.1;  // m/s, the slowest step: the leg always gets on
  if (corners.empty() || !(cruise > 0) || !(braking > 0) || !std::isfinite(cruise) ||
      !std::isfinite(braking) || !std::isfinite(climb) || !std::isfinite(start.yaw)) {
    return out;
  }
  // The stretches: where each starts along the leg, its start and bearing; the speed limit at
  // each corner (the first at the start, from the yaw).
  struct Stretch {
    double at, x, y, ex, ey, length, bearing, corner_speed;
  };
  std::vector<Stretch> stretches;
  double length = 0;
  double x = start.x, y = start.y, heading = start.yaw;
  for (const point& c : corners) {
    const double dx = c.x - x, dy = c.y - y;
    const double d = std::hypot(dx, dy);
    if (!std::isfinite(d)) return out;
    // A repeated corner has no bearing, and its zero length would later be a divisor.
    if (d < 1e-6) continue;
    const double bearing = std::atan2(dy, dx);
    stretches.push_back(
        {length, x, y, c.x, c.y, d, bearing, cornerSpeed(bearing - heading, cut, cruise)});
    length += d;
    x = c.x;
    y = c.y;
    heading = bearing;
  }
  // This also guarantees at least one stretch for the indexing below.
  if (length < 0.01) return out;
  // The fastest speed at s from which braking still stands at the end, as the discrete steps
  // fly it (each loses braking * trajectory_delay), and meets every corner ahead: one step at
  // that speed, then braking, v dt + (v^2 - corner^2) / (2 a) = d, so that the step that passes a
  // corner is no faster than the corner allows.
  const double half = braking * trajectory_delay / 2;
  const double step = braking * trajectory_delay;
  // With braking 2, steps of 0.1 s and a 1 m/s corner 2 m ahead, the bound is sqrt(0.04 + 1 + 8) -
  // 0.2 = 2.81 m/s.
  const auto limit = [&](double s) {
    double v = std::min(cruise, std::sqrt(half * half + 2 * braking * (length - s)) - half);
    for (const Stretch& k : stretches) {
      const double c = k.corner_speed, d = k.at - s;
      if (d < 0 || c >= cruise) continue;
      // A step from the corner itself leaves it at the corner's speed.
      v = std::min(v, d < 1e-9 ? c : std::sqrt(step * step + c * c + 2 * braking * d) - step);
    }
    for (const LegSpeedLimit& l : limits) {
      const double d = l.at - s;
      // A limit binds only up to its own position; once s has passed it, the speed may rise again.
      if (d < 0 || !(l.speed < cruise)) continue;
      const double c = std::max(0.0, l.speed);
      v = std::min(v, d < 1e-9 ? c : std::sqrt(step * step + c * c + 2 * braking * d) - step);
    }
    return v;
  };
  // A start speed that is not finite counts as cruise; limit still caps the first step.
  double v = std::isfinite(start_speed) ? std::max(0.0, start_speed) : cruise;
  double s = 0;
  double yaw = start.yaw;
  std::size_t k = 0;
  while (static_cast<int>(out.size()) < max_shift_steps) {
    // Speeding up is held to braking * trajectory_delay per step, while a lower limit takes effect
    // at once. The crawl floor keeps s advancing where the limit falls to 0, as it does at the
    // end.
    v = std::max(crawl, std::min(limit(s), v + braking * trajectory_delay));
    const double ds = v * trajectory_delay;
    const bool last = length - s <= ds;
    // Setting s to length exactly puts the last point on the end of the line instead of beyond it.
    s = last ? length : s + ds;
    while (k + 1 < stretches.size() && s > stretches[k + 1].at) ++k;
    const Stretch& st = stretches[k];
    const double f = std::min(1.0, (s - st.at) / st.length);
    // The yaw follows the bearing by the shorter way, at most angle_velocity per step, so after a
    // sharp corner it lags while the position stays on the line.
    double turn = std::remainder(st.bearing - yaw, 2 * true_pi);
    turn = std::max(-static_cast<double>(angle_velocity),
                    std::min(static_cast<double>(angle_velocity), turn));
    yaw = std::fmod(yaw + turn + 2 * true_pi, 2 * true_pi);
    out.push_back(set_point(static_cast<float>(st.x + f * (st.ex - st.x)),
                            static_cast<float>(st.y + f * (st.ey - st.y)),
                            static_cast<float>(start.z + climb * s), static_cast<float>(yaw)));
    if (last) break;
  }
  return out;
}

}  // namespace arbolix
