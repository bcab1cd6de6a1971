// Legs at a cruise speed: point spacing and timing, the yaw-rate limit of turns flown while
// moving, braking onto the goal, the turn in place where a moving turn cannot reach, and the
// look-ahead radius the speed needs, and the slowdown where the way is closed at the cruise speed.
#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include "planner_test.h"

#include <nav_msgs/Odometry.h>
#include <visualization_msgs/MarkerArray.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

namespace {

using arbolix::point;
using arbolix::set_point;

constexpr double pi = 3.14159265358979323846;
constexpr double dt = arbolix::trajectory_delay;

double planar(const point& a, const point& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Heading change from one yaw to the next, wrapped into [-pi, pi).
double yawStep(double from, double to) {
  double d = std::fmod(to - from + pi, 2 * pi);
  if (d < 0) d += 2 * pi;
  return d - pi;
}

TEST(CruiseLegsTest, YawRateLimitAndStoppingDistance) {
  const struct {
    double speed, yaw_rate, stopping;
  } cases[] = {
      // Up to 1.5 / 1.31 m/s the turn step of a turn in place bounds the rate; above it the
      // lateral acceleration 1.5 m/s^2 does.
      {0.5, arbolix::angle_velocity / dt, 0.5625},
      {1.0, arbolix::angle_velocity / dt, 1.25},
      {2.0, 0.75, 3.0},
      {3.0, 0.5, 5.25},
      {5.0, 0.3, 11.25},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(arbolix::cruiseYawRate(c.speed), c.yaw_rate, 1e-6) << c.speed;
    EXPECT_NEAR(arbolix::stoppingDistance(c.speed), c.stopping, 1e-9) << c.speed;
  }
  EXPECT_FALSE(arbolix::cruiseLegs(0.5));
  EXPECT_FALSE(arbolix::cruiseLegs(0.3));
  EXPECT_TRUE(arbolix::cruiseLegs(0.5000001));
  EXPECT_NEAR(arbolix::avoidanceLegLength(0.6), 1.6, 1e-6);
  EXPECT_NEAR(arbolix::avoidanceLegLength(2.0), 4.0, 1e-9);
}

TEST(CruiseLegsTest, WayAheadAndTheSpeedItAllows) {
  const double inf = std::numeric_limits<double>::infinity();
  const double fnan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    double x, y, radius, yaw, ahead;
  } ways[] = {
      {"on the yaw", 5, 0, 1, 0, 4},
      {"half a radius aside", 5, 0.5, 1, 0, 5 - std::sqrt(0.75)},
      {"a radius aside: grazes, not in the way", 5, 1, 1, 0, inf},
      {"behind", -5, 0, 1, 0, inf},
      {"inside the disc", 0.5, 0.5, 1, 0, 0},
      {"on a yaw of 90 degrees", 0, 3, 0.5, pi / 2, 2.5},
      {"ahead of 90 degrees, not of 0", 3, 0, 0.5, pi / 2, inf},
      {"not finite", fnan, 0, 1, 0, inf},
  };
  for (const auto& w : ways) {
    const double ahead = arbolix::wayAhead(w.x, w.y, w.radius, w.yaw);
    if (std::isinf(w.ahead)) {
      EXPECT_EQ(ahead, w.ahead) << w.what;
    } else {
      EXPECT_NEAR(ahead, w.ahead, 1e-9) << w.what;
    }
  }
  const struct {
    double cruise, clear, speed;
  } speeds[] = {
      {2.0, inf, 2.0},
      {2.0, 10.0, 2.0},                          // 2 m/s stops within 3 m
      {2.0, 2.4, 2 * (std::sqrt(1 + 2.4) - 1)},  // 1.69 m/s: 1.69 m reacting, 0.71 m braking
      {3.0, 1.25, 1.0},                          // 1 m reacting, 0.25 m braking
      {2.0, 0.0, 0.5},                           // in the way: the standard speed
      {2.0, fnan, 0.5},
      {0.8, 0.2, 0.5},
  };
  for (const auto& v : speeds) {
    EXPECT_NEAR(arbolix::legSpeed(v.cruise, v.clear), v.speed, 1e-9) << v.cruise << " " << v.clear;
  }
}

struct HeadingLegCase {
  double speed;    // m/s
  double yaw;      // rad, the start's
  double heading;  // rad, the leg's
  double length;   // m
  std::size_t points;
};

// Every point is one step of speed * 0.2 s from the one before (so the leg takes length / speed
// seconds at one point per 0.2 s), no point turns by more than the yaw-rate limit, the turn
// takes the shorter way round at the full rate until it is on the heading, and the last point
// flies it.
TEST(CruiseLegsTest, HeadingLegSpacingTimingAndYawRate) {
  const HeadingLegCase cases[] = {
      {2.0, 0.0, 0.0, 4.0, 10},      // straight on: 10 steps of 0.4 m, 2 s
      {3.0, 0.0, 0.0, 6.0, 10},      // 0.6 m steps
      {1.0, 0.0, 1.0, 3.0, 15},      // 15 degrees per point, the turn-in-place rate
      {2.0, 0.0, 1.2, 4.0, 10},      // 0.15 rad per point: 8 points of turn
      {2.0, 1.0, -0.5, 4.0, 10},     // clockwise
      {3.0, 6.2, 0.3, 6.0, 10},      // across 0, counter-clockwise the short way
      {2.0, 0.2, 6.0, 4.0, 10},      // across 0, clockwise the short way
      {0.75, 0.0, 1.5, 1.6, 10},     // 1.6 m at least: 0.15 m steps
      {2.0, 0.0, 0.0, 0.39, 0},      // shorter than one step
      {5.0, 0.0, 0.0, 1e9, 100000},  // capped at max_shift_steps
  };
  for (const HeadingLegCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed << " m/s, yaw " << c.yaw << " to " << c.heading);
    const point start = set_point(1, 2, 3, static_cast<float>(c.yaw));
    const std::vector<point> leg =
        arbolix::getCruiseHeadingLeg(start, c.heading, c.length, c.speed);
    ASSERT_EQ(leg.size(), c.points);
    const double limit = arbolix::cruiseYawRate(c.speed) * dt;
    const double wanted = yawStep(c.yaw, c.heading);
    double turned = 0;
    point previous = start;
    for (std::size_t i = 0; i < leg.size(); ++i) {
      EXPECT_NEAR(planar(previous, leg[i]), c.speed * dt, 2e-3) << i;
      EXPECT_EQ(leg[i].z, 3.0f);
      const double step = yawStep(previous.yaw, leg[i].yaw);
      EXPECT_LE(std::fabs(step), limit + 1e-5) << i;
      // Full rate while the heading is still off by more than one step.
      if (std::fabs(wanted - turned) > limit + 1e-5) {
        EXPECT_NEAR(step, std::copysign(limit, wanted), 1e-5) << i;
      }
      turned += step;
      previous = leg[i];
    }
    if (!leg.empty()) {
      EXPECT_NEAR(yawStep(c.heading, leg.back().yaw), 0, 1e-5);
      // Each point moves along its own yaw.
      const point& a = leg.size() > 1 ? leg[leg.size() - 2] : start;
      EXPECT_NEAR(std::atan2(leg.back().y - a.y, leg.back().x - a.x), yawStep(0, leg.back().yaw),
                  1e-3);
    }
  }
}

struct GoalLegCase {
  const char* what;
  double speed;
  point start;
  point end;
  bool brake;
};

// The leg to a point ends on it; points are never farther apart than one cruise step; with the
// brake the step shrinks by at most cruise_braking * 0.2 s^2 per point (the set-point's
// deceleration), without it only the last step is short.
TEST(CruiseLegsTest, GoalLegEndsOnTheGoalAndBrakes) {
  const GoalLegCase cases[] = {
      {"straight, braking", 2.0, set_point(0, 0, 2, 0), set_point(20, 0, 2, 0), true},
      {"straight, no brake", 2.0, set_point(0, 0, 2, 0), set_point(20, 0, 2, 0), false},
      {"3 m/s, 60 degrees off, climbing", 3.0, set_point(0, 0, 1, 0), set_point(10, 17, 3, 0),
       true},
      {"goal behind on the left, 80 degrees", 1.0, set_point(5, 5, 2, 3.0f),
       set_point(5.5f, 12, 2, 0), true},
      {"short leg, 0.3 m", 2.0, set_point(0, 0, 2, 0), set_point(0.3f, 0, 2, 0), true},
  };
  for (const GoalLegCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<point> leg = arbolix::getCruiseTrajectory(c.start, c.end, c.speed, c.brake);
    ASSERT_FALSE(leg.empty());
    EXPECT_EQ(leg.back().x, c.end.x);
    EXPECT_EQ(leg.back().y, c.end.y);
    EXPECT_EQ(leg.back().z, c.end.z);
    const double limit = arbolix::cruiseYawRate(c.speed) * dt;
    point previous = c.start;
    double previous_step = 0;  // the vehicle is taken to fly at the cruise speed already
    for (std::size_t i = 0; i < leg.size(); ++i) {
      const double step = planar(previous, leg[i]);
      EXPECT_LE(step, c.speed * dt + 1e-4) << i;
      EXPECT_LE(std::fabs(yawStep(previous.yaw, leg[i].yaw)), limit + 1e-5) << i;
      if (i + 1 < leg.size() && !c.brake) {
        EXPECT_NEAR(step, c.speed * dt, 1e-4) << i;
      }
      if (c.brake && i > 0 && i + 1 < leg.size()) {
        EXPECT_LE(previous_step - step, arbolix::cruise_braking * dt * dt + 1e-3) << i;
      }
      previous_step = step;
      previous = leg[i];
    }
    if (c.brake) {
      // It comes to a stand: the last full step is short.
      EXPECT_LT(previous_step, c.speed * dt);
    }
  }
}

TEST(CruiseLegsTest, NotFiniteOrNoLegGivesNothing) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  const point o = set_point(0, 0, 2, 0);
  EXPECT_TRUE(arbolix::getCruiseTrajectory(o, set_point(fnan, 0, 2, 0), 2, true).empty());
  EXPECT_TRUE(arbolix::getCruiseTrajectory(o, set_point(finf, 0, 2, 0), 2, true).empty());
  EXPECT_TRUE(arbolix::getCruiseTrajectory(o, set_point(0, 0, fnan, 0), 2, true).empty());
  EXPECT_TRUE(arbolix::getCruiseTrajectory(set_point(0, 0, 2, fnan), o, 2, true).empty());
  EXPECT_TRUE(arbolix::getCruiseTrajectory(o, set_point(0.005f, 0, 2, 0), 2, true).empty());
  EXPECT_TRUE(arbolix::getCruiseHeadingLeg(o, fnan, 4, 2).empty());
  EXPECT_TRUE(arbolix::getCruiseHeadingLeg(o, 0, fnan, 2).empty());
  EXPECT_TRUE(arbolix::getCruiseHeadingLeg(set_point(0, 0, 2, fnan), 0, 4, 2).empty());
  // A goal 1e5 m away at 5 m/s: 100000 points at most.
  EXPECT_EQ(arbolix::getCruiseTrajectory(o, set_point(1e5f, 0, 2, 0), 5, false).size(), 100000u);
}

struct MovingTurnCase {
  const char* what;
  double speed;
  point end;  // from (0, 0) facing +x
  bool moving;
};

TEST(CruiseLegsTest, WhereAMovingTurnReaches) {
  // At 2 m/s the turn's radius is 2 / 0.75 = 2.67 m, its centres (0, +-2.67).
  const MovingTurnCase cases[] = {
      {"straight ahead", 2.0, set_point(10, 0, 2, 0), true},
      {"89 degrees, far", 2.0, set_point(0.17f, 10, 2, 0), true},
      {"91 degrees", 2.0, set_point(-0.17f, 10, 2, 0), false},
      {"behind", 2.0, set_point(-10, 0, 2, 0), false},
      {"inside the left circle", 2.0, set_point(1, 2, 2, 0), false},
      {"inside the right circle", 2.0, set_point(1, -2, 2, 0), false},
      {"just outside the left circle", 2.0, set_point(2.7f, 2.67f, 2, 0), true},
      {"the same point at 1 m/s, radius 0.76 m", 1.0, set_point(1, 2, 2, 0), true},
  };
  for (const MovingTurnCase& c : cases) {
    EXPECT_EQ(arbolix::turnsWhileMoving(set_point(0, 0, 2, 0), c.end, c.speed), c.moving) << c.what;
  }
}

TEST(CruiseLegsTest, ReservedDiameterInForceGrowsWithTheSpeed) {
  const struct {
    double speed, in_force;
  } cases[] = {{0.3, 1.2}, {0.5, 1.2}, {2.0, 1.5}, {3.0, 1.7}};
  for (const auto& c : cases) {
    arbolix::PlannerSettings s;
    s.reserved_diameter = 1.2f;
    s.cruise_speed = c.speed;
    EXPECT_NEAR(arbolix::reservedInForce(s), c.in_force, 1e-6) << c.speed;
  }
}

TEST(CruiseLegsTest, LookAheadInForceGrowsWithTheStoppingDistance) {
  const struct {
    double lookahead, speed, in_force;
  } cases[] = {
      {0.0, 2.0, 0.0},                  // every distance stays every distance
      {4.0, 0.5, 4.0},                  // the standard speed: as set
      {4.0, 0.3, 4.0},                  // slower: as set
      {4.0, 2.0, 4.0 + 3.0 - 0.5625},   // 6.44 m
      {4.0, 3.0, 4.0 + 5.25 - 0.5625},  // 8.69 m
  };
  for (const auto& c : cases) {
    arbolix::PlannerSettings s;
    s.lookahead_radius = c.lookahead;
    s.cruise_speed = c.speed;
    EXPECT_NEAR(arbolix::lookaheadInForce(s), c.in_force, 1e-9) << c.lookahead << " " << c.speed;
  }
  // A trunk 6 m ahead is counted at 2 m/s and not at the standard speed.
  arbolix::PlannerSettings s = forestHistogram();
  s.cruise_speed = 0.5;
  std::vector<int> cv(arbolix::sectorCount(s.sector_deg), 0);
  arbolix::addObstacleExtent(cv, s, 6, 0, 0.3);
  EXPECT_EQ(cv[0], 0);
  s.cruise_speed = 2.0;
  arbolix::addObstacleExtent(cv, s, 6, 0, 0.3);
  EXPECT_EQ(cv[0], 1);
}

TEST(CruiseLegsTest, ClearAlongTheLeg) {
  // A trunk 0.3 m wide at (3, 0); with 1.2 m reserved its disc has a radius of 0.75 m.
  const std::deque<arbolix::KeptMarker> trunk{{3.0, 0.0, 0.3, ros::Time()}};
  const auto line = [](double x0, double y0, double dx, double dy, int n) {
    std::vector<point> leg;
    for (int i = 1; i <= n; ++i) {
      leg.push_back(set_point(static_cast<float>(x0 + i * dx), static_cast<float>(y0 + i * dy), 2));
    }
    return leg;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    point start;
    std::vector<point> leg;
    double clear;
  } cases[] = {
      {"straight at it: up to the point before the disc", set_point(0, 0, 2, 0),
       line(0, 0, 0.5, 0, 10), 2.0},
      {"beside it, outside the disc", set_point(0, 0.8f, 2, 0), line(0, 0.8, 0.5, 0, 10), inf},
      {"turning away before the disc", set_point(0, 0, 2, 0), line(0, 0, 0.5, 0.5, 10), inf},
      {"inside the disc, flying out", set_point(3, 0.5f, 2, 0), line(3, 0.5, 0, 0.2, 5), inf},
      {"inside the disc, flying closer", set_point(3, 0.7f, 2, 0), line(3, 0.7, 0, -0.2, 5), 0.0},
      {"no points", set_point(0, 0, 2, 0), {}, inf},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(std::min(arbolix::clearAlongLeg(trunk, 1.2, c.start, c.leg), 1e9),
                std::min(c.clear, 1e9), 1e-4)
        << c.what;
  }
}

struct PlannerLegCase {
  const char* what;
  double speed;
  float yaw;         // odometry yaw at the start, rad
  point goal;        // from (0, 0, 2)
  int avoiding;      // 1: AVOIDING along collision_free_angle 90
  bool turns_first;  // the request starts with a turn in place
  double length;     // m of the straight or moving part, within one step; 0: up to the goal
};

// The planner's legs at a cruise speed, and the standard legs at a lower one: the first point,
// the spacing of the moving part, and its length.
TEST_F(PlannerTest, LegsAtACruiseSpeed) {
  const PlannerLegCase cases[] = {
      {"2 m/s, goal ahead: no turn in place", 2.0, 0.0f, set_point(20, 0, 2, 0), 0, false, 0},
      {"2 m/s, goal 60 degrees left: turned while moving", 2.0, 0.0f, set_point(10, 17.32f, 2, 0),
       0, false, 0},
      {"2 m/s, goal behind: a turn in place first", 2.0, 3.14f, set_point(20, 0, 2, 0), 0, true, 0},
      {"3 m/s, goal 4 m to the left: inside the turn", 3.0, 0.0f, set_point(1, 4, 2, 0), 0, true,
       0},
      {"2 m/s, avoiding 80 degrees left of the yaw", 2.0, 0.17f, set_point(20, 0, 2, 0), 1, false,
       4.0},
      {"2 m/s, avoiding 90 degrees, the yaw behind it", 2.0, 4.5f, set_point(20, 0, 2, 0), 1, true,
       4.0},
      {"0.25 m/s: the standard legs with 5 cm steps", 0.25, 0.0f, set_point(20, 0, 2, 0), 0, true,
       0},
      {"0.25 m/s avoiding: the standard 1.6 m leg", 0.25, 1.57f, set_point(20, 0, 2, 0), 1, true,
       1.6},
  };
  for (const PlannerLegCase& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::PlannerSettings s = forestHistogram();
    s.cruise_speed = c.speed;
    s.continuous_legs = false;
    arbolix::Planner p(s);
    at(2.0);
    p.state().start_point = set_point(0, 0, 2, c.yaw);
    p.state().target_point = c.goal;
    p.state().is_avoiding_collision = c.avoiding;
    p.state().dir = 90;
    p.state().collision_free_angle = 90;
    const std::vector<point> t = p.getTrajectory(now());
    ASSERT_FALSE(t.empty());
    std::size_t first = 0;  // the first point that moves
    while (first < t.size() && t[first].x == 0.0f && t[first].y == 0.0f) ++first;
    EXPECT_EQ(first > 0, c.turns_first);
    ASSERT_LT(first, t.size());
    const double step = c.speed * dt;
    EXPECT_NEAR(planar(set_point(0, 0, 2, 0), t[first]), step, 1e-4);
    double length = 0;
    std::size_t moving = first;
    for (std::size_t i = first + 1; i < t.size() && planar(t[i - 1], t[i]) > 0; ++i, ++moving) {
      length += planar(t[i - 1], t[i]);
    }
    length += step;
    if (c.length > 0) {
      EXPECT_NEAR(length, c.length, step + 1e-4);
      // An avoidance leg is not braked: one step per point throughout.
      for (std::size_t i = first + 1; i <= moving; ++i) {
        EXPECT_NEAR(planar(t[i - 1], t[i]), step, 1e-3) << i;
      }
    } else {
      EXPECT_NEAR(t[moving].x, c.goal.x, step + 1e-3);
      EXPECT_NEAR(t[moving].y, c.goal.y, step + 1e-3);
    }
  }
}

// A trunk in the way slows the leg down: the step is that of the speed that stops in time.
TEST_F(PlannerTest, ATrunkInTheWaySlowsTheCruiseLeg) {
  arbolix::PlannerSettings s = forestHistogram();
  s.cruise_speed = 2.0;
  const struct {
    const char* what;
    double trunk_y;      // m aside of the line 3 m ahead; the trunk is 0.3 m wide
    bool leg_clearance;  // cruise_leg_clearance
    double step;         // m, the first step of the request
  } cases[] = {
      // Its reserved disc, 0.3 m and 1.2 m reserved and 0.3 m for the speed, begins 2.1 m ahead:
      // 1.52 m/s.
      {"on the line", 0.0, false, 0.2 * 2 * (std::sqrt(1 + 2.1) - 1)},
      {"2 m aside", 2.0, false, 0.4},
      // The avoidance leg turns 27.5 degrees off the line and passes the disc 1.1 m from the
      // trunk: nothing in its way.
      {"on the line, the way clear along the leg", 0.0, true, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.cruise_leg_clearance = c.leg_clearance;
    arbolix::Planner p(s);
    at(2.0);
    p.state().is_on = 1;
    p.state().received_target = true;
    p.state().target_point = set_point(30, 0, 2, 0);
    p.state().o = now();
    visualization_msgs::MarkerArray mesh;
    visualization_msgs::Marker m;
    m.action = visualization_msgs::Marker::ADD;
    m.pose.position.x = 3;
    m.pose.position.y = c.trunk_y;
    m.scale.x = 0.3;
    mesh.markers.push_back(m);
    nav_msgs::Odometry odo;
    odo.pose.pose.position.z = 2;
    odo.pose.pose.orientation.w = 1;
    p.odom2(odo);
    const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now());
    ASSERT_TRUE(out.has_value());
    const auto& points = out->tracker_call.request.trajectory_msg.points;
    ASSERT_FALSE(points.empty());
    EXPECT_NEAR(std::hypot(points[0].x, points[0].y), c.step, 1e-3);
  }
}

TEST(CruiseLegsTest, SlowdownSpeedsAndChoice) {
  const struct {
    const char* what;
    double cruise, slowest;
    arbolix::HistogramMode mode;
    std::vector<double> speeds;
  } speed_cases[] = {
      {"2 down to 1", 2.0, 1.0, arbolix::HistogramMode::memory, {2.0, 1.5, 1.0}},
      {"a step short of the slowest lands on it",
       2.0,
       1.2,
       arbolix::HistogramMode::memory,
       {2.0, 1.5, 1.2}},
      {"within 1 cm/s of a step: one speed, not two",
       2.0,
       0.995,
       arbolix::HistogramMode::memory,
       {2.0, 1.5, 0.995}},
      {"the slowest below the standard speed is raised to it",
       1.0,
       0.2,
       arbolix::HistogramMode::memory,
       {1.0, 0.5}},
      {"off at 0", 2.0, 0.0, arbolix::HistogramMode::memory, {2.0}},
      {"off at the cruise speed", 2.0, 2.0, arbolix::HistogramMode::memory, {2.0}},
      {"off above the cruise speed", 2.0, 3.0, arbolix::HistogramMode::memory, {2.0}},
      {"off without cruise legs", 0.5, 0.3, arbolix::HistogramMode::memory, {0.5}},
      {"off with the window histogram", 2.0, 1.0, arbolix::HistogramMode::window, {2.0}},
  };
  for (const auto& c : speed_cases) {
    arbolix::PlannerSettings s;
    s.cruise_speed = c.cruise;
    s.cruise_min_speed = c.slowest;
    s.histogram_mode = c.mode;
    const std::vector<double> speeds = arbolix::slowdownSpeeds(s);
    ASSERT_EQ(speeds.size(), c.speeds.size()) << c.what;
    for (std::size_t i = 0; i < speeds.size(); ++i)
      EXPECT_NEAR(speeds[i], c.speeds[i], 1e-9) << c.what;
    EXPECT_EQ(arbolix::cruiseSlowdown(s), c.speeds.size() > 1) << c.what;
  }

  const struct {
    const char* what;
    std::vector<double> gaps;
    double tolerance;
    std::size_t chosen;
  } choice_cases[] = {
      {"the goal free at the cruise speed", {0, 0, 0}, 15, 0},
      {"free only when slowest", {50, 40, 0}, 15, 2},
      {"the cruise speed within the tolerance of the best", {10, 0, 0}, 15, 0},
      {"the fastest within the tolerance, not the best", {60, 12, 0}, 15, 1},
      {"no free sector at the cruise speed", {360, 30, 25}, 15, 1},
      {"no free sector at any speed: the cruise speed", {360, 360}, 15, 0},
      {"no tolerance: the first of the best", {20, 5, 5}, 0, 1},
      {"nothing counted", {}, 15, 0},
  };
  for (const auto& c : choice_cases) {
    EXPECT_EQ(arbolix::slowdownChoice(c.gaps, c.tolerance), c.chosen) << c.what;
  }
}

// Two trunks 1.9 m apart, 3 m ahead: at 2 m/s their reserved discs close the goal's sector, at
// 1 m/s the gap between them is open. With the slowdown the cycle flies through it at 1 m/s; a
// vehicle that still flies 2 m/s brakes first, its heading still avoiding.
TEST_F(PlannerTest, ASlowdownOpensAGapClosedAtTheCruiseSpeed) {
  const struct {
    const char* what;
    double slowest;  // cruise_min_speed
    double earlier;  // m behind the start the odometry had the vehicle 0.5 s before
    double in_force;
    bool avoided;  // the heading turns off the goal bearing
    double step;   // m, the first step of the request
  } cases[] = {
      {"no slowdown: avoided at 2 m/s", 0.0, 0.0, 0.0, true, 0.4},
      {"down to 1 m/s: through the gap", 1.0, 0.0, 1.0, false, 0.2},
      {"down to 1 m/s at 1.2 m/s: through the gap", 1.0, 0.6, 1.0, false, 0.2},
      {"down to 1 m/s at 2 m/s: braking, still avoiding", 1.0, 1.0, 1.0, true, 0.2},
      {"down to 1.5 m/s only: still closed, avoided at 2 m/s", 1.5, 0.0, 2.0, true, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::PlannerSettings s = forestHistogram();
    s.cruise_speed = 2.0;
    s.avoidance_latch = arbolix::AvoidanceLatch::off;
    s.cruise_min_speed = c.slowest;
    arbolix::Planner p(s);
    at(1.5);
    p.state().is_on = 1;
    p.state().received_target = true;
    p.state().target_point = set_point(30, 0, 2, 0);
    p.state().o = now();
    nav_msgs::Odometry before;
    before.pose.pose.position.x = -c.earlier;
    before.pose.pose.position.z = 2;
    before.pose.pose.orientation.w = 1;
    p.odom2(before);
    ASSERT_TRUE(p.planningCycle(visualization_msgs::MarkerArray(), now()).has_value());
    at(2.0);
    visualization_msgs::MarkerArray mesh;
    for (const double y : {-0.95, 0.95}) {
      visualization_msgs::Marker m;
      m.action = visualization_msgs::Marker::ADD;
      m.pose.position.x = 3;
      m.pose.position.y = y;
      m.scale.x = 0.3;
      mesh.markers.push_back(m);
    }
    nav_msgs::Odometry odo;
    odo.pose.pose.position.z = 2;
    odo.pose.pose.orientation.w = 1;
    p.odom2(odo);
    const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(p.state().cruise_in_force, c.in_force);
    // The valley heading keeps 10 degrees clear of the discs, which reach 30 degrees and more.
    EXPECT_EQ(arbolix::bearingGap(p.state().dir, 0) > 30, c.avoided) << p.state().dir;
    const auto& points = out->tracker_call.request.trajectory_msg.points;
    ASSERT_FALSE(points.empty());
    EXPECT_NEAR(std::hypot(points[0].x, points[0].y), c.step, 1e-3);
  }
}

}  // namespace
