// The trunk inventory's scan reader on the pine plot (114,024 points): the ASCII PCD read here
// against PCL's own reader of the same file, and the binary PCD against reading the file's bytes
// (the disk's speed, from the page cache). Contenders take turns round by round; the ratios are
// medians of rounds.
#include "scan_reader.h"

#include <benchmark/benchmark.h>
#include <pcl/io/pcd_io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace inv = arbolix::inventory;

// The plot as a binary PCD beside the ASCII one, written once.
const std::string& binaryPlot() {
  static const std::string path = [] {
    pcl::PointCloud<pcl::PointXYZ> cloud;
    pcl::io::loadPCDFile(ARBOLIX_PINE_PLOT_PCD, cloud);
    const std::string p = "/tmp/bench_inventory_reader_plot_binary.pcd";
    pcl::io::savePCDFileBinary(p, cloud);
    return p;
  }();
  return path;
}

// The floor of a binary read: the file's bytes into memory.
std::size_t readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(in.tellg());
  std::vector<char> bytes(size);
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes.size();
}

void BM_ReaderRatio(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const std::string ascii = ARBOLIX_PINE_PLOT_PCD;
  const std::string& binary = binaryPlot();
  constexpr int kRuns = 4;  // ASCII here, ASCII by PCL, binary, the binary file's bytes
  std::vector<double> ms_of[kRuns];
  std::vector<double> ascii_ratio, binary_ratio;
  bool same = true;
  std::size_t points = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double ms[kRuns];
      inv::Scan ours, pcl;
      for (int k = 0; k < kRuns; ++k) {
        const int which = (r + k) % kRuns;
        const auto t0 = std::chrono::steady_clock::now();
        if (which == 0) {
          ours = inv::readScan(ascii);
        } else if (which == 1) {
          pcl = inv::readPcdWithPcl(ascii);
        } else if (which == 2) {
          benchmark::DoNotOptimize(inv::readScan(binary).cloud.size());
        } else {
          benchmark::DoNotOptimize(readBytes(binary));
        }
        ms[which] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
      }
      same = same && ours.cloud.size() == pcl.cloud.size() && ours.offset == pcl.offset;
      for (std::size_t i = 0; same && i < ours.cloud.size(); ++i)
        same = ours.cloud[i].getVector3fMap() == pcl.cloud[i].getVector3fMap();
      points = ours.cloud.size();
      for (int k = 0; k < kRuns; ++k) ms_of[k].push_back(ms[k]);
      ascii_ratio.push_back(ms[1] / ms[0]);
      binary_ratio.push_back(ms[2] / ms[3]);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["points"] = static_cast<double>(points);
  state.counters["rounds"] = rounds;
  state.counters["ascii_ms"] = median(ms_of[0]);
  state.counters["ascii_pcl_ms"] = median(ms_of[1]);
  state.counters["binary_ms"] = median(ms_of[2]);
  state.counters["bytes_ms"] = median(ms_of[3]);
  state.counters["pcl_over_ascii"] = median(ascii_ratio);
  state.counters["binary_over_bytes"] = median(binary_ratio);
  state.counters["same_points"] = same ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_ReaderRatio)->ArgName("rounds")->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
