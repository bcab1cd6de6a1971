// The planning cycle (histogram pass, trajectory assembly, request build) for 0 to 10000 markers
// and goals 5, 50 and 500 m away, and the resident size of a long run (after 10^3 and after 10^6
// cycles). The cycle runs in-process at times of the benchmark's own (set on the ROS clock too, for
// the throttled log lines); the planner's log lines are switched off here (the end-to-end
// benchmark measures the planner with them).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <arbolix/veer_plan/planner.h>
#include <benchmark/benchmark.h>
#include <ros/console.h>
#include <ros/time.h>
#include <visualization_msgs/MarkerArray.h>

#include "trunk_markers.h"

namespace {

// `n` trunk markers 3 to 20 m away. With `behind` they lie at bearings 90 to 270 degrees, so that
// the goal straight ahead (+x) stays free and every cycle flies the whole leg to the goal;
// otherwise all around.
visualization_msgs::MarkerArray trunks(int n, bool behind, unsigned seed = 11) {
  return arbolix_bench::trunkMarkers(n, seed, 3.0, behind ? 0.5 * M_PI : 0.0,
                                     behind ? 1.5 * M_PI : 2.0 * M_PI);
}

// The planner's clock and logger: time is set by the benchmark, log lines are off.
void setUp() {
  ros::Time::init();
  if (ros::console::set_logger_level("ros.arbolix", ros::console::levels::Fatal)) {
    ros::console::notifyLoggerLevelsChanged();
  }
}

// A switched-on planner at (0, 0, 2) facing +x with a goal `goal_m` ahead.
arbolix::Planner startPlanner(float goal_m) {
  arbolix::Planner planner;
  planner.state().is_on = 1.0f;
  planner.state().received_target = true;
  planner.state().target_point = arbolix::set_point(goal_m, 0.0f, 2.0f, 0.0f);
  planner.state().xt = 0.0f;
  planner.state().yt = 0.0f;
  planner.state().zt = 2.0f;
  planner.state().yaw = 0.0f;
  return planner;
}

void BM_PlanningCycle(benchmark::State& state) {
  setUp();
  const int markers = static_cast<int>(state.range(0));
  const float goal_m = static_cast<float>(state.range(1));
  const visualization_msgs::MarkerArray msg = trunks(markers, true);
  // A clock that stands still: the first cycle clears the histogram and no later one does, so
  // every cycle does the same work.
  const ros::Time now(1000.0);
  ros::Time::setNow(now);
  arbolix::Planner planner = startPlanner(goal_m);
  std::size_t points = 0;
  for (auto _ : state) {
    // By value, as the subscription hands the message to the callback.
    std::optional<arbolix::CycleOutput> out = planner.planningCycle(msg, now);
    points = out->tracker_call.request.trajectory_msg.points.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["markers"] = markers;
  state.counters["goal_m"] = goal_m;
  state.counters["points"] = static_cast<double>(points);
}

long residentKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 10^6 cycles at 10 Hz of ROS time (about 28 hours) with ten trunks all around and a goal 50 m
// ahead, so that histogram resets, avoidance and the latch all come round many times.
void BM_PlannerLongRun(benchmark::State& state) {
  setUp();
  const visualization_msgs::MarkerArray msg = trunks(10, false);
  long after_1e3 = 0, after_1e6 = 0;
  for (auto _ : state) {
    arbolix::Planner planner = startPlanner(50.0f);
    for (long i = 1; i <= 1000000; ++i) {
      const ros::Time now(1000.0 + 0.1 * i);
      ros::Time::setNow(now);
      benchmark::DoNotOptimize(planner.planningCycle(msg, now));
      if (i == 1000) after_1e3 = residentKb();
    }
    after_1e6 = residentKb();
  }
  state.counters["rss_kB_after_1e3"] = static_cast<double>(after_1e3);
  state.counters["rss_kB_after_1e6"] = static_cast<double>(after_1e6);
}

}  // namespace

BENCHMARK(BM_PlanningCycle)
    ->ArgNames({"markers", "goal_m"})
    ->ArgsProduct({{0, 10, 100, 1000, 10000}, {5, 50, 500}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlannerLongRun)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
