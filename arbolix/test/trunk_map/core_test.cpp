// Unit tests of the trunk map's core: association across scans (one trunk seen twice, two close
// trunks seen apart), the median against an outlier fit, confirmation and the spacing of confirmed
// trunks, fits at the largest diameter, the diameter's quantile and trimmed mean, flat fits left
// out of it, fits that begin high, the share of scans a trunk was seen in and its spread, the CSV
// rows and the fits' rows.
#include <arbolix/trunk_map/trunk_map.h>

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace tm = arbolix::trunk_map;

tm::Fit fit(double x, double y, double diameter, double z = 1.5, double height = 1.5) {
  tm::Fit f;
  f.x = x;
  f.y = y;
  f.z = z;
  f.diameter = diameter;
  f.height = height;
  return f;
}

std::vector<int> confirmedIds(const tm::TrunkMap& map) {
  std::vector<int> ids;
  for (const auto& t : map.confirmed()) ids.push_back(t.id);
  return ids;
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

TEST(TrunkMap, TheTrimmedMeanOfTheDiameters) {
  struct Case {
    const char* name;
    double low, high;
    std::vector<double> diameters;  // one trunk's fits, one per scan
    double diameter;
  };
  const std::vector<Case> cases = {
      {"from the 0.1 to the 0.6 quantile, both on order statistics",
       0.1,
       0.6,
       {0.5, 0.1, 0.3, 0.9, 0.2, 1.1, 0.4, 0.6, 1.0, 0.7, 0.8},
       (0.2 + 0.3 + 0.4 + 0.5 + 0.6 + 0.7) / 6},
      // Sorted 0.08 0.24 0.25 0.25 0.26 0.55 0.56: from 0.176 to 0.256.
      {"a one-sided arc and a whorl left out",
       0.1,
       0.6,
       {0.25, 0.55, 0.08, 0.24, 0.56, 0.25, 0.26},
       (0.24 + 0.25 + 0.25) / 3},
      {"every fit: the mean", 0.0, 1.0, {0.2, 0.3, 0.7}, 0.4},
      {"outside [0, 1]: clamped", -0.5, 2.0, {0.2, 0.3, 0.7}, 0.4},
      {"no fit between the two: the middle", 0.1, 0.6, {0.2, 0.3}, 0.235},
      {"one fit", 0.1, 0.6, {0.31}, 0.31},
      {"equal bounds: off, the median", 0.3, 0.3, {0.2, 0.3, 0.7}, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::MapSettings settings;
    settings.diameter_quantile = 0.5;
    settings.diameter_trim_low = c.low;
    settings.diameter_trim_high = c.high;
    tm::TrunkMap map(settings);
    for (std::size_t i = 0; i < c.diameters.size(); ++i) {
      map.addScan({fit(2.0, 1.0, c.diameters[i])}, static_cast<double>(i));
    }
    ASSERT_EQ(map.trunks().size(), 1u);
    EXPECT_NEAR(map.trunks()[0].diameter, c.diameter, 1e-12);
  }
  // The quantile is not used while trimming is on.
  tm::MapSettings settings;
  settings.diameter_quantile = 0.0;
  settings.diameter_trim_high = 1.0;
  tm::TrunkMap map(settings);
  for (double d : {0.2, 0.3, 0.7}) map.addScan({fit(2.0, 1.0, d)}, d);
  EXPECT_NEAR(map.trunks()[0].diameter, 0.4, 1e-12);
}

TEST(TrunkMap, FlatFitsLeftOutOfTheDiameter) {
  struct Case {
    const char* name;
    double max_aspect;
    std::vector<std::pair<double, double>> fits;  // diameter and height, one per scan
    double diameter;
  };
  const std::vector<Case> cases = {
      {"off: every fit", 0, {{0.25, 1.5}, {0.55, 0.3}, {0.56, 0.3}}, 0.55},
      {"whorls wider than high left out", 1.0, {{0.25, 1.5}, {0.55, 0.3}, {0.56, 0.3}}, 0.25},
      {"as wide as high counts", 1.0, {{0.25, 1.5}, {0.30, 0.3}, {0.56, 0.3}}, 0.275},
      {"a narrow arc of a short cluster counts", 1.0, {{0.08, 0.3}, {0.55, 0.3}}, 0.08},
      {"every fit flat: all of them", 1.0, {{0.40, 0.3}, {0.55, 0.3}, {0.60, 0.3}}, 0.55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::MapSettings settings;
    settings.max_aspect = c.max_aspect;
    tm::TrunkMap map(settings);
    for (std::size_t i = 0; i < c.fits.size(); ++i) {
      map.addScan(
          {fit(2.0 + 0.01 * static_cast<double>(i), 1.0, c.fits[i].first, 1.5, c.fits[i].second)},
          static_cast<double>(i));
    }
    ASSERT_EQ(map.trunks().size(), 1u);
    const tm::Trunk& t = map.trunks()[0];
    EXPECT_NEAR(t.diameter, c.diameter, 1e-12);
    // The flat fits still place the trunk: x is the median of every fit.
    EXPECT_NEAR(t.x, 2.0 + 0.01 * (static_cast<double>(c.fits.size()) - 1) / 2, 1e-12);
  }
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

TEST(TrunkMap, FitsThatBeginHigh) {
  // A fit's cylinder begins at z minus half its height. With max_bottom_gap, a fit that begins
  // more than that above the lowest beginning of its scan's fits is passed over (branches hanging
  // into the band), whatever its height. The scan holds the fit under test at (1, 2) and the
  // others listed (z, height) 5 m away.
  struct Case {
    const char* name;
    double max_bottom_gap, z, height;
    std::vector<std::pair<double, double>> others;
    bool kept;
  };
  const std::pair<double, double> stem = {1.75, 1.5};  // spans the band, 1.0-2.5 m
  const std::vector<Case> cases = {
      {"off: a hanging branch counts", 0, 1.9, 0.4, {stem}, true},
      {"a stem through the band, as the other", 0.3, 1.75, 1.5, {stem}, true},
      {"a short stump from the bottom of the band", 0.3, 1.25, 0.5, {stem}, true},
      {"exactly at the gap", 0.25, 1.5, 0.5, {stem}, true},
      {"just above it", 0.25, 1.5002, 0.5, {stem}, false},
      {"a branch in the band's upper half", 0.3, 1.9, 0.4, {stem}, false},
      {"a tall one whose centre is high", 0.3, 2.2, 2.0, {stem}, true},
      {"alone in its scan, it is the lowest", 0.3, 1.9, 0.4, {}, true},
      // The gap is taken from the lowest fit of the scan, here a stump below the stem.
      {"a stem above a stump", 0.3, 1.75, 1.5, {{0.95, 0.4}, stem}, true},
      {"a stem above a deep stump", 0.3, 1.75, 1.5, {{0.8, 0.4}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::MapSettings settings;
    settings.max_bottom_gap = c.max_bottom_gap;
    tm::TrunkMap map(settings);
    std::vector<tm::Fit> fits = {fit(1.0, 2.0, 0.3, c.z, c.height)};
    for (const auto& [z, height] : c.others) fits.push_back(fit(6.0, 2.0, 0.3, z, height));
    EXPECT_EQ(map.addScan(fits, 0.0).front(), c.kept ? 1 : 0);
  }
  // A fit that does not count (not finite) does not mark the bottom of the band.
  tm::MapSettings settings;
  settings.max_bottom_gap = 0.3;
  tm::TrunkMap map(settings);
  EXPECT_EQ(map.addScan({fit(1.0, 2.0, 0.3), fit(NAN, 2.0, 0.3, 0.2, 0.2)}, 0.0),
            (std::vector<int>{1, 0}));
}

TEST(TrunkMap, ShareOfScansSeenAndSpread) {
  // A trunk seen in the scans marked 1 of a flight of 10 scans (every scan also sees a stem far
  // away, so that each counts), its fits at the offsets given along x, in turn.
  struct Case {
    const char* name;
    double min_seen_share, max_spread;
    const char* seen;
    std::vector<double> offsets;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"off: seen now and then", 0, 0, "1000100010", {0}, true},
      {"in every scan", 0.5, 0, "1111111111", {0}, true},
      // The share runs from the first sighting to the last: scans before and after count not.
      {"in a run of three, late", 0.5, 0, "0000000111", {0}, true},
      {"in 3 of 9 scans from first to last", 0.5, 0, "1000100010", {0}, false},
      {"exactly at the share: 3 of 6", 0.5, 0, "1010010000", {0}, true},
      {"just below it: 3 of 7", 0.5, 0, "1000101000", {0}, false},
      {"fits at the axis", 0, 0.05, "1111100000", {0}, true},
      // Offsets of 0, +-0.04 and +-0.1 m from a centre at 0: the median offset is 0.04 m.
      {"fits within the spread", 0, 0.05, "1111100000", {0, 0.04, -0.04, 0.1, -0.1}, true},
      {"fits scattered beyond it", 0, 0.05, "1111100000", {0, 0.1, -0.1, 0.3, -0.3}, false},
      {"both rules, each met", 0.5, 0.05, "1111100000", {0, 0.04, -0.04, 0.1, -0.1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tm::MapSettings settings;
    settings.min_scans = 3;
    settings.min_seen_share = c.min_seen_share;
    settings.max_spread = c.max_spread;
    tm::TrunkMap map(settings);
    std::size_t next = 0;
    for (int scan = 0; c.seen[scan] != '\0'; ++scan) {
      std::vector<tm::Fit> fits = {fit(20.0, 0.0, 0.3)};
      if (c.seen[scan] == '1') {
        fits.push_back(fit(5.0 + c.offsets[next++ % c.offsets.size()], 0.0, 0.3));
      }
      map.addScan(fits, scan);
    }
    ASSERT_EQ(map.trunks().size(), 2u);
    EXPECT_EQ(confirmedIds(map), c.confirmed ? (std::vector<int>{1, 2}) : (std::vector<int>{1}));
  }
}

TEST(TrunkMap, AnUnconfirmedTrunkHidesNoNeighbour) {
  // A branch cluster 0.6 m beside a stem (closer than the spacing asks), seen in every third of
  // 40 scans, 14 in all; the stem in the last 10. The cluster is seen more often, but in too
  // small a share of its scans to be confirmed, so it hides the stem no longer.
  const auto build = [](double min_seen_share) {
    tm::MapSettings settings;
    settings.min_scans = 3;
    settings.spacing = 2.5;
    settings.min_seen_share = min_seen_share;
    tm::TrunkMap map(settings);
    for (int scan = 0; scan < 40; ++scan) {
      std::vector<tm::Fit> fits;
      if (scan % 3 == 0) fits.push_back(fit(0.0, 0.0, 0.3));
      if (scan >= 30) fits.push_back(fit(0.6, 0.0, 0.3));
      if (fits.empty()) fits.push_back(fit(20.0, 0.0, 0.3));  // a stem far away: the scan counts
      map.addScan(fits, scan);
    }
    return map;
  };
  const tm::TrunkMap plain = build(0);
  ASSERT_EQ(plain.trunks().size(), 3u);
  EXPECT_EQ(plain.trunks()[0].scans, 14);
  EXPECT_EQ(plain.trunks()[2].scans, 10);
  EXPECT_EQ(confirmedIds(plain), (std::vector<int>{1, 2}));
  EXPECT_EQ(confirmedIds(build(0.5)), (std::vector<int>{2, 3}));
}

TEST(TrunkMap, FitRowsBuildTheSameMap) {
  // Scans as the nodelet writes them, read back and replayed: the same trunks, to the bit.
  const std::vector<std::vector<tm::Fit>> scans = {
      {fit(1.0 / 3.0, -2.0, 0.3124, 1.75, 1.5), fit(4.1, 0.2, 0.21)},
      {fit(0.34, -2.01, 0.3125)},
      {fit(4.12, 0.19, 0.2, 1.9, 0.4), fit(0.33, -1.99, 0.311), fit(9.0, 9.0, 0.5)},
      {fit(NAN, 1.0, 0.3)},  // a scan of nothing the map takes still counts
      {fit(0.335, -2.0, 0.312), fit(4.11, 0.2, INFINITY)},
  };
  std::ostringstream out;
  tm::writeFitsHeader(out);
  tm::TrunkMap map;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    map.addScan(scans[i], 10.0 + 0.1 * static_cast<double>(i));
    tm::writeFits(out, scans[i], static_cast<long>(i), 10.0 + 0.1 * static_cast<double>(i));
  }
  std::istringstream in(out.str() + "not,a,row\n");
  int skipped = 0;
  const std::vector<tm::Scan> read = tm::readFits(in, &skipped);
  EXPECT_EQ(skipped, 2);  // the header and the bad line
  ASSERT_EQ(read.size(), scans.size());
  tm::TrunkMap again;
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].fits.size(), scans[i].size());
    again.addScan(read[i].fits, read[i].stamp);
  }
  ASSERT_EQ(again.trunks().size(), map.trunks().size());
  for (std::size_t t = 0; t < map.trunks().size(); ++t) {
    EXPECT_EQ(again.trunks()[t].x, map.trunks()[t].x);
    EXPECT_EQ(again.trunks()[t].y, map.trunks()[t].y);
    EXPECT_EQ(again.trunks()[t].z, map.trunks()[t].z);
    EXPECT_EQ(again.trunks()[t].diameter, map.trunks()[t].diameter);
    EXPECT_EQ(again.trunks()[t].height, map.trunks()[t].height);
    EXPECT_EQ(again.trunks()[t].last_seen, map.trunks()[t].last_seen);
    EXPECT_EQ(again.trunks()[t].last_scan, map.trunks()[t].last_scan);
  }
  EXPECT_TRUE(std::isnan(read[3].fits[0].x));
  EXPECT_TRUE(std::isinf(read[4].fits[1].diameter));
  // Two scans of one stamp stay two scans: the scan column tells them apart.
  std::istringstream twice(
      "0,5,1,1,1.75,0.3,1.5\n"
      "1,5,1,1,1.75,0.3,1.5\n");
  EXPECT_EQ(tm::readFits(twice).size(), 2u);
  // Rows cut short or with text after a number are not fits.
  std::istringstream broken(
      "0,5,1,1,1.75,0.3\n"
      "0,5,1,1,1.75,0.3,1.5x\n"
      "0,5,1,1,1.75,0.3,1.5,7\n");
  EXPECT_TRUE(tm::readFits(broken, &skipped).empty());
  EXPECT_EQ(skipped, 3);
}

}  // namespace
