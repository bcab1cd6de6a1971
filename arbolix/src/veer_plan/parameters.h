// The planner's ROS parameters and reconfigure requests: reading its settings from the nodelet's
// private parameters and from a dynamic_reconfigure request with one set of rules, and writing
// them back. Private to the plug-in; the planner core knows nothing of parameters.
#ifndef ARBOLIX_SRC_VEER_PLAN_PARAMETERS_H
#define ARBOLIX_SRC_VEER_PLAN_PARAMETERS_H

#include <dynamic_reconfigure/Config.h>
#include <ros/node_handle.h>

#include <arbolix/veer_plan/settings.h>

namespace arbolix {

// Reads the settings from the given (private) node handle's parameters. `profile` (designed or
// forest) gives the starting values; each switch's own parameter, when set, wins over it. A value
// that is not allowed (an unknown name, a parameter of the wrong type, a number out of range) is
// logged as an error naming the parameter and what it allows, and the profile's value is used.
// Values that an earlier planner of the same name wrote (writePlannerSettings) and that nobody
// has changed since are not explicit switches: they are deleted first (forgetWrittenSettings).
PlannerSettings readPlannerSettings(const ros::NodeHandle& nh);

// Deletes the switch parameters that a planner on nh wrote itself (recorded by
// writePlannerSettings and recordWrittenSettings) and that still hold the value it wrote, and the
// record: what is left are the switches someone set.
void forgetWrittenSettings(const ros::NodeHandle& nh);

// The switches of a reconfigure request (VeerPlan.cfg: every switch, `profile` is not one) read
// onto `current` with the rules of readPlannerSettings: a value that is not allowed is logged as
// a warning naming the parameter and what it allows, and current's value is kept.
PlannerSettings reconfigureSettings(const dynamic_reconfigure::Config& request,
                                    const PlannerSettings& current);

// The switches as a reconfigure configuration, one entry per switch under its parameter name:
// bools, sector_deg and marker_memory_cap as int, the other numbers as double, the choices by
// name. Reading it back (reconfigureSettings) gives the same settings.
dynamic_reconfigure::Config settingsConfig(const PlannerSettings& settings);

// Writes settingsConfig(settings) to the (private) parameters of nh, with those types, so that a
// dynamic_reconfigure server created on nh starts from these settings. The switches that were not
// set on nh before are recorded as written by the planner (under ~written_settings), so that the
// next start does not take them for explicit ones.
void writePlannerSettings(const ros::NodeHandle& nh, const PlannerSettings& settings);

// Records the switches that differ between before and after as written by the planner: a
// reconfigure change, which the server writes to the parameters.
void recordWrittenSettings(const ros::NodeHandle& nh, const PlannerSettings& before,
                           const PlannerSettings& after);

}  // namespace arbolix

#endif  // ARBOLIX_SRC_VEER_PLAN_PARAMETERS_H
