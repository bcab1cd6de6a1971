// Trunk diameters from a circle fitted to the bark: a robust fit of a cluster's horizontal
// cross-section and a stemfit entry point that measures each trunk with it.
#ifndef ARBOLIX_TRUNK_CIRCLE_H
#define ARBOLIX_TRUNK_CIRCLE_H

#include <cstdint>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <visualization_msgs/MarkerArray.h>
#include <Eigen/Geometry>
#include <boost/shared_ptr.hpp>

namespace arbolix {

// How a trunk's diameter (and horizontal centre) is measured.
enum class DiameterRule { width, circle };  // width: the library's own rule (default)

// Parse "width" / "circle"; returns false for anything else (rule is then left unchanged).
bool parseDiameterRule(const std::string& text, DiameterRule* rule);

// The text parseDiameterRule reads back: "width" or "circle".
std::string diameterRuleName(DiameterRule rule);

// Settings of fitTrunkCircle. Lengths in metres.
struct CircleFitSettings {
  // Half-width of the band around the circle within which a point counts as bark (an inlier):
  // bark roughness plus the scanner's range noise.
  float inlier_band = 0.02f;
  // Least number of inliers of an ok fit.
  int min_inliers = 20;
  // Least share (0..1) of the cluster's points that must be inliers; branch stubs, twigs and
  // understory attached to the trunk make up the rest.
  float min_inlier_fraction = 0.1f;
  // Least share (0..1) of the circumference covered by inliers. A scanner on one side sees at
  // most half of a trunk; a shorter arc fixes the radius poorly.
  float min_coverage = 0.3f;
  // Number of equal angular sectors around the centre by which coverage is counted (1..3600).
  int coverage_sectors = 36;
  // Most points deeper inside the circle than the inlier band, as a share of the inliers. A
  // scanner sees no points inside a trunk; a circle drawn through a loose blob of twigs has many.
  float max_inside_fraction = 0.3f;
  // Least ratio of the inliers to the points in the ring just outside the band (as wide as the
  // band): bark is a thin shell, while a circle drawn in a uniform tuft finds as many points
  // beside the band as in it.
  float min_contrast = 1.5f;
  // Weight of a point deeper inside than the band in the sampling's cost, against 1 for a point
  // outside it: large circles through the branches around a stem hold the stem inside them.
  float inside_weight = 2.0f;
  // Diameters an ok fit may have.
  float min_diameter = 0.03f;
  float max_diameter = 1.5f;
  // Every second sample draws its second and third point within this distance of its first
  // (0: all draw from the whole cluster). In a branch whorl most of a cluster's points are
  // branches, and three points drawn anywhere rarely all lie on the bark.
  float sample_radius = 0.25f;
  // Random three-point samples tried at most; the search stops earlier once the best circle
  // holds enough inliers to be found again with high probability.
  int max_iterations = 500;
  // Points on which each sample is scored at most (an even subset of larger clusters); the
  // least-squares refits use every point.
  int max_scored_points = 500;
  // Seed of the sampling: the same points and settings always give the same fit.
  std::uint32_t seed = 1;
  // Least-squares refits on the inliers after the sampling (each re-selects the inliers).
  int refit_rounds = 5;
};

struct CircleFit {
  bool ok = false;     // false: too few inliers, too little of the circumference covered, or
                       // another test of CircleFitSettings failed
  float x = 0, y = 0;  // centre in the horizontal plane of the points' frame, m
  float diameter = 0;  // m
  int inliers = 0;
  float coverage = 0;  // fraction of the circumference (0..1) covered by inliers
  float rms = 0;       // root mean square distance of the inliers from the circle, m
};

// Robust circle fit to the points' x, y (z ignored): random three-point circles scored by the
// points within the inlier band, then geometric least-squares refits on the inliers. Non-finite
// points are ignored. Deterministic for given points and settings.
CircleFit fitTrunkCircle(const pcl::PointCloud<pcl::PointXYZ>& points,
                         const CircleFitSettings& settings = CircleFitSettings());

// The transforming stemfit entry point (same clustering, ids, order, stamps, heights, orientation)
// with each trunk's diameter (scale.x and scale.y) and horizontal centre (pose.position.x/y) taken
// from fitTrunkCircle on the cluster moved into the target frame, when the fit is ok; the
// library's own width and centre otherwise. With DiameterRule::width it returns exactly what
// stemfit returns. Needs the host globals of libstemfit, as stemfit does.
visualization_msgs::MarkerArray stemfitWithDiameter(
    boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr, Eigen::Quaternionf q,
    float cluster_tolerance, int min_size, int max_size, float x_tran, float y_tran, float z_tran,
    DiameterRule rule, const CircleFitSettings& settings = CircleFitSettings());

}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_CIRCLE_H
