// The angular sector of a point around a circle's centre, as the circle fit counts coverage:
// exactly the sector atan2 gives, mostly found without atan2. Internal to libstemfit.
#ifndef ARBOLIX_SRC_STEMFIT_CIRCLE_SECTOR_H
#define ARBOLIX_SRC_STEMFIT_CIRCLE_SECTOR_H

#include <algorithm>
#include <cmath>

namespace circle_sector {

constexpr double kTwoPi = 6.283185307179586;
// Most that roughAtan2 is off (rad): ten times the polynomial's own error.
constexpr double kAngleError = 1e-4;

// atan2(y, x) within kAngleError: a polynomial of atan on [0, 1] (Abramowitz and Stegun 4.4.49,
// within 1e-5 rad) carried into the octant of (y, x), the signs of zeros taken as atan2 takes
// them. Not for x = y = 0.
inline double roughAtan2(double y, double x) {
  // Without branches on the octant, which changes at random from point to point.
  const double ax = std::fabs(x), ay = std::fabs(y);
  const double steep = ay > ax ? 1.0 : 0.0;
  const double t = std::min(ax, ay) / std::max(ax, ay);
  const double t2 = t * t;
  double a =
      t * (0.9998660 + t2 * (-0.3302995 + t2 * (0.1801410 + t2 * (-0.0851330 + t2 * 0.0208351))));
  a += steep * (kTwoPi / 4 - 2 * a);
  a += (std::signbit(x) ? 1.0 : 0.0) * (kTwoPi / 2 - 2 * a);
  return std::copysign(a, y);
}

// The sector (0 .. sectors - 1) of the direction (dx, dy) among sectors equal ones starting at
// -pi, from atan2.
inline int exactSector(double dy, double dx, int sectors) {
  const double angle = std::atan2(dy, dx) + kTwoPi / 2;
  const int s = static_cast<int>(angle / kTwoPi * sectors);
  return std::min(std::max(s, 0), sectors - 1);
}

// exactSector's answer, from roughAtan2 where that cannot err (the direction lies farther from a
// sector's edge than the rough angle's error, with room for the rounding of both), from
// exactSector itself otherwise.
inline int sectorOf(double dy, double dx, int sectors) {
  if (dx != 0 || dy != 0) {
    const double per_radian = sectors / kTwoPi;
    const double margin = 2 * kAngleError * per_radian;
    const double rough = (roughAtan2(dy, dx) + kTwoPi / 2) * per_radian;
    const double low = rough - margin, high = rough + margin;
    // Both at least 0 and at most sectors + 1: truncation is their floor.
    if (low >= 0 && high <= sectors + 1) {
      const int s = static_cast<int>(low);
      if (s == static_cast<int>(high)) return std::min(s, sectors - 1);
    }
  }
  return exactSector(dy, dx, sectors);
}

}  // namespace circle_sector

#endif  // ARBOLIX_SRC_STEMFIT_CIRCLE_SECTOR_H
