// Is there a way through a world at all? A grid search for a disc of the vehicle's radius plus a
// clearance through the solid points and trunks in the vehicle's height slice, independent of any
// planner: the shortest 8-connected path from start to goal over the free cells. Plain C++ over
// plain values; no ROS.
#ifndef ARBOLIX_SIM_PASSABILITY_H
#define ARBOLIX_SIM_PASSABILITY_H

#include <arbolix_sim/forest.h>
#include <arbolix_sim/point_grid.h>
#include <arbolix_sim/scanned_world.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace arbolix_sim {

struct PassageQuery {
  double radius = 0.35;     // m, the vehicle's radius (the collision check's sphere)
  double clearance = 0.25;  // m kept beyond the radius
  double height = 1.5;      // m, flight height above the local ground
  double band = 0.3;        // m, half height of the slice whose points block (about the height)
  double cell = 0.1;        // m, side of the search grid's cells
};

struct Passage {
  bool start_free = false, goal_free = false;
  bool found = false;
  double length = std::numeric_limits<double>::infinity();  // m, along the grid path
  std::vector<std::array<double, 2>> path;                  // cell centres, start to goal
  std::size_t blocked = 0, cells = 0;                       // blocked cells of all of them
};

// Cells of `cell` m over an area: which the disc cannot stand in, and the search between two.
class PassageGrid {
 public:
  // Every cell of the area free; the ground under the cells is `terrain`'s.
  PassageGrid(const Area& area, const Terrain& terrain, const PassageQuery& query);

  // Blocks every cell whose disc (radius + clearance, horizontally) holds a point within `band`
  // of the flight height above the ground under the cell.
  void blockPoints(const std::vector<GridPoint>& points);
  // Blocks every cell closer than radius + clearance to a trunk's axis at the flight height (the
  // axis moved by the lean), as `clearance` measures it; trunks whose top stays below the vehicle
  // sphere's lowest point do not block.
  void blockTrunks(const std::vector<Trunk>& trunks);

  // The shortest path (A*, 8-connected, no corner cut past a blocked cell) from the cell of
  // (sx, sy) to that of (gx, gy). Throws std::invalid_argument when either lies outside the area.
  Passage search(double sx, double sy, double gx, double gy) const;

  int nx() const { return nx_; }
  int ny() const { return ny_; }
  bool blocked(int i, int j) const { return blocked_[index(i, j)] != 0; }

 private:
  std::size_t index(int i, int j) const { return std::size_t(j) * nx_ + i; }
  double centreX(int i) const { return area_.x_min + (i + 0.5) * query_.cell; }
  double centreY(int j) const { return area_.y_min + (j + 0.5) * query_.cell; }
  // The cell range [lo, hi] whose centres may lie within `reach` of v along one axis.
  void cellRange(double v, double reach, double origin, int n, int& lo, int& hi) const;

  Area area_;
  PassageQuery query_;
  double gradient_ = 0;  // bound of the ground's rise per metre
  int nx_ = 0, ny_ = 0;
  std::vector<float> ground_;  // m, ground height at each cell's centre
  std::vector<std::uint8_t> blocked_;
};

}  // namespace arbolix_sim

#endif  // ARBOLIX_SIM_PASSABILITY_H
