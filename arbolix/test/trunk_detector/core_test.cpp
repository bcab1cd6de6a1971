// Unit tests of the trunk detector's core: the checks of malformed cloud messages, the reading of
// well-formed ones, stamp arithmetic, the flight band, the ground estimate, thinning and the
// marker store with its ids, cylinders as high as their clusters, the clutter cells.
#include <arbolix/elapsed_seconds.h>
#include <arbolix/trunk_detector/cloud.h>
#include <arbolix/trunk_detector/detector.h>

#include <gtest/gtest.h>
#include <sensor_msgs/PointField.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

using namespace arbolix;

namespace {

sensor_msgs::PointField field(const char* name, uint32_t offset, uint8_t type = 7,
                              uint32_t count = 1) {
  sensor_msgs::PointField f;
  f.name = name;
  f.offset = offset;
  f.datatype = type;
  f.count = count;
  return f;
}

// A well-formed cloud of n points with x, y, z and a 4-byte intensity, 16 bytes per point.
sensor_msgs::PointCloud2 cloudOf(const std::vector<pcl::PointXYZ>& pts) {
  sensor_msgs::PointCloud2 c;
  c.header.frame_id = "lidar";
  c.height = 1;
  c.width = uint32_t(pts.size());
  c.fields = {field("x", 0), field("y", 4), field("z", 8), field("intensity", 12)};
  c.point_step = 16;
  c.row_step = c.width * c.point_step;
  c.data.resize(c.row_step);
  for (size_t i = 0; i < pts.size(); ++i) {
    std::memcpy(&c.data[i * 16 + 0], &pts[i].x, 4);
    std::memcpy(&c.data[i * 16 + 4], &pts[i].y, 4);
    std::memcpy(&c.data[i * 16 + 8], &pts[i].z, 4);
  }
  return c;
}

sensor_msgs::PointCloud2 tenPoints() {
  std::vector<pcl::PointXYZ> pts;
  for (int i = 0; i < 10; ++i) pts.emplace_back(float(i), 2.f * float(i), -float(i));
  return cloudOf(pts);
}

// A vertical stem of radius r at (x, y) in the level frame, rings every 5 cm from z0 to z1.
std::vector<Eigen::Vector3f> stem(float x, float y, float r, float z0, float z1) {
  std::vector<Eigen::Vector3f> out;
  for (float z = z0; z <= z1; z += 0.05f)
    for (int k = 0; k < 24; ++k) {
      const float a = float(k) * float(M_PI) / 12.f;
      out.emplace_back(x + r * std::cos(a), y + r * std::sin(a), z);
    }
  return out;
}

// Level points seen by a sensor at pose: sensor coordinates p = R^-1 (w - offset).
pcl::PointCloud<pcl::PointXYZ> sensorCloud(const std::vector<Eigen::Vector3f>& level,
                                           const SensorPose& pose) {
  pcl::PointCloud<pcl::PointXYZ> c;
  for (const auto& w : level) {
    const Eigen::Vector3f p = pose.attitude.inverse() * (w - pose.offset);
    c.push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
  }
  return c;
}

SensorPose tiltedPose() {
  SensorPose pose;
  pose.attitude = Eigen::AngleAxisf(0.8f, Eigen::Vector3f::UnitZ()) *
                  Eigen::AngleAxisf(0.25f, Eigen::Vector3f::UnitY()) *
                  Eigen::AngleAxisf(-0.1f, Eigen::Vector3f::UnitX());
  pose.offset = Eigen::Vector3f(0.1f, 0.f, 0.2f);  // the lidar above and ahead of the base
  pose.base_z = 101.5;                             // ground at 100 in the world frame
  return pose;
}

}  // namespace

// Every malformed layout is named, none is read; sizes that overflow 32 bits are caught.
TEST(CloudCheck, MalformedCloudsAreNamed) {
  struct Case {
    const char* what;
    std::function<void(sensor_msgs::PointCloud2&)> spoil;
    CloudFault fault;
  };
  const std::vector<Case> cases = {
      {"well formed", [](sensor_msgs::PointCloud2&) {}, CloudFault::none},
      {"width 10,000,000 over 160 bytes",
       [](sensor_msgs::PointCloud2& c) {
         c.width = 10000000;
         c.row_step = c.width * c.point_step;
       },
       CloudFault::size_mismatch},
      {"height 1000 over one row", [](sensor_msgs::PointCloud2& c) { c.height = 1000; },
       CloudFault::size_mismatch},
      {"data one byte short", [](sensor_msgs::PointCloud2& c) { c.data.pop_back(); },
       CloudFault::size_mismatch},
      {"row_step off by one", [](sensor_msgs::PointCloud2& c) { c.row_step += 1; },
       CloudFault::row_step},
      {"width x point_step beyond 32 bits",
       [](sensor_msgs::PointCloud2& c) {
         c.width = 0x40000001u;
         c.row_step = c.width * c.point_step;  // wraps to 16
       },
       CloudFault::row_step},
      {"z past point_step", [](sensor_msgs::PointCloud2& c) { c.fields[2].offset = 13; },
       CloudFault::field_outside},
      {"x offset near 2^32", [](sensor_msgs::PointCloud2& c) { c.fields[0].offset = 0xFFFFFFFEu; },
       CloudFault::field_outside},
      {"x as FLOAT64", [](sensor_msgs::PointCloud2& c) { c.fields[0].datatype = 8; },
       CloudFault::field_type},
      {"y as three floats", [](sensor_msgs::PointCloud2& c) { c.fields[1].count = 3; },
       CloudFault::field_type},
      {"no z", [](sensor_msgs::PointCloud2& c) { c.fields.erase(c.fields.begin() + 2); },
       CloudFault::missing_field},
      {"no fields at all", [](sensor_msgs::PointCloud2& c) { c.fields.clear(); },
       CloudFault::missing_field},
      {"point_step 0",
       [](sensor_msgs::PointCloud2& c) {
         c.point_step = 0;
         c.row_step = 0;
         c.data.clear();
       },
       CloudFault::field_outside},
      {"no points",
       [](sensor_msgs::PointCloud2& c) {
         c.width = 0;
         c.row_step = 0;
         c.data.clear();
       },
       CloudFault::empty},
  };
  for (const Case& k : cases) {
    sensor_msgs::PointCloud2 c = tenPoints();
    k.spoil(c);
    pcl::PointCloud<pcl::PointXYZ> out;
    const CloudCheck check = readCloud(c, &out);
    EXPECT_EQ(int(check.fault), int(k.fault)) << k.what << ": " << check.text;
    EXPECT_EQ(check.ok(), check.text.empty()) << k.what;
    if (!check.ok()) {
      EXPECT_TRUE(out.empty()) << k.what;
    }
  }
}

TEST(CloudCheck, ReadsPointsAndLeavesOutNonFiniteOnes) {
  std::vector<pcl::PointXYZ> pts = {{1, 2, 3}, {NAN, 0, 0}, {4, 5, 6}, {0, INFINITY, 0}};
  pcl::PointCloud<pcl::PointXYZ> out;
  ASSERT_TRUE(readCloud(cloudOf(pts), &out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].x, 4.f);
  EXPECT_EQ(out[1].z, 6.f);
  EXPECT_EQ(out.width, 2u);
  EXPECT_EQ(out.height, 1u);
}

// Big-endian data is swapped, not read as little-endian; two rows are read in order.
TEST(CloudCheck, ReadsBigEndianRows) {
  sensor_msgs::PointCloud2 c = cloudOf({{1.5f, -2.f, 3.25f}, {7.f, 8.f, 9.f}});
  c.width = 1;
  c.height = 2;
  c.row_step = 16;
  c.is_bigendian = true;
  for (size_t i = 0; i + 4 <= c.data.size(); i += 4) {
    std::swap(c.data[i], c.data[i + 3]);
    std::swap(c.data[i + 1], c.data[i + 2]);
  }
  pcl::PointCloud<pcl::PointXYZ> out;
  ASSERT_TRUE(readCloud(c, &out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].x, 1.5f);
  EXPECT_EQ(out[0].y, -2.f);
  EXPECT_EQ(out[0].z, 3.25f);
  EXPECT_EQ(out[1].z, 9.f);
}

// Stamps far apart, beyond ros::Duration's range, in both directions and with nanoseconds.
TEST(Stamps, DifferencesBeyondDurationRange) {
  EXPECT_DOUBLE_EQ(elapsedSeconds(ros::Time(1, 0), ros::Time(4000000000u, 0)), 3999999999.0);
  EXPECT_DOUBLE_EQ(elapsedSeconds(ros::Time(4000000000u, 0), ros::Time(1, 0)), -3999999999.0);
  EXPECT_NEAR(elapsedSeconds(ros::Time(9, 999999900), ros::Time(10, 100)), 2e-7, 1e-12);
  EXPECT_THROW((ros::Time(4000000000u, 0) - ros::Time(1, 0)).toSec(), std::runtime_error);
}

// The band is taken in the level frame: a tilted, turned sensor above the base keeps exactly
// the points within the range and height limits.
TEST(Band, TiltedSensorKeepsTheLevelBand) {
  const SensorPose pose = tiltedPose();
  const double ground = 100.0;  // base 1.5 m above it
  BandSettings band;            // 0.6-8 m, 1.0-2.5 m above the ground
  // Level points (vehicle-centred): heights above the ground are z + 1.5.
  const std::vector<Eigen::Vector3f> level = {
      {3, 0, 0},         // 1.5 m above ground, 3 m out: in
      {0, -7.9f, 0.9f},  // 2.4 m, 7.9 m: in
      {0.3f, 0, 0},      // too close
      {8.5f, 0, 0},      // too far
      {3, 0, -0.7f},     // 0.8 m above ground: below the band
      {3, 0, 1.2f},      // 2.7 m: above the band
      {-2, 2, -0.4f},    // 1.1 m: in
  };
  const pcl::PointCloud<pcl::PointXYZ> kept =
      cropBand(sensorCloud(level, pose), pose, ground, band);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NEAR(levelPoint(pose, kept[0]).x(), 3.f, 1e-5);
  EXPECT_NEAR(levelPoint(pose, kept[1]).y(), -7.9f, 1e-5);
  EXPECT_NEAR(levelPoint(pose, kept[2]).z(), -0.4f, 1e-5);
}

TEST(Ground, LowestReturnsNearTheVehicle) {
  const SensorPose pose = tiltedPose();
  std::vector<Eigen::Vector3f> level = stem(3, 1, 0.15f, -1.5f, 6.f);
  for (int i = 0; i < 400; ++i)  // ground 1.5 m below the base, 2 cm of noise
    level.emplace_back(5.f + 0.01f * float(i % 40), -4.f + 0.02f * float(i / 40),
                       -1.5f + 0.02f * std::sin(float(i)));
  for (int i = 0; i < 100; ++i)  // a pit far out is beyond the radius
    level.emplace_back(30.f, float(i) * 0.01f, -9.f);
  GroundSettings s;
  double ground = -1;
  ASSERT_TRUE(estimateGround(sensorCloud(level, pose), pose, s, &ground));
  EXPECT_NEAR(ground, 100.0, 0.03);

  // Too few returns within reach: no estimate, the value stays.
  s.min_points = 100000;
  ground = -1;
  EXPECT_FALSE(estimateGround(sensorCloud(level, pose), pose, s, &ground));
  EXPECT_EQ(ground, -1);
}

// Thinning keeps one centroid per occupied cube and never splits a cluster.
TEST(Thinning, KeepsTrunksWhole) {
  pcl::PointCloud<pcl::PointXYZ> dense;
  for (int i = 0; i < 200000; ++i) {
    const float a = float(i) * 0.618f, z = 1.f + 1.5f * float(i % 1000) / 1000.f;
    const float cx = i % 2 ? 3.f : -2.f;  // two stems, 5 m apart
    dense.push_back(pcl::PointXYZ(cx + 0.12f * std::cos(a), 0.12f * std::sin(a), z));
  }
  const double leaf = thinningLeaf(0.4);
  EXPECT_LT(leaf * 2 * std::sqrt(3.0), 0.4);
  const pcl::PointCloud<pcl::PointXYZ> thin = thinCloud(dense, leaf);
  EXPECT_LT(thin.size(), 2000u);
  EXPECT_GT(thin.size(), 100u);
  // A huge coordinate lands in a cube of its own, never in another's.
  pcl::PointCloud<pcl::PointXYZ> odd;
  odd.push_back(pcl::PointXYZ(1e30f, 0, 0));
  odd.push_back(pcl::PointXYZ(0, 0, 0));
  EXPECT_EQ(thinCloud(odd, leaf).size(), 2u);
  EXPECT_EQ(thinCloud(odd, 0.0).size(), 2u);
  EXPECT_EQ(thinCloud(odd, NAN).size(), 2u);

  DetectorSettings s;
  s.band.min_height = 0.0;
  s.band.max_height = 3.0;
  s.band.min_range = 0.0;
  s.max_points = 150000;
  SensorPose at_ground;
  TrunkDetectorCore thinned(s);
  const Detection d = thinned.detect(dense, at_ground);
  EXPECT_EQ(int(d.outcome), int(Detection::Outcome::trunks));
  EXPECT_EQ(d.band_points, dense.size());
  EXPECT_EQ(d.fitted_points, thin.size());
  EXPECT_EQ(d.trunks, 2);

  s.max_points = 50;  // still too many after thinning: dropped
  TrunkDetectorCore dropping(s);
  const Detection dropped = dropping.detect(dense, at_ground);
  EXPECT_EQ(int(dropped.outcome), int(Detection::Outcome::too_many_points));
  EXPECT_TRUE(dropped.message.markers.empty());
}

// The centroids come in the order of their cubes' first points, not in the order of the cube
// table, also for cubes at negative and far indices.
TEST(Thinning, CentroidsInTheOrderOfTheirCubesFirstPoints) {
  struct Case {
    pcl::PointXYZ point;
    int cube;  // position of its cube's centroid in the output
  };
  const Case cases[] = {
      {{-2.5f, 0.5f, 0.5f}, 0},    {{5.5f, -7.5f, 1.5f}, 1},         {{-2.25f, 0.25f, 0.75f}, 0},
      {{0.5f, 0.5f, -0.5f}, 2},    {{-999999.5f, 2.5f, 3.5f}, 3},    {{5.75f, -7.25f, 1.25f}, 1},
      {{0.25f, 0.75f, -0.25f}, 2}, {{3e30f, -3e30f, 0.5f}, 4},       {{-2.75f, 0.75f, 0.25f}, 0},
      {{7.5f, 7.5f, 7.5f}, 5},     {{-999999.25f, 2.25f, 3.25f}, 3},
  };
  pcl::PointCloud<pcl::PointXYZ> cloud;
  std::vector<Eigen::Vector3d> sum(6, Eigen::Vector3d::Zero());
  std::vector<int> count(6, 0);
  for (const Case& c : cases) {
    cloud.push_back(c.point);
    sum[size_t(c.cube)] += c.point.getVector3fMap().cast<double>();
    ++count[size_t(c.cube)];
  }
  const pcl::PointCloud<pcl::PointXYZ> thin = thinCloud(cloud, 1.0);
  ASSERT_EQ(thin.size(), sum.size());
  for (size_t i = 0; i < sum.size(); ++i) {
    SCOPED_TRACE(i);
    const Eigen::Vector3d mean = sum[i] / double(count[i]);
    EXPECT_EQ(thin[i].x, float(mean.x()));
    EXPECT_EQ(thin[i].y, float(mean.y()));
    EXPECT_EQ(thin[i].z, float(mean.z()));
  }
}

// Scan after scan, each message deletes the previous trunks first, and ids stay in two small
// blocks that never overlap the block on display.
TEST(Detector, MarkersReplaceThePreviousAndIdsStaySmall) {
  const SensorPose pose = tiltedPose();
  DetectorSettings s;
  s.ground.ground_z = 100.0;
  TrunkDetectorCore core(s);
  std::vector<Eigen::Vector3f> level;
  for (const auto& st : {stem(3, 0, 0.15f, -1.5f, 2.f), stem(-1, 4, 0.2f, -1.5f, 2.f),
                         stem(0, -5, 0.1f, -1.5f, 2.f)})
    level.insert(level.end(), st.begin(), st.end());
  const pcl::PointCloud<pcl::PointXYZ> scan = sensorCloud(level, pose);
  std::set<int> previous;
  for (int k = 0; k < 8; ++k) {
    const Detection d = core.detect(scan, pose);
    ASSERT_EQ(d.trunks, 3);
    ASSERT_EQ(d.message.markers.size(), previous.size() + 3);
    std::set<int> deleted, added;
    for (const auto& m : d.message.markers) {
      EXPECT_TRUE(m.points.empty());
      EXPECT_EQ(m.header.frame_id, "base_level");
      if (m.action == 2) {
        EXPECT_TRUE(added.empty()) << "deletions come first";
        deleted.insert(m.id);
      } else {
        added.insert(m.id);
        EXPECT_EQ(previous.count(m.id), 0u) << "id " << m.id << " is still on display";
        EXPECT_LT(m.id, 8);
        // Cylinders span the band: 1.0-2.5 m above the ground, the base 1.5 m above it.
        EXPECT_NEAR(m.pose.position.z, 0.25, 1e-6);
        EXPECT_NEAR(m.scale.z, 1.5, 1e-6);
      }
    }
    EXPECT_EQ(deleted, previous);
    previous = added;
  }
  // The trunks in the level frame, where they stand.
  const Detection d = core.detect(scan, pose);
  std::vector<std::pair<double, double> > at;
  for (const auto& m : d.message.markers)
    if (m.action == 0) at.emplace_back(m.pose.position.x, m.pose.position.y);
  std::sort(at.begin(), at.end());
  ASSERT_EQ(at.size(), 3u);
  EXPECT_NEAR(at[0].first, -1, 0.05);
  EXPECT_NEAR(at[0].second, 4, 0.05);
  EXPECT_NEAR(at[1].first, 0, 0.05);
  EXPECT_NEAR(at[1].second, -5, 0.05);
  EXPECT_NEAR(at[2].first, 3, 0.05);
  EXPECT_NEAR(at[2].second, 0, 0.05);
}

// With cluster_heights a cylinder is as high as its cluster's points, centred at them: a stem
// through the band, branches hanging into its upper part and a stump that ends in it tell apart
// by where they begin. The centres and diameters the planner reads are those of the cylinders
// that span the band.
TEST(Detector, CylindersAsHighAsTheirClusters) {
  SensorPose pose;
  pose.base_z = 101.5;  // ground at 100: the band is -0.5 to 1.0 m in the level frame
  struct Case {
    const char* name;
    float x, y, z0, z1;     // a stem of radius 0.15 m from z0 to z1, level frame
    double bottom, height;  // the cylinder with cluster_heights
  };
  const std::vector<Case> cases = {
      {"a stem through the band", 3, 0, -1.5f, 2.f, -0.5, 1.5},
      {"branches in the band's upper part", -1, 4, 0.4f, 2.f, 0.4, 0.6},
      {"a stump that ends in the band", 0, -5, -1.5f, -0.1f, -0.5, 0.4},
  };
  std::vector<Eigen::Vector3f> level;
  for (const Case& c : cases) {
    const auto st = stem(c.x, c.y, 0.15f, c.z0, c.z1);
    level.insert(level.end(), st.begin(), st.end());
  }
  const pcl::PointCloud<pcl::PointXYZ> scan = sensorCloud(level, pose);
  DetectorSettings s;
  s.ground.ground_z = 100.0;
  TrunkDetectorCore spanning(s);
  s.cluster_heights = true;
  TrunkDetectorCore own(s);
  const Detection a = spanning.detect(scan, pose), b = own.detect(scan, pose);
  ASSERT_EQ(a.trunks, 3);
  ASSERT_EQ(b.message.markers.size(), a.message.markers.size());
  for (std::size_t i = 0; i < a.message.markers.size(); ++i) {
    const auto &ma = a.message.markers[i], &mb = b.message.markers[i];
    EXPECT_EQ(mb.pose.position.x, ma.pose.position.x);
    EXPECT_EQ(mb.pose.position.y, ma.pose.position.y);
    EXPECT_EQ(mb.scale.x, ma.scale.x);
    EXPECT_NEAR(ma.scale.z, 1.5, 1e-6);
    const Case& c =
        *std::min_element(cases.begin(), cases.end(), [&](const Case& p, const Case& q) {
          return std::hypot(p.x - mb.pose.position.x, p.y - mb.pose.position.y) <
                 std::hypot(q.x - mb.pose.position.x, q.y - mb.pose.position.y);
        });
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(mb.scale.z, c.height, 0.06);
    EXPECT_NEAR(mb.pose.position.z - 0.5 * mb.scale.z, c.bottom, 0.06);
  }
}

// The ground from the scan sets the band: raise the ground and the band goes with it.
TEST(Detector, GroundFromTheScan) {
  SensorPose pose;
  pose.base_z = 51.0;
  std::vector<Eigen::Vector3f> level = stem(3, 0, 0.15f, -1.f, 4.f);  // ground 1 m below the base
  for (int i = 0; i < 500; ++i) level.emplace_back(2.f + 0.01f * float(i), 1.f, -1.f);
  DetectorSettings s;
  s.ground.source = GroundSource::scan;
  s.ground.ground_z = 0.0;  // wrong by 50 m: the scan's estimate wins
  TrunkDetectorCore core(s);
  const Detection d = core.detect(sensorCloud(level, pose), pose);
  EXPECT_TRUE(d.ground_from_scan);
  EXPECT_NEAR(d.ground_z, 50.0, 1e-4);
  EXPECT_EQ(d.trunks, 1);
  // Band 1.0-2.5 m above the ground: stem rings from 0 to 1.5 m in the level frame.
  EXPECT_LT(d.band_points, 32u * 24u);
  EXPECT_GT(d.band_points, 29u * 24u);
}

TEST(Settings, GroundSourceNames) {
  GroundSource g = GroundSource::scan;
  EXPECT_TRUE(parseGroundSource("parameter", &g));
  EXPECT_EQ(int(g), int(GroundSource::parameter));
  EXPECT_TRUE(parseGroundSource("scan", &g));
  EXPECT_EQ(int(g), int(GroundSource::scan));
  EXPECT_FALSE(parseGroundSource("Scan", &g));
  EXPECT_EQ(int(g), int(GroundSource::scan));
}

// With the circle rule, diameters and centres come from circles fitted in the level frame, also
// for a tilted sensor.
TEST(Detector, CircleDiametersWithATiltedSensor) {
  const SensorPose pose = tiltedPose();
  DetectorSettings s;
  s.ground.ground_z = 100.0;
  s.diameter = DiameterRule::circle;
  TrunkDetectorCore core(s);
  const std::vector<std::vector<double> > truth = {{3, 0, 0.3}, {-1, 4, 0.4}, {0, -5, 0.2}};
  std::vector<Eigen::Vector3f> level;
  for (const auto& t : truth) {
    const auto st = stem(float(t[0]), float(t[1]), float(t[2] / 2), -1.5f, 2.f);
    level.insert(level.end(), st.begin(), st.end());
  }
  const Detection d = core.detect(sensorCloud(level, pose), pose);
  ASSERT_EQ(d.trunks, 3);
  for (const auto& m : d.message.markers) {
    const auto& t =
        *std::min_element(truth.begin(), truth.end(), [&](const auto& a, const auto& b) {
          return std::hypot(a[0] - m.pose.position.x, a[1] - m.pose.position.y) <
                 std::hypot(b[0] - m.pose.position.x, b[1] - m.pose.position.y);
        });
    EXPECT_NEAR(m.pose.position.x, t[0], 0.01);
    EXPECT_NEAR(m.pose.position.y, t[1], 0.01);
    EXPECT_NEAR(m.scale.x, t[2], 0.01);
    EXPECT_EQ(m.scale.y, m.scale.x);
  }
}

namespace {

// A trunk marker (ADD) at (x, y) in the level frame with diameter d.
visualization_msgs::Marker trunkAt(double x, double y, double d) {
  visualization_msgs::Marker m;
  m.action = visualization_msgs::Marker::ADD;
  m.pose.position.x = x;
  m.pose.position.y = y;
  m.scale.x = d;
  return m;
}

}  // namespace

// Clutter cells: which band points count (outside every trunk's disc and its margin), how many a
// cell needs, and where the cell's marker lies; the sensor is tilted, so the cells are taken in
// the level frame.
TEST(Clutter, CellsOfThePointsNoTrunkCovers) {
  const SensorPose pose = tiltedPose();
  visualization_msgs::MarkerArray trunks;
  trunks.markers.push_back(trunkAt(3.0, 0.0, 0.3));
  visualization_msgs::MarkerArray deleted_trunk = trunks;
  deleted_trunk.markers[0].action = visualization_msgs::Marker::DELETE;
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3f> level;
    const visualization_msgs::MarkerArray* trunks;
    double cell;
    int min_points;
    std::vector<std::pair<double, double> > centres;  // expected, in order
  };
  const auto points = [](std::initializer_list<std::array<float, 2> > xy) {
    std::vector<Eigen::Vector3f> out;
    for (const auto& p : xy) out.emplace_back(p[0], p[1], 0.2f);
    return out;
  };
  // Bark of the trunk, and points just inside its margin (0.15 + 0.1 m from its centre).
  const auto bark = points({{3.14f, 0.01f}, {2.86f, 0.01f}, {3.01f, 0.23f}, {3.01f, -0.23f}});
  // A branch along +x from the bark to 3.9 m: cells [3.25, 3.5), [3.5, 3.75), [3.75, 4).
  const auto branch = points({{3.3f, 0.1f},
                              {3.4f, 0.1f},
                              {3.6f, 0.1f},
                              {3.7f, 0.1f},
                              {3.8f, 0.1f},
                              {3.9f, 0.1f},
                              {2.7f, 0.1f}});
  std::vector<Eigen::Vector3f> both = bark;
  both.insert(both.end(), branch.begin(), branch.end());
  const visualization_msgs::MarkerArray none;
  const std::vector<Case> cases = {
      {"off", both, &trunks, 0.0, 1, {}},
      {"bark only", bark, &trunks, 0.25, 1, {}},
      {"branch beside the bark",
       both,
       &trunks,
       0.25,
       2,
       {{3.375, 0.125}, {3.625, 0.125}, {3.875, 0.125}}},
      {"single points count with min_points 1",
       both,
       &trunks,
       0.25,
       1,
       {{3.375, 0.125}, {3.625, 0.125}, {3.875, 0.125}, {2.625, 0.125}}},
      {"a deleted trunk covers nothing",
       bark,
       &deleted_trunk,
       0.25,
       1,
       {{3.125, 0.125}, {2.875, 0.125}, {3.125, -0.125}}},
      {"without trunks every point counts",
       points({{-1.01f, -2.01f}, {-1.1f, -2.2f}}),
       &none,
       0.5,
       2,
       {{-1.25, -2.25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClutterSettings s;
    s.cell = c.cell;
    s.min_points = c.min_points;
    const visualization_msgs::MarkerArray cells = clutterCells(
        sensorCloud(c.level, pose), pose, *c.trunks, s, "base_level", -0.5, 1.0, ros::Time(7.0));
    ASSERT_EQ(cells.markers.size(), c.centres.size());
    for (size_t i = 0; i < cells.markers.size(); ++i) {
      const auto& m = cells.markers[i];
      EXPECT_EQ(m.ns, kClutterNamespace);
      EXPECT_EQ(m.id, int(i));
      EXPECT_EQ(m.action, visualization_msgs::Marker::ADD);
      EXPECT_EQ(m.header.frame_id, "base_level");
      EXPECT_EQ(m.header.stamp, ros::Time(7.0));
      EXPECT_NEAR(m.pose.position.x, c.centres[i].first, 1e-6);
      EXPECT_NEAR(m.pose.position.y, c.centres[i].second, 1e-6);
      EXPECT_NEAR(m.pose.position.z, 0.25, 1e-9);
      EXPECT_NEAR(m.scale.x, c.cell * std::sqrt(2.0), 1e-9);
      EXPECT_NEAR(m.scale.z, 1.5, 1e-9);
    }
  }
}

// With clutter cells the detector's message deletes first (the cells the new scan does not reuse,
// and the previous trunks), then adds the trunks with the ids they have without clutter, then the
// cells.
TEST(Detector, ClutterCellsAfterTheTrunks) {
  const SensorPose pose = tiltedPose();
  DetectorSettings plain;
  plain.ground.ground_z = 100.0;
  DetectorSettings with = plain;
  with.clutter.cell = 0.25;
  TrunkDetectorCore without_clutter(plain), with_clutter(with);
  std::vector<Eigen::Vector3f> stems = stem(3, 0, 0.15f, -1.5f, 2.f);
  // Away from the stem, six pairs of points 0.5 m apart, each pair in the middle of one cell: too
  // few points for a trunk cluster, so six cells.
  std::vector<Eigen::Vector3f> spray;
  for (int i = 0; i < 6; ++i) spray.emplace_back(-2.125f - 0.5f * float(i), 2.125f, 0.3f);
  for (int i = 0; i < 6; ++i) spray.emplace_back(-2.155f - 0.5f * float(i), 2.155f, 0.5f);
  std::vector<Eigen::Vector3f> first = stems;
  first.insert(first.end(), spray.begin(), spray.end());
  const auto adds = [](const Detection& d, bool clutter) {
    std::vector<int> ids;
    bool seen_add = false;
    for (const auto& m : d.message.markers) {
      if (m.action != visualization_msgs::Marker::ADD) {
        EXPECT_FALSE(seen_add) << "deletions come first";
        continue;
      }
      seen_add = true;
      if ((m.ns == kClutterNamespace) == clutter) ids.push_back(m.id);
    }
    return ids;
  };
  const Detection a = without_clutter.detect(sensorCloud(first, pose), pose);
  const Detection b = with_clutter.detect(sensorCloud(first, pose), pose);
  EXPECT_EQ(a.clutter, 0);
  EXPECT_EQ(b.trunks, a.trunks);
  EXPECT_EQ(adds(b, false), adds(a, false));
  EXPECT_EQ(b.clutter, 6);
  EXPECT_EQ(adds(b, true), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The clutter markers follow every trunk marker.
  EXPECT_EQ(b.message.markers.back().ns, kClutterNamespace);
  // Half the spray next time: cells 3 to 5 are deleted, 0 to 2 replaced.
  std::vector<Eigen::Vector3f> second = stems;
  for (int i = 0; i < 3; ++i) {
    second.push_back(spray[size_t(i)]);
    second.push_back(spray[size_t(i) + 6]);
  }
  const Detection c = with_clutter.detect(sensorCloud(second, pose), pose);
  EXPECT_EQ(c.clutter, 3);
  std::vector<int> gone;
  for (const auto& m : c.message.markers)
    if (m.ns == kClutterNamespace && m.action == visualization_msgs::Marker::DELETE)
      gone.push_back(m.id);
  EXPECT_EQ(gone, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(adds(c, true), (std::vector<int>{0, 1, 2}));
}
