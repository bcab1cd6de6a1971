// Grid of world points: nearest-point queries, voxel thinning and the lidar's nearest return per
// firing direction with culling of cells that cannot change the result.
#include <arbolix_sim/point_grid.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace arbolix_sim {

void appendPoints(std::vector<GridPoint>& out, const std::vector<Point>& points, Solid kind) {
  for (const Point& p : points) {
    GridPoint g;
    g.x = p[0];
    g.y = p[1];
    g.z = p[2];
    g.id = std::int32_t(out.size());
    g.kind = kind;
    out.push_back(g);
  }
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kMinCell = 0.05;              // m, smallest grid cell
constexpr std::size_t kMaxCells = 50'000'000;  // a grid larger than this is a units mistake
constexpr double kBandMargin = 1e-3;           // m, slack of the height band of a cell's points
constexpr double kCullMargin = 1e-6;           // relative slack of the culling's distance test
constexpr double kBandSlack = 1e-4;            // relative slack of the quick field-of-view test
constexpr double kSlab = 0.5;                  // m, height of a slab of a cell's points (culling)
constexpr int kMaxThreads = 16;                // threads of one cast at most
constexpr int kSectorsPerThread = 4;           // parts of the turn per thread
constexpr float kInf = std::numeric_limits<float>::infinity();

// atan2 to within 1e-5 rad (a polynomial on [0, 1] folded into the octants).
float fastAtan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float big = std::max(ax, ay);
  if (big == 0) return 0;
  const float a = std::min(ax, ay) / big, s = a * a;
  float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
  if (ay > ax) r = 1.57079637f - r;
  if (x < 0) r = 3.14159274f - r;
  return y < 0 ? -r : r;
}

}  // namespace

const char* solidName(Solid kind) {
  switch (kind) {
    case Solid::trunk:
      return "trunk";
    case Solid::branch:
      return "branch";
    case Solid::sapling:
      return "sapling";
    case Solid::scan:
      return "scan point";
    case Solid::none:
      break;
  }
  return "none";
}

PointGrid::PointGrid(std::vector<GridPoint> points, double cell) : cell_(std::max(cell, kMinCell)) {
  if (!points.empty()) {
    float x_min = points[0].x, x_max = x_min, y_min = points[0].y, y_max = y_min;
    for (const GridPoint& p : points) {
      x_min = std::min(x_min, p.x);
      x_max = std::max(x_max, p.x);
      y_min = std::min(y_min, p.y);
      y_max = std::max(y_max, p.y);
    }
    x0_ = std::floor(x_min / cell_) * cell_;
    y0_ = std::floor(y_min / cell_) * cell_;
    nx_ = int(std::floor((x_max - x0_) / cell_)) + 1;
    ny_ = int(std::floor((y_max - y0_) / cell_)) + 1;
  }
  build(std::move(points));
}

PointGrid::PointGrid(std::vector<GridPoint> points, const PointGrid& like)
    : cell_(like.cell_), x0_(like.x0_), y0_(like.y0_), nx_(like.nx_), ny_(like.ny_) {
  if (nx_ == 0 && !points.empty()) {
    *this = PointGrid(std::move(points), like.cell_);
    return;
  }
  build(std::move(points));
}

void PointGrid::build(std::vector<GridPoint> points) {
  if (std::size_t(nx_) * std::size_t(ny_) > kMaxCells)
    throw std::runtime_error("point grid of " + std::to_string(nx_) + " x " + std::to_string(ny_) +
                             " cells is too large");
  cells_.assign(std::size_t(nx_) * ny_, Cell());
  const auto index = [&](const GridPoint& p) {
    const int i = std::clamp(int(std::floor((p.x - x0_) / cell_)), 0, nx_ - 1);
    const int j = std::clamp(int(std::floor((p.y - y0_) / cell_)), 0, ny_ - 1);
    return std::size_t(j) * nx_ + i;
  };
  // Counting sort by cell, then by height (and id) within each cell.
  std::vector<std::uint32_t> count(cells_.size() + 1, 0);
  for (const GridPoint& p : points) ++count[index(p) + 1];
  std::partial_sum(count.begin(), count.end(), count.begin());
  points_.resize(points.size());
  std::vector<std::uint32_t> next(count.begin(), count.end() - 1);
  for (const GridPoint& p : points) points_[next[index(p)]++] = p;
  for (std::size_t c = 0; c < cells_.size(); ++c) {
    Cell& cell = cells_[c];
    cell.begin = count[c];
    cell.end = count[c + 1];
    auto b = points_.begin() + cell.begin, e = points_.begin() + cell.end;
    std::sort(b, e, [](const GridPoint& a, const GridPoint& q) {
      return std::tie(a.z, a.id) < std::tie(q.z, q.id);
    });
    if (b != e) {
      cell.z_min = b->z;
      cell.z_max = (e - 1)->z;
      for (auto it = b; it != e; ++it) cell.footprint = std::max(cell.footprint, it->footprint);
    }
  }
}

std::pair<const GridPoint*, const GridPoint*> PointGrid::slice(const Cell& c, float z_lo,
                                                               float z_hi) const {
  const GridPoint* b = points_.data() + c.begin;
  const GridPoint* e = points_.data() + c.end;
  const GridPoint* lo =
      std::lower_bound(b, e, z_lo, [](const GridPoint& p, float z) { return p.z < z; });
  const GridPoint* hi =
      std::upper_bound(lo, e, z_hi, [](float z, const GridPoint& p) { return z < p.z; });
  return {lo, hi};
}

double PointGrid::nearest(double x, double y, double z, double max_distance, GridPoint* hit) const {
  double best2 = max_distance * max_distance;
  const GridPoint* best = nullptr;
  if (points_.empty() || !(max_distance >= 0)) return std::numeric_limits<double>::infinity();
  const int i0 = std::max(0, int(std::floor((x - max_distance - x0_) / cell_)));
  const int i1 = std::min(nx_ - 1, int(std::floor((x + max_distance - x0_) / cell_)));
  const int j0 = std::max(0, int(std::floor((y - max_distance - y0_) / cell_)));
  const int j1 = std::min(ny_ - 1, int(std::floor((y + max_distance - y0_) / cell_)));
  for (int j = j0; j <= j1; ++j) {
    for (int i = i0; i <= i1; ++i) {
      const double cx0 = x0_ + i * cell_, cy0 = y0_ + j * cell_;
      const double ex = std::max({0.0, cx0 - x, x - cx0 - cell_});
      const double ey = std::max({0.0, cy0 - y, y - cy0 - cell_});
      if (ex * ex + ey * ey > best2) continue;
      const double reach = std::sqrt(best2);
      const auto [b, e] = slice(at(i, j), float(z - reach), float(z + reach));
      for (const GridPoint* p = b; p != e; ++p) {
        const double d2 =
            (p->x - x) * (p->x - x) + (p->y - y) * (p->y - y) + (p->z - z) * (p->z - z);
        if (d2 <= best2) {
          best2 = d2;
          best = p;
        }
      }
    }
  }
  if (!best) return std::numeric_limits<double>::infinity();
  if (hit) *hit = *best;
  return std::sqrt(best2);
}

std::vector<GridPoint> voxelDownsample(const std::vector<GridPoint>& points, double voxel,
                                       float footprint) {
  struct Key {
    std::int64_t i, j, k;
    std::uint32_t n;
  };
  std::vector<Key> keys(points.size());
  for (std::size_t n = 0; n < points.size(); ++n) {
    const GridPoint& p = points[n];
    keys[n] = {std::int64_t(std::floor(p.x / voxel)), std::int64_t(std::floor(p.y / voxel)),
               std::int64_t(std::floor(p.z / voxel)), std::uint32_t(n)};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.i, a.j, a.k, a.n) < std::tie(b.i, b.j, b.k, b.n);
  });
  std::vector<GridPoint> out;
  for (std::size_t a = 0; a < keys.size();) {
    std::size_t b = a;
    double sx = 0, sy = 0, sz = 0;
    while (b < keys.size() && keys[b].i == keys[a].i && keys[b].j == keys[a].j &&
           keys[b].k == keys[a].k) {
      const GridPoint& p = points[keys[b].n];
      sx += p.x;
      sy += p.y;
      sz += p.z;
      ++b;
    }
    GridPoint q = points[keys[a].n];
    const double n = double(b - a);
    q.x = float(sx / n);
    q.y = float(sy / n);
    q.z = float(sz / n);
    q.footprint = footprint;
    out.push_back(q);
    a = b;
  }
  return out;
}

ScanBins::ScanBins(const LidarSpec& lidar)
    : firings(std::max(1, int(std::lround(360.0 / lidar.step)))), beams(std::max(1, lidar.beams)) {
  const double ring_gap = lidar.beams > 1 ? (lidar.fov_max - lidar.fov_min) / (lidar.beams - 1) : 1;
  bound.resize(beams + 1);
  for (int b = 0; b <= beams; ++b)
    bound[b] = std::tan((ringElevation(lidar, b) - ring_gap / 2) * kDeg);
  clear();
}

void ScanBins::clear() {
  r2.assign(std::size_t(firings) * beams, kInf);
  hit.assign(r2.size(), nullptr);
}

namespace {

// One cast: the sensor, the lidar and the levels, and the work on one cell of the grids.
class Caster {
 public:
  struct Near {
    double dmin, dmax;  // m, nearest and farthest horizontal distance of the cell's rectangle
    int i, j;
    int sector;  // the part of the turn its centre lies in (which thread casts it)
  };

  Caster(const std::vector<LevelOfDetail>& levels, const Pose& sensor, const LidarSpec& lidar,
         const std::vector<float>& shadow, const ScanBins& bins)
      : levels_(levels),
        layout_(*levels.front().grid),
        shadow_(shadow),
        bound_(bins.bound),
        px_(sensor.x),
        py_(sensor.y),
        pz_(sensor.z),
        sensor_yaw_(sensor.yaw),
        range_(lidar.range),
        range2_(lidar.range * lidar.range),
        min2_(lidar.min_range * lidar.min_range),
        front_(bins.bound.front()),
        back_(bins.bound.back()),
        front2_(front_ * front_ * (1 + kBandSlack)),
        back2_(back_ * back_ * (1 + kBandSlack)),
        band_test_(front_ < 0 && back_ > 0),
        firings_(bins.firings),
        beams_(bins.beams),
        rad_per_bin_(float(lidar.step * kDeg)),
        per_rad_(1.0f / float(lidar.step * kDeg)),
        yaw_(float(sensor.yaw)),
        cs_(layout_.cell()) {}

  // The cells within range that hold points, nearest first: what is near fills the bins that
  // cull what is behind.
  std::vector<Near> cells(int sectors) const {
    std::vector<Near> near;
    const double x0 = layout_.x0(), y0 = layout_.y0();
    const int i0 = std::max(0, int(std::floor((px_ - range_ - x0) / cs_)));
    const int i1 = std::min(layout_.nx() - 1, int(std::floor((px_ + range_ - x0) / cs_)));
    const int j0 = std::max(0, int(std::floor((py_ - range_ - y0) / cs_)));
    const int j1 = std::min(layout_.ny() - 1, int(std::floor((py_ + range_ - y0) / cs_)));
    for (int j = j0; j <= j1; ++j) {
      for (int i = i0; i <= i1; ++i) {
        const double cx0 = x0 + i * cs_, cy0 = y0 + j * cs_;
        const double ex = std::max({0.0, cx0 - px_, px_ - cx0 - cs_});
        const double ey = std::max({0.0, cy0 - py_, py_ - cy0 - cs_});
        const double dmin = std::sqrt(ex * ex + ey * ey);
        if (dmin > range_) continue;
        const PointGrid::Cell& c = levelFor(dmin).at(i, j);
        if (c.begin == c.end) continue;
        const double fx = std::max(std::fabs(cx0 - px_), std::fabs(cx0 + cs_ - px_));
        const double fy = std::max(std::fabs(cy0 - py_), std::fabs(cy0 + cs_ - py_));
        double az = std::atan2(cy0 + cs_ / 2 - py_, cx0 + cs_ / 2 - px_) + kPi;  // [0, 2 pi]
        const int sector = std::min(sectors - 1, int(az / (2 * kPi) * sectors));
        near.push_back({dmin, std::sqrt(fx * fx + fy * fy), i, j, sector});
      }
    }
    std::sort(near.begin(), near.end(), [](const Near& a, const Near& b) {
      return std::tie(a.dmin, a.j, a.i) < std::tie(b.dmin, b.j, b.i);
    });
    return near;
  }

  // Offers the cell's points within the field of view to `bins`, slab by slab of heights, each
  // slab skipped when every bin its points can reach holds something nearer than the cell.
  void cast(const Near& n, ScanBins& bins) const {
    const PointGrid& grid = levelFor(n.dmin);
    const PointGrid::Cell& c = grid.at(n.i, n.j);
    const double dmax = std::min(n.dmax, range_);
    // Heights within the rings' field of view somewhere in the cell.
    double z_lo = pz_ + std::min(n.dmin * front_, dmax * front_) - kBandMargin;
    double z_hi = pz_ + std::max(n.dmin * back_, dmax * back_) + kBandMargin;
    z_lo = std::max(z_lo, double(c.z_min));
    z_hi = std::min(z_hi, double(c.z_max));
    if (z_lo > z_hi) return;
    const auto [b, e] = grid.slice(c, float(z_lo), float(z_hi));
    if (b == e) return;
    if (!(n.dmin > cs_)) {
      offer(b, e, bins);
      return;
    }
    const double cx = layout_.x0() + (n.i + 0.5) * cs_, cy = layout_.y0() + (n.j + 0.5) * cs_;
    const double centre = std::atan2(cy - py_, cx - px_);
    double lo = 0, hi = 0;
    for (int corner = 0; corner < 4; ++corner) {
      const double qx = cx + ((corner & 1) ? 0.5 : -0.5) * cs_;
      const double qy = cy + ((corner & 2) ? 0.5 : -0.5) * cs_;
      const double d = wrapAngle(std::atan2(qy - py_, qx - px_) - centre);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    double body = wrapAngle(centre - sensor_yaw_);
    if (body < 0) body += 2 * kPi;
    const int spread = int(std::ceil(c.footprint / n.dmin / rad_per_bin_)) + 1;
    const int k_lo = int(std::floor((body + lo) / rad_per_bin_)) - spread;
    const int k_hi = int(std::floor((body + hi) / rad_per_bin_)) + spread;
    if (k_hi - k_lo + 1 >= firings_) {
      offer(b, e, bins);
      return;
    }
    const float closer = float(n.dmin * n.dmin * (1 - kCullMargin));
    const double shade = n.dmin * (1 - kCullMargin);
    for (const GridPoint* s = b; s != e;) {
      const GridPoint* t = std::lower_bound(s, e, s->z + float(kSlab),
                                            [](const GridPoint& p, float z) { return p.z < z; });
      const double s_lo = (s->z - pz_) / (s->z < pz_ ? n.dmin : dmax);
      const double s_hi = ((t - 1)->z - pz_) / ((t - 1)->z > pz_ ? n.dmin : dmax);
      const int r_lo = std::max(0, ringOf(s_lo) - 1);
      const int r_hi = std::min(beams_ - 1, ringOf(s_hi) + 1);
      bool closed = true;
      for (int k = k_lo; closed && k <= k_hi; ++k) {
        const int kw = wrapBin(k);
        if (!shadow_.empty() && shadow_[kw] < shade) continue;
        for (int r = r_lo; r <= r_hi; ++r)
          if (!(bins.r2[bins.bin(r, kw)] < closer)) {
            closed = false;
            break;
          }
      }
      if (!closed) offer(s, t, bins);
      s = t;
    }
  }

 private:
  const PointGrid& levelFor(double d) const {
    const LevelOfDetail* l = &levels_.front();
    for (const LevelOfDetail& c : levels_)
      if (c.grid && d >= c.from) l = &c;
    return *l->grid;
  }

  int ringOf(double slope) const {
    return int(std::upper_bound(bound_.begin(), bound_.end(), slope) - bound_.begin()) - 1;
  }

  // k within one turn of the bins.
  int wrapBin(int k) const { return k < 0 ? k + firings_ : k >= firings_ ? k - firings_ : k; }

  static void take(ScanBins& bins, std::size_t bin, float r2, const GridPoint* p) {
    const float held = bins.r2[bin];
    if (r2 < held || (r2 == held && bins.hit[bin] && p->id < bins.hit[bin]->id)) {
      bins.r2[bin] = r2;
      bins.hit[bin] = p;
    }
  }

  void offer(const GridPoint* b, const GridPoint* e, ScanBins& bins) const {
    const float two_pi = float(2 * kPi);
    for (const GridPoint* p = b; p != e; ++p) {
      const double dx = p->x - px_, dy = p->y - py_, dz = p->z - pz_;
      const double h2 = dx * dx + dy * dy, r2 = h2 + dz * dz;
      if (r2 > range2_ || r2 < min2_) continue;
      // Far outside the rings' field of view: no need for the exact test.
      if (band_test_ && dz * dz > h2 * (dz < 0 ? front2_ : back2_)) continue;
      const double h = std::sqrt(h2);
      const double slope = dz / h;
      if (!(slope >= front_ && slope < back_)) continue;
      const int ring = ringOf(slope);
      const float fr2 = float(r2);
      float quick = fastAtan2(float(dy), float(dx)) - yaw_;
      while (quick < 0) quick += two_pi;
      while (quick >= two_pi) quick -= two_pi;
      if (!(p->footprint > 0)) {
        // One firing direction. The quick azimuth is within one step of the exact one: a point
        // shadowed or farther than what all three candidate bins hold cannot take any of them.
        const int kq = std::min(int(quick * per_rad_), firings_ - 1);
        bool may = false;
        for (int dk = -1; dk <= 1 && !may; ++dk) {
          const int kw = wrapBin(kq + dk);
          may = (shadow_.empty() || h <= shadow_[kw]) && fr2 <= bins.r2[bins.bin(ring, kw)];
        }
        if (!may) continue;
        float az = std::atan2(float(dy), float(dx)) - yaw_;
        while (az < 0) az += two_pi;
        while (az >= two_pi) az -= two_pi;
        const int k = std::min(int(az / rad_per_bin_), firings_ - 1);
        if (!shadow_.empty() && h > shadow_[k]) continue;
        take(bins, bins.bin(ring, k), fr2, p);
        continue;
      }
      // A patch: every azimuth step its width spans (the quick azimuth is far more precise than
      // one step). Shifted by one turn so that truncation floors.
      const float half = std::min(float(kPi), p->footprint / float(h));
      const int k_lo = int((quick - half) * per_rad_ + float(firings_)) - firings_;
      const int k_hi = std::min(int((quick + half) * per_rad_), k_lo + firings_ - 1);
      for (int k = k_lo; k <= k_hi; ++k) {
        const int kw = wrapBin(k);
        if (!shadow_.empty() && h > shadow_[kw]) continue;
        take(bins, bins.bin(ring, kw), fr2, p);
      }
    }
  }

  const std::vector<LevelOfDetail>& levels_;
  const PointGrid& layout_;
  const std::vector<float>& shadow_;
  const std::vector<double>& bound_;
  const double px_, py_, pz_, sensor_yaw_, range_, range2_, min2_;
  const double front_, back_, front2_, back2_;
  const bool band_test_;
  const int firings_, beams_;
  const float rad_per_bin_, per_rad_, yaw_;
  const double cs_;
};

}  // namespace

void castNearest(const std::vector<LevelOfDetail>& levels, const Pose& sensor,
                 const LidarSpec& lidar, const std::vector<float>& shadow, ScanBins& bins,
                 int threads) {
  if (levels.empty() || !levels.front().grid || levels.front().grid->nx() == 0) return;
  threads = std::clamp(threads, 1, kMaxThreads);
  const Caster caster(levels, sensor, lidar, shadow, bins);
  // Several narrow sectors per thread, taken in turn, share the work out evenly.
  const std::vector<Caster::Near> near = caster.cells(threads * kSectorsPerThread);
  if (threads == 1) {
    for (const Caster::Near& n : near) caster.cast(n, bins);
    return;
  }
  // One copy of the bins per thread; the nearest of the copies is the result (the
  // same as one pass: each copy holds a part of the offers, so what it culls cannot win).
  std::vector<ScanBins> part(threads - 1, bins);
  const auto work = [&](int sector, ScanBins& mine) {  // sector: of the thread, mod threads
    for (const Caster::Near& n : near)
      if (n.sector % threads == sector) caster.cast(n, mine);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work, t, std::ref(part[t - 1]));
  work(0, bins);
  for (std::thread& t : pool) t.join();
  for (const ScanBins& other : part)
    for (std::size_t i = 0; i < bins.r2.size(); ++i) {
      const float r2 = other.r2[i];
      if (r2 < bins.r2[i] ||
          (r2 == bins.r2[i] && other.hit[i] && bins.hit[i] && other.hit[i]->id < bins.hit[i]->id)) {
        bins.r2[i] = r2;
        bins.hit[i] = other.hit[i];
      }
    }
}

}  // namespace arbolix_sim
