// The library's own entry to the transforming pipeline, with a hook that may measure each moved
// cluster differently. Internal to libstemfit (hidden): the exported entry points are in stemfit.h
// and trunk_circle.h.
#ifndef ARBOLIX_SRC_STEMFIT_PIPELINE_H
#define ARBOLIX_SRC_STEMFIT_PIPELINE_H

#include <functional>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <visualization_msgs/MarkerArray.h>
#include <Eigen/Geometry>
#include <boost/shared_ptr.hpp>

namespace stemfit_pipeline {

// Called with each cluster moved into the target frame, and the centre and diameter its marker
// will carry (the library's own); it may replace both.
using MeasureMoved = std::function<void(const pcl::PointCloud<pcl::PointXYZ>& moved,
                                        pcl::PointXYZ& centre, float& diameter)>;

// Exactly the transforming stemfit entry point, but each marker's centre and diameter pass
// through `measure` first.
__attribute__((visibility("hidden"))) visualization_msgs::MarkerArray transformingStemfit(
    const boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> >& cloudPtr, Eigen::Quaternionf q,
    float cluster_tolerance, int min_size, int max_size, float x_tran, float y_tran, float z_tran,
    const MeasureMoved& measure);

}  // namespace stemfit_pipeline

#endif  // ARBOLIX_SRC_STEMFIT_PIPELINE_H
