// The trunk detector's core, free of ROS handles: which returns of a scan can be trunks (the
// flight band around the vehicle, above the ground), the ground estimate, the thinning of huge
// clouds, the libstemfit call and the store of marker arrays that keeps marker ids small.
//
// Frames: scan points are in the sensor's frame; the "level" frame is centred on the vehicle
// (base frame origin) with the axes of a gravity-aligned world frame. Trunk markers come out in
// the level frame, which is how the planner reads its obstacles.
#ifndef ARBOLIX_TRUNK_DETECTOR_DETECTOR_H
#define ARBOLIX_TRUNK_DETECTOR_DETECTOR_H

#include <string>
#include <vector>

#include <arbolix/trunk_circle.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/time.h>
#include <sensor_msgs/PointCloud2.h>
#include <visualization_msgs/MarkerArray.h>
#include <Eigen/Core>
#include <Eigen/Geometry>

namespace arbolix {

// Where the height of the ground comes from.
enum class GroundSource {
  parameter,  // a fixed height in the world frame
  scan,       // the scan's lowest returns near the vehicle
};

// Parse "parameter" / "scan"; false for anything else.
bool parseGroundSource(const std::string& text, GroundSource* source);

// The returns that can belong to trunks the vehicle must avoid.
struct BandSettings {
  double min_range = 0.6;   // m, horizontal from the vehicle; closer returns are its own frame
  double max_range = 8.0;   // m, horizontal; the obstacle horizon
  double min_height = 1.0;  // m above the ground, bottom of the flight band
  double max_height = 2.5;  // m above the ground, top of the flight band
};

// libstemfit's cluster settings.
struct ClusterSettings {
  double cluster_tolerance = 0.4;  // m, largest gap between two points of one trunk
  int min_size = 8;                // points of a trunk cluster at least
  int max_size = 4000;             // points of a trunk cluster at most
};

struct GroundSettings {
  GroundSource source = GroundSource::parameter;
  double ground_z = 0.0;   // m, ground height in the world frame (source parameter)
  double radius = 10.0;    // m, horizontal reach of the returns used by the estimate (source scan)
  double quantile = 0.05;  // the estimate is this quantile of those returns' heights
  int min_points = 20;     // fewer returns within radius: no estimate from this scan
};

// Obstacles that are not round trunks (branches, crowns, saplings, clusters too small for a
// fit): the band points that no trunk marker covers, gathered into square cells of the level
// frame's x-y plane.
struct ClutterSettings {
  double cell = 0.0;          // m, edge of a cell (0: no clutter markers)
  int min_points = 2;         // uncovered points a cell needs to be an obstacle
  double trunk_margin = 0.1;  // m; a point this far or less outside a trunk's disc is the trunk's
};

struct DetectorSettings {
  BandSettings band;
  ClusterSettings cluster;
  GroundSettings ground;
  ClutterSettings clutter;
  // Band points above this are thinned by a voxel grid (thinningLeaf); a cloud still above it
  // afterwards is dropped. 0: no limit.
  int max_points = 300000;
  DiameterRule diameter = DiameterRule::width;  // how each trunk's diameter and centre are taken
  std::string marker_frame = "base_level";      // frame id written into the trunk markers
  // Each cylinder as high as its cluster's points (false: every one spans the band). The planner
  // reads a cylinder's centre and diameter only; the trunk map can tell a stem, which fills the
  // band, from branches that hang into it.
  bool cluster_heights = false;
};

// The sensor's pose against the vehicle at the time of a scan.
struct SensorPose {
  Eigen::Quaternionf attitude = Eigen::Quaternionf::Identity();  // sensor axes to world axes
  Eigen::Vector3f offset =
      Eigen::Vector3f::Zero();  // sensor origin - vehicle origin, world axes, m
  double base_z = 0.0;          // vehicle origin's height in the world frame, m
};

// A sensor point in the level frame.
Eigen::Vector3f levelPoint(const SensorPose& pose, const pcl::PointXYZ& p);

// Ground height in the world frame from the scan: the settings' quantile of the heights of the
// returns within settings.radius horizontally of the vehicle. False (and *ground_z unchanged)
// with fewer than settings.min_points such returns.
bool estimateGround(const pcl::PointCloud<pcl::PointXYZ>& points, const SensorPose& pose,
                    const GroundSettings& settings, double* ground_z);

// The points (still in the sensor frame) whose level position lies within the band's range
// limits and, with the ground at ground_z in the world frame, within its height limits (bounds
// included).
pcl::PointCloud<pcl::PointXYZ> cropBand(const pcl::PointCloud<pcl::PointXYZ>& points,
                                        const SensorPose& pose, double ground_z,
                                        const BandSettings& band);

// Edge of the thinning cubes for a cluster tolerance: a quarter of it. Centroids of two
// neighbouring occupied cubes are less than 2 sqrt(3) / 4 (0.87) tolerances apart, so thinning
// never splits a cluster; trunks less than about 1.9 tolerances apart may merge.
double thinningLeaf(double cluster_tolerance);

// One point per occupied cube of edge leaf (m): the centroid of the cube's points, cubes in the
// order of their first point. leaf <= 0 or a non-finite leaf returns the points unchanged.
pcl::PointCloud<pcl::PointXYZ> thinCloud(const pcl::PointCloud<pcl::PointXYZ>& points, double leaf);

// The marker arrays of one detector: the array on display and the store handed to libstemfit.
class MarkerStore {
 public:
  // The message for the trunks found in one scan: the deletions of the array on display, then
  // found. found becomes the array on display.
  visualization_msgs::MarkerArray replace(const visualization_msgs::MarkerArray& found);
  // The store against which libstemfit chooses new ids: only the array on display (when it has
  // markers), so ids alternate between two small blocks and a new block never starts inside the
  // one it replaces.
  const std::vector<visualization_msgs::MarkerArray>& handedOut() const { return store_; }
  const visualization_msgs::MarkerArray& shown() const { return shown_; }

 private:
  visualization_msgs::MarkerArray shown_;
  std::vector<visualization_msgs::MarkerArray> store_;
};

// libstemfit on the band points (sensor frame) with the sensor's pose: clustered in the sensor
// frame, centres in the level frame, diameters by the given rule (width: the library's own). Sets
// the library's two globals (frame and the store's arrays) and calls it under one process-wide
// lock, so detectors in one process never see each other's values. The markers are finished for
// publishing: each cylinder spans the band from bottom_z to top_z (level frame, m), or with
// cluster_heights keeps libstemfit's own height, that of its cluster's points, centred at their
// centroid; it carries no points and is stamped with the scan's stamp.
visualization_msgs::MarkerArray fitTrunks(const pcl::PointCloud<pcl::PointXYZ>& band_points,
                                          const SensorPose& pose, const ClusterSettings& cluster,
                                          DiameterRule diameter, const std::string& marker_frame,
                                          const MarkerStore& store, double bottom_z, double top_z,
                                          const ros::Time& stamp, bool cluster_heights = false);

// Namespace of the clutter markers; the trunks keep libstemfit's own.
extern const char* const kClutterNamespace;

// The clutter of one scan: every cell (edge settings.cell, the grid's origin at the vehicle) that
// holds at least settings.min_points band points (sensor frame) lying more than
// settings.trunk_margin outside every ADD marker's disc in `trunks` (level frame: centre and
// diameter scale.x), as one marker per cell in namespace kClutterNamespace, ids 0, 1, ... in the
// order of the cells' first points: a cube at the cell's centre whose scale.x and scale.y are the
// cell's diagonal, so that the disc the planner reads from scale.x holds the whole cell, spanning
// bottom_z to top_z (level frame, m). None when settings.cell is not above 0.
visualization_msgs::MarkerArray clutterCells(const pcl::PointCloud<pcl::PointXYZ>& band_points,
                                             const SensorPose& pose,
                                             const visualization_msgs::MarkerArray& trunks,
                                             const ClutterSettings& settings,
                                             const std::string& marker_frame, double bottom_z,
                                             double top_z, const ros::Time& stamp);

// The outcome of detect().
struct Detection {
  enum class Outcome {
    trunks,
    too_many_points,
    no_finite_points,  // the scan has no point with three finite coordinates: nothing changed
  } outcome = Outcome::trunks;
  visualization_msgs::MarkerArray message;  // to publish (outcome trunks)
  size_t finite_points = 0;       // returns with three finite coordinates (of a cloud: its size)
  size_t band_points = 0;         // returns in the band
  size_t fitted_points = 0;       // handed to libstemfit (after thinning)
  double ground_z = 0.0;          // ground height used, world frame, m
  bool ground_from_scan = false;  // estimated from this scan
  int trunks = 0;
  int clutter = 0;  // clutter cells sent
};

// One detector: settings, the last ground estimate and the marker store.
class TrunkDetectorCore {
 public:
  explicit TrunkDetectorCore(const DetectorSettings& settings);

  // Ground, band, thinning, trunk fit and the message with the deletions of the previous
  // trunks, for one scan's points (sensor frame) at the given sensor pose; the trunk markers
  // carry the scan's stamp. With clutter cells, the message also deletes the previous scan's
  // cells that this one does not reuse (before every addition) and adds this scan's cells (after
  // the trunks).
  Detection detect(const pcl::PointCloud<pcl::PointXYZ>& points, const SensorPose& pose,
                   const ros::Time& stamp = ros::Time());

  // The same for a scan message that passes checkCloud, read in one pass without an
  // intermediate cloud: each finite point is moved into the level frame once and kept when it
  // lies in the band. The outcome is that of readCloud followed by the detect above, bit for
  // bit; a scan without a finite point gives no_finite_points and changes nothing.
  Detection detect(const sensor_msgs::PointCloud2& msg, const SensorPose& pose,
                   const ros::Time& stamp = ros::Time());

  const DetectorSettings& settings() const { return settings_; }

 private:
  // Thinning, trunk fit and the message for the band points, d carrying what the reading found.
  Detection fitBand(pcl::PointCloud<pcl::PointXYZ> band, const SensorPose& pose,
                    const ros::Time& stamp, Detection d);

  // A point within the band's range, with its height in the level frame.
  struct RangePoint {
    float x, y, z, level_z;
  };

  DetectorSettings settings_;
  double ground_z_;  // last estimate (source scan) or the parameter
  MarkerStore store_;
  // Kept between scans to reuse their memory (ground source scan).
  std::vector<float> heights_;
  std::vector<RangePoint> in_range_;
  int clutter_shown_ = 0;  // clutter cells on display: ids 0 .. clutter_shown_ - 1
};

}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_DETECTOR_DETECTOR_H
