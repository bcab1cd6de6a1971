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

// Names of the profiles: the starting values of the switches.
const std::vector<std::string> profiles = {"designed", "forest"};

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

// "Parameter ~name must be <allowed>; using <kept>.": the refusal of a value that is not allowed.
std::string refusal(const std::string& name, const std::string& allowed, const std::string& kept) {
  return "Parameter ~" + name + " must be " + allowed + "; using " + kept + ".";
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
  refuse(params, refusal(name, "one of " + list, choices[current]));
  return current;
}

// Reads the switch of one row onto s when params holds it; a value that is not allowed (of
// another type, out of the row's range, not one of its choices) is refused and s's value kept.
template <typename Parameters>
void readSwitch(const Parameters& params, const SwitchRow& row, PlannerSettings& s) {
  const std::string name = row.name;
  if (row.kind == SwitchKind::choice) {
    row.set(s, readChoice(params, name, row.choices, static_cast<int>(row.get(s))));
    return;
  }
  if (!params.hasParam(name)) return;
  if (row.kind == SwitchKind::boolean) {
    bool v;
    if (params.getParam(name, v)) {
      row.set(s, v);
    } else {
      refuse(params, refusal(name, row.allowed(), row.get(s) != 0 ? "true" : "false"));
    }
    return;
  }
  // A whole number or a number: read as a double, as an int or a double parameter gives it.
  double v;
  if (params.getParam(name, v) && row.allows(v)) {
    row.set(s, v);
  } else {
    char kept[32];
    std::snprintf(kept, sizeof kept, "%g", row.get(s));
    refuse(params, refusal(name, row.allowed(), kept));
  }
}

// Reads every switch that params holds onto s, in the order of the table. Its ranges are those of
// VeerPlan.cfg, so that dynamic_reconfigure's clamping and these rules agree.
template <typename Parameters>
void readSwitches(const Parameters& params, PlannerSettings& s) {
  for (const SwitchRow& row : switchTable()) readSwitch(params, row, s);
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
  for (const SwitchRow& row : switchTable()) {
    const double value = row.get(s);
    switch (row.kind) {
      case SwitchKind::boolean:
        ConfigTools::appendParameter(c, row.name, value != 0);
        break;
      case SwitchKind::whole:
        ConfigTools::appendParameter(c, row.name, static_cast<int>(value));
        break;
      case SwitchKind::number:
        ConfigTools::appendParameter(
            c, row.name, row.single_precision ? shortestDecimal(static_cast<float>(value)) : value);
        break;
      case SwitchKind::choice:
        ConfigTools::appendParameter(c, row.name, row.choiceName(s));
        break;
    }
  }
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
