// Unit tests of libtransformations: Euler/quaternion/matrix conversions, their conventions and
// precision steps, and the in-place rigid transformation of a point cloud.
#include <arbolix/transformations.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

Eigen::Matrix3f rz(float a) { return Eigen::AngleAxisf(a, Eigen::Vector3f::UnitZ()).matrix(); }
Eigen::Matrix3f ry(float a) { return Eigen::AngleAxisf(a, Eigen::Vector3f::UnitY()).matrix(); }
Eigen::Matrix3f rx(float a) { return Eigen::AngleAxisf(a, Eigen::Vector3f::UnitX()).matrix(); }

void expectMatrixNear(const Eigen::Matrix3f& expected, const Eigen::Matrix3f& actual, float tol) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(expected(r, c), actual(r, c), tol) << "element (" << r << ", " << c << ")";
    }
  }
}

}  // namespace

TEST(ToEulerianAngle, IdentityQuaternionGivesZeroAngles) {
  const Eigen::Vector3f a = toEulerianAngle(Eigen::Quaternionf(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(0.0f, a[0]);
  EXPECT_EQ(0.0f, a[1]);
  EXPECT_EQ(0.0f, a[2]);
}

TEST(ToQuaternion, ZeroAnglesGiveIdentity) {
  const Eigen::Quaternionf q = toQuaternion(0.0, 0.0, 0.0);
  EXPECT_EQ(1.0f, q.w());
  EXPECT_EQ(0.0f, q.x());
  EXPECT_EQ(0.0f, q.y());
  EXPECT_EQ(0.0f, q.z());
}

// Near pitch +-pi/2 the sine of the pitch is computed from single-precision products: one float
// step decides whether it lands at or above 1 (clamped) or just below 1 (arc sine, well short of
// pi/2 because asin is steep there). A missing clamp or a comparison with '>' instead of '>='
// would not matter here; asin of a value above 1 would give NaN.
TEST(ToEulerianAngle, PitchClampNearHalfPi) {
  const float nearest = 0.70710677f;  // the float nearest sqrt(1/2), just below it
  const float above = std::nextafter(nearest, 1.0f);
  ASSERT_LT(static_cast<double>(nearest), std::sqrt(0.5));
  ASSERT_GT(static_cast<double>(above), std::sqrt(0.5));

  const float half_pi = static_cast<float>(kPi / 2.0);
  const float below_limit =
      static_cast<float>(std::asin(2.0 * static_cast<double>(nearest * nearest)));
  ASSERT_LT(below_limit, half_pi - 1e-4f);

  struct Case {
    const char* name;
    float w, y;
    float expected_pitch;
  };
  const std::vector<Case> cases = {
      {"just above sqrt(1/2): clamped to +pi/2", above, above, half_pi},
      {"negative y just above: clamped to -pi/2", above, -above, -half_pi},
      {"nearest float to sqrt(1/2): arc sine below pi/2", nearest, nearest, below_limit},
      {"negative y nearest: arc sine above -pi/2", nearest, -nearest, -below_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3f a = toEulerianAngle(Eigen::Quaternionf(c.w, 0.0f, c.y, 0.0f));
    ASSERT_FALSE(std::isnan(a[1]));
    EXPECT_EQ(c.expected_pitch, a[1]);
  }
}

TEST(ToEulerianAngle, NanQuaternionGivesNanPitch) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Eigen::Vector3f a = toEulerianAngle(Eigen::Quaternionf(nan, 0.0f, 0.0f, 0.0f));
  EXPECT_TRUE(std::isnan(a[1]));
}

// toQuaternion follows q = qz(yaw) * qy(pitch) * qx(roll); a round trip alone would not notice two
// functions that agree on a wrong convention, so the composition is checked against Eigen too.
TEST(ToQuaternion, ZyxConventionAndRoundTrip) {
  struct Angles {
    double roll, pitch, yaw;
  };
  const std::vector<Angles> cases = {
      {0.3, -0.2, 1.1}, {-1.0, 0.5, -2.5}, {3.0, 1.4, 3.1}, {-3.1, -1.4, -3.0}, {0.0, 1.5, 0.0},
      {0.7, 0.0, 0.0},  {0.0, -0.7, 0.0},  {0.0, 0.0, 2.0}, {2.9, 0.01, -0.4},  {1e-4, 1e-4, 1e-4}};
  for (const Angles& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "roll " << c.roll << " pitch " << c.pitch << " yaw " << c.yaw);
    const Eigen::Quaternionf q = toQuaternion(c.roll, c.pitch, c.yaw);
    const Eigen::Quaterniond expected = Eigen::AngleAxisd(c.yaw, Eigen::Vector3d::UnitZ()) *
                                        Eigen::AngleAxisd(c.pitch, Eigen::Vector3d::UnitY()) *
                                        Eigen::AngleAxisd(c.roll, Eigen::Vector3d::UnitX());
    EXPECT_NEAR(expected.w(), q.w(), 1e-7);
    EXPECT_NEAR(expected.x(), q.x(), 1e-7);
    EXPECT_NEAR(expected.y(), q.y(), 1e-7);
    EXPECT_NEAR(expected.z(), q.z(), 1e-7);

    const Eigen::Vector3f a = toEulerianAngle(q);
    // Precision falls off as pitch approaches pi/2 (asin is steep there).
    const double tol = std::fabs(c.pitch) > 1.45 ? 2e-3 : 2e-5;
    EXPECT_NEAR(c.roll, a[0], tol);
    EXPECT_NEAR(c.pitch, a[1], tol);
    EXPECT_NEAR(c.yaw, a[2], tol);
  }
}

TEST(RotMatrixToAngles, IdentityGivesZeroAngles) {
  const Eigen::Vector3f a = rotMatrixToAngles(Eigen::Matrix3f::Identity());
  EXPECT_NEAR(0.0f, a[0], 1e-7f);
  EXPECT_NEAR(0.0f, a[1], 1e-7f);
  EXPECT_NEAR(0.0f, a[2], 1e-7f);
}

// The result is (yaw, pitch, roll), yaw first, with rot = Rz(yaw) Ry(pitch) Rx(roll) and yaw in
// [0, pi]; a negative yaw is reported with compensating pitch and roll.
TEST(RotMatrixToAngles, YawFirstAndRecomposes) {
  struct Case {
    float yaw, pitch, roll;
    bool unique;  // yaw already in [0, pi]: the same three angles come back
  };
  const std::vector<Case> cases = {{0.5f, 0.2f, -0.3f, true},
                                   {2.0f, -0.4f, 1.0f, true},
                                   {static_cast<float>(-kPi / 2), 0.0f, 0.0f, false},
                                   {-1.0f, 0.3f, 0.2f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "yaw " << c.yaw << " pitch " << c.pitch << " roll " << c.roll);
    const Eigen::Matrix3f rot = rz(c.yaw) * ry(c.pitch) * rx(c.roll);
    const Eigen::Vector3f a = rotMatrixToAngles(rot);
    EXPECT_GE(a[0], 0.0f);
    EXPECT_LE(a[0], static_cast<float>(kPi));
    expectMatrixNear(rot, rz(a[0]) * ry(a[1]) * rx(a[2]), 1e-5f);
    if (c.unique) {
      EXPECT_NEAR(c.yaw, a[0], 1e-5f);
      EXPECT_NEAR(c.pitch, a[1], 1e-5f);
      EXPECT_NEAR(c.roll, a[2], 1e-5f);
    }
  }
}

TEST(QuaternionMatrix, ConversionsAgreeWithTheRotation) {
  const float h = static_cast<float>(std::sqrt(0.5));
  const Eigen::Quaternionf about_z(h, 0.0f, 0.0f, h);  // +pi/2 about Z
  const Eigen::Matrix3f m = quaternionToRotationMatrix(about_z);
  const Eigen::Vector3f p = m * Eigen::Vector3f::UnitX();
  EXPECT_NEAR(0.0f, p.x(), 1e-6f);
  EXPECT_NEAR(1.0f, p.y(), 1e-6f);
  EXPECT_NEAR(0.0f, p.z(), 1e-6f);

  const Eigen::Quaternionf back = rotationMatrixToQuaternion(m);
  EXPECT_NEAR(1.0f, std::fabs(back.dot(about_z)), 1e-6f);  // q and -q are the same rotation
}

TEST(SetQuaternion, TakesScalarPartFirstAndDoesNotNormalise) {
  const Eigen::Quaternionf q = setQuaternion(4.0f, 1.0f, 2.0f, 3.0f);
  EXPECT_EQ(4.0f, q.w());
  EXPECT_EQ(1.0f, q.x());
  EXPECT_EQ(2.0f, q.y());
  EXPECT_EQ(3.0f, q.z());
}

TEST(SetElement, WritesOneElementOfACopy) {
  Eigen::Matrix3f m;
  m << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  const Eigen::Matrix3f original = m;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      const Eigen::Matrix3f r = setElement(m, row, column, -1.0f);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          const float expected = (i == row && j == column) ? -1.0f : original(i, j);
          EXPECT_EQ(expected, r(i, j))
              << "set (" << row << ", " << column << "), read (" << i << ", " << j << ")";
        }
      }
    }
  }
  EXPECT_EQ(original, m);
}

TEST(SetElement, IndexOutsideTheMatrixThrowsNamingIt) {
  struct Case {
    int row, column;
    const char* expected_text;
  };
  const std::vector<Case> cases = {{-1, 0, "row -1"},  {3, 0, "row 3"}, {0, -1, "column -1"},
                                   {2, 3, "column 3"}, {7, 9, "row 7"}, {1, 100, "column 100"},
                                   {-5, 1, "row -5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " column " << c.column);
    try {
      setElement(Eigen::Matrix3f::Zero(), c.row, c.column, 1.0f);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.expected_text)) << e.what();
    }
  }
}

// The product is Rx(angle_x) Ry(angle_y) Rz(angle_z): the X rotation is the outer factor.
TEST(AngleAxisToRotationMatrix, XOuterZInner) {
  struct Case {
    float ax, ay, az;
  };
  const std::vector<Case> cases = {{0.7f, 0.0f, 0.0f}, {0.0f, -0.7f, 0.0f}, {0.0f, 0.0f, 2.0f},
                                   {0.5f, 0.0f, 1.2f}, {0.5f, -0.9f, 0.0f}, {0.0f, 0.4f, -1.3f},
                                   {0.3f, 0.6f, -2.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "angles " << c.ax << " " << c.ay << " " << c.az);
    expectMatrixNear(rx(c.ax) * ry(c.ay) * rz(c.az), angleAxisToRotationMatrix(c.ax, c.ay, c.az),
                     1e-6f);
  }
  // With two non-zero angles the reverse order differs, so the case above is not vacuous.
  const Eigen::Matrix3f r = angleAxisToRotationMatrix(0.5f, 0.0f, 1.2f);
  EXPECT_GT((r - rz(1.2f) * rx(0.5f)).cwiseAbs().maxCoeff(), 0.1f);
}

// The squares are summed in double: values whose float squares overflow or underflow still give
// the right length.
TEST(LenghtOfVector, SumsSquaresInDouble) {
  struct Case {
    Eigen::Vector3f v;
    float expected;
  };
  const std::vector<Case> cases = {
      {Eigen::Vector3f(3.0f, 4.0f, 0.0f), 5.0f},       {Eigen::Vector3f(0.0f, -3.0f, -4.0f), 5.0f},
      {Eigen::Vector3f(1.0f, 2.0f, 2.0f), 3.0f},       {Eigen::Vector3f(3e20f, 4e20f, 0.0f), 5e20f},
      {Eigen::Vector3f(3e-25f, 0.0f, 4e-25f), 5e-25f}, {Eigen::Vector3f::Zero(), 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v.transpose());
    EXPECT_FLOAT_EQ(c.expected, lenghtOfVector(c.v));
  }
}

TEST(GetUnitVector, DividesByTheLength) {
  const Eigen::Vector3f u = getUnitVector(Eigen::Vector3f(3.0f, 0.0f, -4.0f));
  EXPECT_FLOAT_EQ(0.6f, u.x());
  EXPECT_FLOAT_EQ(0.0f, u.y());
  EXPECT_FLOAT_EQ(-0.8f, u.z());

  const Eigen::Vector3f z = getUnitVector(Eigen::Vector3f::Zero());
  EXPECT_FALSE(std::isfinite(z.x()));
  EXPECT_FALSE(std::isfinite(z.y()));
  EXPECT_FALSE(std::isfinite(z.z()));
}

// A small organised cloud with a non-finite point, as a sensor delivers it.
class TransformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.reset(new pcl::PointCloud<pcl::PointXYZ>);
    cloud->header.frame_id = "sensor";
    cloud->header.stamp = 1234567;
    cloud->header.seq = 42;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cloud->push_back(pcl::PointXYZ(1.0f, 0.0f, 0.0f));
    cloud->push_back(pcl::PointXYZ(0.0f, 2.0f, -1.0f));
    cloud->push_back(pcl::PointXYZ(nan, nan, nan));
    cloud->push_back(pcl::PointXYZ(-3.5f, 0.25f, 7.0f));
    cloud->width = 2;
    cloud->height = 2;
    cloud->is_dense = false;
    cloud->sensor_origin_ = Eigen::Vector4f(0.5f, -0.5f, 1.5f, 0.0f);
    cloud->sensor_orientation_ = Eigen::Quaternionf(0.0f, 1.0f, 0.0f, 0.0f);
    original = *cloud;
  }

  // The points of the original cloud mapped by p -> m p + t, computed here independently.
  void expectPointsMapped(const Eigen::Matrix3f& m, const Eigen::Vector3f& t) const {
    ASSERT_EQ(original.size(), cloud->size());
    for (std::size_t i = 0; i < original.size(); ++i) {
      const Eigen::Vector3f p = original[i].getVector3fMap();
      if (!p.allFinite()) {
        continue;
      }
      const Eigen::Vector3f expected = m * p + t;
      EXPECT_NEAR(expected.x(), (*cloud)[i].x, 1e-5f) << "point " << i;
      EXPECT_NEAR(expected.y(), (*cloud)[i].y, 1e-5f) << "point " << i;
      EXPECT_NEAR(expected.z(), (*cloud)[i].z, 1e-5f) << "point " << i;
    }
  }

  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloud;
  pcl::PointCloud<pcl::PointXYZ> original;
};

TEST_F(TransformationTest, IdentityWithoutTranslationKeepsCoordinates) {
  transformation(cloud, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f);
  expectPointsMapped(Eigen::Matrix3f::Identity(), Eigen::Vector3f::Zero());
}

TEST_F(TransformationTest, IdentityWithTranslationMovesEveryFinitePoint) {
  transformation(cloud, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 3.0f);
  expectPointsMapped(Eigen::Matrix3f::Identity(), Eigen::Vector3f(1.0f, 2.0f, 3.0f));
}

// pi/2 about Z, then (1, 0, 0): (1, 0, 0) goes to (1, 1, 0). Translating first would give (0, 2,
// 0).
TEST_F(TransformationTest, RotationActsBeforeTranslation) {
  const float h = static_cast<float>(std::sqrt(0.5));
  transformation(cloud, 0.0f, 0.0f, h, h, 1.0f, 0.0f, 0.0f);
  EXPECT_NEAR(1.0f, (*cloud)[0].x, 1e-6f);
  EXPECT_NEAR(1.0f, (*cloud)[0].y, 1e-6f);
  EXPECT_NEAR(0.0f, (*cloud)[0].z, 1e-6f);
  expectPointsMapped(rz(static_cast<float>(kPi / 2)), Eigen::Vector3f(1.0f, 0.0f, 0.0f));
}

// The seven-number form takes the quaternion as x, y, z, w. A pi/3 turn about Z has z != w, so
// reading w first would rotate about a different axis by a different angle.
TEST_F(TransformationTest, SevenNumberFormTakesScalarPartLast) {
  const float s = 0.5f, c = static_cast<float>(std::cos(kPi / 6));
  transformation(cloud, 0.0f, 0.0f, s, c, 0.0f, 0.0f, -2.0f);
  expectPointsMapped(rz(static_cast<float>(kPi / 3)), Eigen::Vector3f(0.0f, 0.0f, -2.0f));
}

TEST_F(TransformationTest, QuaternionFormMatchesSevenNumberForm) {
  const Eigen::Quaternionf q = toQuaternion(0.3, -0.6, 2.0);
  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > other(
      new pcl::PointCloud<pcl::PointXYZ>(original));
  transformation(cloud, q, 0.5f, -1.0f, 2.0f);
  transformation(other, q.x(), q.y(), q.z(), q.w(), 0.5f, -1.0f, 2.0f);
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    if (std::isfinite(original[i].x)) {
      EXPECT_EQ((*other)[i].x, (*cloud)[i].x) << "point " << i;
      EXPECT_EQ((*other)[i].y, (*cloud)[i].y) << "point " << i;
      EXPECT_EQ((*other)[i].z, (*cloud)[i].z) << "point " << i;
    }
  }
  expectPointsMapped(q.toRotationMatrix(), Eigen::Vector3f(0.5f, -1.0f, 2.0f));
}

// (0, 0, 1, 1) is a quarter turn about Z scaled by sqrt(2). Used as it is, its matrix is
// [-1 -2 0; 2 -1 0; 0 0 1]; normalising first would give the plain quarter turn.
TEST_F(TransformationTest, QuaternionIsNotNormalised) {
  transformation(cloud, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f);
  Eigen::Matrix3f m;
  m << -1, -2, 0, 2, -1, 0, 0, 0, 1;
  expectPointsMapped(m, Eigen::Vector3f::Zero());
}

// The caller's cloud object is overwritten in place: anyone holding the same pointer sees the new
// points, and the header, organisation, density flag and sensor pose stay.
TEST_F(TransformationTest, InPlaceUpdateKeepsCloudMetadata) {
  const pcl::PointCloud<pcl::PointXYZ>* before = cloud.get();
  const boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > alias = cloud;
  transformation(cloud, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 3.0f);

  EXPECT_EQ(before, cloud.get());
  EXPECT_FLOAT_EQ(2.0f, (*alias)[0].x);
  EXPECT_EQ(original.header.frame_id, cloud->header.frame_id);
  EXPECT_EQ(original.header.stamp, cloud->header.stamp);
  EXPECT_EQ(original.header.seq, cloud->header.seq);
  EXPECT_EQ(original.width, cloud->width);
  EXPECT_EQ(original.height, cloud->height);
  EXPECT_EQ(original.size(), cloud->size());
  EXPECT_EQ(original.is_dense, cloud->is_dense);
  EXPECT_EQ(original.sensor_origin_, cloud->sensor_origin_);
  EXPECT_EQ(original.sensor_orientation_.coeffs(), cloud->sensor_orientation_.coeffs());
  EXPECT_TRUE(std::isnan((*cloud)[2].x));
}
