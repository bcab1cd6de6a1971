// libstemfit: Euclidean clusters of a host's point cloud, an upright cylinder fitted to each
// cluster, and the cylinders returned as markers whose ids are free against the host's store.
//
// The host defines reconstruction_frame and mesharr; this library only reads them. Single
// precision throughout, built with -ffp-contract=off so that every product and sum is rounded
// on its own.
#include <arbolix/stemfit.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <arbolix/transformations.h>
#include <pcl/common/centroid.h>
#include <ros/console.h>
#include <Eigen/Eigenvalues>
#include <boost/make_shared.hpp>

#include "grid_clustering.h"
#include "pipeline.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using CloudPtr = boost::shared_ptr<Cloud>;

// Start values of the extent trackers of a fit (metres); any real coordinate replaces them.
constexpr float kExtentStart = 100000.0f;
// Largest roll and pitch of a fitted trunk (radians): trunks stand nearly upright.
constexpr double kMaxTilt = 0.3;
// Largest diameter reported for a trunk (metres).
constexpr float kMaxDiameter = 0.75f;
// Marker namespace of the trunks.
constexpr char kMarkerNamespace[] = "shapes";
// Action written by delete_objects (visualization_msgs::Marker::DELETE).
constexpr int kDeleteAction = 2;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The clusters as PCL's Euclidean cluster extraction with a sorted k-d tree gives them, computed
// over a grid (grid_clustering.h). Non-finite points and points beyond 1e37 in magnitude belong
// to no cluster; a null cloud has none.
std::vector<pcl::PointIndices> clusterIndices(const CloudPtr& cloudPtr, float cluster_tolerance,
                                              int min_size, int max_size) {
  if (!cloudPtr) {
    return {};
  }
  return stemfit_grid::euclideanClusters(*cloudPtr, cluster_tolerance, min_size, max_size);
}

// The cloud of one cluster as get_pointClouds builds it (points in index order, unorganised,
// not dense), written into a reused buffer. The fourth coordinate is set to 1 as a fresh point
// has it; nothing downstream reads it.
void fillClusterCloud(const Cloud& input, const pcl::PointIndices& cluster, Cloud& out) {
  out.points.clear();
  out.points.reserve(cluster.indices.size());
  for (const auto index : cluster.indices) {
    const pcl::PointXYZ& source = input.points[index];
    out.points.emplace_back(source.x, source.y, source.z);
  }
  out.width = static_cast<std::uint32_t>(out.points.size());
  out.height = 1;
  out.is_dense = false;
}

// getCentroid, also handing out the four-component centroid for reuse.
pcl::PointXYZ centroidOf(const Cloud& cluster, Eigen::Vector4f& v) {
  pcl::PointXYZ out;
  if (pcl::compute3DCentroid(cluster, v) == 0) {
    // No (finite) point: PCL leaves v unset.
    v.setConstant(kNaN);
    out.x = out.y = out.z = kNaN;
    return out;
  }
  out.x = v[0];
  out.y = v[1];
  out.z = v[2];
  if (v[0] == 0.0) {
    ROS_INFO("Centroid is same as previous.");
  }
  return out;
}

// getQuaternion of a dense cloud whose centroid is already known. For a dense cloud the copy
// that getQuaternion makes first holds the same x, y, z and is dense as well, so it is skipped.
Eigen::Quaternionf quaternionOf(const Cloud& dense_cloud, const Eigen::Vector4f& centroid) {
  Eigen::Matrix3f covariance;
  covariance.setConstant(kNaN);
  pcl::computeCovarianceMatrixNormalized(dense_cloud, centroid, covariance);
  // The iterative solver, not computeDirect: its eigenvectors (ascending eigenvalues) and their
  // signs are what the orientation is built from.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigen_solver(covariance,
                                                                    Eigen::ComputeEigenvectors);
  Eigen::Matrix3f eigDx = eigen_solver.eigenvectors();
  // A proper rotation whose z column is, up to sign, the direction of greatest spread.
  eigDx.col(2) = eigDx.col(0).cross(eigDx.col(1));
  return Eigen::Quaternionf(eigDx);
}

float limitTilt(float angle) {
  if (static_cast<double>(angle) > kMaxTilt) {
    angle = static_cast<float>(kMaxTilt);
  }
  if (static_cast<double>(angle) < -kMaxTilt) {
    angle = static_cast<float>(-kMaxTilt);
  }
  return angle;
}

// getParameters on a cluster held by reference; kept is a scratch cloud reused between fits.
// Without with_orientation the covariance and eigenvector pass is left out and q keeps its
// default: the transforming entry point takes only the diameter and height of the untransformed
// cluster's fit. Everything else, the centroid log line included, happens as in the full fit.
parameters fitTrunk(const Cloud& cluster, Cloud& kept, bool with_orientation = true) {
  parameters p;
  // The trackers named X follow y and those named Y follow x.
  float Zmax = -kExtentStart, Xmax = -kExtentStart, Ymax = -kExtentStart;
  float Zmin = kExtentStart, Xmin = kExtentStart, Ymin = kExtentStart;
  float radius = 0.0f;

  Eigen::Vector4f all_centroid;
  p.centroid = centroidOf(cluster, all_centroid);
  const pcl::PointXYZ c = p.centroid;

  for (const auto& pt : cluster.points) {
    Zmin = getNum(Zmin, pt.z, 0);
    Zmax = getNum(Zmax, pt.z, 1);
    Xmin = getNum(Xmin, pt.y, 0);
    Xmax = getNum(Xmax, pt.y, 1);
    Ymin = getNum(Ymin, pt.x, 0);
    Ymax = getNum(Ymax, pt.x, 1);
  }
  const float dy = Xmax - Xmin;
  const float dx = Ymax - Ymin;
  const double dy_d = dy, dx_d = dx;
  const float l = static_cast<float>(std::sqrt(dy_d * dy_d + dx_d * dx_d));
  // Horizontal measuring direction (sint, cost) in (x, y); NaN for a cluster without extent.
  const float sint = dy / l;
  const float cost = dx / l;

  for (const auto& pt : cluster.points) {
    radius = getNum(get_tree_radius(pt.y, pt.x, l, cost, sint, c.y, c.x), radius, 1);
  }

  // Points closer to the centre across the measuring direction than the radius along it.
  kept.points.clear();
  kept.width = 0;
  kept.height = 0;
  kept.is_dense = true;
  for (const auto& pt : cluster.points) {
    if (is_ok_point(pt.y, pt.x, radius, l, cost, sint, c.y, c.x) == 1) {
      kept.push_back(pt);
    }
  }

  if (!kept.empty()) {
    Eigen::Vector4f kept_centroid;
    p.centroid = centroidOf(kept, kept_centroid);
    if (with_orientation) {
      p.q = quaternionOf(kept, kept_centroid);
      Eigen::Vector3f angles = toEulerianAngle(p.q);
      angles[0] = limitTilt(angles[0]);
      angles[1] = limitTilt(angles[1]);
      p.q = toQuaternion(static_cast<double>(angles[0]), static_cast<double>(angles[1]),
                         static_cast<double>(angles[2]));
    }
  }

  p.d = radius + radius;
  p.h = Zmax - Zmin;
  if (p.d > kMaxDiameter) {
    p.d = kMaxDiameter;
  }
  return p;
}

void fillCylinder(visualization_msgs::Marker& marker, float diameter, float height,
                  const pcl::PointXYZ& center, int id, int action, const Eigen::Quaternionf& q,
                  const ros::Time& stamp) {
  marker.header.seq = 1;
  marker.header.stamp = stamp;
  marker.header.frame_id = reconstruction_frame;
  marker.ns = kMarkerNamespace;
  marker.id = id;
  marker.type = visualization_msgs::Marker::CYLINDER;
  marker.action = action;
  marker.pose.position.x = static_cast<double>(center.x);
  marker.pose.position.y = static_cast<double>(center.y);
  marker.pose.position.z = static_cast<double>(center.z);
  marker.pose.orientation.x = static_cast<double>(q.x());
  marker.pose.orientation.y = static_cast<double>(q.y());
  marker.pose.orientation.z = static_cast<double>(q.z());
  marker.pose.orientation.w = static_cast<double>(q.w());
  marker.scale.x = static_cast<double>(diameter);
  marker.scale.y = static_cast<double>(diameter);
  marker.scale.z = static_cast<double>(height);
  marker.color.r = 1.0f;
  marker.color.g = 1.0f;
  marker.color.b = 1.0f;
  marker.color.a = 1.0f;
  marker.points.resize(1);
}

// get_id on the store held by reference. The candidates, the runs and the quirks are those of
// a scan that tests one candidate after another against the stored arrays in store order; this
// walks the sorted first ids instead and steps over each stretch of unmatched candidates at once.
int firstFreeId(const std::vector<visualization_msgs::MarkerArray>& arr, int arr_size) {
  constexpr std::int64_t kIdEnd = std::numeric_limits<int>::max();
  struct Block {
    std::int64_t first;
    std::int64_t size;
  };
  std::vector<Block> blocks;
  blocks.reserve(arr.size());
  for (const auto& stored : arr) {
    // An array without markers holds no ids; candidates never go below 0.
    if (stored.markers.empty() || stored.markers.front().id < 0) {
      continue;
    }
    blocks.push_back({stored.markers.front().id, static_cast<std::int64_t>(stored.markers.size())});
  }
  // Where several arrays share a first id, the first in store order matches.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Block& a, const Block& b) { return a.first < b.first; });
  blocks.erase(std::unique(blocks.begin(), blocks.end(),
                           [](const Block& a, const Block& b) { return a.first == b.first; }),
               blocks.end());

  const std::int64_t wanted = arr_size;
  const auto result = [](std::int64_t free_id) {
    return free_id > kIdEnd ? 0 : static_cast<int>(free_id);
  };
  std::int64_t id = 0;
  std::int64_t tmp_size = 0;
  auto next = blocks.cbegin();
  while (id != kIdEnd) {
    while (next != blocks.cend() && next->first < id) {
      ++next;
    }
    if (next != blocks.cend() && next->first == id) {
      // The candidate after the block would leave the int range: the search ends unanswered.
      if (id + next->size >= kIdEnd) {
        return 0;
      }
      id += next->size;
      tmp_size = 0;
      if (tmp_size >= wanted) {
        return result(id + 1 - wanted);
      }
      // The id just past the block is skipped untested.
      ++id;
      continue;
    }
    // Candidates id .. stop - 1 match no stored array; each lengthens the run by one.
    const std::int64_t stop = next != blocks.cend() ? next->first : kIdEnd;
    const std::int64_t last = id + std::max<std::int64_t>(0, wanted - tmp_size - 1);
    if (last < stop) {
      return result(last + 1 - wanted);
    }
    tmp_size += stop - id;
    id = stop;
  }
  return 0;
}

// One marker per non-empty cluster; with a motion, centre and orientation come from the cluster
// moved by it.
struct Motion {
  Eigen::Quaternionf q;
  float x_tran, y_tran, z_tran;
};

// The pipeline of both entry points; with a motion, measure (when given) may replace each
// marker's centre and diameter after the moved cluster's fit.
visualization_msgs::MarkerArray runPipeline(const CloudPtr& cloudPtr, float cluster_tolerance,
                                            int min_size, int max_size, const Motion* motion,
                                            const stemfit_pipeline::MeasureMoved* measure) {
  visualization_msgs::MarkerArray output;
  if (!cloudPtr || cloudPtr->points.empty()) {
    return output;
  }
  const std::vector<pcl::PointIndices> clusters =
      clusterIndices(cloudPtr, cluster_tolerance, min_size, max_size);
  const int size = static_cast<int>(clusters.size());
  // get_id only reads first ids and sizes, so it reads the host's store in place.
  const int free_id = firstFreeId(mesharr, size);

  output.markers.reserve(clusters.size());
  // Cluster clouds are built one at a time into reused buffers; each is used by its own fit only.
  Cloud cluster;
  Cloud kept;
  CloudPtr cluster_rot;
  if (motion != nullptr) {
    cluster_rot = boost::make_shared<Cloud>();
  }
  for (int i = 0; i < size; ++i) {
    fillClusterCloud(*cloudPtr, clusters[i], cluster);
    if (cluster.points.empty()) {
      continue;
    }
    // The transforming entry point uses this fit's diameter and height only.
    const parameters p = fitTrunk(cluster, kept, motion == nullptr);
    if (motion == nullptr) {
      const ros::Time stamp = ros::Time::now();
      output.markers.emplace_back();
      fillCylinder(output.markers.back(), p.d, p.h, p.centroid, free_id + i, 0, p.q, stamp);
      continue;
    }
    // The cluster cloud is done with, so its points become the transformed copy: a copy as
    // createPointCloud makes it holds the same x, y, z, fourth coordinate 1, width and height,
    // a default header and sensor pose, and is dense.
    cluster_rot->points.swap(cluster.points);
    cluster_rot->width = cluster.width;
    cluster_rot->height = cluster.height;
    cluster_rot->is_dense = true;
    transformation(cluster_rot, motion->q.x(), motion->q.y(), motion->q.z(), motion->q.w(),
                   motion->x_tran, motion->y_tran, motion->z_tran);
    const parameters p_rot = fitTrunk(*cluster_rot, kept);
    pcl::PointXYZ centre = p_rot.centroid;
    float diameter = p.d;
    if (measure != nullptr) (*measure)(*cluster_rot, centre, diameter);
    cluster.points.swap(cluster_rot->points);
    const ros::Time stamp = ros::Time::now();
    output.markers.emplace_back();
    fillCylinder(output.markers.back(), diameter, p.h, centre, free_id + i, 0, p_rot.q, stamp);
  }
  return output;
}

}  // namespace

visualization_msgs::MarkerArray stemfit(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr,
                                        float cluster_tolerance, int min_size, int max_size) {
  return runPipeline(cloudPtr, cluster_tolerance, min_size, max_size, nullptr, nullptr);
}

visualization_msgs::MarkerArray stemfit(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr,
                                        Eigen::Quaternionf q, float cluster_tolerance, int min_size,
                                        int max_size, float x_tran, float y_tran, float z_tran) {
  const Motion motion{q, x_tran, y_tran, z_tran};
  return runPipeline(cloudPtr, cluster_tolerance, min_size, max_size, &motion, nullptr);
}

visualization_msgs::MarkerArray stemfit_pipeline::transformingStemfit(
    const CloudPtr& cloudPtr, Eigen::Quaternionf q, float cluster_tolerance, int min_size,
    int max_size, float x_tran, float y_tran, float z_tran, const MeasureMoved& measure) {
  const Motion motion{q, x_tran, y_tran, z_tran};
  return runPipeline(cloudPtr, cluster_tolerance, min_size, max_size, &motion, &measure);
}

int get_id(std::vector<visualization_msgs::MarkerArray> arr, int arr_size) {
  return firstFreeId(arr, arr_size);
}

visualization_msgs::Marker make_cylinder(float diameter, float height, pcl::PointXYZ center, int id,
                                         int action, Eigen::Quaternionf q, ros::Time stamp) {
  visualization_msgs::Marker marker;
  fillCylinder(marker, diameter, height, center, id, action, q, stamp);
  return marker;
}

visualization_msgs::MarkerArray delete_objects(visualization_msgs::MarkerArray arr) {
  for (auto& marker : arr.markers) {
    marker.action = kDeleteAction;
  }
  return arr;
}

std::vector<pcl::PointIndices> cluster_extraction(
    boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr, float cluster_tolerance,
    int min_size, int max_size) {
  return clusterIndices(cloudPtr, cluster_tolerance, min_size, max_size);
}

std::vector<pcl::PointCloud<pcl::PointXYZ> > get_pointClouds(
    std::vector<pcl::PointIndices> clusters,
    boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr) {
  std::vector<Cloud> out;
  out.reserve(clusters.size());
  for (const auto& cluster : clusters) {
    Cloud cloud_cluster;
    cloud_cluster.points.reserve(cluster.indices.size());
    for (const auto index : cluster.indices) {
      cloud_cluster.points.push_back(cloudPtr->points[index]);
    }
    cloud_cluster.width = static_cast<std::uint32_t>(cloud_cluster.points.size());
    cloud_cluster.height = 1;
    cloud_cluster.is_dense = false;
    out.push_back(std::move(cloud_cluster));
  }
  return out;
}

pcl::PointCloud<pcl::PointXYZ> createPointCloud(pcl::PointCloud<pcl::PointXYZ> old) {
  Cloud copy;
  copy.points.reserve(old.points.size());
  for (const auto& pt : old.points) {
    copy.points.emplace_back(pt.x, pt.y, pt.z);
  }
  copy.width = old.width;
  copy.height = old.height;
  return copy;
}

pcl::PointXYZ getCentroid(pcl::PointCloud<pcl::PointXYZ> cluster) {
  Eigen::Vector4f v;
  return centroidOf(cluster, v);
}

parameters getParameters(pcl::PointCloud<pcl::PointXYZ> cluster) {
  Cloud kept;
  return fitTrunk(cluster, kept);
}

Eigen::Quaternionf getQuaternion(pcl::PointCloud<pcl::PointXYZ> cluster) {
  // Every point counts, as in a fresh copy of the cluster (which is dense).
  cluster.is_dense = true;
  Eigen::Vector4f centroid;
  if (pcl::compute3DCentroid(cluster, centroid) == 0) {
    centroid.setConstant(kNaN);
  }
  return quaternionOf(cluster, centroid);
}

float get_tree_radius(float x, float y, [[maybe_unused]] float l, float cost, float sint, float xc,
                      float yc) {
  const float xt = x * cost + y * sint;
  const float xct = xc * cost + yc * sint;
  return absF(xt - xct);
}

int is_ok_point(float x, float y, float radius, [[maybe_unused]] float l, float cost, float sint,
                float xc, float yc) {
  const float yt = y * cost + (-x) * sint;
  const float yct = yc * cost + (-xc) * sint;
  return absF(yt - yct) >= radius ? 0 : 1;
}

float getNum(float a, float b, int bigger) {
  if (bigger == 1) {
    return a > b ? a : b;
  }
  return b > a ? a : b;
}

float absF(float a) {
  const double widened = a;
  return static_cast<float>(std::sqrt(widened * widened));
}
