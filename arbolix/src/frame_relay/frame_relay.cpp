// frame_relay: broadcasts every odometry message as a tf transform, so that other nodes can look
// the vehicle's pose up through tf. The child frame (parameter ~origin_frame) is placed at the
// odometry pose within the parent frame (parameter ~target_frame), stamped with the odometry's
// own time stamp. With ~level_frame set, a second child of ~target_frame is placed at the same
// position with the parent's axes (identity rotation): the vehicle's level frame, in which
// positions are relative to the vehicle but not turned with its attitude. A pose with a
// non-finite position or orientation is not broadcast: tf would pass it on to every listener.
// Nor is one whose quaternion has no direction (norm below 1e-6), or, with ~max_future > 0, one
// stamped more than ~max_future seconds ahead of this node's clock: each listener's tf buffer
// keeps its newest transform and refuses anything more than its cache length (10 s) older, so one
// far-future stamp would shut out every later pose. The other quaternions are normalised.
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <tf/transform_broadcaster.h>

#include <algorithm>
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
// Largest lead of a stamp over this node's clock, s, from ~max_future; 0 or less: no check.
double max_future = 0.0;
// Shortest time between two warnings about skipped poses of one kind, s.
constexpr double kSkipWarningPeriod = 5.0;
// Smallest quaternion norm that still gives a direction to normalise to.
constexpr double kMinQuaternionNorm = 1e-6;

bool finitePose(const geometry_msgs::Pose& p) {
  return std::isfinite(p.position.x) && std::isfinite(p.position.y) &&
         std::isfinite(p.position.z) && std::isfinite(p.orientation.x) &&
         std::isfinite(p.orientation.y) && std::isfinite(p.orientation.z) &&
         std::isfinite(p.orientation.w);
}

// The quaternion scaled to unit length, into *out; false when its norm is below
// kMinQuaternionNorm. Components are first divided by the largest magnitude among them, so that
// neither the squares of huge components overflow nor those of tiny ones vanish. q is finite.
bool unitQuaternion(const geometry_msgs::Quaternion& q, tf::Quaternion* out) {
  const double scale =
      std::max(std::max(std::fabs(q.x), std::fabs(q.y)), std::max(std::fabs(q.z), std::fabs(q.w)));
  if (!(scale > 0)) return false;
  const double x = q.x / scale, y = q.y / scale, z = q.z / scale, w = q.w / scale;
  const double n = std::sqrt(x * x + y * y + z * z + w * w);  // in [1, 2]
  if (scale * n < kMinQuaternionNorm) return false;
  out->setValue(x / n, y / n, z / n, w / n);
  return true;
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
  tf::Quaternion q;
  if (!unitQuaternion(msg.pose.pose.orientation, &q)) {
    const geometry_msgs::Quaternion& o = msg.pose.pose.orientation;
    ROS_WARN_THROTTLE(kSkipWarningPeriod,
                      "Skipping odometry whose orientation (%g, %g, %g, %g) cannot be normalised "
                      "(norm below %g) (stamp %u.%09u); no transform from %s to %s is broadcast "
                      "for it.",
                      o.x, o.y, o.z, o.w, kMinQuaternionNorm, msg.header.stamp.sec,
                      msg.header.stamp.nsec, target_frame.c_str(), fcu_frame.c_str());
    return;
  }
  // While the clock reads zero (sim time before the first /clock) there is nothing to compare
  // with. The lead in double seconds: a ros::Duration cannot hold every difference of two stamps.
  const ros::Time now = ros::Time::now();
  if (max_future > 0 && !now.isZero() && msg.header.stamp.toSec() - now.toSec() > max_future) {
    ROS_WARN_THROTTLE(kSkipWarningPeriod,
                      "Skipping odometry stamped %u.%09u, %.3f s ahead of the clock (%u.%09u, "
                      "max_future %g s); no transform from %s to %s is broadcast for it.",
                      msg.header.stamp.sec, msg.header.stamp.nsec,
                      msg.header.stamp.toSec() - now.toSec(), now.sec, now.nsec, max_future,
                      target_frame.c_str(), fcu_frame.c_str());
    return;
  }
  tf::Transform transform;
  const tf::Vector3 position(msg.pose.pose.position.x, msg.pose.pose.position.y,
                             msg.pose.pose.position.z);
  transform.setOrigin(position);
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
  node.param("max_future", max_future, max_future);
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
