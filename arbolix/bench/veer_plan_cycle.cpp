// One planning cycle of the avoidance planner (histogram pass, trajectory assembly, tracker
// request and arrows) for 0, 10, 100 and 1000 obstacle markers and goals 5, 50 and 500 m away.
// Reports the time per cycle and per trajectory point. The cycle runs in-process on a ROS clock
// set here, 9 s further on every cycle so that each cycle starts from a cleared histogram; the
// planner's Info lines are switched off (each marker would print three).
#include <benchmark/benchmark.h>
#include <ros/console.h>
#include <ros/time.h>
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/planner.h>

#include <cmath>

#include "trunk_markers.h"

namespace {

// n trunk markers 3 to 20 m away at bearings 100 to 260 degrees: behind the vehicle, so the goal
// along +x stays free and every cycle assembles the whole leg to it.
visualization_msgs::MarkerArray trunksBehind(int n) {
  return arbolix_bench::trunkMarkers(n, 7, 3.0, 100.0 * M_PI / 180, 260.0 * M_PI / 180);
}

void BM_PlanningCycle(benchmark::State& state) {
  const int markers = static_cast<int>(state.range(0));
  const float goal = static_cast<float>(state.range(1));
  ros::Time::init();
  ros::console::set_logger_level("ros.arbolix", ros::console::levels::Error);
  ros::console::notifyLoggerLevelsChanged();

  arbolix::Planner planner;
  mav_manager::Vec4Request req;
  mav_manager::Vec4Response res;
  req.goal = {goal, 0, 2, 0};
  planner.goToPositionService(req, res);
  arbolix::goOnRequest on;
  arbolix::goOnResponse answer;
  on.isOn = 1;
  planner.goOnService(on, answer);
  nav_msgs::Odometry odo;
  odo.pose.pose.position.z = 2;
  odo.pose.pose.orientation.w = 1;
  planner.odom2(odo);

  const visualization_msgs::MarkerArray mesh = trunksBehind(markers);
  double seconds = 100;
  std::size_t points = 0;
  for (auto _ : state) {
    ros::Time::setNow(ros::Time(seconds += 9));
    auto out = planner.planningCycle(mesh);
    points = out->tracker_call.request.trajectory_msg.points.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["per_point"] = benchmark::Counter(
      static_cast<double>(points),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PlanningCycle)
    ->ArgNames({"markers", "goal_m"})
    ->ArgsProduct({{0, 10, 100, 1000}, {5, 50, 500}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
