// The circle fit's sector of a direction found mostly without atan2 (circle_sector.h) against the
// sector from atan2, where it can go wrong: on and next to every sector's edge, on the axes with
// zeros of either sign, at the centre, at tiny and huge distances, and anywhere at random.
#include "circle_sector.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using circle_sector::exactSector;
using circle_sector::sectorOf;

// Directions at an angle, scaled, and nudged a few units in the last place either way.
void expectSameAround(double angle, double scale, int sectors) {
  const double x0 = scale * std::cos(angle), y0 = scale * std::sin(angle);
  double xs[5] = {x0, x0, x0, x0, x0}, ys[5] = {y0, y0, y0, y0, y0};
  const double inf = std::numeric_limits<double>::infinity();
  xs[1] = std::nextafter(x0, inf);
  xs[2] = std::nextafter(x0, -inf);
  ys[3] = std::nextafter(y0, inf);
  ys[4] = std::nextafter(y0, -inf);
  for (double x : xs) {
    for (double y : ys) {
      ASSERT_EQ(sectorOf(y, x, sectors), exactSector(y, x, sectors))
          << "direction (" << x << ", " << y << "), " << sectors << " sectors";
    }
  }
}

TEST(CircleSector, SameSectorAsAtan2) {
  const int sector_counts[] = {1, 2, 3, 36, 360, 3600};
  const double scales[] = {1.0, 0.3, 1e-300, 4.9e-324 * 1e10, 1e300};
  const double pi = circle_sector::kTwoPi / 2;
  for (const int sectors : sector_counts) {
    for (const double scale : scales) {
      // Every sector's edge, and a hair inside each sector from either edge.
      for (int k = 0; k <= sectors; ++k) {
        const double edge = -pi + k * circle_sector::kTwoPi / sectors;
        expectSameAround(edge, scale, sectors);
        expectSameAround(edge + 1e-9, scale, sectors);
        expectSameAround(edge - 1e-9, scale, sectors);
        expectSameAround(edge + 2e-4, scale, sectors);
      }
    }
    // The axes with zeros of either sign, and the centre itself.
    const double axes[][2] = {{1, 0},  {1, -0.0},  {-1, 0}, {-1, -0.0}, {0, 1},    {-0.0, 1},
                              {0, -1}, {-0.0, -1}, {0, 0},  {-0.0, 0},  {0, -0.0}, {-0.0, -0.0}};
    for (const auto& a : axes) {
      EXPECT_EQ(sectorOf(a[1], a[0], sectors), exactSector(a[1], a[0], sectors))
          << "direction (" << a[0] << ", " << a[1] << "), " << sectors << " sectors";
    }
    std::mt19937_64 rng(static_cast<std::uint64_t>(sectors));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 200000; ++i) {
      const double x = unit(rng), y = unit(rng);
      ASSERT_EQ(sectorOf(y, x, sectors), exactSector(y, x, sectors))
          << "direction (" << x << ", " << y << "), " << sectors << " sectors";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
