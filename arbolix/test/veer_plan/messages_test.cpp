// Tracker request, arrow marker and status builders.
#include <gtest/gtest.h>
#include <ros/serialization.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/messages.h>

#include <limits>

using arbolix::set_point;

namespace {

// The yaws 7.25 and -0.1 lie outside one turn and must reach the tracker unwrapped, as the exact
// comparisons below check.
TEST(FillServiceCall, OneTrackerPointPerTrajectoryPoint) {
  const std::vector<arbolix::point> t = {set_point(1, 2, 3, 0.5f), set_point(4, 5, 6, 7.25f),
                                         set_point(-1, 0, 2, -0.1f)};
  const mrs_msgs::TrackerTrajectorySrv srv = arbolix::fillServiceCall(t);
  const mrs_msgs::TrackerTrajectory& msg = srv.request.trajectory_msg;
  EXPECT_TRUE(msg.use_yaw);
  EXPECT_TRUE(msg.fly_now);
  EXPECT_FALSE(msg.loop);
  EXPECT_EQ(msg.start_index, 0);
  EXPECT_EQ(msg.header.seq, 0u);
  EXPECT_TRUE(msg.header.stamp.isZero());
  EXPECT_TRUE(msg.header.frame_id.empty());
  // Fatal on a mismatch, since the loop indexes both lists by the trajectory's size.
  ASSERT_EQ(msg.points.size(), t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(msg.points[i].x, t[i].x);
    EXPECT_EQ(msg.points[i].y, t[i].y);
    EXPECT_EQ(msg.points[i].z, t[i].z);
    EXPECT_EQ(msg.points[i].yaw, t[i].yaw);
  }
  EXPECT_FALSE(srv.response.success);
  EXPECT_TRUE(srv.response.message.empty());
  // Given a world frame, the request names it and is otherwise the same.
  const mrs_msgs::TrackerTrajectorySrv framed = arbolix::fillServiceCall(t, "odom");
  EXPECT_EQ(framed.request.trajectory_msg.header.frame_id, "odom");
  // Whole points are compared here, so a frame name that altered coordinates or yaws would fail.
  EXPECT_EQ(framed.request.trajectory_msg.points, msg.points);
}

// The size pins the message layout that the tracker has to share. The empty request takes 16 bytes
// for the header with an empty frame name, 4 for the length of the point list, 3 for the flags and
// 4 for the start index.
TEST(FillServiceCall, WireSize) {
  const mrs_msgs::TrackerTrajectorySrv empty = arbolix::fillServiceCall({});
  EXPECT_TRUE(empty.request.trajectory_msg.points.empty());
  EXPECT_EQ(ros::serialization::serializationLength(empty.request), 27u);
  const mrs_msgs::TrackerTrajectorySrv two =
      arbolix::fillServiceCall({set_point(0, 0, 0), set_point(1, 1, 1)});
  // Each point adds four 4-byte floats, so two points make 59 bytes.
  EXPECT_EQ(ros::serialization::serializationLength(two.request), 27u + 2 * 16);
}

// The last point argument is a colour, with x, y and z read as red, green and blue. The yaw of 9
// on both ends has no field to go to in the marker.
TEST(MakeArrow, Fields) {
  const visualization_msgs::Marker m =
      arbolix::make_arrow(ros::Time(12, 5), 7, set_point(1, 2, 3, 9), set_point(4, 5, 6, 9),
                          set_point(0.25f, 0.5f, 1, 0));
  EXPECT_EQ(m.header.seq, 1u);
  EXPECT_EQ(m.header.stamp, ros::Time(12, 5));
  EXPECT_EQ(m.header.frame_id, "local_origin");
  // Without the fifth argument the frame is local_origin; a name given there replaces it.
  EXPECT_EQ(arbolix::make_arrow(ros::Time(), 0, set_point(0, 0, 0), set_point(1, 0, 0),
                                set_point(1, 0, 0), "odom")
                .header.frame_id,
            "odom");
  // Viewers identify a marker by namespace and id together, so a later arrow with the same pair
  // replaces this one.
  EXPECT_EQ(m.ns, "arrow");
  EXPECT_EQ(m.id, 7);
  EXPECT_EQ(m.type, visualization_msgs::Marker::ARROW);
  EXPECT_EQ(m.action, visualization_msgs::Marker::ADD);
  // The two end points are read relative to the marker's pose, so any pose but the identity would
  // displace the arrow.
  EXPECT_EQ(m.pose.position.x, 0.0);
  EXPECT_EQ(m.pose.position.y, 0.0);
  EXPECT_EQ(m.pose.position.z, 0.0);
  // The identity rotation: an all-zero quaternion is none, and a viewer warns about it.
  EXPECT_EQ(m.pose.orientation.x, 0.0);
  EXPECT_EQ(m.pose.orientation.y, 0.0);
  EXPECT_EQ(m.pose.orientation.z, 0.0);
  EXPECT_EQ(m.pose.orientation.w, 1.0);
  // For an arrow given by two points, ROS takes x as the shaft diameter, y as the head diameter
  // and z as the head length.
  EXPECT_EQ(m.scale.x, 0.1);
  EXPECT_EQ(m.scale.y, 0.5);
  EXPECT_EQ(m.scale.z, 0.3);
  EXPECT_EQ(m.color.r, 0.25f);
  EXPECT_EQ(m.color.g, 0.5f);
  EXPECT_EQ(m.color.b, 1.0f);
  EXPECT_EQ(m.color.a, 1.0f);
  // A zero lifetime means that the arrow stays until it is replaced or deleted.
  EXPECT_EQ(m.lifetime, ros::Duration());
  EXPECT_FALSE(m.frame_locked);
  ASSERT_EQ(m.points.size(), 2u);
  EXPECT_EQ(m.points[0].x, 1.0);
  EXPECT_EQ(m.points[0].y, 2.0);
  EXPECT_EQ(m.points[0].z, 3.0);
  EXPECT_EQ(m.points[1].x, 4.0);
  EXPECT_EQ(m.points[1].y, 5.0);
  EXPECT_EQ(m.points[1].z, 6.0);
  EXPECT_TRUE(m.colors.empty());
  EXPECT_TRUE(m.text.empty());
  EXPECT_TRUE(m.mesh_resource.empty());
}

// Equal ends still give both points, as an arrow defined by points needs exactly two. The colour's
// yaw of 0.3 must not be taken for alpha, which stays 1.
TEST(MakeArrow, DegenerateArrowKeepsTwoPointsAndAlphaOne) {
  const visualization_msgs::Marker m = arbolix::make_arrow(
      ros::Time(), 0, set_point(1, 1, 0), set_point(1, 1, 0), set_point(1, 0, 0, 0.3f));
  ASSERT_EQ(m.points.size(), 2u);
  EXPECT_EQ(m.points[0], m.points[1]);
  EXPECT_EQ(m.color.a, 1.0f);
}

TEST(MakeStatus, CopiesTheState) {
  arbolix::PlannerState s;
  // NaN compares unequal to 0, so a test for "not 0" takes it as on, whereas a test for "greater
  // than 0" would not.
  s.is_on = std::numeric_limits<float>::quiet_NaN();  // counts as on
  // The two headings differ, and so do the twelve counts and the two times, so that a swapped or
  // reordered field fails the test.
  s.dir = 120.0f;
  s.collision_free_angle = 90.0f;
  s.is_avoiding_collision = 1;
  s.is_contionuing_avoiding = 1;
  s.cv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  s.o = ros::Time(40, 7);
  const arbolix::PlannerStatus status = arbolix::make_status(ros::Time(42, 1), s, 4, true);
  EXPECT_EQ(status.header.stamp, ros::Time(42, 1));
  EXPECT_TRUE(status.header.frame_id.empty());
  EXPECT_TRUE(status.on);
  // The state is the number 4 handed in by the caller.
  EXPECT_EQ(status.state, arbolix::PlannerStatus::AVOIDING);
  EXPECT_EQ(status.heading, 120.0f);
  EXPECT_EQ(status.held_heading, 90.0f);
  EXPECT_TRUE(status.avoiding);
  EXPECT_TRUE(status.latched);
  EXPECT_EQ(status.histogram, s.cv);
  EXPECT_EQ(status.last_reset, ros::Time(40, 7));

  // A default state must already give a complete status: twelve zero counts, not an empty
  // histogram, and a zero reset time.
  const arbolix::PlannerStatus off =
      arbolix::make_status(ros::Time(), arbolix::PlannerState(), 0, false);
  EXPECT_FALSE(off.on);
  EXPECT_EQ(off.state, arbolix::PlannerStatus::OFF);
  EXPECT_FALSE(off.avoiding);
  EXPECT_FALSE(off.latched);
  EXPECT_EQ(off.histogram, std::vector<int>(12, 0));
  EXPECT_TRUE(off.last_reset.isZero());
}

}  // namespace
