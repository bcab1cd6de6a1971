// Shared fixture of the planner's unit tests: a planner of its own, the time it is handed (and the
// ROS clock of its throttled log lines) under the test's control, a capture of its log lines, and
// the messages that drive a planner through its public interface (odometry, goals, the switch,
// obstacle markers).
#ifndef ARBOLIX_TEST_VEER_PLAN_PLANNER_TEST_H
#define ARBOLIX_TEST_VEER_PLAN_PLANNER_TEST_H

#include <gtest/gtest.h>
#include <nav_msgs/Odometry.h>
#include <ros/console.h>
#include <ros/time.h>
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include <cmath>
#include <optional>
#include <set>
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

// The forest profile's histogram, heading and leg switches at the standard speed, without its
// route legs: the settings the histogram-driven forest tests are drawn for.
inline arbolix::PlannerSettings forestHistogram() {
  arbolix::PlannerSettings s = arbolix::forestProfile();
  const arbolix::PlannerSettings standard;
  s.cruise_speed = standard.cruise_speed;
  s.predict_leg_start = standard.predict_leg_start;
  s.trunk_route = standard.trunk_route;
  s.route_legs = standard.route_legs;
  s.route_leg_clearance = standard.route_leg_clearance;
  s.route_leg_narrowing = standard.route_leg_narrowing;
  return s;
}

// The forest profile's switches with 10-degree sectors, the nearest free heading, the standard
// reserved diameter, the standard yaw offset, the standard speed and the designed avoidance
// latch: the small fixtures of the switch tests are drawn for these sector widths, yaws and legs.
inline arbolix::PlannerSettings tenDegreeSwitches() {
  arbolix::PlannerSettings s = forestHistogram();
  s.avoidance_latch = arbolix::AvoidanceLatch::designed;
  s.sector_deg = 10;
  s.heading_choice = arbolix::HeadingChoice::nearest;
  s.reserved_diameter = arbolix::reserved_diameter;
  s.trajectory_yaw_offset = arbolix::trajectory_yaw_offset;
  return s;
}

// Switches the planner on (any value but 0) or off through its goOn service; returns the answer.
inline std::string goOn(arbolix::Planner& planner, float is_on) {
  arbolix::goOnRequest req;
  arbolix::goOnResponse res;
  req.isOn = is_on;
  EXPECT_TRUE(planner.goOnService(req, res));
  return res.result;
}

// Sends a goal (metres, radians) through the goal service; returns the answer.
inline mav_manager::Vec4Response goToPosition(arbolix::Planner& planner, float x, float y, float z,
                                              float yaw) {
  mav_manager::Vec4Request req;
  mav_manager::Vec4Response res;
  req.goal = {x, y, z, yaw};
  EXPECT_TRUE(planner.goToPositionService(req, res));
  return res;
}

// Odometry at (x, y, z) metres with the yaw `heading` radians about z.
inline nav_msgs::Odometry odometry(double x, double y, double z, double heading) {
  nav_msgs::Odometry odo;
  odo.pose.pose.position.x = x;
  odo.pose.pose.position.y = y;
  odo.pose.pose.position.z = z;
  odo.pose.pose.orientation.z = std::sin(heading / 2);
  odo.pose.pose.orientation.w = std::cos(heading / 2);
  return odo;
}

// A trunk of 0.3 m at (x, y) in the markers' frame.
inline visualization_msgs::Marker trunk(double x, double y) {
  visualization_msgs::Marker m;
  m.action = visualization_msgs::Marker::ADD;
  m.pose.position.x = x;
  m.pose.position.y = y;
  m.scale.x = 0.3;
  return m;
}

// The goal at (gx, gy), the planner on, the vehicle at the origin facing +x at 2 m as its
// odometry and as the pose the previous cycle stored.
inline void startAtOrigin(arbolix::Planner& p, float gx, float gy) {
  goToPosition(p, gx, gy, 2, 0);
  goOn(p, 1);
  p.odom2(odometry(0, 0, 2, 0));
  p.state().start_point = arbolix::set_point(0, 0, 2, 0);
}

// A point obstacle (diameter 0) at (x, y) in the markers' frame.
inline visualization_msgs::Marker pointObstacle(double x, double y) {
  visualization_msgs::Marker m;
  m.action = visualization_msgs::Marker::ADD;
  m.pose.position.x = x;
  m.pose.position.y = y;
  m.scale.x = 0;
  return m;
}

// One trunk of 0.5 m, 3 m ahead of the vehicle at the origin along +x: in the standard 12
// sectors it takes sectors 11, 0 and 1.
inline visualization_msgs::MarkerArray trunkAhead() {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.resize(1);
  mesh.markers[0].pose.position.x = 3;
  mesh.markers[0].scale.x = 0.5;
  return mesh;
}

// Markers that occupy exactly the given sectors of the standard 30-degree histogram, one count
// each: a point obstacle 8 m away on each sector's centre, whose 1.5 m reserved diameter spans
// +-5.4 degrees there.
inline visualization_msgs::MarkerArray occupying(const std::set<int>& sectors) {
  visualization_msgs::MarkerArray mesh;
  for (int i : sectors) {
    const double a = i * arbolix::step * arbolix::planner_pi / 180;
    mesh.markers.push_back(pointObstacle(8 * std::cos(a), 8 * std::sin(a)));
  }
  return mesh;
}

// Markers that occupy every sector of the standard histogram.
inline visualization_msgs::MarkerArray occupyingAll() {
  std::set<int> all;
  for (int i = 0; i < arbolix::number_of_steps; ++i) all.insert(i);
  return occupying(all);
}

// Markers that occupy every sector under any settings: two point obstacles 0.1 m either side of
// the vehicle, each closer than its reserved radius, block half the circle each.
inline visualization_msgs::MarkerArray surrounding() {
  visualization_msgs::MarkerArray mesh;
  mesh.markers.push_back(pointObstacle(0.1, 0));
  mesh.markers.push_back(pointObstacle(-0.1, 0));
  return mesh;
}

// The unit vector along the bearing `degrees`, as the histogram pass takes a goal's direction.
inline arbolix::point towards(double degrees) {
  const double a = degrees * arbolix::planner_pi / 180;
  return arbolix::set_point(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0);
}

// The points of a cycle's tracker request, as the planner built them.
inline std::vector<arbolix::point> requestPoints(const std::optional<arbolix::CycleOutput>& out) {
  std::vector<arbolix::point> t;
  if (!out) return t;
  for (const mrs_msgs::TrackerPoint& q : out->tracker_call.request.trajectory_msg.points) {
    t.push_back(arbolix::set_point(static_cast<float>(q.x), static_cast<float>(q.y),
                                   static_cast<float>(q.z), static_cast<float>(q.yaw)));
  }
  return t;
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
