// Synthetic forest scans for the stemfit tests and benchmark: upright trunks sampled as points on
// their bark with Gaussian noise, optionally with small clutter blobs (twigs, understory).
#ifndef ARBOLIX_TEST_STEMFIT_SYNTHETIC_FOREST_H
#define ARBOLIX_TEST_STEMFIT_SYNTHETIC_FOREST_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace synthetic_forest {

struct Trunk {
  float x, y;      // axis position (m)
  float diameter;  // m
};

struct Settings {
  std::uint32_t seed = 1;
  int trunks = 5;
  int points_per_trunk = 2000;
  float area = 10.0f;         // trunks stand in [0, area] x [0, area] (m)
  float min_spacing = 2.0f;   // least distance between two axes (m)
  float min_diameter = 0.2f;  // m
  float max_diameter = 0.5f;  // m
  float z_min = 0.0f;         // height band of the trunk points (m)
  float z_max = 2.0f;
  float noise = 0.005f;         // standard deviation of the bark points (m)
  float visible_arc = 6.2832f;  // arc of the bark seen by the scanner (rad); 2 pi: all around
  int clutter_blobs = 0;        // blobs of clutter_points points, 0.05 m across, between the trunks
  int clutter_points = 20;
};

struct Forest {
  boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloud;
  std::vector<Trunk> trunks;
};

inline Forest make(const Settings& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, s.noise);
  Forest forest;
  forest.cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >();
  auto far_from_trunks = [&](float x, float y, float gap) {
    for (const auto& t : forest.trunks) {
      if (std::hypot(t.x - x, t.y - y) < gap) {
        return false;
      }
    }
    return true;
  };
  for (int attempt = 0; static_cast<int>(forest.trunks.size()) < s.trunks && attempt < 100000;
       ++attempt) {
    const float x = unit(rng) * s.area, y = unit(rng) * s.area;
    if (far_from_trunks(x, y, s.min_spacing)) {
      forest.trunks.push_back(
          {x, y, s.min_diameter + unit(rng) * (s.max_diameter - s.min_diameter)});
    }
  }
  auto& points = forest.cloud->points;
  for (const auto& t : forest.trunks) {
    const float facing = unit(rng) * 6.2832f;
    for (int i = 0; i < s.points_per_trunk; ++i) {
      const float a = facing + (unit(rng) - 0.5f) * s.visible_arc;
      const float r = 0.5f * t.diameter + noise(rng);
      points.emplace_back(t.x + r * std::cos(a), t.y + r * std::sin(a),
                          s.z_min + unit(rng) * (s.z_max - s.z_min));
    }
  }
  for (int b = 0; b < s.clutter_blobs; ++b) {
    float x = 0.0f, y = 0.0f;
    do {
      x = unit(rng) * s.area;
      y = unit(rng) * s.area;
    } while (!far_from_trunks(x, y, 1.0f));
    const float z = s.z_min + unit(rng) * (s.z_max - s.z_min);
    for (int i = 0; i < s.clutter_points; ++i) {
      points.emplace_back(x + 0.05f * unit(rng), y + 0.05f * unit(rng), z + 0.05f * unit(rng));
    }
  }
  forest.cloud->width = static_cast<std::uint32_t>(points.size());
  forest.cloud->height = 1;
  return forest;
}

}  // namespace synthetic_forest

#endif  // ARBOLIX_TEST_STEMFIT_SYNTHETIC_FOREST_H
