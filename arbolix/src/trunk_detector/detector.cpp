// The trunk detector's core (see detector.h).
#include <arbolix/trunk_detector/detector.h>

#include <arbolix/stemfit.h>
#include <arbolix/trunk_detector/cloud.h>
#include <arbolix/voxel_key.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace arbolix {

namespace {

// libstemfit reads two process-wide globals: every call, from any detector, goes through here.
std::mutex& stemfitMutex() {
  static std::mutex m;
  return m;
}

// Cube index of a coordinate; coordinates too large for an index share the outermost cube.
int64_t cubeIndex(float v, double leaf) {
  const double i = std::floor(double(v) / leaf);
  const double limit = 4e18;
  return int64_t(std::max(-limit, std::min(limit, i)));
}

// Relative margin of the squared-distance tests below: far wider than the rounding of a sum of
// two squares (about 1e-16) or of a float hypot (about 6e-8), far narrower than any band.
constexpr double kSquareMargin = 1e-6;

// A test lo <= hypot(x, y) <= hi on squared distances. Points whose squared distance lies within
// kSquareMargin of a limit's square, and any NaN, are decided by the exact hypot the test stands
// for, so the outcome is that test's for every point. A limit at or below 0 (or a NaN limit)
// takes the exact path for the points it decides.
class HorizontalRange {
 public:
  HorizontalRange(double lo, double hi) : lo_(lo), hi_(hi) {
    const double inf = std::numeric_limits<double>::infinity();
    if (lo > 0) {
      lo_in_ = lo * lo * (1 + kSquareMargin);
      lo_out_ = lo * lo * (1 - kSquareMargin);
    } else if (lo <= 0) {
      lo_in_ = lo_out_ = -inf;
    }
    if (hi > 0) {
      hi_in_ = hi * hi * (1 - kSquareMargin);
      hi_out_ = hi * hi * (1 + kSquareMargin);
    } else if (hi < 0) {
      hi_in_ = hi_out_ = -inf;
    }
  }

  // Inside the range for the horizontal distance in double, hypot(double(x), double(y)).
  bool holds(float x, float y) const {
    const double d2 = double(x) * double(x) + double(y) * double(y);
    if (d2 >= lo_in_ && d2 <= hi_in_) return true;
    if (d2 < lo_out_ || d2 > hi_out_) return false;
    const double h = std::hypot(double(x), double(y));
    return h >= lo_ && h <= hi_;
  }

  // Inside the range for the horizontal distance in float, std::hypot(x, y) (upper limit only).
  bool holdsFloat(float x, float y) const {
    const double d2 = double(x) * double(x) + double(y) * double(y);
    if (d2 <= hi_in_) return true;
    if (d2 > hi_out_) return false;
    return std::hypot(x, y) <= hi_;
  }

 private:
  double lo_, hi_;
  // Squared distances at or between the *_in limits pass, beyond the *_out limits fail; NaN
  // limits leave every point to the exact test.
  double lo_in_ = std::numeric_limits<double>::quiet_NaN(), lo_out_ = lo_in_;
  double hi_in_ = lo_in_, hi_out_ = lo_in_;
};

// levelPoint written out on floats in Eigen's own order (q v q* as v + w uv + u x uv with
// uv = 2 (u x v), then the offset), so that it is inlined into the loops over a scan and gives
// levelPoint's bits. The level height can be taken alone: most returns of a scan leave the band
// on it.
class LevelMove {
 public:
  explicit LevelMove(const SensorPose& pose)
      : qw_(pose.attitude.w()),
        qx_(pose.attitude.x()),
        qy_(pose.attitude.y()),
        qz_(pose.attitude.z()),
        ox_(pose.offset.x()),
        oy_(pose.offset.y()),
        oz_(pose.offset.z()) {}

  // The first half of the move: uv = 2 (u x v).
  struct Half {
    float x, y, z;
  };
  Half half(float x, float y, float z) const {
    Half uv{qy_ * z - qz_ * y, qz_ * x - qx_ * z, qx_ * y - qy_ * x};
    uv.x += uv.x;
    uv.y += uv.y;
    uv.z += uv.z;
    return uv;
  }
  // The level coordinates of (x, y, z), given its half().
  float levelZ(const Half& uv, float z) const {
    return z + qw_ * uv.z + (qx_ * uv.y - qy_ * uv.x) + oz_;
  }
  float levelX(const Half& uv, float x) const {
    return x + qw_ * uv.x + (qy_ * uv.z - qz_ * uv.y) + ox_;
  }
  float levelY(const Half& uv, float y) const {
    return y + qw_ * uv.y + (qz_ * uv.x - qx_ * uv.z) + oy_;
  }

 private:
  friend struct PointBlock;
  float qw_, qx_, qy_, qz_, ox_, oy_, oz_;
};

// Points of a message in blocks: their coordinates copied into arrays and moved into the level
// frame over the arrays, in a loop of fixed length that the compiler turns into vector
// instructions (the same float operations, lane by lane). The same loop marks the finite points
// and the candidates of the band: finite, with a level height within float limits that hold
// every height of the band (the exact test follows, point by point, for the candidates only).
struct PointBlock {
  static constexpr size_t kSize = 256;
  alignas(16) float x[kSize], y[kSize], z[kSize];
  alignas(16) float level_x[kSize], level_y[kSize], level_z[kSize];
  alignas(16) int32_t finite[kSize], candidate[kSize];

  // Reads points first .. first + n - 1 (n <= kSize) and moves them; the rest of the block is
  // NaN. Candidates have level heights within [low, high]. Returns the finite points among them.
  size_t read(const CloudPoints& points, size_t first, size_t n, const LevelMove& move, float low,
              float high) {
    points.copy(first, n, x, y, z);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = n; i < kSize; ++i) x[i] = y[i] = z[i] = nan;
    const float qw = move.qw_, qx = move.qx_, qy = move.qy_, qz = move.qz_;
    const float ox = move.ox_, oy = move.oy_, oz = move.oz_;
    const float most = std::numeric_limits<float>::max();
    int32_t count = 0;
    for (size_t i = 0; i < kSize; ++i) {
      float uvx = qy * z[i] - qz * y[i], uvy = qz * x[i] - qx * z[i], uvz = qx * y[i] - qy * x[i];
      uvx += uvx;
      uvy += uvy;
      uvz += uvz;
      level_x[i] = x[i] + qw * uvx + (qy * uvz - qz * uvy) + ox;
      level_y[i] = y[i] + qw * uvy + (qz * uvx - qx * uvz) + oy;
      const float lz = z[i] + qw * uvz + (qx * uvy - qy * uvx) + oz;
      level_z[i] = lz;
      const int32_t ok = int32_t(std::fabs(x[i]) <= most) & int32_t(std::fabs(y[i]) <= most) &
                         int32_t(std::fabs(z[i]) <= most);
      finite[i] = ok;
      candidate[i] = ok & int32_t(lz >= low) & int32_t(lz <= high);
      count += ok;
    }
    return size_t(count);
  }
};

// Float limits that hold every float height h with double(h) + lift in [low, high]: *below is
// at most the least such h, *above at least the greatest (-inf and +inf when the search does
// not settle, which only makes every height a candidate).
void candidateHeights(double lift, double low, double high, float* below, float* above) {
  const float inf = std::numeric_limits<float>::infinity();
  constexpr int kSteps = 64;
  // The test never decreases with h (double(h) and the rounded sum do not), so stepping the
  // float down while the step still passes finds a limit below every passing height.
  float b = float(low - lift);
  int k = 0;
  for (; k < kSteps && std::isfinite(b) && double(std::nextafter(b, -inf)) + lift >= low; ++k)
    b = std::nextafter(b, -inf);
  *below = std::isfinite(b) && k < kSteps ? b : -inf;
  float a = float(high - lift);
  k = 0;
  for (; k < kSteps && std::isfinite(a) && double(std::nextafter(a, inf)) + lift <= high; ++k)
    a = std::nextafter(a, inf);
  *above = std::isfinite(a) && k < kSteps ? a : inf;
}

bool finite(float x, float y, float z) {
  // One branch for the three: NaN fails the comparison as infinity does.
  const float most = std::numeric_limits<float>::max();
  return (int(std::fabs(x) <= most) & int(std::fabs(y) <= most) & int(std::fabs(z) <= most)) != 0;
}

bool finite(const pcl::PointXYZ& p) { return finite(p.x, p.y, p.z); }

// The ground height in the world frame from the level heights of the returns within reach: the
// settings' quantile; false with fewer than settings.min_points. Reorders the heights.
bool groundFromHeights(std::vector<float>* heights_in, const SensorPose& pose,
                       const GroundSettings& settings, double* ground_z) {
  std::vector<float>& heights = *heights_in;
  if (heights.empty() || int64_t(heights.size()) < int64_t(settings.min_points)) return false;
  const double q = std::max(0.0, std::min(1.0, settings.quantile));
  const size_t k = std::min(heights.size() - 1, size_t(q * double(heights.size() - 1) + 0.5));
  std::nth_element(heights.begin(), heights.begin() + long(k), heights.end());
  *ground_z = pose.base_z + double(heights[k]);
  return true;
}

// Cells of the dense grid of thinOnGrid at most, per point of the cloud (and at least this many
// for small clouds): beyond it the cubes are looked up in a hash table instead.
constexpr uint64_t kGridCellsPerPoint = 4;
constexpr uint64_t kGridMinCells = uint64_t(1) << 16;
// Cubes along one axis of the dense grid at most.
constexpr int64_t kGridMaxSide = int64_t(1) << 20;

struct CubeSum {
  double x = 0, y = 0, z = 0;
  size_t n = 0;
};

pcl::PointCloud<pcl::PointXYZ> centroids(const std::vector<CubeSum>& sums, bool is_dense) {
  pcl::PointCloud<pcl::PointXYZ> out;
  out.reserve(sums.size());
  for (const CubeSum& s : sums)
    out.push_back(pcl::PointXYZ(float(s.x / double(s.n)), float(s.y / double(s.n)),
                                float(s.z / double(s.n))));
  out.width = uint32_t(out.size());
  out.height = 1;
  out.is_dense = is_dense;
  return out;
}

// thinCloud's cube sums over a dense grid spanning the cloud's cubes: one slot per cube, the sums
// in the order of each cube's first point, the points added in their order, so the result is the
// hash table's bit for bit. False (sums untouched) for an empty cloud, a non-finite point or a
// grid that would be too large for the cloud.
bool sumOnGrid(const pcl::PointCloud<pcl::PointXYZ>& points, double leaf,
               std::vector<CubeSum>* sums) {
  if (points.empty() || points.size() >= size_t(UINT32_MAX)) return false;
  float lo[3] = {points[0].x, points[0].y, points[0].z};
  float hi[3] = {lo[0], lo[1], lo[2]};
  for (const auto& p : points) {
    if (!finite(p)) return false;
    const float v[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[a]);
      hi[a] = std::max(hi[a], v[a]);
    }
  }
  // cubeIndex never decreases with the coordinate: every cube lies between those of lo and hi.
  int64_t first[3], side[3];
  for (int a = 0; a < 3; ++a) {
    first[a] = cubeIndex(lo[a], leaf);
    const int64_t last = cubeIndex(hi[a], leaf);
    if (last - first[a] >= kGridMaxSide) return false;
    side[a] = last - first[a] + 1;
  }
  const uint64_t cells = uint64_t(side[0]) * uint64_t(side[1]) * uint64_t(side[2]);
  if (cells > std::max(kGridMinCells, kGridCellsPerPoint * uint64_t(points.size()))) return false;
  std::vector<uint32_t> slot(cells, UINT32_MAX);
  for (const auto& p : points) {
    const uint64_t cell = (uint64_t(cubeIndex(p.x, leaf) - first[0]) * uint64_t(side[1]) +
                           uint64_t(cubeIndex(p.y, leaf) - first[1])) *
                              uint64_t(side[2]) +
                          uint64_t(cubeIndex(p.z, leaf) - first[2]);
    uint32_t& k = slot[cell];
    if (k == UINT32_MAX) {
      k = uint32_t(sums->size());
      sums->emplace_back();
    }
    CubeSum& s = (*sums)[k];
    s.x += p.x;
    s.y += p.y;
    s.z += p.z;
    ++s.n;
  }
  return true;
}

}  // namespace

const char* const kClutterNamespace = "clutter";

bool parseGroundSource(const std::string& text, GroundSource* source) {
  if (text == "parameter") {
    *source = GroundSource::parameter;
    return true;
  }
  if (text == "scan") {
    *source = GroundSource::scan;
    return true;
  }
  return false;
}

Eigen::Vector3f levelPoint(const SensorPose& pose, const pcl::PointXYZ& p) {
  return pose.attitude * p.getVector3fMap() + pose.offset;
}

bool estimateGround(const pcl::PointCloud<pcl::PointXYZ>& points, const SensorPose& pose,
                    const GroundSettings& settings, double* ground_z) {
  std::vector<float> heights;
  const HorizontalRange reach(0.0, settings.radius);
  const LevelMove move(pose);
  for (const auto& p : points) {
    const LevelMove::Half uv = move.half(p.x, p.y, p.z);
    const float z = move.levelZ(uv, p.z);
    if (std::isfinite(z) && reach.holdsFloat(move.levelX(uv, p.x), move.levelY(uv, p.y)))
      heights.push_back(z);
  }
  return groundFromHeights(&heights, pose, settings, ground_z);
}

pcl::PointCloud<pcl::PointXYZ> cropBand(const pcl::PointCloud<pcl::PointXYZ>& points,
                                        const SensorPose& pose, double ground_z,
                                        const BandSettings& band) {
  pcl::PointCloud<pcl::PointXYZ> out;
  // Heights above the ground of level points: level z plus the vehicle's height above it.
  const double lift = pose.base_z - ground_z;
  const HorizontalRange range(band.min_range, band.max_range);
  const LevelMove move(pose);
  for (const auto& p : points) {
    const LevelMove::Half uv = move.half(p.x, p.y, p.z);
    const double above = double(move.levelZ(uv, p.z)) + lift;
    if (above >= band.min_height && above <= band.max_height &&
        range.holds(move.levelX(uv, p.x), move.levelY(uv, p.y)))
      out.push_back(p);
  }
  out.width = uint32_t(out.size());
  out.height = 1;
  out.is_dense = true;
  return out;
}

double thinningLeaf(double cluster_tolerance) { return cluster_tolerance / 4.0; }

pcl::PointCloud<pcl::PointXYZ> thinCloud(const pcl::PointCloud<pcl::PointXYZ>& points,
                                         double leaf) {
  if (!(leaf > 0) || !std::isfinite(leaf)) return points;
  std::vector<CubeSum> sums;
  if (sumOnGrid(points, leaf, &sums)) return centroids(sums, points.is_dense);
  std::unordered_map<VoxelKey, size_t, VoxelHash> index;
  index.reserve(points.size() / 4 + 1);
  for (const auto& p : points) {
    const VoxelKey key{cubeIndex(p.x, leaf), cubeIndex(p.y, leaf), cubeIndex(p.z, leaf)};
    auto it = index.emplace(key, sums.size()).first;
    if (it->second == sums.size()) sums.emplace_back();
    CubeSum& s = sums[it->second];
    s.x += p.x;
    s.y += p.y;
    s.z += p.z;
    ++s.n;
  }
  return centroids(sums, points.is_dense);
}

visualization_msgs::MarkerArray MarkerStore::replace(const visualization_msgs::MarkerArray& found) {
  visualization_msgs::MarkerArray out = delete_objects(shown_);
  out.markers.insert(out.markers.end(), found.markers.begin(), found.markers.end());
  shown_ = found;
  store_.clear();
  if (!found.markers.empty()) store_.push_back(found);
  return out;
}

visualization_msgs::MarkerArray fitTrunks(const pcl::PointCloud<pcl::PointXYZ>& band_points,
                                          const SensorPose& pose, const ClusterSettings& cluster,
                                          DiameterRule diameter, const std::string& marker_frame,
                                          const MarkerStore& store, double bottom_z, double top_z,
                                          const ros::Time& stamp, bool cluster_heights) {
  auto cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >(band_points);
  visualization_msgs::MarkerArray found;
  {
    std::lock_guard<std::mutex> lock(stemfitMutex());
    reconstruction_frame = marker_frame;
    mesharr = store.handedOut();
    found = stemfitWithDiameter(cloud, pose.attitude, float(cluster.cluster_tolerance),
                                cluster.min_size, cluster.max_size, pose.offset.x(),
                                pose.offset.y(), pose.offset.z(), diameter);
  }
  for (auto& m : found.markers) {
    m.header.stamp = stamp;
    m.points.clear();
    if (!cluster_heights) {
      m.pose.position.z = 0.5 * (bottom_z + top_z);
      m.scale.z = top_z - bottom_z;
    }
  }
  return found;
}

visualization_msgs::MarkerArray clutterCells(const pcl::PointCloud<pcl::PointXYZ>& band_points,
                                             const SensorPose& pose,
                                             const visualization_msgs::MarkerArray& trunks,
                                             const ClutterSettings& settings,
                                             const std::string& marker_frame, double bottom_z,
                                             double top_z, const ros::Time& stamp) {
  visualization_msgs::MarkerArray out;
  const double cell = settings.cell;
  if (!(cell > 0) || !std::isfinite(cell)) return out;
  struct Disc {
    double x, y, reach;
  };
  std::vector<Disc> discs;
  for (const auto& m : trunks.markers)
    if (m.action == visualization_msgs::Marker::ADD)
      discs.push_back(
          {m.pose.position.x, m.pose.position.y, m.scale.x / 2 + settings.trunk_margin});
  // Cells in the order of their first uncovered point, with their point counts.
  std::unordered_map<VoxelKey, size_t, VoxelHash> index;
  std::vector<std::pair<VoxelKey, int> > cells;
  for (const auto& p : band_points) {
    const Eigen::Vector3f w = levelPoint(pose, p);
    if (!std::isfinite(w.x()) || !std::isfinite(w.y())) continue;
    bool covered = false;
    for (const Disc& d : discs)
      if (std::hypot(double(w.x()) - d.x, double(w.y()) - d.y) <= d.reach) {
        covered = true;
        break;
      }
    if (covered) continue;
    const VoxelKey key{cubeIndex(w.x(), cell), cubeIndex(w.y(), cell), 0};
    auto it = index.emplace(key, cells.size()).first;
    if (it->second == cells.size()) cells.emplace_back(key, 0);
    ++cells[it->second].second;
  }
  const double diagonal = cell * std::sqrt(2.0);
  for (const auto& c : cells) {
    if (c.second < settings.min_points) continue;
    visualization_msgs::Marker m;
    m.header.frame_id = marker_frame;
    m.header.stamp = stamp;
    m.ns = kClutterNamespace;
    m.id = int(out.markers.size());
    m.type = visualization_msgs::Marker::CUBE;
    m.action = visualization_msgs::Marker::ADD;
    m.pose.position.x = (double(c.first.x) + 0.5) * cell;
    m.pose.position.y = (double(c.first.y) + 0.5) * cell;
    m.pose.position.z = 0.5 * (bottom_z + top_z);
    m.pose.orientation.w = 1.0;
    m.scale.x = diagonal;
    m.scale.y = diagonal;
    m.scale.z = top_z - bottom_z;
    m.color.r = 1.0f;
    m.color.g = 0.55f;
    m.color.b = 0.0f;
    m.color.a = 0.6f;
    out.markers.push_back(m);
  }
  return out;
}

TrunkDetectorCore::TrunkDetectorCore(const DetectorSettings& settings)
    : settings_(settings), ground_z_(settings.ground.ground_z) {}

Detection TrunkDetectorCore::detect(const pcl::PointCloud<pcl::PointXYZ>& points,
                                    const SensorPose& pose, const ros::Time& stamp) {
  Detection d;
  d.finite_points = points.size();
  if (settings_.ground.source == GroundSource::scan)
    d.ground_from_scan = estimateGround(points, pose, settings_.ground, &ground_z_);
  d.ground_z = ground_z_;
  return fitBand(cropBand(points, pose, ground_z_, settings_.band), pose, stamp, d);
}

Detection TrunkDetectorCore::detect(const sensor_msgs::PointCloud2& msg, const SensorPose& pose,
                                    const ros::Time& stamp) {
  Detection d;
  const CloudPoints points(msg);
  const BandSettings& limits = settings_.band;
  const HorizontalRange range(limits.min_range, limits.max_range);
  pcl::PointCloud<pcl::PointXYZ> band;
  if (settings_.ground.source == GroundSource::scan) {
    // The band's heights wait for the ground, which needs the whole scan: the points within the
    // band's range keep their level height meanwhile, so no point is moved twice.
    const HorizontalRange reach(0.0, settings_.ground.radius);
    heights_.clear();
    in_range_.clear();
    const LevelMove move(pose);
    const float inf = std::numeric_limits<float>::infinity();
    PointBlock b;
    size_t finite_points = 0;
    for (size_t first = 0; first < points.size(); first += PointBlock::kSize) {
      const size_t n = std::min(PointBlock::kSize, points.size() - first);
      finite_points += b.read(points, first, n, move, -inf, inf);
      for (size_t i = 0; i < n; ++i) {
        if (!b.finite[i]) continue;
        const float level_z = b.level_z[i];
        if (std::isfinite(level_z) && reach.holdsFloat(b.level_x[i], b.level_y[i]))
          heights_.push_back(level_z);
        if (range.holds(b.level_x[i], b.level_y[i]))
          in_range_.push_back({b.x[i], b.y[i], b.z[i], level_z});
      }
    }
    d.finite_points = finite_points;
    if (d.finite_points == 0) {
      d.outcome = Detection::Outcome::no_finite_points;
      return d;
    }
    d.ground_from_scan = groundFromHeights(&heights_, pose, settings_.ground, &ground_z_);
    const double lift = pose.base_z - ground_z_;
    for (const RangePoint& r : in_range_) {
      const double above = double(r.level_z) + lift;
      if (above >= limits.min_height && above <= limits.max_height)
        band.push_back(pcl::PointXYZ(r.x, r.y, r.z));
    }
  } else {
    const double lift = pose.base_z - ground_z_;
    const LevelMove move(pose);
    const double low = limits.min_height, high = limits.max_height;
    float below_band, above_band;
    candidateHeights(lift, low, high, &below_band, &above_band);
    PointBlock b;
    size_t finite_points = 0;
    for (size_t first = 0; first < points.size(); first += PointBlock::kSize) {
      const size_t n = std::min(PointBlock::kSize, points.size() - first);
      finite_points += b.read(points, first, n, move, below_band, above_band);
      for (size_t i = 0; i < n; ++i) {
        if (!b.candidate[i]) continue;
        const double above = double(b.level_z[i]) + lift;
        if (above >= low && above <= high && range.holds(b.level_x[i], b.level_y[i]))
          band.push_back(pcl::PointXYZ(b.x[i], b.y[i], b.z[i]));
      }
    }
    d.finite_points = finite_points;
    if (d.finite_points == 0) {
      d.outcome = Detection::Outcome::no_finite_points;
      return d;
    }
  }
  band.width = uint32_t(band.size());
  band.height = 1;
  band.is_dense = true;
  d.ground_z = ground_z_;
  return fitBand(std::move(band), pose, stamp, d);
}

Detection TrunkDetectorCore::fitBand(pcl::PointCloud<pcl::PointXYZ> band, const SensorPose& pose,
                                     const ros::Time& stamp, Detection d) {
  d.band_points = band.size();
  const size_t limit = settings_.max_points > 0 ? size_t(settings_.max_points) : SIZE_MAX;
  if (band.size() > limit) {
    band = thinCloud(band, thinningLeaf(settings_.cluster.cluster_tolerance));
    if (band.size() > limit) {
      d.fitted_points = band.size();
      d.outcome = Detection::Outcome::too_many_points;
      return d;
    }
  }
  d.fitted_points = band.size();
  // The band's bottom and top in the level frame.
  const double lift = pose.base_z - ground_z_;
  const visualization_msgs::MarkerArray found =
      fitTrunks(band, pose, settings_.cluster, settings_.diameter, settings_.marker_frame, store_,
                settings_.band.min_height - lift, settings_.band.max_height - lift, stamp,
                settings_.cluster_heights);
  d.trunks = int(found.markers.size());
  const visualization_msgs::MarkerArray clutter =
      clutterCells(band, pose, found, settings_.clutter, settings_.marker_frame,
                   settings_.band.min_height - lift, settings_.band.max_height - lift, stamp);
  d.clutter = int(clutter.markers.size());
  // The previous cells this scan does not reuse go first, with the trunks' deletions.
  for (int id = d.clutter; id < clutter_shown_; ++id) {
    visualization_msgs::Marker gone;
    gone.header.frame_id = settings_.marker_frame;
    gone.header.stamp = stamp;
    gone.ns = kClutterNamespace;
    gone.id = id;
    gone.action = visualization_msgs::Marker::DELETE;
    d.message.markers.push_back(gone);
  }
  clutter_shown_ = d.clutter;
  const visualization_msgs::MarkerArray trunks = store_.replace(found);
  d.message.markers.insert(d.message.markers.end(), trunks.markers.begin(), trunks.markers.end());
  d.message.markers.insert(d.message.markers.end(), clutter.markers.begin(), clutter.markers.end());
  return d;
}

}  // namespace arbolix
