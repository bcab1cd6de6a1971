// Regression tests of the planner core, one case per fault found: the input that crashed it or
// made it send what it must not (from the fuzzer's reproducers and from adversarial trials),
// reduced to the events that matter.
#include <gtest/gtest.h>
#include <ros/time.h>

#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/planner.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Near the end of ROS time's unsigned 32-bit seconds (year 2106); anything from 2^31 s (January
// 2038) on is more than ros::Duration can hold away from the zero time.
const ros::Time kLate(4294967000u, 0);

// Gives the planner the goal (5, 0, 2) through its goal service and switches it on.
void aimAndSwitchOn(arbolix::Planner& planner) {
  mav_manager::Vec4Request goal;
  mav_manager::Vec4Response goal_res;
  goal.goal = {5.0f, 0.0f, 2.0f, 0.0f};
  planner.goToPositionService(goal, goal_res);
  arbolix::goOnRequest on;
  arbolix::goOnResponse on_res;
  on.isOn = 1.0f;
  planner.goOnService(on, on_res);
  // The vehicle at the origin, level: the forest profile's route legs plan from a received pose.
  nav_msgs::Odometry odo;
  odo.pose.pose.position.z = 2.0;
  odo.pose.pose.orientation.w = 1.0;
  planner.odom2(odo);
}

// One trunk of 0.5 m, 3 m ahead along +x: it blocks the goal's sector of the standard histogram.
visualization_msgs::MarkerArray trunkAhead() {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.resize(1);
  mesh.markers[0].pose.position.x = 3;
  mesh.markers[0].scale.x = 0.5;
  return mesh;
}

// Point obstacles 8 m away on the centre of every sector of the standard histogram.
visualization_msgs::MarkerArray everySectorBlocked() {
  visualization_msgs::MarkerArray mesh;
  for (int i = 0; i < arbolix::number_of_steps; ++i) {
    visualization_msgs::Marker m;
    m.pose.position.x = 8 * std::cos(arbolix::toRadians(i * arbolix::step));
    m.pose.position.y = 8 * std::sin(arbolix::toRadians(i * arbolix::step));
    mesh.markers.push_back(m);
  }
  return mesh;
}

class PlannerClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ros::Time::setNow(ros::Time(1));
    aimAndSwitchOn(planner);
  }

  arbolix::Planner planner;
};

// Reproducer: switch on, set the clock to 2038 or later, one marker message. The first cycle
// compares the clock with the zero reset time `o`; (now - o) threw "Duration is out of dual 32-bit
// range" out of the callback, which kills the manager.
TEST_F(PlannerClock, CycleLongAfterTheZeroResetTime) {
  ros::Time::setNow(kLate);
  std::optional<arbolix::CycleOutput> out;
  ASSERT_NO_THROW(out = planner.planningCycle(visualization_msgs::MarkerArray(), kLate));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->tracker_call.request.trajectory_msg.points.empty());
  // More than 8 s since the zero time: the cycle reset the histogram.
  EXPECT_EQ(planner.state().o, kLate);
}

// Reproducer: a cycle late in time, then the clock jumps back to its start (a simulation clock
// restarted). The histogram's timer starts again at the new time (it would otherwise wait 68
// years for its next reset), and the latch is released.
TEST_F(PlannerClock, ClockJumpsBackByMoreThan68Years) {
  ros::Time::setNow(kLate);
  planner.planningCycle(trunkAhead(), kLate);  // the goal's way blocked: the latch takes hold
  ASSERT_EQ(planner.state().is_contionuing_avoiding, 1);
  ros::Time::setNow(ros::Time(10));
  ASSERT_NO_THROW(planner.planningCycle(visualization_msgs::MarkerArray(), ros::Time(10)));
  EXPECT_EQ(planner.state().o, ros::Time(10));
  EXPECT_EQ(planner.state().is_contionuing_avoiding, 0);
}

// Wherever ros::Duration can hold the difference, the fix gives exactly its seconds, so the 8 s
// reset and the 0.5 s / 7.5 s latch bounds decide as before.
TEST(ElapsedSeconds, EqualsDurationSecondsWhereThoseExist) {
  const ros::Time cases[][2] = {
      {ros::Time(0, 0), ros::Time(8, 0)},
      {ros::Time(0, 0), ros::Time(8, 1)},
      {ros::Time(100, 0), ros::Time(107, 500000000)},
      {ros::Time(100, 0), ros::Time(100, 500000000)},
      {ros::Time(100, 0), ros::Time(100, 499999999)},
      {ros::Time(10, 0), ros::Time(9, 700000000)},
      {ros::Time(1797844021, 126402352), ros::Time(1797844029, 126402353)},
      {ros::Time(0, 0), ros::Time(2147483647, 999999999)},
      {ros::Time(2147483647, 0), ros::Time(0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arbolix::elapsedSeconds(c[0], c[1]), (c[1] - c[0]).toSec()) << c[0] << " " << c[1];
  }
  EXPECT_DOUBLE_EQ(arbolix::elapsedSeconds(ros::Time(0, 0), kLate), 4294967000.0);
  EXPECT_DOUBLE_EQ(arbolix::elapsedSeconds(kLate, ros::Time(0, 0)), -4294967000.0);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

nav_msgs::Odometry odometry(double x, double y, double z, double qx, double qy, double qz,
                            double qw) {
  nav_msgs::Odometry odo;
  odo.pose.pose.position.x = x;
  odo.pose.pose.position.y = y;
  odo.pose.pose.position.z = z;
  odo.pose.pose.orientation.x = qx;
  odo.pose.pose.orientation.y = qy;
  odo.pose.pose.orientation.z = qz;
  odo.pose.pose.orientation.w = qw;
  return odo;
}

void expectFiniteSetPoints(const arbolix::CycleOutput& out, const std::string& what) {
  const auto& points = out.tracker_call.request.trajectory_msg.points;
  ASSERT_FALSE(points.empty()) << what;
  for (const mrs_msgs::TrackerPoint& p : points) {
    ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
                std::isfinite(p.yaw))
        << what << ": (" << p.x << ", " << p.y << ", " << p.z << ", " << p.yaw << ")";
  }
}

// Trial: odometry with a NaN or infinite position, or a NaN quaternion, was stored and sent on
// to the tracker as set-points (first point (nan, 0, 1.5, 0.78)). Such a message is ignored now:
// the last good pose stays and every set-point of the next cycle is finite.
TEST_F(PlannerClock, NonFiniteOdometryKeepsTheLastGoodPose) {
  const struct {
    const char* what;
    nav_msgs::Odometry odo;
  } cases[] = {
      {"NaN x", odometry(kNan, 0, 1.5, 0, 0, 0, 1)},
      {"infinite y", odometry(1, kInf, 1.5, 0, 0, 0, 1)},
      {"-infinite z", odometry(1, 0, -kInf, 0, 0, 0, 1)},
      {"x beyond float", odometry(1e300, 0, 1.5, 0, 0, 0, 1)},
      {"NaN quaternion", odometry(1, 0, 1.5, kNan, kNan, kNan, kNan)},
      {"NaN w", odometry(1, 0, 1.5, 0, 0, 0, kNan)},
      {"infinite z of the quaternion", odometry(1, 0, 1.5, 0, 0, kInf, 1)},
      {"zero quaternion", odometry(1, 0, 1.5, 0, 0, 0, 0)},
      {"quaternion too small to give a direction", odometry(1, 0, 1.5, 1e-300, 0, 0, 0)},
  };
  const nav_msgs::Odometry good = odometry(1, 0, 1.5, 0, 0, 0.38268343, 0.92387953);
  for (const auto& c : cases) {
    planner.odom2(good);
    const arbolix::PlannerState before = planner.state();
    planner.odom2(c.odo);
    EXPECT_EQ(planner.state().xt, before.xt) << c.what;
    EXPECT_EQ(planner.state().yt, before.yt) << c.what;
    EXPECT_EQ(planner.state().zt, before.zt) << c.what;
    EXPECT_EQ(planner.state().yaw, before.yaw) << c.what;
    const std::optional<arbolix::CycleOutput> out =
        planner.planningCycle(visualization_msgs::MarkerArray(), ros::Time(1));
    ASSERT_TRUE(out.has_value());
    expectFiniteSetPoints(*out, c.what);
    EXPECT_EQ(planner.state().start_point.x, 1.0f) << c.what;
  }
}

// Trial: with the world frame at x = 1e6 (UTM coordinates are near 5e6) a straight leg of float
// steps overshot by 2.5 m, and from 3e6 on every point of a leg was its start. Odometry up to 1e5
// m is stored; beyond it, it is refused like a non-finite one and the last good pose stays.
TEST_F(PlannerClock, OdometryBeyondTheFloatLimitIsRefused) {
  planner.odom2(odometry(1e5, -1e5, 2, 0, 0, 0, 1));
  EXPECT_EQ(planner.state().xt, 1e5f);
  EXPECT_EQ(planner.state().yt, -1e5f);
  EXPECT_EQ(planner.state().yaw, 0.0f);
  for (const double far : {1.000001e5, 1e6, 5e6, 1e30}) {
    planner.odom2(odometry(far, 0, 2, 0, 0, 0, 1));
    EXPECT_EQ(planner.state().xt, 1e5f) << far;
  }
}

// Far from the origin a leg of float steps drifts by the rounding of every step; exact legs stay
// within one rounding of the line.
TEST(ExactLegs, StayOnTheStepsFarFromTheOrigin) {
  const arbolix::point start = arbolix::set_point(99990.0f, 0.0f, 2.0f);
  const arbolix::point end = arbolix::set_point(100000.0f, 0.0f, 2.0f);
  const std::vector<arbolix::point> stepped = arbolix::getShiftTrajectory(start, end);
  const std::vector<arbolix::point> exact = arbolix::getShiftTrajectory(start, end, true);
  ASSERT_EQ(stepped.size(), 100u);
  ASSERT_EQ(exact.size(), 100u);
  EXPECT_GT(std::fabs(stepped.back().x - 100000.0f), 0.1f);  // 0.16 m beyond the goal
  for (std::size_t j = 0; j < exact.size(); ++j) {
    EXPECT_NEAR(exact[j].x, 99990.0 + 0.1 * (j + 1), 0.008) << j;
  }
  // Near the origin both ways agree to float's rounding.
  const std::vector<arbolix::point> near_stepped =
      arbolix::getShiftTrajectory(arbolix::set_point(0, 0, 2), arbolix::set_point(3, 4, 2));
  const std::vector<arbolix::point> near_exact =
      arbolix::getShiftTrajectory(arbolix::set_point(0, 0, 2), arbolix::set_point(3, 4, 2), true);
  ASSERT_EQ(near_exact.size(), near_stepped.size());
  for (std::size_t j = 0; j < near_exact.size(); ++j) {
    EXPECT_NEAR(near_exact[j].x, near_stepped[j].x, 1e-5);
    EXPECT_NEAR(near_exact[j].y, near_stepped[j].y, 1e-5);
  }
}

// Trial: a quaternion of the right direction but not of norm 1 gave a wrong yaw (a true yaw of
// 90 degrees read as 1 degree at norm 0.1, 18 at 0.5 and 135 at 10), and (1e308, 1e308, 0, 0)
// overflowed. The quaternion is normalised first now; a unit one gives the same yaw as always.
TEST_F(PlannerClock, OdometryQuaternionsAreNormalisedBeforeTheYaw) {
  const double s = std::sqrt(0.5);  // yaw 90 degrees: (0, 0, s, s)
  const struct {
    const char* what;
    double scale;
  } cases[] = {{"norm 0.1", 0.1}, {"norm 0.5", 0.5}, {"norm 10", 10}, {"norm 1e200", 1e200}};
  planner.odom2(odometry(0, 0, 1.5, 0, 0, s, s));
  const float unit_yaw = planner.state().yaw;
  EXPECT_NEAR(unit_yaw, 1.5707963f, 1e-6);
  for (const auto& c : cases) {
    planner.odom2(odometry(0, 0, 1.5, 0, 0, c.scale * s, c.scale * s));
    EXPECT_FLOAT_EQ(planner.state().yaw, unit_yaw) << c.what;
  }
  planner.odom2(odometry(0, 0, 1.5, 1e308, 1e308, 0, 0));  // roll of 180 degrees about x = y
  EXPECT_TRUE(std::isfinite(planner.state().yaw));
  EXPECT_NEAR(planner.state().yaw, 1.5707963f, 1e-6);
}

// Trial: markers with a negative diameter turned their extent inside out (scale.x -10: the
// trunk's own sector free, the heading straight at it; -1.6 in the forest profile blocked 71 of
// 72 sectors), a NaN position blocked sector 0, an infinite diameter half the circle. Such
// markers are not counted now, in either profile, and the status says how many were left out; a
// diameter of 0 (a point obstacle) still counts with its margin.
TEST_F(PlannerClock, MarkersThatAreNoObstacleAreIgnored) {
  const struct {
    const char* what;
    double x, y, diameter;
    bool counted;
  } cases[] = {
      {"negative diameter", 3, 0, -10, false},  {"slightly negative diameter", 3, 0, -1.6, false},
      {"NaN x", kNan, 0, 0.5, false},           {"infinite y", 3, kInf, 0.5, false},
      {"infinite diameter", 3, 0, kInf, false}, {"NaN diameter", 3, 0, kNan, false},
      {"zero diameter", 3, 0, 0, true},         {"a trunk", 3, 0, 0.5, true},
  };
  for (const bool forest : {false, true}) {
    for (const auto& c : cases) {
      arbolix::Planner p(forest ? arbolix::forestProfile() : arbolix::PlannerSettings());
      aimAndSwitchOn(p);
      visualization_msgs::MarkerArray arr;
      visualization_msgs::Marker m;
      m.action = visualization_msgs::Marker::ADD;
      m.pose.position.x = c.x;
      m.pose.position.y = c.y;
      m.scale.x = c.diameter;
      arr.markers.push_back(m);
      const std::optional<arbolix::CycleOutput> out = p.planningCycle(arr, ros::Time(2));
      ASSERT_TRUE(out.has_value());
      int blocked = 0;
      for (const int count : out->status.histogram) blocked += count > 0;
      EXPECT_EQ(blocked > 0, c.counted) << c.what << (forest ? ", forest" : "");
      EXPECT_EQ(out->status.ignored_markers, c.counted ? 0u : 1u) << c.what;
      expectFiniteSetPoints(*out, c.what);
    }
  }
}

// A clock that goes back by less than the tolerance is no restart; one that goes back further
// restarts the histogram's timer once, and the 8 s resets then follow the new time.
TEST_F(PlannerClock, ClockGoingBackRestartsTheHistogramTimerOnce) {
  planner.planningCycle(visualization_msgs::MarkerArray(), ros::Time(100));
  EXPECT_EQ(planner.state().o, ros::Time(100));
  planner.planningCycle(everySectorBlocked(), ros::Time(99.5));
  EXPECT_EQ(planner.state().o, ros::Time(100));
  for (const int count : planner.state().cv) ASSERT_GT(count, 0);
  planner.planningCycle(visualization_msgs::MarkerArray(), ros::Time(50));
  EXPECT_EQ(planner.state().o, ros::Time(50));
  for (const int count : planner.state().cv) EXPECT_EQ(count, 0);
  planner.planningCycle(visualization_msgs::MarkerArray(), ros::Time(55));
  EXPECT_EQ(planner.state().o, ros::Time(50));
  planner.planningCycle(visualization_msgs::MarkerArray(), ros::Time(58.5));
  EXPECT_EQ(planner.state().o, ros::Time(58.5));
}

// Trial: a goal such as (3e38, 3e38, 3e38) was accepted, its distance overflowed float, the
// straight leg came out empty and the planner sent four turn points for ever, with no word to
// the caller. Goals beyond 1e5 m (where float32 set-points cannot hold a 0.1 m step) are refused
// now, with a message of their own, and the goal in force stays.
TEST_F(PlannerClock, GoalsBeyondTenThousandKilometresAreRefused) {
  const float far_goals[][4] = {
      {3e38f, 3e38f, 3e38f, 0.0f}, {100001.0f, 0.0f, 2.0f, 0.0f}, {0.0f, -2e7f, 2.0f, 0.0f},
      {0.0f, 0.0f, 1e30f, 0.0f},   {-3.4e38f, 0.0f, 2.0f, 0.0f},
  };
  for (const auto& g : far_goals) {
    mav_manager::Vec4Request req;
    mav_manager::Vec4Response res;
    req.goal = {g[0], g[1], g[2], g[3]};
    EXPECT_TRUE(planner.goToPositionService(req, res));
    EXPECT_FALSE(res.success) << g[0] << " " << g[1] << " " << g[2];
    EXPECT_EQ(res.message,
              "Target coordinates must be within 1e5 m; give goals and odometry in a local frame.");
    EXPECT_EQ(planner.state().target_point.x, 5.0f);
    EXPECT_EQ(planner.state().target_point.z, 2.0f);
  }
  // A non-finite element keeps its own message, also beside a far one.
  mav_manager::Vec4Request req;
  mav_manager::Vec4Response res;
  req.goal = {3e38f, std::numeric_limits<float>::infinity(), 2.0f, 0.0f};
  planner.goToPositionService(req, res);
  EXPECT_EQ(res.message, "Target coordinates must be finite.");
}

// The limit itself is accepted, and so is any finite yaw: the straight leg toward the farthest
// goal is there, at the 100000-point cap, with finite set-points.
TEST_F(PlannerClock, GoalsUpToTheLimitAreFlownTo) {
  const float goals[][4] = {
      {1e5f, 0.0f, 2.0f, 0.0f}, {-1e5f, -1e5f, -1e5f, 1e30f}, {0.0f, 1e5f, 2.0f, -3e38f}};
  for (const auto& g : goals) {
    mav_manager::Vec4Request req;
    mav_manager::Vec4Response res;
    req.goal = {g[0], g[1], g[2], g[3]};
    planner.goToPositionService(req, res);
    EXPECT_TRUE(res.success);
    EXPECT_EQ(res.message, "Setting target coordinates.");
    const std::optional<arbolix::CycleOutput> out =
        planner.planningCycle(visualization_msgs::MarkerArray(), ros::Time(1));
    ASSERT_TRUE(out.has_value());
    EXPECT_GT(out->tracker_call.request.trajectory_msg.points.size(),
              static_cast<std::size_t>(arbolix::max_shift_steps));
    expectFiniteSetPoints(*out, "goal " + std::to_string(g[0]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::Time::init();
  return RUN_ALL_TESTS();
}
