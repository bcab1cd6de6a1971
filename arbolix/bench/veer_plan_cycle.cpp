// One planning cycle of the avoidance planner (histogram pass, trajectory assembly, tracker
// request and arrows) for 0, 10, 100 and 1000 obstacle markers and goals 5, 50 and 500 m away, for
// the standard planner and the forest profile. Reports the time per cycle and per trajectory
// point, and the forest profile's cost per message as a ratio to the standard planner's measured
// in alternating rounds of one run. The cycle runs in-process at times chosen here (and set on the
// ROS clock, which the throttled log lines read), 9 s further on every cycle so that each cycle
// starts from a cleared histogram (and an empty marker memory but for the message itself); the
// planner's Info lines are switched off (each marker would print three).
#include <benchmark/benchmark.h>
#include <ros/console.h>
#include <ros/time.h>
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/planner.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "trunk_markers.h"

namespace {

// n trunk markers 3 to 20 m away at bearings 100 to 260 degrees: behind the vehicle, so the goal
// along +x stays free and every cycle assembles the whole leg to it.
visualization_msgs::MarkerArray trunksBehind(int n) {
  return arbolix_bench::trunkMarkers(n, 7, 3.0, 100.0 * M_PI / 180, 260.0 * M_PI / 180);
}

// A planner with the given settings, switched on, a goal goal_m ahead along +x, at the origin.
arbolix::Planner switchedOn(const arbolix::PlannerSettings& settings, float goal_m) {
  arbolix::Planner planner(settings);
  mav_manager::Vec4Request req;
  mav_manager::Vec4Response res;
  req.goal = {goal_m, 0, 2, 0};
  planner.goToPositionService(req, res);
  arbolix::goOnRequest on;
  arbolix::goOnResponse answer;
  on.isOn = 1;
  planner.goOnService(on, answer);
  nav_msgs::Odometry odo;
  odo.pose.pose.position.z = 2;
  odo.pose.pose.orientation.w = 1;
  planner.odom2(odo);
  return planner;
}

void quiet() {
  ros::Time::init();
  ros::console::set_logger_level("ros.arbolix", ros::console::levels::Error);
  ros::console::notifyLoggerLevelsChanged();
}

arbolix::PlannerSettings profileSettings(int64_t profile) {
  return profile == 1 ? arbolix::forestProfile() : arbolix::PlannerSettings();
}

void BM_PlanningCycle(benchmark::State& state) {
  const int markers = static_cast<int>(state.range(0));
  const float goal = static_cast<float>(state.range(1));
  quiet();
  arbolix::Planner planner = switchedOn(profileSettings(state.range(2)), goal);

  const visualization_msgs::MarkerArray mesh = trunksBehind(markers);
  double seconds = 100;
  std::size_t points = 0;
  for (auto _ : state) {
    const ros::Time now(seconds += 9);
    ros::Time::setNow(now);
    auto out = planner.planningCycle(mesh, now);
    points = out->tracker_call.request.trajectory_msg.points.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["per_point"] = benchmark::Counter(
      static_cast<double>(points),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PlanningCycle)
    ->ArgNames({"markers", "goal_m", "forest"})
    ->ArgsProduct({{0, 10, 100, 1000}, {5, 50, 500}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Forest profile against the standard planner on the same message and goal (50 m): rounds of
// `cycles` cycles of each, in an order that alternates from round to round, so that a spell of
// load falls on both alike. Reports the median over the rounds of forest time / standard time.
// near 0: the trunks 3 to 20 m away, most of them beyond the forest profile's 4 m lookahead;
// near 1: the same trunks pulled in to 0.6 to 4 m, so that every one of them blocks sectors.
void BM_ForestToDesignedRatio(benchmark::State& state) {
  const int markers = static_cast<int>(state.range(0));
  constexpr int cycles = 200;
  quiet();
  visualization_msgs::MarkerArray mesh = trunksBehind(markers);
  if (state.range(1) == 1) {
    for (visualization_msgs::Marker& m : mesh.markers) {
      m.pose.position.x *= 0.2;
      m.pose.position.y *= 0.2;
    }
  }
  arbolix::Planner planners[2] = {switchedOn(profileSettings(0), 50),
                                  switchedOn(profileSettings(1), 50)};
  double seconds[2] = {100, 100};
  auto run = [&](int which) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
      const ros::Time now(seconds[which] += 9);
      ros::Time::setNow(now);
      auto out = planners[which].planningCycle(mesh, now);
      benchmark::DoNotOptimize(out);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> ratios;
  int round = 0;
  for (auto _ : state) {
    double t[2];
    const int first = round++ % 2;
    t[first] = run(first);
    t[1 - first] = run(1 - first);
    ratios.push_back(t[1] / t[0]);
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["forest_to_designed"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_ForestToDesignedRatio)
    ->ArgNames({"markers", "near"})
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
