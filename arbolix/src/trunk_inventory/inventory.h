// Trunk inventory of a static scan: the ground levelled from the lowest returns, a height band
// above it, the band's clusters through libstemfit and each trunk measured by the chosen rule.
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
// to the millimetre).
void writeCsv(std::ostream& out, const std::vector<Trunk>& trunks);

}  // namespace inventory
}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_INVENTORY_INVENTORY_H
