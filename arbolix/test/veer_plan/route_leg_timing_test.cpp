// Route legs timed for their speed: the speed a corner allows, the speed a remembered request has
// the vehicle at, the points of a leg that brakes to stand at its end and slows for its corners,
// and the planner's route legs with braking and a look-ahead that grows with the speed.
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include "planner_test.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using arbolix::point;
using arbolix::set_point;

constexpr double pi = 3.14159265358979323846;
constexpr double dt = arbolix::trajectory_delay;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

double planar(const point& a, const point& b) { return std::hypot(b.x - a.x, b.y - a.y); }

TEST(RouteLegTimingTest, CornerSpeed) {
  const struct {
    const char* what;
    double turn, cut, cruise, speed;
  } cases[] = {
      {"straight on", 0, 0.1, 2, 2},
      {"a shallow bend keeps the cruise", 10 * pi / 180, 0.1, 2, 2},
      // sqrt(1.5 * 0.1 / (1 / cos(pi / 4) - 1))
      {"a right angle", pi / 2, 0.1, 3, 0.60176},
      {"a right angle to the other side", -pi / 2, 0.1, 3, 0.60176},
      {"a right angle, four times the cut", pi / 2, 0.4, 3, 1.20352},
      {"the turn wrapped: 270 degrees left is 90 right", 1.5 * pi, 0.1, 3, 0.60176},
      {"45 degrees", pi / 4, 0.1, 3, 1.34929},
      {"turning back: the standard speed", pi, 0.1, 3, 0.5},
      {"nearly back", 0.99 * pi, 0.1, 3, 0.5},
      {"a cruise below the standard speed is kept", pi, 0.1, 0.3, 0.3},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(arbolix::cornerSpeed(c.turn, c.cut, c.cruise), c.speed, 1e-4) << c.what;
  }
}

TEST(RouteLegTimingTest, SpeedAlongARequest) {
  const point start = set_point(0, 0, 2, 0);
  // 0.1 m, then 0.3 m, then 0.3 m and 0.4 m of a diagonal.
  const std::vector<point> request = {set_point(0.1f, 0, 2), set_point(0.4f, 0, 2),
                                      set_point(0.4f, 0.3f, 2), set_point(0.64f, 0.62f, 2)};
  const struct {
    double age, speed;
  } cases[] = {
      {0, 0.5},    {0.19, 0.5}, {0.21, 1.5}, {0.39, 1.5}, {0.5, 1.5}, {0.7, 2.0},
      {0.79, 2.0}, {0.81, 0},   {5, 0},      {-0.1, nan}, {nan, nan}, {inf, nan},
  };
  for (const auto& c : cases) {
    const double v = arbolix::speedAlongRequest(start, request, c.age);
    if (std::isnan(c.speed)) {
      EXPECT_TRUE(std::isnan(v)) << c.age;
    } else {
      EXPECT_NEAR(v, c.speed, 1e-5) << c.age;
    }
  }
  EXPECT_EQ(arbolix::speedAlongRequest(start, {}, 0.3), 0);
}

// The speeds of a profile's steps, m/s, from `start`.
std::vector<double> speeds(point start, const std::vector<point>& leg) {
  std::vector<double> v;
  point from = start;
  for (const point& p : leg) {
    v.push_back(planar(from, p) / dt);
    from = p;
  }
  return v;
}

// The straight legs: the speed never above the cruise, changing by at most the braking rate from
// step to step (the last step may be shorter: the end is reached), up to the cruise where the leg
// is long enough, standing at the end.
TEST(RouteLegTimingTest, BrakesToStandAtTheEnd) {
  struct Case {
    const char* what;
    double length, cruise, braking, start_speed;
    double first_speed;  // of the first step
    double top;          // the fastest step
  };
  const Case cases[] = {
      {"from a hover, long enough for the cruise", 8, 2, 2, 0, 0.4, 2},
      {"at the cruise already", 8, 2, 2, 2, 2, 2},
      {"unknown start speed: the cruise", 8, 2, 2, nan, 2, 2},
      {"faster than the cruise: held to it", 8, 2, 2, 3, 2, 2},
      // Standing within 1 m from 2 m/s asks sqrt(2 a d) - a dt / 2 = 1.81 m/s at the start.
      {"too short to keep the cruise", 1, 2, 2, 2, 1.81, 1.81},
      {"a gentle rate", 8, 3, 1, 3, 3, 3},
      {"3 m/s from a hover", 12, 3, 2, 0, 0.4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const point start = set_point(1, 2, 3, 0);
    const std::vector<point> leg =
        arbolix::getRouteLegProfile(start, {set_point(1 + static_cast<float>(c.length), 2, 3)},
                                    c.cruise, c.braking, c.start_speed, 0, 0.1);
    ASSERT_GE(leg.size(), 3u);
    EXPECT_NEAR(leg.back().x, 1 + c.length, 1e-5);
    EXPECT_NEAR(leg.back().y, 2, 1e-6);
    const std::vector<double> v = speeds(start, leg);
    EXPECT_NEAR(v.front(), c.first_speed, 0.01);
    EXPECT_NEAR(*std::max_element(v.begin(), v.end()), c.top, 0.01);
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
      EXPECT_LE(v[i], c.cruise + 1e-4);
      if (i + 2 < v.size()) {
        EXPECT_LE(std::fabs(v[i + 1] - v[i]), c.braking * dt + 1e-4) << i;
      }
    }
    // Standing at the end: the last step no faster than one step of braking from a stand.
    EXPECT_LE(v.back(), c.braking * dt + 1e-4);
    for (const point& p : leg) EXPECT_EQ(p.z, 3.0f);
  }
}

// A leg with a corner: the steps next to the corner no faster than its corner speed allows (it
// is met by braking, then left by accelerating), the yaw turning by at most one turn step per
// point toward each stretch; a bend within the cut keeps the cruise.
TEST(RouteLegTimingTest, SlowsForItsCorners) {
  struct Case {
    const char* what;
    double turn;         // rad, at the corner 4 m along
    double yaw;          // rad, the vehicle's yaw at the start
    double corner_step;  // the fastest step ending or starting within 0.1 m of the corner
    double first_speed;
  };
  const Case cases[] = {
      {"a right angle", pi / 2, 0, 0.60176 + 2 * dt, 2},
      {"a right angle to the right", -pi / 2, 0, 0.60176 + 2 * dt, 2},
      {"a bend of 20 degrees", 20 * pi / 180, 0, 2, 2},
      {"turning back", 0.9 * pi, 0, 0.5 + 2 * dt, 2},
      {"a right angle at the start: off at its corner speed", 0, pi / 2, 2, 0.60176},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const point start = set_point(0, 0, 2, static_cast<float>(c.yaw));
    const point corner = set_point(4, 0, 2);
    const point end = set_point(static_cast<float>(4 + 4 * std::cos(c.turn)),
                                static_cast<float>(4 * std::sin(c.turn)), 2);
    const std::vector<point> leg =
        arbolix::getRouteLegProfile(start, {corner, end}, 2, 2, 2, 0, 0.1);
    ASSERT_GE(leg.size(), 10u);
    EXPECT_NEAR(leg.back().x, end.x, 1e-5);
    EXPECT_NEAR(leg.back().y, end.y, 1e-5);
    const std::vector<double> v = speeds(start, leg);
    EXPECT_NEAR(v.front(), c.first_speed, 0.01);
    point from = start;
    double near_corner = 0;
    double yaw = c.yaw;
    for (std::size_t i = 0; i < leg.size(); ++i) {
      if (planar(from, corner) < 0.1 || planar(leg[i], corner) < 0.1) {
        near_corner = std::max(near_corner, v[i]);
      }
      EXPECT_LE(std::fabs(std::remainder(leg[i].yaw - yaw, 2 * pi)),
                arbolix::angle_velocity + 1e-5);
      yaw = leg[i].yaw;
      from = leg[i];
    }
    EXPECT_LE(near_corner, c.corner_step + 1e-6);
    // Every point on the polyline: on the first stretch or the second.
    for (const point& p : leg) {
      const double off_first = p.x <= 4 + 1e-4 ? std::fabs(p.y) : inf;
      const double along = (p.x - 4) * std::cos(c.turn) + p.y * std::sin(c.turn);
      const double off_second =
          along >= -1e-4 ? std::fabs(-(p.x - 4) * std::sin(c.turn) + p.y * std::cos(c.turn)) : inf;
      EXPECT_LT(std::min(off_first, off_second), 1e-4) << p.x << " " << p.y;
    }
    // The yaw ends along the second stretch.
    EXPECT_NEAR(std::remainder(leg.back().yaw - c.turn, 2 * pi), 0, 1e-4);
  }
}

TEST(RouteLegTimingTest, ClimbsWithTheDistanceFlown) {
  const point start = set_point(0, 0, 2, 0);
  const std::vector<point> leg = arbolix::getRouteLegProfile(
      start, {set_point(3, 0, 0), set_point(3, 3, 0)}, 2, 2, 2, 0.1, 0.1);
  ASSERT_FALSE(leg.empty());
  for (const point& p : leg) {
    const double along = p.y < 1e-6 ? p.x : 3 + p.y;  // along the polyline
    EXPECT_NEAR(p.z, 2 + 0.1 * along, 1e-4);
  }
  EXPECT_NEAR(leg.back().z, 2.6, 1e-5);
}

TEST(RouteLegTimingTest, NoLegFromWhatCannotBeFlown) {
  const point start = set_point(0, 0, 2, 0);
  const std::vector<point> ahead = {set_point(3, 0, 2)};
  const struct {
    const char* what;
    point start;
    std::vector<point> corners;
    double cruise, braking, climb;
  } cases[] = {
      {"no corners", start, {}, 2, 2, 0},
      {"shorter than 1 cm", start, {set_point(0.005f, 0, 2)}, 2, 2, 0},
      {"no speed", start, ahead, 0, 2, 0},
      {"no braking", start, ahead, 2, 0, 0},
      {"a speed not finite", start, ahead, inf, 2, 0},
      {"a rate not a number", start, ahead, 2, nan, 0},
      {"a climb not a number", start, ahead, 2, 2, nan},
      {"a yaw not a number", set_point(0, 0, 2, std::nanf("")), ahead, 2, 2, 0},
      {"a corner not finite", start, {set_point(std::nanf(""), 0, 2)}, 2, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        arbolix::getRouteLegProfile(c.start, c.corners, c.cruise, c.braking, 0, c.climb, 0.1)
            .empty())
        << c.what;
  }
  // Repeated corners are one corner.
  const std::vector<point> twice = arbolix::getRouteLegProfile(
      start, {set_point(2, 0, 2), set_point(2, 0, 2), set_point(4, 0, 2)}, 2, 2, 2, 0, 0.1);
  const std::vector<point> once =
      arbolix::getRouteLegProfile(start, {set_point(2, 0, 2), set_point(4, 0, 2)}, 2, 2, 2, 0, 0.1);
  ASSERT_EQ(twice.size(), once.size());
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_EQ(twice[i].x, once[i].x);
}

TEST(RouteLegTimingTest, NearSpeed) {
  const struct {
    const char* what;
    double clearance, speed;
  } cases[] = {
      {"at the clearance kept", 0.65, 1},
      {"nearer", 0.3, 1},
      {"inside the obstacle", -0.1, 1},
      {"not a number: as if nearest", nan, 1},
      {"a third of the band out", 0.75, 1 + 1.0 / 3},
      {"at the band's edge", 0.95, 2},
      {"beyond it", 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(arbolix::nearSpeed(c.clearance, 0.65, 1, 2), c.speed, 1e-9) << c.what;
  }
  EXPECT_EQ(arbolix::nearSpeed(0.5, 0.65, 1, 0.8), 0.8);  // never above the cruise
}

// Speed limits along a straight leg are met as corners are: the step that passes one no faster,
// and the leg back at the cruise between two far enough apart.
TEST(RouteLegTimingTest, MeetsTheSpeedLimitsAlongIt) {
  const point start = set_point(0, 0, 2, 0);
  std::vector<arbolix::LegSpeedLimit> along_to_4m;
  for (int k = 0; k <= 40; ++k) along_to_4m.push_back({0.1 * k, 1});
  const struct {
    const char* what;
    std::vector<arbolix::LegSpeedLimit> limits;
    double top_before_4m;  // the fastest step ending before 4 m along
  } cases[] = {
      {"none", {}, 2},
      {"1 m/s at 4 m", {{4, 1}}, 2},
      {"1 m/s from 3 to 5 m", {{3, 1}, {3.5, 1}, {4, 1}, {4.5, 1}, {5, 1}}, 2},
      // Each limit 0.1 m ahead: v dt + (v^2 - 1) / (2 a) = 0.1 m, 0.849 m/s.
      {"1 m/s every 0.1 m from the start to 4 m", along_to_4m, 0.84900},
      {"above the cruise: no limit", {{4, 2.5}}, 2},
      {"a limit beyond the end: none", {{20, 0.5}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<point> leg =
        arbolix::getRouteLegProfile(start, {set_point(10, 0, 2)}, 2, 2, 2, 0, 0.1, c.limits);
    ASSERT_GE(leg.size(), 3u);
    EXPECT_NEAR(leg.back().x, 10, 1e-5);
    const std::vector<double> v = speeds(start, leg);
    double top = 0;
    double x = 0;
    for (std::size_t i = 0; i < leg.size(); ++i) {
      if (leg[i].x < 4) top = std::max(top, v[i]);
      for (const arbolix::LegSpeedLimit& l : c.limits) {
        if (x < l.at + 1e-9 && leg[i].x > l.at - 1e-9 && l.speed < 2) {
          EXPECT_LE(v[i], l.speed + 1e-4) << l.at;
        }
      }
      x = leg[i].x;
    }
    EXPECT_NEAR(top, c.top_before_4m, 1e-4);
  }
}

using RouteLegTimingPlannerTest = PlannerTest;

// The planner's route leg past a trunk 3 m ahead to a goal 20 m away at 2 m/s: the standard leg
// of 2 m with points 0.4 m apart; with braking from a hover the leg starts slowly and stands at
// its end; with a look-ahead time it reaches that much farther; with a near speed it is slower
// beside the trunk.
TEST_F(RouteLegTimingPlannerTest, RouteLegsWithBrakingAndLookAhead) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(trunk(3, 0.4));
  const struct {
    const char* what;
    double braking, ahead_time, near_speed;
    double length;      // m along the leg, about
    double first_step;  // m
    bool stands;        // the last step short enough to stop within one more
    double by_trunk;    // m/s, the fastest step ending within 0.3 m of x = 3 (beside the trunk)
  } cases[] = {
      {"as before", 0, 0, 0, 2, 0.4, false, inf},
      {"braking", 2, 0, 0, 2, 0.08, true, inf},
      {"braking, 2 s ahead", 2, 2, 0, 4, 0.08, true, 2.0001},
      {"braking, 2 s ahead, slower beside the trunk", 2, 2, 1, 4, 0.08, true, 1.8},
      {"2 s ahead, no braking", 0, 2, 0, 4, 0.4, false, 2.0001},
      {"slow beside the trunk without braking: no effect", 0, 2, 1, 4, 0.4, false, 2.0001},
      {"a look-ahead shorter than the route's: the route's", 2, 0.5, 0, 2, 0.08, true, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::PlannerSettings s = forestHistogram();
    s.cruise_speed = 2;
    s.trunk_route = true;
    s.route_legs = true;
    s.predict_leg_start = true;
    s.route_leg_braking = c.braking;
    s.route_leg_ahead_time = c.ahead_time;
    s.route_leg_near_speed = c.near_speed;
    arbolix::Planner p(s);
    startAtOrigin(p, 20, 0);
    const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now());
    ASSERT_TRUE(out);
    ASSERT_TRUE(p.state().flew_route);
    const auto& points = out->tracker_call.request.trajectory_msg.points;
    ASSERT_GE(points.size(), 3u);
    double flown = 0, x = 0, y = 0, last = 0, by_trunk = 0;
    for (const auto& q : points) {
      last = std::hypot(q.x - x, q.y - y);
      flown += last;
      if (std::fabs(q.x - 3) < 0.3) by_trunk = std::max(by_trunk, last / dt);
      x = q.x;
      y = q.y;
    }
    EXPECT_NEAR(flown, c.length, 0.45);
    EXPECT_LE(by_trunk, c.by_trunk);
    EXPECT_NEAR(std::hypot(points.front().x, points.front().y), c.first_step, 1e-3);
    const double second_last =
        std::hypot(points[points.size() - 1].x - points[points.size() - 2].x,
                   points[points.size() - 1].y - points[points.size() - 2].y);
    EXPECT_EQ(c.stands, second_last <= 2 * c.braking * dt * dt + 1e-3)
        << second_last << " " << last;
  }
}

}  // namespace
