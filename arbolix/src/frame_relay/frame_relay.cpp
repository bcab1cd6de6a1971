// frame_relay: broadcasts every odometry message as a tf transform, so that other nodes can look
// the vehicle's pose up through tf. The child frame (parameter ~origin_frame) is placed at the
// odometry pose within the parent frame (parameter ~target_frame), stamped with the odometry's
// own time stamp. A pose with a non-finite position or orientation is not broadcast: tf would
// pass it on to every listener.
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <tf/transform_broadcaster.h>

#include <cmath>
#include <string>

// Child frame id of every broadcast transform, from ~origin_frame.
std::string fcu_frame;
// Parent frame id of every broadcast transform, from ~target_frame.
std::string target_frame;
// Created once in main and kept until the process ends.
tf::TransformBroadcaster* br;
// Shortest time between two warnings about skipped poses, s.
constexpr double kSkipWarningPeriod = 5.0;

bool finitePose(const geometry_msgs::Pose& p) {
  return std::isfinite(p.position.x) && std::isfinite(p.position.y) &&
         std::isfinite(p.position.z) && std::isfinite(p.orientation.x) &&
         std::isfinite(p.orientation.y) && std::isfinite(p.orientation.z) &&
         std::isfinite(p.orientation.w);
}

// Only the stamp, the position and the orientation are read; the message's own frame ids, the
// covariances and the twist play no part.
void odomCallback(nav_msgs::Odometry msg) {
  if (!finitePose(msg.pose.pose)) {
    ROS_WARN_THROTTLE(
        kSkipWarningPeriod,
        "Skipping odometry with a non-finite position or orientation (stamp %u.%09u); "
        "no transform from %s to %s is broadcast for it.",
        msg.header.stamp.sec, msg.header.stamp.nsec, target_frame.c_str(), fcu_frame.c_str());
    return;
  }
  tf::Transform transform;
  transform.setOrigin(
      tf::Vector3(msg.pose.pose.position.x, msg.pose.pose.position.y, msg.pose.pose.position.z));
  const tf::Quaternion q(msg.pose.pose.orientation.x, msg.pose.pose.orientation.y,
                         msg.pose.pose.orientation.z, msg.pose.pose.orientation.w);
  transform.setRotation(q);
  br->sendTransform(tf::StampedTransform(transform, msg.header.stamp, target_frame, fcu_frame));
}

int main(int argc, char** argv) {
  ros::init(argc, argv, "frame_relay");
  ros::NodeHandle node("~");
  br = new tf::TransformBroadcaster;

  node.param<std::string>("origin_frame", fcu_frame, "origin_frame");
  node.param<std::string>("target_frame", target_frame, "target_frame");

  ros::Subscriber sub = node.subscribe("odom", 10, odomCallback);
  ROS_INFO("Publishing transform from %s to %s.\n", fcu_frame.c_str(), target_frame.c_str());

  ros::spin();
  return 0;
}
