// Unit tests of the trunk circle fit: synthetic stems (full rings, partial arcs, branch stubs,
// bark noise, stray returns, too little to fit) and stemfitWithDiameter against stemfit.
#include <arbolix/trunk_circle.h>

#include <arbolix/stemfit.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "synthetic_forest.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using arbolix::CircleFit;
using arbolix::CircleFitSettings;
using arbolix::DiameterRule;
using arbolix::fitTrunkCircle;

constexpr float kPi = 3.14159265f;

// A synthetic stem: bark points on an arc of an upright cylinder over a 1.2 m band, plus what a
// scan of a real stem carries besides.
struct Stem {
  float x = 2.0f, y = -1.0f;  // axis, m
  float diameter = 0.25f;     // m
  float arc = 2.0f * kPi;     // visible arc of the bark, rad
  int points = 300;           // bark points
  float noise = 0.003f;       // standard deviation of the bark's radius, m
  int stubs = 0;              // branch stubs: 40 points each, up to 0.3 m out from the bark
  int outliers = 0;           // stray returns in a 1 m square around the axis
  std::uint32_t seed = 3;
};

Cloud makeStem(const Stem& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, s.noise);
  Cloud cloud;
  const float r = 0.5f * s.diameter;
  for (int i = 0; i < s.points; ++i) {
    const float a = (unit(rng) - 0.5f) * s.arc;
    const float radius = r + noise(rng);
    cloud.push_back(pcl::PointXYZ(s.x + radius * std::cos(a), s.y + radius * std::sin(a),
                                  1.0f + 1.2f * unit(rng)));
  }
  for (int b = 0; b < s.stubs; ++b) {
    // Stubs grow on the visible side, each a short, slightly rising twig.
    const float a = (unit(rng) - 0.5f) * s.arc;
    const float z = 1.0f + 1.2f * unit(rng);
    for (int i = 0; i < 40; ++i) {
      const float out = r + 0.3f * unit(rng);
      cloud.push_back(pcl::PointXYZ(s.x + out * std::cos(a) + 0.01f * unit(rng),
                                    s.y + out * std::sin(a) + 0.01f * unit(rng),
                                    z + 0.3f * (out - r)));
    }
  }
  for (int i = 0; i < s.outliers; ++i) {
    cloud.push_back(
        pcl::PointXYZ(s.x + unit(rng) - 0.5f, s.y + unit(rng) - 0.5f, 1.0f + 1.2f * unit(rng)));
  }
  return cloud;
}

TEST(FitTrunkCircle, SyntheticStems) {
  struct Case {
    const char* name;
    Stem stem;
    bool ok;
    float tolerance;  // on diameter and centre, m, when ok
  };
  const auto stem = [](auto change) {
    Stem s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"full ring", Stem(), true, 0.005f},
      {"half arc", stem([](Stem& s) { s.arc = kPi; }), true, 0.01f},
      {"arc of 0.4 turns", stem([](Stem& s) { s.arc = 0.8f * kPi; }), true, 0.015f},
      {"quarter arc", stem([](Stem& s) { s.arc = 0.5f * kPi; }), false, 0},
      {"ring with branch stubs", stem([](Stem& s) { s.stubs = 5; }), true, 0.005f},
      {"half arc with branch stubs", stem([](Stem& s) {
         s.arc = kPi;
         s.stubs = 4;
       }),
       true, 0.01f},
      {"rough bark", stem([](Stem& s) { s.noise = 0.008f; }), true, 0.01f},
      {"stray returns", stem([](Stem& s) { s.outliers = 150; }), true, 0.005f},
      {"half arc, stubs and stray returns", stem([](Stem& s) {
         s.arc = kPi;
         s.stubs = 3;
         s.outliers = 60;
       }),
       true, 0.015f},
      {"stem in a branch whorl", stem([](Stem& s) {
         s.stubs = 40;
         s.outliers = 400;
       }),
       // The stubs' bases lie on the bark, a little outside it on average.
       true, 0.01f},
      {"thin stem", stem([](Stem& s) { s.diameter = 0.06f; }), true, 0.005f},
      {"thick stem", stem([](Stem& s) { s.diameter = 0.9f; }), true, 0.005f},
      {"far from the origin", stem([](Stem& s) {
         s.x = 1000.0f;
         s.y = -2000.0f;
       }),
       true, 0.005f},
      {"too few points", stem([](Stem& s) { s.points = 12; }), false, 0},
      {"stray returns without bark", stem([](Stem& s) {
         s.points = 0;
         s.outliers = 300;
       }),
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CircleFit fit = fitTrunkCircle(makeStem(c.stem));
    ASSERT_EQ(fit.ok, c.ok) << "diameter " << fit.diameter << " inliers " << fit.inliers
                            << " coverage " << fit.coverage;
    if (!c.ok) {
      continue;
    }
    EXPECT_NEAR(fit.diameter, c.stem.diameter, c.tolerance);
    EXPECT_NEAR(fit.x, c.stem.x, c.tolerance);
    EXPECT_NEAR(fit.y, c.stem.y, c.tolerance);
    EXPECT_GE(fit.inliers, 0.8 * c.stem.points);
    // Stray returns near the circle may cover more of it than the bark does.
    EXPECT_GE(fit.coverage, c.stem.arc / (2.0f * kPi) - 0.06f);
    if (c.stem.outliers == 0) {
      EXPECT_LE(fit.coverage, c.stem.arc / (2.0f * kPi) + 0.06f);
    }
  }
}

TEST(FitTrunkCircle, ShapesThatAreNoStem) {
  struct Case {
    const char* name;
    Cloud cloud;
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Cloud line, blob, column;
  for (int i = 0; i < 200; ++i) {
    // A flat wall seen edge-on and one vertical line of returns.
    line.push_back(pcl::PointXYZ(unit(rng), 0.5f * unit(rng) * 0.01f, unit(rng)));
    column.push_back(pcl::PointXYZ(1.0f, 2.0f, unit(rng)));
  }
  // A dense tuft of twigs, 0.3 m across. (In a sparse one, chance clumps can pass for a thin
  // stem.)
  for (int i = 0; i < 1000; ++i) {
    blob.push_back(pcl::PointXYZ(0.3f * unit(rng), 0.3f * unit(rng), 0.3f * unit(rng)));
  }
  const Case cases[] = {{"empty", Cloud()}, {"wall", line}, {"tuft", blob}, {"column", column}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CircleFit fit = fitTrunkCircle(c.cloud);
    EXPECT_FALSE(fit.ok) << "diameter " << fit.diameter << " inliers " << fit.inliers
                         << " coverage " << fit.coverage;
  }
}

TEST(FitTrunkCircle, NonFinitePointsAreIgnoredAndTheFitRepeats) {
  const Cloud clean = makeStem(Stem());
  Cloud dirty = clean;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  dirty.push_back(pcl::PointXYZ(nan, 0, 0));
  dirty.push_back(pcl::PointXYZ(0, inf, 0));
  const CircleFit a = fitTrunkCircle(clean);
  const CircleFit again = fitTrunkCircle(clean);
  // The sampling draws from the finite points only, so the non-finite ones change nothing.
  for (const CircleFit& b : {again, fitTrunkCircle(dirty)}) {
    EXPECT_EQ(b.ok, a.ok);
    EXPECT_EQ(b.x, a.x);
    EXPECT_EQ(b.y, a.y);
    EXPECT_EQ(b.diameter, a.diameter);
    EXPECT_EQ(b.inliers, a.inliers);
  }
}

TEST(FitTrunkCircle, SettingsDecideWhatIsOk) {
  Stem stem;
  stem.arc = kPi;
  const Cloud half = makeStem(stem);
  CircleFitSettings strict;
  strict.min_coverage = 0.6f;
  EXPECT_TRUE(fitTrunkCircle(half).ok);
  EXPECT_FALSE(fitTrunkCircle(half, strict).ok);
  CircleFitSettings many;
  many.min_inliers = 1000;
  EXPECT_FALSE(fitTrunkCircle(half, many).ok);
  CircleFitSettings small;
  small.max_diameter = 0.2f;
  EXPECT_FALSE(fitTrunkCircle(half, small).ok);
}

TEST(ParseDiameterRule, TheTwoNamesAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    DiameterRule rule;
  };
  for (const Case& c :
       {Case{"width", true, DiameterRule::width}, Case{"circle", true, DiameterRule::circle},
        Case{"Circle", false, DiameterRule::circle}, Case{"", false, DiameterRule::circle},
        Case{"width ", false, DiameterRule::circle}}) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    DiameterRule rule = DiameterRule::circle;
    if (c.ok) {
      rule = c.rule == DiameterRule::width ? DiameterRule::circle : DiameterRule::width;
    }
    EXPECT_EQ(arbolix::parseDiameterRule(c.text, &rule), c.ok);
    EXPECT_EQ(rule, c.rule);
    if (c.ok) {
      EXPECT_EQ(arbolix::diameterRuleName(rule), c.text);
    }
  }
}

// A forest of partly seen trunks with twigs, a store that is not empty and a tilted, shifted
// target frame: what a vehicle's scan hands the library.
class StemfitWithDiameterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    synthetic_forest::Settings s;
    s.seed = 11;
    s.trunks = 6;
    s.points_per_trunk = 800;
    s.visible_arc = 0.55f * 2.0f * kPi;
    s.noise = 0.004f;
    s.clutter_blobs = 12;
    s.clutter_points = 40;
    forest_ = synthetic_forest::make(s);
    // The trunks stand upright in the target frame; the scan is taken in the tilted sensor's.
    const Eigen::Quaternionf to_sensor = q_.conjugate();
    for (auto& p : forest_.cloud->points) {
      const Eigen::Vector3f v = to_sensor * (Eigen::Vector3f(p.x, p.y, p.z) - t_);
      p = pcl::PointXYZ(v.x(), v.y(), v.z());
    }
    mesharr.clear();
    visualization_msgs::MarkerArray stored;
    stored.markers.resize(3);
    for (int i = 0; i < 3; ++i) {
      stored.markers[i].id = i;
    }
    mesharr.push_back(stored);
    reconstruction_frame = "world";
  }
  void TearDown() override { mesharr.clear(); }

  visualization_msgs::MarkerArray run(DiameterRule rule,
                                      const CircleFitSettings& settings = CircleFitSettings()) {
    return arbolix::stemfitWithDiameter(forest_.cloud, q_, 0.15f, 30, 100000, t_.x(), t_.y(),
                                        t_.z(), rule, settings);
  }
  visualization_msgs::MarkerArray plain() {
    return stemfit(forest_.cloud, q_, 0.15f, 30, 100000, t_.x(), t_.y(), t_.z());
  }

  synthetic_forest::Forest forest_;
  // The sensor's attitude (a yaw and a small roll) and position in the target frame.
  const Eigen::Quaternionf q_ =
      Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f::UnitZ()) *
                         Eigen::AngleAxisf(0.05f, Eigen::Vector3f::UnitX()));
  const Eigen::Vector3f t_ = Eigen::Vector3f(3.0f, -1.5f, 0.4f);
};

TEST_F(StemfitWithDiameterTest, WidthRuleIsStemfit) {
  const visualization_msgs::MarkerArray expected = plain();
  ASSERT_GE(expected.markers.size(), forest_.trunks.size());
  EXPECT_EQ(run(DiameterRule::width), expected);
}

TEST_F(StemfitWithDiameterTest, CircleRuleFallsBackToTheWidthMarker) {
  // No fit can be ok: every marker is stemfit's.
  CircleFitSettings never;
  never.min_inliers = std::numeric_limits<int>::max();
  EXPECT_EQ(run(DiameterRule::circle, never), plain());
}

TEST_F(StemfitWithDiameterTest, CircleRuleChangesOnlyDiameterAndHorizontalCentre) {
  const visualization_msgs::MarkerArray expected = plain();
  const visualization_msgs::MarkerArray out = run(DiameterRule::circle);
  ASSERT_EQ(out.markers.size(), expected.markers.size());
  for (std::size_t i = 0; i < out.markers.size(); ++i) {
    visualization_msgs::Marker m = out.markers[i];
    m.pose.position.x = expected.markers[i].pose.position.x;
    m.pose.position.y = expected.markers[i].pose.position.y;
    m.scale.x = expected.markers[i].scale.x;
    m.scale.y = expected.markers[i].scale.y;
    EXPECT_EQ(m, expected.markers[i]) << "marker " << i;
    EXPECT_EQ(out.markers[i].scale.x, out.markers[i].scale.y);
  }
  // Every trunk, moved back into the target frame, is measured by its bark.
  for (const auto& t : forest_.trunks) {
    SCOPED_TRACE(::testing::Message() << "trunk at " << t.x << " " << t.y << " d " << t.diameter);
    const visualization_msgs::Marker* nearest = nullptr;
    double best = 1e9;
    for (const auto& m : out.markers) {
      const double d = std::hypot(m.pose.position.x - t.x, m.pose.position.y - t.y);
      if (d < best) {
        best = d;
        nearest = &m;
      }
    }
    ASSERT_NE(nearest, nullptr);
    EXPECT_LT(best, 0.01);
    EXPECT_NEAR(nearest->scale.x, t.diameter, 0.01);
  }
}

TEST_F(StemfitWithDiameterTest, EmptyCloudsGiveEmptyArrays) {
  EXPECT_TRUE(
      arbolix::stemfitWithDiameter(nullptr, q_, 0.15f, 30, 100000, 0, 0, 0, DiameterRule::circle)
          .markers.empty());
  EXPECT_TRUE(arbolix::stemfitWithDiameter(boost::make_shared<Cloud>(), q_, 0.15f, 30, 100000, 0, 0,
                                           0, DiameterRule::circle)
                  .markers.empty());
}

}  // namespace
