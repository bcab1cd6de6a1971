// Tracker request and arrow marker builders.
#include <gtest/gtest.h>
#include <ros/serialization.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/messages.h>

using arbolix::set_point;

namespace {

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
  ASSERT_EQ(msg.points.size(), t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(msg.points[i].x, t[i].x);
    EXPECT_EQ(msg.points[i].y, t[i].y);
    EXPECT_EQ(msg.points[i].z, t[i].z);
    EXPECT_EQ(msg.points[i].yaw, t[i].yaw);
  }
  EXPECT_FALSE(srv.response.success);
  EXPECT_TRUE(srv.response.message.empty());
}

TEST(FillServiceCall, WireSize) {
  const mrs_msgs::TrackerTrajectorySrv empty = arbolix::fillServiceCall({});
  EXPECT_TRUE(empty.request.trajectory_msg.points.empty());
  EXPECT_EQ(ros::serialization::serializationLength(empty.request), 27u);
  const mrs_msgs::TrackerTrajectorySrv two =
      arbolix::fillServiceCall({set_point(0, 0, 0), set_point(1, 1, 1)});
  EXPECT_EQ(ros::serialization::serializationLength(two.request), 27u + 2 * 16);
}

TEST(MakeArrow, Fields) {
  const visualization_msgs::Marker m =
      arbolix::make_arrow(ros::Time(12, 5), 7, set_point(1, 2, 3, 9), set_point(4, 5, 6, 9),
                          set_point(0.25f, 0.5f, 1, 0));
  EXPECT_EQ(m.header.seq, 1u);
  EXPECT_EQ(m.header.stamp, ros::Time(12, 5));
  EXPECT_EQ(m.header.frame_id, "local_origin");
  EXPECT_EQ(m.ns, "arrow");
  EXPECT_EQ(m.id, 7);
  EXPECT_EQ(m.type, visualization_msgs::Marker::ARROW);
  EXPECT_EQ(m.action, visualization_msgs::Marker::ADD);
  EXPECT_EQ(m.pose.position.x, 0.0);
  EXPECT_EQ(m.pose.orientation.w, 0.0);
  EXPECT_EQ(m.scale.x, 0.1);
  EXPECT_EQ(m.scale.y, 0.5);
  EXPECT_EQ(m.scale.z, 0.3);
  EXPECT_EQ(m.color.r, 0.25f);
  EXPECT_EQ(m.color.g, 0.5f);
  EXPECT_EQ(m.color.b, 1.0f);
  EXPECT_EQ(m.color.a, 1.0f);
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

TEST(MakeArrow, DegenerateArrowKeepsTwoPointsAndAlphaOne) {
  const visualization_msgs::Marker m = arbolix::make_arrow(
      ros::Time(), 0, set_point(1, 1, 0), set_point(1, 1, 0), set_point(1, 0, 0, 0.3f));
  ASSERT_EQ(m.points.size(), 2u);
  EXPECT_EQ(m.points[0], m.points[1]);
  EXPECT_EQ(m.color.a, 1.0f);
}

}  // namespace
