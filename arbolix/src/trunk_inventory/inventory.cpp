// Trunk inventory of a static scan: ground model, band crop, per-trunk measurement, CSV rows;
// the forest inventory's trees, footprint and plot figures.
#include "inventory.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <arbolix/stemfit.h>
#include <Eigen/Core>
#include <Eigen/LU>
#include <boost/make_shared.hpp>

namespace arbolix {
namespace inventory {
namespace {

// Marks a figure that cannot be given: a height without a ground model, fit quality without a
// circle, a per-hectare figure without an area. Comparisons with it are false, which is how such
// values drop out of the range tests, and fixed() writes it as an empty field.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Steepest ground plane a cell's neighbourhood may give (rise over run); steeper planes come from
// samples that do not lie on one slope.
constexpr double kMaxGroundSlope = 1.5;
// Reciprocal condition number below which the samples of a neighbourhood fix no plane.
constexpr double kMinPlaneCondition = 1e-6;

bool finitePoint(const pcl::PointXYZ& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// One cluster's points as a cloud of its own, in index order.
Cloud clusterCloud(const Cloud& band, const pcl::PointIndices& cluster) {
  Cloud out;
  out.points.reserve(cluster.indices.size());
  for (const auto index : cluster.indices) {
    out.points.push_back(band.points[index]);
  }
  // Points are appended to the vector directly, so the cloud's width and height must be set by
  // hand; height 1 marks an unorganised cloud.
  out.width = static_cast<std::uint32_t>(out.points.size());
  out.height = 1;
  // Makes no promise that all points are finite, so library code keeps its own checks.
  out.is_dense = false;
  return out;
}

// Least-squares plane through the samples, about centre; a level plane at their mean when they
// are fewer than three, (nearly) collinear, or give a plane steeper than kMaxGroundSlope.
GroundModel::Plane fitPlane(const std::vector<Eigen::Vector3d>& samples,
                            const Eigen::Vector2d& centre) {
  // Needs at least one sample, since the mean divides by their number. This level plane is the
  // answer of each fallback below.
  GroundModel::Plane level;
  level.cx = centre.x();
  level.cy = centre.y();
  for (const auto& s : samples) {
    level.h += s.z();
  }
  level.h /= static_cast<double>(samples.size());
  if (samples.size() < 3) {
    return level;
  }
  Eigen::Matrix3d ata = Eigen::Matrix3d::Zero();
  Eigen::Vector3d atb = Eigen::Vector3d::Zero();
  for (const auto& s : samples) {
    // Coordinates are taken relative to centre, so the first unknown is the height at the centre
    // itself and the other two are the slopes along x and y. It also keeps large map coordinates
    // out of the normal equations, where they would ruin the conditioning.
    const Eigen::Vector3d row(1.0, s.x() - centre.x(), s.y() - centre.y());
    ata += row * row.transpose();
    atb += row * s.z();
  }
  // Samples in one line leave the slope across that line undetermined and the matrix (nearly)
  // singular. The reciprocal condition number shows this before the solve can return an arbitrary
  // tilt.
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(ata);
  if (lu.rcond() < kMinPlaneCondition) {
    return level;
  }
  const Eigen::Vector3d u = lu.solve(atb);
  // The steepness is the length of the gradient, not the larger component: slopes of 1.2 along
  // both x and y give about 1.70 and are refused, though each alone is below 1.5.
  if (!u.allFinite() || std::hypot(u[1], u[2]) > kMaxGroundSlope) {
    return level;
  }
  GroundModel::Plane plane = level;
  plane.h = u[0];
  plane.gx = u[1];
  plane.gy = u[2];
  return plane;
}

// The plane of the samples after the worst of them are dropped one at a time until every one
// left lies within limit of it (or three are left): shrubs and stray returns among the lowest
// returns of a window do not tilt or lift it.
GroundModel::Plane trimmedPlane(std::vector<Eigen::Vector3d> samples, const Eigen::Vector2d& centre,
                                double limit) {
  // Samples come by value because they are erased here. Example with limit 0.3: four corners of a
  // square at z 0 and a shrub at 2 in its middle give a plane at 0.4, with residuals 0.4 and 1.6.
  // The shrub goes, the refit lies at 0 and the loop ends.
  GroundModel::Plane plane = fitPlane(samples, centre);
  while (samples.size() > 3) {
    std::size_t worst = 0;
    // Below any possible residual, so the first sample is taken as worst even when it lies exactly
    // on the plane.
    double worst_residual = -1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double r = std::fabs(samples[i].z() - plane.at(samples[i].x(), samples[i].y()));
      if (r > worst_residual) {
        worst_residual = r;
        worst = i;
      }
    }
    if (worst_residual <= limit) {
      break;
    }
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(worst));
    // Refitted after each single removal: one bad sample pulls the plane so far that good samples
    // may exceed the limit too, and dropping all of them at once would lose real ground.
    plane = fitPlane(samples, centre);
  }
  return plane;
}

// Run before any work on the scan. The comparisons are written as negated conditions so that NaN,
// for which each comparison is false, is refused as well.
void checkSettings(const Settings& settings) {
  if (!(settings.band_low < settings.band_high) || !std::isfinite(settings.band_low) ||
      !std::isfinite(settings.band_high)) {
    throw std::runtime_error("the band's low limit must be below its high limit");
  }
  if (!(settings.cluster_tolerance > 0.0f) || settings.min_points < 1 ||
      settings.max_points < settings.min_points) {
    throw std::runtime_error(
        "clustering: the tolerance must be positive and 1 <= min points <= "
        "max points");
  }
}

// Refuses settings the model cannot be built with.
void checkGroundSettings(const GroundSettings& settings) {
  // A zero outlier limit and a zero window are allowed. With window 0 a cell is compared only with
  // its own lowest return, so each cell that has a return counts as ground.
  if (!(settings.cell > 0.0f) || !std::isfinite(settings.cell) || !(settings.outlier >= 0.0f) ||
      settings.window < 0) {
    throw std::runtime_error(
        "ground settings: the cell must be positive, the outlier limit and the window not "
        "negative");
  }
}

// Horizontal bounds of the finite points; min_x > max_x (empty()) when there are none.
struct Extent {
  // The minima start at plus infinity and the maxima at minus infinity, so the first finite point
  // sets all four. The other members are initialised from min_x, which therefore has to be
  // declared first.
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  bool empty() const { return !(min_x <= max_x); }
};

// The horizontal bounds of the scan's finite points.
Extent extentOf(const Cloud& scan) {
  Extent e;
  for (const auto& p : scan.points) {
    if (finitePoint(p)) {
      e.min_x = std::min(e.min_x, static_cast<double>(p.x));
      e.min_y = std::min(e.min_y, static_cast<double>(p.y));
      e.max_x = std::max(e.max_x, static_cast<double>(p.x));
      e.max_y = std::max(e.max_y, static_cast<double>(p.y));
    }
  }
  return e;
}

// Square cells of side `cell` from (x0, y0), nx by ny of them, numbered row by row.
struct GroundGrid {
  double x0 = 0, y0 = 0, cell = 1;
  int nx = 0, ny = 0;

  std::size_t cells() const { return static_cast<std::size_t>(nx) * ny; }
  std::size_t index(int ix, int iy) const { return static_cast<std::size_t>(iy) * nx + ix; }
  // Column or row of a coordinate, clamped to the grid.
  int column(double x) const {
    // Coordinates outside the grid go to the edge cell. With x0 0, cell 0.5 and nx 21, x = 10.0
    // gives column 20, and x = 10.7 gives 21, which is clamped to 20.
    return std::min(std::max(static_cast<int>((x - x0) / cell), 0), nx - 1);
  }
  int row(double y) const {
    return std::min(std::max(static_cast<int>((y - y0) / cell), 0), ny - 1);
  }
  Eigen::Vector2d centre(int ix, int iy) const {
    return Eigen::Vector2d(x0 + (ix + 0.5) * cell, y0 + (iy + 0.5) * cell);
  }
};

// The cells of settings.cell over the extent; throws when they are more than settings.max_cells.
GroundGrid gridOver(const Extent& e, const GroundSettings& settings) {
  const double cell = settings.cell;
  // One more than the whole cells in the span, so that the farthest point has a cell: 10 m at 0.5
  // m gives 21 columns. A scan with no width still gets one.
  const double cells_x = std::floor((e.max_x - e.min_x) / cell) + 1.0;
  const double cells_y = std::floor((e.max_y - e.min_y) / cell) + 1.0;
  // The product is formed in double and checked before the counts are cast to int or memory is
  // reserved, so one far stray point leads to an error message rather than an overflow or a huge
  // allocation.
  if (cells_x * cells_y > static_cast<double>(settings.max_cells)) {
    std::ostringstream message;
    message << "the scan spans " << (e.max_x - e.min_x) << " m x " << (e.max_y - e.min_y)
            << " m, more than " << settings.max_cells << " ground cells of " << cell << " m";
    throw std::runtime_error(message.str());
  }
  GroundGrid grid;
  grid.x0 = e.min_x;
  grid.y0 = e.min_y;
  grid.cell = cell;
  grid.nx = static_cast<int>(cells_x);
  grid.ny = static_cast<int>(cells_y);
  return grid;
}

// The lowest finite return of every cell; z is infinite for a cell without returns.
std::vector<Eigen::Vector3d> lowestReturns(const Cloud& scan, const GroundGrid& grid) {
  const double inf = std::numeric_limits<double>::infinity();
  // The infinite height both marks an empty cell and lets the first return win the comparison
  // below. Later code tests for exactly this value.
  std::vector<Eigen::Vector3d> lowest(grid.cells(), Eigen::Vector3d(0, 0, inf));
  for (const auto& p : scan.points) {
    if (finitePoint(p)) {
      Eigen::Vector3d& low = lowest[grid.index(grid.column(p.x), grid.row(p.y))];
      if (p.z < low.z()) {
        // The return's own x and y are kept, not the cell centre, because the plane fits need the
        // place where the height was measured.
        low = Eigen::Vector3d(p.x, p.y, p.z);
      }
    }
  }
  return lowest;
}

// The cells whose lowest return is ground: within limit of the trimmed plane of the lowest
// returns of its window (half-width w cells). *count receives their number.
std::vector<char> groundCellsOf(const std::vector<Eigen::Vector3d>& lowest, const GroundGrid& grid,
                                int w, double limit, int* count) {
  const double inf = std::numeric_limits<double>::infinity();
  // One flag per cell, in the numbering of GroundGrid::index, as for the lowest returns and the
  // planes.
  std::vector<char> kept(lowest.size(), 0);
  std::vector<Eigen::Vector3d> samples;
  for (int iy = 0; iy < grid.ny; ++iy) {
    for (int ix = 0; ix < grid.nx; ++ix) {
      const Eigen::Vector3d& own = lowest[grid.index(ix, iy)];
      if (own.z() == inf) {
        continue;
      }
      // The buffer is reused between cells to save allocations. It cannot stay empty, because the
      // cell's own return lies in its window; fitPlane relies on that.
      samples.clear();
      for (int jy = std::max(iy - w, 0); jy <= std::min(iy + w, grid.ny - 1); ++jy) {
        for (int jx = std::max(ix - w, 0); jx <= std::min(ix + w, grid.nx - 1); ++jx) {
          if (lowest[grid.index(jx, jy)].z() != inf) {
            samples.push_back(lowest[grid.index(jx, jy)]);
          }
        }
      }
      const GroundModel::Plane plane = trimmedPlane(samples, grid.centre(ix, iy), limit);
      // The cell's return is tested against the plane at its own position, whether or not trimming
      // dropped it. A cell holding only trunk or shrub returns thus fails by its height above its
      // neighbours' ground.
      if (std::fabs(own.z() - plane.at(own.x(), own.y())) <= limit) {
        kept[grid.index(ix, iy)] = 1;
        // Adds to the caller's value and does not reset it, so the count has to start at zero.
        ++*count;
      }
    }
  }
  return kept;
}

// Each cell with ground returns in its 3 x 3 neighbourhood: the plane through them. (The lowest
// return of a cell on a slope lies at its downhill edge, so a plain mean would sit low.) Those
// cells are marked in *known and queued on *frontier in cell order; the others keep Plane().
std::vector<GroundModel::Plane> neighbourhoodPlanes(const std::vector<Eigen::Vector3d>& lowest,
                                                    const std::vector<char>& kept,
                                                    const GroundGrid& grid,
                                                    std::vector<char>* known,
                                                    std::deque<std::size_t>* frontier) {
  std::vector<GroundModel::Plane> planes(lowest.size(), GroundModel::Plane());
  known->assign(lowest.size(), 0);
  std::vector<Eigen::Vector3d> samples;
  for (int iy = 0; iy < grid.ny; ++iy) {
    for (int ix = 0; ix < grid.nx; ++ix) {
      samples.clear();
      for (int jy = std::max(iy - 1, 0); jy <= std::min(iy + 1, grid.ny - 1); ++jy) {
        for (int jx = std::max(ix - 1, 0); jx <= std::min(ix + 1, grid.nx - 1); ++jx) {
          // Only returns that passed groundCellsOf are used. The cell itself need not have passed:
          // a cell under a trunk gets its plane from the ground around it.
          if (kept[grid.index(jx, jy)] != 0) {
            samples.push_back(lowest[grid.index(jx, jy)]);
          }
        }
      }
      if (samples.empty()) {
        continue;
      }
      planes[grid.index(ix, iy)] = fitPlane(samples, grid.centre(ix, iy));
      (*known)[grid.index(ix, iy)] = 1;
      // The cell order decides ties in levelUnseenCells: of two equally near known cells, the one
      // queued first passes on its height.
      frontier->push_back(grid.index(ix, iy));
    }
  }
  return planes;
}

// The cells not known yet become level at the height of the nearest known cell (breadth first
// from the frontier, four neighbours): a slope is not carried into ground that was not seen.
void levelUnseenCells(const GroundGrid& grid, std::vector<GroundModel::Plane>* planes,
                      std::vector<char>* known, std::deque<std::size_t>* frontier) {
  const int nx = grid.nx, ny = grid.ny;
  // All cells with a plane are queued at the start, so the search spreads from them in rings, one
  // cell further each time, and the first to reach a cell is a nearest one in grid steps.
  while (!frontier->empty()) {
    const std::size_t at = frontier->front();
    frontier->pop_front();
    const int ix = static_cast<int>(at % nx), iy = static_cast<int>(at / nx);
    const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
    for (int k = 0; k < 4; ++k) {
      const int jx = ix + dx[k], jy = iy + dy[k];
      // Cells already known are skipped, so a fitted plane is not overwritten.
      if (jx < 0 || jy < 0 || jx >= nx || jy >= ny || (*known)[grid.index(jx, jy)] != 0) {
        continue;
      }
      GroundModel::Plane& level = (*planes)[grid.index(jx, jy)];
      const Eigen::Vector2d centre = grid.centre(jx, jy);
      level.cx = centre.x();
      level.cy = centre.y();
      // Copies the height at the neighbour's centre and leaves the gradient alone. Along a chain
      // of unseen cells the same height is handed on, so a gap beside a slope stays flat.
      level.h = (*planes)[at].h;
      (*known)[grid.index(jx, jy)] = 1;
      // Marked as known when queued, not when taken out, so that a second neighbour cannot queue
      // the cell again.
      frontier->push_back(grid.index(jx, jy));
    }
  }
}

}  // namespace

double GroundModel::Plane::at(double x, double y) const {
  return h + gx * (x - cx) + gy * (y - cy);
}

// The steps depend on each other: bounds fix the grid, the lowest returns fill it, the window test
// picks ground cells, planes are fitted to those, and the remaining cells are levelled last from
// the fitted ones.
GroundModel GroundModel::fromScan(const Cloud& scan, const GroundSettings& settings) {
  checkGroundSettings(settings);
  GroundModel model;
  const Extent extent = extentOf(scan);
  if (extent.empty()) {
    // Without finite points the model has no planes, and heightAt answers NaN for any position.
    return model;
  }
  const GroundGrid grid = gridOver(extent, settings);
  model.x0_ = extent.min_x;
  model.y0_ = extent.min_y;
  model.x1_ = extent.max_x;
  model.y1_ = extent.max_y;
  model.cell_ = grid.cell;
  model.nx_ = grid.nx;
  model.ny_ = grid.ny;

  const std::vector<Eigen::Vector3d> lowest = lowestReturns(scan, grid);
  const std::vector<char> kept =
      groundCellsOf(lowest, grid, settings.window, settings.outlier, &model.ground_cells_);
  std::vector<char> known;
  std::deque<std::size_t> frontier;
  model.planes_ = neighbourhoodPlanes(lowest, kept, grid, &known, &frontier);
  levelUnseenCells(grid, &model.planes_, &known, &frontier);
  return model;
}

double GroundModel::heightAt(double x, double y) const {
  if (planes_.empty() || !std::isfinite(x) || !std::isfinite(y)) {
    return kNaN;
  }
  // A position outside the scan takes the height at the nearest point of its bounds, so edge
  // planes are not extrapolated.
  x = std::min(std::max(x, x0_), x1_);
  y = std::min(std::max(y, y0_), y1_);
  // The planes of the four nearest cell centres, weighted bilinearly.
  const double fx = std::min(std::max((x - x0_) / cell_ - 0.5, 0.0), nx_ - 1.0);
  // Positions are measured in cells between centres, hence the half. With y0 0, cell 1 and three
  // rows, y = 1.75 gives fy 1.25: row 1 has weight 0.75 and row 2 has 0.25. Within half a cell of
  // the border only the edge row counts.
  const double fy = std::min(std::max((y - y0_) / cell_ - 0.5, 0.0), ny_ - 1.0);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const int ix1 = std::min(ix + 1, nx_ - 1), iy1 = std::min(iy + 1, ny_ - 1);
  const double tx = fx - ix, ty = fy - iy;
  const auto h = [&](int i, int j) {
    // Each plane is evaluated at the asked position, not at its own centre. On an even slope the
    // four agree and the blend returns the slope exactly; elsewhere it passes smoothly from cell
    // to cell.
    return planes_[static_cast<std::size_t>(j) * nx_ + i].at(x, y);
  };
  return (1 - ty) * ((1 - tx) * h(ix, iy) + tx * h(ix1, iy)) +
         ty * ((1 - tx) * h(ix, iy1) + tx * h(ix1, iy1));
}

boost::shared_ptr<Cloud> cropBand(const Cloud& scan, const GroundModel& ground, double low,
                                  double high) {
  auto band = boost::make_shared<Cloud>();
  for (const auto& p : scan.points) {
    if (!finitePoint(p)) {
      continue;
    }
    // Points keep their original z in the band; only the test uses height above ground. If the
    // ground height is NaN, both comparisons fail and the point is left out.
    const double above = p.z - ground.heightAt(p.x, p.y);
    if (above >= low && above <= high) {
      band->push_back(p);
    }
  }
  return band;
}

std::vector<Trunk> measureTrunks(const boost::shared_ptr<Cloud>& band, const GroundModel& ground,
                                 const Settings& settings, const Progress& progress) {
  std::vector<Trunk> trunks;
  if (!band || band->empty()) {
    return trunks;
  }
  const std::vector<pcl::PointIndices> clusters = ::cluster_extraction(
      band, settings.cluster_tolerance, settings.min_points, settings.max_points);
  if (progress) {
    progress(std::to_string(clusters.size()) + " clusters");
  }
  // Progress about every tenth of the clusters.
  const std::size_t step = std::max<std::size_t>(clusters.size() / 10, 1);
  trunks.reserve(clusters.size());
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const Cloud cluster = clusterCloud(*band, clusters[i]);
    if (cluster.empty()) {
      continue;
    }
    const parameters width = ::getParameters(cluster);
    Trunk trunk;
    trunk.x = width.centroid.x;
    trunk.y = width.centroid.y;
    trunk.diameter = width.d;
    trunk.height = width.h;
    trunk.points = static_cast<int>(cluster.size());
    // The width measurement is the fallback: it fills the record first, and a circle replaces
    // position and diameter only when its fit succeeds. Height and point count come from the
    // cluster either way.
    trunk.fit = DiameterRule::width;
    if (settings.rule == DiameterRule::circle) {
      const CircleFit circle = fitTrunkCircle(cluster, settings.circle);
      if (circle.ok) {
        trunk.x = circle.x;
        trunk.y = circle.y;
        trunk.diameter = circle.diameter;
        trunk.fit = DiameterRule::circle;
      }
    }
    // Taken after the circle may have moved the centre, so the ground height belongs to the
    // position that is reported.
    trunk.ground_z = ground.heightAt(trunk.x, trunk.y);
    trunks.push_back(trunk);
    // The last cluster is not announced here, as the returned list already marks the end.
    if (progress && (i + 1) % step == 0 && i + 1 < clusters.size()) {
      progress("measured " + std::to_string(i + 1) + " of " + std::to_string(clusters.size()) +
               " clusters");
    }
  }
  return trunks;
}

// The same ground model serves the crop and the trunks' ground heights. Settings are checked
// first, so bad clustering limits are reported before the costly ground model is built.
std::vector<Trunk> takeInventory(const Cloud& scan, const Settings& settings,
                                 const Progress& progress) {
  checkSettings(settings);
  const GroundModel ground = GroundModel::fromScan(scan, settings.ground);
  if (progress) {
    progress("ground from " + std::to_string(ground.groundCells()) + " cells");
  }
  const boost::shared_ptr<Cloud> band =
      cropBand(scan, ground, settings.band_low, settings.band_high);
  if (progress) {
    progress(std::to_string(band->size()) + " points in the band");
  }
  return measureTrunks(band, ground, settings, progress);
}

void writeCsv(std::ostream& out, const std::vector<Trunk>& trunks, const Eigen::Vector3d& offset) {
  out << "x,y,ground_z,diameter,height,points,fit\n";
  // Rows are formatted in a stream of their own, so the caller's stream keeps its number format.
  // Clearing the text with str("") leaves the fixed three decimals in force.
  std::ostringstream row;
  row << std::fixed << std::setprecision(3);
  for (const auto& t : trunks) {
    row.str("");
    // The offset is added in double at output only; the trunks stay in the scan's coordinates.
    // Diameter and height are lengths and take no offset.
    row << t.x + offset.x() << ',' << t.y + offset.y() << ',' << t.ground_z + offset.z() << ','
        << t.diameter << ',' << t.height << ',' << t.points << ',' << diameterRuleName(t.fit)
        << '\n';
    out << row.str();
  }
}

std::string dbhMethodName(DbhMethod method) {
  switch (method) {
    case DbhMethod::breast_height_circle:
      return "breast_height_circle";
    case DbhMethod::band_circle:
      return "band_circle";
    case DbhMethod::band_width:
      // Leaves the switch for the return below, so the function has a result on each path, while
      // the switch still names each method without a default.
      break;
  }
  return "band_width";
}

namespace {

// Assigns every finite point within the crown radius of a tree's centre to the nearest such
// centre and sets each tree's height to its highest point above its ground.
void measureHeights(const Cloud& scan, double crown_radius, std::vector<Tree>* trees) {
  // Minus infinity means that no point has been assigned yet; such a tree ends with a NaN height.
  std::vector<double> top(trees->size(), -std::numeric_limits<double>::infinity());
  // Trees by square cells of the crown radius: a point's candidates lie in its 3 x 3 cells.
  const double cell = std::max(crown_radius, 0.01);
  // The cell indices' low 32 bits side by side, shifted as unsigned (a negative index shifted as
  // signed is undefined).
  const auto key = [](long long ix, long long iy) {
    // The mask is needed for negative rows: -1 widens to 64 one-bits and would otherwise flip the
    // column's half of the key. Masked, column 1 and row -1 give 1 in the high half and 0xffffffff
    // in the low one.
    return static_cast<long long>((static_cast<unsigned long long>(ix) << 32) ^
                                  (static_cast<unsigned long long>(iy) & 0xffffffffULL));
  };
  std::unordered_map<long long, std::vector<std::size_t>> cells;
  for (std::size_t i = 0; i < trees->size(); ++i) {
    const Tree& t = (*trees)[i];
    // Floor, not a plain cast, which would merge the cells on both sides of zero. With radius 2, a
    // tree at 3.9 is in cell 1 and a point at 5.0 in cell 2, so the neighbour search finds it.
    cells[key(static_cast<long long>(std::floor(t.x / cell)),
              static_cast<long long>(std::floor(t.y / cell)))]
        .push_back(i);
  }
  const double r2 = crown_radius * crown_radius;
  for (const auto& p : scan.points) {
    if (!finitePoint(p)) {
      continue;
    }
    const long long ix = static_cast<long long>(std::floor(p.x / cell));
    const long long iy = static_cast<long long>(std::floor(p.y / cell));
    // The number of trees serves as "none found". The distance limit starts at the squared crown
    // radius, so a point exactly on the radius still counts.
    std::size_t best = trees->size();
    double best_d2 = r2;
    for (long long jx = ix - 1; jx <= ix + 1; ++jx) {
      for (long long jy = iy - 1; jy <= iy + 1; ++jy) {
        const auto found = cells.find(key(jx, jy));
        if (found == cells.end()) {
          continue;
        }
        for (const std::size_t i : found->second) {
          const double dx = p.x - (*trees)[i].x, dy = p.y - (*trees)[i].y;
          const double d2 = dx * dx + dy * dy;
          // At equal distance the tree with the lower index wins, so the result does not depend on
          // the order in which the cells are visited.
          if (d2 <= best_d2 && (best == trees->size() || d2 < best_d2 || i < best)) {
            best_d2 = d2;
            best = i;
          }
        }
      }
    }
    if (best < trees->size()) {
      top[best] = std::max(top[best], static_cast<double>(p.z));
    }
  }
  for (std::size_t i = 0; i < trees->size(); ++i) {
    (*trees)[i].height = std::isfinite(top[i]) ? top[i] - (*trees)[i].ground_z : kNaN;
  }
}

}  // namespace

// Works like takeInventory up to the clusters, then sorts out short ones, tries up to three
// diameter measurements for each stem, and finally goes back to the full scan for tree heights.
TreeInventory takeTreeInventory(const Cloud& scan, const Settings& settings,
                                const Progress& progress) {
  checkSettings(settings);
  const TreeSettings& ts = settings.tree;
  if (!(ts.breast_half_band > 0) || !std::isfinite(ts.breast_height) ||
      !std::isfinite(ts.breast_half_band) || !(ts.crown_radius >= 0) ||
      !std::isfinite(ts.crown_radius) || !(ts.min_span >= 0 && ts.min_span <= 1)) {
    throw std::runtime_error(
        "trees: the breast height must be finite, its half band and the crown radius positive, "
        "the least span between 0 and 1");
  }
  TreeInventory inventory;
  // Taken from the whole scan, not the band, so the plot's area is known even when no tree is
  // found.
  inventory.footprint = convexHull(scan);
  inventory.area = polygonArea(inventory.footprint);
  const GroundModel ground = GroundModel::fromScan(scan, settings.ground);
  if (progress) {
    progress("ground from " + std::to_string(ground.groundCells()) + " cells");
  }
  inventory.band = cropBand(scan, ground, settings.band_low, settings.band_high);
  if (progress) {
    progress(std::to_string(inventory.band->size()) + " points in the band");
  }
  if (inventory.band->empty()) {
    return inventory;
  }
  const std::vector<pcl::PointIndices> clusters = ::cluster_extraction(
      inventory.band, settings.cluster_tolerance, settings.min_points, settings.max_points);
  inventory.clusters = static_cast<int>(clusters.size());
  if (progress) {
    progress(std::to_string(clusters.size()) + " clusters");
  }
  // The share of the band's depth that a cluster must span. With a share of 0.5 and a band from 1
  // to 2 m, clusters less than 0.5 m tall count as not_stems and give no tree.
  const double min_span = ts.min_span * (settings.band_high - settings.band_low);
  const bool circles = settings.rule == DiameterRule::circle;
  for (const auto& indices : clusters) {
    const Cloud cluster = clusterCloud(*inventory.band, indices);
    if (cluster.empty()) {
      continue;
    }
    const parameters width = ::getParameters(cluster);
    if (width.h < min_span) {
      ++inventory.not_stems;
      continue;
    }
    // Starts from the width measurement, with NaN for the circle's quality figures. Each
    // successful circle fit then overwrites position, diameter, method and quality together, so
    // they describe one and the same fit.
    Tree tree;
    tree.points = static_cast<int>(cluster.size());
    tree.x = width.centroid.x;
    tree.y = width.centroid.y;
    tree.dbh = width.d;
    tree.dbh_method = DbhMethod::band_width;
    tree.fit_rms = kNaN;
    tree.coverage = kNaN;
    const auto take = [&](const CircleFit& fit, DbhMethod method) {
      tree.x = fit.x;
      tree.y = fit.y;
      tree.dbh = fit.diameter;
      tree.dbh_method = method;
      tree.fit_rms = fit.rms;
      tree.coverage = fit.coverage;
    };
    if (circles) {
      const CircleFit band_fit = fitTrunkCircle(cluster, settings.circle);
      if (band_fit.ok) {
        take(band_fit, DbhMethod::band_circle);
      }
      // Breast height above the ground under the stem as the band finds it.
      const double ground_z = ground.heightAt(tree.x, tree.y);
      // With ground at 100.0, breast height 1.3 and half band 0.1, the slice runs from z 101.2 to
      // 101.4. It is cut from the cluster, so it can hold only points that are also inside the
      // band.
      const double low = ground_z + ts.breast_height - ts.breast_half_band;
      const double high = ground_z + ts.breast_height + ts.breast_half_band;
      Cloud breast;
      for (const auto& p : cluster.points) {
        if (p.z >= low && p.z <= high) {
          breast.push_back(p);
        }
      }
      // Too few points cannot reach the required inliers, so the fit is skipped and the result
      // from the band stands.
      if (static_cast<int>(breast.size()) >= settings.circle.min_inliers) {
        const CircleFit breast_fit = fitTrunkCircle(breast, settings.circle);
        if (breast_fit.ok) {
          take(breast_fit, DbhMethod::breast_height_circle);
        }
      }
    }
    // Looked up again because the breast-height circle may have moved the centre; measureHeights
    // subtracts this value.
    tree.ground_z = ground.heightAt(tree.x, tree.y);
    inventory.trees.push_back(tree);
  }
  for (std::size_t i = 0; i < inventory.trees.size(); ++i) {
    // Numbers run from 1 in cluster order without gaps, since rejected clusters are not in the
    // list.
    inventory.trees[i].id = static_cast<int>(i) + 1;
  }
  // Uses the full scan, because the band ends far below the crowns. It must follow the loop above,
  // which sets positions and ground heights.
  measureHeights(scan, ts.crown_radius, &inventory.trees);
  if (progress) {
    progress(std::to_string(inventory.trees.size()) + " trees, " +
             std::to_string(inventory.not_stems) + " clusters too short for a stem");
  }
  return inventory;
}

std::vector<Eigen::Vector2d> convexHull(const Cloud& scan) {
  std::vector<Eigen::Vector2d> points;
  points.reserve(scan.size());
  for (const auto& p : scan.points) {
    if (finitePoint(p)) {
      points.emplace_back(p.x, p.y);
    }
  }
  const auto less = [](const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
    return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
  };
  std::sort(points.begin(), points.end(), less);
  // Equal points are neighbours after sorting. Removing them matters for the size test: many
  // returns at two positions are two points, not a polygon.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() < 3) {
    return points;
  }
  // Andrew's monotone chain: the lower hull left to right, then the upper one back.
  const auto cross = [](const Eigen::Vector2d& o, const Eigen::Vector2d& a,
                        const Eigen::Vector2d& b) {
    return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
  };
  // Room for both chains: a point can be pushed once on each pass.
  std::vector<Eigen::Vector2d> hull(2 * points.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  // The start value lower keeps the upper chain from popping points of the finished lower one. For
  // a unit square the lower chain is (0,0), (1,0), (1,1), and the way back adds (0,1) and then
  // (0,0) again.
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  // The last point repeats the first and is dropped. The corners run counter-clockwise, without
  // points in the middle of an edge; points all in one line leave just the two ends.
  hull.resize(k - 1);
  return hull;
}

double polygonArea(const std::vector<Eigen::Vector2d>& polygon) {
  double twice = 0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const Eigen::Vector2d& a = polygon[i];
    const Eigen::Vector2d& b = polygon[(i + 1) % polygon.size()];
    // Shoelace formula, with the last corner joined to the first. An empty polygon skips the loop,
    // and for one or two points the terms cancel to 0. The absolute value makes the direction of
    // the corners irrelevant.
    twice += a.x() * b.y() - b.x() * a.y();
  }
  return 0.5 * std::fabs(twice);
}

PlotSummary summarize(const std::vector<Tree>& trees, double area) {
  PlotSummary s;
  s.stems = static_cast<int>(trees.size());
  s.area = area;
  double basal = 0, squares = 0, heights = 0;
  int with_height = 0;
  for (const auto& t : trees) {
    // Cross-section of the stem at its diameter, pi/4 times the square, in square metres.
    basal += M_PI * 0.25 * t.dbh * t.dbh;
    squares += t.dbh * t.dbh;
    if (std::isfinite(t.height)) {
      heights += t.height;
      ++with_height;
    }
  }
  constexpr double kSquareMetresPerHectare = 10000.0;
  // A missing area turns both per-hectare figures into NaN rather than infinity. With 400 m2, that
  // is 0.04 ha, 20 stems give 500 per hectare.
  const double hectares = area > 0 ? area / kSquareMetresPerHectare : kNaN;
  s.stems_per_ha = s.stems / hectares;
  s.basal_area_per_ha = basal / hectares;
  // The root of the mean squared diameter, so thick stems weigh more: 0.3 and 0.4 m give the root
  // of 0.125, about 0.354, where the plain mean is 0.35.
  s.quadratic_mean_dbh = s.stems > 0 ? std::sqrt(squares / s.stems) : kNaN;
  // Averaged over the trees that have a height only; the other trees still count as stems.
  s.mean_height = with_height > 0 ? heights / with_height : kNaN;
  return s;
}

namespace {

// value with the given decimals; empty for NaN.
std::string fixed(double value, int decimals) {
  // Infinite values come out empty too.
  if (!std::isfinite(value)) {
    return "";
  }
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << value;
  return s.str();
}

}  // namespace

void writeTreeCsv(std::ostream& out, const std::vector<Tree>& trees,
                  const Eigen::Vector3d& offset) {
  out << "tree_id,x_m,y_m,ground_z_m,dbh_m,dbh_method,height_m,points,fit_rms_m,coverage\n";
  for (const auto& t : trees) {
    // Values that are missing leave their field empty but keep the commas, so rows have the ten
    // columns of the header. The order here must match it.
    out << t.id << ',' << fixed(t.x + offset.x(), 3) << ',' << fixed(t.y + offset.y(), 3) << ','
        << fixed(t.ground_z + offset.z(), 3) << ',' << fixed(t.dbh, 3) << ','
        << dbhMethodName(t.dbh_method) << ',' << fixed(t.height, 3) << ',' << t.points << ','
        << fixed(t.fit_rms, 4) << ',' << fixed(t.coverage, 2) << '\n';
  }
}

void writeSummary(std::ostream& out, const PlotSummary& s) {
  // A figure that cannot be given leaves its label with nothing after the colon, so the set of
  // lines stays the same for any plot.
  out << "stems: " << s.stems << "\n"
      << "area_m2: " << fixed(s.area, 2) << "\n"
      << "stems_per_ha: " << fixed(s.stems_per_ha, 1) << "\n"
      << "basal_area_m2_per_ha: " << fixed(s.basal_area_per_ha, 2) << "\n"
      << "qmd_m: " << fixed(s.quadratic_mean_dbh, 3) << "\n"
      << "mean_height_m: " << fixed(s.mean_height, 2) << "\n";
}

}  // namespace inventory
}  // namespace arbolix
