// The planner's callbacks driven in-process: service answers, odometry, and the planning cycle
// with its reset window, heading vector, stored pose, arrows and status.
#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/planner.h>

#include "planner_test.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

using arbolix::point;
using arbolix::set_point;

namespace {

// Builds the smallest useful mesh. Only the position and scale.x (the width, 0.5 m) are filled in.
// The action stays 0, which is ADD, and the header stamp stays zero.
visualization_msgs::MarkerArray oneObstacle(double x, double y) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.resize(1);
  mesh.markers[0].pose.position.x = x;
  mesh.markers[0].pose.position.y = y;
  mesh.markers[0].scale.x = 0.5;
  return mesh;
}

using CallbackTest = PlannerTest;

// The first request comes before any goal, so it is refused and must leave is_on at 0. Once
// goToPosition has stored a goal, the same call is accepted.
TEST_F(CallbackTest, GoOnNeedsATargetFirst) {
  EXPECT_EQ(goOn(planner, 1), "Havent received target yet");
  EXPECT_EQ(planner.state().is_on, 0.0f);

  const mav_manager::Vec4Response res = goToPosition(planner, 5, 0, 2, 0.75f);
  EXPECT_TRUE(res.success);
  EXPECT_EQ(res.message, "Setting target coordinates.");
  EXPECT_TRUE(planner.state().received_target);
  EXPECT_EQ(planner.state().target_point.x, 5.0f);
  EXPECT_EQ(planner.state().target_point.z, 2.0f);
  EXPECT_EQ(planner.state().target_point.yaw, 0.75f);

  // Any value that does not compare equal to zero switches on, and the state keeps the raw number.
  // NaN is unequal to 0 and so counts as on, while -0.0 equals 0 and so counts as off.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float is_on;
    const char* answer;
  } switches[] = {{1, "Switching program on"},
                  {0, "Switching program off"},
                  {0.5f, "Switching program on"},
                  {nan, "Switching program on"},
                  {-0.0f, "Switching program off"}};
  for (const auto& c : switches) {
    EXPECT_EQ(goOn(planner, c.is_on), c.answer) << c.is_on;
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a correctly stored NaN.
    if (std::isnan(c.is_on)) {
      EXPECT_TRUE(std::isnan(planner.state().is_on));
    } else {
      EXPECT_EQ(planner.state().is_on, c.is_on);
    }
  }
}

// Each goal has exactly one bad component, so a check that skipped x, y, z or yaw would let one of
// the four through.
TEST_F(CallbackTest, NonFiniteGoalsAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float goals[][4] = {{nan, 0, 2, 0}, {0, inf, 2, 0}, {0, 0, -inf, 0}, {0, 0, 2, nan}};
  for (const auto& g : goals) {
    const mav_manager::Vec4Response res = goToPosition(planner, g[0], g[1], g[2], g[3]);
    EXPECT_FALSE(res.success);
    EXPECT_EQ(res.message, "Target coordinates must be finite.");
    EXPECT_FALSE(planner.state().received_target);
    // A partly written goal would show in these two values: the first goal would leave x NaN, the
    // third would leave z at minus infinity. The 2 is the height the target holds before any goal
    // is set.
    EXPECT_EQ(planner.state().target_point.z, 2.0f);
    EXPECT_EQ(planner.state().target_point.x, 0.0f);
  }
  // A refused goal must not disturb an accepted one. The target stays (1, 2, 3) with yaw 4,
  // received_target stays true, and the planner can still be switched on.
  goToPosition(planner, 1, 2, 3, 4);
  goToPosition(planner, nan, 0, 0, 0);
  EXPECT_TRUE(planner.state().received_target);
  EXPECT_EQ(planner.state().target_point.x, 1.0f);
  EXPECT_EQ(planner.state().target_point.yaw, 4.0f);
  EXPECT_EQ(goOn(planner, 1), "Switching program on");
}

TEST_F(CallbackTest, OdometryYawBetweenZeroAnd628) {
  // A negative yaw is raised by 6.28, not by the full 2 pi: -0.1 becomes 6.18, where 2 pi would
  // give about 6.183 and fail the float comparison. The yaw of 3.0 below passes unchanged.
  planner.odom2(odometry(1, 2, 3, -0.1));
  EXPECT_EQ(planner.state().xt, 1.0f);
  EXPECT_EQ(planner.state().yt, 2.0f);
  EXPECT_EQ(planner.state().zt, 3.0f);
  EXPECT_FLOAT_EQ(planner.state().yaw, 6.18f);
  planner.odom2(odometry(0, 0, 0, 3.0));
  EXPECT_FLOAT_EQ(planner.state().yaw, 3.0f);
}

// The goal is set first, so the switch alone is what stops the cycle. While off, planningCycle
// returns an empty optional and leaves the counts, the reset time and the start point as they
// were. The odometry at (1, 1, 1) therefore never becomes the stored start, which stays at x 0 and
// z 2.
TEST_F(CallbackTest, OffIgnoresMarkers) {
  goToPosition(planner, 5, 0, 2, 0);
  goOn(planner, 0);
  planner.odom2(odometry(1, 1, 1, 0));
  EXPECT_FALSE(planner.planningCycle(oneObstacle(3, 0), now()));
  planner.planningCycle(oneObstacle(3, 0), now());
  EXPECT_EQ(planner.state().cv, std::vector<int>(12, 0));
  EXPECT_TRUE(planner.state().o.isZero());
  EXPECT_EQ(planner.state().start_point.x, 0.0f);
  EXPECT_EQ(planner.state().start_point.z, 2.0f);
}

// The same obstacle adds one count per message to sector 0 until the window ends. The comparison
// with 8 s is strict: the count goes 1, 2 at exactly 8 s, then back to 1 at 8.001 s, where a
// missed reset would give 3. The goal lies at bearing 90, away from the obstacle.
TEST_F(CallbackTest, ResetWindowOfEightSeconds) {
  goToPosition(planner, 0, 10, 2, 0);
  goOn(planner, 1);
  planner.planningCycle(oneObstacle(3, 0), now());
  EXPECT_EQ(planner.state().o, timeAt(0));
  EXPECT_EQ(planner.state().cv[0], 1);
  at(8);  // not more than 8 s: the same window
  planner.planningCycle(oneObstacle(3, 0), now());
  EXPECT_EQ(planner.state().cv[0], 2);
  EXPECT_EQ(planner.state().o, timeAt(0));
  at(8.001);  // cleared before this message's obstacles are added
  planner.planningCycle(oneObstacle(3, 0), now());
  EXPECT_EQ(planner.state().cv[0], 1);
  EXPECT_EQ(planner.state().o, timeAt(8.001));
}

// A cycle takes its heading from start_point and only then copies the odometry pose into it. The
// goal (5, 5) seen from (0, 0) lies at about 45 degrees. Seen from (10, 0) it lies along (-5, 5),
// about 135 degrees, which appears one cycle later although no new odometry arrives.
TEST_F(CallbackTest, HeadingFromThePreviousPoseThenTheNewPoseIsStored) {
  goToPosition(planner, 5, 5, 2, 0);
  goOn(planner, 1);
  planner.odom2(odometry(10, 0, 2, 1.0));
  auto out = planner.planningCycle({}, now());
  ASSERT_TRUE(out);
  EXPECT_EQ(planner.state().dir,
            arbolix::getAngle(5, 5));  // from the initial (0, 0, 2), not (10, 0)
  EXPECT_EQ(planner.state().start_point.x, 10.0f);
  EXPECT_EQ(planner.state().start_point.y, 0.0f);
  EXPECT_FLOAT_EQ(planner.state().start_point.yaw, 1.0f);
  out = planner.planningCycle({}, now());
  EXPECT_EQ(planner.state().dir, arbolix::getAngle(-5, 5));
}

TEST_F(CallbackTest, NearGoalLooksAheadAlongThePreviousHeading) {
  goToPosition(planner, 0.2f, 0.2f, 2, 0);  // 0.28 m from the stored start: no bearing of its own
  goOn(planner, 1);
  planner.odom2(odometry(0, 0, 2, 0));
  planner.planningCycle({}, now());
  // The goal's own bearing would be about 45 degrees, so a result of 0 shows that the point 2 m
  // along the previous heading was used instead.
  EXPECT_EQ(planner.state().dir, 0.0f);  // first cycle: 2 m along +x

  planner.planningCycle(occupyingAll(), now());  // nothing free: the designed 180
  ASSERT_EQ(planner.state().dir, 180.0f);
  at(8.5);  // the histogram resets, the way is free again
  planner.planningCycle({}, now());
  // The heading is recomputed from a point 2 m along 180 degrees, with 3.14 standing in for pi,
  // which lands near (-2, 0.003) rather than on the axis. The expected value repeats the same
  // arithmetic and float casts so that the comparison can be exact.
  const float ahead_x = static_cast<float>(2 * std::cos(180 * 3.14 / 180));
  const float ahead_y = static_cast<float>(2 * std::sin(180 * 3.14 / 180));
  EXPECT_EQ(planner.state().dir, arbolix::getAngle(ahead_x, ahead_y));
}

TEST_F(CallbackTest, CycleBuildsRequestAndArrows) {
  goToPosition(planner, 3, 4, 2, 0);
  goOn(planner, 1);
  planner.odom2(odometry(0, 0, 2, 0));
  const auto out = planner.planningCycle({}, now());
  ASSERT_TRUE(out);
  const mrs_msgs::TrackerTrajectory& msg = out->tracker_call.request.trajectory_msg;
  EXPECT_TRUE(msg.use_yaw);
  EXPECT_TRUE(msg.fly_now);
  EXPECT_EQ(msg.points.size(), 54u);

  const float d = arbolix::getAngle(3, 4);
  EXPECT_EQ(planner.state().dir, d);
  // The heading arrow starts at the stored start point and runs 2 m level along dir. For the goal
  // (3, 4), about 53 degrees, its tip is near (1.2, 1.6, 2). The zero stamp lets a viewer use the
  // latest transform.
  const visualization_msgs::Marker& heading = out->heading_arrow;
  EXPECT_EQ(heading.id, 0);
  EXPECT_TRUE(heading.header.stamp.isZero());
  EXPECT_EQ(heading.ns, "arrow");
  EXPECT_EQ(heading.color.r, 1.0f);
  EXPECT_EQ(heading.color.g, 0.0f);
  ASSERT_EQ(heading.points.size(), 2u);
  EXPECT_EQ(heading.points[0].x, 0.0);
  EXPECT_EQ(heading.points[0].z, 2.0);
  EXPECT_EQ(heading.points[1].x, static_cast<float>(2 * std::cos(d * 3.14 / 180)));
  EXPECT_EQ(heading.points[1].y, static_cast<float>(2 * std::sin(d * 3.14 / 180)));
  EXPECT_EQ(heading.points[1].z, 2.0);

  // The target arrow points straight down from the goal to height 0. Its id differs from the
  // heading arrow's because a marker with the same namespace and id would replace the other.
  const visualization_msgs::Marker& target = out->target_arrow;
  EXPECT_EQ(target.id, 1);
  EXPECT_TRUE(target.header.stamp.isZero());
  ASSERT_EQ(target.points.size(), 2u);
  EXPECT_EQ(target.points[0].x, 3.0);
  EXPECT_EQ(target.points[0].y, 4.0);
  EXPECT_EQ(target.points[0].z, 2.0);
  EXPECT_EQ(target.points[1].x, 3.0);
  EXPECT_EQ(target.points[1].y, 4.0);
  EXPECT_EQ(target.points[1].z, 0.0);
}

TEST_F(CallbackTest, FarGoalCostsBoundedMemory) {
  goToPosition(planner, 1e5f, 0, 2, 0);  // the farthest goal accepted
  goOn(planner, 1);
  const auto out = planner.planningCycle({}, now());
  ASSERT_TRUE(out);
  // This is an upper bound, not an exact count: the number of points must stop growing with the
  // distance. At 0.1 m per point, for instance, 1e5 m would need a million points.
  EXPECT_LE(out->tracker_call.request.trajectory_msg.points.size(),
            static_cast<std::size_t>(arbolix::max_shift_steps + 202));
}

TEST_F(CallbackTest, LogsOnThePackageLogger) {
  // Each log statement caches whether it is enabled, so a level change takes effect only after
  // notifyLoggerLevelsChanged.
  ASSERT_TRUE(ros::console::set_logger_level("ros.arbolix", ros::console::levels::Error));
  ros::console::notifyLoggerLevelsChanged();
  {
    // This copy holds twelve zero counts, not zero elements, and has to be taken before vfh fills
    // the histogram. With every sector occupied, getAvoidingAngle finds no free heading and logs
    // the error. The capture starts after vfh, so it sees only the two calls under test.
    const std::vector<int> empty = planner.state().cv;
    planner.vfh(occupyingAll(), towards(0), now());
    LogCapture log;
    arbolix::printHistogram(empty);
    planner.getAvoidingAngle(0);
    EXPECT_EQ(log.count("On direction"), 0);
    EXPECT_EQ(log.count("I do not have any free direction!!!", ros::console::levels::Error), 1);
  }
  ASSERT_TRUE(ros::console::set_logger_level("ros.arbolix", ros::console::levels::Info));
  ros::console::notifyLoggerLevelsChanged();
  LogCapture log;
  // One line is logged per sector, so the default twelve sectors of 30 degrees give twelve lines
  // once Info is enabled.
  arbolix::printHistogram(planner.state().cv);
  EXPECT_EQ(log.count("On direction"), 12);
}

// The status of a cycle: the state it planned with and the state it left.
TEST_F(CallbackTest, CycleStatus) {
  goToPosition(planner, 3, 0, 2, 0);
  goOn(planner, 1);
  planner.odom2(odometry(0, 0, 2, 0));
  at(1.5);
  // Goal and obstacle both lie at bearing 0, so the direct sector is blocked and the heading has
  // to leave 0. This is also the first cycle, so it starts the reset window at 1.5 s.
  auto out = planner.planningCycle(oneObstacle(3, 0), now());  // in the way: the cycle avoids
  ASSERT_TRUE(out);
  const arbolix::PlannerStatus& avoiding = out->status;
  EXPECT_EQ(avoiding.header.stamp, timeAt(1.5));
  EXPECT_TRUE(avoiding.header.frame_id.empty());
  EXPECT_TRUE(avoiding.on);
  // The histogram pass avoided before the trajectory was planned: state 4.
  EXPECT_EQ(avoiding.state, arbolix::PlannerStatus::AVOIDING);
  EXPECT_EQ(avoiding.heading, planner.state().dir);
  EXPECT_NE(avoiding.heading, 0.0f);
  EXPECT_EQ(avoiding.held_heading, planner.state().collision_free_angle);
  EXPECT_TRUE(avoiding.avoiding);
  EXPECT_EQ(avoiding.latched, planner.state().is_contionuing_avoiding == 1);
  EXPECT_EQ(avoiding.histogram, planner.state().cv);
  EXPECT_EQ(avoiding.histogram.size(), 12u);
  EXPECT_EQ(avoiding.last_reset, timeAt(1.5));

  // Then, after a histogram reset: within 1 m of the goal and of its yaw, within 1 m but turned
  // away, and travelling with nothing in the way.
  at(10.0);
  // At 10 s the window begun at 1.5 s is 8.5 s old, so the first of these cycles clears the
  // counts. The other two run at the same time and keep that reset time. Against the goal at x 3
  // with yaw 0, the poses are 0.5 m away and aligned, 0.5 m away and 1 rad off, and 8 m away.
  const struct {
    double x;
    double yaw;
    int state;
  } cases[] = {{2.5, 0.0, arbolix::PlannerStatus::ARRIVED_TURNED},
               {2.5, 1.0, arbolix::PlannerStatus::ARRIVED},
               {-5.0, 0.0, arbolix::PlannerStatus::TRAVELLING}};
  for (const auto& c : cases) {
    planner.odom2(odometry(c.x, 0, 2, c.yaw));
    out = planner.planningCycle({}, now());
    ASSERT_TRUE(out);
    // The state follows the odometry given just before the cycle, unlike the heading, which still
    // comes from the previously stored pose.
    EXPECT_EQ(out->status.state, c.state) << c.x << " " << c.yaw;
    EXPECT_EQ(out->status.last_reset, timeAt(10.0));
    EXPECT_EQ(out->status.histogram, std::vector<int>(12, 0));
  }
}

// The obstacle callback hands the request to the tracker, which gets exactly what the cycle
// built; while off nothing goes to the tracker. The test plays the nodelet's callback: a cycle at
// the message's time, and its request handed on.
TEST_F(CallbackTest, CallbackHandsTheRequestToTheTrackerSink) {
  std::vector<mrs_msgs::TrackerTrajectorySrv> sent;
  const auto callback = [&](visualization_msgs::MarkerArray mesh) {
    // The mesh is taken by value so that it can be moved into the cycle. An empty optional means
    // the planner is off, and then nothing is sent.
    std::optional<arbolix::CycleOutput> out = planner.planningCycle(std::move(mesh), now());
    if (out) sent.push_back(std::move(out->tracker_call));
  };
  goToPosition(planner, 3, 4, 2, 0);
  callback({});
  EXPECT_TRUE(sent.empty());
  goOn(planner, 1);
  planner.odom2(odometry(0, 0, 2, 0));
  callback({});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.trajectory_msg.points.size(), 54u);
  goOn(planner, 0);
  callback({});
  EXPECT_EQ(sent.size(), 1u);
}

// Ignored odometry is reported at Warn, at most once per 5 s of ROS time.
TEST_F(CallbackTest, NonFiniteOdometryWarnsThrottled) {
  LogCapture log;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All ten calls happen at one ROS time, so they produce a single warning. The call at 5.5 s is
  // past the 5 s limit and adds the second, and the finite pose after it adds none and is stored.
  for (int i = 0; i < 10; ++i) planner.odom2(odometry(nan, 0, 2, 0));
  at(5.5);
  planner.odom2(odometry(0, nan, 2, 0));
  planner.odom2(odometry(1, 2, 3, 0));
  EXPECT_EQ(log.count("Odometry with a non-finite position or orientation ignored",
                      ros::console::levels::Warn),
            2);
  EXPECT_EQ(planner.state().xt, 1.0f);
}

}  // namespace
