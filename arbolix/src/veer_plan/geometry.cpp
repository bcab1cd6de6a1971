// Planar point record helpers of the planner. Precision follows the planner's conventions: float
// storage, square roots and trigonometry in double, 3.14 as pi.
#include <arbolix/veer_plan/geometry.h>

#include <ros/console.h>

#include <arbolix/veer_plan/constants.h>

#include <cmath>

namespace arbolix {

point set_point(float x, float y, float z) { return point{x, y, z, 0.0f}; }

point set_point(float x, float y, float z, float yaw) { return point{x, y, z, yaw}; }

point set_point(point A) { return A; }

// The squares are formed in double, so they cannot overflow where float squares would.
float getDistance(point A, point B) {
  const float dx = A.x - B.x;
  const float dy = A.y - B.y;
  const float dz = A.z - B.z;
  const double sum =
      (static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) + static_cast<double>(dz) * dz;
  return static_cast<float>(std::sqrt(sum));
}

point getVector(point A, point B) { return set_point(B.x - A.x, B.y - A.y, B.z - A.z); }

std::vector<point> copyBack(std::vector<point> A, std::vector<point> B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The square root of the square in double: a float's square is exact in double and its root is
// the float's magnitude, so for every number it is std::fabs. A NaN goes through the root as
// before (its sign and payload as the root leaves them).
float absF(float a) {
  if (std::isnan(a)) {
    const double d = a;
    return static_cast<float>(std::sqrt(d * d));
  }
  return std::fabs(a);
}

// Bearing in degrees from the x axis towards y. The near-axis cases come first, which keeps y / x
// away from a zero divisor; then the signs place the acute angle in its quadrant. For (-1, 1) the
// acute angle is 45.02 because pi is 3.14, and the result is 134.98.
float getAngle(float x, float y) {
  if (std::fabs(static_cast<double>(x)) < axis_tolerance) {
    if (y > 0) return 90.0f;
    if (y < 0) return 270.0f;
    return 0.0f;
  }
  if (std::fabs(static_cast<double>(y)) < axis_tolerance) {
    return x >= 0 ? 0.0f : 180.0f;
  }
  const float q = y / x;
  const float a = static_cast<float>(180.0 * std::atan(static_cast<double>(absF(q))) / planner_pi);
  if (x > 0 && y > 0) return a;
  if (x > 0 && y < 0) return 360 - a;
  if (x < 0 && y < 0) return 180 + a;
  if (x < 0 && y > 0) return 180 - a;
  return a;  // only reached with a NaN component
}

// Full angle, not half, that the diameter takes up at this distance: diameter 2 at distance 1
// gives about 90 degrees. At distance 0 a positive diameter gives about 180.
float getOccupationAngle(float distance_of_center, double diameter) {
  const float twice = distance_of_center + distance_of_center;
  return static_cast<float>(2.0 * std::atan(diameter / static_cast<double>(twice)) * 180.0 /
                            planner_pi);
}

int getIndex(float angle) {
  if (angle < 0) angle = 360 - absF(angle);
  if (angle >= view_degree) angle -= view_degree;
  if (angle > view_degree - step / 2.0f || angle <= step / 2.0f) return 0;
  // The sector i with (i - 0.5) step < angle <= (i + 0.5) step, 1 .. number_of_steps - 1: its
  // index from the quotient, checked by the bounds themselves (and searched for by them, as a
  // NaN is, when the quotient's rounding missed it).
  const auto holds = [angle](int i) {
    const double low = (i - 0.5) * step;
    const double high = (i + 0.5) * step;
    return low < angle && angle <= high;
  };
  if (angle == angle) {
    const int guess = static_cast<int>(std::ceil((angle - 0.5 * step) / step));
    if (guess >= 1 && guess < number_of_steps && holds(guess)) return guess;
  }
  for (int i = 1; i < number_of_steps; ++i) {
    if (holds(i)) return i;
  }
  return 0;
}

float getAngleFromIndex(int index) { return static_cast<float>(index * step); }

void printPoint(point p) { ROS_INFO("Point XYZ: [%f %f %f] yaw = %f", p.x, p.y, p.z, p.yaw); }

void printPoints(const std::vector<point>& /*points*/) {}

}  // namespace arbolix
