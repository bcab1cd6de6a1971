// Tracker request, arrow marker and status builders.
#include <arbolix/veer_plan/messages.h>

namespace arbolix {

// Copies planner data into ROS messages: a tracker request from a list of points, an arrow marker
// from two points, and a status from the planner's state. Each function fills a message of its own
// and returns it, so sending it is left to the caller. Units and angles pass through unconverted,
// and the caller names the frame where one is set.
mrs_msgs::TrackerTrajectorySrv fillServiceCall(std::vector<point> t, const std::string& frame_id) {
  mrs_msgs::TrackerTrajectorySrv srv;
  mrs_msgs::TrackerTrajectory& msg = srv.request.trajectory_msg;
  msg.header.frame_id = frame_id;
  msg.use_yaw = true;
  msg.fly_now = true;
  msg.points.reserve(t.size());
  for (const point& p : t) {
    mrs_msgs::TrackerPoint tp;
    tp.x = p.x;
    tp.y = p.y;
    tp.z = p.z;
    tp.yaw = p.yaw;
    msg.points.push_back(tp);
  }
  return srv;
}

visualization_msgs::Marker make_arrow(ros::Time stamp, int id, point start_point, point end_point,
                                      point color, const std::string& frame_id) {
  visualization_msgs::Marker marker;
  marker.header.seq = 1;
  marker.header.stamp = stamp;
  marker.header.frame_id = frame_id;
  marker.ns = "arrow";
  marker.id = id;
  marker.type = visualization_msgs::Marker::ARROW;
  marker.action = visualization_msgs::Marker::ADD;
  // A unit quaternion with the default zero position leaves the two points below as given in
  // frame_id.
  marker.pose.orientation.w = 1.0;
  marker.scale.x = 0.1;  // shaft diameter, m
  marker.scale.y = 0.5;  // head diameter, m
  marker.scale.z = 0.3;  // head length, m
  // color is a point used as red, green and blue, each from 0 to 1. Alpha must be set, since its
  // default of 0 would make the arrow invisible.
  marker.color.r = color.x;
  marker.color.g = color.y;
  marker.color.b = color.z;
  marker.color.a = 1.0f;
  geometry_msgs::Point a;
  a.x = start_point.x;
  a.y = start_point.y;
  a.z = start_point.z;
  geometry_msgs::Point b;
  b.x = end_point.x;
  b.y = end_point.y;
  b.z = end_point.z;
  // Order matters: the first point is the tail, the second the tip.
  marker.points.push_back(a);
  marker.points.push_back(b);
  return marker;
}

arbolix::PlannerStatus make_status(ros::Time stamp, const PlannerState& s, int automat_state,
                                   bool avoiding) {
  arbolix::PlannerStatus status;
  status.header.stamp = stamp;
  status.on = s.is_on != 0;
  // The field holds 8 bits, so only states from 0 to 255 come through unchanged.
  status.state = static_cast<uint8_t>(automat_state);
  status.heading = s.dir;
  status.held_heading = s.collision_free_angle;
  status.avoiding = avoiding;
  status.latched = s.is_contionuing_avoiding == 1;
  status.histogram.assign(s.cv.begin(), s.cv.end());
  status.last_reset = s.o;
  status.ignored_markers = static_cast<uint32_t>(s.ignored_markers);
  return status;
}

}  // namespace arbolix
