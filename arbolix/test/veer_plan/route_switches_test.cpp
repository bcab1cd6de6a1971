// The goal-bearing switches: the trunk memory and grid search of the route over the trunks seen so
// far, the planning cycle that follows it, and the bearing from the newest odometry pose.
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>
#include <arbolix/veer_plan/trunk_route.h>

#include "planner_test.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace {

using arbolix::RoutePoint;
using arbolix::TrunkRoute;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

ros::Time at(double s) { return ros::Time(1000 + s); }

// A row of trunks along y at x = row_x, every `spacing` m from y_from to y_to, 0.3 m thick.
void row(TrunkRoute& route, double row_x, double y_from, double y_to, double spacing) {
  for (double y = y_from; y <= y_to + 1e-9; y += spacing) route.observe(row_x, y, 0.3, at(0));
}

TEST(TrunkRouteMemoryTest, SightingsMergeNearAKeptTrunk) {
  TrunkRoute route;
  route.observe(1.0, 0.0, 0.3, at(0));
  route.observe(1.4, 0.0, 0.4, at(1));  // 0.4 m off: the same trunk
  ASSERT_EQ(route.trunks().size(), 1u);
  EXPECT_DOUBLE_EQ(route.trunks()[0].x, 1.2);
  EXPECT_DOUBLE_EQ(route.trunks()[0].diameter, 0.35);
  EXPECT_EQ(route.trunks()[0].seen, at(1));
  route.observe(1.8, 0.0, 0.2, at(2));  // 0.6 m from the mean: a trunk of its own
  ASSERT_EQ(route.trunks().size(), 2u);

  // A sighting between two kept trunks goes to the nearer one.
  route.observe(1.45, 0.0, 0.1, at(3));
  EXPECT_EQ(route.trunks()[0].seen, at(3));
  EXPECT_EQ(route.trunks()[1].seen, at(2));

  // The mean follows the newest sightings once max_sightings have been averaged.
  TrunkRoute drifting;
  for (int i = 0; i < 200; ++i) drifting.observe(0.002 * i, 0, 0.3, at(i));
  ASSERT_EQ(drifting.trunks().size(), 1u);
  EXPECT_GT(drifting.trunks()[0].x, 0.3);
}

TEST(TrunkRouteMemoryTest, UnusableSightingsAreIgnored) {
  const double bad[][3] = {{nan, 0, 0.3}, {0, inf, 0.3}, {0, 0, nan}, {0, 0, -0.1}, {0, 0, inf}};
  for (const auto& b : bad) {
    TrunkRoute route;
    route.observe(b[0], b[1], b[2], at(0));
    EXPECT_TRUE(route.trunks().empty()) << b[0] << " " << b[1] << " " << b[2];
  }
}

TEST(TrunkRouteMemoryTest, ExpiryAndTheCap) {
  TrunkRoute route;
  route.observe(0, 0, 0.3, at(0));
  route.observe(5, 0, 0.3, at(10));
  route.observe(10, 0, 0.3, at(20));
  route.expire(at(15), 10);  // the first is 15 s old, the last from the future of 15 s
  ASSERT_EQ(route.trunks().size(), 1u);
  EXPECT_EQ(route.trunks()[0].x, 5);

  TrunkRoute full;
  for (std::size_t i = 0; i < TrunkRoute::max_trunks; ++i) {
    full.observe(static_cast<double>(i), 0, 0.3, at(static_cast<double>(i)));
  }
  full.observe(0, 10, 0.3, at(1e5));
  ASSERT_EQ(full.trunks().size(), TrunkRoute::max_trunks);
  EXPECT_EQ(full.trunks().front().x, 1);  // the one seen longest ago went
  EXPECT_EQ(full.trunks().back().y, 10);
}

// The cells a clutter square occupies: those of the world grid whose centres lie in it, the one
// holding its centre when none does; a square wider than max_clutter_side is cut to it.
TEST(TrunkRouteClutterTest, CellsOfTheSquaresOwnExtent) {
  struct Case {
    const char* what;
    double x, y, side;
    int i_lo, i_hi, j_lo, j_hi;
  };
  const Case cases[] = {
      {"a detector's 0.25 m cell", 1.02, 2.02, 0.25, 9, 10, 19, 20},
      {"below the origin", -1.02, -2.02, 0.25, -11, -10, -21, -20},
      {"a point", 1.02, 2.02, 0, 10, 10, 20, 20},
      {"narrower than a cell, no centre inside", 1.02, 2.02, 0.05, 10, 10, 20, 20},
      {"a huge square", 1.02, 2.02, 1e6, 0, 19, 10, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrunkRoute route;
    route.observeClutter(c.x, c.y, c.side, at(0));
    EXPECT_TRUE(route.trunks().empty());
    const std::size_t n = static_cast<std::size_t>((c.i_hi - c.i_lo + 1) * (c.j_hi - c.j_lo + 1));
    ASSERT_EQ(route.clutter().size(), n);
    for (const auto& [key, cell] : route.clutter()) {
      EXPECT_EQ(key, TrunkRoute::clutterKey(cell.i, cell.j));
      EXPECT_GE(cell.i, c.i_lo);
      EXPECT_LE(cell.i, c.i_hi);
      EXPECT_GE(cell.j, c.j_lo);
      EXPECT_LE(cell.j, c.j_hi);
    }
  }
  const double bad[][3] = {{nan, 0, 0.25}, {0, inf, 0.25}, {0, 0, nan},    {0, 0, -0.1},
                           {0, 0, inf},    {2e8, 0, 0.25}, {0, -2e8, 0.25}};
  for (const auto& b : bad) {
    TrunkRoute route;
    route.observeClutter(b[0], b[1], b[2], at(0));
    EXPECT_TRUE(route.clutter().empty()) << b[0] << " " << b[1] << " " << b[2];
  }
}

// Squares side by side stay side by side (nothing is averaged), a square seen again refreshes its
// cells, and cells expire with the trunks, the oldest sighting's first when the grid is full.
TEST(TrunkRouteClutterTest, KeptApartRefreshedAndExpired) {
  TrunkRoute route;
  route.observeClutter(1.02, 2.02, 0.25, at(0));
  route.observeClutter(1.27, 2.02, 0.25, at(10));  // the next detector cell along x
  route.observeClutter(1.27, 2.02, 0.25, at(12));  // seen again
  route.observeClutter(8.02, 2.02, 0.25, at(20));
  ASSERT_EQ(route.clutter().size(), 4u + 6u + 4u);  // i 9-10, 11-13 and 79-80, j 19-20
  EXPECT_EQ(route.clutter().at(TrunkRoute::clutterKey(12, 19)).seen, at(12));
  route.observe(0, 0, 0.3, at(0));
  route.expire(at(15), 10);  // the first square and the trunk are 15 s old, the last from later
  ASSERT_EQ(route.clutter().size(), 6u);
  EXPECT_TRUE(route.trunks().empty());
  for (const auto& entry : route.clutter()) EXPECT_EQ(entry.second.seen, at(12));
  route.clear();
  EXPECT_TRUE(route.clutter().empty());

  // Squares of 2 m hold 400 cells each: the grid overflows at the 164th.
  TrunkRoute full;
  const int squares = static_cast<int>(TrunkRoute::max_clutter_cells / 400) + 1;
  for (int k = 0; k < squares; ++k) full.observeClutter(3.0 * k, 0, 2, at(k));
  EXPECT_LE(full.clutter().size(), TrunkRoute::max_clutter_cells);
  EXPECT_EQ(full.clutter().count(TrunkRoute::clutterKey(0, 0)), 0u);   // the first square's
  EXPECT_EQ(full.clutter().count(TrunkRoute::clutterKey(30, 0)), 1u);  // the second's
  EXPECT_EQ(full.clutter().count(TrunkRoute::clutterKey(30 * (squares - 1), 0)), 1u);
}

// A wall of detector cells across the way with a 3 m gap: the route heads for the gap and crosses
// the wall in it, with no trunk kept at all; a wall without a gap is crossed as a row of trunks is.
TEST(TrunkRouteClutterTest, AWallOfCellsIsPassedThroughItsGap) {
  for (const double gap_y : {3.0, -3.0}) {
    SCOPED_TRACE(gap_y);
    TrunkRoute route;
    for (double y = -20.125; y <= 20; y += 0.25) {
      if (std::fabs(y - gap_y) > 1.5) route.observeClutter(3.125, y, 0.25, at(0));
    }
    const std::optional<RoutePoint> w = route.waypoint({0, 0}, {10, 0}, 0.6, 2);
    ASSERT_TRUE(w);
    EXPECT_GT(gap_y * w->y, 0.3);
    RoutePoint p{0, 0};
    for (int i = 0; i < 40 && p.x < 3; ++i) {
      const std::optional<RoutePoint> next = route.waypoint(p, {10, 0}, 0.6, 0.5);
      ASSERT_TRUE(next);
      if (next->x >= 3) {
        EXPECT_NEAR(p.y + (next->y - p.y) * (3 - p.x) / (next->x - p.x), gap_y, 0.5);
      }
      p = *next;
    }
    EXPECT_GE(p.x, 3);
  }
  TrunkRoute closed;
  for (double y = -30.125; y <= 30; y += 0.25) closed.observeClutter(3.125, y, 0.25, at(0));
  const std::optional<RoutePoint> w = closed.waypoint({0, 0}, {10, 0}, 0.6, 2);
  ASSERT_TRUE(w);
  EXPECT_GT(w->x, 1.5);
}

struct WaypointCase {
  const char* what;
  RoutePoint from, goal;
  bool found;
};

TEST(TrunkRouteSearchTest, NoWaypointWithoutAWay) {
  TrunkRoute empty;
  EXPECT_FALSE(empty.waypoint({0, 0}, {20, 0}, 0.6, 2));
  TrunkRoute route;
  route.observe(10, 5, 0.3, at(0));
  const WaypointCase cases[] = {
      {"a goal nearer than the point ahead", {0, 0}, {1.5, 0}, false},
      {"non-finite start", {nan, 0}, {20, 0}, false},
      {"non-finite goal", {0, 0}, {20, inf}, false},
      {"a goal beyond the point ahead", {0, 0}, {20, 0}, true},
      {"a goal far beyond the grid's reach", {0, 0}, {1e4, 0}, true},
  };
  for (const WaypointCase& c : cases) {
    EXPECT_EQ(route.waypoint(c.from, c.goal, 0.6, 2).has_value(), c.found) << c.what;
  }
  EXPECT_FALSE(route.waypoint({0, 0}, {20, 0}, nan, 2));
}

// Trunks far outside the grid or wider than it, and a previous path on another grid, cost nothing
// but their cells (the planner's markers may lie anywhere a finite float can).
TEST(TrunkRouteSearchTest, FarAndHugeTrunks) {
  TrunkRoute route;
  route.observe(5e9, 0, 0.3, at(0));
  route.observe(0, -5e9, 0.3, at(0));
  ASSERT_TRUE(route.waypoint({0, 0}, {10, 0}, 0.6, 2));
  route.observe(5, 30, 1e9, at(0));  // covers the whole grid
  const std::optional<RoutePoint> w = route.waypoint({1e4, 1e4}, {1e4 + 10, 1e4}, 0.6, 2);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->x, 1e4 + 2, 0.2);
}

TEST(TrunkRouteSearchTest, AFreeLineIsFollowed) {
  TrunkRoute route;
  route.observe(10, 5, 0.3, at(0));  // far off the line
  for (const RoutePoint goal : {RoutePoint{20, 0}, RoutePoint{1e4, 0}, RoutePoint{-14, -14}}) {
    const std::optional<RoutePoint> w = route.waypoint({0, 0}, goal, 0.6, 2);
    ASSERT_TRUE(w);
    EXPECT_NEAR(std::hypot(w->x, w->y), 2.0, 1e-9);
    const double bearing = std::atan2(goal.y, goal.x);
    // Within the grid's quantisation of the line.
    EXPECT_NEAR(std::atan2(w->y, w->x), bearing, 0.1) << goal.x << " " << goal.y;
  }
}

struct RowCase {
  const char* what;
  double gap_y;    // centre of a gap in a row across the way
  double spacing;  // of the trunks beside the gap
  int side;        // sign of the first waypoint's y: toward the gap (0: straight on, 2: either)
};

// A row at x = 3 across the line from (0, 0) to (10, 0): the first waypoint heads for the gap,
// not along the row nor straight at it, and the route crosses the row in the gap.
TEST(TrunkRouteSearchTest, ARowIsPassedThroughAGap) {
  const RowCase cases[] = {
      // Stems 1 m apart, 0.3 m thick, 0.6 m kept: a closed wall but for a 3 m gap.
      {"gap to the left", 3.0, 1.0, 1},
      {"gap to the right", -3.0, 1.0, -1},
      {"gap on the line", 0.0, 1.0, 0},
      // Stems 2.1 m apart, one on the line: 0.6 m of free width between the zones of two of them.
      {"stems 2.1 m apart", 1.05, 2.1, 2},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    TrunkRoute route;
    const double half_gap = c.spacing == 2.1 ? 1.05 : 1.5;
    row(route, 3, c.gap_y + half_gap, c.gap_y + half_gap + 20 * c.spacing, c.spacing);
    row(route, 3, c.gap_y - half_gap - 20 * c.spacing, c.gap_y - half_gap, c.spacing);
    const std::optional<RoutePoint> w = route.waypoint({0, 0}, {10, 0}, 0.6, 2);
    ASSERT_TRUE(w);
    EXPECT_NEAR(std::hypot(w->x, w->y), 2.0, 1e-9);
    if (c.side == 0) {
      EXPECT_NEAR(w->y, 0, 0.25);
    } else if (c.side == 2) {
      EXPECT_GT(std::fabs(w->y), 0.3);
    } else {
      EXPECT_GT(c.side * w->y, 0.3);
    }
    // Waypoint after waypoint, 0.5 m apart: where the way crosses the row.
    RoutePoint p{0, 0};
    for (int i = 0; i < 40 && p.x < 3; ++i) {
      const std::optional<RoutePoint> next = route.waypoint(p, {10, 0}, 0.6, 0.5);
      ASSERT_TRUE(next);
      if (next->x >= 3) {
        const double y = p.y + (next->y - p.y) * (3 - p.x) / (next->x - p.x);
        const double gap = c.side == 2 ? (y > 0 ? 1.05 : -1.05) : c.gap_y;
        EXPECT_NEAR(y, gap, 0.3);
      }
      p = *next;
    }
    EXPECT_GE(p.x, 3);
  }
}

// Two gaps of a row at the same distance: the one taken before is kept when the vehicle drifts a
// little nearer the other, where a route without that memory flips.
TEST(TrunkRouteSearchTest, ThePreviousWayIsKept) {
  TrunkRoute route;
  row(route, 3, 4.5, 20, 1.0);
  row(route, 3, -1.5, 1.5, 1.0);
  row(route, 3, -20, -4.5, 1.0);
  const std::optional<RoutePoint> first = route.waypoint({0, 0.4}, {10, 0}, 0.6, 2);
  ASSERT_TRUE(first);
  EXPECT_GT(first->y, 0.4);
  ASSERT_FALSE(route.path().empty());
  TrunkRoute fresh = route;
  fresh.clear();
  row(fresh, 3, 4.5, 20, 1.0);
  row(fresh, 3, -1.5, 1.5, 1.0);
  row(fresh, 3, -20, -4.5, 1.0);
  const std::optional<RoutePoint> kept = route.waypoint({0, -0.4}, {10, 0}, 0.6, 2);
  const std::optional<RoutePoint> flipped = fresh.waypoint({0, -0.4}, {10, 0}, 0.6, 2);
  ASSERT_TRUE(kept && flipped);
  EXPECT_GT(kept->y, -0.4);
  EXPECT_LT(flipped->y, -0.4);
}

TEST(TrunkRouteSearchTest, AClosedWallIsCrossedWhereItIsThinnest) {
  // A wall of trunks with no gap: the route crosses it (every way does), from a start inside a
  // trunk's kept zone as well.
  TrunkRoute route;
  row(route, 3, -30, 30, 0.5);
  for (const RoutePoint from : {RoutePoint{0, 0}, RoutePoint{2.5, 0}}) {
    const std::optional<RoutePoint> w = route.waypoint(from, {10, 0}, 0.6, 2);
    ASSERT_TRUE(w);
    EXPECT_GT(w->x, from.x + 1.5);
  }
}

// With cells near the obstacles closed: a wall with no gap gives no waypoint; a wall with a gap
// narrower than twice the closed distance neither, a wider one is passed through; a start inside
// the closed distance still finds its way out, and a goal in a crown is still reached.
TEST(TrunkRouteSearchTest, ImpassableCells) {
  struct Case {
    const char* what;
    double gap;  // metres of bark to bark in the wall at y = 0 (0: none)
    RoutePoint from;
    bool found;
  };
  const Case cases[] = {
      {"no gap", 0, {0, 0}, false},
      {"a gap of 1.0 m, 0.6 m closed each side", 1.0, {0, 0}, false},
      {"a gap of 1.8 m", 1.8, {0, 0}, true},
      {"a gap of 1.8 m, the start 0.3 m from a trunk's bark", 1.8, {2.55, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrunkRoute route;
    // Trunks 0.3 m thick along x = 3 every 0.6 m (farther apart than sightings of one trunk) out
    // from the gap centred on y = 0.
    const double first = c.gap > 0 ? (c.gap + 0.3) / 2 : 0;
    for (double y = first; y <= 30; y += 0.6) {
      route.observe(3, y, 0.3, at(0));
      if (y > 0) route.observe(3, -y, 0.3, at(0));
    }
    const std::optional<RoutePoint> w = route.waypoint(c.from, {10, 0}, 0.8, 2, 0.6);
    EXPECT_EQ(w.has_value(), c.found);
    if (c.found && c.gap > 0) {
      // The path crosses the wall through the gap.
      bool through = false;
      for (const RoutePoint& p : route.path()) {
        if (std::fabs(p.x - 3) < 0.1) through = through || std::fabs(p.y) < c.gap / 2;
      }
      EXPECT_TRUE(through);
    }
  }
  // A goal 0.2 m from a trunk's bark, inside the closed distance.
  TrunkRoute route;
  route.observe(5, 0, 0.3, at(0));
  const std::optional<RoutePoint> w = route.waypoint({0, 0}, {5.35, 0}, 0.8, 2, 0.6);
  ASSERT_TRUE(w);
  ASSERT_FALSE(route.path().empty());
  EXPECT_NEAR(route.path().back().x, 5.35, 0.15);
}

// A path found round a trunk is held while the vehicle keeps to it and its next metres stay
// clear; a new trunk on it, a vehicle off it or a path nearly flown let it go.
TEST(TrunkRouteSearchTest, KeepPath) {
  struct Case {
    const char* what;
    RoutePoint vehicle;
    std::optional<RoutePoint> new_trunk;
    bool kept;
  };
  const Case cases[] = {
      {"on the path, clear", {1, 0}, std::nullopt, true},
      {"1 m off the path", {1, 1}, std::nullopt, false},
      {"a trunk on the path 3 m ahead", {1, 0}, RoutePoint{4, 0}, false},
      {"a trunk on the path beyond the 6 m checked", {1, 0}, RoutePoint{8.5, 0}, true},
      {"less than 2 m of path left", {9.2, 0}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrunkRoute route;
    route.observe(5, 4, 0.3, at(0));  // far from the straight way: the path runs along y = 0
    ASSERT_TRUE(route.waypoint({0, 0}, {10, 0}, 0.8, 2, 0.6));
    const std::size_t before = route.path().size();
    if (c.new_trunk) route.observe(c.new_trunk->x, c.new_trunk->y, 0.3, at(1));
    EXPECT_EQ(route.keepPath(c.vehicle, 0.6, 6.0, 2.0), c.kept);
    if (c.kept) {
      EXPECT_LT(route.path().size(), before);
      EXPECT_GT(route.path().front().x, c.vehicle.x);
      EXPECT_NEAR(route.path().back().x, 10, 0.2);
    } else {
      EXPECT_EQ(route.path().size(), before);
    }
  }
}

nav_msgs::Odometry odometry(double x, double y) {
  nav_msgs::Odometry odo;
  odo.pose.pose.position.x = x;
  odo.pose.pose.position.y = y;
  odo.pose.pose.position.z = 2;
  odo.pose.pose.orientation.w = 1;
  return odo;
}

void flyTo(arbolix::Planner& p, float x, float y) {
  mav_manager::Vec4Request req;
  mav_manager::Vec4Response res;
  req.goal = {x, y, 2, 0};
  p.goToPositionService(req, res);
  arbolix::goOnRequest on;
  arbolix::goOnResponse answer;
  on.isOn = 1;
  p.goOnService(on, answer);
}

// The forest profile's histogram with the route and its legs on.
arbolix::PlannerSettings routeLegSettings() {
  arbolix::PlannerSettings s = forestHistogram();
  s.trunk_route = true;
  s.route_legs = true;
  return s;
}

using RoutePlannerTest = PlannerTest;

// A row 6 m ahead (beyond the 4 m lookahead, so the histogram sees nothing of it) with its gap at
// y = 3: with the route the cycle heads for the gap and the leg ends at the route's point, with no
// turn to the goal's yaw; without it the cycle heads straight for the goal.
TEST_F(RoutePlannerTest, TheCycleFollowsTheRoute) {
  visualization_msgs::MarkerArray mesh;
  for (double y = 4.5; y <= 20; y += 1) mesh.markers.push_back(trunk(6, y));
  for (double y = 1.5; y >= -20; y -= 1) mesh.markers.push_back(trunk(6, y));
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "trunk_route on" : "trunk_route off");
    arbolix::PlannerSettings s = forestHistogram();
    s.trunk_route = on;
    arbolix::Planner p(s);
    startAtOrigin(p, 12, 0);
    const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now());
    ASSERT_TRUE(out);
    EXPECT_EQ(p.state().on_route, on);
    EXPECT_EQ(p.state().is_avoiding_collision, 0);
    const auto& points = out->tracker_call.request.trajectory_msg.points;
    ASSERT_FALSE(points.empty());
    if (on) {
      EXPECT_GT(p.state().dir, 10.0f);
      EXPECT_LT(p.state().dir, 90.0f);
      EXPECT_EQ(p.state().route.trunks().size(), mesh.markers.size());
      // The leg ends within one 0.1 m step of the route's point, heading along the leg.
      EXPECT_NEAR(points.back().x, p.state().route_point.x, 0.1);
      EXPECT_NEAR(points.back().y, p.state().route_point.y, 0.1);
      EXPECT_NEAR(points.back().yaw, arbolix::toRadians(p.state().dir), 0.01);
    } else {
      EXPECT_EQ(p.state().dir, 0.0f);
      EXPECT_TRUE(p.state().route.trunks().empty());
      EXPECT_NEAR(points.back().x, 12, 0.1);
    }
  }
}

visualization_msgs::Marker clutterCell(double x, double y) {
  visualization_msgs::Marker m;
  m.ns = "clutter";
  m.type = visualization_msgs::Marker::CUBE;
  m.action = visualization_msgs::Marker::ADD;
  m.pose.position.x = x;
  m.pose.position.y = y;
  m.scale.x = m.scale.y = 0.25 * std::sqrt(2.0);  // a 0.25 m cell's diagonal, as the detector's
  return m;
}

// A row 6 m ahead with gaps at y = 3 and y = -4: the route heads for the nearer gap; clutter cells
// elsewhere leave the cycle exactly as with the trunks alone; clutter cells across the gap at
// y = 3 send it to the other one. Clutter never becomes a kept trunk.
TEST_F(RoutePlannerTest, ClutterBesideTheTrunks) {
  visualization_msgs::MarkerArray trunks;
  for (double y = 4.5; y <= 20; y += 1) trunks.markers.push_back(trunk(6, y));
  for (double y = 1.5; y >= -2.5; y -= 1) trunks.markers.push_back(trunk(6, y));
  for (double y = -5.5; y >= -20; y -= 1) trunks.markers.push_back(trunk(6, y));
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> cells;  // clutter, relative to the vehicle
    bool to_left;                                  // the heading toward +y
    bool as_trunks_alone;                          // the very heading and point of trunks alone
  };
  std::vector<std::pair<double, double>> far, across_gap;
  for (double y = 0; y < 2; y += 0.25) far.emplace_back(40, 40 + y);
  for (double y = 1.5; y <= 4.5; y += 0.25) across_gap.emplace_back(6, y);
  const Case cases[] = {
      {"trunks alone", {}, true, true},
      {"clutter off the grid", far, true, true},
      {"clutter across the nearer gap", across_gap, false, false},
  };
  float alone_dir = 0;
  arbolix::point alone_point{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    visualization_msgs::MarkerArray mesh = trunks;
    for (const auto& [x, y] : c.cells) mesh.markers.push_back(clutterCell(x, y));
    arbolix::PlannerSettings s = forestHistogram();
    s.trunk_route = true;
    arbolix::Planner p(s);
    startAtOrigin(p, 12, 0);
    ASSERT_TRUE(p.planningCycle(mesh, now()));
    ASSERT_TRUE(p.state().on_route);
    EXPECT_EQ(p.state().route.trunks().size(), trunks.markers.size());
    EXPECT_EQ(p.state().route.clutter().empty(), c.cells.empty());
    const float dir = p.state().dir;
    if (c.to_left) {
      EXPECT_GT(dir, 10.0f);
      EXPECT_LT(dir, 90.0f);
    } else {
      EXPECT_GT(dir, 270.0f);
      EXPECT_LT(dir, 350.0f);
    }
    if (c.cells.empty()) {
      alone_dir = dir;
      alone_point = p.state().route_point;
      // The heading and point of the route before clutter was kept apart, to the last bit.
      EXPECT_EQ(dir, 29.9968472f);
      EXPECT_EQ(alone_point.x, 1.73237121f);
      EXPECT_EQ(alone_point.y, 0.999444902f);
    }
    if (c.as_trunks_alone) {
      EXPECT_EQ(dir, alone_dir);
      EXPECT_EQ(p.state().route_point.x, alone_point.x);
      EXPECT_EQ(p.state().route_point.y, alone_point.y);
    }
  }
}

// Odometry that moved since the previous cycle: the bearing to the goal from the pose that cycle
// stored, or with newest_pose_bearing from the newest pose.
TEST_F(RoutePlannerTest, NewestPoseBearing) {
  struct Case {
    bool newest;
    float dir;
  };
  const Case cases[] = {{false, arbolix::getAngle(10, 0)}, {true, arbolix::getAngle(10, -5)}};
  for (const Case& c : cases) {
    arbolix::PlannerSettings s = forestHistogram();
    s.newest_pose_bearing = c.newest;
    arbolix::Planner p(s);
    flyTo(p, 10, 0);
    p.state().start_point = arbolix::set_point(0, 0, 2, 0);
    p.odom2(odometry(0, 5));
    ASSERT_TRUE(p.planningCycle({}, now()));
    EXPECT_EQ(p.state().dir, c.dir) << c.newest;
    EXPECT_EQ(p.state().start_point.y, 5.0f);
  }
}

// Metres from (x, y) to the nearest bark of the 0.3 m trunks of `mesh` (positions relative to a
// vehicle at the origin).
double barkClearance(const visualization_msgs::MarkerArray& mesh, double x, double y) {
  double nearest = inf;
  for (const auto& m : mesh.markers) {
    nearest = std::min(nearest, std::hypot(m.pose.position.x - x, m.pose.position.y - y) - 0.15);
  }
  return nearest;
}

// With route_legs the moving states fly the route's path itself: every point the clearance from
// every kept trunk (or no nearer than where the vehicle starts), 0.1 m apart, the yaw turning by
// at most one turn step per point; where the path cannot be followed clear, or without a route,
// the histogram's legs as before.
TEST_F(RoutePlannerTest, RouteLegs) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> trunks;  // relative to the vehicle at the origin
    bool flies_route;
    double end_y_min;        // the leg's last point at least this far toward +y (the gap)
    double clearance;        // the clearance the way was found at
    double narrowing = 0.2;  // route_leg_narrowing
  };
  std::vector<std::pair<double, double>> gap_row, narrow_row, tight, boxed;
  // A row 2 m ahead, its gap between y = 1.5 and 4.5.
  for (double y = 4.5; y <= 20; y += 1) gap_row.emplace_back(2, y);
  for (double y = 1.5; y >= -20; y -= 1) gap_row.emplace_back(2, y);
  // A row 1.5 m ahead, its only gap 1.1 m from bark to bark round y = 1: too narrow for the
  // profile's 0.6 m on both sides, wide enough for 0.5 m.
  for (double y = 1.7; y <= 20; y += 0.6) narrow_row.emplace_back(1.5, y);
  for (double y = 0.3; y >= -20; y -= 0.6) narrow_row.emplace_back(1.5, y);
  // A trunk 0.5 m ahead, its bark 0.35 m from the vehicle, the goal behind it.
  tight.emplace_back(0.5, 0.0);
  // Trunks all round at 0.55 m: no step keeps its distance.
  for (int k = 0; k < 12; ++k)
    boxed.emplace_back(0.7 * std::cos(k * 0.5236), 0.7 * std::sin(k * 0.5236));
  const Case cases[] = {
      {"a row with a gap ahead", gap_row, true, 1.0, 0.6},
      {"a row with a narrow gap ahead", narrow_row, true, 0.5, 0.5},
      {"the narrow gap, 0.1 m narrower at most", narrow_row, true, 0.5, 0.5, 0.1},
      {"the narrow gap, 0.05 m narrower at most: one short step", narrow_row, true, 0.5, 0.55,
       0.05},
      {"the narrow gap, 0.02 m narrower at most", narrow_row, false, -inf, 0.6, 0.02},
      {"the narrow gap, no narrower way", narrow_row, false, -inf, 0.6, 0.0},
      {"a trunk close ahead", tight, true, -inf, 0.6},
      {"no way out", boxed, false, -inf, 0.6},
      {"nothing seen", {}, false, -inf, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    visualization_msgs::MarkerArray mesh;
    for (const auto& [x, y] : c.trunks) mesh.markers.push_back(trunk(x, y));
    arbolix::PlannerSettings s = routeLegSettings();
    s.route_leg_narrowing = c.narrowing;
    arbolix::Planner p(s);
    startAtOrigin(p, 12, 0);
    const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now());
    ASSERT_TRUE(out);
    EXPECT_EQ(p.state().flew_route, c.flies_route);
    if (c.flies_route) {
      EXPECT_NEAR(p.state().route_clearance, c.clearance, 1e-9);
    }
    const auto& points = out->tracker_call.request.trajectory_msg.points;
    ASSERT_FALSE(points.empty());
    if (!c.flies_route) continue;
    const double start_clearance = barkClearance(mesh, 0, 0);
    double x = 0, y = 0, yaw = 0;
    for (const auto& q : points) {
      EXPECT_GE(barkClearance(mesh, q.x, q.y),
                std::min(c.clearance - arbolix::route_leg_slack, start_clearance - 0.02) - 1e-4);
      EXPECT_NEAR(std::hypot(q.x - x, q.y - y), 0.1, 1e-3);
      EXPECT_LE(std::fabs(std::remainder(q.yaw - yaw, 2 * M_PI)), arbolix::angle_velocity + 1e-5);
      x = q.x;
      y = q.y;
      yaw = q.yaw;
    }
    EXPECT_GE(points.back().y, c.end_y_min);
    EXPECT_GT(std::hypot(points.back().x, points.back().y), 1.0);  // it does go on
  }
}

}  // namespace

namespace {

// A goal nearer than trunk_route_ahead with a trunk straight between: the leg sets off round
// the trunk, its clearance kept, instead of being cut before it.
TEST_F(RoutePlannerTest, RouteLegsRoundATrunkBeforeANearGoal) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(trunk(0.9, 0));
  const arbolix::PlannerSettings s = routeLegSettings();
  arbolix::Planner p(s);
  startAtOrigin(p, 1.9f, 0);
  const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now());
  ASSERT_TRUE(out);
  EXPECT_TRUE(p.state().flew_route);
  const auto& points = out->tracker_call.request.trajectory_msg.points;
  ASSERT_GT(points.size(), 10u);
  for (const auto& q : points) {
    EXPECT_GE(barkClearance(mesh, q.x, q.y), s.route_leg_clearance - arbolix::route_leg_slack);
  }
  double aside = 0;
  for (const auto& q : points) aside = std::max(aside, std::fabs(static_cast<double>(q.y)));
  EXPECT_GT(aside, 0.7);
}

}  // namespace

namespace {

// Route legs plan nothing before the first odometry pose (a leg from the origin would carry the
// vehicle there); the standard cycle plans from the origin as it always has.
TEST_F(RoutePlannerTest, RouteLegsWaitForTheFirstPose) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(trunk(3, 1));
  for (const bool route_legs : {false, true}) {
    SCOPED_TRACE(route_legs ? "route legs" : "histogram legs");
    arbolix::PlannerSettings s = forestHistogram();
    s.trunk_route = route_legs;
    s.route_legs = route_legs;
    arbolix::Planner p(s);
    flyTo(p, 12, 0);
    EXPECT_EQ(p.planningCycle(mesh, now()).has_value(), !route_legs);
    p.odom2(odometry(20, 5));
    const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now());
    ASSERT_TRUE(out);
    if (route_legs) {
      const auto& points = out->tracker_call.request.trajectory_msg.points;
      ASSERT_FALSE(points.empty());
      EXPECT_NEAR(points.front().x, 20, 0.3);
      EXPECT_NEAR(points.front().y, 5, 0.3);
    }
  }
}

}  // namespace

namespace {

// A ring of trunks round the vehicle whose only gap (1.2 m of bark to bark) the histogram's
// reserved discs close: the histogram has no free heading and says so, unless a route leg
// flies the cycle through the gap.
TEST_F(RoutePlannerTest, NoFreeHeadingIsNoErrorWhileARouteLegFlies) {
  const double gap_half = 35.2 * M_PI / 180;  // the gap's two trunks, 1.5 m apart, at 1.3 m
  visualization_msgs::MarkerArray mesh;
  for (double a = gap_half; a < 2 * M_PI - gap_half + 1e-9; a += 20 * M_PI / 180) {
    mesh.markers.push_back(trunk(1.3 * std::cos(a), 1.3 * std::sin(a)));
  }
  mesh.markers.push_back(trunk(1.3 * std::cos(gap_half), -1.3 * std::sin(gap_half)));
  for (const bool route_legs : {false, true}) {
    SCOPED_TRACE(route_legs ? "route legs" : "histogram legs");
    arbolix::Planner p(route_legs ? routeLegSettings() : forestHistogram());
    startAtOrigin(p, 12, 0);
    LogCapture log;
    ASSERT_TRUE(p.planningCycle(mesh, now()));
    EXPECT_EQ(p.state().flew_route, route_legs);
    const int errors =
        log.count("I do not have any free direction!!!", ros::console::levels::Error);
    if (route_legs) {
      EXPECT_EQ(errors, 0);
    } else {
      EXPECT_GT(errors, 0);
    }
  }
}

}  // namespace

namespace {

// The short list a route leg reads its clearances from gives clearance()'s very value at every
// point within its radius: random stands of trunks and clutter, random points.
TEST(TrunkRouteClearanceTest, NearClearanceIsTheClearance) {
  std::mt19937 rng(20270104);
  std::uniform_real_distribution<double> coordinate(-6, 6), diameter(0.05, 0.6), unit(0, 1);
  for (int stand = 0; stand < 40; ++stand) {
    TrunkRoute route;
    for (int k = 0; k < 60; ++k)
      route.observe(coordinate(rng), coordinate(rng), diameter(rng), at(0));
    for (int k = 0; k < 200; ++k) {
      route.observeClutter(coordinate(rng), coordinate(rng), 0.1 + 0.3 * unit(rng), at(0));
    }
    const RoutePoint centre{coordinate(rng) / 2, coordinate(rng) / 2};
    for (const double within : {0.5, 0.7, 5.0}) {
      const TrunkRoute::NearClearance near = route.nearClearance(centre, 2.1, within);
      for (int k = 0; k < 200; ++k) {
        const double r = 2.1 * std::sqrt(unit(rng)), a = 2 * M_PI * unit(rng);
        const RoutePoint p{centre.x + r * std::cos(a), centre.y + r * std::sin(a)};
        ASSERT_EQ(near.at(p), route.clearance(p, within)) << stand << " " << within << " " << k;
      }
    }
  }
}

}  // namespace
