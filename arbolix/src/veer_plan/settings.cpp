// Reading a planner's settings from the nodelet's private parameters.
#include <arbolix/veer_plan/settings.h>

#include <ros/console.h>

#include <cmath>
#include <string>
#include <vector>

namespace arbolix {

namespace {

// Reads a bool parameter into value when it is set; a value of another type is an error.
void readBool(const ros::NodeHandle& nh, const std::string& name, bool& value) {
  if (!nh.hasParam(name)) return;
  bool v;
  if (nh.getParam(name, v)) {
    value = v;
  } else {
    ROS_ERROR("Parameter ~%s must be true or false; using %s.", name.c_str(),
              value ? "true" : "false");
  }
}

// Reads a number parameter (int or double) into value when it is set and passes ok.
template <typename Ok>
void readNumber(const ros::NodeHandle& nh, const std::string& name, double& value,
                const char* allowed, Ok ok) {
  if (!nh.hasParam(name)) return;
  double v;
  if (nh.getParam(name, v) && ok(v)) {
    value = v;
  } else {
    ROS_ERROR("Parameter ~%s must be %s; using %g.", name.c_str(), allowed, value);
  }
}

// Reads a string parameter naming one of the given choices; returns its index, or the index of
// the current choice when the parameter is not set or names none of them.
int readChoice(const ros::NodeHandle& nh, const std::string& name,
               const std::vector<std::string>& choices, int current) {
  if (!nh.hasParam(name)) return current;
  std::string v;
  if (nh.getParam(name, v)) {
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (choices[i] == v) return static_cast<int>(i);
    }
  }
  std::string list;
  for (const std::string& c : choices) list += (list.empty() ? "" : " | ") + c;
  ROS_ERROR("Parameter ~%s must be one of %s; using %s.", name.c_str(), list.c_str(),
            choices[current].c_str());
  return current;
}

}  // namespace

PlannerSettings readPlannerSettings(const ros::NodeHandle& nh) {
  const int profile = readChoice(nh, "profile", {"designed", "forest"}, 0);
  PlannerSettings s = profile == 1 ? forestProfile() : PlannerSettings();

  readBool(nh, "continuous_legs", s.continuous_legs);
  readBool(nh, "predict_leg_start", s.predict_leg_start);
  s.histogram_mode = static_cast<HistogramMode>(
      readChoice(nh, "histogram_mode", {"window", "memory"}, static_cast<int>(s.histogram_mode)));
  readNumber(nh, "marker_memory", s.marker_memory, "a finite number of seconds >= 0",
             [](double v) { return std::isfinite(v) && v >= 0; });
  double cap = static_cast<double>(s.marker_memory_cap);
  readNumber(nh, "marker_memory_cap", cap, "a whole number from 1 to 1000000",
             [](double v) { return v >= 1 && v <= 1e6 && v == std::floor(v); });
  s.marker_memory_cap = static_cast<std::size_t>(cap);
  readNumber(nh, "lookahead_radius", s.lookahead_radius, "a finite number of metres >= 0",
             [](double v) { return std::isfinite(v) && v >= 0; });
  double sector = s.sector_deg;
  readNumber(nh, "sector_deg", sector, "a whole divisor of 360 from 1 to 120", [](double v) {
    return v >= 1 && v <= 120 && v == std::floor(v) && 360 % static_cast<int>(v) == 0;
  });
  s.sector_deg = static_cast<int>(sector);
  readBool(nh, "exact_extent", s.exact_extent);
  s.heading_choice = static_cast<HeadingChoice>(readChoice(
      nh, "heading_choice", {"designed", "nearest", "valley"}, static_cast<int>(s.heading_choice)));
  readNumber(nh, "heading_hysteresis_deg", s.heading_hysteresis_deg,
             "a finite number of degrees >= 0",
             [](double v) { return std::isfinite(v) && v >= 0; });
  readNumber(nh, "valley_margin_deg", s.valley_margin_deg, "a number of degrees > 0 and < 180",
             [](double v) { return std::isfinite(v) && v > 0 && v < 180; });
  s.avoidance_latch = static_cast<AvoidanceLatch>(
      readChoice(nh, "avoidance_latch", {"designed", "off"}, static_cast<int>(s.avoidance_latch)));
  s.no_free_fallback = static_cast<NoFreeFallback>(readChoice(
      nh, "no_free_fallback", {"designed", "backoff"}, static_cast<int>(s.no_free_fallback)));
  double reserved = s.reserved_diameter;
  readNumber(nh, "reserved_diameter", reserved, "a number of metres from 0 to 100",
             [](double v) { return std::isfinite(v) && v >= 0 && v <= 100; });
  s.reserved_diameter = static_cast<float>(reserved);
  readNumber(nh, "backoff_distance", s.backoff_distance, "a finite number of metres > 0",
             [](double v) { return std::isfinite(v) && v > 0; });
  readNumber(nh, "tracker_timeout", s.tracker_timeout, "a finite number of seconds > 0",
             [](double v) { return std::isfinite(v) && v > 0; });
  return s;
}

}  // namespace arbolix
