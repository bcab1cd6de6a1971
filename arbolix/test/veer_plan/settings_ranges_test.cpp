// The reconfigure configuration (VeerPlan.cfg) against the planner's own parameter rules: its
// defaults are the standard settings, and every number's range is exactly what the planner
// allows, so that dynamic_reconfigure's clamping never hands the planner a value it refuses and
// never stops short of one it takes.
#include <arbolix/VeerPlanConfig.h>
#include <gtest/gtest.h>

#include <arbolix/veer_plan/settings.h>

#include "parameters.h"

#include <cmath>
#include <limits>
#include <string>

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

// True when a request of name = value is taken (the value is then in use).
bool takesDouble(const std::string& name, double value) {
  Config request;
  dynamic_reconfigure::DoubleParameter p;
  p.name = name;
  p.value = value;
  request.doubles.push_back(p);
  return numberOf(arbolix::reconfigureSettings(request, PlannerSettings()), name) == value;
}
bool takesInt(const std::string& name, int value) {
  Config request;
  dynamic_reconfigure::IntParameter p;
  p.name = name;
  p.value = value;
  request.ints.push_back(p);
  return numberOf(arbolix::reconfigureSettings(request, PlannerSettings()), name) == value;
}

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

}  // namespace
