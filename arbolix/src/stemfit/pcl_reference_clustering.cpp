// PCL's EuclideanClusterExtraction as libstemfit called it before it had a clustering of its own:
// kept as the reference for the differential tests and the benchmarks.
#include "pcl_reference_clustering.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>

#include "grid_clustering.h"

namespace stemfit_reference {
namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// PCL 1.13 takes std::shared_ptr: the std pointer aliases the caller's cloud and keeps a copy of
// the boost pointer in its deleter, so the cloud is shared, never copied.
Cloud::ConstPtr asStdPointer(const boost::shared_ptr<Cloud>& cloudPtr) {
  return Cloud::ConstPtr(cloudPtr.get(),
                         [owner = cloudPtr](const Cloud*) mutable { owner.reset(); });
}

// Finite, and small enough for FLANN's arithmetic: its tree build halves sums of two
// coordinates and asserts once they overflow float.
bool isClusterPoint(const pcl::PointXYZ& p) {
  return std::fabs(p.x) < stemfit_grid::kMaxClusterCoordinate &&
         std::fabs(p.y) < stemfit_grid::kMaxClusterCoordinate &&
         std::fabs(p.z) < stemfit_grid::kMaxClusterCoordinate;
}

}  // namespace

std::vector<pcl::PointIndices> pclClusters(const boost::shared_ptr<Cloud>& cloudPtr,
                                           float cluster_tolerance, int min_size, int max_size) {
  std::vector<pcl::PointIndices> cluster_indices;
  if (!cloudPtr) {
    return cluster_indices;
  }
  // Sorted results: the clustering then skips each query point's first entry. The tree is not
  // given the cloud here: extract builds it over the input cloud itself.
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>(true));
  pcl::EuclideanClusterExtraction<pcl::PointXYZ> ec;
  ec.setClusterTolerance(static_cast<double>(cluster_tolerance));
  ec.setMinClusterSize(min_size);
  ec.setMaxClusterSize(max_size);
  ec.setSearchMethod(tree);
  ec.setInputCloud(asStdPointer(cloudPtr));
  // PCL's radius search asserts on a non-finite query point and FLANN's tree build on huge
  // coordinates: when there are such points, the clustering is given the others as its subset.
  const auto& points = cloudPtr->points;
  if (!std::all_of(points.begin(), points.end(), isClusterPoint)) {
    auto subset = std::make_shared<pcl::Indices>();
    subset->reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (isClusterPoint(points[i])) {
        subset->push_back(static_cast<pcl::index_t>(i));
      }
    }
    ec.setIndices(subset);
  }
  ec.extract(cluster_indices);
  return cluster_indices;
}

}  // namespace stemfit_reference
