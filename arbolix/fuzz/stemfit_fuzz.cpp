// libFuzzer target for libstemfit: bytes become a cloud (any floats, is_dense either way),
// cluster settings within sane ranges and a store `mesharr` of arrays with any first ids and
// sizes, empty arrays included. Both entry points and get_id run on them; every marker must carry
// an id that is no stored first id and the fields of a trunk cylinder. The clusters must equal
// those of PCL's own Euclidean cluster extraction, element for element.
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <arbolix/stemfit.h>
#include <ros/time.h>

#include "fuzz_common.h"
#include "pcl_reference_clustering.h"

// The two globals that a host of libstemfit defines.
std::string reconstruction_frame;
std::vector<visualization_msgs::MarkerArray> mesharr;

using arbolix_fuzz::pointOf;
using arbolix_fuzz::specialFloat;

namespace {

constexpr int kMaxPoints = 200;        // points per fuzzed cloud
constexpr int kMaxStored = 12;         // arrays in the fuzzed store
constexpr int kMaxStoredMarkers = 40;  // markers per stored array
constexpr float kMaxDiameter = 0.75f;  // diameter cap of the trunk fit, metres

int anyId(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<int>(0, 64);
    case 1:
      return in.ConsumeIntegralInRange<int>(-8, 8);
    case 2:
      return INT_MAX - in.ConsumeIntegralInRange<int>(0, 64);
    default:
      return in.ConsumeIntegral<int>();
  }
}

// A store whose arrays have any first id and size; the ids of an array run upward from its first.
void fillStore(FuzzedDataProvider& in) {
  mesharr.clear();
  const int n = in.ConsumeIntegralInRange<int>(0, kMaxStored);
  for (int a = 0; a < n; ++a) {
    visualization_msgs::MarkerArray arr;
    const int first = anyId(in);
    int count = in.ConsumeIntegralInRange<int>(0, kMaxStoredMarkers);
    // The store's own ids stay within int.
    if (first > INT_MAX - count) count = INT_MAX - first;
    for (int k = 0; k < count; ++k) {
      visualization_msgs::Marker m;
      m.id = first + k;
      arr.markers.push_back(m);
    }
    mesharr.push_back(arr);
  }
}

std::set<int> storedFirstIds() {
  std::set<int> ids;
  for (const auto& arr : mesharr)
    if (!arr.markers.empty()) ids.insert(arr.markers.front().id);
  return ids;
}

void checkMarkers(const visualization_msgs::MarkerArray& out, const std::set<int>& first_ids,
                  int clusters) {
  FUZZ_CHECK(static_cast<int>(out.markers.size()) <= clusters);
  int previous = INT_MIN;
  for (const auto& m : out.markers) {
    FUZZ_CHECK(first_ids.count(m.id) == 0);
    FUZZ_CHECK(m.id > previous || previous == INT_MIN);
    previous = m.id;
    FUZZ_CHECK(m.header.seq == 1);
    FUZZ_CHECK(m.header.frame_id == reconstruction_frame);
    FUZZ_CHECK(m.ns == "shapes");
    FUZZ_CHECK(m.type == 3 && m.action == 0);
    FUZZ_CHECK(m.color.r == 1.0f && m.color.g == 1.0f && m.color.b == 1.0f && m.color.a == 1.0f);
    FUZZ_CHECK(m.lifetime.isZero());
    FUZZ_CHECK(m.points.size() == 1 && m.points[0].x == 0.0 && m.points[0].y == 0.0 &&
               m.points[0].z == 0.0);
    // The diameter is twice a largest offset, never below 0, capped.
    FUZZ_CHECK(m.scale.x >= 0.0 && m.scale.x <= kMaxDiameter);
    FUZZ_CHECK(m.scale.y == m.scale.x);
    FUZZ_CHECK(!m.frame_locked && m.colors.empty() && m.text.empty() && m.mesh_resource.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ros::Time::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  reconstruction_frame = in.ConsumeBool() ? "map" : "";
  fillStore(in);
  const std::set<int> first_ids = storedFirstIds();

  // get_id on its own, with a small request.
  const int wanted = in.ConsumeIntegralInRange<int>(0, 32);
  const int free_id = get_id(mesharr, wanted);
  for (int k = 0; k < wanted; ++k) {
    FUZZ_CHECK(free_id <= INT_MAX - k);
    FUZZ_CHECK(first_ids.count(free_id + k) == 0);
  }

  // Cluster settings within sane ranges.
  const float tolerance = in.ConsumeIntegralInRange<int>(1, 300) / 100.0f;  // 0.01 .. 3 m
  const int min_size = in.ConsumeIntegralInRange<int>(0, 20);
  const int max_size = in.ConsumeBool() ? INT_MAX : in.ConsumeIntegralInRange<int>(0, 400);

  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloud(new pcl::PointCloud<pcl::PointXYZ>);
  const int n = in.ConsumeIntegralInRange<int>(0, kMaxPoints);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    // Clumps of nearby points make clusters; the rest is noise and special values.
    if (i > 0 && in.ConsumeIntegralInRange<int>(0, 3) != 0) {
      pcl::PointXYZ p = cloud->points[in.ConsumeIntegralInRange<int>(0, i - 1)];
      p.x += in.ConsumeIntegralInRange<int>(-20, 20) / 100.0f;
      p.y += in.ConsumeIntegralInRange<int>(-20, 20) / 100.0f;
      p.z += in.ConsumeIntegralInRange<int>(-40, 40) / 100.0f;
      cloud->push_back(p);
    } else {
      cloud->push_back(pointOf(in));
    }
  }
  cloud->is_dense = in.ConsumeBool();
  const std::size_t points_before = cloud->size();

  int clusters = 0;
  if (points_before > 0) {
    const std::vector<pcl::PointIndices> got =
        cluster_extraction(cloud, tolerance, min_size, max_size);
    const std::vector<pcl::PointIndices> want =
        stemfit_reference::pclClusters(cloud, tolerance, min_size, max_size);
    FUZZ_CHECK(got.size() == want.size());
    for (std::size_t c = 0; c < want.size(); ++c) {
      FUZZ_CHECK(got[c].indices == want[c].indices);
      FUZZ_CHECK(got[c].header.frame_id == want[c].header.frame_id);
    }
    clusters = static_cast<int>(got.size());
  }

  if (in.ConsumeBool()) {
    const visualization_msgs::MarkerArray out = stemfit(cloud, tolerance, min_size, max_size);
    checkMarkers(out, first_ids, clusters);
  } else {
    const float w = specialFloat(in), x = specialFloat(in), y = specialFloat(in),
                z = specialFloat(in);
    const float tx = specialFloat(in), ty = specialFloat(in), tz = specialFloat(in);
    const visualization_msgs::MarkerArray out =
        stemfit(cloud, Eigen::Quaternionf(w, x, y, z), tolerance, min_size, max_size, tx, ty, tz);
    checkMarkers(out, first_ids, clusters);
  }
  // The caller's cloud is not moved by the transforming entry point.
  FUZZ_CHECK(cloud->size() == points_before);
  return 0;
}
