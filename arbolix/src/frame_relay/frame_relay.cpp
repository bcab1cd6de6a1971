// frame_relay: broadcasts every odometry message as a tf transform, so that other nodes can look
// the vehicle's pose up through tf. The child frame (parameter ~origin_frame) is placed at the
// odometry pose within the parent frame (parameter ~target_frame), stamped with the odometry's
// own time stamp. With ~level_frame set, a second child of ~target_frame is placed at the same
// position with the parent's axes (identity rotation): the vehicle's level frame, in which
// positions are relative to the vehicle but not turned with its attitude. A pose with a
// non-finite position or orientation is not broadcast: tf would pass it on to every listener.
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <tf/transform_broadcaster.h>

#include <cmath>
#include <string>
#include <vector>

// Child frame id of every broadcast transform, from ~origin_frame.
std::string fcu_frame;
// Parent frame id of every broadcast transform, from ~target_frame.
std::string target_frame;
// Child frame id of the level transform, from ~level_frame; empty: none is broadcast.
std::string level_frame;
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
  const tf::Vector3 position(msg.pose.pose.position.x, msg.pose.pose.position.y,
                             msg.pose.pose.position.z);
  transform.setOrigin(position);
  const tf::Quaternion q(msg.pose.pose.orientation.x, msg.pose.pose.orientation.y,
                         msg.pose.pose.orientation.z, msg.pose.pose.orientation.w);
  transform.setRotation(q);
  const tf::StampedTransform pose(transform, msg.header.stamp, target_frame, fcu_frame);
  if (level_frame.empty()) {
    br->sendTransform(pose);
    return;
  }
  // Both in one message, so a listener never holds one of the two without the other.
  const tf::Transform level(tf::Quaternion::getIdentity(), position);
  br->sendTransform(std::vector<tf::StampedTransform>{
      pose, tf::StampedTransform(level, msg.header.stamp, target_frame, level_frame)});
}

int main(int argc, char** argv) {
  ros::init(argc, argv, "frame_relay");
  ros::NodeHandle node("~");
  br = new tf::TransformBroadcaster;

  node.param<std::string>("origin_frame", fcu_frame, "origin_frame");
  node.param<std::string>("target_frame", target_frame, "target_frame");
  node.param<std::string>("level_frame", level_frame, "");
  if (!level_frame.empty() && (level_frame == fcu_frame || level_frame == target_frame)) {
    // As the parent's name it would be a transform to itself, which tf refuses; as the child's,
    // the vehicle's frame would get two poses at one stamp.
    ROS_ERROR(
        "level_frame %s must differ from origin_frame and target_frame; no level frame is "
        "broadcast.",
        level_frame.c_str());
    level_frame.clear();
  }

  ros::Subscriber sub = node.subscribe("odom", 10, odomCallback);
  if (level_frame.empty())
    ROS_INFO("Publishing transform from %s to %s.\n", fcu_frame.c_str(), target_frame.c_str());
  else
    ROS_INFO("Publishing transform from %s to %s, and from %s to %s (position only).\n",
             fcu_frame.c_str(), target_frame.c_str(), level_frame.c_str(), target_frame.c_str());

  ros::spin();
  return 0;
}
