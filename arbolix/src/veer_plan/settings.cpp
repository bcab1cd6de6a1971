// Reading a planner's settings from the nodelet's private parameters.
#include <arbolix/veer_plan/settings.h>

namespace arbolix {

PlannerSettings readPlannerSettings(const ros::NodeHandle& /*nh*/) {
  PlannerSettings settings;
  return settings;
}

}  // namespace arbolix
