// Polar obstacle histogram: accumulation of obstacle extents into twelve sectors and the choice of
// a collision-free heading.
#include <arbolix/veer_plan/histogram.h>

#include <ros/console.h>

#include <arbolix/veer_plan/state.h>

#include <cmath>

namespace arbolix {

namespace {

// Heading to fly for the bearing target_angle (degrees) on the current counts; writes
// is_avoiding_collision.
float chooseDirection(float target_angle) {
  const int target_index = getIndex(target_angle);
  if (cv[target_index] <= treshold) {
    is_avoiding_collision = 0;
    return target_angle;
  }
  is_avoiding_collision = 1;
  int low_limit_index = target_index - 1;
  int top_limit_index = target_index + 1;
  while (true) {
    if (low_limit_index > 0 && cv[low_limit_index] <= treshold) {
      return getAngleFromIndex(low_limit_index);
    } else if (top_limit_index < number_of_steps && cv[top_limit_index] <= treshold) {
      return getAngleFromIndex(top_limit_index);
    } else if (top_limit_index > number_of_steps && low_limit_index < 0) {
      ROS_ERROR("I do not have any free direction!!!");
      return 180.0f;
    }
    low_limit_index -= 1;
    top_limit_index += 1;
  }
}

// Adds 1 to every sector from left_index to right_index, across bearing 0 when right < left.
void spreadExtent(int left_index, int right_index) {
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

void nullArray() {
  for (std::size_t i = 0; i < cv.size(); ++i) cv[i] = 0;
}

float vfh(visualization_msgs::MarkerArray input_mesh, point target_direction) {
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
    if (closest_distance > distance) closest_distance = distance;
    const float occupation = getOccupationAngle(distance, diameter);
    const int left_index = getIndex(angle - occupation / 2 - reserved_angle_by_obstacle);
    const int right_index = getIndex(angle + occupation / 2 + reserved_angle_by_obstacle);
    spreadExtent(left_index, right_index);
  }

  const float target_angle = getAngle(target_direction.x, target_direction.y);
  const float direction = chooseDirection(target_angle);
  ROS_INFO_THROTTLE(1.0, "I want to go to angle %f but has to go to %f, Dir = %f", target_angle,
                    direction, dir);
  return direction;
}

float getAvoidingAngle(float angle) { return chooseDirection(angle); }

void printHistogram(std::vector<int> cv) {
  for (std::size_t i = 0; i < cv.size(); ++i) {
    ROS_INFO("On direction [%f], there is %i detected.", getAngleFromIndex(static_cast<int>(i)),
             cv[i]);
  }
}

}  // namespace arbolix
