// The cluttered world: ground, tree models from single-tree scans, their placement with leans,
// saplings and dead branches, and the lidar over the result.
#include <arbolix_sim/scanned_world.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace arbolix_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kHectare = 10000.0;  // m^2
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bumps: three waves of these fractions of the longest wavelength.
constexpr double kWaveFractions[] = {1.0, 0.71, 0.53};
// Ray tracing over the ground: the ray is within kGroundHit of the ground where it meets it (m);
// the trace's steps are at least kMinGroundStep (m), at most kMaxGroundSteps of them, and a start
// from a neighbouring ray's range must converge within kNearBand times it.
constexpr double kGroundHit = 1e-3, kMinGroundStep = 0.02;
constexpr int kMaxGroundSteps = 200, kSecantSteps = 6;
constexpr double kSecantStart = 0.01, kNearBand = 1.5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The lidar's ground: one firing in kGroundStride traced; the others interpolated between two
// traced ones whose ranges differ by at most kGroundAgree of the shorter.
constexpr int kGroundStride = 4;
constexpr double kGroundAgree = 0.03;
constexpr double kMapMargin = 1.0;  // m of height map around the requested extent
// The flight's random streams are seeded seed * kSeedStride + stream; the ground's is this one.
constexpr std::uint32_t kSeedStride = 7919u, kTerrainStream = 4u;

// Stem circle search.
constexpr int kCircleTrials = 3000;
constexpr double kMinStem = 0.04, kMaxStem = 1.2;  // m, diameters tried
constexpr int kMinStemPoints = 10;
constexpr int kRefits = 3;
// Tree models: what lies near the z axis may be ground, the rest is the stem's surroundings.
constexpr double kGroundSearchRadius = 0.5;  // m, ground candidates lie farther from the z axis
constexpr double kGroundSearchBand = 1.0;    // m above the lowest point
constexpr double kBreastLow = 1.0, kBreastHigh = 1.6;  // m above the ground
// A model's point is bark when it lies within this factor of the stem's radius plus this margin.
constexpr double kBarkFactor = 1.3, kBarkMargin = 0.03;

// Clutter sampling: points every so many metres around thin stems and branches and along them,
// and the footprint (half width) they get for the lidar.
constexpr double kAround = 0.008, kAlongSapling = 0.02, kAlongBranch = 0.015;
constexpr float kSaplingFootprint = 0.005f, kBranchFootprint = 0.006f;
constexpr double kTreeFootprint = 0.4;     // times the model's spacing (and its horizontal scale)
constexpr double kSaplingTrunkGap = 0.05;  // m between a sapling and a trunk's bark at least
constexpr int kAttemptsPerSapling = 20;
constexpr int kBranchAttempts = 10;

// The lidar's coarser copies: from these distances (m), cubes of these sides (m). A firing
// direction spans 0.2 degrees: 1.4 cm at 4 m, 3.1 cm at 9 m, 6.3 cm at 18 m.
constexpr double kLevelFrom[] = {4.0, 9.0, 18.0};
constexpr double kLevelVoxel[] = {0.06, 0.12, 0.30};
constexpr double kLevelFootprint = 0.45;  // times the cube's side
constexpr double kGridCell = 1.0;         // m

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t k = std::min(v.size() - 1, std::size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

// Least-squares circle (x - a)^2 + (y - b)^2 = r^2 through the points, the algebraic fit on
// coordinates taken about their mean. False when the points are degenerate.
bool fitCircle(const std::vector<std::array<double, 2>>& xy, StemCircle* c) {
  if (xy.size() < 3) return false;
  double mx = 0, my = 0;
  for (const auto& p : xy) {
    mx += p[0];
    my += p[1];
  }
  mx /= double(xy.size());
  my /= double(xy.size());
  // Normal equations of [2u 2v 1] [a b c]' = u^2 + v^2.
  double m[3][4] = {};
  for (const auto& p : xy) {
    const double u = p[0] - mx, v = p[1] - my, row[3] = {2 * u, 2 * v, 1}, rhs = u * u + v * v;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += row[i] * row[j];
      m[i][3] += row[i] * rhs;
    }
  }
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    if (std::fabs(m[pivot][col]) < 1e-12) return false;
    std::swap(m[col], m[pivot]);
    for (int r = 0; r < 3; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int k = col; k < 4; ++k) m[r][k] -= f * m[col][k];
    }
  }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], k = m[2][3] / m[2][2];
  const double r2 = k + a * a + b * b;
  if (!(r2 > 0)) return false;
  c->x = a + mx;
  c->y = b + my;
  c->diameter = 2 * std::sqrt(r2);
  return true;
}

std::vector<std::array<double, 2>> onCircle(const std::vector<std::array<double, 2>>& xy,
                                            const StemCircle& c, double tolerance) {
  std::vector<std::array<double, 2>> out;
  for (const auto& p : xy)
    if (std::fabs(std::hypot(p[0] - c.x, p[1] - c.y) - c.diameter / 2) <= tolerance)
      out.push_back(p);
  return out;
}

// Horizontal distance from (px, py) to the segment from (ax, ay) to (bx, by).
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay, l2 = vx * vx + vy * vy;
  const double t = l2 > 0 ? std::clamp(((px - ax) * vx + (py - ay) * vy) / l2, 0.0, 1.0) : 0.0;
  return std::hypot(px - ax - t * vx, py - ay - t * vy);
}

}  // namespace

Terrain::Terrain(const TerrainSpec& shape, std::uint32_t seed, const Area& extent)
    : x0_(shape.x0), y0_(shape.y0) {
  const double rise = std::tan(std::clamp(shape.slope, 0.0, 89.0) * kDeg);
  gx_ = rise * std::cos(shape.direction * kDeg);
  gy_ = rise * std::sin(shape.direction * kDeg);
  gradient_ = rise;
  if (shape.bumps > 0 && shape.wavelength > 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0, 2 * kPi);
    for (const double f : kWaveFractions) {
      Wave w;
      const double k = 2 * kPi / (shape.wavelength * f), dir = angle(rng);
      w.kx = k * std::cos(dir);
      w.ky = k * std::sin(dir);
      w.phase = angle(rng);
      w.amplitude = shape.bumps / double(std::size(kWaveFractions));
      gradient_ += w.amplitude * k;
      waves_.push_back(w);
    }
  }
  if (flat()) return;
  map_x0_ = extent.x_min - kMapMargin;
  map_y0_ = extent.y_min - kMapMargin;
  map_nx_ = int(std::ceil((extent.x_max - extent.x_min + 2 * kMapMargin) / map_cell_)) + 1;
  map_ny_ = int(std::ceil((extent.y_max - extent.y_min + 2 * kMapMargin) / map_cell_)) + 1;
  map_.resize(std::size_t(map_nx_) * map_ny_);
  for (int j = 0; j < map_ny_; ++j)
    for (int i = 0; i < map_nx_; ++i)
      map_[std::size_t(j) * map_nx_ + i] =
          float(height(map_x0_ + i * map_cell_, map_y0_ + j * map_cell_));
  // The map's own gradient bound: within a cell the bilinear ground's gradient is a mix of its
  // edges' differences.
  double gx = 0, gy = 0;
  for (int j = 0; j < map_ny_; ++j)
    for (int i = 0; i < map_nx_; ++i) {
      const float* at = map_.data() + std::size_t(j) * map_nx_ + i;
      if (i + 1 < map_nx_) gx = std::max(gx, double(std::fabs(at[1] - at[0])));
      if (j + 1 < map_ny_) gy = std::max(gy, double(std::fabs(at[map_nx_] - at[0])));
    }
  map_gradient_ = std::min(gradient_, std::hypot(gx, gy) / map_cell_);
}

double Terrain::height(double x, double y) const {
  double h = gx_ * (x - x0_) + gy_ * (y - y0_);
  for (const Wave& w : waves_) h += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
  return h;
}

double Terrain::mapHeight(double x, double y) const {
  const double u = (x - map_x0_) / map_cell_, v = (y - map_y0_) / map_cell_;
  // Outside the map (or far enough out that the index would not fit an int): the exact height.
  if (!(u >= 0 && v >= 0 && u < map_nx_ - 1 && v < map_ny_ - 1)) return height(x, y);
  const int i = int(std::floor(u)), j = int(std::floor(v));
  const double fu = u - i, fv = v - j;
  const float* row = map_.data() + std::size_t(j) * map_nx_ + i;
  const double a = row[0] + fu * (row[1] - row[0]);
  const double b = row[map_nx_] + fu * (row[map_nx_ + 1] - row[map_nx_]);
  return a + fv * (b - a);
}

double Terrain::intersect(double x, double y, double z, const std::array<double, 3>& u,
                          double max_range, double near) const {
  const double horizontal = std::hypot(u[0], u[1]);
  if (flat()) {
    if (!(u[2] < 0) || z < 0) return kInf;
    const double r = z / -u[2];
    return r <= max_range ? r : kInf;
  }
  const auto gapAt = [&](double r) { return z + r * u[2] - mapHeight(x + r * u[0], y + r * u[1]); };
  const auto within = [&](double r) { return r <= max_range ? r : kInf; };
  // Secant steps on the ray's height over the ground from (r0, g0) and (r1, g1); NaN unless they
  // converge between lo and hi.
  const auto secant = [&](double r0, double g0, double r1, double g1, double lo, double hi) {
    for (int n = 0; n < kSecantSteps; ++n) {
      if (std::fabs(g1) < kGroundHit) return r1 >= lo && r1 <= hi ? r1 : kNaN;
      if (g1 == g0) break;
      const double r2 = r1 - g1 * (r1 - r0) / (g1 - g0);
      r0 = r1;
      g0 = g1;
      r1 = r2;
      g1 = gapAt(r1);
    }
    return kNaN;
  };
  if (near > 0 && std::isfinite(near)) {
    const double r = secant(near, gapAt(near), near * (1 + kSecantStart),
                            gapAt(near * (1 + kSecantStart)), near / kNearBand, near * kNearBand);
    if (!std::isnan(r)) return within(r);
  }
  // Sphere tracing: the gap between ray and ground closes at most at `closing` m per metre, so a
  // step of gap / closing cannot pass through the ground. Near the ground the steps have a least
  // length; once one passes through, regula falsi between its ends finds the crossing.
  const double closing = map_gradient_ * horizontal - u[2];
  if (!(closing > 0)) return kInf;
  double r = 0, gap = gapAt(0);
  if (gap < 0) return kInf;
  for (int n = 0; n < kMaxGroundSteps && r <= max_range; ++n) {
    if (gap < kGroundHit) return within(r);
    const double next = r + std::max(gap / closing, kMinGroundStep);
    const double g = gapAt(next);
    if (g < 0) {
      double a = r, ga = gap, b = next, gb = g, m = a;
      for (int k = 0; k < kSecantSteps; ++k) {
        m = a + (b - a) * ga / (ga - gb);
        const double gm = gapAt(m);
        if (std::fabs(gm) < kGroundHit) break;
        if (gm > 0) {
          a = m;
          ga = gm;
        } else {
          b = m;
          gb = gm;
        }
      }
      return within(m);
    }
    r = next;
    gap = g;
  }
  return kInf;
}

StemCircle fitStemCircle(const std::vector<std::array<double, 2>>& xy, double tolerance) {
  StemCircle best;
  if (xy.size() >= 3) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::size_t> pick(0, xy.size() - 1);
    for (int trial = 0; trial < kCircleTrials; ++trial) {
      const auto& a = xy[pick(rng)];
      const auto& b = xy[pick(rng)];
      const auto& c = xy[pick(rng)];
      // Circumcircle of a, b, c.
      const double bx = b[0] - a[0], by = b[1] - a[1], cx = c[0] - a[0], cy = c[1] - a[1];
      const double d = 2 * (bx * cy - by * cx);
      if (std::fabs(d) < 1e-12) continue;
      const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
      const double ux = (cy * b2 - by * c2) / d, uy = (bx * c2 - cx * b2) / d;
      StemCircle s{a[0] + ux, a[1] + uy, 2 * std::hypot(ux, uy), 0};
      if (s.diameter < kMinStem || s.diameter > kMaxStem) continue;
      for (const auto& p : xy)
        if (std::fabs(std::hypot(p[0] - s.x, p[1] - s.y) - s.diameter / 2) <= tolerance)
          ++s.inliers;
      if (s.inliers > best.inliers) best = s;
    }
  }
  if (best.inliers < kMinStemPoints)
    throw std::runtime_error("no stem circle among " + std::to_string(xy.size()) + " points");
  for (int n = 0; n < kRefits; ++n) {
    StemCircle refit;
    const auto on = onCircle(xy, best, tolerance);
    if (!fitCircle(on, &refit)) break;
    refit.inliers = int(onCircle(xy, refit, tolerance).size());
    if (refit.inliers < best.inliers) break;
    best = refit;
  }
  return best;
}

TreeModel makeTreeModel(const std::vector<Point>& scan, double voxel, double ground_cut) {
  if (scan.empty()) throw std::runtime_error("empty tree scan");
  float z_min = scan[0][2];
  for (const Point& p : scan) z_min = std::min(z_min, p[2]);
  std::vector<double> low;
  for (const Point& p : scan)
    if (std::hypot(p[0], p[1]) > kGroundSearchRadius && p[2] < z_min + kGroundSearchBand)
      low.push_back(p[2]);
  const double ground = low.empty() ? z_min : percentile(low, 0.02);
  std::vector<std::array<double, 2>> slice;
  for (const Point& p : scan) {
    const double h = p[2] - ground;
    if (h >= kBreastLow && h <= kBreastHigh) slice.push_back({p[0], p[1]});
  }
  const StemCircle stem = fitStemCircle(slice);
  std::vector<GridPoint> kept;
  for (const Point& p : scan) {
    const double h = p[2] - ground;
    if (h <= ground_cut) continue;
    GridPoint g;
    g.x = float(p[0] - stem.x);
    g.y = float(p[1] - stem.y);
    g.z = float(h);
    g.id = std::int32_t(kept.size());
    kept.push_back(g);
  }
  TreeModel m;
  m.diameter = stem.diameter;
  m.spacing = voxel;
  const double bark = kBarkFactor * stem.diameter / 2 + kBarkMargin;
  for (const GridPoint& g : voxel > 0 ? voxelDownsample(kept, voxel, 0) : kept) {
    m.points.push_back({g.x, g.y, g.z});
    m.kinds.push_back(std::hypot(g.x, g.y) <= bark ? Solid::trunk : Solid::branch);
    m.height = std::max(m.height, double(g.z));
  }
  return m;
}

Terrain flightTerrain(TerrainSpec& shape, std::uint32_t seed, const Area& area, double reach,
                      bool draw_direction) {
  shape.x0 = (area.x_min + area.x_max) / 2;
  shape.y0 = (area.y_min + area.y_max) / 2;
  std::mt19937 rng(seed * kSeedStride + kTerrainStream);
  if (draw_direction) shape.direction = std::uniform_real_distribution<double>(0, 360)(rng);
  return Terrain(
      shape, rng(),
      Area{area.x_min - reach, area.x_max + reach, area.y_min - reach, area.y_max + reach});
}

ScannedWorld buildScannedWorld(const ForestLayout& layout, const std::vector<TreeModel>& models,
                               const ClutterSpec& clutter, const Terrain& terrain) {
  if (models.empty()) throw std::invalid_argument("a scanned world needs a tree model");
  for (const TreeModel& m : models)
    if (!(m.diameter > 0)) throw std::invalid_argument("a tree model without a stem diameter");
  ScannedWorld w;
  w.trunks = generateForest(layout);
  // Its own generator: the trunks stay those of the generated world with the same layout.
  std::mt19937 rng(layout.seed * 2654435761u + 12345u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto between = [&](double lo, double hi) { return lo + (hi - lo) * unit(rng); };
  const auto cleared = [&](double x, double y, double z) {
    for (const auto& c : layout.keep_clear)
      if (std::hypot(x - c[0], y - c[1]) < clutter.clear_radius &&
          z < terrain.height(c[0], c[1]) + clutter.clear_height)
        return true;
    return false;
  };
  const auto add = [&](double x, double y, double z, float footprint, Solid kind) {
    if (cleared(x, y, z)) return;
    GridPoint g;
    g.x = float(x);
    g.y = float(y);
    g.z = float(z);
    g.footprint = footprint;
    g.id = std::int32_t(w.points.size());
    g.kind = kind;
    w.points.push_back(g);
  };

  const double max_lean = std::tan(std::clamp(clutter.max_tilt, 0.0, 89.0) * kDeg);
  for (Trunk& t : w.trunks) {
    const int model = std::min(int(unit(rng) * double(models.size())), int(models.size()) - 1);
    const double yaw = between(0, 2 * kPi);
    const double lean = std::tan(std::atan(max_lean) * unit(rng)), lean_az = between(0, 2 * kPi);
    const TreeModel& m = models[std::size_t(model)];
    t.base_z = terrain.height(t.x, t.y);
    t.lean_x = lean * std::cos(lean_az);
    t.lean_y = lean * std::sin(lean_az);
    t.height = m.height;
    w.models.push_back(model);
    w.yaws.push_back(yaw);
    const double scale = t.diameter / m.diameter, c = std::cos(yaw), s = std::sin(yaw);
    const float footprint = float(kTreeFootprint * m.spacing * std::max(1.0, scale));
    for (std::size_t i = 0; i < m.points.size(); ++i) {
      const Point& p = m.points[i];
      const double x = scale * (c * p[0] - s * p[1]), y = scale * (s * p[0] + c * p[1]);
      add(t.x + x + t.lean_x * p[2], t.y + y + t.lean_y * p[2], t.base_z + p[2], footprint,
          m.kinds[i]);
    }
  }

  for (const Trunk& t : w.trunks) {
    if (!(unit(rng) < clutter.branch_share)) continue;
    Branch b;
    const double up = between(clutter.branch_min_height, clutter.branch_max_height);
    b.length = between(clutter.branch_min_length, clutter.branch_max_length);
    b.diameter = between(clutter.branch_min_diameter, clutter.branch_max_diameter);
    const double ax = t.x + t.lean_x * up, ay = t.y + t.lean_y * up;
    bool ok = false;
    for (int attempt = 0; attempt < kBranchAttempts && !ok; ++attempt) {
      b.azimuth = between(0, 2 * kPi);
      b.x = ax + t.diameter / 2 * std::cos(b.azimuth);
      b.y = ay + t.diameter / 2 * std::sin(b.azimuth);
      ok = true;
      for (const auto& k : layout.keep_clear)
        if (segmentDistance(k[0], k[1], b.x, b.y, b.x + b.length * std::cos(b.azimuth),
                            b.y + b.length * std::sin(b.azimuth)) < clutter.clear_radius)
          ok = false;
    }
    if (!ok) continue;
    b.z = t.base_z + up;
    w.branches.push_back(b);
    const double ux = std::cos(b.azimuth), uy = std::sin(b.azimuth);
    const int around = std::max(4, int(std::ceil(kPi * b.diameter / kAround)));
    const int along = int(std::ceil(b.length / kAlongBranch));
    for (int i = 0; i <= along; ++i) {
      const double l = b.length * i / along;
      for (int k = 0; k < around; ++k) {
        const double a = 2 * kPi * k / around, r = b.diameter / 2;
        // Around the branch: across it horizontally (-uy, ux) and vertically.
        add(b.x + l * ux - r * std::cos(a) * uy, b.y + l * uy + r * std::cos(a) * ux,
            b.z + r * std::sin(a), kBranchFootprint, Solid::branch);
      }
    }
  }

  const Area& area = layout.area;
  const double area_m2 = (area.x_max - area.x_min) * (area.y_max - area.y_min);
  const long wanted = std::max(0L, std::lround(clutter.saplings * area_m2 / kHectare));
  for (long attempt = 0; attempt < wanted * kAttemptsPerSapling && long(w.saplings.size()) < wanted;
       ++attempt) {
    Sapling s;
    s.x = between(area.x_min, area.x_max);
    s.y = between(area.y_min, area.y_max);
    s.diameter = between(clutter.sapling_min_diameter, clutter.sapling_max_diameter);
    s.height = between(clutter.sapling_min_height, clutter.sapling_max_height);
    bool ok = true;
    for (const Trunk& t : w.trunks) {
      // The trunk's axis from the ground to the sapling's top, leaning.
      const double d =
          segmentDistance(s.x, s.y, t.x, t.y, t.x + t.lean_x * s.height, t.y + t.lean_y * s.height);
      if (d < (t.diameter + s.diameter) / 2 + kSaplingTrunkGap) ok = false;
    }
    for (const auto& k : layout.keep_clear)
      if (std::hypot(s.x - k[0], s.y - k[1]) < clutter.clear_radius + s.diameter / 2) ok = false;
    if (!ok) continue;
    s.base_z = terrain.height(s.x, s.y);
    w.saplings.push_back(s);
    const int around = std::max(6, int(std::ceil(kPi * s.diameter / kAround)));
    const int levels = int(std::ceil(s.height / kAlongSapling));
    for (int i = 0; i <= levels; ++i)
      for (int k = 0; k < around; ++k) {
        const double a = 2 * kPi * k / around;
        add(s.x + s.diameter / 2 * std::cos(a), s.y + s.diameter / 2 * std::sin(a),
            s.base_z + s.height * i / levels, kSaplingFootprint, Solid::sapling);
      }
  }
  return w;
}

ScannedCloud::ScannedCloud(std::vector<GridPoint> points, const Terrain& terrain)
    : terrain_(terrain) {
  std::vector<std::vector<GridPoint>> coarse;
  for (std::size_t l = 0; l < std::size(kLevelVoxel); ++l)
    coarse.push_back(
        voxelDownsample(points, kLevelVoxel[l], float(kLevelFootprint * kLevelVoxel[l])));
  levels_.emplace_back(std::move(points), kGridCell);
  from_.push_back(0);
  for (std::size_t l = 0; l < coarse.size(); ++l) {
    levels_.emplace_back(std::move(coarse[l]), levels_.front());
    from_.push_back(kLevelFrom[l]);
  }
}

std::vector<Point> ScannedCloud::scan(const Pose& sensor, const LidarSpec& lidar, std::mt19937& rng,
                                      int threads) const {
  ScanBins bins(lidar);
  const double step = lidar.step * kDeg;
  // Directions of the firings' centres in the world and in the body frame.
  std::vector<double> cos_az(bins.firings), sin_az(bins.firings), cos_body(bins.firings),
      sin_body(bins.firings);
  for (int k = 0; k < bins.firings; ++k) {
    cos_az[k] = std::cos(sensor.yaw + (k + 0.5) * step);
    sin_az[k] = std::sin(sensor.yaw + (k + 0.5) * step);
    cos_body[k] = std::cos((k + 0.5) * step);
    sin_body[k] = std::sin((k + 0.5) * step);
  }
  if (lidar.ground) {
    for (int b = 0; b < bins.beams; ++b) {
      const double e = ringElevation(lidar, b) * kDeg;
      const double ce = std::cos(e), se = std::sin(e);
      if (se >= terrain_.maxGradient() * ce) continue;  // never meets it
      // Every kGroundStride-th firing traced; those between interpolated where the ranges of
      // their traced neighbours agree (the ground is smooth), traced where they do not.
      std::vector<double> range(bins.firings + 1, kNaN);
      double near = kNaN;  // the previous traced range
      const auto trace = [&](int k) {
        const int kw = k % bins.firings;
        const double r =
            terrain_.intersect(sensor.x, sensor.y, sensor.z, {ce * cos_az[kw], ce * sin_az[kw], se},
                               lidar.range, near);
        near = std::isfinite(r) ? r : kNaN;
        return r;
      };
      for (int k = 0; k <= bins.firings; k += kGroundStride) range[k] = trace(k);
      for (int k0 = 0; k0 < bins.firings; k0 += kGroundStride) {
        const int k1 = std::min(k0 + kGroundStride, bins.firings);
        const double a = range[k0], c = range[k1];
        const bool smooth = std::isfinite(a) && std::isfinite(c) &&
                            std::fabs(a - c) <= kGroundAgree * std::min(a, c);
        const bool empty = !std::isfinite(a) && !std::isfinite(c);
        for (int k = k0 + 1; k < k1; ++k)
          range[k] = smooth ? a + (c - a) * (k - k0) / double(k1 - k0) : empty ? kInf : trace(k);
      }
      for (int k = 0; k < bins.firings; ++k) {
        const double r = range[k];
        if (r >= lidar.min_range && r <= lidar.range) bins.r2[bins.bin(b, k)] = float(r * r);
      }
    }
  }
  std::vector<LevelOfDetail> levels;
  for (std::size_t l = 0; l < levels_.size(); ++l) levels.push_back({&levels_[l], from_[l]});
  castNearest(levels, sensor, lidar, {}, bins, threads);

  std::vector<Point> out;
  std::normal_distribution<double> noise(0.0, lidar.noise > 0 ? lidar.noise : 1.0);
  for (int b = 0; b < bins.beams; ++b) {
    const double e = ringElevation(lidar, b) * kDeg;
    for (int k = 0; k < bins.firings; ++k) {
      const std::size_t i = bins.bin(b, k);
      if (!std::isfinite(bins.r2[i])) continue;
      double h, dz;
      if (const GridPoint* p = bins.hit[i]) {
        h = std::hypot(p->x - sensor.x, p->y - sensor.y);
        dz = p->z - sensor.z;
      } else {
        const double r = std::sqrt(double(bins.r2[i]));
        h = r * std::cos(e);
        dz = r * std::sin(e);
      }
      const double r = std::sqrt(h * h + dz * dz);
      const double f = lidar.noise > 0 && r > 0 ? (r + noise(rng)) / r : 1.0;
      out.push_back({float(h * cos_body[k] * f), float(h * sin_body[k] * f), float(dz * f)});
    }
  }
  return out;
}

}  // namespace arbolix_sim
