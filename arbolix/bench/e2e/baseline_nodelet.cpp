// Baseline for the end-to-end benchmark: a nodelet with the planner's marker and tracker
// endpoints that does no planning. For every marker array it calls the tracker at once with an
// empty trajectory request, so that the graph's own cost (transport, deserialisation, callback
// queue, service round trip) can be measured without the planner's work.
#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <nodelet/nodelet.h>
#include <ros/ros.h>
#include <visualization_msgs/MarkerArray.h>
#include <pluginlib/class_list_macros.hpp>

namespace arbolix_bench {

class BaselineNodelet : public nodelet::Nodelet {
 private:
  void onInit() override {
    ros::NodeHandle& nh = getPrivateNodeHandle();
    // Same names, queue sizes and client options as the planner, same single-threaded queue.
    tracker_ = nh.serviceClient<mrs_msgs::TrackerTrajectorySrv>("trajectory_topic");
    markers_ = nh.subscribe("marker_topic", 1, &BaselineNodelet::onMarkers, this);
  }

  void onMarkers(const visualization_msgs::MarkerArray::ConstPtr&) {
    mrs_msgs::TrackerTrajectorySrv call;
    tracker_.call(call);
  }

  ros::ServiceClient tracker_;
  ros::Subscriber markers_;
};

}  // namespace arbolix_bench

PLUGINLIB_EXPORT_CLASS(arbolix_bench::BaselineNodelet, nodelet::Nodelet)
