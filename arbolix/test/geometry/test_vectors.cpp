// Unit tests of libvectors: point arithmetic, the precision of the lengths and the circumcentre
// of three points, including the inputs for which it is NaN.
#include <arbolix/vectors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

namespace {

pcl::PointXYZ P(float x, float y, float z) { return pcl::PointXYZ(x, y, z); }

void expectPointEq(const pcl::PointXYZ& expected, const pcl::PointXYZ& actual) {
  EXPECT_FLOAT_EQ(expected.x, actual.x);
  EXPECT_FLOAT_EQ(expected.y, actual.y);
  EXPECT_FLOAT_EQ(expected.z, actual.z);
}

}  // namespace

TEST(VectorArithmetic, ComponentWise) {
  const pcl::PointXYZ a = P(1, 2, 3), b = P(4, 6, 8);
  expectPointEq(P(5, 8, 11), add(a, b));
  expectPointEq(P(-3, -4, -5), sub(a, b));
  expectPointEq(P(3, 4, 5), sub(b, a));
  expectPointEq(P(1, 2, 3), divN(P(2, 4, 6), 2.0f));
  expectPointEq(P(-0.5f, 0.25f, 3), divN(P(1, -0.5f, -6), -2.0f));
  EXPECT_FLOAT_EQ(32.0f, mult(P(1, 2, 3), P(4, 5, 6)));
  EXPECT_FLOAT_EQ(0.0f, mult(P(1, 0, 0), P(0, 7, -7)));
  expectPointEq(P(1, 2, 3), setPoint(P(1, 2, 3)));
  expectPointEq(P(-1, 0.5f, 9), setPoint(-1, 0.5f, 9));
}

TEST(VectorArithmetic, CrossProductIsRightHanded) {
  struct Case {
    pcl::PointXYZ a, b, expected;
  };
  const std::vector<Case> cases = {
      {P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)},   {P(0, 1, 0), P(1, 0, 0), P(0, 0, -1)},
      {P(0, 1, 0), P(0, 0, 1), P(1, 0, 0)},   {P(0, 0, 1), P(1, 0, 0), P(0, 1, 0)},
      {P(1, 2, 3), P(4, 5, 6), P(-3, 6, -3)}, {P(2, 2, 2), P(-1, -1, -1), P(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " x " << c.b);
    expectPointEq(c.expected, cross(c.a, c.b));
  }
}

TEST(VectorArithmetic, DivisionByZeroIsNotFinite) {
  const pcl::PointXYZ r = divN(P(1, -1, 0), 0.0f);
  EXPECT_EQ(std::numeric_limits<float>::infinity(), r.x);
  EXPECT_EQ(-std::numeric_limits<float>::infinity(), r.y);
  EXPECT_TRUE(std::isnan(r.z));
}

// getLenght and get_Radius square and sum in single precision; only the root is taken in double.
// Squares that overflow a float give infinity, squares below the smallest float give 0.
TEST(Lengths, SinglePrecisionSumDoubleRoot) {
  struct Case {
    pcl::PointXYZ a;
    float expected;
  };
  const std::vector<Case> cases = {
      {P(3, 4, 0), 5.0f},
      {P(0, -3, -4), 5.0f},
      {P(1, 2, 2), 3.0f},
      {P(0, 0, 0), 0.0f},
      {P(3e20f, 4e20f, 0), std::numeric_limits<float>::infinity()},
      {P(3e-25f, 0, 4e-25f), 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a);
    EXPECT_FLOAT_EQ(c.expected, getLenght(c.a));
    EXPECT_FLOAT_EQ(c.expected, get_Radius(P(0, 0, 0), c.a));
  }
  EXPECT_FLOAT_EQ(5.0f, get_Radius(P(1, 1, 1), P(4, 5, 1)));
  EXPECT_FLOAT_EQ(5.0f, get_Radius(P(4, 5, 1), P(1, 1, 1)));
}

TEST(FindCenter, CircumcentreOfNonDegenerateTriangles) {
  struct Case {
    pcl::PointXYZ a, b, c, expected;
  };
  const float third = 2.0f / 3.0f;
  const std::vector<Case> cases = {
      {P(1, 0, 0), P(0, 1, 0), P(-1, 0, 0), P(0, 0, 0)},
      {P(2, 0, 0), P(0, 2, 0), P(0, 0, 2), P(third, third, third)},
      {P(0, 0, 0), P(2, 0, 0), P(0, 2, 0), P(1, 1, 0)},
      // Circle of radius 2 about (5, -3) in the plane z = 1.5, listed clockwise.
      {P(7, -3, 1.5f), P(5, -5, 1.5f), P(3, -3, 1.5f), P(5, -3, 1.5f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.c);
    const pcl::PointXYZ r = find_center(c.a, c.b, c.c);
    EXPECT_NEAR(c.expected.x, r.x, 1e-5f);
    EXPECT_NEAR(c.expected.y, r.y, 1e-5f);
    EXPECT_NEAR(c.expected.z, r.z, 1e-5f);
  }
}

// For tilted triangles the centre is only known through its defining property: it lies in the
// triangle's plane and is equally far from the three corners.
TEST(FindCenter, TiltedTrianglesEquidistantAndInPlane) {
  struct Case {
    pcl::PointXYZ a, b, c;
  };
  const std::vector<Case> cases = {
      {P(0.3f, -1.2f, 0.5f), P(2.1f, 0.4f, -0.7f), P(-0.8f, 1.9f, 1.1f)},
      {P(10, 10, 0), P(11, 12, 1), P(9, 13, -2)},
      {P(-2, 0.5f, 3), P(1, -1, 2.5f), P(0.5f, 2, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.c);
    const pcl::PointXYZ r = find_center(c.a, c.b, c.c);
    const float ra = get_Radius(r, c.a);
    EXPECT_NEAR(ra, get_Radius(r, c.b), 1e-4f * ra);
    EXPECT_NEAR(ra, get_Radius(r, c.c), 1e-4f * ra);
    const pcl::PointXYZ n = cross(sub(c.b, c.a), sub(c.c, c.a));
    EXPECT_NEAR(0.0f, mult(n, sub(r, c.a)) / getLenght(n), 1e-4f);
  }
}

// The bisectors are intersected through their x and y coordinates only, so the method fails (NaN
// in every coordinate) for some triangles that do have a circumcircle.
TEST(FindCenter, NanWhereTheXyEliminationBreaksDown) {
  struct Case {
    const char* name;
    pcl::PointXYZ a, b, c;
  };
  const std::vector<Case> cases = {
      {"BC parallel to the y axis", P(0, 0, 0), P(1, 0, 0), P(1, 1, 0)},
      {"collinear", P(0, 0, 0), P(1, 1, 1), P(2, 2, 2)},
      {"collinear along x", P(-1, 0, 0), P(0, 0, 0), P(3, 0, 0)},
      {"vertical triangle", P(0, 0, 0), P(1, 0, 0), P(0, 0, 1)},
      {"two equal points", P(1, 2, 3), P(1, 2, 3), P(4, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pcl::PointXYZ r = find_center(c.a, c.b, c.c);
    EXPECT_TRUE(std::isnan(r.x)) << r;
    EXPECT_TRUE(std::isnan(r.y)) << r;
    EXPECT_TRUE(std::isnan(r.z)) << r;
  }
}
