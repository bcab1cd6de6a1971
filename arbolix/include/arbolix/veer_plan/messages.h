// Builders of the messages the planner sends: the tracker's trajectory request, the arrow markers
// for a viewer and the planner's status.
#ifndef ARBOLIX_VEER_PLAN_MESSAGES_H
#define ARBOLIX_VEER_PLAN_MESSAGES_H

#include <arbolix/PlannerStatus.h>
#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <ros/time.h>
#include <visualization_msgs/Marker.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/state.h>

#include <string>
#include <vector>

namespace arbolix {

// Frame id of the arrows when the planner is given no world frame.
constexpr const char* default_arrow_frame = "local_origin";

// A tracker service object whose request carries one TrackerPoint per element of t, in order and
// unchanged, with use_yaw and fly_now true, and frame_id in the header; the rest of the header,
// loop, start_index and the response stay at their defaults. An empty t gives an empty point list.
mrs_msgs::TrackerTrajectorySrv fillServiceCall(std::vector<point> t,
                                               const std::string& frame_id = "");

// A red-green-blue arrow marker from start_point to end_point (two points, in frame_id,
// namespace "arrow", header.seq 1, scale 0.1 / 0.5 / 0.3, alpha 1.0, no lifetime); color's x, y, z
// are red, green and blue, its yaw is ignored. The pose is the identity (orientation w 1): a
// viewer draws an arrow given by two points from them alone, and an all-zero quaternion is not
// a rotation.
visualization_msgs::Marker make_arrow(ros::Time stamp, int id, point start_point, point end_point,
                                      point color,
                                      const std::string& frame_id = default_arrow_frame);

// The status of a planner: stamp, switch, the automaton state the cycle planned with (0, OFF,
// when no cycle ran), whether the cycle's heading decision avoided the goal's sector, and the
// headings, latch, histogram counts and time of the last reset as s holds them.
arbolix::PlannerStatus make_status(ros::Time stamp, const PlannerState& s, int automat_state,
                                   bool avoiding);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_MESSAGES_H
