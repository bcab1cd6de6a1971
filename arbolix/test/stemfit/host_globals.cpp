// The host's side of libstemfit's contract for the test programs: the two globals that the
// library leaves undefined, and a main that puts ROS time under the tests' control.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ros/time.h>
#include <visualization_msgs/MarkerArray.h>

std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A fixed simulated clock: every marker stamp is this time unless a test sets another.
  ros::Time::init();
  ros::Time::setNow(ros::Time(1000, 0));
  return RUN_ALL_TESTS();
}
