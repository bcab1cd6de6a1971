// Seeded synthetic forest scans for the trunk extraction benchmarks: upright trunks sampled as
// noisy surface points, ground points and a sprinkle of stray returns, at a constant point
// density, so that a larger scan covers a larger plot with more trees.
#ifndef ARBOLIX_BENCH_FOREST_SCAN_H
#define ARBOLIX_BENCH_FOREST_SCAN_H

#include <cstddef>
#include <cstdint>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace arbolix_bench {

struct ForestScan {
  pcl::PointCloud<pcl::PointXYZ> scan;     // everything the scanner returned
  pcl::PointCloud<pcl::PointXYZ> cropped;  // what a host hands to clustering (ground removed)
  int trunks = 0;                          // number of trunks in the plot
  double plot_side = 0.0;                  // side of the square plot, metres
};

// Points per trunk and the share of ground and stray returns in a scan.
constexpr int kPointsPerTrunk = 2000;
constexpr double kGroundShare = 0.30;
constexpr double kStrayShare = 0.005;
// Trunk centres lie on a jittered grid of this spacing (metres); with the jitter and the largest
// radius below, neighbouring trunks stay at least 1 m apart, far above the cluster tolerance.
constexpr double kTreeSpacing = 3.0;
constexpr double kJitter = 0.7;
constexpr double kMinRadius = 0.10, kMaxRadius = 0.30;  // metres
constexpr double kMinHeight = 6.0, kMaxHeight = 12.0;   // metres
constexpr double kSurfaceNoise = 0.01;                  // standard deviation, metres
constexpr double kGroundNoise = 0.02;                   // standard deviation, metres
// A host drops everything below this height (metres) before extraction.
constexpr double kCropHeight = 0.30;

// Clustering settings used on these scans: tolerance in metres, sizes in points.
constexpr float kClusterTolerance = 0.15f;
constexpr int kMinClusterSize = 50;
constexpr int kMaxClusterSize = 100000;

// A scan of about `points` returns; the same seed gives the same scan.
ForestScan makeForestScan(std::size_t points, std::uint32_t seed);

}  // namespace arbolix_bench

#endif  // ARBOLIX_BENCH_FOREST_SCAN_H
