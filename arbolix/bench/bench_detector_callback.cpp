// The trunk detector's whole scan callback (read, ground, band, libstemfit, marker store) on
// 16-, 64- and 128-ring lidar scans as PointCloud2 messages, against the floor of touching every
// point of the message once, and against the two-pass path (readCloud into a cloud, then the
// cloud path). Contenders take turns round by round; ratios to the floor are medians of rounds.
#include <arbolix/trunk_detector/cloud.h>
#include <arbolix/trunk_detector/detector.h>

#include <benchmark/benchmark.h>
#include <sensor_msgs/PointField.h>

#include "ring_scan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The two globals of libstemfit.
std::string reconstruction_frame = "base_level";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

// A scan of the given rings (VLP-16 for 16, an OS1-like field of view otherwise), 0.2 degrees
// between firings, in the simulator's default forest, as a message of x, y, z, intensity.
const sensor_msgs::PointCloud2& scanMessage(int rings) {
  static std::map<int, sensor_msgs::PointCloud2> done;
  auto it = done.find(rings);
  if (it != done.end()) return it->second;
  ring_scan::Settings s;
  s.rings = rings;
  s.seed = uint32_t(rings);
  if (rings != 16) {
    s.fov_min = -22.5;
    s.fov_max = 22.5;
  }
  const auto cloud = ring_scan::scan(s);
  sensor_msgs::PointCloud2 m;
  m.header.frame_id = "lidar";
  m.width = cloud->width;
  m.height = cloud->height;
  const char* names[] = {"x", "y", "z", "intensity"};
  for (uint32_t k = 0; k < 4; ++k) {
    sensor_msgs::PointField f;
    f.name = names[k];
    f.offset = 4 * k;
    f.datatype = sensor_msgs::PointField::FLOAT32;
    f.count = 1;
    m.fields.push_back(f);
  }
  m.point_step = 16;
  m.row_step = m.width * m.point_step;
  m.data.assign(size_t(m.row_step) * m.height, 0);
  for (size_t i = 0; i < cloud->size(); ++i) std::memcpy(&m.data[16 * i], (*cloud)[i].data, 12);
  return done.emplace(rings, std::move(m)).first->second;
}

arbolix::SensorPose pose() {
  arbolix::SensorPose p;
  p.attitude = Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitZ()) *
               Eigen::AngleAxisf(0.03f, Eigen::Vector3f::UnitY()) *
               Eigen::AngleAxisf(-0.02f, Eigen::Vector3f::UnitX());
  p.offset = Eigen::Vector3f(0.1f, 0.f, 0.1f);
  p.base_z = 1.4;  // the lidar 1.5 m above flat ground at 0
  return p;
}

// The floor: every point's x, y and z read once from the message.
float touchEveryPoint(const sensor_msgs::PointCloud2& msg) {
  const arbolix::CloudPoints points(msg);
  float sum = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const pcl::PointXYZ p = points[i];
    sum += p.x + p.y + p.z;
  }
  return sum;
}

arbolix::DetectorSettings settings(bool ground_from_scan) {
  arbolix::DetectorSettings s;
  if (ground_from_scan) s.ground.source = arbolix::GroundSource::scan;
  return s;
}

void BM_Floor(benchmark::State& state) {
  const sensor_msgs::PointCloud2& msg = scanMessage(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(touchEveryPoint(msg));
  state.counters["returns"] = double(msg.width) * msg.height;
}

void BM_Callback(benchmark::State& state) {
  const sensor_msgs::PointCloud2& msg = scanMessage(int(state.range(0)));
  arbolix::TrunkDetectorCore core(settings(state.range(1) != 0));
  arbolix::Detection d;
  for (auto _ : state) {
    d = core.detect(msg, pose(), ros::Time(1));
    benchmark::DoNotOptimize(d.message);
  }
  state.counters["finite"] = double(d.finite_points);
  state.counters["band"] = double(d.band_points);
  state.counters["trunks"] = d.trunks;
}

// Rounds of floor, one-pass callback and two-pass path in rotating order; median ms of each and
// median ratios to the floor; whether the two paths gave the same message in every round.
void BM_CallbackRatio(benchmark::State& state) {
  const sensor_msgs::PointCloud2& msg = scanMessage(int(state.range(0)));
  const bool from_scan = state.range(1) != 0;
  const int rounds = int(state.range(2));
  arbolix::TrunkDetectorCore one_pass(settings(from_scan)), two_pass(settings(from_scan));
  pcl::PointCloud<pcl::PointXYZ> read;
  constexpr int kRuns = 3;
  std::vector<double> ms_of[kRuns], ratio[kRuns];
  bool same = true;
  size_t band = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double ms[kRuns];
      arbolix::Detection a, b;
      for (int k = 0; k < kRuns; ++k) {
        const int which = (r + k) % kRuns;
        const auto t0 = std::chrono::steady_clock::now();
        if (which == 0) {
          benchmark::DoNotOptimize(touchEveryPoint(msg));
        } else if (which == 1) {
          a = one_pass.detect(msg, pose(), ros::Time(1 + r));
        } else {
          arbolix::readCloud(msg, &read);
          b = two_pass.detect(read, pose(), ros::Time(1 + r));
        }
        ms[which] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
      }
      same = same && a.message == b.message && a.band_points == b.band_points;
      band = a.band_points;
      for (int k = 0; k < kRuns; ++k) {
        ms_of[k].push_back(ms[k]);
        ratio[k].push_back(ms[k] / ms[0]);
      }
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["returns"] = double(msg.width) * msg.height;
  state.counters["band"] = double(band);
  state.counters["rounds"] = rounds;
  state.counters["floor_ms"] = median(ms_of[0]);
  state.counters["callback_ms"] = median(ms_of[1]);
  state.counters["two_pass_ms"] = median(ms_of[2]);
  state.counters["ratio_callback"] = median(ratio[1]);
  state.counters["ratio_two_pass"] = median(ratio[2]);
  state.counters["same_markers"] = same ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_Floor)->ArgName("rings")->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Callback)
    ->ArgNames({"rings", "ground_from_scan"})
    ->ArgsProduct({{16, 64, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallbackRatio)
    ->ArgNames({"rings", "ground_from_scan", "rounds"})
    ->ArgsProduct({{16, 64, 128}, {0, 1}, {41}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
