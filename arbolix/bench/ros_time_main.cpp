// main() of the benchmark programs whose code stamps messages with ros::Time::now(): without a
// node, ros::Time runs on the wall clock once it is initialised.
#include <benchmark/benchmark.h>
#include <ros/time.h>

int main(int argc, char** argv) {
  ros::Time::init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
