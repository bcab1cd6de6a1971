// libFuzzer target for libstemfit: bytes become a cloud (any floats, is_dense either way),
// cluster settings within sane ranges and a store `mesharr` of arrays with any first ids and
// sizes, empty arrays included. get_id and the clustering run on every input, then one of three
// checks: the clusters equal those of PCL's own Euclidean cluster extraction, element for
// element, or one of the two entry points runs and every marker must carry an id that is no
// stored first id and the fields of a trunk cylinder.
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <arbolix/stemfit.h>
#include <ros/console.h>
#include <ros/time.h>

#include "fuzz_common.h"
#include "pcl_reference_clustering.h"

// The two globals that a host of libstemfit defines.
std::string reconstruction_frame;
std::vector<visualization_msgs::MarkerArray> mesharr;

using arbolix_fuzz::pointOf;
using arbolix_fuzz::specialFloat;

namespace {

// Small clouds and stores: the clustering's cost per call is mostly fixed, PCL's grows with the
// points, and a few clumps and noise points reach the same paths as hundreds.
constexpr int kMaxPoints = 16;         // points per fuzzed cloud
constexpr int kMaxStored = 4;          // arrays in the fuzzed store
constexpr int kMaxStoredMarkers = 8;   // markers per stored array
constexpr float kMaxDiameter = 0.75f;  // diameter cap of the trunk fit, metres
// Input length, bytes, unless -max_len is given: an input is read from its end (FuzzedDataProvider
// takes integers there) and at most 325 bytes of it are read, so mutations of longer inputs would
// mostly hit bytes that are never read.
constexpr char kDefaultMaxLen[] = "-max_len=384";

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
  mesharr.resize(in.ConsumeIntegralInRange<int>(0, kMaxStored));
  for (auto& arr : mesharr) {
    const int first = anyId(in);
    int count = in.ConsumeIntegralInRange<int>(0, kMaxStoredMarkers);
    // The store's own ids stay within int.
    if (first > INT_MAX - count) count = INT_MAX - first;
    arr.markers.resize(count);
    for (int k = 0; k < count; ++k) arr.markers[k].id = first + k;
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

// libFuzzer reads its flags after this call, so a default -max_len can be added here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ros::Time::init();
  // The library's Info line about centroids would go through the logger for many clusters.
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Fatal);
  ros::console::notifyLoggerLevelsChanged();
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, const_cast<char*>(kDefaultMaxLen));
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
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
  const int max_size =
      in.ConsumeBool() ? INT_MAX : in.ConsumeIntegralInRange<int>(0, kMaxPoints + 8);

  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloud(new pcl::PointCloud<pcl::PointXYZ>);
  const int n = in.ConsumeIntegralInRange<int>(0, kMaxPoints);
  cloud->reserve(n);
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

  // The library's clusters, then one of three checks: they equal PCL's, or the markers of one of
  // the two entry points (at most one per cluster). No input pays for both PCL's clustering and
  // an entry point.
  std::vector<pcl::PointIndices> got;
  if (points_before > 0) got = cluster_extraction(cloud, tolerance, min_size, max_size);
  const int clusters = static_cast<int>(got.size());
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      if (points_before == 0) break;
      const std::vector<pcl::PointIndices> want =
          stemfit_reference::pclClusters(cloud, tolerance, min_size, max_size);
      FUZZ_CHECK(got.size() == want.size());
      for (std::size_t c = 0; c < want.size(); ++c) {
        FUZZ_CHECK(got[c].indices == want[c].indices);
        FUZZ_CHECK(got[c].header.frame_id == want[c].header.frame_id);
      }
      break;
    }
    case 1:
      checkMarkers(stemfit(cloud, tolerance, min_size, max_size), first_ids, clusters);
      break;
    default: {
      const float w = specialFloat(in), x = specialFloat(in), y = specialFloat(in),
                  z = specialFloat(in);
      const float tx = specialFloat(in), ty = specialFloat(in), tz = specialFloat(in);
      checkMarkers(
          stemfit(cloud, Eigen::Quaternionf(w, x, y, z), tolerance, min_size, max_size, tx, ty, tz),
          first_ids, clusters);
      break;
    }
  }
  // The caller's cloud is not moved by the transforming entry point.
  FUZZ_CHECK(cloud->size() == points_before);
  // Nothing of this input is left behind: libFuzzer takes an input that leaves more allocations
  // than it frees for a leak and runs it again under LeakSanitizer.
  mesharr.clear();
  return 0;
}
