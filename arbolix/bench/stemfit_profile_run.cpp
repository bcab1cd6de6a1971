// One call of each stemfit entry point on the seeded 300k-point forest scan, for profiling:
//   valgrind --tool=callgrind --toggle-collect='stemfit*' stemfit_profile_run
// collects the library's own calls and leaves out building the scan.
#include <cstdio>
#include <string>
#include <vector>

#include <arbolix/stemfit.h>
#include <boost/make_shared.hpp>

#include "forest_scan.h"

std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

int main(int argc, char** argv) {
  ros::Time::init();
  const std::size_t points = argc > 1 ? std::stoul(argv[1]) : 300000;
  arbolix_bench::ForestScan f = arbolix_bench::makeForestScan(points, 20240601);
  auto cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >(std::move(f.cropped));
  const visualization_msgs::MarkerArray plain =
      stemfit(cloud, arbolix_bench::kClusterTolerance, arbolix_bench::kMinClusterSize,
              arbolix_bench::kMaxClusterSize);
  const Eigen::Quaternionf q(Eigen::AngleAxisf(0.52f, Eigen::Vector3f::UnitZ()));
  const visualization_msgs::MarkerArray moved =
      stemfit(cloud, q, arbolix_bench::kClusterTolerance, arbolix_bench::kMinClusterSize,
              arbolix_bench::kMaxClusterSize, 1.5f, -2.0f, 0.4f);
  std::printf("%zu cloud points, %d trunks, %zu and %zu markers\n", cloud->size(), f.trunks,
              plain.markers.size(), moved.markers.size());
  return 0;
}
