// A seeded 16-ring lidar scan (VLP-16 geometry: rings from -15 to +15 degrees, 0.2 degrees between
// firings) ray cast against upright trunks and flat ground, with missing returns as NaN points,
// and the crop that the simulator's perception host applies before trunk extraction.
#ifndef ARBOLIX_TEST_STEMFIT_RING_SCAN_H
#define ARBOLIX_TEST_STEMFIT_RING_SCAN_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace ring_scan {

struct Settings {
  std::uint32_t seed = 1;
  double sensor_height = 1.5;   // m above the ground
  double plot_radius = 40.0;    // trunks stand within this distance of the sensor (m)
  double trees_per_ha = 200.0;  // trunk density
  double min_diameter = 0.15;   // m
  double max_diameter = 0.5;    // m
  double max_range = 100.0;     // m; farther hits are missing returns
  double dropout = 0.02;        // share of returns lost at random (NaN points)
  double noise = 0.01;          // standard deviation of the range (m)
  int rings = 16;
  double fov_min = -15.0, fov_max = 15.0;  // degrees
  double azimuth_step = 0.2;               // degrees
};

// One point per firing, ring by ring, in the sensor's frame; NaN where nothing returned. An
// organised cloud: width firings per ring, height rings.
inline boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > scan(const Settings& s) {
  struct Trunk {
    double x, y, r;
  };
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, s.noise);
  const double pi = std::acos(-1.0);
  const double area = pi * s.plot_radius * s.plot_radius;
  const int trunk_count = static_cast<int>(s.trees_per_ha * area / 10000.0);
  std::vector<Trunk> trunks;
  while (static_cast<int>(trunks.size()) < trunk_count) {
    const double x = (2.0 * unit(rng) - 1.0) * s.plot_radius;
    const double y = (2.0 * unit(rng) - 1.0) * s.plot_radius;
    const double r = 0.5 * (s.min_diameter + unit(rng) * (s.max_diameter - s.min_diameter));
    // Not inside the vehicle's own space, within the plot.
    if (std::hypot(x, y) > 1.0 + r && std::hypot(x, y) < s.plot_radius) {
      trunks.push_back({x, y, r});
    }
  }
  const int firings = static_cast<int>(std::lround(360.0 / s.azimuth_step));
  auto cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cloud->points.reserve(static_cast<std::size_t>(firings) * s.rings);
  for (int ring = 0; ring < s.rings; ++ring) {
    const double elevation =
        (s.fov_min + (s.fov_max - s.fov_min) * ring / (s.rings - 1)) * pi / 180.0;
    const double ce = std::cos(elevation), se = std::sin(elevation);
    for (int f = 0; f < firings; ++f) {
      const double azimuth = f * s.azimuth_step * pi / 180.0;
      const double dx = ce * std::cos(azimuth), dy = ce * std::sin(azimuth), dz = se;
      double best = se < 0.0 ? -s.sensor_height / se : std::numeric_limits<double>::infinity();
      for (const Trunk& t : trunks) {
        // |t * (dx, dy) - (t.x, t.y)| = t.r, nearest positive root.
        const double a = dx * dx + dy * dy;
        const double b = -2.0 * (dx * t.x + dy * t.y);
        const double c = t.x * t.x + t.y * t.y - t.r * t.r;
        const double disc = b * b - 4.0 * a * c;
        if (disc < 0.0) {
          continue;
        }
        const double hit = (-b - std::sqrt(disc)) / (2.0 * a);
        if (hit > 0.0 && hit < best && s.sensor_height + hit * dz >= 0.0) {
          best = hit;
        }
      }
      if (!(best <= s.max_range) || unit(rng) < s.dropout) {
        cloud->points.emplace_back(nan, nan, nan);
        continue;
      }
      const double range = best + gauss(rng);
      cloud->points.emplace_back(static_cast<float>(range * dx), static_cast<float>(range * dy),
                                 static_cast<float>(range * dz));
    }
  }
  cloud->width = static_cast<std::uint32_t>(firings);
  cloud->height = static_cast<std::uint32_t>(s.rings);
  cloud->is_dense = false;
  return cloud;
}

// The returns that a level vehicle at sensor_height hands to trunk extraction: horizontal range
// within [min_range, max_range], height above the ground within [min_height, max_height] (m).
inline boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > crop(
    const pcl::PointCloud<pcl::PointXYZ>& scan, double sensor_height, double min_range = 0.6,
    double max_range = 8.0, double min_height = 1.0, double max_height = 2.5) {
  auto cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >();
  for (const auto& p : scan.points) {
    const float h = std::hypot(p.x, p.y);
    const float above = p.z + static_cast<float>(sensor_height);
    if (h >= min_range && h <= max_range && above >= min_height && above <= max_height) {
      cloud->push_back(p);
    }
  }
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  return cloud;
}

}  // namespace ring_scan

#endif  // ARBOLIX_TEST_STEMFIT_RING_SCAN_H
