// Point record and geometry helpers: bearings, sectors, occupied angles and distances.
#include <gtest/gtest.h>

#include <arbolix/veer_plan/geometry.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using arbolix::point;

namespace {

// The planner's own degree factor, 180 / 3.14, applied as getAngle does.
float degrees(double radians) { return static_cast<float>(180.0 * radians / 3.14); }

struct AngleCase {
  float x, y, expected;
};

TEST(GetAngle, AxesQuadrantsAndTinyComponents) {
  // The factor uses 3.14, so this is about 45.023 rather than 45. The diagonal rows are built from
  // it because a plain 45 or 135 would miss by more than EXPECT_FLOAT_EQ allows.
  const float a45 = degrees(std::atan(1.0));
  const AngleCase cases[] = {
      {1, 0, 0},
      {0, 1, 90},
      {-1, 0, 180},
      {0, -1, 270},
      {1, 1, a45},
      {-1, 1, 180 - a45},
      {-1, -1, 180 + a45},
      {1, -1, 360 - a45},
      {3, 4, degrees(std::atan(static_cast<double>(4.0f / 3.0f)))},
      {0.00005f, 0.00005f, 90},  // the x-axis test wins when both are tiny
      {1, 0.00009f, 0},
      {-1, -0.00009f, 180},
      {0, 0, 0},         // null vector: fixed bearing 0
      {0.00009f, 0, 0},  // tiny x, y exactly 0
      {-0.00009f, 0, 0},
  };
  for (const AngleCase& c : cases) {
    EXPECT_FLOAT_EQ(arbolix::getAngle(c.x, c.y), c.expected) << "(" << c.x << ", " << c.y << ")";
  }
  EXPECT_GT(a45, 45.0f);
}

struct IndexCase {
  float angle;
  int expected;
};

TEST(GetIndex, SectorBoundsAndNormalisation) {
  const float inf = std::numeric_limits<float>::infinity();
  // Sectors are 30 degrees wide, centred on multiples of 30, and own their upper bound: 15 is
  // still sector 0, the next float up is sector 1. Angles outside one turn wrap first, so -20
  // counts as 340 and lands in sector 11, and 400 counts as 40, sector 1. Infinities and NaN give
  // 0.
  const IndexCase cases[] = {
      {15, 0},   {std::nextafter(15.0f, 100.0f), 1},
      {45, 1},   {std::nextafter(45.0f, 100.0f), 2},
      {345, 11}, {std::nextafter(345.0f, 400.0f), 0},
      {-10, 0},  {-20, 11},
      {360, 0},  {375, 0},
      {400, 1},  {-370, 0},
      {720, 0},  {inf, 0},
      {-inf, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {180, 6},
  };
  for (const IndexCase& c : cases) EXPECT_EQ(arbolix::getIndex(c.angle), c.expected) << c.angle;
}

// getIndex and absF as they were written first: a search of the sectors' bounds, and the square
// root of the square in double.
int referenceIndex(float angle) {
  const float d = angle;
  if (angle < 0) angle = 360 - static_cast<float>(std::sqrt(static_cast<double>(d) * d));
  if (angle >= 360) angle -= 360;
  if (angle > 360 - 30 / 2.0f || angle <= 30 / 2.0f) return 0;
  for (int i = 1; i < 12; ++i) {
    if ((i - 0.5) * 30 < angle && angle <= (i + 0.5) * 30) return i;
  }
  return 0;
}

float referenceAbs(float a) {
  const double d = a;
  return static_cast<float>(std::sqrt(d * d));
}

std::uint32_t bitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

// Both against the first forms: every sector bound and its float neighbours a few steps either
// side, normalised ones too (bound - 360, bound + 360), and a sweep over the float bit patterns
// (every sign, exponent and a spread of mantissas: zeros, denormals, infinities, NaNs).
TEST(GetIndex, SameSectorAndMagnitudeAsTheFirstForms) {
  std::vector<float> angles;
  for (int bound = -735; bound <= 1095; bound += 15) {
    float f = static_cast<float>(bound);
    for (int k = 0; k < 8; ++k) f = std::nextafter(f, -1e9f);
    for (int k = 0; k < 17; ++k, f = std::nextafter(f, 1e9f)) angles.push_back(f);
  }
  for (std::uint64_t b = 0; b <= 0xffffffffu; b += 4093) {
    const std::uint32_t bits = static_cast<std::uint32_t>(b);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    angles.push_back(f);
  }
  int mismatches = 0;
  for (const float a : angles) {
    if (arbolix::getIndex(a) != referenceIndex(a)) {
      ADD_FAILURE() << "sector of " << a << ": " << arbolix::getIndex(a) << " vs "
                    << referenceIndex(a);
      if (++mismatches > 10) break;
    }
    if (bitsOf(arbolix::absF(a)) != bitsOf(referenceAbs(a))) {
      ADD_FAILURE() << "magnitude of " << a << ": " << arbolix::absF(a) << " vs "
                    << referenceAbs(a);
      if (++mismatches > 10) break;
    }
  }
}

TEST(GetAngleFromIndex, SectorCentres) {
  for (int i = 0; i < 12; ++i) EXPECT_EQ(arbolix::getAngleFromIndex(i), 30.0f * i);
}

TEST(GetOccupationAngle, ExtentOfADisc) {
  // At distance 0 the half angle is a quarter turn, so the whole extent is pi radians, which the
  // 3.14 factor turns into about 180.09 degrees.
  const float widest = arbolix::getOccupationAngle(0, 1.5);
  EXPECT_FLOAT_EQ(widest, static_cast<float>(M_PI * 180 / 3.14));
  EXPECT_GT(widest, 180.0f);
  EXPECT_FLOAT_EQ(arbolix::getOccupationAngle(1, 1.5), degrees(2 * std::atan(0.75)));
  EXPECT_EQ(arbolix::getOccupationAngle(5, 0), 0.0f);
}

TEST(Points, DistanceVectorAndCopies) {
  EXPECT_EQ(arbolix::getDistance(arbolix::set_point(0, 0, 0), arbolix::set_point(0, 0, 2)), 2.0f);
  // The yaws differ, yet the 3-4-5 triangle gives exactly 5, so yaw takes no part in the distance.
  EXPECT_EQ(arbolix::getDistance(arbolix::set_point(0, 0, 0, 1), arbolix::set_point(3, 4, 0, 2)),
            5.0f);

  // The vector is second point minus first; its yaw is 0 although the inputs hold 0.5 and 1.
  const point v =
      arbolix::getVector(arbolix::set_point(1, 2, 3, 0.5f), arbolix::set_point(4, 6, 8, 1));
  EXPECT_EQ(v.x, 3.0f);
  EXPECT_EQ(v.y, 4.0f);
  EXPECT_EQ(v.z, 5.0f);
  EXPECT_EQ(v.yaw, 0.0f);
  EXPECT_EQ(arbolix::set_point(1, 2, 3).yaw, 0.0f);
  EXPECT_EQ(arbolix::set_point(arbolix::set_point(1, 2, 3, 4)).yaw, 4.0f);

  EXPECT_EQ(arbolix::absF(-2.5f), 2.5f);
  EXPECT_EQ(arbolix::absF(3.0f), 3.0f);
}

TEST(CopyBack, ConcatenatesInOrder) {
  // Distinct x values let the checks below tell order apart from mere size.
  const std::vector<point> a = {arbolix::set_point(1, 0, 0), arbolix::set_point(2, 0, 0)};
  const std::vector<point> b = {arbolix::set_point(3, 0, 0)};
  EXPECT_EQ(arbolix::copyBack({}, b).size(), 1u);
  EXPECT_EQ(arbolix::copyBack(a, {}).size(), 2u);
  const std::vector<point> ab = arbolix::copyBack(a, b);
  ASSERT_EQ(ab.size(), 3u);
  EXPECT_EQ(ab[0].x, 1.0f);
  EXPECT_EQ(ab[1].x, 2.0f);
  EXPECT_EQ(ab[2].x, 3.0f);
}

}  // namespace
