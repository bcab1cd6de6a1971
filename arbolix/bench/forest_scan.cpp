// Synthetic forest scans; see forest_scan.h.
#include "forest_scan.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace arbolix_bench {

ForestScan makeForestScan(std::size_t points, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * unit(rng); };

  ForestScan out;
  const auto stray_points = static_cast<std::size_t>(points * kStrayShare);
  const auto ground_points = static_cast<std::size_t>(points * kGroundShare);
  const std::size_t trunk_budget = points - stray_points - ground_points;
  out.trunks = std::max<int>(1, static_cast<int>(trunk_budget / kPointsPerTrunk));
  const int grid = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(out.trunks))));
  out.plot_side = grid * kTreeSpacing;
  out.scan.reserve(points);

  for (int t = 0; t < out.trunks; ++t) {
    const double cx = (t % grid + 0.5) * kTreeSpacing + uniform(-kJitter, kJitter);
    const double cy = (t / grid + 0.5) * kTreeSpacing + uniform(-kJitter, kJitter);
    const double radius = uniform(kMinRadius, kMaxRadius);
    const double height = uniform(kMinHeight, kMaxHeight);
    // A slight lean, up to about 3 degrees, in a random direction.
    const double lean = uniform(0.0, 0.05), lean_dir = uniform(0.0, 2.0 * M_PI);
    // The last trunk takes what the integer division left over.
    const std::size_t n =
        t + 1 < out.trunks ? kPointsPerTrunk : trunk_budget - kPointsPerTrunk * (out.trunks - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const double z = uniform(0.0, height);
      const double a = uniform(0.0, 2.0 * M_PI);
      const double r = radius + kSurfaceNoise * gauss(rng);
      out.scan.push_back(
          pcl::PointXYZ(static_cast<float>(cx + r * std::cos(a) + lean * z * std::cos(lean_dir)),
                        static_cast<float>(cy + r * std::sin(a) + lean * z * std::sin(lean_dir)),
                        static_cast<float>(z)));
    }
  }
  // Gently rolling ground, about 10 cm of relief over the plot.
  for (std::size_t i = 0; i < ground_points; ++i) {
    const double x = uniform(0.0, out.plot_side), y = uniform(0.0, out.plot_side);
    const double z = 0.05 * std::sin(x * 0.7) * std::cos(y * 0.5) + kGroundNoise * gauss(rng);
    out.scan.push_back(
        pcl::PointXYZ(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
  }
  // Stray returns (leaves, dust) scattered through the volume: mostly single points that no
  // cluster of kMinClusterSize absorbs.
  for (std::size_t i = 0; i < stray_points; ++i) {
    out.scan.push_back(pcl::PointXYZ(static_cast<float>(uniform(0.0, out.plot_side)),
                                     static_cast<float>(uniform(0.0, out.plot_side)),
                                     static_cast<float>(uniform(0.0, kMaxHeight))));
  }
  // Interleave the parts so that the cloud's order carries no structure a tree could exploit.
  std::shuffle(out.scan.begin(), out.scan.end(), rng);
  out.scan.width = static_cast<std::uint32_t>(out.scan.size());
  out.scan.height = 1;

  for (const auto& p : out.scan) {
    if (p.z >= kCropHeight) out.cropped.push_back(p);
  }
  return out;
}

}  // namespace arbolix_bench
