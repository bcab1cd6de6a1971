// Differential test of cluster_extraction against PCL's EuclideanClusterExtraction with a sorted
// k-d tree: on a table of cloud kinds, tolerances and size limits the two vectors must be equal
// element for element (members, their order, cluster order and header).
#include <arbolix/stemfit.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "pcl_reference_clustering.h"
#include "ring_scan.h"
#include "synthetic_forest.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using CloudPtr = boost::shared_ptr<Cloud>;

// Float squares of these tolerances round down (0.15 ... 1.0) or up (0.1, 0.2, 0.4) from the
// double square: both sides of the strict comparison are met.
const std::vector<float> kTolerances = {0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.4f, 0.5f, 1.0f};

struct Limits {
  int min_size, max_size;
};
const std::vector<Limits> kLimits = {{1, INT_MAX}, {3, 40},  {50, 100000},
                                     {0, 1},       {-1, 10}, {2, -1}};

CloudPtr cloudOf(std::vector<pcl::PointXYZ> points) {
  auto cloud = boost::make_shared<Cloud>();
  cloud->points.assign(points.begin(), points.end());
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  cloud->header.frame_id = "scanner";
  cloud->header.seq = 7;
  cloud->header.stamp = 123456789;
  return cloud;
}

std::vector<pcl::PointXYZ> uniform(std::uint32_t seed, int n, float side) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, side);
  std::vector<pcl::PointXYZ> p;
  for (int i = 0; i < n; ++i) {
    p.emplace_back(u(rng), u(rng), u(rng));
  }
  return p;
}

// Gaussian blobs whose centres lie about one tolerance apart, so that some touch and some do not.
std::vector<pcl::PointXYZ> touchingBlobs(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.05f);
  std::uniform_int_distribution<int> count(1, 60);
  std::vector<pcl::PointXYZ> p;
  for (int b = 0; b < 40; ++b) {
    const float cx = 0.3f * static_cast<float>(b % 8), cy = 0.3f * static_cast<float>(b / 8);
    for (int i = count(rng); i > 0; --i) {
      p.emplace_back(cx + g(rng), cy + g(rng), g(rng));
    }
  }
  return p;
}

std::vector<pcl::PointXYZ> forest() {
  synthetic_forest::Settings s;
  s.seed = 11;
  s.trunks = 6;
  s.points_per_trunk = 600;
  s.area = 8.0f;
  s.clutter_blobs = 25;
  s.clutter_points = 8;
  const auto f = synthetic_forest::make(s);
  return {f.cloud->points.begin(), f.cloud->points.end()};
}

// An uncropped ring scan: ground rings, trunks, and NaN points for missing returns.
std::vector<pcl::PointXYZ> ringScan() {
  ring_scan::Settings s;
  s.seed = 5;
  s.plot_radius = 15.0;
  s.max_range = 20.0;
  s.azimuth_step = 0.8;
  s.dropout = 0.05;
  const auto c = ring_scan::scan(s);
  return {c->points.begin(), c->points.end()};
}

// Chains whose steps are computed as multiples of each tolerance, along an axis, a diagonal and
// with an offset origin: many steps lie at exactly the tolerance once rounded to float.
std::vector<pcl::PointXYZ> chains() {
  std::vector<pcl::PointXYZ> p;
  float y = 0.0f;
  for (const float t : kTolerances) {
    for (int k = 0; k < 40; ++k) {
      const float s = static_cast<float>(k) * t;
      p.emplace_back(s, y, 0.0f);
      p.emplace_back(3.7f + s, y + 50.0f, 1.3f);
      p.emplace_back(s * 0.6f, y + 100.0f + s * 0.8f, 0.0f);
      p.emplace_back(-s, -y, -s);
    }
    y += 0.5f + 2.0f * t;
  }
  return p;
}

// Coordinates on a lattice of 1/16 m with a little jitter of the lattice spacing: squared
// distances are exact in float and many equal the squared tolerance.
std::vector<pcl::PointXYZ> dyadicLattice(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> cell(0, 47);
  std::vector<pcl::PointXYZ> p;
  for (int i = 0; i < 3000; ++i) {
    p.emplace_back(cell(rng) / 16.0f, cell(rng) / 16.0f, (cell(rng) % 8) / 16.0f);
  }
  return p;
}

// Every point once to three times.
std::vector<pcl::PointXYZ> duplicated(std::vector<pcl::PointXYZ> in, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> times(1, 3);
  std::vector<pcl::PointXYZ> out;
  for (const auto& q : in) {
    for (int k = times(rng); k > 0; --k) {
      out.push_back(q);
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::vector<pcl::PointXYZ> shuffled(std::vector<pcl::PointXYZ> in, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::shuffle(in.begin(), in.end(), rng);
  return in;
}

// Points within 1e-20 of the origin, zeros and tiny values of both signs: squared distances of
// different points underflow to 0 here, so a point's first sorted neighbour need not be itself.
std::vector<pcl::PointXYZ> nearOrigin(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const float values[] = {0.0f,
                          -0.0f,
                          std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(),
                          1e-30f,
                          -3e-24f,
                          2e-23f,
                          std::numeric_limits<float>::min(),
                          1e-20f};
  std::uniform_int_distribution<int> pick(0, 8);
  std::vector<pcl::PointXYZ> p;
  for (int i = 0; i < 300; ++i) {
    p.emplace_back(values[pick(rng)], values[pick(rng)], values[pick(rng)]);
  }
  // And ordinary points nearby, reached from the tiny ones.
  for (int i = 0; i < 30; ++i) {
    p.emplace_back(0.05f * static_cast<float>(i), 0.0f, 0.0f);
  }
  return shuffled(p, seed);
}

// NaN, infinite and huge (beyond 1e37) points mixed into a cloud.
std::vector<pcl::PointXYZ> withInvalid(std::vector<pcl::PointXYZ> in, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const pcl::PointXYZ bad[] = {{nan, 0, 0},       {0, inf, 0},    {0, 0, -inf},   {2e37f, 0, 0},
                               {1e37f, 1e37f, 0}, {-3e38f, 0, 1}, {nan, nan, nan}};
  std::uniform_int_distribution<std::size_t> where(0, in.size());
  for (int i = 0; i < 60; ++i) {
    in.insert(in.begin() + static_cast<std::ptrdiff_t>(where(rng)), bad[i % 7]);
  }
  // Large but admitted coordinates, far from the rest.
  in.emplace_back(9.9e36f, 0, 0);
  in.emplace_back(9.9e36f, 0, 0);
  in.emplace_back(-5e30f, 1e20f, 3e36f);
  return in;
}

struct Kind {
  std::string name;
  std::function<std::vector<pcl::PointXYZ>()> make;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {"uniform", [] { return uniform(1, 4000, 4.0f); }},
      {"uniform sparse", [] { return uniform(2, 1500, 20.0f); }},
      {"touching blobs", [] { return touchingBlobs(3); }},
      {"forest scan", [] { return forest(); }},
      {"forest scan shuffled", [] { return shuffled(forest(), 4); }},
      {"ring scan with missing returns", [] { return ringScan(); }},
      {"chains at the tolerance", [] { return chains(); }},
      {"chains shuffled", [] { return shuffled(chains(), 5); }},
      {"dyadic lattice", [] { return dyadicLattice(6); }},
      {"duplicates", [] { return duplicated(touchingBlobs(7), 8); }},
      {"duplicated lattice", [] { return duplicated(dyadicLattice(9), 10); }},
      {"near the origin", [] { return nearOrigin(11); }},
      {"invalid and huge points", [] { return withInvalid(touchingBlobs(12), 13); }},
  };
  return table;
}

void expectSameClusters(const std::vector<pcl::PointIndices>& got,
                        const std::vector<pcl::PointIndices>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t c = 0; c < want.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "cluster " << c);
    EXPECT_EQ(got[c].indices, want[c].indices);
    EXPECT_EQ(got[c].header.frame_id, want[c].header.frame_id);
    EXPECT_EQ(got[c].header.seq, want[c].header.seq);
    EXPECT_EQ(got[c].header.stamp, want[c].header.stamp);
  }
}

class SameAsPcl : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SameAsPcl, AtEveryToleranceAndSizeLimit) {
  const Kind& kind = kinds()[GetParam()];
  SCOPED_TRACE(kind.name);
  const CloudPtr cloud = cloudOf(kind.make());
  for (const float tolerance : kTolerances) {
    for (const Limits& l : kLimits) {
      SCOPED_TRACE(::testing::Message()
                   << "tolerance " << tolerance << ", sizes " << l.min_size << ".." << l.max_size);
      expectSameClusters(cluster_extraction(cloud, tolerance, l.min_size, l.max_size),
                         stemfit_reference::pclClusters(cloud, tolerance, l.min_size, l.max_size));
      if (HasFatalFailure()) {
        return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CloudKinds, SameAsPcl, ::testing::Range<std::size_t>(0, kinds().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = kinds()[info.param].name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Tolerances at the ends of the float range: zero and NaN give every point a cluster of its
// own, a negative one acts as its magnitude, a tiny one has a subnormal square, and one whose
// square overflows joins everything whose distance stays finite.
TEST(SameAsPclAtTheEdges, ExtremeTolerances) {
  std::vector<pcl::PointXYZ> points = touchingBlobs(14);
  for (const auto& q : nearOrigin(15)) {
    points.push_back(q);
  }
  points.emplace_back(1e19f, 0, 0);
  points.emplace_back(-1e19f, 0, 0);
  const CloudPtr cloud = cloudOf(points);
  for (const float tolerance : {0.0f, -0.0f, -0.4f, std::numeric_limits<float>::quiet_NaN(), 1e-22f,
                                1e-19f, std::numeric_limits<float>::denorm_min(), 1e20f}) {
    SCOPED_TRACE(::testing::Message() << "tolerance " << tolerance);
    expectSameClusters(cluster_extraction(cloud, tolerance, 1, INT_MAX),
                       stemfit_reference::pclClusters(cloud, tolerance, 1, INT_MAX));
  }
}

// Two points one tolerance apart in a random direction near the origin, rounded to float: the
// squared distance lies within a few units in the last place of the squared tolerance, on either
// side, and often depends on the order in which the three squares are summed.
TEST(SameAsPclAtTheEdges, PairsAtTheToleranceInAnyDirection) {
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int joined = 0, apart = 0;
  for (const float t : kTolerances) {
    for (int i = 0; i < 500; ++i) {
      double d[3] = {u(rng), u(rng), u(rng)};
      const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      const float x = static_cast<float>(u(rng)), y = static_cast<float>(u(rng)),
                  z = static_cast<float>(u(rng));
      const CloudPtr cloud = cloudOf(
          {{x, y, z},
           {static_cast<float>(x + d[0] * t / norm), static_cast<float>(y + d[1] * t / norm),
            static_cast<float>(z + d[2] * t / norm)}});
      const auto want = stemfit_reference::pclClusters(cloud, t, 1, INT_MAX);
      (want.size() == 1 ? joined : apart)++;
      SCOPED_TRACE(::testing::Message() << "tolerance " << t << ", pair " << i);
      expectSameClusters(cluster_extraction(cloud, t, 1, INT_MAX), want);
      if (HasFailure()) {
        return;
      }
    }
  }
  // Both sides of the comparison were met.
  EXPECT_GT(joined, 100);
  EXPECT_GT(apart, 100);
}

// Squared distances that underflow: with a subnormal squared tolerance, q = 0 and x = 2^-76 are
// at distance 0 while s = -1.5 * 2^-72 reaches q but not x. Growing from s, PCL takes x for q's
// first sorted neighbour (same distance, lower index) and skips it, so x is a cluster of its own
// although it is connected to the others.
TEST(SameAsPclAtTheEdges, FirstNeighbourThatIsNotThePointItself) {
  const float s = -1.5f * std::ldexp(1.0f, -72), x = std::ldexp(1.0f, -76);
  const CloudPtr cloud = cloudOf({{s, 0, 0}, {x, 0, 0}, {0, 0, 0}});
  const float tolerance = 1.53f * std::ldexp(1.0f, -72);
  const std::vector<pcl::PointIndices> want =
      stemfit_reference::pclClusters(cloud, tolerance, 1, INT_MAX);
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[0].indices, (std::vector<pcl::index_t>{0, 2}));
  expectSameClusters(cluster_extraction(cloud, tolerance, 1, INT_MAX), want);
}

}  // namespace
