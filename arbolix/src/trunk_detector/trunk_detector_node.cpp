// trunk_detector: the arbolix::TrunkDetector nodelet run as a node of its own, under the node's
// name and with its remappings, so node and nodelet share one code path.
#include <nodelet/loader.h>
#include <ros/ros.h>

int main(int argc, char** argv) {
  ros::init(argc, argv, "trunk_detector");
  nodelet::Loader loader;
  const nodelet::M_string remappings(ros::names::getRemappings());
  const nodelet::V_string my_argv(argv + 1, argv + argc);
  if (!loader.load(ros::this_node::getName(), "arbolix::TrunkDetector", remappings, my_argv)) {
    ROS_FATAL("trunk_detector: could not load the nodelet arbolix::TrunkDetector");
    return 1;
  }
  ros::spin();
  return 0;
}
