// Turn-in-place and straight legs of a trajectory, one point per trajectory_delay.
#include <arbolix/veer_plan/manoeuvres.h>

#include <ros/console.h>

#include <arbolix/veer_plan/constants.h>

#include <cmath>

namespace arbolix {

std::vector<point> getRotationTrajectory(point start, point end) {
  ROS_INFO_THROTTLE(1.0, "Starting rotation");
  std::vector<point> out;
  int dir = 0;  // sense of turn: 0 the yaw increases, 1 it decreases
  int adjust = 1;
  int fuse = 0;
  point rotate_point = set_point(start);
  float max_angle;
  float min_angle;

  if (end.yaw >= start.yaw) {
    if (absF(end.yaw - start.yaw) > planner_pi) dir = 1;
  } else if (end.yaw + (full_turn - start.yaw) > planner_pi) {
    dir = 1;
  }

  if (dir == 0) {
    while (adjust == 1) {
      max_angle = rotate_point.yaw + 2 * angle_velocity;
      min_angle = rotate_point.yaw;
      if (rotate_point.yaw >= full_turn) rotate_point.yaw = rotate_point.yaw - full_turn;
      if (max_angle >= full_turn) max_angle = max_angle - full_turn;
      if (min_angle >= full_turn) min_angle = min_angle - full_turn;
      rotate_point.yaw = rotate_point.yaw + angle_velocity;
      out.push_back(rotate_point);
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

std::vector<point> getShiftTrajectory(point start, point end, bool exact) {
  ROS_INFO_THROTTLE(1.0, "Starting shifting");
  std::vector<point> out;
  const float trajectory_step = velocity * trajectory_delay;
  const float tmp_angle = static_cast<float>(toRadians(getAngle(end.x - start.x, end.y - start.y)));
  const point u = getVector(start, end);
  const float dist = getDistance(start, end);

  // A non-finite length gives no leg at all; a finite one is cut at max_shift_steps, 10 km.
  int steps_count = 0;
  if (std::isfinite(dist)) {
    const double steps = std::floor(static_cast<double>(dist / trajectory_step));
    steps_count = steps > max_shift_steps ? max_shift_steps : static_cast<int>(steps);
  }
  out.reserve(static_cast<std::size_t>(steps_count));
  const float t = trajectory_step / dist;

  const double k = static_cast<double>(trajectory_step) / dist;  // fraction of u per exact step
  point old_point = set_point(start.x, start.y, start.z);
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

bool withinTurnStep(float heading, float yaw) {
  double d = std::fmod(static_cast<double>(heading) - yaw, full_turn);
  if (d > planner_pi) d -= full_turn;
  if (d < -planner_pi) d += full_turn;
  return std::fabs(d) <= angle_velocity;
}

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
  const point from = reached == 0 ? start : request[reached - 1];
  const point to = request[reached];
  const double f = k - std::floor(k);
  point p = set_point(static_cast<float>(from.x + f * (to.x - from.x)),
                      static_cast<float>(from.y + f * (to.y - from.y)),
                      static_cast<float>(from.z + f * (to.z - from.z)), from.yaw);
  if (reached > 0) p.yaw = static_cast<float>(p.yaw - yaw_offset);
  p.yaw = static_cast<float>(std::fmod(p.yaw, full_turn));
  if (p.yaw < 0) p.yaw = static_cast<float>(p.yaw + full_turn);
  return p;
}

}  // namespace arbolix
