// Avoidance state machine, avoidance latch and assembly of the trajectory from turns and straight
// legs.
#include <arbolix/veer_plan/trajectory.h>

#include <ros/console.h>

#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/state.h>

#include <cmath>

namespace arbolix {

namespace {
constexpr double arrival_radius = 1.0;    // metres, 3-D; farther means travelling
constexpr double yaw_tolerance = 0.2;     // rad, raw difference of the two yaws at arrival
constexpr double latch_window_end = 7.5;  // s since the last histogram reset
constexpr double latch_window_start = 0.5;
constexpr float reset_closest_distance = 10.0f;  // metres
constexpr double half_turn = 3.14;               // rad, the planner's pi

// Degrees to radians with 3.14 as pi, computed in double and stored as float.
float toRadians(float degrees) { return static_cast<float>(degrees * half_turn / 180); }
}  // namespace

int getAutomatState() {
  const float D = getDistance(start_point, target_point);
  if (D > arrival_radius) {
    return (is_avoiding_collision == 1 || is_contionuing_avoiding == 1) ? 4 : 3;
  }
  const float Y = absF(start_point.yaw - target_point.yaw);
  return Y < yaw_tolerance ? 2 : 1;
}

std::vector<point> getTrajectory() {
  closest_distance = reset_closest_distance;
  std::vector<point> trajectory;
  std::vector<point> points;

  const int state = getAutomatState();
  ROS_INFO_THROTTLE(1.0, "-------------------------");
  ROS_INFO_THROTTLE(1.0, "Go to this angle %f", dir);

  // Latch release outside the window that follows a histogram reset.
  if (elapsedSeconds(o, ros::Time::now()) > latch_window_end) {
    is_contionuing_avoiding = 0;
  } else if (elapsedSeconds(o, ros::Time::now()) < latch_window_start) {
    is_contionuing_avoiding = 0;
  }

  // Latch set: a fresh latch takes the current heading, a held one keeps its own.
  if (is_avoiding_collision == 1) {
    ROS_INFO_THROTTLE(1.0, "I am avoiding colision %d", is_avoiding_collision);
    if (is_contionuing_avoiding == 0) collision_free_angle = dir;
    is_contionuing_avoiding = 1;
  }

  const float l = length_of_obstacle * velocity * trajectory_delay * 4;  // 1.6 m avoidance leg

  getAvoidingAngle(dir);
  ROS_INFO_THROTTLE(1.0, "State:%d Is avoiding:%d Is continuing avoiding:%d", state,
                    is_avoiding_collision, is_contionuing_avoiding);

  switch (state) {
    case 1:
      trajectory.push_back(target_point);
      break;
    case 2:
      trajectory = getRotationTrajectory(start_point, target_point);
      break;
    case 3: {
      points.push_back(start_point);
      points.push_back(target_point);
      for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const point a = points[i];
        const point b = points[i + 1];
        const float h = toRadians(getAngle(b.x - a.x, b.y - a.y));
        trajectory = copyBack(trajectory, getRotationTrajectory(a, set_point(b.x, b.y, b.z, h)));
        trajectory = copyBack(trajectory, getShiftTrajectory(a, b));
      }
      trajectory = copyBack(trajectory, getRotationTrajectory(trajectory.back(), points.back()));
      break;
    }
    case 4: {
      points.push_back(start_point);
      collision_free_angle = getAvoidingAngle(collision_free_angle);
      const double c = toRadians(collision_free_angle);
      const point P = set_point(static_cast<float>(start_point.x + l * std::cos(c)),
                                static_cast<float>(start_point.y + l * std::sin(c)), start_point.z);
      points.push_back(P);
      const float h = toRadians(getAngle(P.x - start_point.x, P.y - start_point.y));
      trajectory =
          copyBack(trajectory, getRotationTrajectory(start_point, set_point(P.x, P.y, P.z, h)));
      trajectory = copyBack(trajectory, getShiftTrajectory(start_point, P));
      ROS_INFO("Collison free angle %f.", collision_free_angle);
      break;
    }
  }

  for (point& p : trajectory) p.yaw = static_cast<float>(p.yaw + trajectory_yaw_offset);
  return trajectory;
}

}  // namespace arbolix
