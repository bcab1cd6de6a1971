// Per-instance settings of a planner: the switches each Veer_plan reads from its private
// parameters when it starts. Every field's default is the planner's standard behaviour.
#ifndef ARBOLIX_VEER_PLAN_SETTINGS_H
#define ARBOLIX_VEER_PLAN_SETTINGS_H

#include <ros/node_handle.h>

namespace arbolix {

// The switches of one planner instance, fixed for its lifetime. None yet: the standard planner.
struct PlannerSettings {};

// Reads the settings from the given (private) node handle's parameters; a parameter that is not
// set keeps its default. Part of the plug-in, not of the planner core.
PlannerSettings readPlannerSettings(const ros::NodeHandle& nh);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_SETTINGS_H
