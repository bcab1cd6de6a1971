// The trunk circle fit against its earlier implementation (circle_fit_reference.cpp) on seeded
// random clusters of every kind the fit meets: bark rings and arcs, stems with branch stubs and
// stray returns, tilted stems whose cross-sections smear, twig tufts, tiny and non-finite clouds,
// map-sized coordinates and settings off their defaults. Every field of every fit must be the
// same bit for bit. And the circle rule of stemfitWithDiameter, which decides each fit without
// reporting it in full, against the width rule's markers measured by the full fit.
#include <arbolix/trunk_circle.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <arbolix/stemfit.h>
#include <arbolix/transformations.h>
#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "circle_fit_reference.h"
#include "synthetic_forest.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using arbolix::CircleFit;
using arbolix::CircleFitSettings;

constexpr float kPi = 3.14159265f;

// A kind of cluster: bark on an arc of a (possibly tilted) cylinder plus what surrounds it.
struct Kind {
  std::string name;
  int bark = 0;            // bark points
  float arc = 2 * kPi;     // visible arc, rad
  float tilt = 0;          // lean of the stem, rad: smears the cross-section
  int stubs = 0;           // branch stubs of 40 points
  int strays = 0;          // stray returns in a square around the axis
  float stray_square = 1;  // the side of that square, m
  int tuft = 0;            // points of a uniform twig tuft (0.4 m ball) beside the stem
  int nans = 0;            // points with a non-finite coordinate
  double origin = 0;       // the axis's distance from the frame's origin, m
  CircleFitSettings settings;
};

Cloud makeCluster(const Kind& k, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.004f);
  const float diameter = 0.08f + 0.8f * unit(rng);
  const float r = 0.5f * diameter;
  const double cx = k.origin + 3.0 * unit(rng), cy = -k.origin + 3.0 * unit(rng);
  const float heading = 2 * kPi * unit(rng);
  Cloud cloud;
  const auto add = [&](double x, double y, float z) {
    cloud.push_back(pcl::PointXYZ(static_cast<float>(x), static_cast<float>(y), z));
  };
  for (int i = 0; i < k.bark; ++i) {
    const float a = heading + (unit(rng) - 0.5f) * k.arc;
    const float radius = r + noise(rng);
    const float z = 2.0f * unit(rng);
    add(cx + radius * std::cos(a) + z * std::sin(k.tilt), cy + radius * std::sin(a), z);
  }
  for (int b = 0; b < k.stubs; ++b) {
    const float a = heading + (unit(rng) - 0.5f) * k.arc;
    const float z = 2.0f * unit(rng);
    for (int i = 0; i < 40; ++i) {
      const float out = r + 0.3f * unit(rng);
      add(cx + out * std::cos(a), cy + out * std::sin(a), z + 0.05f * unit(rng));
    }
  }
  for (int i = 0; i < k.strays; ++i) {
    add(cx + k.stray_square * (unit(rng) - 0.5f), cy + k.stray_square * (unit(rng) - 0.5f),
        2.0f * unit(rng));
  }
  for (int i = 0; i < k.tuft; ++i) {
    add(cx + r + 0.2 + 0.4 * (unit(rng) - 0.5f), cy + 0.4 * (unit(rng) - 0.5f), unit(rng));
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < k.nans; ++i) {
    pcl::PointXYZ p(static_cast<float>(cx), static_cast<float>(cy), 1.0f);
    (i % 2 ? p.x : p.y) = i % 3 ? nan : std::numeric_limits<float>::infinity();
    cloud.insert(cloud.begin() + static_cast<long>(rng() % (cloud.size() + 1)), p);
  }
  std::shuffle(cloud.points.begin(), cloud.points.end(), rng);
  cloud.width = static_cast<std::uint32_t>(cloud.size());
  cloud.height = 1;
  return cloud;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

std::vector<Kind> kinds() {
  std::vector<Kind> out;
  const auto kind = [&out](const std::string& name) -> Kind& {
    out.emplace_back();
    out.back().name = name;
    return out.back();
  };
  kind("full ring").bark = 400;
  {
    Kind& k = kind("half arc, as one scanner sees it");
    k.bark = 2000;
    k.arc = kPi;
  }
  {
    Kind& k = kind("narrow arc");
    k.bark = 300;
    k.arc = 0.6f;
  }
  {
    Kind& k = kind("stubs and strays");
    k.bark = 800;
    k.arc = 0.8f * kPi;
    k.stubs = 6;
    k.strays = 200;
  }
  {
    Kind& k = kind("tilted: smeared cross-section");
    k.bark = 2000;
    k.arc = kPi;
    k.tilt = 0.2f;
  }
  {
    Kind& k = kind("twig tuft beside a stem");
    k.bark = 150;
    k.tuft = 600;
  }
  {
    Kind& k = kind("tuft alone");
    k.tuft = 500;
  }
  {
    Kind& k = kind("strays scattered over 200 m: cells too sparse for a grid");
    k.bark = 300;
    k.strays = 40;
    k.stray_square = 200;
  }
  {
    Kind& k = kind("tiny");
    k.bark = 5;
    k.strays = 2;
  }
  {
    Kind& k = kind("three points");
    k.bark = 3;
  }
  {
    Kind& k = kind("non-finite points among bark");
    k.bark = 300;
    k.nans = 30;
  }
  {
    Kind& k = kind("non-finite points only");
    k.nans = 12;
  }
  {
    Kind& k = kind("map-sized coordinates");
    k.bark = 600;
    k.arc = kPi;
    k.origin = 4.0e5;
  }
  {
    Kind& k = kind("large cluster, scored on a subset");
    k.bark = 6000;
    k.arc = 1.2f * kPi;
    k.strays = 1000;
  }
  {
    Kind& k = kind("samples drawn from the whole cluster");
    k.bark = 900;
    k.arc = kPi;
    k.stubs = 4;
    k.settings.sample_radius = 0;
  }
  {
    Kind& k = kind("every point scored, no refit");
    k.bark = 700;
    k.strays = 100;
    k.settings.max_scored_points = 100000;
    k.settings.refit_rounds = 0;
  }
  {
    Kind& k = kind("few samples, wide band, no inside weight");
    k.bark = 500;
    k.arc = kPi;
    k.strays = 300;
    k.settings.max_iterations = 7;
    k.settings.inlier_band = 0.08f;
    k.settings.inside_weight = 0;
    k.settings.coverage_sectors = 3600;
  }
  {
    Kind& k = kind("tiny scored subset, many refits");
    k.bark = 1200;
    k.arc = kPi;
    k.tilt = 0.1f;
    k.settings.max_scored_points = 2;
    k.settings.refit_rounds = 40;
    k.settings.seed = 99;
  }
  return out;
}

TEST(CircleFitDifferential, SameFitAsTheEarlierImplementation) {
  constexpr int kClustersPerKind = 12;
  for (const Kind& k : kinds()) {
    std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>()(k.name)));
    int ok = 0;
    for (int c = 0; c < kClustersPerKind; ++c) {
      const Cloud cloud = makeCluster(k, rng);
      const CircleFit ours = arbolix::fitTrunkCircle(cloud, k.settings);
      const CircleFit ref = circle_fit_reference::referenceFitTrunkCircle(cloud, k.settings);
      const std::string where = k.name + ", cluster " + std::to_string(c);
      EXPECT_EQ(ours.ok, ref.ok) << where;
      EXPECT_EQ(ours.inliers, ref.inliers) << where;
      EXPECT_TRUE(sameBits(ours.x, ref.x)) << where << ": x " << ours.x << " vs " << ref.x;
      EXPECT_TRUE(sameBits(ours.y, ref.y)) << where << ": y " << ours.y << " vs " << ref.y;
      EXPECT_TRUE(sameBits(ours.diameter, ref.diameter))
          << where << ": diameter " << ours.diameter << " vs " << ref.diameter;
      EXPECT_TRUE(sameBits(ours.coverage, ref.coverage)) << where;
      EXPECT_TRUE(sameBits(ours.rms, ref.rms)) << where;
      ok += ref.ok ? 1 : 0;
    }
    // Printed so that a change of the generator that leaves a kind without ok fits (or without
    // failed ones) shows.
    std::cout << k.name << ": " << ok << " of " << kClustersPerKind << " fits ok\n";
  }
}

// The circle rule's markers as the full fit gives them: the width rule's, each with the centre
// and diameter of fitTrunkCircle on its cluster moved into the target frame when that fit is ok.
visualization_msgs::MarkerArray circleRuleFromFullFits(const boost::shared_ptr<Cloud>& cloud,
                                                       const Eigen::Quaternionf& q,
                                                       const Eigen::Vector3f& t, float tolerance,
                                                       int min_size,
                                                       const CircleFitSettings& settings, int* ok) {
  visualization_msgs::MarkerArray out =
      stemfit(cloud, q, tolerance, min_size, 1000000, t.x(), t.y(), t.z());
  const std::vector<pcl::PointIndices> clusters =
      cluster_extraction(cloud, tolerance, min_size, 1000000);
  EXPECT_EQ(clusters.size(), out.markers.size());
  *ok = 0;
  for (std::size_t i = 0; i < clusters.size() && i < out.markers.size(); ++i) {
    auto moved = boost::make_shared<Cloud>(get_pointClouds({clusters[i]}, cloud)[0]);
    transformation(moved, q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z());
    const CircleFit fit = arbolix::fitTrunkCircle(*moved, settings);
    if (!fit.ok) continue;
    ++*ok;
    visualization_msgs::Marker& m = out.markers[i];
    m.pose.position.x = static_cast<double>(fit.x);
    m.pose.position.y = static_cast<double>(fit.y);
    m.scale.x = m.scale.y = static_cast<double>(fit.diameter);
  }
  return out;
}

TEST(CircleFitDifferential, CircleRuleDecidesAsTheFullFit) {
  // Settings where the decision's shortcuts meet their edges: coverage reached before any point
  // (0), only by every sector (1), never (NaN), counted over many sectors or none, clusters with
  // fewer points than an ok fit's inliers, and tests other than coverage deciding.
  struct Case {
    std::string name;
    std::function<void(CircleFitSettings&)> change;
  };
  const std::vector<Case> cases = {
      {"defaults", [](CircleFitSettings&) {}},
      {"no coverage needed", [](CircleFitSettings& s) { s.min_coverage = 0; }},
      {"the whole circumference", [](CircleFitSettings& s) { s.min_coverage = 1; }},
      {"coverage not a number",
       [](CircleFitSettings& s) { s.min_coverage = std::numeric_limits<float>::quiet_NaN(); }},
      {"3600 sectors, a tenth of them",
       [](CircleFitSettings& s) {
         s.coverage_sectors = 3600;
         s.min_coverage = 0.1f;
       }},
      {"more sectors than counted", [](CircleFitSettings& s) { s.coverage_sectors = 100000; }},
      {"no sectors", [](CircleFitSettings& s) { s.coverage_sectors = 0; }},
      {"inliers as many as a small cluster's points",
       [](CircleFitSettings& s) { s.min_inliers = 60; }},
      {"no inside points allowed", [](CircleFitSettings& s) { s.max_inside_fraction = 0; }},
      {"strong contrast", [](CircleFitSettings& s) { s.min_contrast = 40; }},
      {"wide band, few samples",
       [](CircleFitSettings& s) {
         s.inlier_band = 0.06f;
         s.max_iterations = 5;
       }},
  };
  // Scans of partly seen trunks among twig blobs, the trunks upright in the target frame (fits
  // ok) or tilted by the attitude (cross-sections smeared).
  const Eigen::Quaternionf attitude(0.9950042f, 0.0f, 0.0998334f, 0.0f);
  const Eigen::Vector3f shift(0.5f, -0.2f, 1.0f);
  for (const bool upright : {true, false}) {
    for (const std::uint32_t seed : {3u, 4u}) {
      synthetic_forest::Settings fs;
      fs.seed = seed;
      fs.trunks = 8;
      fs.points_per_trunk = 600;
      fs.area = 12.0f;
      fs.z_min = 1.0f;
      fs.z_max = 3.0f;
      fs.visible_arc = 0.4f * 2.0f * kPi;
      fs.clutter_blobs = 30;
      fs.clutter_points = 30;
      synthetic_forest::Forest forest = synthetic_forest::make(fs);
      if (upright) {
        for (auto& p : forest.cloud->points) {
          const Eigen::Vector3f v = attitude.conjugate() * (Eigen::Vector3f(p.x, p.y, p.z) - shift);
          p = pcl::PointXYZ(v.x(), v.y(), v.z());
        }
      }
      for (const Case& c : cases) {
        CircleFitSettings settings;
        c.change(settings);
        const std::string where =
            c.name + (upright ? ", upright" : ", tilted") + ", seed " + std::to_string(seed);
        int ok = 0;
        const visualization_msgs::MarkerArray expected =
            circleRuleFromFullFits(forest.cloud, attitude, shift, 0.1f, 20, settings, &ok);
        const visualization_msgs::MarkerArray out = arbolix::stemfitWithDiameter(
            forest.cloud, attitude, 0.1f, 20, 1000000, shift.x(), shift.y(), shift.z(),
            arbolix::DiameterRule::circle, settings);
        EXPECT_EQ(out, expected) << where;
        std::cout << where << ": " << ok << " of " << expected.markers.size() << " fits ok\n";
      }
    }
  }
}

}  // namespace
