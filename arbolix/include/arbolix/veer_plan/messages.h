// Builders of the messages the planner sends: the tracker's trajectory request and the arrow
// markers for a viewer.
#ifndef ARBOLIX_VEER_PLAN_MESSAGES_H
#define ARBOLIX_VEER_PLAN_MESSAGES_H

#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <ros/time.h>
#include <visualization_msgs/Marker.h>

#include <arbolix/veer_plan/geometry.h>

#include <vector>

namespace arbolix {

// A tracker service object whose request carries one TrackerPoint per element of t, in order and
// unchanged, with use_yaw and fly_now true; header, loop, start_index and the response stay at
// their defaults. An empty t gives an empty point list.
mrs_msgs::TrackerTrajectorySrv fillServiceCall(std::vector<point> t);

// A red-green-blue arrow marker from start_point to end_point (two points, in "local_origin",
// namespace "arrow", header.seq 1, scale 0.1 / 0.5 / 0.3, alpha 1.0, no lifetime); color's x, y, z
// are red, green and blue, its yaw is ignored.
visualization_msgs::Marker make_arrow(ros::Time stamp, int id, point start_point, point end_point,
                                      point color);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_MESSAGES_H
