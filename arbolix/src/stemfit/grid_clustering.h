// Euclidean clustering over a uniform grid: the clusters of PCL's EuclideanClusterExtraction with a
// sorted k-d tree, computed as connected components of the points that lie closer than the
// tolerance, in time linear in the number of points. Internal to libstemfit.
#ifndef ARBOLIX_STEMFIT_GRID_CLUSTERING_H
#define ARBOLIX_STEMFIT_GRID_CLUSTERING_H

#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace stemfit_grid {

// Largest coordinate magnitude (metres) of a point that takes part in clustering; NaN, infinite
// and larger points belong to no cluster.
constexpr float kMaxClusterCoordinate = 1e37f;

// The clusters of the cloud's points: two points are neighbours when their squared distance,
// summed in float as ((dx*dx + dy*dy) + dz*dz), is below float(tolerance * tolerance) taken in
// double. Each cluster holds its positions in the cloud in ascending order and carries the
// cloud's header; clusters of fewer than min_size or more than max_size points (both read as
// unsigned) are dropped; the rest come in the order of PCL's extraction: by size, largest first,
// equal sizes as PCL's sort leaves clusters found in the order of their smallest position.
std::vector<pcl::PointIndices> euclideanClusters(const pcl::PointCloud<pcl::PointXYZ>& cloud,
                                                 float cluster_tolerance, int min_size,
                                                 int max_size);

}  // namespace stemfit_grid

#endif  // ARBOLIX_STEMFIT_GRID_CLUSTERING_H
