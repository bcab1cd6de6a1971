// Unit tests of the trunk inventory: the ground model on synthetic terrain, a synthetic plot
// through the whole inventory, the CSV rows, and the pine plot scan against its reference table.
#include "inventory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "pine_plot_reference.h"

namespace {

namespace inv = arbolix::inventory;
using arbolix::DiameterRule;
using Terrain = std::function<double(double, double)>;

// A 20 m x 20 m stand on the given terrain: ground returns (20 per square metre), shrubs that hide
// the ground below them, a few returns below the ground (multipath), trunks from the ground to
// 4 m and crowns above them.
struct Plot {
  inv::Cloud cloud;
  struct Trunk {
    double x, y, diameter;
  };
  std::vector<Trunk> trunks;
  std::vector<std::pair<double, double>> shrubs;  // corners of 1 m shrub squares
};

Plot makePlot(const Terrain& ground, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.003);
  Plot plot;
  plot.trunks = {{3.3, 4.1, 0.32}, {10.2, 15.7, 0.21}, {16.4, 6.3, 0.45}, {7.7, 11.1, 0.15}};
  plot.shrubs = {{12.0, 3.0}, {5.0, 16.0}, {13.0, 3.0}};
  const auto inShrub = [&](double x, double y) {
    for (const auto& s : plot.shrubs) {
      if (x >= s.first && x < s.first + 1.0 && y >= s.second && y < s.second + 1.0) {
        return true;
      }
    }
    return false;
  };
  const auto add = [&](double x, double y, double z) {
    plot.cloud.push_back(
        pcl::PointXYZ(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
  };
  for (int i = 0; i < 8000; ++i) {
    const double x = 20.0 * unit(rng), y = 20.0 * unit(rng);
    if (inShrub(x, y)) {
      add(x, y, ground(x, y) + 0.5 + 0.5 * unit(rng));
    } else {
      add(x, y, ground(x, y) + noise(rng));
    }
  }
  for (int i = 0; i < 15; ++i) {
    const double x = 20.0 * unit(rng), y = 20.0 * unit(rng);
    add(x, y, ground(x, y) - 0.6 - unit(rng));
  }
  for (const auto& t : plot.trunks) {
    // Seen from one side, as from a scanner position to the south-west.
    for (int i = 0; i < 1500; ++i) {
      const double a = 1.25 * M_PI + (unit(rng) - 0.5) * 0.55 * 2.0 * M_PI;
      const double r = 0.5 * t.diameter + noise(rng);
      const double x = t.x + r * std::cos(a), y = t.y + r * std::sin(a);
      add(x, y, ground(t.x, t.y) + 4.0 * unit(rng));
    }
    for (int i = 0; i < 500; ++i) {
      add(t.x + 4.0 * (unit(rng) - 0.5), t.y + 4.0 * (unit(rng) - 0.5),
          ground(t.x, t.y) + 8.0 + 4.0 * unit(rng));
    }
  }
  plot.cloud.width = static_cast<std::uint32_t>(plot.cloud.size());
  plot.cloud.height = 1;
  return plot;
}

struct TerrainCase {
  const char* name;
  Terrain ground;
  double tolerance;  // largest error of the ground model, m
};

const TerrainCase kTerrains[] = {
    {"flat", [](double, double) { return 100.0; }, 0.02},
    {"slope", [](double x, double y) { return 20.0 + 0.25 * x - 0.1 * y; }, 0.02},
    // A mound 0.8 m high and about 6 m across: the plane of a 3 m neighbourhood cuts under its
    // top by several centimetres.
    {"mound",
     [](double x, double y) {
       return -5.0 + 0.8 * std::exp(-((x - 10) * (x - 10) + (y - 9) * (y - 9)) / 18.0);
     },
     0.12},
};

TEST(GroundModel, FollowsTheTerrainUnderShrubsAndStrayReturns) {
  for (const auto& t : kTerrains) {
    SCOPED_TRACE(t.name);
    const Plot plot = makePlot(t.ground, 2);
    const inv::GroundModel model = inv::GroundModel::fromScan(plot.cloud);
    ASSERT_FALSE(model.empty());
    double worst = 0;
    for (double x = 0.25; x < 20; x += 0.5) {
      for (double y = 0.25; y < 20; y += 0.5) {
        worst = std::max(worst, std::fabs(model.heightAt(x, y) - t.ground(x, y)));
      }
    }
    EXPECT_LT(worst, t.tolerance);
    // Beyond the scan the outermost heights hold.
    EXPECT_NEAR(model.heightAt(-50, 10), model.heightAt(0, 10), 1e-9);
  }
}

TEST(GroundModel, EdgeCases) {
  EXPECT_TRUE(inv::GroundModel::fromScan(inv::Cloud()).empty());
  EXPECT_TRUE(std::isnan(inv::GroundModel::fromScan(inv::Cloud()).heightAt(0, 0)));
  inv::Cloud one;
  one.push_back(pcl::PointXYZ(1, 2, 3));
  one.push_back(pcl::PointXYZ(NAN, 0, 0));
  const inv::GroundModel single = inv::GroundModel::fromScan(one);
  EXPECT_DOUBLE_EQ(single.heightAt(1, 2), 3.0);
  EXPECT_DOUBLE_EQ(single.heightAt(-7, 40), 3.0);
  // A stray return a kilometre away would need 10^6 cells per metre of plot: refused, not
  // allocated.
  inv::Cloud wide = one;
  wide.push_back(pcl::PointXYZ(1e7f, 1e7f, 0));
  EXPECT_THROW(inv::GroundModel::fromScan(wide), std::runtime_error);
  inv::GroundSettings zero;
  zero.cell = 0;
  EXPECT_THROW(inv::GroundModel::fromScan(one, zero), std::runtime_error);
}

TEST(TakeInventory, SyntheticPlotOnEveryTerrain) {
  for (const auto& t : kTerrains) {
    SCOPED_TRACE(t.name);
    const Plot plot = makePlot(t.ground, 4);
    for (const DiameterRule rule : {DiameterRule::circle, DiameterRule::width}) {
      SCOPED_TRACE(arbolix::diameterRuleName(rule));
      inv::Settings settings;
      settings.rule = rule;
      const std::vector<inv::Trunk> rows = inv::takeInventory(plot.cloud, settings);
      // Only the trunks cross the band; crowns, shrubs and ground stay out of it.
      ASSERT_EQ(rows.size(), plot.trunks.size());
      for (const auto& trunk : plot.trunks) {
        SCOPED_TRACE(::testing::Message() << "trunk at " << trunk.x << " " << trunk.y);
        const auto row =
            std::min_element(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
              return std::hypot(a.x - trunk.x, a.y - trunk.y) <
                     std::hypot(b.x - trunk.x, b.y - trunk.y);
            });
        EXPECT_NEAR(row->ground_z, t.ground(trunk.x, trunk.y), 0.06);
        EXPECT_NEAR(row->height, settings.band_high - settings.band_low, 0.1);
        EXPECT_EQ(row->fit, rule);
        if (rule == DiameterRule::circle) {
          EXPECT_LT(std::hypot(row->x - trunk.x, row->y - trunk.y), 0.01);
          EXPECT_NEAR(row->diameter, trunk.diameter, 0.01);
        } else {
          EXPECT_LT(std::hypot(row->x - trunk.x, row->y - trunk.y), 0.5 * trunk.diameter);
        }
      }
    }
  }
}

TEST(TakeInventory, RefusesUnusableSettings) {
  const Plot plot = makePlot(kTerrains[0].ground, 1);
  inv::Settings band;
  band.band_low = 2.0;
  band.band_high = 1.0;
  EXPECT_THROW(inv::takeInventory(plot.cloud, band), std::runtime_error);
  inv::Settings points;
  points.min_points = 100;
  points.max_points = 10;
  EXPECT_THROW(inv::takeInventory(plot.cloud, points), std::runtime_error);
  EXPECT_TRUE(inv::takeInventory(inv::Cloud(), inv::Settings()).empty());
}

TEST(WriteCsv, HeaderAndRows) {
  inv::Trunk a;
  a.x = 1.23456;
  a.y = -0.5;
  a.ground_z = 49.2;
  a.diameter = 0.2514;
  a.height = 1.1996;
  a.points = 312;
  a.fit = DiameterRule::circle;
  inv::Trunk b = a;
  b.fit = DiameterRule::width;
  std::ostringstream out;
  inv::writeCsv(out, {a, b});
  EXPECT_EQ(out.str(),
            "x,y,ground_z,diameter,height,points,fit\n"
            "1.235,-0.500,49.200,0.251,1.200,312,circle\n"
            "1.235,-0.500,49.200,0.251,1.200,312,width\n");
  std::ostringstream empty;
  inv::writeCsv(empty, {});
  EXPECT_EQ(empty.str(), "x,y,ground_z,diameter,height,points,fit\n");
}

// The reference trunks against the inventory's rows: each trunk's nearest row counts as found
// when its centre lies inside the reference ring.
struct Comparison {
  int found = 0;
  int extra = 0;
  double median = 0, worst = 0;
  std::vector<double> errors;
};

Comparison compare(const pine_plot::Reference& ref, const std::vector<inv::Trunk>& rows,
                   const std::string& rule) {
  Comparison c;
  std::vector<bool> matched(rows.size(), false);
  std::printf("%s rule: reference trunk (x, y, d) -> row (x, y, d, fit), diameter error\n",
              rule.c_str());
  for (const auto& t : ref.trunks) {
    std::size_t best = rows.size();
    double best_distance = 1e9;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double d = std::hypot(rows[i].x - t.x, rows[i].y - t.y);
      if (d < best_distance) {
        best_distance = d;
        best = i;
      }
    }
    if (best == rows.size() || best_distance >= 0.5 * t.diameter) {
      std::printf("  (%6.3f, %6.3f, %.3f) -> not found\n", t.x, t.y, t.diameter);
      continue;
    }
    matched[best] = true;
    ++c.found;
    const inv::Trunk& r = rows[best];
    const double error = std::fabs(r.diameter - t.diameter);
    c.errors.push_back(error);
    std::printf("  (%6.3f, %6.3f, %.3f) -> (%6.3f, %6.3f, %.3f, %s), %.3f\n", t.x, t.y, t.diameter,
                r.x, r.y, r.diameter, arbolix::diameterRuleName(r.fit).c_str(), error);
  }
  c.extra = static_cast<int>(std::count(matched.begin(), matched.end(), false));
  std::vector<double> sorted = c.errors;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    const std::size_t n = sorted.size();
    c.median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    c.worst = sorted.back();
  }
  std::printf(
      "%s rule: %d of %zu reference trunks found, median diameter error %.3f m, largest "
      "%.3f m, %d extra rows of %zu\n",
      rule.c_str(), c.found, ref.trunks.size(), c.median, c.worst, c.extra, rows.size());
  return c;
}

class PinePlotInventory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ref_ = pine_plot::readReference(ARBOLIX_PINE_PLOT_REFERENCE);
    ASSERT_EQ(pcl::io::loadPCDFile(ARBOLIX_PINE_PLOT_PCD, scan_), 0) << ARBOLIX_PINE_PLOT_PCD;
  }
  static pine_plot::Reference ref_;
  static inv::Cloud scan_;
};
pine_plot::Reference PinePlotInventory::ref_;
inv::Cloud PinePlotInventory::scan_;

TEST_F(PinePlotInventory, CircleRuleMeasuresEveryReferenceTrunk) {
  ASSERT_GE(ref_.trunks.size(), 10u);
  const std::vector<inv::Trunk> rows = inv::takeInventory(scan_, inv::Settings());
  const Comparison c = compare(ref_, rows, "circle");
  EXPECT_EQ(c.found, static_cast<int>(ref_.trunks.size()));
  EXPECT_LE(c.median, 0.03);
  EXPECT_LE(c.worst, 0.08);
  for (const auto& r : rows) {
    // The ground under the trunks lies near the reference's plane (which the terrain bends
    // away from by up to about two decimetres).
    EXPECT_NEAR(r.ground_z, ref_.groundAt(r.x, r.y), 0.3) << "row at " << r.x << " " << r.y;
  }
}

TEST_F(PinePlotInventory, WidthRuleFindsEveryReferenceTrunk) {
  inv::Settings settings;
  settings.rule = DiameterRule::width;
  const std::vector<inv::Trunk> rows = inv::takeInventory(scan_, settings);
  // The width spans the stubs and twigs on the bark: its diameters are printed for comparison,
  // only the trunks' positions are checked.
  const Comparison c = compare(ref_, rows, "width");
  EXPECT_EQ(c.found, static_cast<int>(ref_.trunks.size()));
  for (const auto& r : rows) {
    EXPECT_EQ(r.fit, DiameterRule::width);
  }
}

}  // namespace
