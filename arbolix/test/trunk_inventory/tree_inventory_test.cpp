// Unit tests of the forest inventory: the diameter at breast height on tapered stems and its
// fallback, tree heights among neighbouring crowns, the stem test, the footprint and the plot
// figures on a hand-computed case, the tree rows, the stem map's PNG, and the pine plot's trees
// against the reference table of the stemfit tests.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "inventory.h"
#include "pine_plot_reference.h"
#include "stem_map.h"

namespace {

namespace inv = arbolix::inventory;
using arbolix::DiameterRule;

constexpr double kGround = 10.0;  // m, a flat ground

void add(inv::Cloud* cloud, double x, double y, double z) {
  cloud->push_back(
      pcl::PointXYZ(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
}

// A stem at (x, y) from the ground to 4 m: rings every 1 cm of height, 5 degrees apart, whose
// diameter at height h above the ground is diameter(h); the k-th point of the ring at h is left
// out where drop(h, k) holds.
void addStem(
    inv::Cloud* cloud, double x, double y, const std::function<double(double)>& diameter,
    const std::function<bool(double, int)>& drop = [](double, int) { return false; }) {
  for (int i = 0; i <= 400; ++i) {
    const double h = 0.01 * i;
    for (int k = 0; k < 72; ++k) {
      if (drop(h, k)) {
        continue;
      }
      const double a = k * M_PI / 36 + 0.013 * i;
      add(cloud, x + 0.5 * diameter(h) * std::cos(a), y + 0.5 * diameter(h) * std::sin(a),
          kGround + h);
    }
  }
}

// A crown of points filling the square of side 2 half-widths around (x, y), from 6 m above the
// ground to top metres above it.
void addCrown(inv::Cloud* cloud, double x, double y, double half_width, double top,
              std::mt19937* rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 3000; ++i) {
    add(cloud, x + half_width * (2 * unit(*rng) - 1), y + half_width * (2 * unit(*rng) - 1),
        kGround + 6.0 + (top - 6.0) * unit(*rng));
  }
  add(cloud, x, y, kGround + top);
}

class TreeInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(3);
    for (double x = 0; x <= 20; x += 0.25) {
      for (double y = 0; y <= 20; y += 0.25) {
        add(&scan_, x, y, kGround);
      }
    }
    // A: tapered, 0.40 m at the ground losing 6 cm per metre (0.322 m at 1.3 m, 0.304 m on
    // average over the band). B, 1.5 m east: straight and taller. C: from 1.2 to 1.4 m only one
    // point every 5 cm, which holds the stem together but fixes no circle.
    addStem(&scan_, 5, 5, [](double h) { return 0.40 - 0.06 * h; });
    addStem(&scan_, 6.5, 5, [](double) { return 0.20; });
    const auto sparse_at_breast_height = [](double h, int k) {
      return h > 1.195 && h < 1.405 && (k != 0 || std::lround(100 * h) % 5 != 0);
    };
    addStem(
        &scan_, 3, 12, [](double) { return 0.25; }, sparse_at_breast_height);
    addCrown(&scan_, 4.9, 5, 1.0, 12.0, &rng);
    addCrown(&scan_, 6.6, 5, 0.6, 16.0, &rng);
    addCrown(&scan_, 3, 12, 1.2, 9.0, &rng);
    // A shrub in the band, 0.3 m high: no stem.
    for (int i = 0; i < 400; ++i) {
      add(&scan_, 12 + 0.002 * (i % 20), 12 + 0.002 * (i / 20), kGround + 1.0 + 0.3 * (i % 7) / 6);
    }
    scan_.width = static_cast<std::uint32_t>(scan_.size());
    scan_.height = 1;
  }

  const inv::Tree& nearest(const inv::TreeInventory& inventory, double x, double y) {
    const inv::Tree* best = &inventory.trees.front();
    for (const auto& t : inventory.trees) {
      if (std::hypot(t.x - x, t.y - y) < std::hypot(best->x - x, best->y - y)) {
        best = &t;
      }
    }
    return *best;
  }

  inv::Cloud scan_;
};

TEST_F(TreeInventory, DiameterAtBreastHeightHeightsAndStems) {
  const inv::TreeInventory inventory = inv::takeTreeInventory(scan_, inv::Settings());
  ASSERT_EQ(inventory.trees.size(), 3u);
  EXPECT_EQ(inventory.not_stems, 1);
  EXPECT_EQ(inventory.clusters, 4);
  for (std::size_t i = 0; i < inventory.trees.size(); ++i) {
    EXPECT_EQ(inventory.trees[i].id, static_cast<int>(i) + 1);
  }
  const inv::Tree& a = nearest(inventory, 5, 5);
  EXPECT_EQ(a.dbh_method, inv::DbhMethod::breast_height_circle);
  EXPECT_NEAR(a.dbh, 0.322, 0.002);  // the band's average would be 18 mm less
  EXPECT_LT(std::hypot(a.x - 5, a.y - 5), 0.005);
  EXPECT_NEAR(a.ground_z, kGround, 0.01);
  EXPECT_LT(a.fit_rms, 0.002);
  EXPECT_GT(a.coverage, 0.95);
  // Each tree's top is the highest of the points nearer to it than to the other.
  EXPECT_NEAR(a.height, 12.0, 0.01);
  const inv::Tree& b = nearest(inventory, 6.5, 5);
  EXPECT_NEAR(b.height, 16.0, 0.01);
  EXPECT_NEAR(b.dbh, 0.20, 0.002);
  // Without points at breast height the circle over the whole band measures the stem.
  const inv::Tree& c = nearest(inventory, 3, 12);
  EXPECT_EQ(c.dbh_method, inv::DbhMethod::band_circle);
  EXPECT_NEAR(c.dbh, 0.25, 0.002);
  EXPECT_NEAR(c.height, 9.0, 0.01);
  EXPECT_NEAR(inventory.area, 400.0, 1e-6);
  EXPECT_EQ(inventory.footprint.size(), 4u);
}

TEST_F(TreeInventory, SettingsChangeTheMeasure) {
  inv::Settings width;
  width.rule = DiameterRule::width;
  for (const auto& t : inv::takeTreeInventory(scan_, width).trees) {
    EXPECT_EQ(t.dbh_method, inv::DbhMethod::band_width);
    EXPECT_TRUE(std::isnan(t.fit_rms));
    EXPECT_TRUE(std::isnan(t.coverage));
  }
  // Breast height at 2.0 m: the tapered stem is 0.28 m there.
  inv::Settings high;
  high.tree.breast_height = 2.0;
  const inv::TreeInventory at_two = inv::takeTreeInventory(scan_, high);
  EXPECT_NEAR(nearest(at_two, 5, 5).dbh, 0.28, 0.002);
  // Without a least span the shrub is a tree too.
  inv::Settings loose;
  loose.tree.min_span = 0;
  EXPECT_EQ(inv::takeTreeInventory(scan_, loose).trees.size(), 4u);
  inv::Settings bad;
  bad.tree.breast_half_band = 0;
  EXPECT_THROW(inv::takeTreeInventory(scan_, bad), std::runtime_error);
  bad = inv::Settings();
  bad.tree.min_span = 1.5;
  EXPECT_THROW(inv::takeTreeInventory(scan_, bad), std::runtime_error);
}

TEST(Footprint, ConvexHullAndArea) {
  inv::Cloud cloud;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> inside(0.5f, 19.5f);
  for (int i = 0; i < 500; ++i) cloud.push_back(pcl::PointXYZ(inside(rng), inside(rng), 0));
  for (const auto& c : {std::make_pair(0, 0), std::make_pair(20, 0), std::make_pair(20, 20),
                        std::make_pair(0, 20), std::make_pair(10, 0), std::make_pair(0, 0)}) {
    cloud.push_back(pcl::PointXYZ(static_cast<float>(c.first), static_cast<float>(c.second), 1));
  }
  cloud.push_back(pcl::PointXYZ(NAN, 50, 0));
  const std::vector<Eigen::Vector2d> hull = inv::convexHull(cloud);
  EXPECT_EQ(hull.size(), 4u);  // the edge's midpoint and the repeated corner are left out
  EXPECT_DOUBLE_EQ(inv::polygonArea(hull), 400.0);
  inv::Cloud line;
  for (int i = 0; i < 5; ++i) line.push_back(pcl::PointXYZ(i, 2 * i, 0));
  EXPECT_DOUBLE_EQ(inv::polygonArea(inv::convexHull(line)), 0.0);
  EXPECT_TRUE(inv::convexHull(inv::Cloud()).empty());
}

TEST(Summary, HandComputedPlot) {
  // Two trees of 0.2 and 0.4 m on 400 m^2: 50 stems/ha; basal area pi/4 (0.04 + 0.16) m^2 =
  // 0.15708 m^2 on 0.04 ha = 3.927 m^2/ha; quadratic mean sqrt((0.04 + 0.16) / 2) = 0.3162 m.
  inv::Tree a, b;
  a.dbh = 0.2;
  a.height = 15;
  b.dbh = 0.4;
  b.height = 21;
  const inv::PlotSummary s = inv::summarize({a, b}, 400.0);
  EXPECT_EQ(s.stems, 2);
  EXPECT_DOUBLE_EQ(s.stems_per_ha, 50.0);
  EXPECT_NEAR(s.basal_area_per_ha, 3.92699, 1e-5);
  EXPECT_NEAR(s.quadratic_mean_dbh, 0.316228, 1e-6);
  EXPECT_DOUBLE_EQ(s.mean_height, 18.0);
  std::ostringstream text;
  inv::writeSummary(text, s);
  EXPECT_EQ(text.str(),
            "stems: 2\narea_m2: 400.00\nstems_per_ha: 50.0\nbasal_area_m2_per_ha: 3.93\n"
            "qmd_m: 0.316\nmean_height_m: 18.00\n");
  // No trees: zero per hectare, no means; no area: no per-hectare figures.
  const inv::PlotSummary none = inv::summarize({}, 400.0);
  EXPECT_DOUBLE_EQ(none.stems_per_ha, 0.0);
  EXPECT_TRUE(std::isnan(none.quadratic_mean_dbh));
  EXPECT_TRUE(std::isnan(inv::summarize({a}, 0.0).stems_per_ha));
}

TEST(WriteTreeCsv, HeaderRowsOffsetAndEmptyFields) {
  inv::Tree t;
  t.id = 7;
  t.x = 3.4567;
  t.y = 1.0;
  t.ground_z = -0.25;
  t.dbh = 0.3216;
  t.dbh_method = inv::DbhMethod::breast_height_circle;
  t.height = 17.5;
  t.points = 412;
  t.fit_rms = 0.00642;
  t.coverage = 0.456;
  inv::Tree w = t;
  w.dbh_method = inv::DbhMethod::band_width;
  w.fit_rms = std::numeric_limits<double>::quiet_NaN();
  w.coverage = w.fit_rms;
  std::ostringstream out;
  inv::writeTreeCsv(out, {t, w}, Eigen::Vector3d(500000, 6700000, 100));
  EXPECT_EQ(out.str(),
            "tree_id,x_m,y_m,ground_z_m,dbh_m,dbh_method,height_m,points,fit_rms_m,coverage\n"
            "7,500003.457,6700001.000,99.750,0.322,breast_height_circle,17.500,412,0.0064,0.46\n"
            "7,500003.457,6700001.000,99.750,0.322,band_width,17.500,412,,\n");
}

std::uint32_t bigEndian(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}

// The chunks of a PNG (type, data), each CRC checked.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks(
    const std::vector<std::uint8_t>& png) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = bigEndian(&png[at]);
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    const std::vector<std::uint8_t> data(png.begin() + at + 8, png.begin() + at + 8 + length);
    EXPECT_EQ(crc32(0L, &png[at + 4], length + 4), bigEndian(&png[at + 8 + length])) << type;
    out.emplace_back(type, data);
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  return out;
}

TEST(StemMap, PngDecodesToThePixels) {
  inv::Image image;
  image.width = 3;
  image.height = 2;
  image.rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::vector<std::uint8_t> png = inv::encodePng(image);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::memcmp(png.data(), signature, 8), 0);
  const auto c = chunks(png);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].first, "IHDR");
  EXPECT_EQ(bigEndian(&c[0].second[0]), 3u);
  EXPECT_EQ(bigEndian(&c[0].second[4]), 2u);
  EXPECT_EQ(c[0].second[8], 8);  // bits
  EXPECT_EQ(c[0].second[9], 2);  // RGB
  EXPECT_EQ(c[1].first, "IDAT");
  EXPECT_EQ(c[2].first, "IEND");
  std::vector<std::uint8_t> raw(2 * (1 + 9));
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &size, c[1].second.data(), c[1].second.size()), Z_OK);
  EXPECT_EQ(raw, (std::vector<std::uint8_t>{0, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                                            0, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

TEST(StemMap, StemsAreDiscsOfTheirDiameter) {
  inv::TreeInventory inventory;
  inventory.footprint = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  inv::Tree t;
  t.id = 1;
  t.x = 5;
  t.y = 5;
  t.dbh = 1.0;
  inventory.trees.push_back(t);
  const inv::Image image = inv::drawStemMap(inventory, Eigen::Vector3d::Zero(), 800);
  // 80 px per metre; the map's margins: 110 px left, 30 px above.
  const auto pixel = [&](double x, double y) {
    const int px = static_cast<int>(110 + 80 * x), py = static_cast<int>(30 + 80 * (10 - y));
    const std::size_t i = (static_cast<std::size_t>(py) * image.width + px) * 3;
    return std::vector<int>{image.rgb[i], image.rgb[i + 1], image.rgb[i + 2]};
  };
  EXPECT_EQ(pixel(5, 5), (std::vector<int>{30, 130, 50}));
  EXPECT_EQ(pixel(5.45, 5), (std::vector<int>{30, 130, 50}));  // inside the 0.5 m radius
  EXPECT_EQ(pixel(5.6, 5.1), (std::vector<int>{255, 255, 255}));
}

TEST(PinePlotTrees, DiametersAtBreastHeightAgainstTheReference) {
  // The reference fits a circle to the whole band (1.0 to 2.2 m), so the stems' taper is part of
  // the difference.
  const pine_plot::Reference ref = pine_plot::readReference(ARBOLIX_PINE_PLOT_REFERENCE);
  inv::Cloud scan;
  ASSERT_EQ(pcl::io::loadPCDFile(ARBOLIX_PINE_PLOT_PCD, scan), 0);
  const inv::TreeInventory inventory = inv::takeTreeInventory(scan, inv::Settings());
  ASSERT_FALSE(inventory.trees.empty());
  std::vector<double> errors;
  std::printf("reference trunk (x, y, d) -> tree (id, dbh, method), dbh error\n");
  for (const auto& t : ref.trunks) {
    const auto tree = std::min_element(
        inventory.trees.begin(), inventory.trees.end(), [&](const auto& a, const auto& b) {
          return std::hypot(a.x - t.x, a.y - t.y) < std::hypot(b.x - t.x, b.y - t.y);
        });
    EXPECT_LT(std::hypot(tree->x - t.x, tree->y - t.y), 0.5 * t.diameter)
        << "reference trunk at " << t.x << " " << t.y;
    errors.push_back(std::fabs(tree->dbh - t.diameter));
    std::printf("  (%6.3f, %6.3f, %.3f) -> (%2d, %.3f, %s), %.3f\n", t.x, t.y, t.diameter, tree->id,
                tree->dbh, inv::dbhMethodName(tree->dbh_method).c_str(), errors.back());
    EXPECT_GT(tree->height, 12.0);
  }
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  std::printf("%zu reference trunks, %zu trees: median dbh error %.3f m, largest %.3f m\n",
              ref.trunks.size(), inventory.trees.size(), median, errors.back());
  EXPECT_LE(median, 0.01);
  EXPECT_LE(errors.back(), 0.03);
}

}  // namespace
