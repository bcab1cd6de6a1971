// Points of the simulated world in a grid over x, y: the nearest solid point of the collision
// check, and the lidar's nearest return per firing direction over a point world (a real plot scan,
// or stems from single-tree scans with their clutter). Plain C++ over plain values; no ROS.
#ifndef ARBOLIX_SIM_POINT_GRID_H
#define ARBOLIX_SIM_POINT_GRID_H

#include <arbolix_sim/forest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace arbolix_sim {

// What a solid point of the world belongs to, for the collision report.
enum class Solid : std::uint8_t { none = 0, trunk, branch, sapling, scan };

// "trunk", "branch", "sapling", "scan point", or "none".
const char* solidName(Solid kind);

// One point of a grid: world position (m); footprint, the half width of the surface patch the
// point stands for (m; the lidar sees it over that width, 0: in one firing direction only); id,
// which settles ties between equally near points (the smaller wins); and its kind.
struct GridPoint {
  float x = 0, y = 0, z = 0;
  float footprint = 0;
  std::int32_t id = 0;
  Solid kind = Solid::none;
};

// Appends `points` to `out` as grid points of `kind`, numbered on from out's size, no footprint.
void appendPoints(std::vector<GridPoint>& out, const std::vector<Point>& points, Solid kind);

// Square cells over the points' x, y extent; within a cell the points are sorted by z.
class PointGrid {
 public:
  struct Cell {
    std::uint32_t begin = 0, end = 0;  // index range into the grid's points
    float z_min = 0, z_max = 0;        // m, heights of its points (empty cell: 0, 0)
    float footprint = 0;               // m, the largest footprint of its points
  };

  PointGrid() = default;
  // Cells of `cell` m (at least 0.05) covering the points.
  PointGrid(std::vector<GridPoint> points, double cell);
  // The cell layout of `like` (points outside it go to its border cells).
  PointGrid(std::vector<GridPoint> points, const PointGrid& like);

  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  const std::vector<GridPoint>& points() const { return points_; }

  // Nearest point to (x, y, z) within max_distance: its distance (infinity when there is none)
  // and, if `hit` is given, the point.
  double nearest(double x, double y, double z, double max_distance, GridPoint* hit = nullptr) const;

  // Layout: nx x ny cells of side cell() from (x0, y0).
  int nx() const { return nx_; }
  int ny() const { return ny_; }
  double x0() const { return x0_; }
  double y0() const { return y0_; }
  double cell() const { return cell_; }
  const Cell& at(int i, int j) const { return cells_[std::size_t(j) * nx_ + i]; }
  // The points of cell c with z_lo <= z <= z_hi.
  std::pair<const GridPoint*, const GridPoint*> slice(const Cell& c, float z_lo, float z_hi) const;

 private:
  void build(std::vector<GridPoint> points);

  double cell_ = 1, x0_ = 0, y0_ = 0;
  int nx_ = 0, ny_ = 0;
  std::vector<Cell> cells_;
  std::vector<GridPoint> points_;
};

// Keeps one point per cube of `voxel` m: the centroid of the points in it, with the kind and id
// of its first point and the given footprint. Deterministic (the cubes come out in key order).
std::vector<GridPoint> voxelDownsample(const std::vector<GridPoint>& points, double voxel,
                                       float footprint);

// The nearest return per firing direction of a spinning lidar: bin ring * firings + azimuth step.
struct ScanBins {
  explicit ScanBins(const LidarSpec& lidar);
  // Every bin empty.
  void clear();
  std::size_t bin(int ring, int k) const { return std::size_t(ring) * firings + k; }

  int firings = 0, beams = 0;
  std::vector<double> bound;          // beams + 1 ring boundaries as slopes dz / h, lowest first
  std::vector<float> r2;              // squared range of each bin's nearest return (infinity: none)
  std::vector<const GridPoint*> hit;  // its point; nullptr with a finite r2: a return set
                                      // before the cast (the ground)
};

// Part of a world's points used for cells whose nearest edge is at least `from` m from the sensor
// (a coarser copy of the world farther away, where a firing direction covers more).
struct LevelOfDetail {
  const PointGrid* grid = nullptr;
  double from = 0;
};

// Offers every point of the levels' grids (all with one cell layout, the nearest level first) to
// `bins`: a point within the lidar's range and its rings' field of view, seen from `sensor` (world
// position, yaw turning the azimuths), takes the bins it covers (its ring, and the azimuth steps
// its footprint spans) where it is nearer than what they hold. With `shadow` (one horizontal
// distance per azimuth step, or empty) nothing beyond the shadow's distance is seen. Cells whose
// every bin already holds something nearer are skipped, as are points outside the field of view;
// the result is that of offering every point, in any order. `threads` threads share the work
// (each a part of the turn), with the same result.
void castNearest(const std::vector<LevelOfDetail>& levels, const Pose& sensor,
                 const LidarSpec& lidar, const std::vector<float>& shadow, ScanBins& bins,
                 int threads = 1);

}  // namespace arbolix_sim

#endif  // ARBOLIX_SIM_POINT_GRID_H
