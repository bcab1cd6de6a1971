// PCL's own Euclidean clustering with the settings of cluster_extraction: the reference that the
// tests, the fuzz target and the benchmarks compare the library's grid clustering against. Not
// part of libstemfit.
#ifndef ARBOLIX_STEMFIT_PCL_REFERENCE_CLUSTERING_H
#define ARBOLIX_STEMFIT_PCL_REFERENCE_CLUSTERING_H

#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <boost/shared_ptr.hpp>

namespace stemfit_reference {

// pcl::EuclideanClusterExtraction with a sorted pcl::search::KdTree over the cloud's points that
// are finite and below 1e37 in magnitude (the others belong to no cluster); tolerance widened to
// double. A null cloud gives no clusters.
std::vector<pcl::PointIndices> pclClusters(
    const boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> >& cloudPtr, float cluster_tolerance,
    int min_size, int max_size);

}  // namespace stemfit_reference

#endif  // ARBOLIX_STEMFIT_PCL_REFERENCE_CLUSTERING_H
