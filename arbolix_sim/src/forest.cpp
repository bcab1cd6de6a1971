// Forest world of the flight simulator: generation, trunk tables, clearances, the ray-cast and
// the plot-scan lidar, the tracker's set-point timeline, the vehicle that sits on it at a bounded
// speed and the body with inertia that follows it.
#include <arbolix_sim/forest.h>
#include <arbolix_sim/point_grid.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace arbolix_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr int kAttemptsPerTree = 200;  // rejection sampling budget of the hard-core pattern
constexpr double kHectare = 10000.0;   // m^2
constexpr double kMaxBodyStep = 0.01;  // s, longest integration step of the body's loops
constexpr double kMaxGainStep = 0.1;   // largest gain x step of the body's loops (stable, accurate)
constexpr double kStandCell = 1.0;     // m, grid cell of the plot scan's points
// The plot scan's coarser copies for the lidar: from these distances (m, beyond the detector's
// reach), one point per cube of these sides (m). A firing direction spans 4.2 cm at 12 m.
constexpr double kStandLevelFrom[] = {12.0, 24.0};
// Entry l goes with kStandLevelFrom[l]: the StandCloud constructor builds one copy per side here,
// and scan() reads its starting distance by the same index. Both arrays must keep the same length.
constexpr double kStandLevelVoxel[] = {0.10, 0.25};

double sq(double v) { return v * v; }

}  // namespace

// Result in (-pi, pi]. fmod keeps the sign of its argument, so values of zero or less are lifted
// by one turn before pi is taken off again. 3pi/2 becomes pi/2 after fmod and ends as -pi/2; -pi
// becomes 0, then 2pi, and ends as +pi.
double wrapAngle(double a) {
  a = std::fmod(a + kPi, 2 * kPi);
  if (a <= 0) a += 2 * kPi;
  return a - kPi;
}

// Draws uniform positions and rejects those too close to a cleared spot or to an accepted trunk.
// Density is per hectare: 400 over 20 m x 30 m asks for 24 trunks. The result may hold fewer than
// asked for when the area is too crowded for the attempt budget.
std::vector<Trunk> generateForest(const ForestLayout& layout) {
  const Area& a = layout.area;
  const double area_m2 = (a.x_max - a.x_min) * (a.y_max - a.y_min);
  const long wanted = std::lround(layout.density * area_m2 / kHectare);
  std::mt19937 rng(layout.seed);
  std::uniform_real_distribution<double> ux(a.x_min, a.x_max), uy(a.y_min, a.y_max);
  std::normal_distribution<double> nd(layout.mean_diameter, layout.sd_diameter);
  std::vector<Trunk> out;
  for (long attempt = 0; attempt < wanted * kAttemptsPerTree && long(out.size()) < wanted;
       ++attempt) {
    Trunk t;
    t.x = ux(rng);
    t.y = uy(rng);
    // Diameters outside the limits are set to the limit, not redrawn, so the tails of the
    // distribution pile up there. The minimum must not exceed the maximum.
    t.diameter = std::clamp(nd(rng), layout.min_diameter, layout.max_diameter);
    t.height = layout.height;
    bool ok = true;
    // The clear radius is measured to the bark, hence the added trunk radius; the spacing between
    // trunks below is measured from centre to centre.
    for (const auto& c : layout.keep_clear)
      if (std::hypot(t.x - c[0], t.y - c[1]) < layout.clear_radius + t.diameter / 2) ok = false;
    for (const auto& o : out)
      if (ok && std::hypot(t.x - o.x, t.y - o.y) < layout.min_spacing) ok = false;
    if (ok) out.push_back(t);
  }
  return out;
}

// Expects x, y and diameter per line, with text after # ignored and further columns left unread.
// One malformed line throws, and the rows read before it are lost with it.
std::vector<Trunk> readTrunkTable(std::istream& in, double height) {
  std::vector<Trunk> out;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the number in the error matches the
    // line in the file.
    ++n;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream ls(line);
    Trunk t;
    t.height = height;
    if (!(ls >> t.x >> t.y >> t.diameter))
      throw std::runtime_error("trunk table line " + std::to_string(n) + ": want x y diameter");
    out.push_back(t);
  }
  return out;
}

// Lays copies of the plot from the area's lower corner, each shifted by whole pitches: with x from
// 0 to 30 and a pitch of 10 the offsets are 0, 10 and 20. Trunks beyond the limits are cut. Both
// pitches must be positive, or the loops do not end.
std::vector<Trunk> tileTrunks(const std::vector<Trunk>& plot, const TilePitch& pitch,
                              const Area& area) {
  std::vector<Trunk> out;
  for (double ox = area.x_min; ox < area.x_max; ox += pitch.x)
    for (double oy = area.y_min; oy < area.y_max; oy += pitch.y)
      for (Trunk t : plot) {
        t.x += ox;
        t.y += oy;
        if (t.x >= area.x_min && t.x <= area.x_max && t.y >= area.y_min && t.y <= area.y_max)
          out.push_back(t);
      }
  return out;
}

// Horizontal gap between the vehicle's circle and the closest bark, negative on overlap. A trunk
// at the origin, 0.3 m thick and leaning 0.1 along x, has its axis at x = 0.5 at 5 m up; a vehicle
// of radius 0.35 at x = 2 is then 1.0 m clear. Without a trunk in reach of its height the result
// is infinity and nearest is -1.
double clearance(const std::vector<Trunk>& trunks, const Pose& p, double radius, int* nearest) {
  double best = std::numeric_limits<double>::infinity();
  int best_i = -1;
  for (std::size_t i = 0; i < trunks.size(); ++i) {
    const Trunk& t = trunks[i];
    if (p.z - radius > t.base_z + t.height) continue;
    // The axis at the vehicle's height (at the base below it).
    const double up = std::clamp(p.z - t.base_z, 0.0, t.height);
    const double c =
        std::hypot(p.x - t.x - t.lean_x * up, p.y - t.y - t.lean_y * up) - t.diameter / 2 - radius;
    if (c < best) {
      best = c;
      best_i = int(i);
    }
  }
  if (nearest) *nearest = best_i;
  return best;
}

// The first ring lies on fov_min and the last on fov_max, hence beams - 1: 16 rings from -15 to 15
// degrees are 2 degrees apart, and ring 3 is at -9. A single ring takes the middle, which also
// avoids dividing by zero.
double ringElevation(const LidarSpec& lidar, int ring) {
  if (lidar.beams <= 1) return 0.5 * (lidar.fov_min + lidar.fov_max);
  return lidar.fov_min + (lidar.fov_max - lidar.fov_min) * ring / (lidar.beams - 1);
}

// Intersects one horizontal ray per azimuth with the trunk circles, then reuses that distance for
// the whole column of rings, which works because trunks are treated as upright cylinders standing
// on z = 0. Points come out in the body frame, which is turned by yaw alone.
std::vector<Point> castScan(const std::vector<Trunk>& trunks, const Pose& pose,
                            const LidarSpec& lidar, std::mt19937& rng) {
  struct Near {
    double dx, dy, r2, height;
  };
  std::vector<Near> near;
  for (const Trunk& t : trunks) {
    const double dx = t.x - pose.x, dy = t.y - pose.y;
    if (std::hypot(dx, dy) - t.diameter / 2 <= lidar.range)
      near.push_back({dx, dy, sq(t.diameter / 2), t.height});
  }
  std::vector<double> tan_e(lidar.beams), cos_e(lidar.beams), sin_e(lidar.beams);
  for (int b = 0; b < lidar.beams; ++b) {
    const double e = ringElevation(lidar, b) * kDeg;
    tan_e[b] = std::tan(e);
    cos_e[b] = std::cos(e);
    sin_e[b] = std::sin(e);
  }
  // A normal distribution needs a positive deviation, so 1.0 fills in when noise is off; no value
  // is drawn from it then.
  std::normal_distribution<double> noise(0.0, lidar.noise > 0 ? lidar.noise : 1.0);
  const int firings = int(std::lround(360.0 / lidar.step));
  std::vector<Point> out;
  out.reserve(std::size_t(firings) * lidar.beams / 2);
  for (int k = 0; k < firings; ++k) {
    const double az = k * lidar.step * kDeg;  // body frame
    const double ux = std::cos(pose.yaw + az), uy = std::sin(pose.yaw + az);
    // Nearest entry of the horizontal ray into a trunk circle.
    double hit = std::numeric_limits<double>::infinity();
    double hit_height = 0;
    for (const Near& n : near) {
      // b is the distance along the ray to the point nearest the trunk's centre, disc the squared
      // half chord. With the centre 5 m ahead and 0.12 m aside and a radius of 0.2 m, disc is
      // 0.0256 and the entry lies at 5 - 0.16 = 4.84 m.
      const double b = n.dx * ux + n.dy * uy;
      if (b <= 0) continue;
      const double disc = b * b - (n.dx * n.dx + n.dy * n.dy - n.r2);
      if (disc < 0) continue;
      const double t = b - std::sqrt(disc);
      // A negative t means the ray starts inside the circle; such a trunk gives no hit.
      if (t > 0 && t < hit) {
        hit = t;
        hit_height = n.height;
      }
    }
    const double ca = std::cos(az), sa = std::sin(az);
    for (int b = 0; b < lidar.beams; ++b) {
      double horiz = std::numeric_limits<double>::infinity();
      const double z_hit = pose.z + hit * tan_e[b];
      if (std::isfinite(hit) && z_hit >= 0 && z_hit <= hit_height) horiz = hit;
      // Flat ground at z = 0: from 1.5 m up, a ring at -10 degrees meets it 8.51 m away
      // horizontally, which is 8.64 m along the beam. A trunk in front of that point wins.
      if (lidar.ground && tan_e[b] < 0) horiz = std::min(horiz, pose.z / -tan_e[b]);
      if (!std::isfinite(horiz)) continue;
      double r = horiz / cos_e[b];
      // The limits apply to the distance along the beam before noise, so a noisy return can end
      // slightly outside them.
      if (r > lidar.range || r < lidar.min_range) continue;
      if (lidar.noise > 0) r += noise(rng);
      out.push_back({float(r * cos_e[b] * ca), float(r * cos_e[b] * sa), float(r * sin_e[b])});
    }
  }
  return out;
}

// Uses the same offsets and limits as tileTrunks, so points and trunks of one plot stay aligned
// when both get the same pitch and area. The output order, copy by copy, becomes the point ids of
// StandCloud.
std::vector<Point> tilePoints(const std::vector<Point>& plot, const TilePitch& pitch,
                              const Area& area) {
  std::vector<Point> out;
  for (double ox = area.x_min; ox < area.x_max; ox += pitch.x)
    for (double oy = area.y_min; oy < area.y_max; oy += pitch.y)
      for (const Point& p : plot) {
        const double x = p[0] + ox, y = p[1] + oy;
        if (x >= area.x_min && x <= area.x_max && y >= area.y_min && y <= area.y_max)
          out.push_back({float(x), float(y), p[2]});
      }
  return out;
}

// Tiles the plot once and indexes it at full density. The coarse copies are made from that grid,
// so it has to be built first.
StandCloud::StandCloud(const std::vector<Point>& points, const TilePitch& pitch, const Area& area) {
  const std::vector<Point> world = tilePoints(points, pitch, area);
  std::vector<GridPoint> grid(world.size());
  for (std::size_t i = 0; i < world.size(); ++i) {
    grid[i].x = world[i][0];
    grid[i].y = world[i][1];
    grid[i].z = world[i][2];
    grid[i].id = std::int32_t(i);
    grid[i].kind = Solid::scan;
  }
  grid_ = std::make_unique<PointGrid>(std::move(grid), kStandCell);
  // Farther away, where a firing direction spans more than the scan's spacing, coarser copies.
  for (std::size_t l = 0; l < std::size(kStandLevelVoxel); ++l)
    coarse_.push_back(std::make_unique<PointGrid>(
        voxelDownsample(grid_->points(), kStandLevelVoxel[l], 0), *grid_));
}

// Defined here because deleting a PointGrid through unique_ptr needs the complete type, which
// point_grid.h provides.
StandCloud::~StandCloud() = default;

std::size_t StandCloud::size() const { return grid_->size(); }

// Finds the hits in world coordinates through castNearest, then turns them into the body frame.
// The noise is drawn afterwards in this thread, in the order of the bins, so the worker threads do
// not touch rng.
std::vector<Point> StandCloud::scan(const Pose& pose, const LidarSpec& lidar,
                                    const std::vector<Trunk>& trunks, std::mt19937& rng,
                                    int threads) const {
  const int firings = int(std::lround(360.0 / lidar.step));
  // Shadow of the stems: per azimuth bin, the distance of the nearest trunk centre covering it.
  std::vector<float> shadow(firings, std::numeric_limits<float>::infinity());
  for (const Trunk& t : trunks) {
    const double dx = t.x - pose.x, dy = t.y - pose.y, d = std::hypot(dx, dy);
    const double r = t.diameter / 2;
    // Inside a stem r / d would exceed 1 and asin would have no value, so that trunk casts no
    // shadow.
    if (d - r > lidar.range || d <= r) continue;
    const double az = wrapAngle(std::atan2(dy, dx) - pose.yaw) / kDeg;
    const double half = std::asin(r / d) / kDeg;
    // A trunk 0.4 m thick at 10 m spans 1.15 degrees to each side; dead ahead with a step of 0.2
    // degrees it covers bins -6 to 5.
    const int lo = int(std::floor((az - half) / lidar.step)),
              hi = int(std::floor((az + half) / lidar.step));
    for (int k = lo; k <= hi; ++k) {
      // The remainder of a negative number is negative in C++, so one turn is added before the
      // second remainder: with 1800 firings, bin -6 becomes 1794.
      float& s = shadow[((k % firings) + firings) % firings];
      s = std::min(s, float(d));
    }
  }
  // Nearest point per firing direction (ring x azimuth bin); ties go to the earlier tiled point.
  ScanBins bins(lidar);
  std::vector<LevelOfDetail> levels = {{grid_.get(), 0.0}};
  for (std::size_t l = 0; l < coarse_.size(); ++l)
    levels.push_back({coarse_[l].get(), kStandLevelFrom[l]});
  castNearest(levels, pose, lidar, shadow, bins, threads);
  std::vector<Point> out;
  std::normal_distribution<double> noise(0.0, lidar.noise > 0 ? lidar.noise : 1.0);
  const double cy = std::cos(-pose.yaw), sy = std::sin(-pose.yaw);
  for (const GridPoint* p : bins.hit) {
    if (!p) continue;
    const double dx = p->x - pose.x, dy = p->y - pose.y, dz = p->z - pose.z;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Scaling the whole vector moves the point along its beam and keeps the direction: 0.02 m of
    // noise at 10 m gives a factor of 1.002.
    const double f = lidar.noise > 0 ? (r + noise(rng)) / r : 1.0;
    out.push_back({float((cy * dx - sy * dy) * f), float((sy * dx + cy * dy) * f), float(dz * f)});
  }
  return out;
}

// Reads the header up to DATA and finds x, y and z by name, so their columns may stand in any
// order among others. Rows with too few or unreadable numbers are skipped; a missing field or a
// non-ASCII body throws.
std::vector<Point> readAsciiPcd(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string line;
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "FIELDS") {
      for (std::string f; ls >> f;) fields.push_back(f);
    } else if (key == "DATA") {
      std::string kind;
      ls >> kind;
      if (kind != "ascii") throw std::runtime_error(path + ": only ASCII PCD files are read");
      break;
    }
  }
  const auto col = [&](const std::string& name) {
    const auto it = std::find(fields.begin(), fields.end(), name);
    if (it == fields.end()) throw std::runtime_error(path + ": no field " + name);
    return std::size_t(it - fields.begin());
  };
  const std::size_t cx = col("x"), cy = col("y"), cz = col("z");
  std::vector<Point> out;
  std::vector<double> v(fields.size());
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    bool ok = true;
    for (auto& x : v) ok = ok && bool(ls >> x);
    if (ok) out.push_back({float(v[cx]), float(v[cy]), float(v[cz])});
  }
  return out;
}

// Returns just the added bark, for stems that reach past the bounding box of the points. Trunks
// must be in the points' coordinates, and heights start at z = 0, so the points should be levelled
// first. A radius of 0.15 m with a step of 0.02 m gives 48 columns around the stem.
std::vector<Point> completeCutStems(const std::vector<Point>& points,
                                    const std::vector<Trunk>& plot_trunks, double top,
                                    double step) {
  std::vector<Point> out;
  if (points.empty() || !(step > 0)) return out;
  float x0 = points[0][0], x1 = x0, y0 = points[0][1], y1 = y0;
  for (const Point& p : points) {
    x0 = std::min(x0, p[0]);
    x1 = std::max(x1, p[0]);
    y0 = std::min(y0, p[1]);
    y1 = std::max(y1, p[1]);
  }
  const auto inside = [&](double x, double y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
  for (const Trunk& t : plot_trunks) {
    const double r = t.diameter / 2;
    // A stem whose enclosing square lies within the box was not cut and needs nothing.
    if (inside(t.x - r, t.y - r) && inside(t.x + r, t.y + r)) continue;
    const int around = std::max(8, int(std::ceil(2 * kPi * r / step)));
    const double z_top = std::min(top, t.height);
    for (int k = 0; k < around; ++k) {
      const double a = 2 * kPi * k / around;
      const double x = t.x + r * std::cos(a), y = t.y + r * std::sin(a);
      if (inside(x, y)) continue;
      for (double z = 0; z <= z_top; z += step) out.push_back({float(x), float(y), float(z)});
    }
  }
  return out;
}

// Shifts the whole cloud by one height, so slopes inside it remain. The ground is the median over
// 1 m cells of each cell's low 2 % height: the percentile resists stray low points, the median
// resists cells that hold little ground.
void levelGround(std::vector<Point>& points) {
  std::map<std::pair<int, int>, std::vector<float>> cells;
  for (const Point& p : points)
    cells[{int(std::floor(p[0])), int(std::floor(p[1]))}].push_back(p[2]);
  std::vector<float> lows;
  for (auto& [key, zs] : cells) {
    // Index 10 for 500 points; below 50 points it is 0, the lowest one.
    const std::size_t k = zs.size() * 2 / 100;
    std::nth_element(zs.begin(), zs.begin() + k, zs.end());
    lows.push_back(zs[k]);
  }
  if (lows.empty()) return;
  std::nth_element(lows.begin(), lows.begin() + lows.size() / 2, lows.end());
  const float ground = lows[lows.size() / 2];
  for (Point& p : points) p[2] -= ground;
}

// Compares each point with the low 2 % height of its own cell, so unlike levelGround it follows
// uneven ground. The points returned keep their original heights.
std::vector<Point> aboveLocalGround(const std::vector<Point>& points, double above, double cell) {
  std::map<std::pair<int, int>, std::vector<float>> cells;
  const auto key = [&](const Point& p) {
    return std::make_pair(int(std::floor(p[0] / cell)), int(std::floor(p[1] / cell)));
  };
  for (const Point& p : points) cells[key(p)].push_back(p[2]);
  std::map<std::pair<int, int>, float> ground;
  for (auto& [k, zs] : cells) {
    const std::size_t n = zs.size() * 2 / 100;
    std::nth_element(zs.begin(), zs.begin() + n, zs.end());
    ground[k] = zs[n];
  }
  std::vector<Point> out;
  for (const Point& p : points)
    if (p[2] - ground[key(p)] > above) out.push_back(p);
  return out;
}

// The first point is due one period after t0, not at t0; the first segment leads there from the
// starting pose. The period must be positive.
Timeline::Timeline(double t0, const Pose& from, std::vector<Pose> points, double period)
    : t0_(t0), period_(period), from_(from), points_(std::move(points)) {}

// With t0 = 10 and a period of 0.2, t = 10.5 gives s = 2.5: halfway between points_[1] and
// points_[2]. Before the start the starting pose holds, after the end the last point.
Pose Timeline::at(double t) const {
  if (points_.empty()) return from_;
  const double s = (t - t0_) / period_;
  if (s <= 0) return from_;
  const std::size_t i = std::size_t(std::floor(s));
  if (i >= points_.size()) return points_.back();
  const Pose& a = i == 0 ? from_ : points_[i - 1];
  const Pose& b = points_[i];
  const double f = s - double(i);
  Pose p;
  p.x = a.x + f * (b.x - a.x);
  p.y = a.y + f * (b.y - a.y);
  p.z = a.z + f * (b.z - a.z);
  // Wrapping the difference turns the short way: from 170 to -170 degrees it goes 20 degrees
  // through 180, not 340 back.
  p.yaw = wrapAngle(a.yaw + f * wrapAngle(b.yaw - a.yaw));
  return p;
}

// Velocity of the current segment, constant along it and zero outside the timeline. Body::step
// takes it as feed-forward so that the body need not build up a position error to keep moving.
Rate Timeline::rate(double t) const {
  const double s = (t - t0_) / period_;
  if (points_.empty() || s < 0) return Rate();
  const std::size_t i = std::size_t(std::floor(s));
  if (i >= points_.size()) return Rate();
  const Pose& a = i == 0 ? from_ : points_[i - 1];
  const Pose& b = points_[i];
  return {(b.x - a.x) / period_, (b.y - a.y) / period_, (b.z - a.z) / period_,
          wrapAngle(b.yaw - a.yaw) / period_};
}

// The small tolerance absorbs rounding in the division. An empty timeline is done from t0 on.
bool Timeline::done(double t) const { return (t - t0_) / period_ >= double(points_.size()) - 1e-9; }

// Bounds the translation alone; yaw is taken over at once. At 2 m/s and a dt of 0.01 s the reach
// is 0.02 m, so a set-point 5 m away is approached by a factor of 0.004 in this call.
Pose followSetPoint(const Pose& vehicle, const Pose& set_point, double max_speed, double dt) {
  if (!(dt > 0) || !std::isfinite(dt)) return vehicle;
  const double dx = set_point.x - vehicle.x, dy = set_point.y - vehicle.y,
               dz = set_point.z - vehicle.z;
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double reach = max_speed * dt;
  // Within reach (and for anything not finite) the set-point itself, bit for bit.
  if (!(distance > reach)) return set_point;
  const double f = reach / distance;
  return {vehicle.x + f * dx, vehicle.y + f * dy, vehicle.z + f * dz, set_point.yaw};
}

// Body::step divides by the largest gain and scales by the limits, so zero, negative, infinite and
// NaN values are rejected before a Body exists.
void checkBodyDynamics(const BodyDynamics& dynamics) {
  const std::pair<const char*, double> values[] = {
      {"max_speed", dynamics.max_speed},         {"max_acceleration", dynamics.max_acceleration},
      {"max_yaw_rate", dynamics.max_yaw_rate},   {"position_gain", dynamics.position_gain},
      {"velocity_gain", dynamics.velocity_gain}, {"yaw_gain", dynamics.yaw_gain}};
  for (const auto& [name, v] : values)
    if (!(std::isfinite(v) && v > 0))
      throw std::invalid_argument(std::string("inertia: ") + name + " must be finite and positive");
}

Body::Body(const Pose& start, const BodyDynamics& dynamics) : dynamics_(dynamics), pose_(start) {
  checkBodyDynamics(dynamics);
}

// Position error plus feed-forward gives a commanded velocity, whose error gives an acceleration;
// each is limited before use. Target and rate stay fixed over all sub-steps.
void Body::step(const Pose& target, const Rate& rate, double dt) {
  if (!(dt > 0) || !std::isfinite(dt)) return;
  // The loops are integrated explicitly; sub-steps keep every gain x step at most 0.1.
  const double gain =
      std::max({dynamics_.position_gain, dynamics_.velocity_gain, dynamics_.yaw_gain});
  // For a dt of 0.01 s and a largest gain of 20 the step may be 0.005 s at most, so n is 2.
  const int n = int(std::ceil(dt / std::min(kMaxBodyStep, kMaxGainStep / gain)));
  const double h = dt / n;
  // Shortens the vector and keeps its direction, which limiting each axis would not: (3, 4, 0)
  // with a maximum of 2 becomes (1.2, 1.6, 0).
  const auto limit = [](double& x, double& y, double& z, double max) {
    const double norm = std::sqrt(x * x + y * y + z * z);
    if (norm > max) {
      const double f = max / norm;
      x *= f;
      y *= f;
      z *= f;
    }
  };
  for (int k = 0; k < n; ++k) {
    double cx = rate.vx + dynamics_.position_gain * (target.x - pose_.x);
    double cy = rate.vy + dynamics_.position_gain * (target.y - pose_.y);
    double cz = rate.vz + dynamics_.position_gain * (target.z - pose_.z);
    limit(cx, cy, cz, dynamics_.max_speed);
    double ax = dynamics_.velocity_gain * (cx - velocity_.vx);
    double ay = dynamics_.velocity_gain * (cy - velocity_.vy);
    double az = dynamics_.velocity_gain * (cz - velocity_.vz);
    limit(ax, ay, az, dynamics_.max_acceleration);
    velocity_.vx += ax * h;
    velocity_.vy += ay * h;
    velocity_.vz += az * h;
    limit(velocity_.vx, velocity_.vy, velocity_.vz, dynamics_.max_speed);
    // Uses the velocity just updated, so the order of these two updates matters to the
    // integration.
    pose_.x += velocity_.vx * h;
    pose_.y += velocity_.vy * h;
    pose_.z += velocity_.vz * h;
    const double w = rate.yaw + dynamics_.yaw_gain * wrapAngle(target.yaw - pose_.yaw);
    // Yaw has a rate limit but no acceleration limit: the commanded rate takes effect at once.
    velocity_.yaw = std::clamp(w, -dynamics_.max_yaw_rate, dynamics_.max_yaw_rate);
    pose_.yaw = wrapAngle(pose_.yaw + velocity_.yaw * h);
  }
}

}  // namespace arbolix_sim
