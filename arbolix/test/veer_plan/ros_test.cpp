// ROS interface test of the planner nodelet loaded into a stock nodelet manager. This node plays
// the rest of the vehicle: it serves the tracker's trajectory service, publishes odometry and
// obstacle markers, listens to the arrows and the status and calls the planner's two services.
#include <arbolix/PlannerStatus.h>
#include <arbolix/goOn.h>
#include <gtest/gtest.h>
#include <mav_manager/Vec4.h>
#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <visualization_msgs/Marker.h>
#include <visualization_msgs/MarkerArray.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace {

constexpr float s = 0.26166666f;  // the planner's turn step, rad per point

// The vehicle side of the planner's six endpoints (names as remapped by the launch file).
class Vehicle {
 public:
  Vehicle() : pnh_("~") {
    pnh_.param<std::string>("go_on", go_on_name_, "/veer_plan/goOn");
    pnh_.param<std::string>("go_to_position", go_to_position_name_, "/veer_plan/goToPosition");
    odometry_pub_ = nh_.advertise<nav_msgs::Odometry>("/odom", 1, true);
    marker_pub_ = nh_.advertise<visualization_msgs::MarkerArray>("/obstacles", 1);
    arrow_sub_ = nh_.subscribe("/arrows", 10, &Vehicle::onArrow, this);
    status_sub_ = nh_.subscribe("/veer_plan/status", 100, &Vehicle::onStatus, this);
  }

  void serveTracker() {
    tracker_ = nh_.advertiseService("/tracker/set_trajectory", &Vehicle::onTrajectory, this);
  }

  // Waits until the planner's services are up and its topics are connected to ours.
  void waitForPlanner() {
    ASSERT_TRUE(ros::service::waitForService(go_on_name_, ros::Duration(20)));
    ASSERT_TRUE(ros::service::waitForService(go_to_position_name_, ros::Duration(20)));
    ASSERT_TRUE(waitFor(
        [&] {
          return marker_pub_.getNumSubscribers() > 0 && odometry_pub_.getNumSubscribers() > 0 &&
                 arrow_sub_.getNumPublishers() > 0 && status_sub_.getNumPublishers() > 0;
        },
        20));
  }

  std::string goOn(float is_on) {
    arbolix::goOn srv;
    srv.request.isOn = is_on;
    EXPECT_TRUE(ros::service::call(go_on_name_, srv));
    return srv.response.result;
  }

  mav_manager::Vec4Response goToPosition(float x, float y, float z, float yaw) {
    mav_manager::Vec4 srv;
    srv.request.goal = {x, y, z, yaw};
    EXPECT_TRUE(ros::service::call(go_to_position_name_, srv));
    return srv.response;
  }

  void publishOdometry(double x, double y, double z) {
    nav_msgs::Odometry odo;
    odo.pose.pose.position.x = x;
    odo.pose.pose.position.y = y;
    odo.pose.pose.position.z = z;
    odo.pose.pose.orientation.w = 1;
    odometry_pub_.publish(odo);
  }

  void publishMarkers() {
    visualization_msgs::MarkerArray mesh;
    mesh.markers.resize(1);
    mesh.markers[0].pose.position.x = -3;  // behind the vehicle: leaves the way to the goal free
    mesh.markers[0].scale.x = 0.5;
    marker_pub_.publish(mesh);
  }

  // Publishes markers every 0.2 s until cond holds or the time runs out.
  bool publishUntil(const std::function<bool()>& cond, double seconds) {
    const ros::WallTime end = ros::WallTime::now() + ros::WallDuration(seconds);
    while (ros::WallTime::now() < end) {
      publishMarkers();
      if (waitFor(cond, 0.2)) return true;
    }
    return false;
  }

  static bool waitFor(const std::function<bool()>& cond, double seconds) {
    const ros::WallTime end = ros::WallTime::now() + ros::WallDuration(seconds);
    while (ros::WallTime::now() < end) {
      if (cond()) return true;
      ros::WallDuration(0.01).sleep();
    }
    return cond();
  }

  std::vector<mrs_msgs::TrackerTrajectory> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<visualization_msgs::Marker> arrows() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrows_;
  }
  // Each status with the "latching" field of its connection header.
  std::vector<std::pair<arbolix::PlannerStatus, std::string>> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    arrows_.clear();
    statuses_.clear();
  }

 private:
  bool onTrajectory(mrs_msgs::TrackerTrajectorySrv::Request& req,
                    mrs_msgs::TrackerTrajectorySrv::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req.trajectory_msg);
    res.success = true;
    return true;
  }
  void onArrow(const visualization_msgs::Marker& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrows_.push_back(m);
  }
  void onStatus(const ros::MessageEvent<const arbolix::PlannerStatus>& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.emplace_back(*event.getConstMessage(), (*event.getConnectionHeaderPtr())["latching"]);
  }

  // What the callbacks record comes first, so that it outlives the handles that feed it: a
  // handle's destruction waits for its running callback.
  std::mutex mutex_;
  std::vector<mrs_msgs::TrackerTrajectory> requests_;
  std::vector<visualization_msgs::Marker> arrows_;
  std::vector<std::pair<arbolix::PlannerStatus, std::string>> statuses_;
  ros::NodeHandle nh_;
  ros::NodeHandle pnh_;
  std::string go_on_name_;
  std::string go_to_position_name_;
  ros::Publisher odometry_pub_;
  ros::Publisher marker_pub_;
  ros::Subscriber arrow_sub_;
  ros::Subscriber status_sub_;
  ros::ServiceServer tracker_;
};

// Points of the trajectory from a hover at (0, 0, 2), yaw 0, to the goal (3, 4, 2), yaw 0: a
// two-point turn toward the goal, 50 points of 0.1 m, a two-point turn back; yaws raised by 0.52.
void expectTrajectoryToThreeFour(const mrs_msgs::TrackerTrajectory& msg) {
  EXPECT_TRUE(msg.use_yaw);
  EXPECT_TRUE(msg.fly_now);
  EXPECT_FALSE(msg.loop);
  EXPECT_EQ(msg.start_index, 0);
  ASSERT_EQ(msg.points.size(), 54u);
  const float bearing =
      static_cast<float>(180 * std::atan(static_cast<double>(4.0f / 3.0f)) / 3.14);
  const float h = static_cast<float>(bearing * 3.14 / 180);
  EXPECT_FLOAT_EQ(msg.points[0].yaw, static_cast<float>(s + 0.52));
  EXPECT_FLOAT_EQ(msg.points[1].yaw, static_cast<float>(2 * s + 0.52));
  EXPECT_EQ(msg.points[0].x, 0.0f);
  EXPECT_EQ(msg.points[0].z, 2.0f);
  for (int i = 2; i < 52; ++i) {
    EXPECT_NEAR(msg.points[i].x, 0.06 * (i - 1), 1e-4) << i;
    EXPECT_NEAR(msg.points[i].y, 0.08 * (i - 1), 1e-4) << i;
    EXPECT_EQ(msg.points[i].z, 2.0f);
    EXPECT_FLOAT_EQ(msg.points[i].yaw, static_cast<float>(h + 0.52));
  }
  EXPECT_NEAR(msg.points[53].x, 3.0, 1e-4);
  EXPECT_NEAR(msg.points[53].y, 4.0, 1e-4);
  EXPECT_FLOAT_EQ(msg.points[53].yaw, static_cast<float>(h - s - s + 0.52));
}

// The heading arrow (id 0) from the vehicle 2 m along the bearing of (3, 4), then the target arrow
// (id 1) straight down from the goal.
void expectArrows(const visualization_msgs::Marker& heading,
                  const visualization_msgs::Marker& target) {
  for (const visualization_msgs::Marker* m : {&heading, &target}) {
    EXPECT_EQ(m->header.frame_id, "local_origin");
    EXPECT_TRUE(m->header.stamp.isZero());
    EXPECT_EQ(m->ns, "arrow");
    EXPECT_EQ(m->type, visualization_msgs::Marker::ARROW);
    EXPECT_EQ(m->action, visualization_msgs::Marker::ADD);
    EXPECT_EQ(m->scale.x, 0.1);
    EXPECT_EQ(m->scale.y, 0.5);
    EXPECT_EQ(m->scale.z, 0.3);
    EXPECT_EQ(m->color.r, 1.0f);
    EXPECT_EQ(m->color.g, 0.0f);
    EXPECT_EQ(m->color.b, 0.0f);
    EXPECT_EQ(m->color.a, 1.0f);
    ASSERT_EQ(m->points.size(), 2u);
  }
  EXPECT_EQ(heading.id, 0);
  EXPECT_EQ(target.id, 1);
  const double bearing = 180 * std::atan(4.0 / 3.0) / 3.14 * 3.14 / 180;
  EXPECT_EQ(heading.points[0].x, 0.0);
  EXPECT_EQ(heading.points[0].z, 2.0);
  EXPECT_NEAR(heading.points[1].x, 2 * std::cos(bearing), 1e-5);
  EXPECT_NEAR(heading.points[1].y, 2 * std::sin(bearing), 1e-5);
  EXPECT_EQ(heading.points[1].z, 2.0);
  EXPECT_EQ(target.points[0].x, 3.0);
  EXPECT_EQ(target.points[0].y, 4.0);
  EXPECT_EQ(target.points[0].z, 2.0);
  EXPECT_EQ(target.points[1].x, 3.0);
  EXPECT_EQ(target.points[1].y, 4.0);
  EXPECT_EQ(target.points[1].z, 0.0);
}

bool cycleFromHover(const mrs_msgs::TrackerTrajectory& msg) {
  return msg.points.size() == 54 && msg.points[0].x == 0.0f && msg.points[0].z == 2.0f;
}

TEST(WithTracker, SwitchGoalCycleAndArrows) {
  Vehicle vehicle;
  vehicle.serveTracker();
  vehicle.waitForPlanner();

  // Without a goal the planner stays off and ignores markers.
  EXPECT_EQ(vehicle.goOn(1), "Havent received target yet");
  vehicle.publishUntil([] { return false; }, 1.0);
  EXPECT_TRUE(vehicle.requests().empty());
  EXPECT_TRUE(vehicle.arrows().empty());

  const mav_manager::Vec4Response refused =
      vehicle.goToPosition(std::numeric_limits<float>::quiet_NaN(), 4, 2, 0);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "Target coordinates must be finite.");
  EXPECT_EQ(vehicle.goOn(1), "Havent received target yet");

  const mav_manager::Vec4Response accepted = vehicle.goToPosition(3, 4, 2, 0);
  EXPECT_TRUE(accepted.success);
  EXPECT_EQ(accepted.message, "Setting target coordinates.");
  EXPECT_EQ(vehicle.goOn(0), "Switching program off");
  vehicle.publishOdometry(0, 0, 2);
  vehicle.publishUntil([] { return false; }, 1.0);
  EXPECT_TRUE(vehicle.requests().empty());
  EXPECT_TRUE(vehicle.arrows().empty());

  // Switched on: every marker message reaches the tracker and draws the two arrows.
  EXPECT_EQ(vehicle.goOn(1), "Switching program on");
  ASSERT_TRUE(vehicle.publishUntil(
      [&] {
        const auto r = vehicle.requests();
        return !r.empty() && cycleFromHover(r.back()) && vehicle.arrows().size() >= 2;
      },
      10));
  expectTrajectoryToThreeFour(vehicle.requests().back());
  ASSERT_TRUE(Vehicle::waitFor([&] { return vehicle.arrows().size() % 2 == 0; }, 2));
  const auto arrows = vehicle.arrows();
  expectArrows(arrows[arrows.size() - 2], arrows.back());

  // Switched off again: nothing more is sent or published.
  EXPECT_EQ(vehicle.goOn(0), "Switching program off");
  ros::WallDuration(0.3).sleep();
  vehicle.clear();
  vehicle.publishUntil([] { return false; }, 1.0);
  EXPECT_TRUE(vehicle.requests().empty());
  EXPECT_TRUE(vehicle.arrows().empty());
}

TEST(NoTracker, ArrowsWithoutTrackerThenRequestsOnceItAppears) {
  Vehicle vehicle;
  vehicle.waitForPlanner();
  vehicle.publishOdometry(0, 0, 2);
  EXPECT_TRUE(vehicle.goToPosition(3, 4, 2, 0).success);
  EXPECT_EQ(vehicle.goOn(1), "Switching program on");

  ASSERT_TRUE(vehicle.publishUntil([&] { return vehicle.arrows().size() >= 4; }, 10));
  EXPECT_TRUE(vehicle.requests().empty());

  vehicle.serveTracker();
  ASSERT_TRUE(vehicle.publishUntil(
      [&] {
        const auto r = vehicle.requests();
        return !r.empty() && cycleFromHover(r.back());
      },
      10));
  expectTrajectoryToThreeFour(vehicle.requests().back());
}

// One status per obstacle message, not latched: OFF while the planner is off, then the state the
// cycle planned with, its heading and histogram.
TEST(Status, OnePerObstacleMessage) {
  Vehicle vehicle;
  vehicle.serveTracker();
  vehicle.waitForPlanner();
  constexpr int messages = 5;

  for (int i = 0; i < messages; ++i) {
    vehicle.publishMarkers();
    ros::WallDuration(0.1).sleep();
  }
  ASSERT_TRUE(Vehicle::waitFor([&] { return vehicle.statuses().size() >= messages; }, 5));
  ros::WallDuration(0.3).sleep();
  auto statuses = vehicle.statuses();
  EXPECT_EQ(statuses.size(), static_cast<std::size_t>(messages));
  for (const auto& [status, latching] : statuses) {
    EXPECT_EQ(latching, "0");
    EXPECT_FALSE(status.on);
    EXPECT_EQ(status.state, arbolix::PlannerStatus::OFF);
    EXPECT_FALSE(status.header.stamp.isZero());
    EXPECT_EQ(status.histogram, std::vector<int>(12, 0));
    EXPECT_TRUE(status.last_reset.isZero());
  }
  EXPECT_TRUE(vehicle.arrows().empty());

  ASSERT_TRUE(vehicle.goToPosition(3, 4, 2, 0).success);
  EXPECT_EQ(vehicle.goOn(1), "Switching program on");
  vehicle.publishOdometry(0, 0, 2);
  ASSERT_TRUE(vehicle.publishUntil(
      [&] {
        const auto r = vehicle.requests();
        return !r.empty() && cycleFromHover(r.back());
      },
      10));
  ros::WallDuration(0.3).sleep();
  vehicle.clear();
  for (int i = 0; i < messages; ++i) {
    vehicle.publishMarkers();
    ros::WallDuration(0.1).sleep();
  }
  ASSERT_TRUE(Vehicle::waitFor([&] { return vehicle.statuses().size() >= messages; }, 5));
  ros::WallDuration(0.3).sleep();
  statuses = vehicle.statuses();
  EXPECT_EQ(statuses.size(), static_cast<std::size_t>(messages));
  EXPECT_EQ(vehicle.arrows().size(), 2u * messages);
  const float bearing =
      static_cast<float>(180 * std::atan(static_cast<double>(4.0f / 3.0f)) / 3.14);
  for (const auto& [status, latching] : statuses) {
    EXPECT_EQ(latching, "0");
    EXPECT_TRUE(status.on);
    EXPECT_EQ(status.state, arbolix::PlannerStatus::TRAVELLING);
    EXPECT_FLOAT_EQ(status.heading, bearing);
    EXPECT_FALSE(status.avoiding);
    EXPECT_FALSE(status.latched);
    ASSERT_EQ(status.histogram.size(), 12u);
    // The obstacle 3 m behind the vehicle: bearing 180 degrees, sector 6.
    EXPECT_GT(status.histogram[6], 0);
    EXPECT_FALSE(status.last_reset.isZero());
    EXPECT_LE(status.last_reset, status.header.stamp);
  }
  EXPECT_EQ(vehicle.goOn(0), "Switching program off");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "veer_plan_ros_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}
