// Arithmetic on pcl::PointXYZ as 3-D vectors, single precision, and the centre of the circle
// through three points. Free functions in the global namespace.
#ifndef ARBOLIX_VECTORS_H
#define ARBOLIX_VECTORS_H

#include <pcl/point_types.h>

pcl::PointXYZ add(pcl::PointXYZ a, pcl::PointXYZ b);
pcl::PointXYZ sub(pcl::PointXYZ a, pcl::PointXYZ b);  // a - b
pcl::PointXYZ divN(pcl::PointXYZ a, float b);         // each coordinate divided by b
float mult(pcl::PointXYZ a, pcl::PointXYZ b);         // dot product
pcl::PointXYZ cross(pcl::PointXYZ a, pcl::PointXYZ b);
pcl::PointXYZ setPoint(pcl::PointXYZ b);
pcl::PointXYZ setPoint(float x, float y, float z);

// Length; the square root is taken in double on the single-precision sum.
float getLenght(pcl::PointXYZ a);

// Distance between A and B.
float get_Radius(pcl::PointXYZ A, pcl::PointXYZ B);

// Circumcentre of A, B, C, found by intersecting the perpendicular bisectors of AB and BC using
// their x and y coordinates. NaN when the points are collinear, the triangle's plane is vertical,
// or BC runs parallel to the y axis in a horizontal triangle.
pcl::PointXYZ find_center(pcl::PointXYZ A, pcl::PointXYZ B, pcl::PointXYZ C);

#endif  // ARBOLIX_VECTORS_H
