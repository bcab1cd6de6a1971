// Polar obstacle histogram: accumulation of obstacle extents into twelve sectors and the choice of
// a collision-free heading.
#include <arbolix/veer_plan/histogram.h>

#include <ros/console.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/planner.h>

#include <cmath>

namespace arbolix {

namespace {

// Heading to fly for the bearing target_angle (degrees) on the counts of `state`; writes its
// is_avoiding_collision.
float chooseDirection(PlannerState& state, float target_angle) {
  const int target_index = getIndex(target_angle);
  if (state.cv[target_index] <= treshold) {
    state.is_avoiding_collision = 0;
    return target_angle;
  }
  state.is_avoiding_collision = 1;
  int low_limit_index = target_index - 1;
  int top_limit_index = target_index + 1;
  while (true) {
    if (low_limit_index > 0 && state.cv[low_limit_index] <= treshold) {
      return getAngleFromIndex(low_limit_index);
    } else if (top_limit_index < number_of_steps && state.cv[top_limit_index] <= treshold) {
      return getAngleFromIndex(top_limit_index);
    } else if (top_limit_index > number_of_steps && low_limit_index < 0) {
      ROS_ERROR("I do not have any free direction!!!");
      return 180.0f;
    }
    low_limit_index -= 1;
    top_limit_index += 1;
  }
}

// Adds 1 to every sector of cv from left_index to right_index, across bearing 0 when right < left.
void spreadExtent(std::vector<int>& cv, int left_index, int right_index) {
  if (left_index == right_index) {
    cv[left_index] += 1;
  } else if (right_index > left_index) {
    for (int j = left_index; j <= right_index; ++j) cv[j] += 1;
  } else {
    for (int j = 0; j <= right_index; ++j) cv[j] += 1;
    for (int j = number_of_steps - 1; j >= left_index; --j) cv[j] += 1;
  }
}

}  // namespace

void Planner::nullArray() {
  for (std::size_t i = 0; i < state_.cv.size(); ++i) state_.cv[i] = 0;
}

float Planner::vfh(visualization_msgs::MarkerArray input_mesh, point target_direction) {
  for (visualization_msgs::Marker& marker : input_mesh.markers) {
    if (marker.action != visualization_msgs::Marker::ADD) continue;
    marker.scale.x = marker.scale.x + reserved_diameter;
    const double diameter = marker.scale.x;
    const double x = marker.pose.position.x;
    const double y = marker.pose.position.y;
    const float angle = getAngle(static_cast<float>(x), static_cast<float>(y));
    ROS_INFO("Obstacle is at %f %f ", x, y);
    ROS_INFO("Obstacle angle %f, x=%f y=%f", angle, x, y);
    const float distance = static_cast<float>(std::sqrt(x * x + y * y));
    ROS_INFO("Distance of obstacle %f", distance);
    if (state_.closest_distance > distance) state_.closest_distance = distance;
    const float occupation = getOccupationAngle(distance, diameter);
    const int left_index = getIndex(angle - occupation / 2 - reserved_angle_by_obstacle);
    const int right_index = getIndex(angle + occupation / 2 + reserved_angle_by_obstacle);
    spreadExtent(state_.cv, left_index, right_index);
  }

  const float target_angle = getAngle(target_direction.x, target_direction.y);
  const float direction = chooseDirection(state_, target_angle);
  ROS_INFO_THROTTLE(1.0, "I want to go to angle %f but has to go to %f, Dir = %f", target_angle,
                    direction, state_.dir);
  return direction;
}

float Planner::getAvoidingAngle(float angle) { return chooseDirection(state_, angle); }

void printHistogram(std::vector<int> cv) {
  for (std::size_t i = 0; i < cv.size(); ++i) {
    ROS_INFO("On direction [%f], there is %i detected.", getAngleFromIndex(static_cast<int>(i)),
             cv[i]);
  }
}

}  // namespace arbolix
