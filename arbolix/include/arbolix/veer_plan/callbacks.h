// The planner's four ROS callbacks and the planning cycle behind the obstacle callback.
//
// Everything here runs on the process-wide planner state (state.h) and needs an initialised ROS
// clock (ros::Time::init(), or ros::Time::setNow() for a clock of one's own) but no master: the
// tracker request and the arrows go out through `srv_pub` and `arr_pub` only when those are bound,
// so a test or fuzzer can drive the callbacks in-process and read what a cycle would send from
// planningCycle().
#ifndef ARBOLIX_VEER_PLAN_CALLBACKS_H
#define ARBOLIX_VEER_PLAN_CALLBACKS_H

#include <arbolix/goOn.h>
#include <mav_manager/Vec4.h>
#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <nav_msgs/Odometry.h>
#include <visualization_msgs/Marker.h>
#include <visualization_msgs/MarkerArray.h>

#include <optional>

namespace arbolix {

// What one planning cycle sends: the tracker request, then the heading arrow (id 0) and the target
// arrow (id 1).
struct CycleOutput {
  mrs_msgs::TrackerTrajectorySrv tracker_call;
  visualization_msgs::Marker heading_arrow;
  visualization_msgs::Marker target_arrow;
};

// Stores the odometry position (`xt`, `yt`, `zt`) and its yaw about z (`yaw`, radians; negative
// angles get 6.28 added). Values are used as they come.
void odom2(nav_msgs::Odometry odo);

// One planning cycle for an obstacle message while the planner is on: reset the histogram when
// more than 8 s of ROS time have passed since `o`, choose the heading `dir` for the goal from the
// pose stored by the previous cycle, store the newest odometry pose in `start_point`, assemble the
// trajectory and build the messages. Returns nothing, and changes nothing, while `is_on` is 0.
std::optional<CycleOutput> planningCycle(visualization_msgs::MarkerArray mesh_msg);

// The obstacle callback: planningCycle, then the tracker call through `srv_pub` (its outcome is
// ignored), the histogram log, and the two arrows on `arr_pub`. Unbound handles are skipped.
void meshCloudCallback(visualization_msgs::MarkerArray mesh_msg);

// Sets the goal (x, y, z metres, yaw radians) and marks it received; answers success with
// "Setting target coordinates.". A goal with a NaN or infinite element is refused (success false,
// "Target coordinates must be finite.") and leaves the stored goal as it was. Always returns true.
bool goToPositionService(mav_manager::Vec4Request& req, mav_manager::Vec4Response& res);

// Switches the planner on (any isOn other than 0, NaN included) or off (0) once a goal has been
// received, answering "Switching program on" / "Switching program off"; before the first goal it
// answers "Havent received target yet" and switches off. Always returns true.
bool goOnService(arbolix::goOnRequest& req, arbolix::goOnResponse& res);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_CALLBACKS_H
