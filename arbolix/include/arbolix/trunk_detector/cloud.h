// Checked reading of sensor_msgs/PointCloud2 messages: the layout of a message is validated
// against its own data before a single point is read, so that a malformed cloud is reported by
// name instead of being read outside its buffer.
#ifndef ARBOLIX_TRUNK_DETECTOR_CLOUD_H
#define ARBOLIX_TRUNK_DETECTOR_CLOUD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The points of a cloud that passes checkCloud, read one at a time straight from its data, in
// the host's byte order (big-endian data is swapped). A cloud that fails the check has none.
class CloudPoints {
 public:
  explicit CloudPoints(const sensor_msgs::PointCloud2& msg);

  size_t size() const { return size_; }

  // x, y, z of point i < size(), non-finite coordinates included.
  pcl::PointXYZ operator[](size_t i) const {
    const uint8_t* p = data_ + i * step_;
    return pcl::PointXYZ(readFloat(p + ox_), readFloat(p + oy_), readFloat(p + oz_));
  }

  // Copies the coordinates of points first .. first + n - 1 (within size()) into x, y and z.
  void copy(size_t first, size_t n, float* x, float* y, float* z) const {
    if (swap_) {
      copyIn<true>(first, n, x, y, z);
    } else {
      copyIn<false>(first, n, x, y, z);
    }
  }

  // Calls f(x, y, z) for every point in order; the byte order is settled once, before the loop.
  template <typename F>
  void forEach(F&& f) const {
    if (swap_) {
      forEachIn<true>(f);
    } else {
      forEachIn<false>(f);
    }
  }

 private:
  template <bool kSwap>
  static float load(const uint8_t* p) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    if (kSwap) bits = __builtin_bswap32(bits);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  float readFloat(const uint8_t* p) const { return swap_ ? load<true>(p) : load<false>(p); }

  template <bool kSwap>
  void copyIn(size_t first, size_t n, float* x, float* y, float* z) const {
    const size_t ox = ox_, oy = oy_, oz = oz_, step = step_;
    const uint8_t* p = data_ + first * step;
    for (size_t i = 0; i < n; ++i, p += step) {
      x[i] = load<kSwap>(p + ox);
      y[i] = load<kSwap>(p + oy);
      z[i] = load<kSwap>(p + oz);
    }
  }

  template <bool kSwap, typename F>
  void forEachIn(F& f) const {
    const uint8_t* const end = data_ + size_ * step_;
    const size_t ox = ox_, oy = oy_, oz = oz_, step = step_;
    for (const uint8_t* p = data_; p != end; p += step)
      f(load<kSwap>(p + ox), load<kSwap>(p + oy), load<kSwap>(p + oz));
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t step_ = 0;
  uint32_t ox_ = 0, oy_ = 0, oz_ = 0;
  bool swap_ = false;
};

}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_DETECTOR_CLOUD_H
