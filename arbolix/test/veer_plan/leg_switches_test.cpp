// The legs' switches: continuous legs, the avoidance latch, the predicted leg start, and the
// back-off along the trail of the flown path, on small fixtures.
#include <nav_msgs/Odometry.h>

#include <arbolix/veer_plan/backoff_trail.h>
#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include "planner_test.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using arbolix::point;
using arbolix::set_point;

constexpr float step = arbolix::angle_velocity;

struct TurnStepCase {
  float heading, yaw;
  bool within;
};

TEST(ContinuousLegsTest, WithinOneTurnStep) {
  const TurnStepCase cases[] = {
      {0.0f, 0.0f, true},  {step, 0.0f, true},          {0.27f, 0.0f, false}, {0.0f, step, true},
      {6.2f, 0.1f, true},  {0.1f, 6.2f, true},          {3.14f, 0.0f, false}, {6.27f, 0.0f, true},
      {1.0f, 1.5f, false}, {std::nanf(""), 0.0f, false}};
  for (const TurnStepCase& c : cases) {
    EXPECT_EQ(arbolix::withinTurnStep(c.heading, c.yaw), c.within) << c.heading << " " << c.yaw;
  }
}

struct LegCase {
  const char* what;
  bool continuous;
  float yaw;          // odometry yaw at the start, rad
  int avoiding;       // 1: state 4 along collision_free_angle 0
  bool starts_ahead;  // the first point is the first straight point, 0.1 m ahead
};

// The goal (5, 0, 2) for a travelling case. For an avoiding one the goal lies at bearing 335,
// in sector 11 behind a point obstacle on that sector's centre, and the nearest heading choice
// takes the free sector 0, 25 degrees away: the designed search never returns sector 0, so only
// that choice gives an avoidance leg along heading 0.
void aimAt(arbolix::Planner& p, int avoiding) {
  if (avoiding) {
    const point d = towards(335);
    ASSERT_TRUE(goToPosition(p, 5 * d.x, 5 * d.y, 2, 0).success);
  } else {
    ASSERT_TRUE(goToPosition(p, 5, 0, 2, 0).success);
  }
  goOn(p, 1);
}

TEST_F(PlannerTest, ContinuousLegsSkipTheTurnWhenFacingTheLeg) {
  const LegCase cases[] = {
      {"standard: always a turn first", false, 0.0f, 0, false},
      {"facing the goal", true, 0.0f, 0, true},
      {"within one step", true, 0.26f, 0, true},
      {"within one step across 0", true, 6.2f, 0, true},
      {"beyond one step", true, 0.3f, 0, false},
      {"avoidance leg, facing it", true, 0.0f, 1, true},
      {"avoidance leg, standard", false, 0.0f, 1, false},
  };
  for (const LegCase& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::PlannerSettings s;
    s.continuous_legs = c.continuous;
    if (c.avoiding) s.heading_choice = arbolix::HeadingChoice::nearest;
    arbolix::Planner p(s);
    p.odom2(odometry(0, 0, 2, c.yaw));
    aimAt(p, c.avoiding);
    const auto out =
        p.planningCycle(c.avoiding ? occupying({11}) : visualization_msgs::MarkerArray(), now());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->status.state, c.avoiding ? 4 : 3);
    ASSERT_EQ(p.state().dir, 0.0f);
    const std::vector<point> t = requestPoints(out);
    ASSERT_FALSE(t.empty());
    if (c.starts_ahead) {
      EXPECT_FLOAT_EQ(t[0].x, 0.1f);
      EXPECT_FLOAT_EQ(t[0].yaw, 0.52f);  // the leg heading 0 plus the yaw offset
    } else {
      EXPECT_EQ(t[0].x, 0.0f);  // a turn in place at the start
    }
    // The straight part is the same either way: 1.6 m avoiding, 5 m to the goal.
    const float last_x = c.avoiding ? 1.6f : 5.0f;
    float far = 0;
    for (const point& q : t) far = std::max(far, q.x);
    EXPECT_NEAR(far, last_x, 1e-4);
  }
}

// One planning cycle's heading decision. An avoiding cycle gets markers on every sector below its
// heading, so that the outward search from the goal's sector 0 stops there.
struct LatchCycle {
  int avoiding;  // the cycle avoided the goal's sector
  float dir;     // its heading, degrees
  float leg;     // expected: bearing of the leg flown, degrees (-1: straight to the goal at 0)
};

struct LatchCase {
  const char* what;
  arbolix::AvoidanceLatch latch;
  std::vector<LatchCycle> cycles;
};

// The cycles come at 0 s (the histogram's reset, where a latch is set), 1.5 s and 2 s, inside the
// latch window. The marker memory (1 s) lets the goal's sector come free between two messages,
// which the 8 s window of counts would not; the latch rules are the same in either mode.
TEST_F(PlannerTest, AvoidanceLatchHoldsTheFirstHeadingOrFollowsEachCycle) {
  using arbolix::AvoidanceLatch;
  const LatchCase cases[] = {
      {"latch: the first avoiding heading is held, the goal's free sector waits",
       AvoidanceLatch::designed,
       {{1, 90, 90}, {0, 0, 90}, {1, 60, 90}}},
      {"no latch: straight to the goal once its sector is free, then the new heading",
       AvoidanceLatch::off,
       {{1, 90, 90}, {0, 0, -1}, {1, 60, 60}}},
  };
  const double times[] = {0.0, 1.5, 2.0};
  for (const LatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::PlannerSettings s;
    s.avoidance_latch = c.latch;
    s.histogram_mode = arbolix::HistogramMode::memory;
    arbolix::Planner p(s);
    p.odom2(odometry(0, 0, 2, 0));
    ASSERT_TRUE(goToPosition(p, 5, 0, 2, 0).success);
    goOn(p, 1);
    for (std::size_t k = 0; k < c.cycles.size(); ++k) {
      const LatchCycle& cycle = c.cycles[k];
      at(times[k]);
      std::set<int> below;
      for (int i = 0; cycle.avoiding && i * arbolix::step < cycle.dir; ++i) below.insert(i);
      const auto out = p.planningCycle(occupying(below), now());
      ASSERT_TRUE(out);
      ASSERT_EQ(out->status.avoiding, cycle.avoiding == 1);
      ASSERT_EQ(p.state().dir, cycle.dir);
      const std::vector<point> t = requestPoints(out);
      ASSERT_FALSE(t.empty());
      const point& end = t.back();
      if (cycle.leg < 0) {
        EXPECT_NEAR(end.x, 5.0f, 1e-4);
        EXPECT_NEAR(end.y, 0.0f, 1e-4);
      } else {
        const double a = cycle.leg * arbolix::planner_pi / 180;
        EXPECT_NEAR(end.x, 1.6 * std::cos(a), 1e-3) << "leg along " << cycle.leg;
        EXPECT_NEAR(end.y, 1.6 * std::sin(a), 1e-3) << "leg along " << cycle.leg;
      }
    }
  }
}

struct AlongCase {
  const char* what;
  double age;
  float x;
  float yaw;
};

// The yaw offset is added to every point of every state's trajectory, and nothing else changes.
TEST_F(PlannerTest, TrajectoryYawOffsetIsAddedToEveryPoint) {
  struct StateCase {
    const char* what;
    point start, target;
    int avoiding;
    int state;
  };
  const StateCase states[] = {
      {"1: arrived, turning", set_point(0, 0, 2, 0), set_point(0.5f, 0, 2, 1.0f), 0, 1},
      {"2: arrived and turned", set_point(0, 0, 2, 1.0f), set_point(0.5f, 0, 2, 1.0f), 0, 2},
      {"3: travelling", set_point(0, 0, 2, 0), set_point(3, 4, 2, 0), 0, 3},
      {"4: avoiding", set_point(0, 0, 2, 0), set_point(5, 0, 2, 0), 1, 4},
  };
  for (const double offset : {0.0, -0.3, 1.0}) {
    for (const StateCase& c : states) {
      SCOPED_TRACE(std::string(c.what) + ", offset " + std::to_string(offset));
      arbolix::Planner standard;
      arbolix::PlannerSettings s;
      s.trajectory_yaw_offset = offset;
      arbolix::Planner p(s);
      std::vector<point> legs[2];
      int k = 0;
      for (arbolix::Planner* q : {&standard, &p}) {
        q->odom2(odometry(c.start.x, c.start.y, c.start.z, c.start.yaw));
        goToPosition(*q, c.target.x, c.target.y, c.target.z, c.target.yaw);
        goOn(*q, 1);
        // Avoiding: a point obstacle on the goal's sector 0, the search takes 30 degrees.
        const auto out = q->planningCycle(
            c.avoiding ? occupying({0}) : visualization_msgs::MarkerArray(), now());
        ASSERT_TRUE(out);
        ASSERT_EQ(out->status.state, c.state);
        legs[k++] = requestPoints(out);
      }
      const std::vector<point>& want = legs[0];
      const std::vector<point>& got = legs[1];
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, want[i].x);
        EXPECT_EQ(got[i].y, want[i].y);
        EXPECT_EQ(got[i].z, want[i].z);
        EXPECT_NEAR(got[i].yaw, want[i].yaw - 0.52 + offset, 1e-5) << i;
      }
    }
  }
}

// A tracker that flies the yaws as given: the next odometry yaw is the request's. With the standard
// offset the vehicle then points 0.52 rad off its leg, so continuous legs find it beyond one turn
// step and turn it in place at every request; with no offset the next leg starts straight ahead.
TEST_F(PlannerTest, ContinuousLegsNeedTheYawOffsetThatTheTrackerFlies) {
  for (const double offset : {0.52, 0.0}) {
    SCOPED_TRACE(offset);
    arbolix::PlannerSettings s;
    s.continuous_legs = true;
    s.trajectory_yaw_offset = offset;
    arbolix::Planner p(s);
    p.odom2(odometry(0, 0, 2, 0));
    goToPosition(p, 20, 0, 2, 0);
    goOn(p, 1);
    const std::vector<point> first = requestPoints(p.planningCycle({}, now()));
    ASSERT_FALSE(first.empty());
    p.odom2(odometry(first[0].x, first[0].y, first[0].z, first[0].yaw));  // the tracker flew it
    const std::vector<point> second = requestPoints(p.planningCycle({}, now()));
    ASSERT_FALSE(second.empty());
    const bool starts_ahead = second[0].x > first[0].x;
    EXPECT_EQ(starts_ahead, offset == 0.0);
  }
}

TEST(PredictLegStartTest, PoseAlongTheRequest) {
  const point start = set_point(0, 0, 2, 0.1f);
  std::vector<point> request;
  for (int i = 1; i <= 10; ++i) request.push_back(set_point(0.1f * i, 0, 2, 0.52f + 0.01f * i));
  const AlongCase cases[] = {
      {"just sent", 0.0, 0.0f, 0.1f},
      {"half way to the first point", 0.1, 0.05f, 0.1f},
      {"past the first point", 0.25, 0.125f, 0.01f},
      {"between the second and third", 0.5, 0.25f, 0.02f},
      {"flown", 2.1, 1.0f, 0.1f},
      {"long flown", 100.0, 1.0f, 0.1f},
      {"negative age", -1.0, 0.0f, 0.1f},
      {"NaN age", std::nan(""), 0.0f, 0.1f},
  };
  for (const AlongCase& c : cases) {
    SCOPED_TRACE(c.what);
    const point p = arbolix::poseAlongRequest(start, request, c.age);
    EXPECT_NEAR(p.x, c.x, 1e-5);
    EXPECT_NEAR(p.yaw, c.yaw, 1e-5);
    EXPECT_EQ(p.z, 2.0f);
  }
  EXPECT_EQ(arbolix::poseAlongRequest(start, {}, 1.0).x, 0.0f);
  // A request built without the offset gives its yaws back as they are.
  EXPECT_NEAR(arbolix::poseAlongRequest(start, request, 0.25, 0.0).yaw, 0.53f, 1e-5);
  // A yaw below the offset wraps to the top of the turn.
  const point wrapped = arbolix::poseAlongRequest(start, {set_point(1, 0, 2, 0.42f)}, 5.0);
  EXPECT_NEAR(wrapped.yaw, 6.18f, 1e-5);
}

TEST_F(PlannerTest, PredictedStartBeginsWhereThePreviousRequestHasTheVehicle) {
  arbolix::PlannerSettings s;
  s.continuous_legs = true;
  s.predict_leg_start = true;
  arbolix::Planner p(s);
  p.odom2(odometry(0, 0, 2, 0));
  goToPosition(p, 20, 0, 2, 0);
  goOn(p, 1);
  const std::vector<point> first = requestPoints(p.planningCycle({}, now()));
  ASSERT_FALSE(first.empty());
  EXPECT_FLOAT_EQ(first[0].x, 0.1f);
  at(0.5);  // 2.5 points along the first request: x = 0.25; no odometry since
  const std::vector<point> second = requestPoints(p.planningCycle({}, now()));
  ASSERT_FALSE(second.empty());
  EXPECT_NEAR(second[0].x, 0.35f, 1e-4);
}

TEST(BackoffTrailTest, SpacingBadValuesAndConsumption) {
  arbolix::BackoffTrail trail;
  EXPECT_TRUE(trail.retreat(set_point(0, 0, 0), 1.0).empty());
  for (int i = 0; i <= 40; ++i) trail.record(0.055f * i, 0, 2);  // 0 .. 2.2 m in 5.5 cm steps
  trail.record(std::nanf(""), 0, 2);
  trail.record(1, std::numeric_limits<float>::infinity(), 2);
  EXPECT_EQ(trail.size(), 21u);  // every 0.1 m

  const std::vector<point> back = trail.retreat(set_point(2.2f, 0, 2), 1.0);
  ASSERT_EQ(back.size(), 11u);  // 2.2, 2.09, .. 1.1
  EXPECT_NEAR(back.front().x, 2.2f, 1e-5);
  EXPECT_NEAR(back.back().x, 1.1f, 1e-5);
  EXPECT_EQ(trail.size(), 10u);
  const std::vector<point> rest = trail.retreat(set_point(1.1f, 0, 2), 5.0);
  EXPECT_EQ(rest.size(), 10u);  // the trail ends first
  EXPECT_EQ(trail.size(), 0u);

  for (int i = 0; i < static_cast<int>(arbolix::trail_capacity) + 10; ++i) {
    trail.record(0.2f * i, 0, 2);
  }
  EXPECT_EQ(trail.size(), arbolix::trail_capacity);
}

// All sectors blocked: the back-off flies back along the trail with the heading kept and lays no
// new trail while it does; with no trail it turns toward the goal on the spot.
TEST_F(PlannerTest, BackoffRetreatsAlongTheTrailOrTurnsTowardTheGoal) {
  arbolix::Planner p(tenDegreeSwitches());
  nav_msgs::Odometry odo;
  odo.pose.pose.position.z = 2;
  odo.pose.pose.orientation.w = 1;
  for (int i = 0; i <= 20; ++i) {
    odo.pose.pose.position.x = 0.11 * i;
    p.odom2(odo);
  }
  ASSERT_EQ(p.state().trail.size(), 21u);
  at(2.0);
  goToPosition(p, 10, 0, 2, 0);
  goOn(p, 1);
  const auto out = p.planningCycle(surrounding(), now());  // at (2.2, 0, 2), nothing free
  ASSERT_TRUE(out);
  ASSERT_TRUE(p.state().no_free_direction);
  const std::vector<point> t = requestPoints(out);
  ASSERT_EQ(t.size(), 11u);  // 2.2, 2.09, .. 1.1: the first 1.0 m and the point that passes it
  EXPECT_NEAR(t.back().x, 1.1f, 1e-5);
  for (const point& q : t) EXPECT_FLOAT_EQ(q.yaw, 0.52f);
  EXPECT_TRUE(p.state().backing_off);
  odo.pose.pose.position.x = 1.6;
  p.odom2(odo);
  EXPECT_EQ(p.state().trail.size(), 10u);

  // No odometry, so no trail: the vehicle is where a planner starts, at the origin.
  arbolix::Planner bare(tenDegreeSwitches());
  goToPosition(bare, 0, 10, 2, 0);  // to the left, 90 degrees
  goOn(bare, 1);
  const auto bare_out = bare.planningCycle(surrounding(), now());
  ASSERT_TRUE(bare_out);
  ASSERT_EQ(bare.state().trail.size(), 0u);
  ASSERT_TRUE(bare.state().no_free_direction);
  const std::vector<point> turn = requestPoints(bare_out);
  ASSERT_FALSE(turn.empty());
  for (const point& q : turn) {
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
  }
  EXPECT_NEAR(turn.back().yaw - 0.52f, 1.57f, 2 * step);
  EXPECT_FALSE(bare.state().backing_off);
}

}  // namespace
