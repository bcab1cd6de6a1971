// libFuzzer target for the trunk detector's cloud reading: the bytes are a serialized
// sensor_msgs/PointCloud2, as it comes over the wire, with any sizes, fields, offsets, byte order
// and data. Whatever they hold, the check and the reading must neither crash nor read outside the
// message; a cloud that passes yields only finite points, at most width x height of them, and
// the band crop and thinning take them without fault.
#include <cstdint>
#include <string>
#include <vector>

#include <arbolix/trunk_detector/cloud.h>
#include <arbolix/trunk_detector/detector.h>
#include <ros/serialization.h>
#include <ros/time.h>
#include <sensor_msgs/PointCloud2.h>

#include "fuzz_common.h"

// The two globals of libstemfit, which the detector's core links.
std::string reconstruction_frame;
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

// Walks the serialized layout of a PointCloud2 and tells whether every length prefix fits into
// the bytes that follow. roscpp frames each message by its length on the wire; a deserializer
// handed a bare buffer would otherwise allocate whatever a prefix claims before noticing.
class Walk {
 public:
  Walk(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool skip(size_t k) {
    if (k > n_ - at_) return false;
    at_ += k;
    return true;
  }
  bool u32(uint32_t* v) {
    if (4 > n_ - at_) return false;
    *v = uint32_t(d_[at_]) | uint32_t(d_[at_ + 1]) << 8 | uint32_t(d_[at_ + 2]) << 16 |
         uint32_t(d_[at_ + 3]) << 24;
    at_ += 4;
    return true;
  }
  bool bytes() {  // a string or a uint8[]: length, then that many bytes
    uint32_t len;
    return u32(&len) && skip(len);
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

bool lengthsFit(const uint8_t* data, size_t size) {
  Walk w(data, size);
  uint32_t fields;
  if (!w.skip(12) || !w.bytes() || !w.skip(8) || !w.u32(&fields)) return false;
  for (uint32_t i = 0; i < fields; ++i)
    if (!w.bytes() || !w.skip(9)) return false;
  return w.skip(9) && w.bytes() && w.skip(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ros::Time::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!lengthsFit(data, size)) return 0;
  sensor_msgs::PointCloud2 msg;
  try {
    ros::serialization::IStream stream(const_cast<uint8_t*>(data), uint32_t(size));
    ros::serialization::deserialize(stream, msg);
  } catch (const ros::serialization::StreamOverrunException&) {
    return 0;
  }
  pcl::PointCloud<pcl::PointXYZ> points;
  const arbolix::CloudCheck check = arbolix::readCloud(msg, &points);
  FUZZ_CHECK(check.ok() == check.text.empty());
  FUZZ_CHECK(check.fault == arbolix::checkCloud(msg).fault);
  if (!check.ok()) {
    FUZZ_CHECK(points.empty());
    return 0;
  }
  FUZZ_CHECK(points.size() <= uint64_t(msg.width) * uint64_t(msg.height));
  FUZZ_CHECK(points.width == points.size() && points.height == 1);
  for (const auto& p : points)
    FUZZ_CHECK(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  const arbolix::SensorPose pose;
  const auto band = arbolix::cropBand(points, pose, -1.5, arbolix::BandSettings());
  FUZZ_CHECK(band.size() <= points.size());
  const auto thin = arbolix::thinCloud(band, arbolix::thinningLeaf(0.4));
  FUZZ_CHECK(thin.size() <= band.size());
  // The one-pass read of the message finds the band the two-pass path finds. With max_points 1
  // any band of two or more points is dropped after thinning, so no fit runs.
  arbolix::DetectorSettings settings;
  settings.max_points = 1;
  settings.ground.ground_z = -1.5;
  arbolix::TrunkDetectorCore one_pass(settings), two_pass(settings);
  const arbolix::Detection a = one_pass.detect(msg, pose);
  if (points.empty()) {
    FUZZ_CHECK(a.outcome == arbolix::Detection::Outcome::no_finite_points);
    return 0;
  }
  const arbolix::Detection b = two_pass.detect(points, pose);
  FUZZ_CHECK(a.finite_points == points.size() && a.band_points == b.band_points &&
             a.band_points == band.size() && a.fitted_points == b.fitted_points);
  return 0;
}
