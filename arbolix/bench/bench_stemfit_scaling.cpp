// Trunk extraction against its own floor: both stemfit entry points and PCL's bare
// EuclideanClusterExtraction (same k-d tree, same settings) on the same seeded synthetic forest
// scans of about 30k, 300k and 1M points, with Google Benchmark's complexity fit over the size of
// the cloud handed to clustering.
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
void BM_BareClustering(benchmark::State& state) {
  const Scene& s = scene(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto tree = std::make_shared<pcl::search::KdTree<pcl::PointXYZ> >(true);
    pcl::EuclideanClusterExtraction<pcl::PointXYZ> ec;
    ec.setClusterTolerance(arbolix_bench::kClusterTolerance);
    ec.setMinClusterSize(arbolix_bench::kMinClusterSize);
    ec.setMaxClusterSize(arbolix_bench::kMaxClusterSize);
    ec.setSearchMethod(tree);
    ec.setInputCloud(s.std_cloud);
    std::vector<pcl::PointIndices> clusters;
    ec.extract(clusters);
    found = clusters.size();
    benchmark::DoNotOptimize(clusters.data());
  }
  annotate(state, s, found);
}

void BM_Stemfit(benchmark::State& state) {
  const Scene& s = scene(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    visualization_msgs::MarkerArray out =
        stemfit(s.boost_cloud, arbolix_bench::kClusterTolerance, arbolix_bench::kMinClusterSize,
                arbolix_bench::kMaxClusterSize);
    found = out.markers.size();
    benchmark::DoNotOptimize(out.markers.data());
  }
  annotate(state, s, found);
}

void BM_StemfitTransforming(benchmark::State& state) {
  const Scene& s = scene(static_cast<std::size_t>(state.range(0)));
  // Sensor to map: 30 degrees of yaw, a little pitch, lifted and shifted.
  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.52f, Eigen::Vector3f::UnitZ()) *
                             Eigen::AngleAxisf(0.05f, Eigen::Vector3f::UnitY()));
  std::size_t found = 0;
  for (auto _ : state) {
    visualization_msgs::MarkerArray out =
        stemfit(s.boost_cloud, q, arbolix_bench::kClusterTolerance, arbolix_bench::kMinClusterSize,
                arbolix_bench::kMaxClusterSize, 1.5f, -2.0f, 0.4f);
    found = out.markers.size();
    benchmark::DoNotOptimize(out.markers.data());
  }
  annotate(state, s, found);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(30000)->Arg(300000)->Arg(1000000);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oAuto);
}

}  // namespace

BENCHMARK(BM_BareClustering)->Apply(sizes);
BENCHMARK(BM_Stemfit)->Apply(sizes);
BENCHMARK(BM_StemfitTransforming)->Apply(sizes);

BENCHMARK_MAIN();
