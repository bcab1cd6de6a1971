// The passability grid: walls of points and rows of trunks with gaps wider and narrower than the
// disc, points outside the flight slice, blocked ends, corners and an empty world.
#include <arbolix_sim/passability.h>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace arbolix_sim;

namespace {

const Area kArea{0, 10, 0, 10};

// A wall of points across the area at x = 5 (every 2 cm along y, at height z), leaving out
// |y - 5| < gap / 2.
std::vector<GridPoint> wall(double gap, double z) {
  std::vector<GridPoint> out;
  for (double y = 0.01; y < 10; y += 0.02) {
    if (std::abs(y - 5) < gap / 2) continue;
    GridPoint p;
    p.x = 5;
    p.y = float(y);
    p.z = float(z);
    p.id = int(out.size());
    out.push_back(p);
  }
  return out;
}

// Trunks of diameter 0.3 m across the area at x = 5, their centres `spacing` m apart along y
// (one at y = 5 - spacing / 2, so that the middle gap is centred on y = 5).
std::vector<Trunk> trunkRow(double spacing, double height) {
  std::vector<Trunk> out;
  for (double y = 5 - spacing / 2; y > -1; y -= spacing) out.push_back({5, y, 0.3, height});
  for (double y = 5 + spacing / 2; y < 11; y += spacing) out.push_back({5, y, 0.3, height});
  return out;
}

Passage across(const std::vector<GridPoint>& points, const std::vector<Trunk>& trunks,
               double clearance, const Terrain& terrain = Terrain()) {
  PassageQuery query;  // radius 0.35 m, flight height 1.5 m, slice +-0.3 m, 0.1 m cells
  query.clearance = clearance;
  PassageGrid grid(kArea, terrain, query);
  grid.blockPoints(points);
  grid.blockTrunks(trunks);
  return grid.search(1, 5, 9, 5);
}

// Every step of a found path is one cell (straight or diagonal) between free cells, and its
// length is the sum of the steps.
void expectConnected(const Passage& p, double cell) {
  ASSERT_TRUE(p.found);
  ASSERT_GE(p.path.size(), 2u);
  double length = 0;
  for (std::size_t k = 1; k < p.path.size(); ++k) {
    const double dx = std::abs(p.path[k][0] - p.path[k - 1][0]);
    const double dy = std::abs(p.path[k][1] - p.path[k - 1][1]);
    EXPECT_LE(dx, cell + 1e-9);
    EXPECT_LE(dy, cell + 1e-9);
    length += std::hypot(dx, dy);
  }
  EXPECT_NEAR(length, p.length, 1e-6);
}

}  // namespace

TEST(Passability, EmptyWorldGivesTheStraightLine) {
  const Passage p = across({}, {}, 0.25);
  EXPECT_TRUE(p.start_free);
  EXPECT_TRUE(p.goal_free);
  EXPECT_EQ(p.blocked, 0u);
  expectConnected(p, 0.1);
  EXPECT_NEAR(p.length, 8.0, 1e-9);
  EXPECT_NEAR(p.path.front()[0], 1.05, 1e-9);
  EXPECT_NEAR(p.path.back()[0], 9.05, 1e-9);
}

// The disc is 0.6 m across the radius at clearance 0.25 m (1.2 m wide), 0.45 m at 0.1 m.
TEST(Passability, GapsWiderAndNarrowerThanTheDisc) {
  struct Case {
    const char* what;
    double gap, z, clearance;
    bool passable;
  };
  const Case cases[] = {
      {"a gap of 1.6 m lets the 1.2 m disc through", 1.6, 1.5, 0.25, true},
      {"a gap of 1.0 m stops the 1.2 m disc", 1.0, 1.5, 0.25, false},
      {"the same gap lets the 0.9 m disc of clearance 0.1 m through", 1.0, 1.5, 0.1, true},
      {"a gap of 0.8 m stops the 0.9 m disc", 0.8, 1.5, 0.1, false},
      {"a wall without a gap stops any disc", 0, 1.5, 0.0, false},
      {"points 0.25 m above the flight height block", 0, 1.75, 0.25, false},
      {"points 0.35 m above the flight height are outside the slice", 0, 1.85, 0.25, true},
      {"points 0.4 m below it too", 0, 1.1, 0.25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Passage p = across(wall(c.gap, c.z), {}, c.clearance);
    EXPECT_EQ(p.found, c.passable);
    if (c.passable) {
      expectConnected(p, 0.1);
      // Through the gap (or over empty ground): no detour round the wall's ends.
      EXPECT_LT(p.length, 8.5);
    }
  }
}

TEST(Passability, RowsOfTrunks) {
  struct Case {
    const char* what;
    double spacing, height, clearance;
    bool passable;
  };
  const Case cases[] = {
      {"1.5 m between barks lets the 1.2 m disc through", 1.8, 18, 0.25, true},
      {"1.1 m between barks stops it", 1.4, 18, 0.25, false},
      {"the 0.9 m disc passes 1.1 m", 1.4, 18, 0.1, true},
      {"trunks whose top stays below the body do not block", 1.0, 1.0, 0.25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(across({}, trunkRow(c.spacing, c.height), c.clearance).found, c.passable);
  }
}

TEST(Passability, LeaningTrunkBlocksWhereItsAxisIsAtFlightHeight) {
  // The trunk stands at (5, 5) and leans 1 m per metre along +y: at 1.5 m its axis is at y = 6.5.
  Trunk t{5, 5, 0.3, 18};
  t.lean_y = 1.0;
  PassageQuery query;
  PassageGrid grid(kArea, Terrain(), query);
  grid.blockTrunks({t});
  EXPECT_TRUE(grid.blocked(50, 65));
  EXPECT_FALSE(grid.blocked(50, 50));
}

TEST(Passability, PointsCountAboveTheLocalGround) {
  // Ground rising 0.1 m per metre along x from x = 5: at the wall it is 0 m, points at 1.5 m block;
  // lift the wall by 1 m and the ground by 1 m under it and they still do.
  TerrainSpec slope;
  slope.slope = std::atan(0.1) * 180 / M_PI;
  slope.x0 = 5;
  slope.y0 = 5;
  const Terrain ground(slope, 1, kArea);
  EXPECT_FALSE(across(wall(0, 1.5), {}, 0.25, ground).found);
  slope.x0 = -5;  // the ground at the wall is 1 m up now
  const Terrain raised(slope, 1, kArea);
  EXPECT_FALSE(across(wall(0, 2.5), {}, 0.25, raised).found);
  EXPECT_TRUE(across(wall(0, 1.5), {}, 0.25, raised).found);
}

TEST(Passability, DiagonalStepsDoNotCutCorners) {
  // A tiny disc and one point at each cell centre along the diagonal x = y: the blocked cells touch
  // only at their corners, and a path may not slip between two of them.
  std::vector<GridPoint> points;
  for (int k = 0; k < 100; ++k) {
    GridPoint p;
    p.x = p.y = float(0.05 + 0.1 * k);
    p.z = 1.5;
    points.push_back(p);
  }
  PassageQuery query;
  query.radius = 0.01;
  query.clearance = 0;
  PassageGrid grid(kArea, Terrain(), query);
  grid.blockPoints(points);
  EXPECT_TRUE(grid.blocked(30, 30));
  EXPECT_FALSE(grid.blocked(31, 30));
  EXPECT_FALSE(grid.search(1, 8, 8, 1).found);
  EXPECT_TRUE(grid.search(1, 8, 2, 9).found);
}

TEST(Passability, BlockedEndsAndEndsOutsideTheArea) {
  std::vector<GridPoint> at_start(1);
  at_start[0].x = 1.2f;
  at_start[0].y = 5;
  at_start[0].z = 1.5f;
  const Passage p = across(at_start, {}, 0.25);
  EXPECT_FALSE(p.start_free);
  EXPECT_TRUE(p.goal_free);
  EXPECT_FALSE(p.found);

  PassageGrid grid(kArea, Terrain(), PassageQuery());
  EXPECT_THROW(grid.search(-1, 5, 9, 5), std::invalid_argument);
  EXPECT_THROW(grid.search(1, 5, 9, 10.5), std::invalid_argument);
  EXPECT_THROW(PassageGrid(Area{0, 0, 0, 10}, Terrain(), PassageQuery()), std::invalid_argument);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
