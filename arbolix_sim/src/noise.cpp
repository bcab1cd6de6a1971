// Odometry drift and noise, lidar dropouts.
#include <arbolix_sim/noise.h>

#include <algorithm>
#include <cmath>

namespace arbolix_sim {

namespace {

// Odometry error is a random walk that persists between samples plus fresh noise; lidar faults
// lose whole scans or single returns.
constexpr double kMinute = 60.0;  // s

}  // namespace

OdometryNoise::OdometryNoise(double drift, double noise, std::uint32_t seed)
    : drift_(std::max(0.0, drift)), noise_(std::max(0.0, noise)), rng_(seed) {}

std::array<double, 3> OdometryNoise::sample(double dt) {
  if (off()) return {0, 0, 0};
  std::normal_distribution<double> unit(0.0, 1.0);
  if (drift_ > 0 && dt > 0) {
    // Variance grows linearly with time, so the spread is independent of the sampling rate: four
    // 15 s steps of drift_ / 2 combine to drift_ per minute.
    const double step = drift_ * std::sqrt(dt / kMinute);
    walk_[0] += step * unit(rng_);
    walk_[1] += step * unit(rng_);
  }
  std::array<double, 3> e{{walk_[0], walk_[1], 0}};
  // Added to the copy, so it never accumulates in walk_; the third component gets noise but no
  // drift.
  if (noise_ > 0)
    for (double& v : e) v += noise_ * unit(rng_);
  return e;
}

bool scanLost(const LidarFaults& faults, std::mt19937& rng) {
  // Also catches NaN, and leaves rng unadvanced.
  if (!(faults.scan_loss > 0)) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < faults.scan_loss;
}

void dropReturns(std::vector<Point>& points, const LidarFaults& faults, std::mt19937& rng) {
  if (!(faults.dropout > 0)) return;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::size_t kept = 0;
  // Compacts in place, keeping order: kept never overtakes the read position.
  for (const Point& p : points)
    if (u(rng) >= faults.dropout) points[kept++] = p;
  points.resize(kept);
}

}  // namespace arbolix_sim
