// Checked reading of sensor_msgs/PointCloud2 messages: the layout of a message is validated
// against its own data before a single point is read, so that a malformed cloud is reported by
// name instead of being read outside its buffer.
#ifndef ARBOLIX_TRUNK_DETECTOR_CLOUD_H
#define ARBOLIX_TRUNK_DETECTOR_CLOUD_H

#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <sensor_msgs/PointCloud2.h>

namespace arbolix {

// What is wrong with a cloud message, if anything.
enum class CloudFault {
  none,           // well formed, at least one point
  empty,          // well formed, no points (width or height 0)
  size_mismatch,  // data size differs from width x height x point_step
  row_step,       // row_step differs from width x point_step
  missing_field,  // no x, y or z field
  field_type,     // x, y or z is not a single FLOAT32
  field_outside,  // x, y or z field reaches past point_step
};

struct CloudCheck {
  CloudFault fault = CloudFault::none;
  std::string text;  // one line naming the fault and the values involved; empty when none
  bool ok() const { return fault == CloudFault::none; }
};

// Validates the layout of msg: sizes (computed without overflow), row step, and the x, y, z
// fields. Byte order is not a fault: big-endian data is swapped when read.
CloudCheck checkCloud(const sensor_msgs::PointCloud2& msg);

// Reads the x, y, z of every point of a cloud that passes checkCloud into out (cleared first,
// height 1). Points with a non-finite coordinate (beams without an echo) are left out. Returns the
// check; out stays empty unless it is ok.
CloudCheck readCloud(const sensor_msgs::PointCloud2& msg, pcl::PointCloud<pcl::PointXYZ>* out);

}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_DETECTOR_CLOUD_H
