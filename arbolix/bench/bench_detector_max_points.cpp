// The trunk detector on one cloud of 2,000,000 returns in the flight band (dense clutter around
// the vehicle and a few stems): the core's whole scan (ground, band, thinning, libstemfit and the
// marker store) with max_points at its default, which thins the band by a voxel grid, and with no
// limit, which hands every return to the clustering. One iteration each: the unlimited case takes
// minutes.
#include <arbolix/trunk_detector/detector.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

// The two globals of libstemfit.
std::string reconstruction_frame = "base_level";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

constexpr int kPoints = 2000000;
constexpr double kClutterRadius = 6.0;  // m, clutter fills a disc around the vehicle

// Vehicle-centred points: a base 1.5 m above flat ground, so the band is z in [-0.5, 1.0].
const pcl::PointCloud<pcl::PointXYZ>& hugeCloud() {
  static pcl::PointCloud<pcl::PointXYZ> cloud = [] {
    pcl::PointCloud<pcl::PointXYZ> c;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double stems[][3] = {{3, 1, 0.3}, {-2, 4, 0.35}, {-4, -3, 0.25}, {1, -5, 0.4}};
    const int per_stem = 5000;
    for (const auto& s : stems)
      for (int i = 0; i < per_stem; ++i) {
        const double a = 2 * M_PI * u(rng);
        c.push_back(pcl::PointXYZ(float(s[0] + s[2] / 2 * std::cos(a)),
                                  float(s[1] + s[2] / 2 * std::sin(a)),
                                  float(-0.5 + 1.5 * u(rng))));
      }
    while (int(c.size()) < kPoints) {
      const double r = 0.6 + (kClutterRadius - 0.6) * std::sqrt(u(rng)), a = 2 * M_PI * u(rng);
      c.push_back(pcl::PointXYZ(float(r * std::cos(a)), float(r * std::sin(a)),
                                float(-0.5 + 1.5 * u(rng))));
    }
    return c;
  }();
  return cloud;
}

void detect(benchmark::State& state, int max_points) {
  arbolix::DetectorSettings s;
  s.max_points = max_points;
  arbolix::SensorPose pose;
  pose.base_z = 1.5;
  const auto& cloud = hugeCloud();
  arbolix::Detection d;
  for (auto _ : state) {
    arbolix::TrunkDetectorCore core(s);
    d = core.detect(cloud, pose);
    benchmark::DoNotOptimize(d.message);
  }
  state.counters["band_points"] = double(d.band_points);
  state.counters["fitted_points"] = double(d.fitted_points);
  state.counters["trunks"] = d.trunks;
}

void BM_DetectorThinned(benchmark::State& state) { detect(state, 300000); }
void BM_DetectorUnlimited(benchmark::State& state) { detect(state, 0); }

}  // namespace

BENCHMARK(BM_DetectorThinned)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DetectorUnlimited)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
