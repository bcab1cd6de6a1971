// The planner nodelet: wires the ROS endpoints of the plug-in to the planner's callbacks. All
// planning state is process-wide (state.h); the object only owns the handles it sets up.
#include <nodelet/nodelet.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <pluginlib/class_list_macros.hpp>

#include <arbolix/veer_plan/callbacks.h>
#include <arbolix/veer_plan/state.h>

#include <memory>

namespace arbolix {

class Veer_plan : public nodelet::Nodelet {
 public:
  Veer_plan() = default;
  // Releases the subscriptions and servers and unbinds the planner's publisher and client, so that
  // nothing refers to this plug-in's callback queue once it is gone.
  ~Veer_plan() override {
    handles_.reset();
    arr_pub = ros::Publisher();
    srv_pub = ros::ServiceClient();
  }

 private:
  // Handles that must live as long as the plug-in; the publisher and the tracker client are part
  // of the planner state.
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
    auto handles = std::make_unique<Handles>();
    handles->marker_sub = nh.subscribe("marker_topic", 1, meshCloudCallback);
    handles->odometry_sub = nh.subscribe("odometry_topic", 1, odom2);
    srv_pub = nh.serviceClient<mrs_msgs::TrackerTrajectorySrv>("trajectory_topic");
    handles->go_to_position_srv = nh.advertiseService("goToPosition", goToPositionService);
    handles->go_on_srv = nh.advertiseService("goOn", goOnService);
    arr_pub = nh.advertise<visualization_msgs::Marker>("output_mesh", 1);
    handles_ = std::move(handles);
  }

  std::unique_ptr<Handles> handles_;
};

}  // namespace arbolix

PLUGINLIB_EXPORT_CLASS(arbolix::Veer_plan, nodelet::Nodelet)
