// Avoidance state machine, avoidance latch and trajectory assembly, with the ROS clock under the
// test's control.
#include <nav_msgs/Odometry.h>
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/planner.h>

#include "planner_test.h"

#include <cmath>
#include <limits>

using arbolix::point;
using arbolix::set_point;

namespace {

constexpr float s = arbolix::angle_velocity;

float offset(float yaw) { return static_cast<float>(yaw + 0.52); }

struct StateCase {
  const char* what;
  point start, target;
  int avoiding, continuing;
  int expected;
};

using TrajectoryTest = PlannerTest;

// Each case through messages: the odometry gives the start, the goal service the target. With
// `continuing` a cycle at the histogram's reset avoids first (the goal behind, its sector taken),
// which latches; the case's own cycle comes 1 s later, inside the latch window. With `avoiding`
// every sector is taken in the case's cycle. The status carries the state that cycle planned with.
TEST_F(TrajectoryTest, StateTable) {
  const StateCase cases[] = {
      {"same pose", set_point(1, 2, 3, 1), set_point(1, 2, 3, 1), 0, 0, 2},
      {"exactly 1.0 m counts as arrived", set_point(0, 0, 0), set_point(0, 0, 1), 0, 0, 2},
      {"just beyond 1.0 m travels", set_point(0, 0, 0), set_point(0, 0, 1.0001f), 0, 0, 3},
      {"yaw difference of 0.2 is not turned", set_point(0, 0, 0, 0.2f), set_point(0, 0, 0), 0, 0,
       1},
      {"yaw difference just below 0.2", set_point(0, 0, 0, 0.199f), set_point(0, 0, 0), 0, 0, 2},
      // The odometry's yaw 6.2 arrives as 6.1968 (-0.0832 + 6.28): still 0.19 from 0.1 across 0.
      {"raw yaw difference, no wrap", set_point(0, 0, 0, 6.2f), set_point(0, 0, 0, 0.1f), 0, 0, 1},
      {"arrived ignores the flags", set_point(0, 0, 0), set_point(0, 0, 0), 1, 1, 2},
      {"avoiding", set_point(0, 0, 0), set_point(5, 0, 0), 1, 0, 4},
      {"latched", set_point(0, 0, 0), set_point(5, 0, 0), 0, 1, 4},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::Planner p;
    p.odom2(odometry(c.start.x, c.start.y, c.start.z, c.start.yaw));
    at(0);
    if (c.continuing) {
      ASSERT_TRUE(goToPosition(p, -5, 0, 2, 0).success);
      goOn(p, 1);
      p.planningCycle(occupying({6}), now());
      ASSERT_EQ(p.state().is_contionuing_avoiding, 1);
      at(1);
    }
    ASSERT_TRUE(goToPosition(p, c.target.x, c.target.y, c.target.z, c.target.yaw).success);
    goOn(p, 1);
    const auto out =
        p.planningCycle(c.avoiding ? occupyingAll() : visualization_msgs::MarkerArray(), now());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.state, c.expected);
  }
}

// A NaN yaw reaches no planner through its messages (odometry and goals with one are refused),
// so the pose is written by hand: a yaw that compares with nothing is not turned.
TEST_F(TrajectoryTest, NanYawIsNotTurned) {
  planner.state().start_point = set_point(0, 0, 0, std::numeric_limits<float>::quiet_NaN());
  planner.state().target_point = set_point(0, 0, 0);
  EXPECT_EQ(planner.getAutomatState(), 1);
}

TEST_F(TrajectoryTest, ArrivedStatesGiveOnePoint) {
  planner.odom2(odometry(1, 2, 3, 1.0));
  goToPosition(planner, 1, 2, 3, 1.0f);
  goOn(planner, 1);
  std::vector<point> t = requestPoints(planner.planningCycle({}, now()));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].x, 1.0f);
  EXPECT_EQ(t[0].z, 3.0f);
  EXPECT_EQ(t[0].yaw, offset(1.0f + s));

  goToPosition(planner, 1.5f, 2, 3, 3.0f);  // within 1 m, not turned: state 1
  t = requestPoints(planner.planningCycle({}, now()));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].x, 1.5f);
  EXPECT_EQ(t[0].yaw, offset(3.0f));
}

TEST_F(TrajectoryTest, TravellingTrajectoryOf54Points) {
  planner.odom2(odometry(0, 0, 0, 0));
  goToPosition(planner, 3, 4, 0, 0);
  goOn(planner, 1);
  const std::vector<point> t = requestPoints(planner.planningCycle({}, now()));
  ASSERT_EQ(t.size(), 54u);
  const float h = static_cast<float>(arbolix::getAngle(3, 4) * 3.14 / 180);
  EXPECT_NEAR(h, 0.93, 0.01);

  EXPECT_EQ(t[0].yaw, offset(s));
  EXPECT_EQ(t[1].yaw, offset(s + s));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(t[i].x, 0.0f);
    EXPECT_EQ(t[i].y, 0.0f);
  }
  for (int i = 2; i < 52; ++i) {
    EXPECT_EQ(t[i].yaw, offset(h)) << i;
    EXPECT_NEAR(t[i].x, 0.06 * (i - 1), 2e-5) << i;
    EXPECT_NEAR(t[i].y, 0.08 * (i - 1), 2e-5) << i;
    EXPECT_EQ(t[i].z, 0.0f);
  }
  EXPECT_EQ(t[52].yaw, offset(h - s));
  EXPECT_EQ(t[53].yaw, offset(h - s - s));
  EXPECT_EQ(t[53].x, t[51].x);
  EXPECT_EQ(t[53].y, t[51].y);
}

TEST_F(TrajectoryTest, AvoidanceLegAlongTheHeldHeadingWithoutEscapeLeg) {
  planner.odom2(odometry(1, 1, 2, 0));
  goToPosition(planner, 10, 1, 2, 0);
  goOn(planner, 1);
  // An obstacle 1 m ahead, within critical_distance, takes sectors 11, 0 and 1, another one
  // sector 2: the outward search from the goal's sector 0 finds 90 degrees.
  visualization_msgs::MarkerArray mesh = occupying({2});
  mesh.markers.push_back(pointObstacle(1, 0));
  const auto out = planner.planningCycle(mesh, now());
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.avoiding);
  ASSERT_EQ(planner.state().dir, 90.0f);
  const std::vector<point> t = requestPoints(out);

  EXPECT_EQ(planner.state().closest_distance, 10.0f);
  EXPECT_EQ(planner.state().is_contionuing_avoiding, 1);
  EXPECT_EQ(planner.state().collision_free_angle, 90.0f);
  // A turn at the start toward +y, then the 1.6 m leg; nothing leads away ahead of the turn.
  ASSERT_GE(t.size(), 17u);
  EXPECT_EQ(t[0].x, 1.0f);
  EXPECT_EQ(t[0].y, 1.0f);
  std::size_t turn = 0;
  while (turn < t.size() && t[turn].x == 1.0f && t[turn].y == 1.0f) ++turn;
  const std::size_t leg = t.size() - turn;
  EXPECT_TRUE(leg == 15 || leg == 16) << leg;
  EXPECT_NEAR(t.back().y, 1.0 + 0.1 * leg, 1e-4);
  EXPECT_NEAR(t.back().x, 1.0, 1e-2);
  EXPECT_EQ(t.back().z, 2.0f);
}

struct LatchCase {
  double elapsed;  // seconds since the last histogram reset
  int latched_after;
};

TEST_F(TrajectoryTest, LatchWindowBounds) {
  const LatchCase cases[] = {{0.0, 0}, {0.49, 0}, {0.5, 1}, {4.0, 1}, {7.5, 1}, {7.51, 0}, {-1, 0}};
  for (const LatchCase& c : cases) {
    SCOPED_TRACE(c.elapsed);
    // The histogram resets at 10 s on a trunk ahead of the goal at +x: the latch takes 60.
    arbolix::Planner p;
    p.odom2(odometry(0, 0, 0, 0));
    goToPosition(p, 5, 0, 0, 0);
    goOn(p, 1);
    at(10);
    p.planningCycle(trunkAhead(), now());
    ASSERT_EQ(p.state().is_contionuing_avoiding, 1);
    ASSERT_EQ(p.state().collision_free_angle, 60.0f);
    // Then a goal at +y, whose sector is free: no avoidance of its own, only the latch.
    goToPosition(p, 0, 5, 0, 0);
    at(10 + c.elapsed);
    p.planningCycle({}, now());
    ASSERT_EQ(p.state().is_avoiding_collision, 0);
    EXPECT_EQ(p.state().is_contionuing_avoiding, c.latched_after);
  }
}

// The latch is written by hand: it holds the heading 0 past its window, and no cycle latches 0
// (the designed search never returns sector 0), so the angle line shows the initial value.
TEST_F(TrajectoryTest, StateLineShowsTheStateBeforeTheLatchUpdates) {
  planner.state().start_point = set_point(0, 0, 0);
  planner.state().target_point = set_point(5, 0, 0);
  planner.state().is_contionuing_avoiding = 1;
  planner.state().o = timeAt(-8);  // outside the window: released in this call
  LogCapture log;
  const std::vector<point> t = planner.getTrajectory(now());
  EXPECT_EQ(log.count("State:4 Is avoiding:0 Is continuing avoiding:0"), 1);
  EXPECT_EQ(log.count("Collison free angle 0.000000."), 1);
  EXPECT_EQ(planner.getAutomatState(), 3);
}

// The heading is written by hand: the line shows it to six places, and a cycle leaves a bearing
// computed from a goal (with pi as 3.14), never exactly 33 degrees.
TEST_F(TrajectoryTest, ThrottledLinesPrintOncePerSecondOfRosTime) {
  planner.state().start_point = set_point(0, 0, 0);
  planner.state().target_point = set_point(5, 0, 0);
  planner.state().dir = 33;
  LogCapture log;
  planner.getTrajectory(now());
  at(0.9);
  planner.getTrajectory(now());
  EXPECT_EQ(log.count("Go to this angle 33.000000"), 1);
  EXPECT_EQ(log.count("-------------------------"), 1);
  at(1.0);
  planner.getTrajectory(now());
  EXPECT_EQ(log.count("Go to this angle 33.000000"), 2);
  EXPECT_EQ(log.count("State:3 Is avoiding:0 Is continuing avoiding:0"), 2);
}

// Drives the latch through planning cycles: an obstacle ahead sets it, it holds the avoidance
// heading while the goal's way is free, and it lets go after 7.5 s.
TEST_F(TrajectoryTest, LatchOverSeveralMessages) {
  goToPosition(planner, 10, 0, 2, 0);
  goOn(planner, 1);
  planner.odom2(odometry(0, 0, 2, 0));

  const visualization_msgs::MarkerArray obstacle_ahead = trunkAhead();

  // Message 1: the histogram resets, the way ahead is blocked, heading 60 degrees.
  auto out = planner.planningCycle(obstacle_ahead, now());
  ASSERT_TRUE(out);
  EXPECT_EQ(planner.state().o, timeAt(0));
  EXPECT_EQ(planner.state().dir, 60.0f);
  EXPECT_EQ(planner.state().is_contionuing_avoiding, 1);
  EXPECT_EQ(planner.state().collision_free_angle, 60.0f);

  // Message 2, 1 s later: the goal has moved to +y, whose way is free; the latch holds 60.
  at(1);
  goToPosition(planner, 0, 10, 2, 0);
  out = planner.planningCycle(visualization_msgs::MarkerArray(), now());
  ASSERT_TRUE(out);
  EXPECT_EQ(planner.state().is_avoiding_collision, 0);
  EXPECT_EQ(planner.state().is_contionuing_avoiding, 1);
  const auto& points = out->tracker_call.request.trajectory_msg.points;
  ASSERT_FALSE(points.empty());
  EXPECT_NEAR(points.back().x, 1.6 * std::cos(60 * 3.14 / 180), 0.1);
  EXPECT_NEAR(points.back().y, 1.6 * std::sin(60 * 3.14 / 180), 0.1);

  // Message 3, 7.6 s after the reset: released, but this message's state was fixed before.
  at(7.6);
  out = planner.planningCycle(visualization_msgs::MarkerArray(), now());
  EXPECT_EQ(planner.state().is_contionuing_avoiding, 0);
  EXPECT_NEAR(out->tracker_call.request.trajectory_msg.points.back().x, 0.8, 0.1);

  // Message 4: travelling to the goal along +y.
  at(7.7);
  out = planner.planningCycle(visualization_msgs::MarkerArray(), now());
  EXPECT_EQ(planner.getAutomatState(), 3);
  EXPECT_NEAR(out->tracker_call.request.trajectory_msg.points.back().y, 10.0, 0.1);
  EXPECT_NEAR(out->tracker_call.request.trajectory_msg.points.back().x, 0.0, 0.1);

  // Message 5, 8.5 s after the reset: the histogram is cleared and the way ahead is free again.
  at(8.5);
  goToPosition(planner, 10, 0, 2, 0);
  out = planner.planningCycle(visualization_msgs::MarkerArray(), now());
  EXPECT_EQ(planner.state().o, timeAt(8.5));
  EXPECT_EQ(planner.state().cv, std::vector<int>(12, 0));
  EXPECT_EQ(planner.state().dir, 0.0f);
}

}  // namespace
