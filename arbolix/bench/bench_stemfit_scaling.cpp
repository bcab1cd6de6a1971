// Trunk extraction against PCL's clustering and against its own floor: the library's grid
// clustering (cluster_extraction), PCL's EuclideanClusterExtraction with the same sorted k-d tree
// and settings, both stemfit entry points, and the floor (reading the points and hashing them into
// cells of the tolerance), on the same seeded synthetic forest scans of about 30k, 300k and 1M
// points, with Google Benchmark's complexity fit over the size of the cloud handed to clustering,
// and on a 16-ring lidar scan cropped to the flight band as the simulator's host crops it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arbolix/stemfit.h>
#include <benchmark/benchmark.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <boost/make_shared.hpp>

#include "forest_scan.h"
#include "pcl_reference_clustering.h"
#include "ring_scan.h"

// The two globals a host of libstemfit defines: no arrays handed out yet.
std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

constexpr std::uint32_t kSeed = 20240601;

struct Scene {
  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > boost_cloud;
  int trunks = 0;
  std::size_t scan_points = 0;
  float tolerance = arbolix_bench::kClusterTolerance;
  int min_size = arbolix_bench::kMinClusterSize;
  int max_size = arbolix_bench::kMaxClusterSize;
};

// The argument of the ring-lidar scene; the others are scan sizes of a forest scene.
constexpr std::size_t kRingScan = 16;

// A VLP-16 scan (16 rings over 30 degrees, 0.2 degrees between firings, 28800 firings) of a
// seeded forest of 200 trees per hectare, taken 1.5 m above the ground by a level vehicle and
// cropped as the simulator's host crops it (0.6 to 8 m around, 1.0 to 2.5 m above the ground),
// with the host's cluster settings (0.4 m, 8 to 4000 points).
Scene ringScene() {
  ring_scan::Settings r;
  r.seed = kSeed;
  const auto raw = ring_scan::scan(r);
  Scene s;
  s.boost_cloud = ring_scan::crop(*raw, r.sensor_height);
  s.scan_points = raw->size();
  s.tolerance = 0.4f;
  s.min_size = 8;
  s.max_size = 4000;
  return s;
}

// Scans are generated once per size and shared by every benchmark of that size.
const Scene& scene(std::size_t points) {
  static std::map<std::size_t, Scene> scenes;
  auto it = scenes.find(points);
  if (it != scenes.end()) return it->second;
  if (points == kRingScan) return scenes.emplace(points, ringScene()).first->second;
  arbolix_bench::ForestScan f = arbolix_bench::makeForestScan(points, kSeed);
  Scene s;
  s.boost_cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >(std::move(f.cropped));
  s.trunks = f.trunks;
  s.scan_points = f.scan.size();
  return scenes.emplace(points, std::move(s)).first->second;
}

void annotate(benchmark::State& state, const Scene& s, std::size_t found) {
  state.SetComplexityN(static_cast<int64_t>(s.boost_cloud->size()));
  state.counters["cloud_points"] = static_cast<double>(s.boost_cloud->size());
  state.counters["scan_points"] = static_cast<double>(s.scan_points);
  state.counters["trunks"] = s.trunks;
  state.counters["found"] = static_cast<double>(found);
}

// PCL's EuclideanClusterExtraction with the library's settings.
std::size_t pclClustering(const Scene& s) {
  const std::vector<pcl::PointIndices> clusters =
      stemfit_reference::pclClusters(s.boost_cloud, s.tolerance, s.min_size, s.max_size);
  benchmark::DoNotOptimize(clusters.data());
  return clusters.size();
}

// The library's clustering: the same vector as PCL's.
std::size_t gridClustering(const Scene& s) {
  const std::vector<pcl::PointIndices> clusters =
      cluster_extraction(s.boost_cloud, s.tolerance, s.min_size, s.max_size);
  benchmark::DoNotOptimize(clusters.data());
  return clusters.size();
}

// The floor of any clustering over cells: every point read once and its cell (as wide as the
// tolerance) entered into an open-addressing table. Returns the number of occupied cells.
std::size_t readAndHash(const Scene& s) {
  const auto& points = s.boost_cloud->points;
  std::size_t capacity = 16;
  while (capacity < 2 * points.size()) capacity *= 2;
  std::vector<std::uint64_t> table(capacity, 0);
  const double inv_cell = 1.0 / s.tolerance;
  std::size_t cells = 0;
  const auto cell = [inv_cell](float v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::floor(v * inv_cell)) +
                                      (1 << 20)) &
           0x1FFFFF;
  };
  for (const auto& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    const std::uint64_t key = (cell(p.x) | cell(p.y) << 21 | cell(p.z) << 42) + 1;
    std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
    for (std::size_t slot = (h ^ (h >> 32)) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
      if (table[slot] == key) break;
      if (table[slot] == 0) {
        table[slot] = key;
        ++cells;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(table.data());
  return cells;
}

std::size_t plainStemfit(const Scene& s) {
  visualization_msgs::MarkerArray out = stemfit(s.boost_cloud, s.tolerance, s.min_size, s.max_size);
  benchmark::DoNotOptimize(out.markers.data());
  return out.markers.size();
}

std::size_t transformingStemfit(const Scene& s) {
  // Sensor to map: 30 degrees of yaw, a little pitch, lifted and shifted.
  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.52f, Eigen::Vector3f::UnitZ()) *
                             Eigen::AngleAxisf(0.05f, Eigen::Vector3f::UnitY()));
  visualization_msgs::MarkerArray out =
      stemfit(s.boost_cloud, q, s.tolerance, s.min_size, s.max_size, 1.5f, -2.0f, 0.4f);
  benchmark::DoNotOptimize(out.markers.data());
  return out.markers.size();
}

template <std::size_t (*Run)(const Scene&)>
void timeEach(benchmark::State& state) {
  const Scene& s = scene(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) found = Run(s);
  annotate(state, s, found);
}

void BM_BareClustering(benchmark::State& state) { timeEach<pclClustering>(state); }
void BM_GridClustering(benchmark::State& state) { timeEach<gridClustering>(state); }
void BM_Floor(benchmark::State& state) { timeEach<readAndHash>(state); }
void BM_Stemfit(benchmark::State& state) { timeEach<plainStemfit>(state); }
void BM_StemfitTransforming(benchmark::State& state) { timeEach<transformingStemfit>(state); }

// Ratios to PCL's clustering from back-to-back runs on the same cloud: each round runs the five,
// in an order that rotates from round to round, and each reported ratio is the median over the
// rounds. Load on a shared machine then falls on all of them alike.
void BM_RatioToBare(benchmark::State& state) {
  const Scene& s = scene(static_cast<std::size_t>(state.range(0)));
  const int rounds = static_cast<int>(state.range(1));
  constexpr int kRuns = 5;
  std::size_t (*const runs[kRuns])(const Scene&) = {pclClustering, gridClustering, plainStemfit,
                                                    transformingStemfit, readAndHash};
  std::vector<double> ratio[kRuns], ms_of[kRuns];
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double ms[kRuns];
      for (int k = 0; k < kRuns; ++k) {
        const int which = (r + k) % kRuns;
        const auto t0 = std::chrono::steady_clock::now();
        runs[which](s);
        ms[which] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
      }
      for (int k = 0; k < kRuns; ++k) {
        ratio[k].push_back(ms[k] / ms[0]);
        ms_of[k].push_back(ms[k]);
      }
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["cloud_points"] = static_cast<double>(s.boost_cloud->size());
  state.counters["tolerance"] = s.tolerance;
  state.counters["rounds"] = rounds;
  state.counters["bare_ms"] = median(ms_of[0]);
  state.counters["grid_ms"] = median(ms_of[1]);
  state.counters["stemfit_ms"] = median(ms_of[2]);
  state.counters["transforming_ms"] = median(ms_of[3]);
  state.counters["floor_ms"] = median(ms_of[4]);
  state.counters["ratio_grid"] = median(ratio[1]);
  state.counters["ratio_stemfit"] = median(ratio[2]);
  state.counters["ratio_transforming"] = median(ratio[3]);
  state.counters["ratio_floor"] = median(ratio[4]);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(30000)->Arg(300000)->Arg(1000000);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oAuto);
}

}  // namespace

BENCHMARK(BM_BareClustering)->Apply(sizes);
BENCHMARK(BM_GridClustering)->Apply(sizes);
BENCHMARK(BM_Floor)->Apply(sizes);
BENCHMARK(BM_Stemfit)->Apply(sizes);
BENCHMARK(BM_StemfitTransforming)->Apply(sizes);
BENCHMARK(BM_RatioToBare)
    ->ArgNames({"n", "rounds"})
    ->Args({30000, 9})
    ->Args({300000, 5})
    ->Args({1000000, 3})
    ->Args({kRingScan, 21})
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  // The ring scan under each contender on its own, outside the complexity fit of the forest sizes.
  for (const auto& [name, run] : std::vector<std::pair<const char*, void (*)(benchmark::State&)> >{
           {"BM_RingScanCrop/bare", BM_BareClustering},
           {"BM_RingScanCrop/grid", BM_GridClustering},
           {"BM_RingScanCrop/floor", BM_Floor},
           {"BM_RingScanCrop/stemfit", BM_Stemfit},
           {"BM_RingScanCrop/stemfit_transforming", BM_StemfitTransforming}}) {
    benchmark::RegisterBenchmark(name, run)->Arg(kRingScan)->Unit(benchmark::kMillisecond);
  }
  // stemfit stamps its markers with ROS time; a host without a node uses the wall clock.
  ros::Time::init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
