// Trunk extraction against its own floor: both stemfit entry points and PCL's bare
// EuclideanClusterExtraction (same k-d tree, same settings) on the same seeded synthetic forest
// scans of about 30k, 300k and 1M points, with Google Benchmark's complexity fit over the size of
// the cloud handed to clustering.
#include <algorithm>
#include <chrono>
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

// The two globals a host of libstemfit defines: no arrays handed out yet.
std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

constexpr std::uint32_t kSeed = 20240601;

struct Scene {
  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > boost_cloud;
  pcl::PointCloud<pcl::PointXYZ>::Ptr std_cloud;  // aliases the same points, no copy
  int trunks = 0;
  std::size_t scan_points = 0;
};

// Scans are generated once per size and shared by every benchmark of that size.
const Scene& scene(std::size_t points) {
  static std::map<std::size_t, Scene> scenes;
  auto it = scenes.find(points);
  if (it != scenes.end()) return it->second;
  arbolix_bench::ForestScan f = arbolix_bench::makeForestScan(points, kSeed);
  Scene s;
  s.boost_cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >(std::move(f.cropped));
  auto keep = s.boost_cloud;
  s.std_cloud = pcl::PointCloud<pcl::PointXYZ>::Ptr(s.boost_cloud.get(), [keep](auto*) {});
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

// The floor: what any Euclidean clustering of this cloud with these settings costs.
std::size_t bareClustering(const Scene& s) {
  auto tree = std::make_shared<pcl::search::KdTree<pcl::PointXYZ> >(true);
  pcl::EuclideanClusterExtraction<pcl::PointXYZ> ec;
  ec.setClusterTolerance(arbolix_bench::kClusterTolerance);
  ec.setMinClusterSize(arbolix_bench::kMinClusterSize);
  ec.setMaxClusterSize(arbolix_bench::kMaxClusterSize);
  ec.setSearchMethod(tree);
  ec.setInputCloud(s.std_cloud);
  std::vector<pcl::PointIndices> clusters;
  ec.extract(clusters);
  benchmark::DoNotOptimize(clusters.data());
  return clusters.size();
}

std::size_t plainStemfit(const Scene& s) {
  visualization_msgs::MarkerArray out =
      stemfit(s.boost_cloud, arbolix_bench::kClusterTolerance, arbolix_bench::kMinClusterSize,
              arbolix_bench::kMaxClusterSize);
  benchmark::DoNotOptimize(out.markers.data());
  return out.markers.size();
}

std::size_t transformingStemfit(const Scene& s) {
  // Sensor to map: 30 degrees of yaw, a little pitch, lifted and shifted.
  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.52f, Eigen::Vector3f::UnitZ()) *
                             Eigen::AngleAxisf(0.05f, Eigen::Vector3f::UnitY()));
  visualization_msgs::MarkerArray out =
      stemfit(s.boost_cloud, q, arbolix_bench::kClusterTolerance, arbolix_bench::kMinClusterSize,
              arbolix_bench::kMaxClusterSize, 1.5f, -2.0f, 0.4f);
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

void BM_BareClustering(benchmark::State& state) { timeEach<bareClustering>(state); }
void BM_Stemfit(benchmark::State& state) { timeEach<plainStemfit>(state); }
void BM_StemfitTransforming(benchmark::State& state) { timeEach<transformingStemfit>(state); }

// The ratios stemfit / bare clustering from back-to-back runs on the same cloud: each round runs
// the three, in an order that rotates from round to round, and the reported ratio is the median
// over the rounds. Load on a shared machine then falls on all three alike.
void BM_RatioToBare(benchmark::State& state) {
  const Scene& s = scene(static_cast<std::size_t>(state.range(0)));
  const int rounds = static_cast<int>(state.range(1));
  std::size_t (*const runs[3])(const Scene&) = {bareClustering, plainStemfit, transformingStemfit};
  std::vector<double> plain, moved, bare_ms;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double ms[3];
      for (int k = 0; k < 3; ++k) {
        const int which = (r + k) % 3;
        const auto t0 = std::chrono::steady_clock::now();
        runs[which](s);
        ms[which] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
      }
      plain.push_back(ms[1] / ms[0]);
      moved.push_back(ms[2] / ms[0]);
      bare_ms.push_back(ms[0]);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["cloud_points"] = static_cast<double>(s.boost_cloud->size());
  state.counters["rounds"] = rounds;
  state.counters["bare_ms"] = median(bare_ms);
  state.counters["ratio_stemfit"] = median(plain);
  state.counters["ratio_transforming"] = median(moved);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(30000)->Arg(300000)->Arg(1000000);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oAuto);
}

}  // namespace

BENCHMARK(BM_BareClustering)->Apply(sizes);
BENCHMARK(BM_Stemfit)->Apply(sizes);
BENCHMARK(BM_StemfitTransforming)->Apply(sizes);
BENCHMARK(BM_RatioToBare)
    ->ArgNames({"n", "rounds"})
    ->Args({30000, 9})
    ->Args({300000, 5})
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  // stemfit stamps its markers with ROS time; a host without a node uses the wall clock.
  ros::Time::init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
