// Construction of a planner and the binding of its two outputs.
#include <arbolix/veer_plan/planner.h>

#include <utility>

namespace arbolix {

Planner::Planner(PlannerSettings settings) : settings_(std::move(settings)) {}

void Planner::bind(ros::Publisher arr_pub, ros::ServiceClient srv_pub) {
  arr_pub_ = std::move(arr_pub);
  srv_pub_ = std::move(srv_pub);
}

void Planner::release() {
  arr_pub_ = ros::Publisher();
  srv_pub_ = ros::ServiceClient();
}

}  // namespace arbolix
