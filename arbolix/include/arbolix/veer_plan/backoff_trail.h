// The flown path a planner can retreat along when no heading is free: odometry positions at
// least trail_spacing apart, newest last, consumed as the vehicle backs along them.
#ifndef ARBOLIX_VEER_PLAN_BACKOFF_TRAIL_H
#define ARBOLIX_VEER_PLAN_BACKOFF_TRAIL_H

#include <arbolix/veer_plan/geometry.h>

#include <cstddef>
#include <deque>
#include <vector>

namespace arbolix {

constexpr float trail_spacing = 0.1f;         // m between two kept positions (one straight step)
constexpr std::size_t trail_capacity = 2000;  // positions kept at most (200 m), oldest dropped

class BackoffTrail {
 public:
  // Keeps the position when it lies at least trail_spacing (3-D) from the newest kept one, or
  // when the trail is empty. Non-finite positions are not kept.
  void record(float x, float y, float z);

  // Takes the positions to retreat to from `from`: the kept positions from the newest backwards,
  // until their path from `from` is at least `distance` long (or the trail ends), removed from the
  // trail and returned in the order to fly them. Empty when the trail is.
  std::vector<point> retreat(point from, double distance);

  std::size_t size() const { return points_.size(); }

 private:
  std::deque<point> points_;
};

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_BACKOFF_TRAIL_H
