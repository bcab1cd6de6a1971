// Rotations between Euler angles, quaternions and rotation matrices, and rigid transformation of a
// point cloud in place. Free functions in the global namespace; angles in radians; quaternions are
// never normalised here.
#ifndef ARBOLIX_TRANSFORMATIONS_H
#define ARBOLIX_TRANSFORMATIONS_H

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <boost/shared_ptr.hpp>

// Euclidean length, squared and summed in double, rounded to float.
float lenghtOfVector(Eigen::Vector3f v);

// v divided by its length (single precision); a zero vector gives non-finite components.
Eigen::Vector3f getUnitVector(Eigen::Vector3f v);

// (yaw, pitch, roll) with rot = Rz(yaw) * Ry(pitch) * Rx(roll); yaw in [0, pi].
Eigen::Vector3f rotMatrixToAngles(Eigen::Matrix3f rot);

Eigen::Matrix3f quaternionToRotationMatrix(Eigen::Quaternionf q);

// Copy of m with element (row, column) set to value. Throws std::out_of_range when row or column
// lies outside 0..2.
Eigen::Matrix3f setElement(Eigen::Matrix3f m, int row, int column, float value);

// Rx(angle_x) * Ry(angle_y) * Rz(angle_z): applied to a vector, the Z rotation acts first.
Eigen::Matrix3f angleAxisToRotationMatrix(float angle_x, float angle_y, float angle_z);

// Quaternion with scalar part w and vector part (x, y, z). Note the order: w first.
Eigen::Quaternionf setQuaternion(float w, float x, float y, float z);

Eigen::Quaternionf rotationMatrixToQuaternion(Eigen::Matrix3f rot);

// (roll, pitch, yaw) of q in the Z-Y-X convention, q = qz(yaw) * qy(pitch) * qx(roll). Pitch is
// clamped to +-pi/2 when the sine computes to 1 or more in magnitude.
Eigen::Vector3f toEulerianAngle(Eigen::Quaternionf q);

// Unit quaternion of the Z-Y-X angles, computed in double and rounded to float once.
Eigen::Quaternionf toQuaternion(double roll, double pitch, double yaw);

// Replaces every point p of *cloudPtr by R(q) * p + t, with q = (x, y, z, w) (note: w last) and
// t = (xtrans, ytrans, ztrans). Header, size, density flag and sensor pose are kept.
void transformation(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr, float x, float y,
                    float z, float w, float xtrans, float ytrans, float ztrans);

// The same with the rotation given as a quaternion.
void transformation(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr,
                    Eigen::Quaternionf q, float xtrans, float ytrans, float ztrans);

#endif  // ARBOLIX_TRANSFORMATIONS_H
