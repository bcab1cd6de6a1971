// The planner's planar point record and its stateless geometry helpers: distances, difference
// vectors, bearings in degrees and the mapping between bearings and histogram sectors.
//
// Conventions: lengths in metres; bearings in degrees counter-clockwise from +x in 0..360; yaws in
// radians. Every degree-radian conversion of the planner uses 3.14 in place of pi.
#ifndef ARBOLIX_VEER_PLAN_GEOMETRY_H
#define ARBOLIX_VEER_PLAN_GEOMETRY_H

#include <vector>

namespace arbolix {

// A pose, goal, trajectory point or direction vector: x, y, z in metres, yaw in radians (0 where
// the record is built from three coordinates). The message builders also use it as an RGB colour
// (x, y, z = red, green, blue in 0..1; yaw ignored).
struct point {
  float x;
  float y;
  float z;
  float yaw;
};

point set_point(float x, float y, float z);  // yaw 0
point set_point(float x, float y, float z, float yaw);
point set_point(point A);  // an exact copy

// Euclidean distance in three dimensions (altitude counts); yaws are ignored. The differences are
// taken in float, squared and summed in double, and the root is rounded back to float.
float getDistance(point A, point B);

// The vector from A to B, B - A, in float, with yaw 0 whatever the yaws of A and B.
point getVector(point A, point B);

// A's elements followed by B's, both in order; the arguments are not changed.
std::vector<point> copyBack(std::vector<point> A, std::vector<point> B);

// Absolute value (the double square root of the double square, rounded to float).
float absF(float a);

// Bearing of (x, y) in degrees, counter-clockwise from +x, in [0, 360], with 180 / 3.14 as the
// degree factor (so 45 degrees comes out slightly above 45). The axis tests come first and
// compare |x| and |y| against 0.0001: |x| below it gives 90 (y > 0), 270 (y < 0) or 0 (y exactly 0,
// the zero vector among them); otherwise |y| below it gives 0 (x >= 0) or 180 (x < 0).
// A NaN component that passes the axis tests yields NaN.
float getAngle(float x, float y);

// Angle in degrees occupied by a disc of the given diameter (metres) centred at the given distance
// (metres): 2 atan(diameter / (2 distance)) * 180 / 3.14. A distance of 0 gives the largest result,
// slightly above 180.
float getOccupationAngle(float distance_of_center, double diameter);

// Histogram sector of a bearing in degrees, 0 .. number_of_steps - 1. Sector i (1..11) holds the
// bearings in (30 i - 15, 30 i + 15]; sector 0 holds those above 345 and up to 15. One
// normalisation step only: inputs below -360 or from 720 up, infinities and NaN land in sector 0.
int getIndex(float angle);

// Centre bearing of a sector in degrees: index * 30.
float getAngleFromIndex(int index);

// Logs "Point XYZ: [x y z] yaw = ..." at Info on the logger "ros.arbolix"; for diagnostics.
void printPoint(point p);

// Has no effect; the manoeuvre builders call it with the points they produce.
void printPoints(const std::vector<point>& points);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_GEOMETRY_H
