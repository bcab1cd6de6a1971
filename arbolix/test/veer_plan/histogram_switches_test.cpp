// The histogram's switches: sector width, extent rules and lookahead radius, the marker memory
// and the nearest-heading choice, on small fixtures.
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include "planner_test.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace {

using arbolix::PlannerSettings;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::set<int> blocked(const std::vector<int>& cv) {
  std::set<int> out;
  for (std::size_t i = 0; i < cv.size(); ++i) {
    if (cv[i] > 0) out.insert(static_cast<int>(i));
  }
  return out;
}

std::set<int> range(int from, int to) {  // from .. to, wrapping at 36
  std::set<int> out;
  for (int i = from;; i = (i + 1) % 36) {
    out.insert(i);
    if (i == to) break;
  }
  return out;
}

visualization_msgs::Marker obstacle(double x, double y, double diameter) {
  visualization_msgs::Marker m;
  m.action = visualization_msgs::Marker::ADD;
  m.pose.position.x = x;
  m.pose.position.y = y;
  m.scale.x = diameter;
  return m;
}

TEST(ProfileTest, ForestProfileAndTheStandardDefaults) {
  const PlannerSettings designed;
  EXPECT_TRUE(arbolix::designedExtent(designed));
  EXPECT_FALSE(designed.continuous_legs || designed.predict_leg_start || designed.exact_extent);
  EXPECT_EQ(designed.histogram_mode, arbolix::HistogramMode::window);
  EXPECT_EQ(designed.heading_choice, arbolix::HeadingChoice::designed);
  EXPECT_EQ(designed.no_free_fallback, arbolix::NoFreeFallback::designed);
  EXPECT_EQ(designed.trajectory_yaw_offset, 0.52);
  EXPECT_TRUE(designed.world_frame.empty());
  EXPECT_EQ(arbolix::Planner(designed).state().cv.size(), 12u);

  const PlannerSettings forest = arbolix::forestProfile();
  EXPECT_FALSE(arbolix::designedExtent(forest));
  EXPECT_TRUE(forest.continuous_legs && forest.exact_extent);
  EXPECT_TRUE(forest.predict_leg_start);
  EXPECT_TRUE(forest.exact_legs);
  EXPECT_FALSE(designed.exact_legs);
  EXPECT_EQ(forest.histogram_mode, arbolix::HistogramMode::memory);
  EXPECT_EQ(forest.marker_memory, 1.0);
  EXPECT_EQ(forest.lookahead_radius, 4.0);
  EXPECT_EQ(forest.sector_deg, 5);
  EXPECT_EQ(forest.reserved_diameter, 1.2f);
  EXPECT_EQ(forest.heading_choice, arbolix::HeadingChoice::valley);
  EXPECT_EQ(forest.heading_hysteresis_deg, 20.0);
  EXPECT_EQ(forest.valley_margin_deg, 10.0);
  EXPECT_EQ(forest.avoidance_latch, arbolix::AvoidanceLatch::designed);
  EXPECT_EQ(forest.cruise_speed, 1.0);
  EXPECT_TRUE(forest.trunk_route && forest.route_legs);
  EXPECT_FALSE(designed.trunk_route || designed.route_legs);
  EXPECT_EQ(forest.route_leg_clearance, 0.7);
  EXPECT_EQ(designed.cruise_speed, 0.5);
  EXPECT_EQ(forest.no_free_fallback, arbolix::NoFreeFallback::backoff);
  EXPECT_EQ(forest.backoff_distance, 1.0);
  EXPECT_EQ(forest.trajectory_yaw_offset, 0.0);
  EXPECT_EQ(arbolix::Planner(forest).state().cv.size(), 72u);
}

TEST(SectorTest, ThirtyDegreesIsTheStandardIndex) {
  for (float a = -400.0f; a <= 800.0f; a += 0.25f) {
    ASSERT_EQ(arbolix::sectorOf(a, 30), arbolix::getIndex(a)) << a;
  }
  EXPECT_EQ(arbolix::sectorOf(std::numeric_limits<float>::quiet_NaN(), 30), 0);
}

struct SectorCase {
  float angle;
  int sector;
};

TEST(SectorTest, TenDegreeSectors) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  const SectorCase cases[] = {
      {0.0f, 0},   {5.0f, 0},    {5.01f, 1}, {15.0f, 1},  {355.0f, 35},
      {355.5f, 0}, {-5.0f, 35},  {-4.9f, 0}, {725.0f, 0}, {-725.0f, 35},
      {359.9f, 0}, {180.0f, 18}, {fnan, 0},  {finf, 0},   {-finf, 0},
  };
  for (const SectorCase& c : cases) {
    EXPECT_EQ(arbolix::sectorOf(c.angle, 10), c.sector) << c.angle;
  }
  EXPECT_EQ(arbolix::sectorCount(10), 36);
  EXPECT_EQ(arbolix::sectorCentre(35, 10), 350.0f);
}

struct ExtentCase {
  const char* what;
  double x, y, diameter;
  std::set<int> sectors;
};

TEST(ExtentTest, ExactExtentsWithinTheLookaheadRadius) {
  PlannerSettings s = tenDegreeSwitches();
  const ExtentCase cases[] = {
      // r = 1.0 at 3 m: +- asin(1 / 3), 19.5 degrees.
      {"trunk ahead", 3, 0, 0.5, range(34, 2)},
      // Bearing 90, +- 19.5: 70.5 .. 109.5.
      {"trunk to the left", 0, 3, 0.5, range(7, 11)},
      {"inside its own radius blocks a half turn", 0.5, 0, 0.5, range(27, 9)},
      {"exactly at the radius", 4, 0, 0.5, range(35, 1)},
      {"beyond the radius blocks nothing", 4.01, 0, 0.5, {}},
      {"non-finite position", nan, 1, 0.5, {}},
      {"infinite position", inf, 0, 0.5, {}},
      {"non-finite diameter", 2, 0, nan, {}},
  };
  for (const ExtentCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> cv(36, 0);
    const float d = arbolix::addObstacleExtent(cv, s, c.x, c.y, c.diameter);
    EXPECT_EQ(blocked(cv), c.sectors);
    if (std::isfinite(c.x)) {
      EXPECT_FLOAT_EQ(d, static_cast<float>(std::hypot(c.x, c.y)));
    }
  }

  // The radius off, every distance counts; the standard occupation angle on 10-degree sectors:
  // 2 atan(2 / 12) = 18.9 degrees around bearing 0 at 6 m.
  s.lookahead_radius = 0;
  s.exact_extent = false;
  std::vector<int> cv(36, 0);
  arbolix::addObstacleExtent(cv, s, 6, 0, 0.5);
  EXPECT_EQ(blocked(cv), range(35, 1));
}

// A smaller reserved diameter narrows every extent: r = (0.5 + 0.5) / 2 at 3 m is +- 9.6 degrees
// instead of +- 19.5 with the standard 1.5 m.
TEST(ExtentTest, ReservedDiameterSetsTheMargin) {
  PlannerSettings s = tenDegreeSwitches();
  EXPECT_EQ(s.reserved_diameter, arbolix::reserved_diameter);
  s.reserved_diameter = 0.5f;
  std::vector<int> cv(36, 0);
  arbolix::addObstacleExtent(cv, s, 3, 0, 0.5);
  EXPECT_EQ(blocked(cv), range(35, 1));
}

TEST(ExtentTest, StandardRulesMatchThePlannerOnTwelveSectors) {
  ros::Time::init();
  const PlannerSettings designed;
  for (double x = -6; x <= 6; x += 0.7) {
    for (double y = -6; y <= 6; y += 0.9) {
      arbolix::Planner p;
      visualization_msgs::MarkerArray mesh;
      mesh.markers.push_back(obstacle(x, y, 0.4));
      p.vfh(mesh, arbolix::set_point(1, 0, 0), ros::Time());  // the window reads no time
      std::vector<int> cv(12, 0);
      arbolix::addObstacleExtent(cv, designed, x, y, 0.4);
      ASSERT_EQ(cv, p.state().cv) << x << " " << y;
    }
  }
}

struct MemoryCase {
  const char* what;
  double age;        // seconds since the marker was kept
  std::size_t kept;  // markers left after expire(now, 1.0)
};

TEST(MarkerMemoryTest, ExpiryCapAndBadValues) {
  const ros::Time t0(100.0);
  const MemoryCase cases[] = {
      {"fresh", 0.0, 1},
      {"exactly one second", 1.0, 1},
      {"older", 1.001, 0},
      {"from the future", -0.5, 0},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::MarkerMemory m;
    m.add(1, 2, 0.3, t0, 10);
    m.expire(t0 + ros::Duration(c.age), 1.0);
    EXPECT_EQ(m.markers().size(), c.kept);
  }

  arbolix::MarkerMemory m;
  for (int i = 0; i < 5; ++i) m.add(i, 0, 0.3, t0 + ros::Duration(0.1 * i), 3);
  ASSERT_EQ(m.markers().size(), 3u);
  EXPECT_EQ(m.markers().front().x, 2.0);  // the oldest went first
  m.add(nan, 0, 0.3, t0, 3);
  m.add(0, inf, 0.3, t0, 3);
  m.add(0, 0, nan, t0, 3);
  EXPECT_EQ(m.markers().back().x, 4.0);
}

// A marker seen once stays where it was in the world while the vehicle moves, and is gone after
// the memory's span.
TEST_F(PlannerTest, MemoryKeepsMarkersInWorldCoordinates) {
  arbolix::Planner p(tenDegreeSwitches());
  visualization_msgs::MarkerArray one;
  one.markers.push_back(obstacle(3, 0, 0.5));  // 3 m ahead of the vehicle at the origin
  p.vfh(one, arbolix::set_point(1, 0, 0), now());
  EXPECT_EQ(blocked(p.state().cv), range(34, 2));

  nav_msgs::Odometry odo;
  odo.pose.pose.orientation.w = 1;
  odo.pose.pose.position.y = -3;  // the trunk now lies at bearing 45 degrees, 4.24 m away
  p.odom2(odo);
  at(0.5);
  p.vfh(visualization_msgs::MarkerArray(), arbolix::set_point(1, 0, 0), now());
  EXPECT_TRUE(blocked(p.state().cv).empty());  // beyond the 4 m radius
  odo.pose.pose.position.y = -2;               // 3.6 m at bearing 33.7, +- 16.1
  p.odom2(odo);
  p.vfh(visualization_msgs::MarkerArray(), arbolix::set_point(1, 0, 0), now());
  EXPECT_EQ(blocked(p.state().cv), range(2, 5));
  at(1.01);
  p.vfh(visualization_msgs::MarkerArray(), arbolix::set_point(1, 0, 0), now());
  EXPECT_TRUE(blocked(p.state().cv).empty());
  EXPECT_TRUE(p.state().memory.markers().empty());
}

struct NearestCase {
  const char* what;
  std::set<int> occupied;  // of 36 sectors
  float target;
  int previous;
  double hysteresis;
  int expected;
};

TEST(NearestHeadingTest, Table) {
  std::set<int> all = range(0, 35);
  std::set<int> all_but_20 = all;
  all_but_20.erase(20);
  const NearestCase cases[] = {
      {"nearest free on the upper side", range(35, 1), 3, -1, 0, 2},
      {"nearest free on the lower side", range(0, 2), 7, -1, 0, 35},
      {"sector 0 is a candidate", range(1, 3), 15, -1, 0, 0},
      {"wraps across bearing 0", range(0, 3), 355, -1, 0, 35},
      {"tie to the lower index", range(35, 1), 0, -1, 0, 2},
      {"tie to the previous choice", range(35, 1), 0, 34, 0, 34},
      {"previous kept within the hysteresis", range(35, 1), 0, 33, 20, 33},
      {"previous dropped beyond the hysteresis", range(35, 1), 0, 31, 20, 2},
      {"blocked previous is not kept", range(35, 3), 10, 3, 20, 4},
      {"only one sector free", all_but_20, 0, 5, 20, 20},
      {"nothing free", all, 0, 5, 20, -1},
      {"NaN bearing gives some free sector", range(1, 35), std::nanf(""), -1, 0, 0},
  };
  for (const NearestCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> cv(36, 0);
    for (int i : c.occupied) cv[i] = 1;
    EXPECT_EQ(arbolix::nearestFreeSector(cv, 10, c.target, c.previous, c.hysteresis), c.expected);
  }
}

struct ValleyCase {
  const char* what;
  std::set<int> occupied;  // of 36 sectors of 10 degrees, sector i spanning i * 10 +- 5
  float target;
  int previous;
  double hysteresis;
  float expected;  // NaN: none
};

TEST(ValleyHeadingTest, Table) {
  std::set<int> all = range(0, 35);
  std::set<int> all_but_5 = all, all_but_4_5 = all;
  all_but_5.erase(5);
  for (int i : {4, 5}) all_but_4_5.erase(i);
  std::set<int> two_valleys = all;  // free 4..9 (35..95) and 31..33 (305..335)
  for (int i : range(4, 9)) two_valleys.erase(i);
  for (int i : range(31, 33)) two_valleys.erase(i);
  std::set<int> across_zero = all;  // free 34..2 (335..25)
  for (int i : range(34, 2)) across_zero.erase(i);
  const ValleyCase cases[] = {
      {"wide valley: the margin from its nearer edge", range(0, 3), 10, -1, 0, 345},
      {"wide valley: the goal side decides", range(0, 3), 25, -1, 0, 45},
      {"one free sector: its centre", all_but_5, 0, -1, 0, 50},
      {"exactly twice the margin: its centre", all_but_4_5, 90, -1, 0, 45},
      {"a valley across bearing 0", across_zero, 90, -1, 0, 15},
      {"the valley nearest the goal", two_valleys, 0, -1, 0, 325},
      {"previous valley kept within the hysteresis", two_valleys, 0, 5, 20, 45},
      {"previous valley dropped beyond it", two_valleys, 0, 5, 5, 325},
      {"blocked previous sector is not kept", two_valleys, 0, 20, 90, 325},
      {"nothing free", all, 0, -1, 0, std::nanf("")},
      {"everything free: the goal bearing", {}, 370, -1, 0, 10},
  };
  for (const ValleyCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> cv(36, 0);
    for (int i : c.occupied) cv[i] = 1;
    const float h = arbolix::valleyHeading(cv, 10, c.target, c.previous, 10, c.hysteresis);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(h)) << h;
    } else {
      EXPECT_NEAR(h, c.expected, 1e-4);
      EXPECT_EQ(cv[arbolix::sectorOf(h, 10)], 0) << "the heading's sector is free";
    }
  }
}

// The forest profile's valley rule through the planner: 5-degree sectors 347.5 .. 17.5 blocked, the
// heading keeps 10 degrees from the nearer edge of the free valley.
TEST_F(PlannerTest, ValleyHeadingInTheForestProfile) {
  arbolix::Planner p(forestHistogram());
  ASSERT_EQ(p.state().cv.size(), 72u);
  // Two point obstacles 3.9 m away (inside the 4 m lookahead) at bearings 358 and 7: with the
  // 1.2 m reserved diameter each spans +-8.85 degrees, together 349.15 .. 15.85.
  visualization_msgs::MarkerArray mesh;
  for (const double bearing : {358.0, 7.0}) {
    const arbolix::point d = towards(bearing);
    mesh.markers.push_back(pointObstacle(3.9 * d.x, 3.9 * d.y));
  }
  p.vfh(mesh, towards(2.0), now());
  ASSERT_EQ(blocked(p.state().cv), (std::set<int>{70, 71, 0, 1, 2, 3}));
  EXPECT_FLOAT_EQ(p.getAvoidingAngle(2.0f), 337.5f);
  EXPECT_EQ(p.state().is_avoiding_collision, 1);
  EXPECT_EQ(p.state().previous_sector, 67);
  // One valley: its heading is the one nearest the goal bearing, at either of its edges.
  EXPECT_FLOAT_EQ(p.getAvoidingAngle(8.0f), 27.5f);
  EXPECT_FLOAT_EQ(p.getAvoidingAngle(30.0f), 30.0f);  // free: the bearing itself
}

// Through the planner: the goal's sector blocked, the nearest free one taken, its centre returned;
// nothing free gives the standard 180 unless the back-off is on.
TEST_F(PlannerTest, NearestHeadingInThePlanner) {
  PlannerSettings s = tenDegreeSwitches();
  s.no_free_fallback = arbolix::NoFreeFallback::designed;
  arbolix::Planner p(s);
  // A point obstacle 3.9 m ahead: with the 1.5 m reserved diameter it spans +-11.09 degrees.
  visualization_msgs::MarkerArray ahead;
  ahead.markers.push_back(pointObstacle(3.9, 0));
  p.vfh(ahead, towards(2.0), now());
  ASSERT_EQ(blocked(p.state().cv), range(35, 1));
  EXPECT_EQ(p.getAvoidingAngle(2.0f), 20.0f);
  EXPECT_EQ(p.state().is_avoiding_collision, 1);
  EXPECT_EQ(p.state().previous_sector, 2);
  EXPECT_EQ(p.getAvoidingAngle(-2.0f), 20.0f);  // 340 is as near, the previous choice wins
  EXPECT_EQ(p.getAvoidingAngle(45.0f), 45.0f);  // free: the bearing itself
  EXPECT_EQ(p.state().is_avoiding_collision, 0);

  p.vfh(surrounding(), towards(45.0), now());
  ASSERT_EQ(blocked(p.state().cv).size(), 36u);
  LogCapture log;
  EXPECT_EQ(p.getAvoidingAngle(45.0f), 180.0f);
  EXPECT_EQ(log.count("I do not have any free direction!!!", ros::console::levels::Error), 1);
  EXPECT_FALSE(p.state().no_free_direction);

  arbolix::Planner b(tenDegreeSwitches());
  b.vfh(surrounding(), towards(45.0), now());
  ASSERT_EQ(blocked(b.state().cv).size(), 36u);
  EXPECT_EQ(b.getAvoidingAngle(45.0f), 45.0f);
  EXPECT_TRUE(b.state().no_free_direction);
}

}  // namespace
