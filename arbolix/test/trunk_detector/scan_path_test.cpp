// The detector's one-pass path against straightforward references: the band and ground tests on
// squared distances against hypot, the dense-grid thinning against a hash table, and a scan
// message read and cropped in one pass against readCloud followed by the cloud path.
#include <arbolix/trunk_detector/cloud.h>
#include <arbolix/trunk_detector/detector.h>
#include <arbolix/voxel_key.h>

#include <gtest/gtest.h>
#include <sensor_msgs/PointField.h>

#include "../stemfit/ring_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_map>

using namespace arbolix;

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The band as a reader of the rules writes it: hypot in double, every bound included.
pcl::PointCloud<pcl::PointXYZ> referenceBand(const pcl::PointCloud<pcl::PointXYZ>& points,
                                             const SensorPose& pose, double ground_z,
                                             const BandSettings& band) {
  pcl::PointCloud<pcl::PointXYZ> out;
  for (const auto& p : points) {
    const Eigen::Vector3f w = levelPoint(pose, p);
    const double h = std::hypot(double(w.x()), double(w.y()));
    const double above = double(w.z()) + pose.base_z - ground_z;
    if (h >= band.min_range && h <= band.max_range && above >= band.min_height &&
        above <= band.max_height)
      out.push_back(p);
  }
  return out;
}

// Cube centroids through a hash table, cubes in the order of their first point.
pcl::PointCloud<pcl::PointXYZ> referenceThin(const pcl::PointCloud<pcl::PointXYZ>& points,
                                             double leaf) {
  auto cube = [leaf](float v) {
    const double i = std::floor(double(v) / leaf);
    return int64_t(std::max(-4e18, std::min(4e18, i)));
  };
  struct Sum {
    double x = 0, y = 0, z = 0;
    size_t n = 0;
  };
  std::unordered_map<VoxelKey, size_t, VoxelHash> index;
  std::vector<Sum> sums;
  for (const auto& p : points) {
    auto it = index.emplace(VoxelKey{cube(p.x), cube(p.y), cube(p.z)}, sums.size()).first;
    if (it->second == sums.size()) sums.emplace_back();
    Sum& s = sums[it->second];
    s.x += p.x;
    s.y += p.y;
    s.z += p.z;
    ++s.n;
  }
  pcl::PointCloud<pcl::PointXYZ> out;
  for (const Sum& s : sums)
    out.push_back(pcl::PointXYZ(float(s.x / double(s.n)), float(s.y / double(s.n)),
                                float(s.z / double(s.n))));
  return out;
}

// Bitwise equality of the coordinates (NaN equal to NaN).
void expectSamePoints(const pcl::PointCloud<pcl::PointXYZ>& a,
                      const pcl::PointCloud<pcl::PointXYZ>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::memcmp(a[i].data, b[i].data, 3 * sizeof(float)), 0) << what << ", point " << i;
}

SensorPose tilted(float yaw, float pitch, float roll, double base_z) {
  SensorPose pose;
  pose.attitude = Eigen::AngleAxisf(yaw, Eigen::Vector3f::UnitZ()) *
                  Eigen::AngleAxisf(pitch, Eigen::Vector3f::UnitY()) *
                  Eigen::AngleAxisf(roll, Eigen::Vector3f::UnitX());
  pose.offset = Eigen::Vector3f(0.1f, -0.05f, 0.2f);
  pose.base_z = base_z;
  return pose;
}

// Points crowded onto the given horizontal distances (level frame, identity attitude): exactly
// on them where a float can hold it, and a few float steps either side; heights spread over the
// band and on its edges.
pcl::PointCloud<pcl::PointXYZ> pointsAt(const std::vector<double>& distances, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
  std::uniform_real_distribution<double> height(-1.0, 3.0);
  pcl::PointCloud<pcl::PointXYZ> c;
  for (double d : distances) {
    if (!std::isfinite(d) || d < 0) continue;
    // Level heights on the default band's edges (1.0 and 2.5 m above the ground at -1.5 m) and
    // a float step either side.
    for (float z : {-0.5f, 1.f})
      for (float edge : {std::nextafter(z, -1e9f), z, std::nextafter(z, 1e9f)}) {
        c.push_back(pcl::PointXYZ(float(d), 0.f, edge));
        c.push_back(pcl::PointXYZ(0.f, float(-d), edge));
      }
    for (int k = 0; k < 400; ++k) {
      const double a = angle(rng);
      float x = float(d * std::cos(a)), y = float(d * std::sin(a));
      for (int step = k % 7 - 3; step != 0; step += step > 0 ? -1 : 1)
        x = std::nextafter(x, step > 0 ? 1e9f : -1e9f);
      if (k % 11 == 0) y = std::nextafter(y, 0.f);
      c.push_back(pcl::PointXYZ(x, y, float(height(rng))));
    }
  }
  return c;
}

// A message of the given points: x, y, z at the offsets given, point_step bytes per point, in
// the given byte order, organised as rows of width points.
sensor_msgs::PointCloud2 messageOf(const pcl::PointCloud<pcl::PointXYZ>& pts, uint32_t step,
                                   uint32_t ox, uint32_t oy, uint32_t oz, bool big_endian,
                                   uint32_t width) {
  auto field = [](const char* name, uint32_t offset) {
    sensor_msgs::PointField f;
    f.name = name;
    f.offset = offset;
    f.datatype = sensor_msgs::PointField::FLOAT32;
    f.count = 1;
    return f;
  };
  sensor_msgs::PointCloud2 m;
  m.width = width;
  m.height = uint32_t(pts.size() / width);
  m.fields = {field("z", oz), field("x", ox), field("y", oy)};
  m.point_step = step;
  m.row_step = m.width * step;
  m.is_bigendian = big_endian;
  m.data.assign(size_t(m.row_step) * m.height, 0xA5);
  auto put = [&](size_t at, float v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    if (big_endian) {
      std::swap(b[0], b[3]);
      std::swap(b[1], b[2]);
    }
    std::memcpy(&m.data[at], b, 4);
  };
  for (size_t i = 0; i < size_t(m.width) * m.height; ++i) {
    put(i * step + ox, pts[i].x);
    put(i * step + oy, pts[i].y);
    put(i * step + oz, pts[i].z);
  }
  return m;
}

void expectSameDetection(const Detection& a, const Detection& b, const std::string& what) {
  EXPECT_EQ(int(a.outcome), int(b.outcome)) << what;
  EXPECT_EQ(a.band_points, b.band_points) << what;
  EXPECT_EQ(a.fitted_points, b.fitted_points) << what;
  EXPECT_EQ(a.finite_points, b.finite_points) << what;
  EXPECT_EQ(a.ground_z, b.ground_z) << what;
  EXPECT_EQ(a.ground_from_scan, b.ground_from_scan) << what;
  EXPECT_EQ(a.trunks, b.trunks) << what;
  EXPECT_TRUE(a.message == b.message) << what;
}

}  // namespace

// Squared distances decide the band as hypot does, at its edges too: limits that a float holds
// exactly, limits it does not, a zero, negative, infinite or NaN limit.
TEST(ScanPath, BandOnSquaredDistancesIsHypotsBand) {
  struct Case {
    const char* what;
    double min_range, max_range;
  };
  const Case cases[] = {
      {"default", 0.6, 8.0},
      {"limits a float holds", 0.5, 8.0},
      {"zero minimum", 0.0, 4.0},
      {"negative minimum", -1.0, 3.0},
      {"negative maximum", 0.5, -1.0},
      {"no maximum", 1.0, kInf},
      {"NaN minimum", std::nan(""), 5.0},
      {"NaN maximum", 0.6, std::nan("")},
      {"thin ring", 2.0, 2.0},
  };
  const SensorPose poses[] = {SensorPose(), tilted(0.8f, 0.25f, -0.1f, 101.5)};
  for (const Case& c : cases) {
    BandSettings band;
    band.min_range = c.min_range;
    band.max_range = c.max_range;
    pcl::PointCloud<pcl::PointXYZ> pts =
        pointsAt({0.0, c.min_range, c.max_range, 0.6, 1.0, 2.0, 8.0, 1e30}, 3);
    pts.push_back(pcl::PointXYZ(kNan, 1.f, 1.5f));
    pts.push_back(pcl::PointXYZ(std::numeric_limits<float>::infinity(), 0.f, 1.5f));
    pts.push_back(pcl::PointXYZ(3e38f, 3e38f, 1.5f));
    pcl::PointCloud<pcl::PointXYZ> finite_pts;
    for (const auto& p : pts)
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) finite_pts.push_back(p);
    const sensor_msgs::PointCloud2 msg = messageOf(pts, 12, 0, 4, 8, false, uint32_t(pts.size()));
    for (const SensorPose& pose : poses) {
      const double ground = pose.base_z - 1.5;
      const pcl::PointCloud<pcl::PointXYZ> reference = referenceBand(pts, pose, ground, band);
      expectSamePoints(cropBand(pts, pose, ground, band), reference, c.what);
      // The message path's band, in its blocks, as the number of points handed on.
      DetectorSettings s;
      s.band = band;
      s.ground.ground_z = ground;
      s.max_points = 1;  // every band of more than one point is thinned and dropped unfitted
      TrunkDetectorCore core(s);
      EXPECT_EQ(core.detect(msg, pose).band_points,
                referenceBand(finite_pts, pose, ground, band).size())
          << c.what;
    }
  }
}

// The ground's reach on squared distances is the float hypot's reach, at its edge too.
TEST(ScanPath, GroundReachIsHypotsReach) {
  for (double radius : {10.0, 2.5, 0.3, 0.0}) {
    GroundSettings g;
    g.radius = radius;
    g.min_points = 1;
    g.quantile = 1.0;  // the highest return within reach: the one at the edge decides
    const pcl::PointCloud<pcl::PointXYZ> pts = pointsAt({radius}, 5);
    for (size_t i = 0; i < pts.size(); i += 37) {
      // Only point i is above the others: the estimate says whether it was within reach.
      pcl::PointCloud<pcl::PointXYZ> one = pts;
      for (auto& p : one) p.z = 0.f;
      one[i].z = 1.f;
      const bool within = std::hypot(one[i].x, one[i].y) <= radius;
      double z = -7;
      ASSERT_TRUE(estimateGround(one, SensorPose(), g, &z));
      EXPECT_EQ(z, within ? 1.0 : 0.0) << "radius " << radius << ", point " << i;
    }
  }
}

// The dense grid gives the hash table's centroids bit for bit; clouds it cannot span (a far
// outlier, a NaN) take the hash table.
TEST(ScanPath, GridThinningIsTheHashTables) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  pcl::PointCloud<pcl::PointXYZ> band;
  for (int i = 0; i < 20000; ++i) band.push_back(pcl::PointXYZ(u(rng), u(rng), u(rng) / 8.f));
  pcl::PointCloud<pcl::PointXYZ> on_edges;  // on the cube edges and either side of them
  for (int i = -40; i <= 40; ++i)
    for (float v : {0.1f * float(i), std::nextafter(0.1f * float(i), 1e9f)})
      on_edges.push_back(pcl::PointXYZ(v, -v, 0.5f * v));
  pcl::PointCloud<pcl::PointXYZ> far = band;
  far.push_back(pcl::PointXYZ(1e9f, 0.f, 0.f));
  pcl::PointCloud<pcl::PointXYZ> nan = band;
  nan.push_back(pcl::PointXYZ(kNan, 0.f, 0.f));
  const struct {
    const char* what;
    const pcl::PointCloud<pcl::PointXYZ>& cloud;
  } cases[] = {{"band", band}, {"cube edges", on_edges}, {"far outlier", far}, {"NaN", nan}};
  for (const auto& c : cases)
    for (double leaf : {0.1, 0.025, 1.0 / 3.0}) {
      const pcl::PointCloud<pcl::PointXYZ> thin = thinCloud(c.cloud, leaf);
      expectSamePoints(thin, referenceThin(c.cloud, leaf),
                       std::string(c.what) + ", leaf " + std::to_string(leaf));
    }
}

// A scan message read, moved and cropped in one pass gives what readCloud and the cloud path
// give, markers included: ring scans of 16 and 64 rings with missing returns, level and tilted,
// both ground sources, padded and big-endian layouts, and thinning.
TEST(ScanPath, MessagePathIsReadCloudThenDetect) {
  struct Layout {
    const char* what;
    uint32_t step, ox, oy, oz;
    bool big_endian;
  };
  const Layout layouts[] = {{"xyz padded to 16", 16, 0, 4, 8, false},
                            {"shuffled fields, 22 bytes, big-endian", 22, 9, 1, 17, true}};
  struct Scan {
    int rings;
    double fov_min, fov_max;
  };
  const Scan scans[] = {{16, -15, 15}, {64, -22.5, 22.5}};
  struct Setup {
    const char* what;
    GroundSource ground;
    SensorPose pose;
    int max_points;
  };
  const Setup setups[] = {
      {"level, ground parameter", GroundSource::parameter, tilted(0.f, 0.f, 0.f, 1.5), 300000},
      {"tilted, ground from the scan", GroundSource::scan, tilted(0.6f, 0.08f, -0.05f, 11.5),
       300000},
      {"tilted, thinned", GroundSource::parameter, tilted(-1.2f, -0.05f, 0.1f, 1.5), 200}};
  for (const Scan& scan : scans) {
    ring_scan::Settings rs;
    rs.rings = scan.rings;
    rs.fov_min = scan.fov_min;
    rs.fov_max = scan.fov_max;
    rs.azimuth_step = 0.4;
    rs.seed = uint32_t(scan.rings);
    rs.plot_radius = 15.0;
    rs.trees_per_ha = 400.0;
    const auto cloud = ring_scan::scan(rs);
    for (const Layout& layout : layouts) {
      const sensor_msgs::PointCloud2 msg = messageOf(*cloud, layout.step, layout.ox, layout.oy,
                                                     layout.oz, layout.big_endian, cloud->width);
      for (const Setup& setup : setups) {
        DetectorSettings s;
        s.ground.source = setup.ground;
        s.ground.ground_z = setup.pose.base_z - 1.5;
        s.max_points = setup.max_points;
        TrunkDetectorCore by_cloud(s), by_message(s);
        const std::string what =
            std::to_string(scan.rings) + " rings, " + layout.what + ", " + setup.what;
        // Two scans in a row: the marker store and the ground estimate carry over.
        for (int round = 0; round < 2; ++round) {
          pcl::PointCloud<pcl::PointXYZ> read;
          ASSERT_TRUE(readCloud(msg, &read).ok());
          const Detection a = by_cloud.detect(read, setup.pose, ros::Time(5 + round));
          const Detection b = by_message.detect(msg, setup.pose, ros::Time(5 + round));
          expectSameDetection(a, b, what);
          EXPECT_LT(b.band_points, b.finite_points) << what;
          // Thinned to a quarter of the tolerance, a trunk keeps fewer points than min_size.
          if (setup.max_points < 1000) {
            EXPECT_GT(b.band_points, b.fitted_points) << what;
          } else {
            EXPECT_GT(b.trunks, 0) << what;
          }
        }
      }
    }
  }
}

// A scan without a finite point changes nothing: the next scan's markers are those of a
// detector that never saw it, with the same ground estimate.
TEST(ScanPath, ScanWithoutFinitePointsChangesNothing) {
  DetectorSettings s;
  s.ground.source = GroundSource::scan;
  ring_scan::Settings rs;
  rs.azimuth_step = 0.4;
  const auto cloud = ring_scan::scan(rs);
  const sensor_msgs::PointCloud2 msg = messageOf(*cloud, 16, 0, 4, 8, false, cloud->width);
  pcl::PointCloud<pcl::PointXYZ> none;
  none.resize(64, pcl::PointXYZ(kNan, kNan, kNan));
  none[3] = pcl::PointXYZ(1.f, kNan, 1.f);
  none[9] = pcl::PointXYZ(1.f, 1.f, std::numeric_limits<float>::infinity());
  const sensor_msgs::PointCloud2 empty = messageOf(none, 16, 0, 4, 8, false, 64);
  const SensorPose pose = tilted(0.3f, 0.f, 0.f, 1.5);

  TrunkDetectorCore seen(s), unseen(s);
  seen.detect(msg, pose, ros::Time(1));
  unseen.detect(msg, pose, ros::Time(1));
  const Detection d = seen.detect(empty, pose, ros::Time(2));
  EXPECT_EQ(int(d.outcome), int(Detection::Outcome::no_finite_points));
  EXPECT_EQ(d.finite_points, 0u);
  EXPECT_TRUE(d.message.markers.empty());
  expectSameDetection(seen.detect(msg, pose, ros::Time(3)), unseen.detect(msg, pose, ros::Time(3)),
                      "after a scan without finite points");
}
