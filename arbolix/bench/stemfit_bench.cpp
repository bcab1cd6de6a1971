// Benchmark of libstemfit against PCL's bare Euclidean clustering (the same sorted k-d tree and
// settings, whose clusters the library's own grid clustering reproduces) on the same synthetic
// forest scans of about 30k and 300k points, the size of one scan of a 16- and of a 128-beam
// lidar. The Ratio benchmarks time stemfit and the bare clustering alternately on one cloud and
// report their ratio: the whole library call against PCL's clustering alone.
#include <arbolix/stemfit.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <ros/time.h>
#include <boost/make_shared.hpp>

#include "synthetic_forest.h"

// The host's side of the library's contract.
std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// Cluster settings of a host for bark scanned a couple of centimetres apart.
constexpr float kClusterTolerance = 0.1f;  // m
constexpr int kMinSize = 50;
constexpr int kMaxSize = 1000000;

// A scan as a host hands it over after cropping a height band: trunks seen from one side by the
// scanner (2000 points each over 2 m of bark), and small clutter blobs of twigs between them.
// The scene grows with the point count at a constant density, 2 m between trunks.
const synthetic_forest::Forest& scan(int trunks) {
  static std::vector<std::pair<int, synthetic_forest::Forest> > cache;
  for (const auto& entry : cache) {
    if (entry.first == trunks) {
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
  cache.emplace_back(trunks, synthetic_forest::make(s));
  return cache.back().second;
}

// tree_first: give the tree the cloud before extract, as PCL's tutorial does; extract builds the
// tree over the cloud again, so this costs one k-d tree build more.
std::size_t bareClustering(const Cloud::ConstPtr& cloud, bool tree_first = false) {
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>(true));
  if (tree_first) {
    tree->setInputCloud(cloud);
  }
  pcl::EuclideanClusterExtraction<pcl::PointXYZ> ec;
  ec.setClusterTolerance(kClusterTolerance);
  ec.setMinClusterSize(kMinSize);
  ec.setMaxClusterSize(kMaxSize);
  ec.setSearchMethod(tree);
  ec.setInputCloud(cloud);
  std::vector<pcl::PointIndices> clusters;
  ec.extract(clusters);
  return clusters.size();
}

const Eigen::Quaternionf kAttitude(0.9950042f, 0.0f, 0.0998334f, 0.0f);  // 0.2 rad pitch

visualization_msgs::MarkerArray runStemfit(const boost::shared_ptr<Cloud>& cloud,
                                           bool transforming) {
  return transforming
             ? stemfit(cloud, kAttitude, kClusterTolerance, kMinSize, kMaxSize, 0.5f, -0.2f, 1.0f)
             : stemfit(cloud, kClusterTolerance, kMinSize, kMaxSize);
}

void setCounters(benchmark::State& state, const synthetic_forest::Forest& forest) {
  state.counters["points"] = static_cast<double>(forest.cloud->size());
  state.counters["trunks"] = static_cast<double>(forest.trunks.size());
}

void BM_Stemfit(benchmark::State& state) {
  const auto& forest = scan(static_cast<int>(state.range(0)));
  std::size_t markers = 0;
  for (auto _ : state) {
    markers = runStemfit(forest.cloud, false).markers.size();
    benchmark::DoNotOptimize(markers);
  }
  setCounters(state, forest);
  state.counters["markers"] = static_cast<double>(markers);
}

void BM_StemfitTransforming(benchmark::State& state) {
  const auto& forest = scan(static_cast<int>(state.range(0)));
  std::size_t markers = 0;
  for (auto _ : state) {
    markers = runStemfit(forest.cloud, true).markers.size();
    benchmark::DoNotOptimize(markers);
  }
  setCounters(state, forest);
  state.counters["markers"] = static_cast<double>(markers);
}

void bare(benchmark::State& state, bool tree_first) {
  const auto& forest = scan(static_cast<int>(state.range(0)));
  const Cloud::ConstPtr cloud = std::make_shared<Cloud>(*forest.cloud);
  std::size_t clusters = 0;
  for (auto _ : state) {
    clusters = bareClustering(cloud, tree_first);
    benchmark::DoNotOptimize(clusters);
  }
  setCounters(state, forest);
  state.counters["clusters"] = static_cast<double>(clusters);
}

void BM_BareClustering(benchmark::State& state) { bare(state, false); }
void BM_BareClusteringTreeFirst(benchmark::State& state) { bare(state, true); }

// The library's own work after the clustering, through its exported steps: cluster clouds, fits
// and markers for clusters found beforehand. An upper bound of what stemfit adds, since the
// exported steps take their clouds by value.
void BM_FitsOfClusters(benchmark::State& state) {
  const auto& forest = scan(static_cast<int>(state.range(0)));
  const std::vector<pcl::PointIndices> clusters =
      cluster_extraction(forest.cloud, kClusterTolerance, kMinSize, kMaxSize);
  for (auto _ : state) {
    std::vector<Cloud> clouds = get_pointClouds(clusters, forest.cloud);
    visualization_msgs::MarkerArray out;
    const int free_id = get_id(mesharr, static_cast<int>(clouds.size()));
    for (std::size_t i = 0; i < clouds.size(); ++i) {
      const parameters p = getParameters(std::move(clouds[i]));
      out.markers.push_back(make_cylinder(p.d, p.h, p.centroid, free_id + static_cast<int>(i), 0,
                                          p.q, ros::Time::now()));
    }
    benchmark::DoNotOptimize(out.markers.data());
  }
  setCounters(state, forest);
}

// stemfit and the bare clustering timed alternately on the same cloud, so that the load of a
// shared machine falls on both alike; the ratio is total stemfit time / total clustering time.
void ratio(benchmark::State& state, bool transforming) {
  using Clock = std::chrono::steady_clock;
  const auto& forest = scan(static_cast<int>(state.range(0)));
  const Cloud::ConstPtr cloud = std::make_shared<Cloud>(*forest.cloud);
  double stemfit_s = 0.0, bare_s = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(runStemfit(forest.cloud, transforming).markers.size());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bareClustering(cloud));
    const auto t2 = Clock::now();
    stemfit_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  setCounters(state, forest);
  state.counters["stemfit_ms"] = 1e3 * stemfit_s / n;
  state.counters["bare_ms"] = 1e3 * bare_s / n;
  state.counters["ratio"] = stemfit_s / bare_s;
}

void BM_Ratio(benchmark::State& state) { ratio(state, false); }
void BM_RatioTransforming(benchmark::State& state) { ratio(state, true); }

// 14 trunks: about 30k points; 140 trunks: about 300k points.
BENCHMARK(BM_Stemfit)->Arg(14)->Arg(140)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StemfitTransforming)->Arg(14)->Arg(140)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareClustering)->Arg(14)->Arg(140)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareClusteringTreeFirst)->Arg(14)->Arg(140)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitsOfClusters)->Arg(14)->Arg(140)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Arg(14)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ratio)->Arg(140)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RatioTransforming)->Arg(14)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RatioTransforming)->Arg(140)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
