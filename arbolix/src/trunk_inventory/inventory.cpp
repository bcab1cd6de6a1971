// Trunk inventory of a static scan: ground model, band crop, per-trunk measurement, CSV rows.
#include "inventory.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <arbolix/stemfit.h>
#include <Eigen/Core>
#include <Eigen/LU>
#include <boost/make_shared.hpp>

namespace arbolix {
namespace inventory {
namespace {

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
  out.width = static_cast<std::uint32_t>(out.points.size());
  out.height = 1;
  out.is_dense = false;
  return out;
}

// Least-squares plane through the samples, about centre; a level plane at their mean when they
// are fewer than three, (nearly) collinear, or give a plane steeper than kMaxGroundSlope.
GroundModel::Plane fitPlane(const std::vector<Eigen::Vector3d>& samples,
                            const Eigen::Vector2d& centre) {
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
    const Eigen::Vector3d row(1.0, s.x() - centre.x(), s.y() - centre.y());
    ata += row * row.transpose();
    atb += row * s.z();
  }
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(ata);
  if (lu.rcond() < kMinPlaneCondition) {
    return level;
  }
  const Eigen::Vector3d u = lu.solve(atb);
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
  GroundModel::Plane plane = fitPlane(samples, centre);
  while (samples.size() > 3) {
    std::size_t worst = 0;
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
    plane = fitPlane(samples, centre);
  }
  return plane;
}

// Refuses settings the model cannot be built with.
void checkGroundSettings(const GroundSettings& settings) {
  if (!(settings.cell > 0.0f) || !std::isfinite(settings.cell) || !(settings.outlier >= 0.0f) ||
      settings.window < 0) {
    throw std::runtime_error(
        "ground settings: the cell must be positive, the outlier limit and the window not "
        "negative");
  }
}

// Horizontal bounds of the finite points; min_x > max_x (empty()) when there are none.
struct Extent {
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
  const double cells_x = std::floor((e.max_x - e.min_x) / cell) + 1.0;
  const double cells_y = std::floor((e.max_y - e.min_y) / cell) + 1.0;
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
  std::vector<Eigen::Vector3d> lowest(grid.cells(), Eigen::Vector3d(0, 0, inf));
  for (const auto& p : scan.points) {
    if (finitePoint(p)) {
      Eigen::Vector3d& low = lowest[grid.index(grid.column(p.x), grid.row(p.y))];
      if (p.z < low.z()) {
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
  std::vector<char> kept(lowest.size(), 0);
  std::vector<Eigen::Vector3d> samples;
  for (int iy = 0; iy < grid.ny; ++iy) {
    for (int ix = 0; ix < grid.nx; ++ix) {
      const Eigen::Vector3d& own = lowest[grid.index(ix, iy)];
      if (own.z() == inf) {
        continue;
      }
      samples.clear();
      for (int jy = std::max(iy - w, 0); jy <= std::min(iy + w, grid.ny - 1); ++jy) {
        for (int jx = std::max(ix - w, 0); jx <= std::min(ix + w, grid.nx - 1); ++jx) {
          if (lowest[grid.index(jx, jy)].z() != inf) {
            samples.push_back(lowest[grid.index(jx, jy)]);
          }
        }
      }
      const GroundModel::Plane plane = trimmedPlane(samples, grid.centre(ix, iy), limit);
      if (std::fabs(own.z() - plane.at(own.x(), own.y())) <= limit) {
        kept[grid.index(ix, iy)] = 1;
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
  while (!frontier->empty()) {
    const std::size_t at = frontier->front();
    frontier->pop_front();
    const int ix = static_cast<int>(at % nx), iy = static_cast<int>(at / nx);
    const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
    for (int k = 0; k < 4; ++k) {
      const int jx = ix + dx[k], jy = iy + dy[k];
      if (jx < 0 || jy < 0 || jx >= nx || jy >= ny || (*known)[grid.index(jx, jy)] != 0) {
        continue;
      }
      GroundModel::Plane& level = (*planes)[grid.index(jx, jy)];
      const Eigen::Vector2d centre = grid.centre(jx, jy);
      level.cx = centre.x();
      level.cy = centre.y();
      level.h = (*planes)[at].h;
      (*known)[grid.index(jx, jy)] = 1;
      frontier->push_back(grid.index(jx, jy));
    }
  }
}

}  // namespace

double GroundModel::Plane::at(double x, double y) const {
  return h + gx * (x - cx) + gy * (y - cy);
}

GroundModel GroundModel::fromScan(const Cloud& scan, const GroundSettings& settings) {
  checkGroundSettings(settings);
  GroundModel model;
  const Extent extent = extentOf(scan);
  if (extent.empty()) {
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
  x = std::min(std::max(x, x0_), x1_);
  y = std::min(std::max(y, y0_), y1_);
  // The planes of the four nearest cell centres, weighted bilinearly.
  const double fx = std::min(std::max((x - x0_) / cell_ - 0.5, 0.0), nx_ - 1.0);
  const double fy = std::min(std::max((y - y0_) / cell_ - 0.5, 0.0), ny_ - 1.0);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const int ix1 = std::min(ix + 1, nx_ - 1), iy1 = std::min(iy + 1, ny_ - 1);
  const double tx = fx - ix, ty = fy - iy;
  const auto h = [&](int i, int j) {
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
    trunk.ground_z = ground.heightAt(trunk.x, trunk.y);
    trunks.push_back(trunk);
    if (progress && (i + 1) % step == 0 && i + 1 < clusters.size()) {
      progress("measured " + std::to_string(i + 1) + " of " + std::to_string(clusters.size()) +
               " clusters");
    }
  }
  return trunks;
}

std::vector<Trunk> takeInventory(const Cloud& scan, const Settings& settings,
                                 const Progress& progress) {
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

void writeCsv(std::ostream& out, const std::vector<Trunk>& trunks) {
  out << "x,y,ground_z,diameter,height,points,fit\n";
  std::ostringstream row;
  row << std::fixed << std::setprecision(3);
  for (const auto& t : trunks) {
    row.str("");
    row << t.x << ',' << t.y << ',' << t.ground_z << ',' << t.diameter << ',' << t.height << ','
        << t.points << ',' << diameterRuleName(t.fit) << '\n';
    out << row.str();
  }
}

}  // namespace inventory
}  // namespace arbolix
