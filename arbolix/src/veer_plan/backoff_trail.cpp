// The back-off trail: the flown path kept and consumed.
#include <arbolix/veer_plan/backoff_trail.h>

#include <cmath>

namespace arbolix {

void BackoffTrail::record(float x, float y, float z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return;
  const point p = set_point(x, y, z);
  // A point nearer than trail_spacing to the newest kept one is dropped, so hovering does not push
  // older path out of the trail.
  if (!points_.empty() && getDistance(points_.back(), p) < trail_spacing) return;
  points_.push_back(p);
  if (points_.size() > trail_capacity) points_.pop_front();
}

// Takes points newest first and removes them. The point that reaches distance is included; an
// empty trail gives none.
std::vector<point> BackoffTrail::retreat(point from, double distance) {
  std::vector<point> out;
  double flown = 0.0;
  point last = from;
  while (!points_.empty() && flown < distance) {
    const point p = points_.back();
    points_.pop_back();
    flown += getDistance(last, p);
    out.push_back(p);
    last = p;
  }
  return out;
}

}  // namespace arbolix
