// The reconfigure configuration (VeerPlan.cfg) against the planner's own parameter rules: its
// defaults are the standard settings, and every number's range is exactly what the planner
// allows, so that dynamic_reconfigure's clamping never hands the planner a value it refuses and
// never stops short of one it takes; its parameters are the rows of the switch table, with their
// names, types, help texts and choices.
#include <arbolix/VeerPlanConfig.h>
#include <dynamic_reconfigure/config_tools.h>
#include <gtest/gtest.h>

#include <arbolix/veer_plan/settings.h>

#include "parameters.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace {

using arbolix::PlannerSettings;
using dynamic_reconfigure::Config;

// The value settingsConfig gives for a number switch.
double numberOf(const PlannerSettings& s, const std::string& name) {
  const Config c = arbolix::settingsConfig(s);
  for (const auto& p : c.doubles)
    if (p.name == name) return p.value;
  for (const auto& p : c.ints)
    if (p.name == name) return p.value;
  ADD_FAILURE() << "no switch " << name;
  return std::nan("");
}

// True when a request of name = value is taken (the value is then in use): a double or an int
// entry of the request, as `list` names it.
template <typename Parameter, typename Value>
bool takes(std::vector<Parameter> Config::*list, const std::string& name, Value value) {
  Config request;
  Parameter p;
  p.name = name;
  p.value = value;
  (request.*list).push_back(p);
  return numberOf(arbolix::reconfigureSettings(request, PlannerSettings()), name) == value;
}
bool takesDouble(const std::string& name, double value) {
  return takes(&Config::doubles, name, value);
}
bool takesInt(const std::string& name, int value) { return takes(&Config::ints, name, value); }

TEST(ReconfigureConfig, DefaultsAreTheStandardSettings) {
  Config defaults;
  arbolix::VeerPlanConfig::__getDefault__().__toMessage__(defaults);
  EXPECT_TRUE(arbolix::reconfigureSettings(defaults, arbolix::forestProfile()) ==
              PlannerSettings());
  // Every switch of the settings is in the configuration, and nothing else.
  const Config all = arbolix::settingsConfig(PlannerSettings());
  EXPECT_EQ(defaults.bools.size(), all.bools.size());
  EXPECT_EQ(defaults.ints.size(), all.ints.size());
  EXPECT_EQ(defaults.doubles.size(), all.doubles.size());
  EXPECT_EQ(defaults.strs.size(), all.strs.size());
}

TEST(ReconfigureConfig, RangesAreWhatThePlannerAllows) {
  Config min, max;
  arbolix::VeerPlanConfig::__getMin__().__toMessage__(min);
  arbolix::VeerPlanConfig::__getMax__().__toMessage__(max);
  ASSERT_EQ(min.doubles.size(), max.doubles.size());
  ASSERT_EQ(min.ints.size(), max.ints.size());
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < min.doubles.size(); ++i) {
    const std::string& name = min.doubles[i].name;
    SCOPED_TRACE(name);
    const double lo = min.doubles[i].value, hi = max.doubles[i].value;
    ASSERT_TRUE(std::isfinite(lo) && std::isfinite(hi));
    EXPECT_TRUE(takesDouble(name, lo));
    EXPECT_TRUE(takesDouble(name, hi));
    EXPECT_FALSE(takesDouble(name, std::nextafter(lo, -inf)));
    EXPECT_FALSE(takesDouble(name, std::nextafter(hi, inf)));
    EXPECT_FALSE(takesDouble(name, std::nan("")));
  }
  for (std::size_t i = 0; i < min.ints.size(); ++i) {
    const std::string& name = min.ints[i].name;
    SCOPED_TRACE(name);
    EXPECT_TRUE(takesInt(name, min.ints[i].value));
    EXPECT_TRUE(takesInt(name, max.ints[i].value));
    EXPECT_FALSE(takesInt(name, min.ints[i].value - 1));
    EXPECT_FALSE(takesInt(name, max.ints[i].value + 1));
  }
}

// The type VeerPlan.cfg gives a switch of the kind.
std::string cfgType(arbolix::SwitchKind kind) {
  switch (kind) {
    case arbolix::SwitchKind::boolean:
      return "bool";
    case arbolix::SwitchKind::whole:
      return "int";
    case arbolix::SwitchKind::number:
      return "double";
    case arbolix::SwitchKind::choice:
      return "str";
  }
  return "";
}

// The values of an enum of VeerPlan.cfg, as its edit method lists them ('value': x).
std::vector<std::string> enumValues(const std::string& edit_method) {
  std::vector<std::string> values;
  const std::string key = "'value': ";
  for (std::size_t at = edit_method.find(key); at != std::string::npos;
       at = edit_method.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    std::string v = edit_method.substr(from, edit_method.find_first_of(",}", from) - from);
    if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
    values.push_back(v);
  }
  return values;
}

TEST(ReconfigureConfig, ParametersAreTheRowsOfTheSwitchTable) {
  const auto& params = arbolix::VeerPlanConfig::__getParamDescriptions__();
  const std::vector<arbolix::SwitchRow>& table = arbolix::switchTable();
  ASSERT_EQ(params.size(), table.size());
  Config min, max;
  arbolix::VeerPlanConfig::__getMin__().__toMessage__(min);
  arbolix::VeerPlanConfig::__getMax__().__toMessage__(max);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const arbolix::SwitchRow& row = table[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(params[i]->name, row.name);  // in the same order
    EXPECT_EQ(params[i]->type, cfgType(row.kind));
    EXPECT_EQ(params[i]->description, row.help);
    const std::vector<std::string> values = enumValues(params[i]->edit_method);
    if (row.kind == arbolix::SwitchKind::choice) {
      EXPECT_EQ(values, row.choices);
    } else if (row.kind == arbolix::SwitchKind::whole && row.divides_full_turn) {
      std::vector<std::string> widths;
      for (int w = static_cast<int>(row.min); w <= row.max; ++w) {
        if (row.allows(w)) widths.push_back(std::to_string(w));
      }
      EXPECT_EQ(values, widths);
    } else {
      EXPECT_TRUE(values.empty());
    }
    if (row.kind == arbolix::SwitchKind::number) {
      double lo = std::nan(""), hi = std::nan("");
      dynamic_reconfigure::ConfigTools::getParameter(min.doubles, row.name, lo);
      dynamic_reconfigure::ConfigTools::getParameter(max.doubles, row.name, hi);
      EXPECT_EQ(lo, row.min);
      EXPECT_EQ(hi, row.max);
    } else if (row.kind == arbolix::SwitchKind::whole) {
      int lo = -1, hi = -1;
      dynamic_reconfigure::ConfigTools::getParameter(min.ints, row.name, lo);
      dynamic_reconfigure::ConfigTools::getParameter(max.ints, row.name, hi);
      EXPECT_EQ(lo, row.min);
      EXPECT_EQ(hi, row.max);
    }
  }
}

}  // namespace
