// The planner nodelet: owns one Planner, reads its settings from the private parameters and wires
// the plug-in's ROS endpoints to it. Two instances in one manager are two independent planners.
#include <nodelet/nodelet.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <pluginlib/class_list_macros.hpp>

#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include <memory>

namespace arbolix {

class Veer_plan : public nodelet::Nodelet {
 public:
  Veer_plan() = default;
  // Releases the subscriptions and servers first, so that no callback can reach the planner any
  // more, then the planner with its publisher and tracker client.
  ~Veer_plan() override {
    handles_.reset();
    planner_.reset();
  }

 private:
  // Handles that must live as long as the plug-in; the publisher and the tracker client belong to
  // the planner.
  struct Handles {
    ros::Subscriber marker_sub;
    ros::Subscriber odometry_sub;
    ros::ServiceServer go_to_position_srv;
    ros::ServiceServer go_on_srv;
  };

  // Sets up the six endpoints under the private namespace and returns: the manager serves the
  // callbacks on this plug-in's single-threaded queue.
  void onInit() override {
    ROS_INFO("VFH ready!");
    ros::NodeHandle& nh = getPrivateNodeHandle();
    planner_ = std::make_unique<Planner>(readPlannerSettings(nh));
    ROS_INFO("Planner settings: %s", describe(planner_->settings()).c_str());
    Planner* planner = planner_.get();
    auto handles = std::make_unique<Handles>();
    handles->marker_sub = nh.subscribe("marker_topic", 1, &Planner::meshCloudCallback, planner);
    handles->odometry_sub = nh.subscribe("odometry_topic", 1, &Planner::odom2, planner);
    ros::ServiceClient srv_pub =
        nh.serviceClient<mrs_msgs::TrackerTrajectorySrv>("trajectory_topic");
    handles->go_to_position_srv =
        nh.advertiseService("goToPosition", &Planner::goToPositionService, planner);
    handles->go_on_srv = nh.advertiseService("goOn", &Planner::goOnService, planner);
    ros::Publisher arr_pub = nh.advertise<visualization_msgs::Marker>("output_mesh", 1);
    planner->bind(arr_pub, srv_pub);
    handles_ = std::move(handles);
  }

  std::unique_ptr<Planner> planner_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace arbolix

PLUGINLIB_EXPORT_CLASS(arbolix::Veer_plan, nodelet::Nodelet)
