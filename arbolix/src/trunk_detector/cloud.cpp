// Checked reading of PointCloud2 messages (see cloud.h).
#include <arbolix/trunk_detector/cloud.h>

#include <sensor_msgs/PointField.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace arbolix {

namespace {

CloudCheck fault(CloudFault f, const std::string& text) {
  CloudCheck c;
  c.fault = f;
  c.text = text;
  return c;
}

// Checks one coordinate field; on success *offset is where it starts within a point.
CloudCheck checkField(const sensor_msgs::PointCloud2& msg, const char* name, uint32_t* offset) {
  // The first field with the name decides; a later duplicate is not looked at.
  for (const auto& f : msg.fields) {
    if (f.name != name) continue;
    std::ostringstream s;
    if (f.datatype != sensor_msgs::PointField::FLOAT32 || f.count != 1) {
      s << "field " << name << " has datatype " << int(f.datatype) << " and count " << f.count
        << ", need FLOAT32 (7) with count 1";
      return fault(CloudFault::field_type, s.str());
    }
    // The sum is taken in 64 bits because an offset of 4294967292 plus 4 would wrap to 0 in 32
    // bits and pass. With a point_step of 16, offset 12 is the last that fits.
    if (uint64_t(f.offset) + 4 > uint64_t(msg.point_step)) {
      s << "field " << name << " at offset " << f.offset << " reaches past point_step "
        << msg.point_step;
      return fault(CloudFault::field_outside, s.str());
    }
    *offset = f.offset;
    return CloudCheck();
  }
  return fault(CloudFault::missing_field, std::string("no field ") + name);
}

// Looks at the byte of a 16-bit 1 at the lowest address: 0 there means the high byte comes first.
bool hostIsBigEndian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

}  // namespace

CloudCheck checkCloud(const sensor_msgs::PointCloud2& msg) {
  // 32-bit factors: their products fit into 64 bits without overflow.
  const uint64_t points = uint64_t(msg.width) * uint64_t(msg.height);
  const uint64_t row = uint64_t(msg.width) * uint64_t(msg.point_step);
  std::ostringstream s;
  if (row != uint64_t(msg.row_step)) {
    s << "row_step " << msg.row_step << " is not width " << msg.width << " x point_step "
      << msg.point_step;
    return fault(CloudFault::row_step, s.str());
  }
  // row equals the 32-bit row_step by now, so this product cannot overflow either. For 640 x 480
  // points of 16 bytes, row is 10240 and data must hold exactly 4915200 bytes.
  if (row * uint64_t(msg.height) != uint64_t(msg.data.size())) {
    s << "data holds " << msg.data.size() << " bytes, width " << msg.width << " x height "
      << msg.height << " x point_step " << msg.point_step << " = " << row * uint64_t(msg.height);
    return fault(CloudFault::size_mismatch, s.str());
  }
  // Tested after the layout, so zero width with leftover data reports size_mismatch, and before
  // the fields, so an empty cloud needs none.
  if (points == 0) return fault(CloudFault::empty, "the cloud holds no points");
  uint32_t offset = 0;
  for (const char* name : {"x", "y", "z"}) {
    const CloudCheck c = checkField(msg, name, &offset);
    if (!c.ok()) return c;
  }
  return CloudCheck();
}

CloudPoints::CloudPoints(const sensor_msgs::PointCloud2& msg) {
  // A refused message leaves the members at their initial values; the field lookups below cannot
  // fail once this has passed.
  if (!checkCloud(msg).ok()) return;
  checkField(msg, "x", &ox_);
  checkField(msg, "y", &oy_);
  checkField(msg, "z", &oz_);
  swap_ = bool(msg.is_bigendian) != hostIsBigEndian();
  // Points into the message's own buffer, so msg must outlive this object and its data must not be
  // resized meanwhile.
  data_ = msg.data.data();
  size_ = size_t(msg.width) * size_t(msg.height);
  step_ = msg.point_step;
}

CloudCheck readCloud(const sensor_msgs::PointCloud2& msg, pcl::PointCloud<pcl::PointXYZ>* out) {
  // Cleared before the check, so a refused message leaves no points of an earlier cloud behind.
  out->clear();
  const CloudCheck c = checkCloud(msg);
  if (!c.ok()) return c;
  const CloudPoints points(msg);
  out->reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const pcl::PointXYZ q = points[i];
    // Dropping points with NaN or infinite coordinates is what makes is_dense true below. Indices
    // in out therefore need not match the message's, and out can end up empty although the check
    // passed.
    if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z)) out->push_back(q);
  }
  out->width = uint32_t(out->size());
  out->height = 1;
  out->is_dense = true;
  return c;
}

}  // namespace arbolix
