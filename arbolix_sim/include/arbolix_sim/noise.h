// Imperfect sensors of the simulated vehicle: odometry that drifts slowly and jitters, and a lidar
// that loses returns and now and then a whole scan. Plain C++; no ROS.
#ifndef ARBOLIX_SIM_NOISE_H
#define ARBOLIX_SIM_NOISE_H

#include <arbolix_sim/forest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace arbolix_sim {

// Error of the odometry's position: a random walk in x and y (its standard deviation grows by
// `drift` m per axis over every minute's square root: `drift` after one minute, twice that after
// four) plus white noise of standard deviation `noise` m in x, y and z. Both 0: no error.
class OdometryNoise {
 public:
  OdometryNoise() = default;
  OdometryNoise(double drift, double noise, std::uint32_t seed);
  // Advances the walk by dt seconds and returns the error to add to the true position now.
  std::array<double, 3> sample(double dt);
  const std::array<double, 2>& drift() const { return walk_; }
  bool off() const { return !(drift_ > 0) && !(noise_ > 0); }

 private:
  double drift_ = 0, noise_ = 0;
  std::array<double, 2> walk_{{0, 0}};
  std::mt19937 rng_;
};

// Lidar faults: each return is lost with probability `dropout`, a whole scan with probability
// `scan_loss`. Both 0: every scan and return arrives, and nothing is drawn from the generator.
struct LidarFaults {
  double dropout = 0;
  double scan_loss = 0;
};

// Whether the next scan is lost.
bool scanLost(const LidarFaults& faults, std::mt19937& rng);

// Drops each point with probability faults.dropout (order kept).
void dropReturns(std::vector<Point>& points, const LidarFaults& faults, std::mt19937& rng);

}  // namespace arbolix_sim

#endif  // ARBOLIX_SIM_NOISE_H
