// Construction of a planner and the binding of its two outputs.
#include <arbolix/veer_plan/planner.h>

#include <arbolix/veer_plan/histogram.h>

#include <utility>

namespace arbolix {

Planner::Planner(PlannerSettings settings) : settings_(std::move(settings)) {
  // The histogram has as many sectors as the settings' width gives; 12 for the standard planner.
  state_.cv.assign(sectorCount(settings_.sector_deg), 0);
}

void Planner::bind(ros::Publisher arr_pub, TrackerSink tracker, ros::Publisher status_pub) {
  arr_pub_ = std::move(arr_pub);
  tracker_ = std::move(tracker);
  status_pub_ = std::move(status_pub);
}

void Planner::release() {
  arr_pub_ = ros::Publisher();
  tracker_ = TrackerSink();
  status_pub_ = ros::Publisher();
}

}  // namespace arbolix
