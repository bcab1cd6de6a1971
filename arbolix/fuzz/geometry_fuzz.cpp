// libFuzzer target for libtransformations and libvectors: every exported function on any floats.
// The sanitizers catch undefined behaviour; the checks below hold for every input.
#include <cmath>
#include <stdexcept>

#include <arbolix/transformations.h>
#include <arbolix/vectors.h>

#include "fuzz_common.h"

using arbolix_fuzz::pointOf;
using arbolix_fuzz::sameFloat;
using arbolix_fuzz::specialDouble;
using arbolix_fuzz::specialFloat;

namespace {

// Largest magnitude for which the products and sums of a quaternion's components stay finite.
constexpr float kNoOverflow = 1e18f;
// pi/2 in float, the largest pitch toEulerianAngle can give.
const float kHalfPiF = static_cast<float>(M_PI / 2.0);
constexpr int kMaxCloud = 64;  // points per fuzzed cloud

// Separate declarators fix the draw order as x, y, z. Passed straight as constructor arguments,
// the draws would have no specified order, and one input could mean different vectors under
// different compilers.
Eigen::Vector3f vectorOf(FuzzedDataProvider& in) {
  const float x = specialFloat(in), y = specialFloat(in), z = specialFloat(in);
  return Eigen::Vector3f(x, y, z);
}

Eigen::Matrix3f matrixOf(FuzzedDataProvider& in) {
  Eigen::Matrix3f m;
  // Fills row by row whatever Eigen's storage order: i = 5 sets row 1, column 2.
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = specialFloat(in);
  return m;
}

bool finiteBelow(float v, float bound) { return std::isfinite(v) && std::fabs(v) < bound; }

// Indices run from -3 to 5, so the valid 0 to 2 has three bad values on each side. Only
// std::out_of_range is caught; an exception of another type would escape and end the run.
void fuzzSetElement(FuzzedDataProvider& in) {
  const Eigen::Matrix3f m = matrixOf(in);
  const int row = in.ConsumeIntegralInRange<int>(-3, 5);
  const int column = in.ConsumeIntegralInRange<int>(-3, 5);
  const float value = specialFloat(in);
  const bool valid = row >= 0 && row <= 2 && column >= 0 && column <= 2;
  bool threw = false;
  Eigen::Matrix3f r;
  try {
    r = setElement(m, row, column, value);
  } catch (const std::out_of_range&) {
    threw = true;
  }
  FUZZ_CHECK(threw == !valid);
  if (valid) {
    // r is read only for valid indices: Eigen leaves a default-built matrix uninitialised, and the
    // check above has already shown that the call did not throw.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        FUZZ_CHECK(sameFloat(r(i, j), (i == row && j == column) ? value : m(i, j)));
  }
}

void fuzzQuaternions(FuzzedDataProvider& in) {
  const float w = specialFloat(in), x = specialFloat(in), y = specialFloat(in),
              z = specialFloat(in);
  const Eigen::Quaternionf q = setQuaternion(w, x, y, z);
  // Comparing by name catches swapped components, as setQuaternion takes w first. sameFloat lets a
  // NaN component match itself.
  FUZZ_CHECK(sameFloat(q.w(), w) && sameFloat(q.x(), x) && sameFloat(q.y(), y) &&
             sameFloat(q.z(), z));
  const Eigen::Vector3f rpy = toEulerianAngle(q);
  // Below 1e18 each product of two components stays under 1e36, so a sum of several is still far
  // from the float limit of about 3.4e38. Beyond that, infinities could cancel into NaN, so the
  // angles are not checked.
  if (finiteBelow(w, kNoOverflow) && finiteBelow(x, kNoOverflow) && finiteBelow(y, kNoOverflow) &&
      finiteBelow(z, kNoOverflow)) {
    // Finite components: the clamp keeps pitch a number within +-pi/2.
    FUZZ_CHECK(std::isfinite(rpy[1]) && std::fabs(rpy[1]) <= kHalfPiF);
    FUZZ_CHECK(!std::isnan(rpy[0]) && !std::isnan(rpy[2]));
  }
  (void)quaternionToRotationMatrix(q);
  const double roll = specialDouble(in), pitch = specialDouble(in), yaw = specialDouble(in);
  const Eigen::Quaternionf back = toQuaternion(roll, pitch, yaw);
  // Finite here means finite as a double. An angle such as 1e300 still counts, though it would
  // become infinity in a float, and a NaN norm fails the comparison below.
  if (std::isfinite(roll) && std::isfinite(pitch) && std::isfinite(yaw)) {
    // A product of unit rotations: its norm is 1 up to rounding.
    FUZZ_CHECK(std::fabs(back.norm() - 1.0f) < 1e-3f);
  }
}

// The drawn matrix need not be a rotation, so its conversions are run without checking their
// results. Only the matrix built from angles has a checked property: finite angles must give
// finite entries.
void fuzzMatrices(FuzzedDataProvider& in) {
  const Eigen::Matrix3f m = matrixOf(in);
  (void)rotMatrixToAngles(m);
  (void)rotationMatrixToQuaternion(m);
  const float ax = specialFloat(in), ay = specialFloat(in), az = specialFloat(in);
  const Eigen::Matrix3f r = angleAxisToRotationMatrix(ax, ay, az);
  if (std::isfinite(ax) && std::isfinite(ay) && std::isfinite(az)) {
    FUZZ_CHECK(r.allFinite());
  }
  (void)rotMatrixToAngles(r);
}

void fuzzLengths(FuzzedDataProvider& in) {
  const Eigen::Vector3f v = vectorOf(in);
  const float l = lenghtOfVector(v);
  FUZZ_CHECK(std::isnan(l) || l >= 0.0f);
  // A length that overflows to infinity passes both checks. NaN is accepted only when a component
  // was itself NaN or infinite.
  if (v.allFinite()) FUZZ_CHECK(!std::isnan(l));
  (void)getUnitVector(v);
}

void fuzzCloud(FuzzedDataProvider& in) {
  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloud(new pcl::PointCloud<pcl::PointXYZ>);
  const int n = in.ConsumeIntegralInRange<int>(0, kMaxCloud);
  for (int i = 0; i < n; ++i) cloud->push_back(pointOf(in));
  // Drawn independently of the points, so a cloud holding NaN may still claim to be dense.
  cloud->is_dense = in.ConsumeBool();
  cloud->header.frame_id = "fuzz";
  const bool dense = cloud->is_dense;
  const float x = specialFloat(in), y = specialFloat(in), z = specialFloat(in),
              w = specialFloat(in);
  const float tx = specialFloat(in), ty = specialFloat(in), tz = specialFloat(in);
  // A copy of the points, not of the pointer: transformation works on the cloud in place, and a
  // second pointer would compare the result with itself.
  const pcl::PointCloud<pcl::PointXYZ> before = *cloud;
  // Both overloads get the same rotation, but the first takes w last while setQuaternion takes it
  // first.
  if (in.ConsumeBool()) {
    transformation(cloud, x, y, z, w, tx, ty, tz);
  } else {
    transformation(cloud, setQuaternion(w, x, y, z), tx, ty, tz);
  }
  FUZZ_CHECK(cloud->size() == before.size());
  FUZZ_CHECK(cloud->width == before.width && cloud->height == before.height);
  FUZZ_CHECK(cloud->is_dense == dense && cloud->header.frame_id == "fuzz");
  // These comparisons also accept -0, so a negative zero in the rotation or translation still
  // counts as the identity.
  if (x == 0.0f && y == 0.0f && z == 0.0f && w == 1.0f && tx == 0.0f && ty == 0.0f && tz == 0.0f) {
    // The identity keeps every finite point where it was.
    for (std::size_t i = 0; i < before.size(); ++i) {
      const pcl::PointXYZ& p = before[i];
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
          std::fabs(p.x) < 1e30f && std::fabs(p.y) < 1e30f && std::fabs(p.z) < 1e30f) {
        FUZZ_CHECK((*cloud)[i].x == p.x && (*cloud)[i].y == p.y && (*cloud)[i].z == p.z);
      }
    }
  }
}

void fuzzVectors(FuzzedDataProvider& in) {
  const pcl::PointXYZ a = pointOf(in), b = pointOf(in), c = pointOf(in);
  const float s = specialFloat(in);
  const pcl::PointXYZ sum = add(a, b), diff = sub(a, b), q = divN(a, s);
  FUZZ_CHECK(sameFloat(sum.x, a.x + b.x) && sameFloat(sum.y, a.y + b.y) &&
             sameFloat(sum.z, a.z + b.z));
  FUZZ_CHECK(sameFloat(diff.x, a.x - b.x) && sameFloat(diff.y, a.y - b.y) &&
             sameFloat(diff.z, a.z - b.z));
  // Division by zero needs no special case: 1 / 0 gives infinity on both sides, and 0 / 0 gives
  // NaN on both, which sameFloat accepts.
  FUZZ_CHECK(sameFloat(q.x, a.x / s) && sameFloat(q.y, a.y / s) && sameFloat(q.z, a.z / s));
  (void)mult(a, b);
  (void)cross(a, b);
  const pcl::PointXYZ copy = setPoint(a), built = setPoint(a.x, a.y, a.z);
  FUZZ_CHECK(sameFloat(copy.x, a.x) && sameFloat(copy.y, a.y) && sameFloat(copy.z, a.z));
  FUZZ_CHECK(sameFloat(built.x, a.x) && sameFloat(built.y, a.y) && sameFloat(built.z, a.z));
  const float len = getLenght(a), r = get_Radius(a, b);
  FUZZ_CHECK(std::isnan(len) || len >= 0.0f);
  FUZZ_CHECK(std::isnan(r) || r >= 0.0f);
  (void)find_center(a, b, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // One input chains many checks. Each pass consumes at least one byte for the choice, so the loop
  // ends, even on 6, which runs nothing. If the bytes run out inside a check, its remaining
  // specialFloat draws give 0.
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        fuzzSetElement(in);
        break;
      case 1:
        fuzzQuaternions(in);
        break;
      case 2:
        fuzzMatrices(in);
        break;
      case 3:
        fuzzLengths(in);
        break;
      case 4:
        fuzzCloud(in);
        break;
      case 5:
        fuzzVectors(in);
        break;
      default:
        break;
    }
  }
  return 0;
}
