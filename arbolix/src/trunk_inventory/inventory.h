// Trunk inventory of a static scan: the ground levelled from the lowest returns, a height band
// above it, the band's clusters through libstemfit and each trunk measured by the chosen rule;
// and the forest inventory built on it: per tree its diameter at breast height and its height,
// per plot the stem count, basal area and quadratic mean diameter over the scan's footprint.
// Plain C++ over PCL; the trunk_inventory program is a thin command line around it.
#ifndef ARBOLIX_TRUNK_INVENTORY_INVENTORY_H
#define ARBOLIX_TRUNK_INVENTORY_INVENTORY_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <arbolix/trunk_circle.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <boost/shared_ptr.hpp>

namespace arbolix {
namespace inventory {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// How the ground is found. Lengths in metres.
struct GroundSettings {
  // Side of the square cells whose lowest return samples the ground.
  float cell = 1.0f;
  // A cell's lowest return farther than this from the median of the lowest returns around it is
  // not ground (a shrub or a trunk with no ground return below it, a stray return under it).
  float outlier = 0.3f;
  // Half-width, in cells, of the window over which that median is taken.
  int window = 2;
  // Largest number of cells; a scan spread wider than this at the chosen cell size is refused.
  long max_cells = 50000000;
};

// Ground height over the scan's horizontal plane, from the cells' lowest returns. A cell's lowest
// return is ground when it lies within the outlier limit of a plane through the lowest returns
// of its window, fitted with the worst of them dropped until the rest fit. Each cell then holds
// the plane through the ground returns of its 3 x 3 neighbourhood; a cell with none near is
// level at the height of the nearest cell that has one. The height at a point blends the planes
// of the four nearest cell centres bilinearly; beyond the scan's extent it is that of the
// nearest point of the extent.
class GroundModel {
 public:
  // Throws std::runtime_error when the scan spans more than settings.max_cells cells or the
  // settings are unusable. A scan without finite points gives an empty model.
  static GroundModel fromScan(const Cloud& scan, const GroundSettings& settings = GroundSettings());

  bool empty() const { return planes_.empty(); }
  // Ground height (z) under (x, y); NaN for an empty model.
  double heightAt(double x, double y) const;
  // Cells whose own lowest return was kept as ground.
  int groundCells() const { return ground_cells_; }

  // z = h + gx (x - cx) + gy (y - cy).
  struct Plane {
    double cx = 0, cy = 0, h = 0, gx = 0, gy = 0;
    double at(double x, double y) const;
  };

 private:
  double x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;  // extent of the scan
  double cell_ = 1;
  int nx_ = 0, ny_ = 0;
  int ground_cells_ = 0;
  std::vector<Plane> planes_;  // row-major, nx_ per row
};

// The finite points whose height above the ground lies in [low, high] (m).
boost::shared_ptr<Cloud> cropBand(const Cloud& scan, const GroundModel& ground, double low,
                                  double high);

// How a tree of the forest inventory is measured. Lengths in metres.
struct TreeSettings {
  // Breast height above the tree's ground, and the half-width of the thin band around it whose
  // points the diameter at breast height is fitted to (1.2 to 1.4 m by default).
  double breast_height = 1.3;
  double breast_half_band = 0.1;
  // A point counts for a tree's height when it lies within this horizontal distance of the
  // tree's centre and no other tree's centre is nearer.
  double crown_radius = 1.5;
  // Least share (0..1) of the band's height that a cluster's points must span to be a stem; the
  // clusters of twigs and understory in the band are shorter.
  double min_span = 0.5;
};

struct Settings {
  double band_low = 1.0;   // m above the ground
  double band_high = 2.2;  // m above the ground
  // Clustering of the band (libstemfit's Euclidean clusters).
  float cluster_tolerance = 0.1f;  // m
  int min_points = 50;
  int max_points = 1000000;
  DiameterRule rule = DiameterRule::circle;
  CircleFitSettings circle;
  GroundSettings ground;
  TreeSettings tree;  // the forest inventory only
};

// One measured trunk, in the scan's frame.
struct Trunk {
  double x = 0, y = 0;                     // centre, m
  double ground_z = 0;                     // ground height under the centre, m
  double diameter = 0;                     // m
  double height = 0;                       // vertical extent of the trunk's points in the band, m
  int points = 0;                          // points of the cluster
  DiameterRule fit = DiameterRule::width;  // the rule that gave diameter and centre
};

// Called with one line of progress at a time.
using Progress = std::function<void(const std::string&)>;

// One trunk per cluster of the band, in the order of the clustering (largest first). With the
// circle rule a cluster whose circle fit is not ok is measured by the width rule.
std::vector<Trunk> measureTrunks(const boost::shared_ptr<Cloud>& band, const GroundModel& ground,
                                 const Settings& settings, const Progress& progress = Progress());

// The whole inventory of a scan: ground, band, trunks. Throws std::runtime_error for settings or
// scans it cannot use (see GroundModel::fromScan).
std::vector<Trunk> takeInventory(const Cloud& scan, const Settings& settings,
                                 const Progress& progress = Progress());

// Header line "x,y,ground_z,diameter,height,points,fit" and one row per trunk (lengths in m,
// to the millimetre). offset is added to x, y and ground_z (in double).
void writeCsv(std::ostream& out, const std::vector<Trunk>& trunks,
              const Eigen::Vector3d& offset = Eigen::Vector3d::Zero());

// How a tree's diameter at breast height was measured.
enum class DbhMethod {
  breast_height_circle,  // circle fitted to the thin band around breast height
  band_circle,           // circle fitted to the whole band (too few or poor points at 1.3 m)
  band_width,            // the cluster's width over the band (no ok circle, or the width rule)
};

// "breast_height_circle", "band_circle" or "band_width".
std::string dbhMethodName(DbhMethod method);

// One tree of the forest inventory, in the scan's frame. Lengths in m.
struct Tree {
  int id = 0;           // 1, 2, ... in the order of the rows
  double x = 0, y = 0;  // stem centre (of the fit that gave the diameter)
  double ground_z = 0;  // ground height under the centre
  double dbh = 0;       // diameter at breast height
  DbhMethod dbh_method = DbhMethod::band_width;
  double height = 0;    // top of the tree's points above ground_z
  int points = 0;       // points of the stem's cluster in the band
  double fit_rms = 0;   // RMS distance of the circle's inliers from it; NaN for band_width
  double coverage = 0;  // share (0..1) of the circumference the inliers cover; NaN likewise
};

struct TreeInventory {
  std::vector<Tree> trees;  // in the order of the clustering (largest first)
  int clusters = 0;         // clusters of the band
  int not_stems = 0;        // clusters that span less of the band than TreeSettings::min_span
  // The scan's ground footprint: the convex hull of its finite points in x, y (counter-clockwise)
  // and its area, m^2.
  std::vector<Eigen::Vector2d> footprint;
  double area = 0;
  boost::shared_ptr<Cloud> band;  // the band's points
};

// The forest inventory of a scan: ground, band and clusters as takeInventory finds them; each
// cluster that spans at least min_span of the band is a tree, whose diameter is fitted to its
// points around breast height (above the ground under its centre) with the band-wide circle and
// the width as fallbacks, and whose height is the top of the scan's points within the crown
// radius that lie nearer to it than to any other tree. Throws as takeInventory does, and for
// unusable tree settings.
TreeInventory takeTreeInventory(const Cloud& scan, const Settings& settings,
                                const Progress& progress = Progress());

// Convex hull (counter-clockwise, no repeated first point) of the finite points' x, y.
std::vector<Eigen::Vector2d> convexHull(const Cloud& scan);
// Area of a simple polygon, m^2.
double polygonArea(const std::vector<Eigen::Vector2d>& polygon);

// Plot figures over an area of area m^2; per-hectare figures and means are NaN without area or
// without trees.
struct PlotSummary {
  int stems = 0;
  double area = 0;                // m^2
  double stems_per_ha = 0;        // stems / area
  double basal_area_per_ha = 0;   // m^2/ha: sum of pi (dbh / 2)^2 over the area
  double quadratic_mean_dbh = 0;  // m: sqrt(mean of dbh^2)
  double mean_height = 0;         // m
};
PlotSummary summarize(const std::vector<Tree>& trees, double area);

// Header line "tree_id,x_m,y_m,ground_z_m,dbh_m,dbh_method,height_m,points,fit_rms_m,coverage"
// and one row per tree (lengths to the millimetre, the RMS to 0.1 mm, coverage to 0.01; an
// empty field for NaN). offset is added to x, y and ground_z (in double).
void writeTreeCsv(std::ostream& out, const std::vector<Tree>& trees,
                  const Eigen::Vector3d& offset = Eigen::Vector3d::Zero());

// The summary's figures as "key: value" lines (stems, area_m2, stems_per_ha,
// basal_area_m2_per_ha, qmd_m, mean_height_m).
void writeSummary(std::ostream& out, const PlotSummary& summary);

}  // namespace inventory
}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_INVENTORY_INVENTORY_H
