// Reading a planner's settings from the nodelet's private parameters.
#include <arbolix/veer_plan/settings.h>

#include <ros/console.h>

#include <cmath>

namespace arbolix {

PlannerSettings readPlannerSettings(const ros::NodeHandle& nh) {
  PlannerSettings settings;
  double tracker_timeout = settings.tracker_timeout;
  nh.param("tracker_timeout", tracker_timeout, settings.tracker_timeout);
  if (std::isfinite(tracker_timeout) && tracker_timeout > 0.0) {
    settings.tracker_timeout = tracker_timeout;
  } else {
    ROS_WARN("Parameter %s must be a positive number of seconds; using %.1f.",
             nh.resolveName("tracker_timeout").c_str(), settings.tracker_timeout);
  }
  return settings;
}

}  // namespace arbolix
