// Helpers shared by the libFuzzer targets: reading floats that are often special values, and a
// check that reports a broken invariant with its description and stops the run.
#ifndef ARBOLIX_FUZZ_COMMON_H
#define ARBOLIX_FUZZ_COMMON_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fuzzer/FuzzedDataProvider.h>
#include <pcl/point_types.h>

namespace arbolix_fuzz {

// A float that lands on the values where geometry code breaks (NaN, +-inf, -0, huge, denormal)
// about half of the time, and on raw bits otherwise.
inline float specialFloat(FuzzedDataProvider& in) {
  static const float kSpecial[] = {0.0f,
                                   -0.0f,
                                   1.0f,
                                   -1.0f,
                                   0.5f,
                                   2.0f,
                                   1e-5f,
                                   -1e-5f,
                                   0.70710677f,
                                   3.14f,
                                   6.28f,
                                   360.0f,
                                   1e4f,
                                   -1e4f,
                                   1e9f,
                                   -1e9f,
                                   1e30f,
                                   -1e30f,
                                   std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::lowest(),
                                   std::numeric_limits<float>::denorm_min(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(),
                                   -std::numeric_limits<float>::quiet_NaN()};
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  if (mode < 64) {
    return kSpecial[mode % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
  }
  if (mode < 160) {
    // A small, ordinary value: most paths of the algorithms are reached with these.
    return static_cast<float>(in.ConsumeIntegralInRange<int16_t>(-2000, 2000)) / 100.0f;
  }
  const uint32_t bits = in.ConsumeIntegral<uint32_t>();
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline double specialDouble(FuzzedDataProvider& in) {
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  if (mode < 200) {
    return static_cast<double>(specialFloat(in));
  }
  const uint64_t bits = in.ConsumeIntegral<uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Same value, or both NaN (bitwise payloads of NaN are not compared).
inline bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A point whose coordinates are specialFloat values.
inline pcl::PointXYZ pointOf(FuzzedDataProvider& in) {
  pcl::PointXYZ p;
  p.x = specialFloat(in);
  p.y = specialFloat(in);
  p.z = specialFloat(in);
  return p;
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "INVARIANT BROKEN at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace arbolix_fuzz

#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) arbolix_fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

#endif  // ARBOLIX_FUZZ_COMMON_H
