// 3-D vector arithmetic on pcl::PointXYZ, single precision.
#include <arbolix/vectors.h>

#include <cmath>

pcl::PointXYZ add(pcl::PointXYZ a, pcl::PointXYZ b) {
  return setPoint(a.x + b.x, a.y + b.y, a.z + b.z);
}

pcl::PointXYZ sub(pcl::PointXYZ a, pcl::PointXYZ b) {
  return setPoint(a.x - b.x, a.y - b.y, a.z - b.z);
}

pcl::PointXYZ divN(pcl::PointXYZ a, float b) {
  a.x = a.x / b;
  a.y = a.y / b;
  a.z = a.z / b;
  return a;
}

float mult(pcl::PointXYZ a, pcl::PointXYZ b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

pcl::PointXYZ cross(pcl::PointXYZ a, pcl::PointXYZ b) {
  return setPoint(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

pcl::PointXYZ setPoint(pcl::PointXYZ b) { return setPoint(b.x, b.y, b.z); }

pcl::PointXYZ setPoint(float x, float y, float z) {
  pcl::PointXYZ p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

float getLenght(pcl::PointXYZ a) {
  const float sum = (a.x * a.x + a.y * a.y) + a.z * a.z;
  return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

float get_Radius(pcl::PointXYZ A, pcl::PointXYZ B) {
  const pcl::PointXYZ d = sub(B, A);
  return static_cast<float>(std::sqrt(static_cast<double>(mult(d, d))));
}

pcl::PointXYZ find_center(pcl::PointXYZ A, pcl::PointXYZ B, pcl::PointXYZ C) {
  const pcl::PointXYZ cb = sub(C, B);
  const pcl::PointXYZ ba = sub(B, A);
  const pcl::PointXYZ a = divN(add(A, B), 2.0f);  // midpoint of AB
  const pcl::PointXYZ b = divN(add(B, C), 2.0f);  // midpoint of BC
  const pcl::PointXYZ n = cross(cb, ba);          // normal of the triangle's plane
  const pcl::PointXYZ u = cross(n, ba);           // direction of the bisector of AB
  const pcl::PointXYZ v = cross(n, cb);           // direction of the bisector of BC

  // Bisectors a + t u and b + s v meet where their x and y agree; s is eliminated.
  const float F = v.y / ((v.y * u.x) - (u.y * v.x));
  const float G = (((a.y * v.x) - (b.y * v.x)) / v.y + b.x) - a.x;
  const float t = G * F;
  return setPoint(u.x * t + a.x, u.y * t + a.y, u.z * t + a.z);
}
