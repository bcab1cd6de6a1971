// Unit tests of the trunk fit: the numeric helpers, getParameters on small clusters whose
// extents, radius and kept points are known, the tilt limit, and getCentroid with its log line.
#include <arbolix/stemfit.h>
#include <arbolix/transformations.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ros/console.h>

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

Cloud cloudOf(const std::vector<pcl::PointXYZ>& points) {
  Cloud cloud;
  for (const auto& p : points) {
    cloud.push_back(p);
  }
  return cloud;
}

// Orientation that getParameters should report for a cluster whose kept points are `kept`.
Eigen::Quaternionf limitedOrientation(const Cloud& kept) {
  Eigen::Vector3f a = toEulerianAngle(getQuaternion(kept));
  for (int i = 0; i < 2; ++i) {
    a[i] = std::fmax(-0.3f, std::fmin(0.3f, a[i]));
  }
  return toQuaternion(a[0], a[1], a[2]);
}

// Counts the lines that reach the console, with their level.
class LogCounter : public ros::console::LogAppender {
 public:
  void log(ros::console::Level level, const char* str, const char*, const char*, int) override {
    lines.emplace_back(str);
    levels.push_back(level);
  }
  std::vector<std::string> lines;
  std::vector<ros::console::Level> levels;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ros::console::register_appender(&counter_); }
  void TearDown() override {
    ros::console::deregister_appender(&counter_);
    setArbolixLevel(ros::console::levels::Info);
  }
  static void setArbolixLevel(ros::console::Level level) {
    ros::console::set_logger_level("ros.arbolix", level);
    ros::console::notifyLoggerLevelsChanged();
  }
  LogCounter counter_;
};

TEST(GetNum, LargerOrSmallerAndTheSecondWhenTheComparisonFails) {
  EXPECT_EQ(getNum(2, 3, 1), 3);
  EXPECT_EQ(getNum(3, 2, 1), 3);
  EXPECT_EQ(getNum(2, 3, 0), 2);
  EXPECT_EQ(getNum(3, 2, 5), 2);
  EXPECT_TRUE(std::isnan(getNum(1, kNaN, 1)));
  EXPECT_EQ(getNum(kNaN, 1, 1), 1);
  EXPECT_EQ(getNum(kNaN, 1, 0), 1);
}

TEST(AbsF, ExactMagnitude) {
  EXPECT_EQ(absF(-2.5f), 2.5f);
  EXPECT_EQ(absF(std::numeric_limits<float>::denorm_min()),
            std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(absF(-std::numeric_limits<float>::max()), std::numeric_limits<float>::max());
}

TEST(RadiusAndKeptPoint, OffsetsAlongAndAcrossTheMeasuringDirection) {
  EXPECT_EQ(get_tree_radius(2, 4, 0, 0.5f, 0.25f, 0, 0), 2.0f);
  EXPECT_EQ(is_ok_point(2, 4, 2, 0, 0.5f, 0.25f, 0, 0), 1);
  // The offset across equals the radius: dropped.
  EXPECT_EQ(is_ok_point(2, 4, 1.5f, 0, 0.5f, 0.25f, 0, 0), 0);
  // A NaN offset keeps the point.
  EXPECT_EQ(is_ok_point(2, 4, 1.5f, 0, kNaN, kNaN, 0, 0), 1);
}

struct FitCase {
  const char* name;
  std::vector<pcl::PointXYZ> cluster;
  std::vector<pcl::PointXYZ> kept;  // empty: no point passes
  pcl::PointXYZ centroid;
  float d;
  float h;
};

TEST(GetParameters, ClustersWithKnownExtentRadiusAndKeptPoints) {
  const std::vector<FitCase> cases = {
      {"square: two corners at the radius are dropped, d limited to 0.75",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {1, 1, 1}},
       {{0, 0, 0}, {1, 1, 1}},
       {0.5f, 0.5f, 0.5f},
       0.75f,
       1.0f},
      {"vertical line: no horizontal extent, every point kept",
       {{1, 2, 0}, {1, 2, 1}, {1, 2, 2}},
       {{1, 2, 0}, {1, 2, 1}, {1, 2, 2}},
       {1, 2, 1},
       0.0f,
       2.0f},
      {"five points: the diagonal is kept",
       {{0, 0, 0}, {0.2f, 0, 0}, {0, 0.2f, 2}, {0.2f, 0.2f, 2}, {0.1f, 0.1f, 1}},
       {{0, 0, 0}, {0.2f, 0.2f, 2}, {0.1f, 0.1f, 1}},
       {0.1f, 0.1f, 1},
       0.2f * std::sqrt(2.0f),
       2.0f},
      {"two points across the measuring direction: none kept",
       {{0, 1, 0}, {1, 0, 3}},
       {},
       {0.5f, 0.5f, 1.5f},
       0.0f,
       3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const parameters p = getParameters(cloudOf(c.cluster));
    EXPECT_FLOAT_EQ(p.centroid.x, c.centroid.x);
    EXPECT_FLOAT_EQ(p.centroid.y, c.centroid.y);
    EXPECT_FLOAT_EQ(p.centroid.z, c.centroid.z);
    EXPECT_FLOAT_EQ(p.d, c.d);
    EXPECT_FLOAT_EQ(p.h, c.h);
    // The orientation is the limited principal frame of exactly the kept points.
    const Eigen::Quaternionf q =
        c.kept.empty() ? Eigen::Quaternionf::Identity() : limitedOrientation(cloudOf(c.kept));
    EXPECT_EQ(p.q.coeffs(), q.coeffs());
    if (!c.kept.empty()) {
      const Eigen::Vector3f a = toEulerianAngle(p.q);
      EXPECT_LE(std::fabs(a[0]), 0.3f + 1e-6f);
      EXPECT_LE(std::fabs(a[1]), 0.3f + 1e-6f);
    }
  }
}

TEST(GetParameters, DefaultRecordIsIdentityAtOriginWithZeroSize) {
  const parameters p;
  EXPECT_EQ(p.q.coeffs(), Eigen::Quaternionf::Identity().coeffs());
  EXPECT_EQ(p.centroid.x, 0.0f);
  EXPECT_EQ(p.centroid.y, 0.0f);
  EXPECT_EQ(p.centroid.z, 0.0f);
  EXPECT_EQ(p.d, 0.0f);
  EXPECT_EQ(p.h, 0.0f);
}

// A ring of bark 0.1 m in radius along an axis leaning `lean` rad from vertical toward the
// diagonal of x and y: every point lies across the measuring direction within the radius.
Cloud leaningTrunk(float lean) {
  const Eigen::Vector3f axis(std::sin(lean) / std::sqrt(2.0f), std::sin(lean) / std::sqrt(2.0f),
                             std::cos(lean));
  const Eigen::Vector3f u = axis.unitOrthogonal();
  const Eigen::Vector3f v = axis.cross(u);
  Cloud cloud;
  for (int k = 0; k < 40; ++k) {
    for (int j = 0; j < 24; ++j) {
      const float a = 6.2831853f * j / 24;
      const Eigen::Vector3f p = axis * (0.05f * k) + 0.1f * (std::cos(a) * u + std::sin(a) * v);
      cloud.push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
    }
  }
  return cloud;
}

TEST(GetParameters, RollAndPitchLimitedYawKept) {
  const Cloud cluster = leaningTrunk(0.8f);
  const Eigen::Vector3f free_angles = toEulerianAngle(getQuaternion(cluster));
  ASSERT_GT(std::fmax(std::fabs(free_angles[0]), std::fabs(free_angles[1])), 0.3f)
      << "the principal frame of the fixture must lean past the limit";

  const parameters p = getParameters(cluster);
  const Eigen::Vector3f a = toEulerianAngle(p.q);
  EXPECT_LE(std::fabs(a[0]), 0.3f + 1e-6f);
  EXPECT_LE(std::fabs(a[1]), 0.3f + 1e-6f);
  EXPECT_NEAR(a[2], free_angles[2], 1e-5f);
  // Every point is kept: the centre is that of the whole cluster.
  const pcl::PointXYZ c = getCentroid(cluster);
  EXPECT_EQ(p.centroid.x, c.x);
  EXPECT_EQ(p.centroid.y, c.y);
  EXPECT_EQ(p.centroid.z, c.z);
}

TEST(GetQuaternion, NonDenseClusterCountsEveryPoint) {
  // A copy of the cluster is dense, so a non-finite point reaches the covariance.
  Cloud cluster = cloudOf({{0, 0, 0}, {0, 0, 1}, {kNaN, 0, 2}});
  cluster.is_dense = false;
  EXPECT_TRUE(std::isnan(getQuaternion(cluster).w()));
}

TEST_F(LogTest, CentroidWithZeroXLogsOnceOnTheArbolixLogger) {
  const pcl::PointXYZ c = getCentroid(cloudOf({{-1, 0, 0}, {1, 2, 4}}));
  EXPECT_EQ(c.x, 0.0f);
  EXPECT_EQ(c.y, 1.0f);
  EXPECT_EQ(c.z, 2.0f);
  ASSERT_EQ(counter_.lines.size(), 1u);
  EXPECT_NE(counter_.lines[0].find("Centroid is same as previous."), std::string::npos);
  EXPECT_EQ(counter_.levels[0], ros::console::levels::Info);

  const pcl::PointXYZ d = getCentroid(cloudOf({{1, 0, 0}, {3, 0, 0}}));
  EXPECT_EQ(d.x, 2.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_EQ(d.z, 0.0f);
  EXPECT_EQ(counter_.lines.size(), 1u);

  // The line belongs to "ros.arbolix": raising that logger's level silences it.
  setArbolixLevel(ros::console::levels::Warn);
  getCentroid(cloudOf({{-1, 0, 0}, {1, 2, 4}}));
  EXPECT_EQ(counter_.lines.size(), 1u);
}

TEST_F(LogTest, CentroidOfNoPointsIsNaNAndSilent) {
  const pcl::PointXYZ c = getCentroid(Cloud());
  EXPECT_TRUE(std::isnan(c.x));
  EXPECT_TRUE(std::isnan(c.y));
  EXPECT_TRUE(std::isnan(c.z));
  EXPECT_TRUE(counter_.lines.empty());
}

TEST(GetCentroid, NonDenseCloudLeavesNonFinitePointsOut) {
  Cloud cloud = cloudOf({{1, 0, 0}, {kNaN, 5, 5}, {3, 0, 0}});
  cloud.is_dense = false;
  const pcl::PointXYZ c = getCentroid(cloud);
  EXPECT_EQ(c.x, 2.0f);
  EXPECT_EQ(c.y, 0.0f);
  EXPECT_EQ(c.z, 0.0f);
}

}  // namespace
