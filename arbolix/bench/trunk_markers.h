// Seeded obstacle messages for the planner benchmarks: trunk-like cylinder markers as a
// perception host sends them.
#ifndef ARBOLIX_BENCH_TRUNK_MARKERS_H
#define ARBOLIX_BENCH_TRUNK_MARKERS_H

#include <cmath>
#include <random>

#include <visualization_msgs/MarkerArray.h>

namespace arbolix_bench {

// `n` cylinders 0.2 to 0.6 m across, at distances [min_distance, 20) m and bearings
// [bearing_lo, bearing_hi) radians from the origin of the markers' frame.
inline visualization_msgs::MarkerArray trunkMarkers(int n, unsigned seed, double min_distance,
                                                    double bearing_lo, double bearing_hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(min_distance, 20.0), diameter(0.2, 0.6);
  std::uniform_real_distribution<double> bearing(bearing_lo, bearing_hi);
  visualization_msgs::MarkerArray arr;
  arr.markers.resize(n);
  for (int i = 0; i < n; ++i) {
    visualization_msgs::Marker& m = arr.markers[i];
    m.header.frame_id = "local_origin";
    m.ns = "shapes";
    m.id = i;
    m.type = visualization_msgs::Marker::CYLINDER;
    m.action = visualization_msgs::Marker::ADD;
    const double r = dist(rng), a = bearing(rng);
    m.pose.position.x = r * std::cos(a);
    m.pose.position.y = r * std::sin(a);
    m.pose.position.z = 4.0;
    m.pose.orientation.w = 1.0;
    m.scale.x = m.scale.y = diameter(rng);
    m.scale.z = 8.0;
    m.color.r = m.color.g = m.color.b = m.color.a = 1.0;
    m.points.resize(1);
  }
  return arr;
}

}  // namespace arbolix_bench

#endif  // ARBOLIX_BENCH_TRUNK_MARKERS_H
