// Shared fixture of the planner's unit tests: a planner of its own, the time it is handed (and the
// ROS clock of its throttled log lines) under the test's control and a capture of its log lines.
#ifndef ARBOLIX_TEST_VEER_PLAN_PLANNER_TEST_H
#define ARBOLIX_TEST_VEER_PLAN_PLANNER_TEST_H

#include <gtest/gtest.h>
#include <ros/console.h>
#include <ros/time.h>

#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include <string>
#include <utility>
#include <vector>

// Records every line that reaches rosconsole while it is alive.
class LogCapture : public ros::console::LogAppender {
 public:
  LogCapture() { ros::console::register_appender(this); }
  ~LogCapture() override { ros::console::deregister_appender(this); }

  void log(ros::console::Level level, const char* str, const char*, const char*, int) override {
    lines.emplace_back(level, str);
  }

  // Number of captured lines that start with text, at the given level.
  int count(const std::string& text, ros::console::Level level = ros::console::levels::Info) const {
    int n = 0;
    for (const auto& line : lines) {
      if (line.first == level && line.second.compare(0, text.size(), text) == 0) ++n;
    }
    return n;
  }

  std::vector<std::pair<ros::console::Level, std::string>> lines;
};

// The forest profile's switches with 10-degree sectors, the nearest free heading, the standard
// reserved diameter, the standard yaw offset, the standard speed and the designed avoidance
// latch: the small fixtures of the switch tests are drawn for these sector widths, yaws and legs.
inline arbolix::PlannerSettings tenDegreeSwitches() {
  arbolix::PlannerSettings s = arbolix::forestProfile();
  s.cruise_speed = arbolix::velocity;
  s.avoidance_latch = arbolix::AvoidanceLatch::designed;
  s.sector_deg = 10;
  s.heading_choice = arbolix::HeadingChoice::nearest;
  s.reserved_diameter = arbolix::reserved_diameter;
  s.trajectory_yaw_offset = arbolix::trajectory_yaw_offset;
  return s;
}

// Every test starts with a new planner, its state at the initial values, and the time at the
// start of an epoch of its own, 1000 s after the previous test's, so that each throttled line is
// due again.
class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    epoch_ += 1000.0;
    at(0.0);
  }

  // Sets the time the test hands the planner, and the ROS clock that the throttled log lines
  // read, to the given seconds into this test's epoch.
  static void at(double seconds) {
    now_ = timeAt(seconds);
    ros::Time::setNow(now_);
  }
  static ros::Time timeAt(double seconds) { return ros::Time(epoch_ + seconds); }
  // The time of the latest at().
  static ros::Time now() { return now_; }

  arbolix::Planner planner;

  static inline double epoch_ = 0.0;
  static inline ros::Time now_;
};

#endif  // ARBOLIX_TEST_VEER_PLAN_PLANNER_TEST_H
