// Regression tests from the planner fuzzer's reproducers, one case per fault found: the input that
// crashed the planner core, reduced to the events that matter.
#include <gtest/gtest.h>
#include <ros/time.h>

#include <arbolix/veer_plan/planner.h>

#include <limits>

namespace {

// Near the end of ROS time's unsigned 32-bit seconds (year 2106); anything from 2^31 s (January
// 2038) on is more than ros::Duration can hold away from the zero time.
const ros::Time kLate(4294967000u, 0);

class PlannerClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ros::Time::setNow(ros::Time(1));
    mav_manager::Vec4Request goal;
    mav_manager::Vec4Response goal_res;
    goal.goal = {5.0f, 0.0f, 2.0f, 0.0f};
    planner.goToPositionService(goal, goal_res);
    arbolix::goOnRequest on;
    arbolix::goOnResponse on_res;
    on.isOn = 1.0f;
    planner.goOnService(on, on_res);
  }

  arbolix::Planner planner;
};

// Reproducer: switch on, set the clock to 2038 or later, one marker message. The first cycle
// compares the clock with the zero reset time `o`; (now - o) threw "Duration is out of dual 32-bit
// range" out of the callback, which kills the manager.
TEST_F(PlannerClock, CycleLongAfterTheZeroResetTime) {
  ros::Time::setNow(kLate);
  std::optional<arbolix::CycleOutput> out;
  ASSERT_NO_THROW(out = planner.planningCycle(visualization_msgs::MarkerArray()));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->tracker_call.request.trajectory_msg.points.empty());
  // More than 8 s since the zero time: the cycle reset the histogram.
  EXPECT_EQ(planner.state().o, kLate);
}

// Reproducer: a cycle late in time, then the clock jumps back to its start (a simulation clock
// restarted). No reset happens for a negative elapsed time, and the latch is released (less than
// 0.5 s since the reset).
TEST_F(PlannerClock, ClockJumpsBackByMoreThan68Years) {
  ros::Time::setNow(kLate);
  planner.planningCycle(visualization_msgs::MarkerArray());
  ros::Time::setNow(ros::Time(10));
  planner.state().is_contionuing_avoiding = 1;
  ASSERT_NO_THROW(planner.meshCloudCallback(visualization_msgs::MarkerArray()));
  EXPECT_EQ(planner.state().o, kLate);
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

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::Time::init();
  return RUN_ALL_TESTS();
}
