// Reading a planner's settings from the nodelet's private parameters or from a reconfigure
// request, and writing them back as parameters; one set of rules for both.
#include "parameters.h"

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

// A value that is not allowed: at start-up an error (the planner starts with another value than
// the one it was given), at run time a warning (the change is refused, the planner goes on).
void refuse(const ros::NodeHandle&, const std::string& text) { ROS_ERROR("%s", text.c_str()); }
void refuse(const RequestParameters&, const std::string& text) { ROS_WARN("%s", text.c_str()); }

// Reads a bool parameter into value when it is set; a value of another type is refused.
template <typename Parameters>
void readBool(const Parameters& params, const std::string& name, bool& value) {
  if (!params.hasParam(name)) return;
  bool v;
  if (params.getParam(name, v)) {
    value = v;
  } else {
    refuse(params, "Parameter ~" + name + " must be true or false; using " +
                       (value ? "true" : "false") + ".");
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
    char kept[32];
    std::snprintf(kept, sizeof kept, "%g", value);
    refuse(params, "Parameter ~" + name + " must be " + allowed + "; using " + kept + ".");
  }
}

// Reads a number parameter that must lie in [lo, hi] (NaN never does).
template <typename Parameters>
void readRange(const Parameters& params, const std::string& name, double& value, double lo,
               double hi, const char* allowed) {
  readNumber(params, name, value, allowed, [lo, hi](double v) { return v >= lo && v <= hi; });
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
  refuse(params,
         "Parameter ~" + name + " must be one of " + list + "; using " + choices[current] + ".");
  return current;
}

// Reads every switch that params holds onto s; a value that is not allowed leaves s's value. The
// ranges are those of VeerPlan.cfg, so that dynamic_reconfigure's clamping and these rules agree.
template <typename Parameters>
void readSwitches(const Parameters& params, PlannerSettings& s) {
  readBool(params, "continuous_legs", s.continuous_legs);
  readBool(params, "predict_leg_start", s.predict_leg_start);
  s.histogram_mode = static_cast<HistogramMode>(
      readChoice(params, "histogram_mode", histogram_modes, static_cast<int>(s.histogram_mode)));
  readRange(params, "marker_memory", s.marker_memory, 0, 3600,
            "a number of seconds from 0 to 3600");
  double cap = static_cast<double>(s.marker_memory_cap);
  readNumber(params, "marker_memory_cap", cap, "a whole number from 1 to 1000000",
             [](double v) { return v >= 1 && v <= 1e6 && v == std::floor(v); });
  s.marker_memory_cap = static_cast<std::size_t>(cap);
  readRange(params, "lookahead_radius", s.lookahead_radius, 0, 1000,
            "a number of metres from 0 to 1000");
  double sector = s.sector_deg;
  readNumber(params, "sector_deg", sector, "a whole divisor of 360 from 1 to 120", [](double v) {
    return v >= 1 && v <= 120 && v == std::floor(v) && 360 % static_cast<int>(v) == 0;
  });
  s.sector_deg = static_cast<int>(sector);
  readBool(params, "exact_extent", s.exact_extent);
  s.heading_choice = static_cast<HeadingChoice>(
      readChoice(params, "heading_choice", heading_choices, static_cast<int>(s.heading_choice)));
  readRange(params, "heading_hysteresis_deg", s.heading_hysteresis_deg, 0, 180,
            "a number of degrees from 0 to 180");
  readRange(params, "valley_margin_deg", s.valley_margin_deg, 0.1, 179,
            "a number of degrees from 0.1 to 179");
  s.avoidance_latch = static_cast<AvoidanceLatch>(readChoice(
      params, "avoidance_latch", avoidance_latches, static_cast<int>(s.avoidance_latch)));
  s.no_free_fallback = static_cast<NoFreeFallback>(readChoice(
      params, "no_free_fallback", no_free_fallbacks, static_cast<int>(s.no_free_fallback)));
  double reserved = s.reserved_diameter;
  readRange(params, "reserved_diameter", reserved, 0, 100, "a number of metres from 0 to 100");
  s.reserved_diameter = static_cast<float>(reserved);
  readRange(params, "backoff_distance", s.backoff_distance, 0.1, 100,
            "a number of metres from 0.1 to 100");
  readRange(params, "tracker_timeout", s.tracker_timeout, 0.01, 3600,
            "a number of seconds from 0.01 to 3600");
  readRange(params, "trajectory_yaw_offset", s.trajectory_yaw_offset, -full_turn, full_turn,
            "a number of radians from -6.28 to 6.28");
}

// Where a planner records the switch values it wrote itself, under its private namespace.
const std::string written_record = "written_settings";

// Adds every entry of c to the record of values written by the planner.
void record(const ros::NodeHandle& nh, const dynamic_reconfigure::Config& c) {
  const std::string prefix = written_record + "/";
  for (const auto& p : c.bools) nh.setParam(prefix + p.name, static_cast<bool>(p.value));
  for (const auto& p : c.ints) nh.setParam(prefix + p.name, static_cast<int>(p.value));
  for (const auto& p : c.doubles) nh.setParam(prefix + p.name, p.value);
  for (const auto& p : c.strs) nh.setParam(prefix + p.name, p.value);
}

// The entries of c whose parameter is not set on nh.
dynamic_reconfigure::Config unsetEntries(const ros::NodeHandle& nh,
                                         const dynamic_reconfigure::Config& c) {
  dynamic_reconfigure::Config out;
  for (const auto& p : c.bools)
    if (!nh.hasParam(p.name)) out.bools.push_back(p);
  for (const auto& p : c.ints)
    if (!nh.hasParam(p.name)) out.ints.push_back(p);
  for (const auto& p : c.doubles)
    if (!nh.hasParam(p.name)) out.doubles.push_back(p);
  for (const auto& p : c.strs)
    if (!nh.hasParam(p.name)) out.strs.push_back(p);
  return out;
}

// The entries of after that differ from the same entry of before.
dynamic_reconfigure::Config changedEntries(const dynamic_reconfigure::Config& before,
                                           const dynamic_reconfigure::Config& after) {
  auto changed = [](const auto& olds, const auto& news, auto& out) {
    for (std::size_t i = 0; i < news.size(); ++i) {
      if (i >= olds.size() || !(olds[i] == news[i])) out.push_back(news[i]);
    }
  };
  dynamic_reconfigure::Config out;
  changed(before.bools, after.bools, out.bools);
  changed(before.ints, after.ints, out.ints);
  changed(before.doubles, after.doubles, out.doubles);
  changed(before.strs, after.strs, out.strs);
  return out;
}

}  // namespace

PlannerSettings readPlannerSettings(const ros::NodeHandle& nh) {
  forgetWrittenSettings(nh);
  const int profile = readChoice(nh, "profile", profiles, 0);
  PlannerSettings s = profile == 1 ? forestProfile() : PlannerSettings();
  readSwitches(nh, s);
  if (nh.hasParam("world_frame") && !nh.getParam("world_frame", s.world_frame)) {
    refuse(nh, "Parameter ~world_frame must be a frame id (a string); using none.");
    s.world_frame.clear();
  }
  return s;
}

void forgetWrittenSettings(const ros::NodeHandle& nh) {
  XmlRpc::XmlRpcValue written;
  if (!nh.getParam(written_record, written)) return;
  if (written.getType() == XmlRpc::XmlRpcValue::TypeStruct) {
    for (auto& entry : written) {
      XmlRpc::XmlRpcValue now;
      if (nh.getParam(entry.first, now) && now == entry.second) nh.deleteParam(entry.first);
    }
  }
  nh.deleteParam(written_record);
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
  ConfigTools::appendParameter(c, "trajectory_yaw_offset", s.trajectory_yaw_offset);
  return c;
}

void writePlannerSettings(const ros::NodeHandle& nh, const PlannerSettings& s) {
  const dynamic_reconfigure::Config c = settingsConfig(s);
  record(nh, unsetEntries(nh, c));
  for (const auto& p : c.bools) nh.setParam(p.name, static_cast<bool>(p.value));
  for (const auto& p : c.ints) nh.setParam(p.name, static_cast<int>(p.value));
  for (const auto& p : c.doubles) nh.setParam(p.name, p.value);
  for (const auto& p : c.strs) nh.setParam(p.name, p.value);
}

void recordWrittenSettings(const ros::NodeHandle& nh, const PlannerSettings& before,
                           const PlannerSettings& after) {
  record(nh, changedEntries(settingsConfig(before), settingsConfig(after)));
}

}  // namespace arbolix
