// Trunk extraction: Euclidean clustering of a point cloud and an upright cylinder fitted to each
// cluster, returned as cylinder markers. Free functions in the global namespace.
//
// The host program must define the two globals below; the library reads them and never writes
// them, and the host keeps them unchanged while a call runs.
#ifndef ARBOLIX_STEMFIT_H
#define ARBOLIX_STEMFIT_H

#include <string>
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/time.h>
#include <visualization_msgs/Marker.h>
#include <visualization_msgs/MarkerArray.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <boost/shared_ptr.hpp>

// Frame id written into every marker's header.
extern std::string reconstruction_frame;
// Marker arrays already handed out; new marker ids are chosen so that they differ from the first
// ids of these arrays (see get_id).
extern std::vector<visualization_msgs::MarkerArray> mesharr;

// A fitted trunk: orientation (the cylinder's z axis is the trunk axis), centre, diameter (at most
// 0.75) and height. A default record is the identity rotation at (0, 0, 0) with d and h 0.
struct parameters {
  Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
  pcl::PointXYZ centroid;
  float d = 0.0f;
  float h = 0.0f;
};

// Pipeline entry points (trunk markers in namespace "shapes").

// Clusters the cloud and returns one cylinder marker per non-empty cluster, with ids starting at
// get_id(mesharr, number of clusters). A null or empty cloud gives an empty array at once, without
// reading mesharr. The host's cloud is shared with the clustering, never copied or changed.
// ros::Time must be initialised (ros::init or ros::Time::init): each marker is stamped now.
visualization_msgs::MarkerArray stemfit(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr,
                                        float cluster_tolerance, int min_size, int max_size);

// As above, but each marker's centre and orientation are taken from the cluster moved by the
// rigid transform (q, translation); diameter and height from the untransformed cluster.
visualization_msgs::MarkerArray stemfit(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr,
                                        Eigen::Quaternionf q, float cluster_tolerance, int min_size,
                                        int max_size, float x_tran, float y_tran, float z_tran);

// First id of the first run of arr_size consecutive candidate ids (counting from 0) none of which
// is the first id of a stored array. Arrays without markers are passed over. Returns 0 when the
// search runs out of int range.
int get_id(std::vector<visualization_msgs::MarkerArray> arr, int arr_size);

// Cylinder marker (namespace "shapes", frame reconstruction_frame, opaque white, never expiring)
// at center with orientation q (not normalised), scale (diameter, diameter, height).
visualization_msgs::Marker make_cylinder(float diameter, float height, pcl::PointXYZ center, int id,
                                         int action, Eigen::Quaternionf q, ros::Time stamp);

// Copy of arr with every marker's action set to 2 (delete).
visualization_msgs::MarkerArray delete_objects(visualization_msgs::MarkerArray arr);

// Clustering and cluster clouds.

// Euclidean clusters of the cloud (positions in it), largest first. Non-finite points belong to
// no cluster.
std::vector<pcl::PointIndices> cluster_extraction(
    boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr, float cluster_tolerance,
    int min_size, int max_size);

std::vector<pcl::PointCloud<pcl::PointXYZ> > get_pointClouds(
    std::vector<pcl::PointIndices> clusters,
    boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr);

// Copy of the x, y, z of every point, with old's width and height; header and flags at defaults.
pcl::PointCloud<pcl::PointXYZ> createPointCloud(pcl::PointCloud<pcl::PointXYZ> old);

// Mean of the (finite) points; (NaN, NaN, NaN) for a cloud without points.
pcl::PointXYZ getCentroid(pcl::PointCloud<pcl::PointXYZ> cluster);

// Trunk fit.

parameters getParameters(pcl::PointCloud<pcl::PointXYZ> cluster);
Eigen::Quaternionf getQuaternion(pcl::PointCloud<pcl::PointXYZ> cluster);
float get_tree_radius(float x, float y, float l, float cost, float sint, float xc, float yc);
int is_ok_point(float x, float y, float radius, float l, float cost, float sint, float xc,
                float yc);
// The larger (bigger == 1) or smaller (otherwise) of a and b; b when the comparison fails.
float getNum(float a, float b, int bigger);
float absF(float a);

#endif  // ARBOLIX_STEMFIT_H
