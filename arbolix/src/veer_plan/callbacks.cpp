// The planner's ROS callbacks: odometry, goal and switch services, and the planning cycle run for
// every obstacle message.
#include <arbolix/veer_plan/callbacks.h>

#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/messages.h>
#include <arbolix/veer_plan/state.h>
#include <arbolix/veer_plan/trajectory.h>

#include <cmath>
#include <utility>

namespace arbolix {

namespace {
constexpr double full_turn = 6.28;           // rad, with 3.14 as pi
constexpr double half_turn = 3.14;           // rad
constexpr double look_ahead_radius = 0.3;    // m, 3-D: a goal this near gives no bearing
constexpr double look_ahead_distance = 2.0;  // m along the previous heading; also the arrow length
constexpr point arrow_colour{1.0f, 0.0f, 0.0f, 0.0f};  // red

// The point look_ahead_distance from p along the heading in degrees, in double, stored as float.
point alongHeading(point p, float heading) {
  return set_point(
      static_cast<float>(p.x + look_ahead_distance * std::cos(heading * half_turn / 180)),
      static_cast<float>(p.y + look_ahead_distance * std::sin(heading * half_turn / 180)), p.z);
}
}  // namespace

void odom2(nav_msgs::Odometry odo) {
  xt = static_cast<float>(odo.pose.pose.position.x);
  yt = static_cast<float>(odo.pose.pose.position.y);
  zt = static_cast<float>(odo.pose.pose.position.z);
  const geometry_msgs::Quaternion& q = odo.pose.pose.orientation;
  const double siny = 2 * (q.w * q.z + q.x * q.y);
  const double cosy = 1 - 2 * (q.y * q.y + q.z * q.z);
  const double tmp = std::atan2(siny, cosy);
  yaw = static_cast<float>(tmp < 0 ? tmp + full_turn : tmp);
}

std::optional<CycleOutput> planningCycle(visualization_msgs::MarkerArray mesh_msg) {
  if (is_on == 0) return std::nullopt;

  const ros::Time now = ros::Time::now();
  if (elapsedSeconds(o, now) > sampling_interval) {
    nullArray();
    o = now;
  }

  point v;
  if (getDistance(start_point, target_point) > look_ahead_radius) {
    v = getVector(start_point, target_point);
  } else {
    v = getVector(start_point, alongHeading(start_point, dir));
  }
  dir = vfh(std::move(mesh_msg), v);  // the markers are not needed after the histogram pass
  start_point = set_point(xt, yt, zt, yaw);

  CycleOutput out;
  out.tracker_call = fillServiceCall(getTrajectory());
  out.heading_arrow =
      make_arrow(ros::Time(), 0, start_point, alongHeading(start_point, dir), arrow_colour);
  out.target_arrow = make_arrow(ros::Time(), 1, target_point,
                                set_point(target_point.x, target_point.y, 0.0f), arrow_colour);
  return out;
}

void meshCloudCallback(visualization_msgs::MarkerArray mesh_msg) {
  std::optional<CycleOutput> cycle = planningCycle(std::move(mesh_msg));
  if (!cycle) return;
  // The tracker's answer is not needed: a failed call is simply followed by the next cycle's.
  if (srv_pub) srv_pub.call(cycle->tracker_call);
  printHistogram(cv);
  if (arr_pub) {
    arr_pub.publish(cycle->heading_arrow);
    arr_pub.publish(cycle->target_arrow);
  }
}

bool goToPositionService(mav_manager::Vec4Request& req, mav_manager::Vec4Response& res) {
  for (const float value : req.goal) {
    if (!std::isfinite(value)) {
      res.success = false;
      res.message = "Target coordinates must be finite.";
      return true;
    }
  }
  target_point = set_point(req.goal[0], req.goal[1], req.goal[2], req.goal[3]);
  received_target = true;
  res.message = "Setting target coordinates.";
  res.success = true;
  return true;
}

bool goOnService(arbolix::goOnRequest& req, arbolix::goOnResponse& res) {
  if (received_target) {
    res.result = req.isOn != 0 ? "Switching program on" : "Switching program off";
    is_on = req.isOn;
  } else {
    res.result = "Havent received target yet";
    is_on = 0;
  }
  return true;
}

}  // namespace arbolix
