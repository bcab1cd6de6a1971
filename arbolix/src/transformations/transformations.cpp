// Rotation conversions and in-place rigid transformation of point clouds.
#include <arbolix/transformations.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <pcl/common/transforms.h>

namespace {
// pi/2 as the pitch clamp returns it.
constexpr double kHalfPi = 1.5707963267948966;
}  // namespace

// The squares are summed in double because they can exceed float's range where the length itself
// does not: (3e30, 4e30, 0) gives 5e30 through a sum of 2.5e61.
float lenghtOfVector(Eigen::Vector3f v) {
  const double sum =
      (std::pow(static_cast<double>(v[0]), 2.0) + std::pow(static_cast<double>(v[1]), 2.0)) +
      std::pow(static_cast<double>(v[2]), 2.0);
  return static_cast<float>(std::sqrt(sum));
}

// Needs a vector of nonzero length: for the zero vector each component becomes 0 / 0, which is
// NaN.
Eigen::Vector3f getUnitVector(Eigen::Vector3f v) {
  const float l = lenghtOfVector(v);
  v[0] = v[0] / l;
  v[1] = v[1] / l;
  v[2] = v[2] / l;
  return v;
}

// The angles come back in the order z, y, x, with rot = Rz(a[0]) * Ry(a[1]) * Rx(a[2]);
// toEulerianAngle returns x first.
Eigen::Vector3f rotMatrixToAngles(Eigen::Matrix3f rot) { return rot.eulerAngles(2, 1, 0); }

// Eigen does not normalize here, so q must have unit length for the result to be a pure rotation.
Eigen::Matrix3f quaternionToRotationMatrix(Eigen::Quaternionf q) { return q.toRotationMatrix(); }

// Works on a copy: the caller's matrix stays as it is and only the returned one holds the new
// value.
Eigen::Matrix3f setElement(Eigen::Matrix3f m, int row, int column, float value) {
  if (row < 0 || row > 2) {
    throw std::out_of_range("setElement: row " + std::to_string(row) + " is outside 0..2");
  }
  if (column < 0 || column > 2) {
    throw std::out_of_range("setElement: column " + std::to_string(column) + " is outside 0..2");
  }
  m(row, column) = value;
  return m;
}

// Builds Rx * Ry * Rz, so the z rotation acts on a vector first. toQuaternion composes the other
// way round: with 90 degrees about x and z, this one takes (1, 0, 0) to (0, 0, 1), toQuaternion
// takes it to (0, 1, 0).
Eigen::Matrix3f angleAxisToRotationMatrix(float angle_x, float angle_y, float angle_z) {
  const Eigen::AngleAxisf ax(angle_x, Eigen::Vector3f::UnitX());
  const Eigen::AngleAxisf ay(angle_y, Eigen::Vector3f::UnitY());
  const Eigen::AngleAxisf az(angle_z, Eigen::Vector3f::UnitZ());
  const Eigen::Quaternionf q =
      (Eigen::Quaternionf(ax) * Eigen::Quaternionf(ay)) * Eigen::Quaternionf(az);
  return q.toRotationMatrix();
}

Eigen::Quaternionf setQuaternion(float w, float x, float y, float z) {
  return Eigen::Quaternionf(w, x, y, z);
}

Eigen::Quaternionf rotationMatrixToQuaternion(Eigen::Matrix3f rot) {
  return Eigen::Quaternionf(rot);
}

Eigen::Vector3f toEulerianAngle(Eigen::Quaternionf q) {
  const float w = q.w(), x = q.x(), y = q.y(), z = q.z();
  // Products and sums in float, the rest in double (built with -ffp-contract=off).
  const double sinr = 2.0 * static_cast<double>(w * x + y * z);
  const double cosr = 1.0 - 2.0 * static_cast<double>(x * x + y * y);
  const double roll = std::atan2(sinr, cosr);

  const double sinp = 2.0 * static_cast<double>(w * y - x * z);
  // Rounding or a quaternion slightly too long can push sinp past 1, where asin gives NaN: w = y =
  // 0.7072 with x = z = 0 gives about 1.0003. Such values become a quarter turn with sinp's sign.
  const double pitch = std::fabs(sinp) >= 1.0 ? std::copysign(kHalfPi, sinp) : std::asin(sinp);

  const double siny = 2.0 * static_cast<double>(w * z + x * y);
  const double cosy = 1.0 - 2.0 * static_cast<double>(y * y + z * z);
  const double yaw = std::atan2(siny, cosy);

  return Eigen::Vector3f(static_cast<float>(roll), static_cast<float>(pitch),
                         static_cast<float>(yaw));
}

// Composes Rz(yaw) * Ry(pitch) * Rx(roll) from half angles, the convention toEulerianAngle takes
// apart.
Eigen::Quaternionf toQuaternion(double roll, double pitch, double yaw) {
  const double cy = std::cos(yaw * 0.5), sy = std::sin(yaw * 0.5);
  const double cr = std::cos(roll * 0.5), sr = std::sin(roll * 0.5);
  const double cp = std::cos(pitch * 0.5), sp = std::sin(pitch * 0.5);
  const double w = cy * cr * cp + sy * sr * sp;
  const double x = cy * sr * cp - sy * cr * sp;
  const double y = cy * cr * sp + sy * sr * cp;
  const double z = sy * cr * cp - cy * sr * sp;
  return Eigen::Quaternionf(static_cast<float>(w), static_cast<float>(x), static_cast<float>(y),
                            static_cast<float>(z));
}

void transformation(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr, float x, float y,
                    float z, float w, float xtrans, float ytrans, float ztrans) {
  // Starting from identity matters: rotate() multiplies onto the linear part already there.
  Eigen::Affine3f transform = Eigen::Affine3f::Identity();
  transform.translation() << xtrans, ytrans, ztrans;
  // rotate() multiplies onto the right of the linear part: p -> R p + t.
  transform.rotate(setQuaternion(w, x, y, z));
  // pcl::transformPointCloud works in place when input and output are the same cloud; the
  // cloud's header, size, density flag and sensor pose stay as they are.
  pcl::transformPointCloud(*cloudPtr, *cloudPtr, transform);
}

void transformation(boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr,
                    Eigen::Quaternionf q, float xtrans, float ytrans, float ztrans) {
  // The scalar part goes last here, while setQuaternion takes it first.
  transformation(cloudPtr, q.x(), q.y(), q.z(), q.w(), xtrans, ytrans, ztrans);
}
