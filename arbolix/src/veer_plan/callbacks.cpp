// The planner's ROS callbacks: odometry, goal and switch services, and the planning cycle run for
// every obstacle message.
#include <arbolix/veer_plan/planner.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/messages.h>

#include <cmath>
#include <utility>

namespace arbolix {

namespace {
constexpr point arrow_colour{1.0f, 0.0f, 0.0f, 0.0f};  // red

// The point look_ahead_distance from p along the heading in degrees, in double, stored as float.
point alongHeading(point p, float heading) {
  return set_point(static_cast<float>(p.x + look_ahead_distance * std::cos(toRadians(heading))),
                   static_cast<float>(p.y + look_ahead_distance * std::sin(toRadians(heading))),
                   p.z);
}
}  // namespace

void Planner::odom2(nav_msgs::Odometry odo) {
  state_.xt = static_cast<float>(odo.pose.pose.position.x);
  state_.yt = static_cast<float>(odo.pose.pose.position.y);
  state_.zt = static_cast<float>(odo.pose.pose.position.z);
  const geometry_msgs::Quaternion& q = odo.pose.pose.orientation;
  const double siny = 2 * (q.w * q.z + q.x * q.y);
  const double cosy = 1 - 2 * (q.y * q.y + q.z * q.z);
  const double tmp = std::atan2(siny, cosy);
  state_.yaw = static_cast<float>(tmp < 0 ? tmp + full_turn : tmp);
  // The trail is the path flown forward: a retreat along it does not lay it down again.
  if (settings_.no_free_fallback == NoFreeFallback::backoff && !state_.backing_off) {
    state_.trail.record(state_.xt, state_.yt, state_.zt);
  }
}

std::optional<CycleOutput> Planner::planningCycle(visualization_msgs::MarkerArray mesh_msg) {
  if (state_.is_on == 0) return std::nullopt;

  const ros::Time now = ros::Time::now();
  if (elapsedSeconds(state_.o, now) > sampling_interval) {
    nullArray();
    state_.o = now;
  }

  point v;
  if (getDistance(state_.start_point, state_.target_point) > look_ahead_radius) {
    v = getVector(state_.start_point, state_.target_point);
  } else {
    v = getVector(state_.start_point, alongHeading(state_.start_point, state_.dir));
  }
  state_.dir = vfh(std::move(mesh_msg), v);  // the markers are not needed after the histogram pass
  state_.start_point = set_point(state_.xt, state_.yt, state_.zt, state_.yaw);

  CycleOutput out;
  out.tracker_call = fillServiceCall(getTrajectory());
  out.heading_arrow = make_arrow(ros::Time(), 0, state_.start_point,
                                 alongHeading(state_.start_point, state_.dir), arrow_colour);
  out.target_arrow =
      make_arrow(ros::Time(), 1, state_.target_point,
                 set_point(state_.target_point.x, state_.target_point.y, 0.0f), arrow_colour);
  return out;
}

void Planner::meshCloudCallback(visualization_msgs::MarkerArray mesh_msg) {
  std::optional<CycleOutput> cycle = planningCycle(std::move(mesh_msg));
  if (!cycle) return;
  // The tracker's answer is not needed: a failed call is simply followed by the next cycle's.
  if (srv_pub_) srv_pub_.call(cycle->tracker_call);
  printHistogram(state_.cv);
  if (arr_pub_) {
    arr_pub_.publish(cycle->heading_arrow);
    arr_pub_.publish(cycle->target_arrow);
  }
}

bool Planner::goToPositionService(mav_manager::Vec4Request& req, mav_manager::Vec4Response& res) {
  for (const float value : req.goal) {
    if (!std::isfinite(value)) {
      res.success = false;
      res.message = "Target coordinates must be finite.";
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
