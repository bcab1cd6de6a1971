// The planner's message handlers: odometry, goal and switch services, and the planning cycle run
// for every obstacle message.
#include <arbolix/veer_plan/planner.h>

#include <ros/console.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/messages.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace arbolix {

namespace {
constexpr point arrow_colour{1.0f, 0.0f, 0.0f, 0.0f};  // red
constexpr double odometry_warning_period = 5.0;        // s of ROS time between two warnings
constexpr double unit_norm_tolerance =
    1e-6;  // a quaternion's squared norm this near 1 is a unit one
constexpr double min_quaternion_norm = 1e-6;  // below it a quaternion gives no direction

// The orientation as a unit quaternion: a unit one (or one with a non-finite component, which the
// caller refuses) as it is, so that a proper quaternion's yaw is computed exactly as always;
// another one divided by its norm, computed without overflow; none for a norm below
// min_quaternion_norm.
std::optional<geometry_msgs::Quaternion> unitQuaternion(const geometry_msgs::Quaternion& q) {
  const double c[4] = {q.x, q.y, q.z, q.w};
  double largest = 0;
  for (const double v : c) {
    if (!std::isfinite(v)) return q;
    largest = std::max(largest, std::fabs(v));
  }
  const double squared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (std::fabs(squared - 1) <= unit_norm_tolerance) return q;
  if (!(largest > 0)) return std::nullopt;
  double scaled = 0;
  for (const double v : c) scaled += (v / largest) * (v / largest);
  const double norm = largest * std::sqrt(scaled);
  if (!(norm >= min_quaternion_norm)) return std::nullopt;
  geometry_msgs::Quaternion u;
  u.x = q.x / norm;
  u.y = q.y / norm;
  u.z = q.z / norm;
  u.w = q.w / norm;
  return u;
}

// The point look_ahead_distance from p along the heading in degrees, in double, stored as float.
point alongHeading(point p, float heading) {
  return set_point(static_cast<float>(p.x + look_ahead_distance * std::cos(toRadians(heading))),
                   static_cast<float>(p.y + look_ahead_distance * std::sin(toRadians(heading))),
                   p.z);
}
}  // namespace

void Planner::restartClock(ros::Time now) {
  ROS_WARN(
      "ROS time went back from %.3f s to %.3f s: the histogram, its 8 s timer and the "
      "avoidance latch start again.",
      state_.o.toSec(), now.toSec());
  nullArray();
  state_.o = now;
  state_.is_contionuing_avoiding = 0;
  state_.memory.clear();
  state_.last_request.clear();
  state_.route.clear();
}

namespace {

// The point `ahead` metres along the path from `from` through its points, or its last point.
RoutePoint alongPath(RoutePoint from, const std::vector<RoutePoint>& path, double ahead) {
  RoutePoint previous = from;
  double walked = 0;
  for (const RoutePoint& p : path) {
    const double step = std::hypot(p.x - previous.x, p.y - previous.y);
    if (walked + step >= ahead && step > 0) {
      const double t = (ahead - walked) / step;
      return {previous.x + t * (p.x - previous.x), previous.y + t * (p.y - previous.y)};
    }
    walked += step;
    previous = p;
  }
  return previous;
}

}  // namespace

point Planner::routeGoal(const visualization_msgs::MarkerArray& mesh_msg, ros::Time now) {
  state_.on_route = false;
  if (!settings_.trunk_route) return state_.target_point;
  for (const visualization_msgs::Marker& m : mesh_msg.markers) {
    if (m.action != visualization_msgs::Marker::ADD) continue;
    const double x = m.pose.position.x + state_.xt;
    const double y = m.pose.position.y + state_.yt;
    if (m.ns == TrunkRoute::clutter_namespace) {
      // A clutter marker's scale.x is its square cell's diagonal.
      state_.route.observeClutter(x, y, m.scale.x / std::sqrt(2.0), now);
    } else {
      state_.route.observe(x, y, m.scale.x, now);
    }
  }
  state_.route.expire(now, settings_.trunk_route_memory);
  const point& a = state_.start_point;
  const point& goal = state_.target_point;
  // The cycle's bearing point on the route, at the goal's height and yaw.
  const auto onRoute = [&](RoutePoint p) {
    state_.on_route = true;
    state_.route_point =
        set_point(static_cast<float>(p.x), static_cast<float>(p.y), goal.z, goal.yaw);
    return state_.route_point;
  };
  if (!settings_.route_legs) {
    const std::optional<RoutePoint> w = state_.route.waypoint(
        {a.x, a.y}, {goal.x, goal.y}, settings_.trunk_route_clearance, settings_.trunk_route_ahead);
    return w ? onRoute(*w) : goal;
  }
  // Route legs hold on to the way they fly while it stays as clear as when it was found; the
  // bearing's point is then the point trunk_route_ahead along it.
  if (state_.route_clearance > 0 &&
      state_.route.keepPath({a.x, a.y}, state_.route_clearance, route_keep_check,
                            settings_.trunk_route_ahead)) {
    return onRoute(alongPath({a.x, a.y}, state_.route.path(), settings_.trunk_route_ahead));
  }
  // Else a new way, route_leg_clearance clear, or, where none is, a narrower one: steps of
  // route_narrowing m less, down to route_leg_narrowing less. The way is searched up to the goal
  // itself (a trunk may stand between the vehicle and a goal nearer than trunk_route_ahead); the
  // bearing's point is trunk_route_ahead along it.
  std::optional<RoutePoint> w;
  state_.route_clearance = settings_.route_leg_clearance;
  const double narrowing = settings_.route_leg_narrowing;
  const int steps = narrowing > 0 ? int(std::ceil(narrowing / route_narrowing - 1e-9)) : 0;
  for (int k = 0; k <= steps && !w; ++k) {
    const double c = settings_.route_leg_clearance - std::min(k * route_narrowing, narrowing);
    if (k > 0 && !(c > 0)) break;
    w = state_.route.waypoint({a.x, a.y}, {goal.x, goal.y}, settings_.trunk_route_clearance,
                              look_ahead_radius, c);
    if (w) state_.route_clearance = c;
  }
  if (!w) return goal;
  return onRoute(alongPath({a.x, a.y}, state_.route.path(), settings_.trunk_route_ahead));
}

void Planner::odom2(nav_msgs::Odometry odo) {
  const float x = static_cast<float>(odo.pose.pose.position.x);
  const float y = static_cast<float>(odo.pose.pose.position.y);
  const float z = static_cast<float>(odo.pose.pose.position.z);
  const geometry_msgs::Quaternion& given = odo.pose.pose.orientation;
  const std::optional<geometry_msgs::Quaternion> unit = unitQuaternion(given);
  if (!unit) {
    ROS_WARN_THROTTLE(odometry_warning_period,
                      "Odometry orientation (%g, %g, %g, %g) is no rotation (its norm is 0 or not "
                      "finite); keeping the last good pose.",
                      given.x, given.y, given.z, given.w);
    return;
  }
  const geometry_msgs::Quaternion& q = *unit;
  const double siny = 2 * (q.w * q.z + q.x * q.y);
  const double cosy = 1 - 2 * (q.y * q.y + q.z * q.z);
  const double tmp = std::atan2(siny, cosy);
  const float yaw = static_cast<float>(tmp < 0 ? tmp + full_turn : tmp);
  // A non-finite pose would reach the tracker as set-points; the last good one is kept instead.
  // Finite quaternion components can still overflow into a non-finite yaw, so both are checked.
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(z) &&
                      std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) &&
                      std::isfinite(q.w) && std::isfinite(yaw);
  if (!finite) {
    ROS_WARN_THROTTLE(odometry_warning_period,
                      "Odometry with a non-finite position or orientation ignored: position "
                      "(%g, %g, %g), orientation (%g, %g, %g, %g); keeping the last good pose.",
                      odo.pose.pose.position.x, odo.pose.pose.position.y, odo.pose.pose.position.z,
                      given.x, given.y, given.z, given.w);
    return;
  }
  if (std::fabs(x) > max_goal_coordinate || std::fabs(y) > max_goal_coordinate ||
      std::fabs(z) > max_goal_coordinate) {
    ROS_WARN_THROTTLE(odometry_warning_period,
                      "Odometry position (%g, %g, %g) beyond 1e5 m ignored: set-points that far "
                      "out cannot hold a 0.1 m step; give odometry and goals in a local frame. "
                      "Keeping the last good pose.",
                      odo.pose.pose.position.x, odo.pose.pose.position.y, odo.pose.pose.position.z);
    return;
  }
  state_.xt = x;
  state_.yt = y;
  state_.zt = z;
  state_.yaw = yaw;
  state_.has_odometry = true;
  // The trail is the path flown forward: a retreat along it does not lay it down again.
  if (settings_.no_free_fallback == NoFreeFallback::backoff && !state_.backing_off) {
    state_.trail.record(state_.xt, state_.yt, state_.zt);
  }
}

std::optional<CycleOutput> Planner::planningCycle(const visualization_msgs::MarkerArray& mesh_msg,
                                                  ros::Time now) {
  if (state_.is_on == 0) return std::nullopt;
  // Route legs start where the vehicle is: before its first pose there is nothing to start from
  // (a leg from the origin would carry the vehicle there, and each leg after it would start where
  // that one has it).
  if (settings_.route_legs && !state_.has_odometry) {
    ROS_WARN_THROTTLE(odometry_warning_period, "No odometry received yet; not planning.");
    return std::nullopt;
  }

  if (elapsedSeconds(state_.o, now) < -clock_jump_tolerance) restartClock(now);
  if (elapsedSeconds(state_.o, now) > sampling_interval) {
    nullArray();
    state_.o = now;
  }

  // With newest_pose_bearing, and always at a cruise speed (where the previous cycle's pose lies
  // a metre or more behind the vehicle), the heading is decided from the newest pose.
  if (settings_.newest_pose_bearing || cruiseLegs(settings_.cruise_speed)) {
    state_.start_point = set_point(state_.xt, state_.yt, state_.zt, state_.yaw);
  }
  point v;
  if (getDistance(state_.start_point, state_.target_point) > look_ahead_radius) {
    v = getVector(state_.start_point, routeGoal(mesh_msg, now));
  } else {
    v = getVector(state_.start_point, alongHeading(state_.start_point, state_.dir));
  }
  state_.dir = vfh(mesh_msg, v, now);
  const bool avoided = state_.is_avoiding_collision == 1;
  state_.start_point = set_point(state_.xt, state_.yt, state_.zt, state_.yaw);

  CycleOutput out;
  // The state getTrajectory is about to plan with; it reads nothing that the trajectory changes.
  const int automat_state = getAutomatState();
  const std::string& world = settings_.world_frame;
  const std::string& arrow_frame = world.empty() ? default_arrow_frame : world;
  out.tracker_call = fillServiceCall(getTrajectory(now), world);
  out.heading_arrow =
      make_arrow(ros::Time(), 0, state_.start_point, alongHeading(state_.start_point, state_.dir),
                 arrow_colour, arrow_frame);
  out.target_arrow = make_arrow(ros::Time(), 1, state_.target_point,
                                set_point(state_.target_point.x, state_.target_point.y, 0.0f),
                                arrow_colour, arrow_frame);
  out.status = make_status(now, state_, automat_state, avoided);
  return out;
}

bool Planner::goToPositionService(mav_manager::Vec4Request& req, mav_manager::Vec4Response& res) {
  for (const float value : req.goal) {
    if (!std::isfinite(value)) {
      res.success = false;
      res.message = "Target coordinates must be finite.";
      return true;
    }
  }
  // Farther out, distances and differences to the goal overflow float and the straight leg
  // toward it comes out empty: the vehicle would turn on the spot for ever.
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(req.goal[i]) > max_goal_coordinate) {
      res.success = false;
      res.message =
          "Target coordinates must be within 1e5 m; give goals and odometry in a local frame.";
      return true;
    }
  }
  state_.target_point = set_point(req.goal[0], req.goal[1], req.goal[2], req.goal[3]);
  state_.received_target = true;
  res.message = "Setting target coordinates.";
  res.success = true;
  return true;
}

bool Planner::goOnService(arbolix::goOnRequest& req, arbolix::goOnResponse& res) {
  if (state_.received_target) {
    res.result = req.isOn != 0 ? "Switching program on" : "Switching program off";
    state_.is_on = req.isOn;
  } else {
    res.result = "Havent received target yet";
    state_.is_on = 0;
  }
  return true;
}

}  // namespace arbolix
