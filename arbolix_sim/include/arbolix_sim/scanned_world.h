// The cluttered world of the flight simulator: the generated stand's trunks, each drawn from a
// real single-tree scan (turned, scaled to its diameter, leaning), on uneven ground, with saplings
// and dead branches at flight height; and the lidar over it. Plain C++ over plain values; no ROS.
//
// Frames: world x, y horizontal, z up; the ground is Terrain::height(x, y).
#ifndef ARBOLIX_SIM_SCANNED_WORLD_H
#define ARBOLIX_SIM_SCANNED_WORLD_H

#include <arbolix_sim/forest.h>
#include <arbolix_sim/point_grid.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace arbolix_sim {

// Ground: an inclined plane plus smooth bumps (three plane waves of random direction and phase).
struct TerrainSpec {
  double slope = 0;      // degrees, inclination of the plane
  double direction = 0;  // degrees, its uphill azimuth (counter-clockwise from +x)
  double bumps = 0;      // m, amplitude: the ground stays within +-bumps of the plane
  double wavelength =
      10;                 // m, the longest wavelength of the bumps (the others 0.71 and 0.53 of it)
  double x0 = 0, y0 = 0;  // m, where the plane is at height 0
};

class Terrain {
 public:
  Terrain() = default;  // flat ground at z = 0
  // The bumps' directions and phases are drawn from `seed`. Rays are traced over a height map of
  // `extent` (outside it the ground is evaluated directly, which is slower).
  Terrain(const TerrainSpec& shape, std::uint32_t seed, const Area& extent);

  double height(double x, double y) const;
  // Bound of the ground's rise per metre in any horizontal direction.
  double maxGradient() const { return gradient_; }
  bool flat() const { return gradient_ == 0; }
  // Range along the ray from (x, y, z) in the unit direction u where it meets the ground, if that
  // is at most max_range; infinity otherwise (and for a start below the ground). `near`, the range
  // at which a neighbouring ray met the ground (or NaN), starts a few secant steps that replace
  // the trace when they converge close to it (a bump between the two is then missed).
  double intersect(double x, double y, double z, const std::array<double, 3>& u, double max_range,
                   double near = std::numeric_limits<double>::quiet_NaN()) const;

 private:
  double mapHeight(double x, double y) const;

  struct Wave {
    double kx = 0, ky = 0, phase = 0, amplitude = 0;
  };
  double gx_ = 0, gy_ = 0, x0_ = 0, y0_ = 0;  // gradient of the plane, its zero point
  std::vector<Wave> waves_;
  double gradient_ = 0;
  double map_gradient_ = 0;  // the same for the height map, at most gradient_
  // Height map: samples every map_cell_ m from (map_x0_, map_y0_), bilinear in between.
  double map_x0_ = 0, map_y0_ = 0, map_cell_ = 0.5;
  int map_nx_ = 0, map_ny_ = 0;
  std::vector<float> map_;
};

// A stem's circle in a horizontal slice: centre (m), diameter (m), points within the tolerance.
struct StemCircle {
  double x = 0, y = 0, diameter = 0;
  int inliers = 0;
};

// The stem's circle in a slice of points (x, y; a stem with branches and needles around it): the
// circle through three of the points (diameter 0.04 to 1.2 m) that the most points lie within
// `tolerance` m of, refitted to those points by least squares. Deterministic. Throws
// std::runtime_error when fewer than 10 points lie on any such circle.
StemCircle fitStemCircle(const std::vector<std::array<double, 2>>& xy, double tolerance = 0.015);

// A single-tree scan prepared to stand anywhere: the stem's axis through x = y = 0 at breast
// height, the ground at z = 0, the ground's own returns dropped.
struct TreeModel {
  std::vector<Point> points;
  std::vector<Solid> kinds;  // per point: trunk (near the stem's axis) or branch
  double diameter = 0;       // m, the stem's diameter 1.0 to 1.6 m above the ground (circle fit)
  double height = 0;         // m, the highest point
  double spacing = 0;        // m, the thinning cube (about the points' spacing)
};

// Makes a model of a single-tree scan cropped around its stem (the stem near x = y = 0): its
// ground is the 2nd percentile of the heights of the points more than 0.5 m from the z axis and
// less than 1 m above the lowest point; points up to `ground_cut` m above it are dropped; the
// stem's circle is fitted to the points 1.0 to 1.6 m above it and the model centred on it; then
// thinned to one point per `voxel` m cube. Throws std::runtime_error when no stem is found.
TreeModel makeTreeModel(const std::vector<Point>& scan, double voxel = 0.03,
                        double ground_cut = 0.3);

// Clutter of the scanned world. Zero densities and shares give none.
struct ClutterSpec {
  double saplings = 0;                                              // per hectare
  double sapling_min_diameter = 0.02, sapling_max_diameter = 0.06;  // m
  double sapling_min_height = 0.5, sapling_max_height = 3.0;        // m
  double branch_share = 0;  // share of the stems with a thin dead branch at flight height
  double branch_min_height = 1.0, branch_max_height = 2.2;        // m above the stem's base
  double branch_min_length = 0.5, branch_max_length = 1.5;        // m from the bark
  double branch_min_diameter = 0.01, branch_max_diameter = 0.03;  // m
  double max_tilt = 0;        // degrees: each stem leans by up to this, toward a random azimuth
  double clear_radius = 1.0;  // m: nothing solid this close (horizontally) to a keep_clear point
  double clear_height = 4.0;  // m above the ground there: up to where
};

struct Sapling {
  double x = 0, y = 0, base_z = 0, diameter = 0, height = 0;
};

// A horizontal branch from the bark point (x, y, z) outward along `azimuth` (rad).
struct Branch {
  double x = 0, y = 0, z = 0, azimuth = 0, length = 0, diameter = 0;
};

struct ScannedWorld {
  // The layout's trunks (positions and diameters exactly as generateForest draws them) with the
  // ground's height at their base, their lean and their model's height.
  std::vector<Trunk> trunks;
  std::vector<int> models;   // tree model of each trunk
  std::vector<double> yaws;  // rad, the model's turn for each trunk
  std::vector<Sapling> saplings;
  std::vector<Branch> branches;
  std::vector<GridPoint> points;  // every solid point, world coordinates; id: index
};

// The ground of a flight with seed `seed` over `area`, as the simulator lays it: the plane's zero
// at the area's centre, its uphill azimuth drawn from the seed when `draw_direction` (written
// back into `shape`), the bumps drawn from the seed, the height map reaching `reach` m past the
// area.
Terrain flightTerrain(TerrainSpec& shape, std::uint32_t seed, const Area& area, double reach,
                      bool draw_direction);

// Builds the world of `layout` on `terrain`: each trunk takes one of the models at random, turned
// by a random yaw, scaled horizontally so that the model's stem diameter becomes the trunk's, and
// sheared by its lean; then the branches and saplings of `clutter`. The same arguments always give
// the same world.
ScannedWorld buildScannedWorld(const ForestLayout& layout, const std::vector<TreeModel>& models,
                               const ClutterSpec& clutter, const Terrain& terrain);

// The lidar over a scanned world: its points (all of them near the sensor, coarser copies
// farther away) and the ground.
class ScannedCloud {
 public:
  ScannedCloud(std::vector<GridPoint> points, const Terrain& terrain);
  // What the lidar at `sensor` (world position, yaw) sees: per firing direction the nearest point
  // or the ground within range, in the body frame (at the firing's azimuth, the point's height;
  // ground returns at the ring's elevation), range noise added. `threads` threads share the
  // work (the same scan).
  std::vector<Point> scan(const Pose& sensor, const LidarSpec& lidar, std::mt19937& rng,
                          int threads = 1) const;
  // Every solid point (for the collision check).
  const PointGrid& solid() const { return levels_[0]; }
  const Terrain& terrain() const { return terrain_; }

 private:
  std::vector<PointGrid> levels_;
  std::vector<double> from_;  // m, nearest distance of a cell at which each level takes over
  Terrain terrain_;
};

}  // namespace arbolix_sim

#endif  // ARBOLIX_SIM_SCANNED_WORLD_H
