// Per-instance settings of a planner: the switches each Veer_plan reads from its private
// parameters when it starts. Every field's default is the planner's standard behaviour.
#ifndef ARBOLIX_VEER_PLAN_SETTINGS_H
#define ARBOLIX_VEER_PLAN_SETTINGS_H

#include <ros/node_handle.h>

namespace arbolix {

// The switches of one planner instance, fixed for its lifetime.
struct PlannerSettings {
  // Seconds a tracker call may stay unanswered before a warning names the tracker (parameter
  // ~tracker_timeout). The call itself is never abandoned; the planner goes on planning.
  double tracker_timeout = 2.0;
};

// Reads the settings from the given (private) node handle's parameters; a parameter that is not
// set keeps its default, one that is out of range keeps it with a warning. Part of the plug-in,
// not of the planner core.
PlannerSettings readPlannerSettings(const ros::NodeHandle& nh);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_SETTINGS_H
