// Avoidance state machine, avoidance latch and assembly of the trajectory from turns and straight
// legs.
#include <arbolix/veer_plan/planner.h>

#include <ros/console.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/manoeuvres.h>

#include <cmath>
#include <utility>

namespace {
// A full turn in true radians: the cruise legs' bearings.
constexpr double full_turn_radians = 6.283185307179586;
}  // namespace

namespace arbolix {

// Distance decides first: within arrival_radius, the boundary included, the avoidance flags no
// longer matter. Farther out, either the current avoidance flag or a latch still held gives
// AVOIDING.
int Planner::getAutomatState() const {
  const float D = getDistance(state_.start_point, state_.target_point);
  if (D > arrival_radius) {
    return (state_.is_avoiding_collision == 1 || state_.is_contionuing_avoiding == 1)
               ? PlannerStatus::AVOIDING
               : PlannerStatus::TRAVELLING;
  }
  const float Y = absF(state_.start_point.yaw - state_.target_point.yaw);
  return Y < yaw_tolerance ? PlannerStatus::ARRIVED_TURNED : PlannerStatus::ARRIVED;
}

std::vector<point> Planner::getTrajectory(ros::Time now) {
  state_.closest_distance = no_obstacle_distance;
  state_.flew_route = false;
  const int state = getAutomatState();
  ROS_INFO_THROTTLE(1.0, "-------------------------");
  ROS_INFO_THROTTLE(1.0, "Go to this angle %f", state_.dir);

  releaseLatchOutsideWindow(now);
  setLatch();
  // The heading decision once more on the counts as they are: it refreshes the decision's flags
  // (is_avoiding_collision, previous_sector, no_free_direction); its heading is not used.
  getAvoidingAngle(state_.dir);
  ROS_INFO_THROTTLE(1.0, "State:%d Is avoiding:%d Is continuing avoiding:%d", state,
                    state_.is_avoiding_collision, state_.is_contionuing_avoiding);

  const point a = legStart(now);
  std::vector<point> trajectory;
  switch (state) {
    case PlannerStatus::ARRIVED:
      trajectory = arrivedLegs();
      break;
    case PlannerStatus::ARRIVED_TURNED:
      trajectory = arrivedTurnedLegs();
      break;
    case PlannerStatus::TRAVELLING:
    case PlannerStatus::AVOIDING:
      // On the route, or within its look-ahead of the goal with obstacles kept: the route leg.
      if (settings_.route_legs && settings_.trunk_route &&
          (state_.on_route || (!state_.route.empty() && std::hypot(state_.target_point.x - a.x,
                                                                   state_.target_point.y - a.y) <=
                                                            settings_.trunk_route_ahead))) {
        trajectory = routeLegs(a, routeLegStartSpeed(now));
        state_.flew_route = !trajectory.empty();
        if (state_.flew_route) break;
      }
      trajectory = state == PlannerStatus::TRAVELLING ? travellingLegs(a) : avoidingLegs(a);
      break;
  }

  applyNoFreeFallback(state, trajectory);
  // A leg of non-finite length is empty; the request then holds the current pose.
  if (trajectory.empty()) trajectory.push_back(state_.start_point);
  addYawOffset(trajectory);
  rememberRequest(trajectory, a, now);
  return trajectory;
}

// Times exactly on either end of the window leave the latch as it is. An elapsed time before the
// window's start also releases it; elapsedSeconds() is signed and goes negative when now lies
// before state_.o.
void Planner::releaseLatchOutsideWindow(ros::Time now) {
  if (elapsedSeconds(state_.o, now) > latch_window_end) {
    state_.is_contionuing_avoiding = 0;
  } else if (elapsedSeconds(state_.o, now) < latch_window_start) {
    state_.is_contionuing_avoiding = 0;
  }
}

// Without a current avoidance nothing changes here, so a latch outlasts the obstacle flag until
// releaseLatchOutsideWindow() clears it, and getAutomatState() goes on reporting AVOIDING
// meanwhile.
void Planner::setLatch() {
  if (state_.is_avoiding_collision != 1) return;
  ROS_INFO_THROTTLE(1.0, "I am avoiding colision %d", state_.is_avoiding_collision);
  if (settings_.avoidance_latch == AvoidanceLatch::off) {
    state_.collision_free_angle = state_.dir;
  } else {
    // Taken when the latch is new. If dir is 40 at that moment and 60 on the next call, the angle
    // is not replaced by 60; avoidingLegs() may still revise it.
    if (state_.is_contionuing_avoiding == 0) state_.collision_free_angle = state_.dir;
    state_.is_contionuing_avoiding = 1;
  }
}

// Predicts where the previous request has the vehicle by now. Before any request is remembered,
// the measured pose serves. The yaw offset is handed on because the remembered points already
// contain it.
point Planner::legStart(ros::Time now) const {
  if (settings_.predict_leg_start && !state_.last_request.empty()) {
    return poseAlongRequest(state_.last_request_start, state_.last_request,
                            elapsedSeconds(state_.last_request_time, now),
                            settings_.trajectory_yaw_offset);
  }
  return state_.start_point;
}

std::vector<point> Planner::arrivedLegs() const { return {state_.target_point}; }

std::vector<point> Planner::arrivedTurnedLegs() const {
  return getRotationTrajectory(state_.start_point, state_.target_point);
}

// Turn toward the leg, fly it, then turn to the target's yaw. Above the cruise threshold the work
// goes to cruiseTravellingLegs().
std::vector<point> Planner::travellingLegs(point a) const {
  if (cruiseLegs(settings_.cruise_speed)) return cruiseTravellingLegs(a);
  std::vector<point> trajectory;
  std::vector<point> points;
  points.push_back(a);
  // On the route the leg ends at the route's point, the next cycle goes on from there.
  const bool on_route = settings_.trunk_route && state_.on_route;
  // Both the switch and the state's flag are needed, so an on_route left over from earlier has no
  // effect once trunk_route is off.
  points.push_back(on_route ? state_.route_point : state_.target_point);
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const point from = points[i];
    const point b = points[i + 1];
    const float h = static_cast<float>(toRadians(getAngle(b.x - from.x, b.y - from.y)));
    // The turn is skipped when continuous_legs is on and the leg's heading is within one turn step
    // of the present yaw.
    if (!settings_.continuous_legs || !withinTurnStep(h, from.yaw)) {
      trajectory =
          copyBack(std::move(trajectory), getRotationTrajectory(from, set_point(b.x, b.y, b.z, h)));
    }
    trajectory = copyBack(std::move(trajectory),
                          getShiftTrajectory(from, b, settings_.exact_legs, legStep()));
  }
  // A route point is a stage on the way, so the target's yaw does not apply to it yet.
  if (on_route) return trajectory;
  // Copied out before the next line moves the trajectory away. An empty trajectory means the
  // vehicle is still at a.
  const point leg_end = trajectory.empty() ? a : trajectory.back();
  return copyBack(std::move(trajectory), getRotationTrajectory(leg_end, points.back()));
}

// Not const: it stores the revised heading and, through getAvoidingAngle(), refreshes the
// decision's flags. There is no closing turn, since the end of this leg is not a goal.
std::vector<point> Planner::avoidingLegs(point a) {
  if (cruiseLegs(settings_.cruise_speed)) return cruiseAvoidingLegs(a);
  const float l = length_of_obstacle * velocity * trajectory_delay * 4;  // 1.6 m avoidance leg
  std::vector<point> trajectory;
  // Starts from the held heading rather than state_.dir, and what is stored becomes the starting
  // point of the next decision.
  state_.collision_free_angle = getAvoidingAngle(state_.collision_free_angle);
  // The heading in radians is narrowed to float before the trigonometry, as every stored angle.
  const double c = static_cast<float>(toRadians(state_.collision_free_angle));
  // The angle counts from the x axis toward y: at 90 degrees P lies 1.6 m from a along y. The
  // leg's length does not depend on cruise_speed.
  const point P = set_point(static_cast<float>(a.x + l * std::cos(c)),
                            static_cast<float>(a.y + l * std::sin(c)), a.z);
  const float h = static_cast<float>(toRadians(getAngle(P.x - a.x, P.y - a.y)));
  if (!settings_.continuous_legs || !withinTurnStep(h, a.yaw)) {
    trajectory =
        copyBack(std::move(trajectory), getRotationTrajectory(a, set_point(P.x, P.y, P.z, h)));
  }
  trajectory =
      copyBack(std::move(trajectory), getShiftTrajectory(a, P, settings_.exact_legs, legStep()));
  ROS_INFO("Collison free angle %f.", state_.collision_free_angle);
  return trajectory;
}

// Distance between neighbouring points: speed times the time between them, so twice the speed
// doubles the spacing.
float Planner::legStep() const {
  return static_cast<float>(settings_.cruise_speed) * trajectory_delay;
}

std::vector<point> Planner::turnInPlaceToward(point a, double heading) const {
  // Adding a full turn before fmod lifts the negative half of atan2's range: -1.571 becomes 4.712,
  // while 1.0 stays 1.0. A heading below minus one full turn would remain negative.
  const float h = static_cast<float>(std::fmod(heading + full_turn_radians, full_turn_radians));
  return getRotationTrajectory(a, set_point(a.x, a.y, a.z, h));
}

std::vector<point> Planner::cruiseTravellingLegs(point a) const {
  const double cruise =
      state_.cruise_in_force > 0 ? state_.cruise_in_force : settings_.cruise_speed;
  const point& b = state_.target_point;
  const auto legs = [&](double v) {
    std::vector<point> trajectory;
    point from = a;
    if (!turnsWhileMoving(a, b, v)) {
      const double bearing =
          std::atan2(static_cast<double>(b.y) - a.y, static_cast<double>(b.x) - a.x);
      trajectory = turnInPlaceToward(a, bearing);
      // The turn in place stops within two steps of the bearing; the leg flies on from the
      // bearing itself, which it could not otherwise turn onto in the circle it is inside of.
      from = set_point(a.x, a.y, a.z, static_cast<float>(bearing));
    }
    return copyBack(trajectory, getCruiseTrajectory(from, b, v, true));
  };
  double clear = state_.clear_ahead;
  if (legClearance())
    clear = clearAlongLeg(state_.memory.markers(), legReserved(), a, legs(cruise));
  std::vector<point> trajectory = legs(legSpeed(cruise, clear));
  const point leg_end = trajectory.empty() ? a : trajectory.back();
  return copyBack(trajectory, getRotationTrajectory(leg_end, b));
}

std::vector<point> Planner::cruiseAvoidingLegs(point a) {
  const double cruise =
      state_.cruise_in_force > 0 ? state_.cruise_in_force : settings_.cruise_speed;
  state_.collision_free_angle = getAvoidingAngle(state_.collision_free_angle);
  const double c = state_.collision_free_angle * (full_turn_radians / 360.0);
  const auto legs = [&](double v) {
    // The turn is judged against a point far along the heading: only the heading change counts.
    const double far = 1000 * avoidanceLegLength(v);
    const point ahead = set_point(static_cast<float>(a.x + far * std::cos(c)),
                                  static_cast<float>(a.y + far * std::sin(c)), a.z);
    std::vector<point> trajectory;
    point from = a;
    if (!turnsWhileMoving(a, ahead, v)) {
      trajectory = turnInPlaceToward(a, c);
      from = set_point(a.x, a.y, a.z, static_cast<float>(c));
    }
    return copyBack(trajectory, getCruiseHeadingLeg(from, c, avoidanceLegLength(v), v));
  };
  double clear = state_.clear_ahead;
  if (legClearance())
    clear = clearAlongLeg(state_.memory.markers(), legReserved(), a, legs(cruise));
  std::vector<point> trajectory = legs(legSpeed(cruise, clear));
  ROS_INFO("Collison free angle %f.", state_.collision_free_angle);
  return trajectory;
}

double Planner::routeLegAhead() const {
  if (!(settings_.route_leg_ahead_time > 0)) return settings_.trunk_route_ahead;
  return std::max(settings_.trunk_route_ahead,
                  settings_.cruise_speed * settings_.route_leg_ahead_time);
}

double Planner::routeLegStartSpeed(ros::Time now) const {
  if (!(settings_.route_leg_braking > 0)) return settings_.cruise_speed;
  // Before the first request the vehicle hovers; without predicted leg starts the requests are
  // not remembered and the speed is not known.
  if (!settings_.predict_leg_start) return std::nan("");
  return speedAlongRequest(state_.last_request_start, state_.last_request,
                           elapsedSeconds(state_.last_request_time, now));
}

std::vector<point> Planner::routeLegs(point a, double start_speed) const {
  const std::vector<RoutePoint>& path = state_.route.path();
  const TrunkRoute& route = state_.route;
  const double ahead = routeLegAhead();
  const RoutePoint from{a.x, a.y};
  // The leg keeps the clearance its path was found at from every kept obstacle (less a slack
  // that lets the straight stretches between the path's cell centres pass a corner of the zone),
  // or, where the vehicle is nearer than that already, what it has now less the search's own
  // slack: it may leave a tight spot but not go deeper.
  const double wanted =
      state_.route_clearance > 0 ? state_.route_clearance : settings_.route_leg_clearance;
  // Every point of the leg lies within `ahead` of its start.
  const TrunkRoute::NearClearance near =
      route.nearClearance(from, ahead + route_leg_sample, wanted);
  const double here = near.at(from);
  const double least = std::min(wanted - route_leg_slack, here - TrunkRoute::wall_slack);
  const auto clear = [&](RoutePoint p, RoutePoint q) {
    const double length = std::hypot(q.x - p.x, q.y - p.y);
    const int samples = std::max(1, static_cast<int>(std::ceil(length / route_leg_sample)));
    for (int k = 1; k <= samples; ++k) {
      const double t = static_cast<double>(k) / samples;
      if (near.at({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)}) < least) {
        return false;
      }
    }
    return true;
  };

  // The path's points within `ahead` of the vehicle along it, the last one cut to that length;
  // without a path this cycle (the goal is within `ahead`) the goal itself, or the point `ahead`
  // toward it.
  std::vector<RoutePoint> along;
  if (!state_.on_route) {
    const double gx = state_.target_point.x - from.x, gy = state_.target_point.y - from.y;
    const double reach = std::hypot(gx, gy);
    const double f = reach > ahead ? ahead / reach : 1.0;
    along.push_back({from.x + gx * f, from.y + gy * f});
  } else {
    RoutePoint previous = from;
    double walked = 0;
    for (const RoutePoint& p : path) {
      const double step = std::hypot(p.x - previous.x, p.y - previous.y);
      if (walked + step >= ahead) {
        const double t = step > 0 ? (ahead - walked) / step : 0;
        along.push_back({previous.x + t * (p.x - previous.x), previous.y + t * (p.y - previous.y)});
        break;
      }
      walked += step;
      along.push_back(p);
      previous = p;
    }
  }
  // The path pulled straight: from each corner to the farthest point of the path in clear sight,
  // and the leg cut where the next point cannot be reached clear.
  std::vector<RoutePoint> corners{from};
  for (std::size_t k = 0; k < along.size();) {
    std::size_t reached = along.size();
    for (std::size_t j = along.size(); j-- > k;) {
      if (clear(corners.back(), along[j])) {
        reached = j;
        break;
      }
    }
    if (reached == along.size()) {
      // The farthest clear point on the way to the next path point, in steps of the sampling.
      const RoutePoint p = corners.back(), q = along[k];
      const double length = std::hypot(q.x - p.x, q.y - p.y);
      RoutePoint last = p;
      for (double s = route_leg_sample; s < length; s += route_leg_sample) {
        const RoutePoint r{p.x + (q.x - p.x) * s / length, p.y + (q.y - p.y) * s / length};
        if (!clear(p, r)) break;
        last = r;
      }
      if (last.x != p.x || last.y != p.y) corners.push_back(last);
      break;
    }
    corners.push_back(along[reached]);
    k = reached + 1;
  }
  if (corners.size() < 2) return {};

  // Points legStep() apart along the corners, the height going toward the goal's, the yaw
  // turning toward each stretch's bearing by at most one turn step per point.
  const double step = legStep();
  double length = 0;
  for (std::size_t k = 1; k < corners.size(); ++k) {
    length += std::hypot(corners[k].x - corners[k - 1].x, corners[k].y - corners[k - 1].y);
  }
  if (!(length >= step)) return {};
  const double climb = (state_.target_point.z - a.z) /
                       std::max(length, static_cast<double>(getDistance(a, state_.target_point)));
  if (settings_.route_leg_braking > 0) {
    std::vector<point> through;
    for (std::size_t k = 1; k < corners.size(); ++k) {
      through.push_back(
          set_point(static_cast<float>(corners[k].x), static_cast<float>(corners[k].y), a.z));
    }
    // With route_leg_near_speed, a limit every sample along the leg where it passes within
    // route_leg_near_band of the clearance it keeps.
    std::vector<LegSpeedLimit> limits;
    if (settings_.route_leg_near_speed > 0) {
      const double kept = wanted - route_leg_slack;
      const TrunkRoute::NearClearance wide =
          route.nearClearance(from, ahead + route_leg_sample, wanted + route_leg_near_band);
      double at = 0;
      for (std::size_t k = 1; k < corners.size(); ++k) {
        const RoutePoint p = corners[k - 1], q = corners[k];
        const double stretch = std::hypot(q.x - p.x, q.y - p.y);
        for (double u = 0; u < stretch; u += route_leg_sample) {
          const double v =
              nearSpeed(wide.at({p.x + (q.x - p.x) * u / stretch, p.y + (q.y - p.y) * u / stretch}),
                        kept, settings_.route_leg_near_speed, settings_.cruise_speed);
          if (v < settings_.cruise_speed) limits.push_back({at + u, v});
        }
        at += stretch;
      }
      limits.push_back({at, nearSpeed(wide.at(corners.back()), kept, settings_.route_leg_near_speed,
                                      settings_.cruise_speed)});
    }
    return getRouteLegProfile(a, through, settings_.cruise_speed, settings_.route_leg_braking,
                              start_speed, climb, settings_.route_leg_corner_cut, limits);
  }
  std::vector<point> legs;
  double yaw = a.yaw;
  double travelled = 0;
  double carry = 0;  // metres of the stretch before this one not yet stepped
  for (std::size_t k = 1; k < corners.size(); ++k) {
    const RoutePoint p = corners[k - 1], q = corners[k];
    const double stretch = std::hypot(q.x - p.x, q.y - p.y);
    const double bearing = std::atan2(q.y - p.y, q.x - p.x);
    double s = step - carry;
    for (; s <= stretch + 1e-9; s += step) {
      double turn = std::remainder(bearing - yaw, full_turn_radians);
      turn = std::max(-static_cast<double>(angle_velocity),
                      std::min(static_cast<double>(angle_velocity), turn));
      yaw = std::fmod(yaw + turn + full_turn_radians, full_turn_radians);
      travelled += step;
      legs.push_back(set_point(static_cast<float>(p.x + (q.x - p.x) * s / stretch),
                               static_cast<float>(p.y + (q.y - p.y) * s / stretch),
                               static_cast<float>(a.z + climb * travelled),
                               static_cast<float>(yaw)));
    }
    carry = stretch - (s - step);
  }
  return legs;
}

bool Planner::legClearance() const {
  return settings_.cruise_leg_clearance && settings_.histogram_mode == HistogramMode::memory;
}

double Planner::legReserved() const {
  PlannerSettings counted = settings_;
  if (state_.counted_speed > 0) counted.cruise_speed = state_.counted_speed;
  return reservedInForce(counted);
}

void Planner::applyNoFreeFallback(int state, std::vector<point>& trajectory) {
  state_.backing_off = false;
  const bool moving = state == PlannerStatus::TRAVELLING || state == PlannerStatus::AVOIDING;
  if (settings_.no_free_fallback == NoFreeFallback::backoff && state_.no_free_direction && moving &&
      !state_.flew_route) {
    trajectory = backOff();
  }
}

void Planner::addYawOffset(std::vector<point>& trajectory) const {
  // The sum is not wrapped, so a yaw may leave the range of one turn.
  for (point& p : trajectory) p.yaw = static_cast<float>(p.yaw + settings_.trajectory_yaw_offset);
}

// Runs after addYawOffset(), so the stored yaws include the offset that legStart() passes along.
// With prediction off nothing is stored, and legStart() does not look at the old request.
void Planner::rememberRequest(const std::vector<point>& trajectory, point a, ros::Time now) {
  if (!settings_.predict_leg_start) return;
  state_.last_request = trajectory;
  state_.last_request_start = a;
  state_.last_request_time = now;
}

// Retreats along the recorded trail if it offers any points. Otherwise the vehicle stays in place
// and turns toward the target, and backing_off remains false.
std::vector<point> Planner::backOff() {
  const point& here = state_.start_point;
  std::vector<point> retreat = state_.trail.retreat(here, settings_.backoff_distance);
  if (!retreat.empty()) {
    // Backwards along the trail, the heading kept.
    for (point& p : retreat) p.yaw = here.yaw;
    state_.backing_off = true;
    return retreat;
  }
  // Bearing from the present position to the target; position and height are kept, so this request
  // is a pure turn.
  const float h = static_cast<float>(
      toRadians(getAngle(state_.target_point.x - here.x, state_.target_point.y - here.y)));
  return getRotationTrajectory(here, set_point(here.x, here.y, here.z, h));
}

}  // namespace arbolix
