// Type identity and wire sizes of the interface types shared with the outside tracker and clients.
// The expected sums are derived by the build from the canonical texts (see CMakeLists.txt); ROS
// refuses a connection when a peer's sum differs, so these must match the generated ones.
#include <arbolix/goOn.h>
#include <mav_manager/Vec4.h>
#include <mrs_msgs/TrackerPoint.h>
#include <mrs_msgs/TrackerTrajectory.h>
#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <ros/serialization.h>
#include <std_msgs/Header.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct TypeCase {
  std::string expected_type;
  std::string expected_md5;
  std::string type;
  std::string md5;
};

template <class M>
TypeCase message(const char* type, const char* md5) {
  return {type, md5, ros::message_traits::DataType<M>::value(),
          ros::message_traits::MD5Sum<M>::value()};
}

template <class S>
TypeCase service(const char* type, const char* md5) {
  return {type, md5, ros::service_traits::DataType<S>::value(),
          ros::service_traits::MD5Sum<S>::value()};
}

template <class M>
uint32_t wireSize(const M& m) {
  return ros::serialization::serializationLength(m);
}

}  // namespace

TEST(InterfaceTypes, SumsAndDatatypesMatchTheCanonicalTexts) {
  const std::vector<TypeCase> cases = {
      message<std_msgs::Header>("std_msgs/Header", HEADER_MD5),
      message<mrs_msgs::TrackerPoint>("mrs_msgs/TrackerPoint", TRACKER_POINT_MD5),
      message<mrs_msgs::TrackerTrajectory>("mrs_msgs/TrackerTrajectory", TRACKER_TRAJECTORY_MD5),
      message<mrs_msgs::TrackerTrajectorySrvRequest>("mrs_msgs/TrackerTrajectorySrvRequest",
                                                     TRACKER_SRV_REQUEST_MD5),
      message<mrs_msgs::TrackerTrajectorySrvResponse>("mrs_msgs/TrackerTrajectorySrvResponse",
                                                      TRACKER_SRV_RESPONSE_MD5),
      message<mav_manager::Vec4Request>("mav_manager/Vec4Request", VEC4_REQUEST_MD5),
      message<mav_manager::Vec4Response>("mav_manager/Vec4Response", VEC4_RESPONSE_MD5),
      message<arbolix::goOnRequest>("arbolix/goOnRequest", GOON_REQUEST_MD5),
      message<arbolix::goOnResponse>("arbolix/goOnResponse", GOON_RESPONSE_MD5),
      // A service, its request and its response all carry the service's sum and name.
      service<mrs_msgs::TrackerTrajectorySrv>("mrs_msgs/TrackerTrajectorySrv", TRACKER_SRV_MD5),
      service<mrs_msgs::TrackerTrajectorySrvRequest>("mrs_msgs/TrackerTrajectorySrv",
                                                     TRACKER_SRV_MD5),
      service<mrs_msgs::TrackerTrajectorySrvResponse>("mrs_msgs/TrackerTrajectorySrv",
                                                      TRACKER_SRV_MD5),
      service<mav_manager::Vec4>("mav_manager/Vec4", VEC4_MD5),
      service<mav_manager::Vec4Request>("mav_manager/Vec4", VEC4_MD5),
      service<mav_manager::Vec4Response>("mav_manager/Vec4", VEC4_MD5),
      service<arbolix::goOn>("arbolix/goOn", GOON_MD5),
      service<arbolix::goOnRequest>("arbolix/goOn", GOON_MD5),
      service<arbolix::goOnResponse>("arbolix/goOn", GOON_MD5),
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.expected_type);
    EXPECT_EQ(c.expected_type, c.type);
    EXPECT_EQ(c.expected_md5, c.md5);
  }
}

// 16 header (seq, stamp, empty frame id), 3 flags, 4 start index, 4 point count, then 16 per point.
TEST(InterfaceTypes, TrajectoryRequestWireSize) {
  mrs_msgs::TrackerTrajectorySrvRequest request;
  EXPECT_EQ(27u, wireSize(request));
  for (uint32_t n = 1; n <= 5; ++n) {
    request.trajectory_msg.points.push_back(mrs_msgs::TrackerPoint());
    EXPECT_EQ(27u + 16u * n, wireSize(request)) << n << " points";
  }
}

TEST(InterfaceTypes, FixedSizeRequests) {
  mav_manager::Vec4Request goal;
  goal.goal = {{1.0f, 2.0f, 3.0f, 4.0f}};
  EXPECT_EQ(16u, wireSize(goal));  // a fixed-size array carries no element count

  EXPECT_EQ(4u, wireSize(arbolix::goOnRequest()));
}
