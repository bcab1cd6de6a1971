// Entry point of the planner's unit tests: a ROS clock set by the tests, no master.
#include <gtest/gtest.h>
#include <ros/console.h>
#include <ros/time.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::Time::init();
  ros::console::initialize();
  return RUN_ALL_TESTS();
}
