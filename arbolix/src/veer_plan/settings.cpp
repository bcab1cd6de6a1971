// Reading a planner's settings from the nodelet's private parameters or from a reconfigure
// request, and writing them back as parameters; one set of rules for both.
#include <arbolix/veer_plan/settings.h>

#include <dynamic_reconfigure/config_tools.h>
#include <ros/console.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace arbolix {

namespace {

// Names of the choices, in the order of their enums.
const std::vector<std::string> profiles = {"designed", "forest"};
const std::vector<std::string> histogram_modes = {"window", "memory"};
const std::vector<std::string> heading_choices = {"designed", "nearest", "valley"};
const std::vector<std::string> avoidance_latches = {"designed", "off"};
const std::vector<std::string> no_free_fallbacks = {"designed", "backoff"};

// The shortest decimal double that narrows back to f, so that a float setting reads as it was
// given (1.2, not 1.2000000476837158).
double shortestDecimal(float f) {
  for (int digits = 6; digits <= 9; ++digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
    const double d = std::strtod(text, nullptr);
    if (static_cast<float>(d) == f) return d;
  }
  return static_cast<double>(f);
}

// The switches a reconfigure request carries, looked up by name as a node handle looks up
// parameters: a number may be given as int or double, bools and names only as themselves.
class RequestParameters {
 public:
  explicit RequestParameters(const dynamic_reconfigure::Config& config) : config_(config) {}

  bool hasParam(const std::string& name) const {
    bool b;
    double d;
    std::string s;
    return getParam(name, b) || getParam(name, d) || getParam(name, s);
  }
  bool getParam(const std::string& name, bool& value) const {
    return dynamic_reconfigure::ConfigTools::getParameter(config_.bools, name, value);
  }
  bool getParam(const std::string& name, double& value) const {
    if (dynamic_reconfigure::ConfigTools::getParameter(config_.doubles, name, value)) return true;
    int i;
    if (!dynamic_reconfigure::ConfigTools::getParameter(config_.ints, name, i)) return false;
    value = i;
    return true;
  }
  bool getParam(const std::string& name, std::string& value) const {
    return dynamic_reconfigure::ConfigTools::getParameter(config_.strs, name, value);
  }

 private:
  const dynamic_reconfigure::Config& config_;
};

// Reads a bool parameter into value when it is set; a value of another type is an error.
template <typename Parameters>
void readBool(const Parameters& params, const std::string& name, bool& value) {
  if (!params.hasParam(name)) return;
  bool v;
  if (params.getParam(name, v)) {
    value = v;
  } else {
    ROS_ERROR("Parameter ~%s must be true or false; using %s.", name.c_str(),
              value ? "true" : "false");
  }
}

// Reads a number parameter (int or double) into value when it is set and passes ok.
template <typename Parameters, typename Ok>
void readNumber(const Parameters& params, const std::string& name, double& value,
                const char* allowed, Ok ok) {
  if (!params.hasParam(name)) return;
  double v;
  if (params.getParam(name, v) && ok(v)) {
    value = v;
  } else {
    ROS_ERROR("Parameter ~%s must be %s; using %g.", name.c_str(), allowed, value);
  }
}

// Reads a string parameter naming one of the given choices; returns its index, or the index of
// the current choice when the parameter is not set or names none of them.
template <typename Parameters>
int readChoice(const Parameters& params, const std::string& name,
               const std::vector<std::string>& choices, int current) {
  if (!params.hasParam(name)) return current;
  std::string v;
  if (params.getParam(name, v)) {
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

// Reads every switch that params holds onto s; a value that is not allowed leaves s's value.
template <typename Parameters>
void readSwitches(const Parameters& params, PlannerSettings& s) {
  readBool(params, "continuous_legs", s.continuous_legs);
  readBool(params, "predict_leg_start", s.predict_leg_start);
  s.histogram_mode = static_cast<HistogramMode>(
      readChoice(params, "histogram_mode", histogram_modes, static_cast<int>(s.histogram_mode)));
  readNumber(params, "marker_memory", s.marker_memory, "a finite number of seconds >= 0",
             [](double v) { return std::isfinite(v) && v >= 0; });
  double cap = static_cast<double>(s.marker_memory_cap);
  readNumber(params, "marker_memory_cap", cap, "a whole number from 1 to 1000000",
             [](double v) { return v >= 1 && v <= 1e6 && v == std::floor(v); });
  s.marker_memory_cap = static_cast<std::size_t>(cap);
  readNumber(params, "lookahead_radius", s.lookahead_radius, "a finite number of metres >= 0",
             [](double v) { return std::isfinite(v) && v >= 0; });
  double sector = s.sector_deg;
  readNumber(params, "sector_deg", sector, "a whole divisor of 360 from 1 to 120", [](double v) {
    return v >= 1 && v <= 120 && v == std::floor(v) && 360 % static_cast<int>(v) == 0;
  });
  s.sector_deg = static_cast<int>(sector);
  readBool(params, "exact_extent", s.exact_extent);
  s.heading_choice = static_cast<HeadingChoice>(
      readChoice(params, "heading_choice", heading_choices, static_cast<int>(s.heading_choice)));
  readNumber(params, "heading_hysteresis_deg", s.heading_hysteresis_deg,
             "a finite number of degrees >= 0",
             [](double v) { return std::isfinite(v) && v >= 0; });
  readNumber(params, "valley_margin_deg", s.valley_margin_deg, "a number of degrees > 0 and < 180",
             [](double v) { return std::isfinite(v) && v > 0 && v < 180; });
  s.avoidance_latch = static_cast<AvoidanceLatch>(readChoice(
      params, "avoidance_latch", avoidance_latches, static_cast<int>(s.avoidance_latch)));
  s.no_free_fallback = static_cast<NoFreeFallback>(readChoice(
      params, "no_free_fallback", no_free_fallbacks, static_cast<int>(s.no_free_fallback)));
  double reserved = s.reserved_diameter;
  readNumber(params, "reserved_diameter", reserved, "a number of metres from 0 to 100",
             [](double v) { return std::isfinite(v) && v >= 0 && v <= 100; });
  s.reserved_diameter = static_cast<float>(reserved);
  readNumber(params, "backoff_distance", s.backoff_distance, "a finite number of metres > 0",
             [](double v) { return std::isfinite(v) && v > 0; });
  readNumber(params, "tracker_timeout", s.tracker_timeout, "a finite number of seconds > 0",
             [](double v) { return std::isfinite(v) && v > 0; });
}

}  // namespace

PlannerSettings readPlannerSettings(const ros::NodeHandle& nh) {
  const int profile = readChoice(nh, "profile", profiles, 0);
  PlannerSettings s = profile == 1 ? forestProfile() : PlannerSettings();
  readSwitches(nh, s);
  return s;
}

PlannerSettings reconfigureSettings(const dynamic_reconfigure::Config& request,
                                    const PlannerSettings& current) {
  PlannerSettings s = current;
  readSwitches(RequestParameters(request), s);
  return s;
}

dynamic_reconfigure::Config settingsConfig(const PlannerSettings& s) {
  using dynamic_reconfigure::ConfigTools;
  dynamic_reconfigure::Config c;
  ConfigTools::appendParameter(c, "continuous_legs", s.continuous_legs);
  ConfigTools::appendParameter(c, "predict_leg_start", s.predict_leg_start);
  ConfigTools::appendParameter(c, "histogram_mode",
                               histogram_modes[static_cast<int>(s.histogram_mode)]);
  ConfigTools::appendParameter(c, "marker_memory", s.marker_memory);
  ConfigTools::appendParameter(c, "marker_memory_cap", static_cast<int>(s.marker_memory_cap));
  ConfigTools::appendParameter(c, "lookahead_radius", s.lookahead_radius);
  ConfigTools::appendParameter(c, "sector_deg", s.sector_deg);
  ConfigTools::appendParameter(c, "exact_extent", s.exact_extent);
  ConfigTools::appendParameter(c, "reserved_diameter", shortestDecimal(s.reserved_diameter));
  ConfigTools::appendParameter(c, "heading_choice",
                               heading_choices[static_cast<int>(s.heading_choice)]);
  ConfigTools::appendParameter(c, "heading_hysteresis_deg", s.heading_hysteresis_deg);
  ConfigTools::appendParameter(c, "valley_margin_deg", s.valley_margin_deg);
  ConfigTools::appendParameter(c, "avoidance_latch",
                               avoidance_latches[static_cast<int>(s.avoidance_latch)]);
  ConfigTools::appendParameter(c, "no_free_fallback",
                               no_free_fallbacks[static_cast<int>(s.no_free_fallback)]);
  ConfigTools::appendParameter(c, "backoff_distance", s.backoff_distance);
  ConfigTools::appendParameter(c, "tracker_timeout", s.tracker_timeout);
  return c;
}

void writePlannerSettings(const ros::NodeHandle& nh, const PlannerSettings& s) {
  const dynamic_reconfigure::Config c = settingsConfig(s);
  for (const auto& p : c.bools) nh.setParam(p.name, static_cast<bool>(p.value));
  for (const auto& p : c.ints) nh.setParam(p.name, static_cast<int>(p.value));
  for (const auto& p : c.doubles) nh.setParam(p.name, p.value);
  for (const auto& p : c.strs) nh.setParam(p.name, p.value);
}

}  // namespace arbolix
