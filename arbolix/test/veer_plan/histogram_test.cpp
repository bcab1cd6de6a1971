// Polar obstacle histogram: accumulation of marker extents and the heading decision.
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/planner.h>

#include "planner_test.h"

#include <cmath>
#include <set>

namespace {

// The default action 0 is ADD, the one kind the histogram counts; the diameter travels in scale.x.
visualization_msgs::Marker obstacle(double x, double y, double diameter, int action = 0) {
  visualization_msgs::Marker m;
  m.action = action;
  m.pose.position.x = x;
  m.pose.position.y = y;
  m.scale.x = diameter;
  return m;
}

using HistogramTest = PlannerTest;

// The 1.5 m reserved diameter is added to the marker's 0.5 m, so at 3 m the extent is +- atan(1 /
// 3), about 18.4 degrees. That runs from 341.6 to 18.4 and touches sectors 11, 0 and 1. The goal's
// sector 0 is blocked, and the first free one going up is sector 2, hence 60.
TEST_F(HistogramTest, WorkedExampleObstacleAheadGivesSixty) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(obstacle(3, 0, 0.5));
  const float direction = planner.vfh(mesh, arbolix::set_point(5, 0, 0), now());
  EXPECT_EQ(direction, 60.0f);
  EXPECT_EQ(planner.state().is_avoiding_collision, 1);
  EXPECT_EQ(planner.state().cv, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(planner.state().closest_distance, 3.0f);
  EXPECT_EQ(mesh.markers[0].scale.x, 0.5);  // the caller's copy keeps its diameter
}

// Occupied sectors are indices of 30 degrees, angles are degrees. A heading of 180 can be a real
// choice or the fallback when the search fails, and error_line tells the two apart.
struct SearchCase {
  const char* what;
  std::set<int> occupied;
  float target_angle;
  float expected;
  int avoiding;
  bool error_line;
};

TEST_F(HistogramTest, HeadingSearch) {
  std::set<int> all;
  for (int i = 0; i < 12; ++i) all.insert(i);
  std::set<int> all_but_0 = all;
  all_but_0.erase(0);
  const float bearing_3_4 = arbolix::getAngle(3, 4);
  // The search widens one sector at a time from the target's own, trying the lower side first. For
  // {4, 5, 6} and 150 it starts at 5, finds 4 and 6 blocked, then takes 3 before 7 and returns 90.
  const SearchCase cases[] = {
      {"free target sector keeps the exact bearing", {1, 3}, bearing_3_4, bearing_3_4, 0, false},
      {"nearest free sector, lower first", {5}, 150, 120, 1, false},
      {"lower side blocked, upper taken", {4, 5}, 150, 180, 1, false},
      {"equal distance, lower wins", {4, 5, 6}, 150, 90, 1, false},
      {"sector 0 never returned", all_but_0, 30, 180, 1, true},
      {"everything occupied", all, 0, 180, 1, true},
      {"search does not wrap across 0", {0, 1, 11}, 0, 60, 1, false},
      {"upper end reaches sector 11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 300, 330, 1, false},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.what);
    arbolix::Planner p;  // the histogram pass fills an empty histogram: only these sectors count
    p.vfh(occupying(c.occupied), towards(c.target_angle), now());
    // Capture starts after vfh, which chooses a heading itself, so only the direct call below can
    // add to the error count.
    LogCapture log;
    EXPECT_EQ(p.getAvoidingAngle(c.target_angle), c.expected);
    EXPECT_EQ(p.state().is_avoiding_collision, c.avoiding);
    EXPECT_EQ(log.count("I do not have any free direction!!!", ros::console::levels::Error),
              c.error_line ? 1 : 0);
  }
}

TEST_F(HistogramTest, OnlyAddMarkersCount) {
  visualization_msgs::MarkerArray mesh;
  // Actions 2 and 3 are DELETE and DELETEALL. The second marker lies right on the goal bearing, so
  // counting it would change the returned 90 as well as the histogram.
  mesh.markers.push_back(obstacle(3, 0, 0.5, 2));
  mesh.markers.push_back(obstacle(0, 3, 0.5, 3));
  LogCapture log;
  EXPECT_EQ(planner.vfh(mesh, arbolix::set_point(0, 5, 0), now()), 90.0f);
  EXPECT_EQ(planner.state().cv, std::vector<int>(12, 0));
  EXPECT_EQ(log.count("Obstacle"), 0);
  EXPECT_EQ(log.count("Distance of obstacle"), 0);
  EXPECT_EQ(planner.state().closest_distance, 10.0f);
}

TEST_F(HistogramTest, AccumulatesOverMessagesAndLowersClosestDistance) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(obstacle(0, 3, 0.5));  // bearing 90, away from the target
  planner.vfh(mesh, arbolix::set_point(5, 0, 0), now());
  EXPECT_EQ(planner.state().closest_distance, 3.0f);
  at(0.2);
  planner.vfh(mesh, arbolix::set_point(5, 0, 0), now());
  // Nothing clears the counts between messages, so the same marker seen twice leaves 2 in each
  // sector it spans, 71.6 to 108.4 degrees.
  EXPECT_EQ(planner.state().cv, (std::vector<int>{0, 0, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0}));

  // At 6 m the extent shrinks to about +- 9.5 degrees and stays inside sector 3, which is why only
  // bearing 90 reaches the 3 looked for below.
  mesh.markers[0] = obstacle(0, 6, 0.5);  // farther: closest_distance must not rise
  planner.vfh(mesh, arbolix::set_point(5, 0, 0), now());
  EXPECT_EQ(planner.state().closest_distance, 3.0f);

  LogCapture log;
  arbolix::printHistogram(planner.state().cv);
  EXPECT_EQ(log.count("On direction"), 12);
  EXPECT_EQ(log.count("On direction [90.000000], there is 3 detected."), 1);
}

TEST_F(HistogramTest, ObstacleLogLines) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(obstacle(3, 4, 0.2));
  LogCapture log;
  // The previous heading is written by hand: the line shows it to six places, and a cycle would
  // leave a bearing computed from a goal (with pi as 3.14), never exactly 12.5 degrees.
  planner.state().dir = 12.5f;
  planner.vfh(mesh, arbolix::set_point(5, 0, 0), now());
  EXPECT_EQ(log.count("Obstacle is at 3.000000 4.000000 "), 1);
  EXPECT_EQ(log.count("Distance of obstacle 5.000000"), 1);
  EXPECT_EQ(log.count("Obstacle angle "), 1);
  // The marker spans roughly 43.5 to 62.8 degrees, so bearing 0 is free and both angles agree. Dir
  // still shows the value set above, since the line reports the heading held before this cycle's
  // result.
  EXPECT_EQ(log.count("I want to go to angle 0.000000 but has to go to 0.000000, Dir = 12.500000"),
            1);
}

// The per-marker and per-sector lines are switched by one level check per message: they follow a
// level changed between messages, both ways, and the counts do not depend on them.
TEST_F(HistogramTest, TraceLinesFollowTheLevelBetweenMessages) {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(obstacle(3, 4, 0.2));
  mesh.markers.push_back(obstacle(-2, 1, 0.4));
  struct Step {
    ros::console::Level level;
    int lines_per_marker;
    int sector_lines;
  };
  // Info comes back after Warn to show that the lines can be switched on again, not only off.
  const Step steps[] = {{ros::console::levels::Info, 3, 12},
                        {ros::console::levels::Warn, 0, 0},
                        {ros::console::levels::Info, 3, 12},
                        {ros::console::levels::Error, 0, 0}};
  std::vector<int> first_counts;
  for (const Step& step : steps) {
    ASSERT_TRUE(ros::console::set_logger_level("ros.arbolix", step.level));
    // rosconsole caches the enabled state at each log statement, so a new level reaches statements
    // already run only after this call.
    ros::console::notifyLoggerLevelsChanged();
    // Counts add up across messages; without clearing them, later steps could not equal
    // first_counts.
    planner.nullArray();
    LogCapture log;
    planner.vfh(mesh, arbolix::set_point(5, 0, 0), now());
    arbolix::printHistogram(planner.state().cv);
    EXPECT_EQ(log.count("Obstacle is at ") + log.count("Obstacle angle ") +
                  log.count("Distance of obstacle "),
              step.lines_per_marker * 2)
        << "level " << int(step.level);
    EXPECT_EQ(log.count("On direction"), step.sector_lines) << "level " << int(step.level);
    EXPECT_EQ(log.count("Obstacle is at -2.000000 1.000000 "), step.lines_per_marker ? 1 : 0);
    if (first_counts.empty()) first_counts = planner.state().cv;
    EXPECT_EQ(planner.state().cv, first_counts);
  }
  // The logger level is shared by the whole process, so it is put back for tests that count Info
  // lines.
  ASSERT_TRUE(ros::console::set_logger_level("ros.arbolix", ros::console::levels::Info));
  ros::console::notifyLoggerLevelsChanged();
}

TEST_F(HistogramTest, NullArrayClears) {
  planner.vfh(occupying({1, 2, 3}), towards(0), now());
  // Checked with ASSERT first, because clearing an already empty histogram would prove nothing.
  ASSERT_EQ(planner.state().cv, (std::vector<int>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  planner.nullArray();
  EXPECT_EQ(planner.state().cv, std::vector<int>(12, 0));
}

}  // namespace
