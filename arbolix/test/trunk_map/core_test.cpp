// Unit tests of the trunk map's core: association across scans (one trunk seen twice, two close
// trunks seen apart), the median against an outlier fit, confirmation and the spacing of confirmed
// trunks, fits at the largest diameter and the diameter's quantile, and the CSV rows.
#include <arbolix/trunk_map/trunk_map.h>

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace tm = arbolix::trunk_map;

tm::Fit fit(double x, double y, double diameter) {
  tm::Fit f;
  f.x = x;
  f.y = y;
  f.z = 1.5;
  f.diameter = diameter;
  f.height = 1.5;
  return f;
}

TEST(TrunkMap, ATrunkSeenTwiceIsOneTrunk) {
  tm::TrunkMap map;
  EXPECT_EQ(map.addScan({fit(5.0, 2.0, 0.30), fit(8.0, -1.0, 0.20)}, 10.0),
            (std::vector<int>{1, 2}));
  // Seen again from elsewhere: a few centimetres off, in another order.
  EXPECT_EQ(map.addScan({fit(8.04, -0.97, 0.21), fit(5.03, 2.02, 0.31)}, 10.5),
            (std::vector<int>{2, 1}));
  ASSERT_EQ(map.trunks().size(), 2u);
  const tm::Trunk& a = map.trunks()[0];
  EXPECT_EQ(a.scans, 2);
  EXPECT_DOUBLE_EQ(a.first_seen, 10.0);
  EXPECT_DOUBLE_EQ(a.last_seen, 10.5);
  EXPECT_NEAR(a.x, 5.015, 1e-9);  // the median of two is their mean
  EXPECT_NEAR(a.diameter, 0.305, 1e-9);
  // A fit beyond the gate of every trunk is a trunk of its own.
  EXPECT_EQ(map.addScan({fit(5.6, 2.0, 0.30)}, 11.0), (std::vector<int>{3}));
  // Fits that are not finite or of no diameter are passed over.
  EXPECT_EQ(map.addScan({fit(NAN, 0, 0.3), fit(1, 1, 0), fit(1, 1, INFINITY)}, 12.0),
            (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(map.trunks().size(), 3u);
}

TEST(TrunkMap, CloseTrunksSeenApartStayTwo) {
  // Two stems 0.3 m apart, closer than the 0.5 m gate.
  tm::TrunkMap map;
  map.addScan({fit(0.0, 0.0, 0.2), fit(0.3, 0.0, 0.2)}, 1.0);
  ASSERT_EQ(map.trunks().size(), 2u);
  // Each fit goes to its nearest trunk, one fit per trunk, even where both lie within the gate
  // of both trunks; the nearest pair is matched first.
  for (int scan = 0; scan < 5; ++scan) {
    const double e = 0.02 * (scan % 3) - 0.02;
    EXPECT_EQ(map.addScan({fit(0.3 + e, 0.01, 0.2), fit(0.0 - e, -0.01, 0.2)}, 2.0 + scan),
              (std::vector<int>{2, 1}));
  }
  // A fit alone between them goes to the nearer trunk only.
  EXPECT_EQ(map.addScan({fit(0.2, 0.0, 0.2)}, 8.0), (std::vector<int>{2}));
  ASSERT_EQ(map.trunks().size(), 2u);
  EXPECT_NEAR(map.trunks()[0].x, 0.0, 0.021);
  EXPECT_NEAR(map.trunks()[1].x, 0.3, 0.021);
  EXPECT_EQ(map.trunks()[0].scans, 6);
  EXPECT_EQ(map.trunks()[1].scans, 7);
}

TEST(TrunkMap, TheMedianResistsAnOutlierFit) {
  tm::TrunkMap map;
  const double diameters[] = {0.30, 0.31, 0.29, 0.95, 0.30};  // one fit through a branch whorl
  const double xs[] = {4.00, 4.01, 3.99, 4.35, 4.00};
  for (int i = 0; i < 5; ++i) {
    map.addScan({fit(xs[i], 1.0, diameters[i])}, i);
  }
  ASSERT_EQ(map.trunks().size(), 1u);
  EXPECT_DOUBLE_EQ(map.trunks()[0].diameter, 0.30);
  EXPECT_DOUBLE_EQ(map.trunks()[0].x, 4.00);
  // A mean would have been 0.43 m and 4.07 m.
}

TEST(TrunkMap, ConfirmationAndTheWindowOfFits) {
  tm::MapSettings settings;
  settings.min_scans = 3;
  settings.max_fits = 3;
  tm::TrunkMap map(settings);
  map.addScan({fit(0, 0, 0.2), fit(5, 5, 0.4)}, 0);
  map.addScan({fit(0, 0, 0.2)}, 1);
  EXPECT_TRUE(map.confirmed().empty());
  map.addScan({fit(0, 0, 0.2)}, 2);
  ASSERT_EQ(map.confirmed().size(), 1u);
  EXPECT_EQ(map.confirmed()[0].id, 1);
  // The latest three fits only: a stem whose fits change (seen closer) follows them.
  for (int i = 0; i < 3; ++i) map.addScan({fit(0, 0, 0.25)}, 3 + i);
  EXPECT_DOUBLE_EQ(map.trunks()[0].diameter, 0.25);
  EXPECT_EQ(map.trunks()[0].fits.size(), 3u);
  EXPECT_EQ(map.trunks()[0].scans, 6);
}

TEST(TrunkMap, SpacingConfirmsTheOftenSeenOfTrunksTooClose) {
  // Trunks 0.2 m across (mean diameter 0.2 m), each fit seen `scans` times; spacing 2 asks for
  // 0.4 m between centres.
  struct Case {
    const char* name;
    double spacing;
    std::vector<std::pair<double, int>> trunks;  // x (y = 0) and scans, in id order
    std::vector<int> confirmed;                  // ids
  };
  const std::vector<Case> cases = {
      {"no spacing: every trunk", 0, {{0.0, 5}, {0.3, 3}}, {1, 2}},
      {"too close: the often seen one", 2, {{0.0, 3}, {0.3, 5}}, {2}},
      {"exactly at the spacing: both", 2, {{0.0, 3}, {0.4, 5}}, {1, 2}},
      {"a tie: the first seen", 2, {{0.0, 4}, {0.3, 4}}, {1}},
      // The middle one, seen most, hides both neighbours; seen least, it is the one left out.
      {"a chain, the middle seen most", 2, {{0.0, 3}, {0.3, 9}, {0.6, 3}}, {2}},
      {"a chain, the middle seen least", 2, {{0.0, 9}, {0.3, 3}, {0.6, 9}}, {1, 3}},
      // A trunk not yet confirmed hides nothing.
      {"the close one is not confirmed", 2, {{0.0, 3}, {0.3, 2}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::MapSettings settings;
    settings.min_scans = 3;
    settings.spacing = c.spacing;
    tm::TrunkMap map(settings);
    // One scan sees them all (so they stay apart), later scans only those seen more often.
    for (int scan = 0; scan < 10; ++scan) {
      std::vector<tm::Fit> fits;
      for (const auto& [x, scans] : c.trunks) {
        if (scan < scans) fits.push_back(fit(x, 0.0, 0.2));
      }
      map.addScan(fits, scan);
    }
    ASSERT_EQ(map.trunks().size(), c.trunks.size());
    std::vector<int> ids;
    for (const auto& t : map.confirmed()) ids.push_back(t.id);
    EXPECT_EQ(ids, c.confirmed);
  }
}

TEST(TrunkMap, FitsAtTheLargestDiameterAndTheDiameterQuantile) {
  struct Case {
    const char* name;
    double max_diameter, quantile;
    std::vector<double> diameters;  // one trunk's fits, one per scan
    int scans;
    double diameter;
  };
  const std::vector<Case> cases = {
      {"the median of every fit", 0, 0.5, {0.30, 0.75, 0.28, 0.75, 0.32}, 5, 0.32},
      {"fits at the largest diameter passed over",
       0.75,
       0.5,
       {0.30, 0.75, 0.28, 0.75, 0.32},
       3,
       0.30},
      {"just below it counts", 0.75, 0.5, {0.30, 0.7499, 0.7499}, 3, 0.7499},
      {"the lowest", 0, 0.0, {0.34, 0.28, 0.36, 0.30, 0.32}, 5, 0.28},
      {"between order statistics", 0, 0.3, {0.34, 0.28, 0.36, 0.30, 0.32}, 5, 0.304},
      {"the highest", 0, 1.0, {0.34, 0.28, 0.36, 0.30, 0.32}, 5, 0.36},
      {"one fit", 0, 0.3, {0.31}, 1, 0.31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::MapSettings settings;
    settings.max_diameter = c.max_diameter;
    settings.diameter_quantile = c.quantile;
    tm::TrunkMap map(settings);
    for (std::size_t i = 0; i < c.diameters.size(); ++i) {
      map.addScan({fit(2.0, 1.0, c.diameters[i])}, static_cast<double>(i));
    }
    ASSERT_EQ(map.trunks().size(), 1u);
    EXPECT_EQ(map.trunks()[0].scans, c.scans);
    EXPECT_NEAR(map.trunks()[0].diameter, c.diameter, 1e-12);
  }
  // A scan of nothing but such fits starts no trunk.
  tm::MapSettings settings;
  settings.max_diameter = 0.75;
  tm::TrunkMap map(settings);
  EXPECT_EQ(map.addScan({fit(2.0, 1.0, 0.75), fit(4.0, 1.0, 0.9)}, 0.0), (std::vector<int>{0, 0}));
  EXPECT_TRUE(map.trunks().empty());
}

TEST(TrunkMap, CsvRows) {
  tm::TrunkMap map;
  map.addScan({fit(1.23456, -2.5, 0.3124)}, 100.25);
  map.addScan({fit(1.23456, -2.5, 0.3124)}, 101.5);
  std::ostringstream out;
  tm::writeCsv(out, map.trunks());
  EXPECT_EQ(out.str(),
            "tree_id,x_m,y_m,dbh_m,dbh_method,scans,first_seen_s,last_seen_s\n"
            "1,1.235,-2.500,0.312,flight_band_median,2,100.250,101.500\n");
  out.str("");
  tm::writeCsv(out, map.trunks(), "flight_band_p30");
  EXPECT_NE(out.str().find(",0.312,flight_band_p30,2,"), std::string::npos) << out.str();
}

}  // namespace
