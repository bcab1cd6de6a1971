// Benchmark of the circle diameter rule: one circle fit of a trunk's cluster, and the transforming
// stemfit entry point with the circle rule against the same entry point with the width rule, on
// the synthetic forest scans of stemfit_bench (about 30k and 300k points), with the trunks
// upright in the target frame and, as the most work the fits can do, tilted so that no fit is ok.
// The Ratio benchmarks time both rules in pairs on one cloud: the median of circle time / width
// time over the pairs.
#include <arbolix/trunk_circle.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <arbolix/stemfit.h>
#include <arbolix/transformations.h>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "synthetic_forest.h"

// The host's side of libstemfit's contract.
std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using arbolix::DiameterRule;

// The cluster settings of stemfit_bench.
constexpr float kClusterTolerance = 0.1f;  // m
constexpr int kMinSize = 50;
constexpr int kMaxSize = 1000000;
// The sensor's attitude (0.2 rad pitch) and position in the target frame.
const Eigen::Quaternionf kAttitude(0.9950042f, 0.0f, 0.0998334f, 0.0f);
const Eigen::Vector3f kShift(0.5f, -0.2f, 1.0f);

// Trunks seen from one side (2000 points over 2 m of bark each) among twig blobs, 2 m apart.
// upright: the trunks stand upright in the target frame, as a sensor's attitude makes them; else
// they stand upright in the sensor's frame and the attitude tilts them by 0.2 rad, which smears
// every cross-section so that no circle fit is ok (the most work a fit can do).
const synthetic_forest::Forest& scan(int trunks, bool upright) {
  static std::vector<std::pair<std::pair<int, bool>, synthetic_forest::Forest> > cache;
  for (const auto& entry : cache) {
    if (entry.first == std::make_pair(trunks, upright)) {
      return entry.second;
    }
  }
  synthetic_forest::Settings s;
  s.seed = 2024;
  s.trunks = trunks;
  s.points_per_trunk = 2000;
  s.area = 4.0f * std::sqrt(static_cast<float>(trunks));
  s.min_spacing = 2.0f;
  s.z_min = 1.0f;
  s.z_max = 3.0f;
  s.visible_arc = 3.1416f;
  s.clutter_blobs = 7 * trunks;
  s.clutter_points = 20;
  synthetic_forest::Forest forest = synthetic_forest::make(s);
  if (upright) {
    const Eigen::Quaternionf to_sensor = kAttitude.conjugate();
    for (auto& p : forest.cloud->points) {
      const Eigen::Vector3f v = to_sensor * (Eigen::Vector3f(p.x, p.y, p.z) - kShift);
      p = pcl::PointXYZ(v.x(), v.y(), v.z());
    }
  }
  cache.emplace_back(std::make_pair(trunks, upright), std::move(forest));
  return cache.back().second;
}

visualization_msgs::MarkerArray run(const boost::shared_ptr<Cloud>& cloud, DiameterRule rule) {
  return arbolix::stemfitWithDiameter(cloud, kAttitude, kClusterTolerance, kMinSize, kMaxSize, 0.5f,
                                      -0.2f, 1.0f, rule);
}

// One trunk's cluster of the small scan, moved into the target frame.
void fitOne(benchmark::State& state, bool upright) {
  const auto& forest = scan(14, upright);
  const std::vector<pcl::PointIndices> clusters =
      cluster_extraction(forest.cloud, kClusterTolerance, kMinSize, kMaxSize);
  auto cluster = boost::make_shared<Cloud>(get_pointClouds({clusters.front()}, forest.cloud)[0]);
  transformation(cluster, kAttitude, kShift.x(), kShift.y(), kShift.z());
  arbolix::CircleFit fit;
  for (auto _ : state) {
    fit = arbolix::fitTrunkCircle(*cluster);
    benchmark::DoNotOptimize(fit.diameter);
  }
  state.counters["points"] = static_cast<double>(cluster->size());
  state.counters["ok"] = fit.ok ? 1 : 0;
}

void BM_FitTrunkCircle(benchmark::State& state) { fitOne(state, true); }
void BM_FitTrunkCircleNoFit(benchmark::State& state) { fitOne(state, false); }

// Both rules timed back to back on the same cloud, so that the load of a shared machine falls on
// both alike, the one that goes first alternating from pair to pair; the ratio is the median over
// the pairs of circle-rule time / width-rule time (a spell of load that falls on one pair moves
// it little), beside the ratio of the totals.
void ratio(benchmark::State& state, bool upright) {
  using Clock = std::chrono::steady_clock;
  const auto& forest = scan(static_cast<int>(state.range(0)), upright);
  double circle_s = 0.0, width_s = 0.0;
  std::vector<double> ratios;
  bool circle_first = true;
  const auto timed = [&forest](DiameterRule rule) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(run(forest.cloud, rule).markers.size());
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    double circle = 0, width = 0;
    if (circle_first) {
      circle = timed(DiameterRule::circle);
      width = timed(DiameterRule::width);
    } else {
      width = timed(DiameterRule::width);
      circle = timed(DiameterRule::circle);
    }
    circle_first = !circle_first;
    circle_s += circle;
    width_s += width;
    ratios.push_back(circle / width);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t m = ratios.size();
  const double median = m == 0       ? 0.0
                        : m % 2 == 1 ? ratios[m / 2]
                                     : 0.5 * (ratios[m / 2 - 1] + ratios[m / 2]);
  const double n = static_cast<double>(state.iterations());
  state.counters["points"] = static_cast<double>(forest.cloud->size());
  state.counters["trunks"] = static_cast<double>(forest.trunks.size());
  state.counters["circle_ms"] = 1e3 * circle_s / n;
  state.counters["width_ms"] = 1e3 * width_s / n;
  state.counters["ratio"] = median;
  state.counters["ratio_of_totals"] = circle_s / width_s;
}

void BM_Ratio(benchmark::State& state) { ratio(state, true); }
void BM_RatioNoFit(benchmark::State& state) { ratio(state, false); }

BENCHMARK(BM_FitTrunkCircle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FitTrunkCircleNoFit)->Unit(benchmark::kMicrosecond);
// 14 trunks: about 30k points; 140 trunks: about 300k points.
BENCHMARK(BM_Ratio)->Arg(14)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ratio)->Arg(140)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_RatioNoFit)->Arg(14)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RatioNoFit)->Arg(140)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
