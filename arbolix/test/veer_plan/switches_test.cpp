// The table of switches: each row reaches its own member, the refusals name what a row allows,
// and describe() and operator== walk every row.
#include <gtest/gtest.h>

#include <arbolix/veer_plan/settings.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using arbolix::PlannerSettings;
using arbolix::SwitchKind;
using arbolix::SwitchRow;

// An allowed value of the row other than the one in s.
double otherValue(const SwitchRow& row, const PlannerSettings& s) {
  // The value comes back as a double for every kind of row: 0 or nonzero for a boolean, an index
  // for a choice, the quantity itself for the rest.
  const double now = row.get(s);
  switch (row.kind) {
    case SwitchKind::boolean:
      return now != 0 ? 0 : 1;
    // Only indices 0 and 1 are used, so a choice row needs at least two choices: index 2 goes to
    // 0, and 0 goes to 1.
    case SwitchKind::choice:
      return now == 0 ? 1 : 0;
    case SwitchKind::whole:
    case SwitchKind::number:
      break;
  }
  // The ends of the range are picked because a value in between may be refused, as 7 is for
  // sector_deg. From the standard sector_deg of 30 this gives 120, which divides 360; a row
  // already at its max gets its min. The result differs from the current value only while min and
  // max differ.
  return row.max != now ? row.max : row.min;
}

// Setting one row changes that row's value and no other's, and settings that differ in it
// compare unequal: no two rows share a member and operator== sees every row.
TEST(SwitchTable, EachRowSetsItsOwnMember) {
  const std::vector<SwitchRow>& table = arbolix::switchTable();
  // Two starting points give the rows different values to move from, for example sector_deg 30 in
  // the standard settings and 5 in the forest profile.
  for (const PlannerSettings& start : {PlannerSettings(), arbolix::forestProfile()}) {
    for (const SwitchRow& row : table) {
      SCOPED_TRACE(row.name);
      PlannerSettings changed = start;
      const double value = otherValue(row, start);
      // Boolean and choice values skip the allows() check, as otherValue takes them from 0 and 1
      // and not from the row's range. For the numeric kinds a refused value ends the test here,
      // before it is written.
      ASSERT_TRUE(row.kind == SwitchKind::boolean || row.kind == SwitchKind::choice ||
                  row.allows(value));
      row.set(changed, value);
      // The comparison is exact, so a member must hold its range ends without rounding:
      // trajectory_yaw_offset set to 6.28 has to read back as the same double.
      EXPECT_EQ(row.get(changed), value);
      for (const SwitchRow& other : table) {
        // Rows are told apart by address, which works because both loops walk the same vector by
        // reference. A copy of the row in the outer loop would never match, and the changed row
        // would then be compared with its old value.
        if (&other != &row) {
          EXPECT_EQ(other.get(changed), other.get(start)) << other.name;
        }
      }
      EXPECT_FALSE(row.same(changed, start));
      EXPECT_FALSE(changed == start);
      EXPECT_TRUE(changed != start);
    }
  }
  // world_frame has no row in the table, so the loop above can't reach it; operator== has to
  // compare it on its own.
  PlannerSettings framed;
  framed.world_frame = "odom";
  EXPECT_FALSE(framed == PlannerSettings());
  EXPECT_TRUE(PlannerSettings() == PlannerSettings());
}

// What each row allows, in the words of its refusal ("Parameter ~name must be ...; using ...").
TEST(SwitchTable, AllowedValuesAsTheRefusalsNameThem) {
  const struct {
    const char* name;
    const char* allowed;
  } cases[] = {
      {"continuous_legs", "true or false"},
      {"predict_leg_start", "true or false"},
      {"exact_legs", "true or false"},
      {"cruise_speed", "a number of metres per second from 0.1 to 5"},
      {"cruise_min_speed", "a number of metres per second from 0 to 5"},
      {"cruise_slowdown_deg", "a number of degrees from 0 to 180"},
      {"cruise_leg_clearance", "true or false"},
      {"histogram_mode", "one of window | memory"},
      {"marker_memory", "a number of seconds from 0 to 3600"},
      {"marker_memory_cap", "a whole number from 1 to 1000000"},
      {"lookahead_radius", "a number of metres from 0 to 1000"},
      {"sector_deg", "a whole divisor of 360 from 1 to 120"},
      {"exact_extent", "true or false"},
      {"reserved_diameter", "a number of metres from 0 to 100"},
      {"heading_choice", "one of designed | nearest | valley"},
      {"heading_hysteresis_deg", "a number of degrees from 0 to 180"},
      {"valley_margin_deg", "a number of degrees from 0.1 to 179"},
      {"avoidance_latch", "one of designed | off"},
      {"newest_pose_bearing", "true or false"},
      {"trunk_route", "true or false"},
      {"trunk_route_memory", "a number of seconds from 0 to 3600"},
      {"trunk_route_clearance", "a number of metres from 0 to 10"},
      {"trunk_route_ahead", "a number of metres from 0.5 to 20"},
      {"route_legs", "true or false"},
      {"route_leg_clearance", "a number of metres from 0 to 5"},
      {"route_leg_narrowing", "a number of metres from 0 to 5"},
      {"route_leg_braking", "a number of metres per second squared from 0 to 10"},
      {"route_leg_corner_cut", "a number of metres from 0.01 to 1"},
      {"route_leg_near_speed", "a number of metres per second from 0 to 5"},
      {"route_leg_ahead_time", "a number of seconds from 0 to 10"},
      {"no_free_fallback", "one of designed | backoff"},
      {"backoff_distance", "a number of metres from 0.1 to 100"},
      {"tracker_timeout", "a number of seconds from 0.01 to 3600"},
      {"trajectory_yaw_offset", "a number of radians from -6.28 to 6.28"},
  };
  const std::vector<SwitchRow>& table = arbolix::switchTable();
  // The sizes must agree before the loop indexes both lists with one i. A switch added to the
  // table therefore needs a line in cases, at the same position.
  ASSERT_EQ(table.size(), sizeof cases / sizeof cases[0]);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(table[i].name, std::string(cases[i].name));
    EXPECT_EQ(table[i].allowed(), cases[i].allowed) << cases[i].name;
  }
}

struct AllowsCase {
  const char* name;
  double value;
  bool allowed;
};

TEST(SwitchTable, RangesAndRules) {
  // Both range ends are inclusive and have no tolerance: 3600 seconds is the limit, and
  // 3600.0000001 is refused. A whole row also refuses fractions such as 2.5. For sector_deg two
  // rules apply together: 7 is in range but does not divide 360, while 180 divides it but exceeds
  // 120. NaN is refused as well.
  const AllowsCase cases[] = {
      {"sector_deg", 30, true},
      {"sector_deg", 7, false},
      {"sector_deg", 120, true},
      {"sector_deg", 180, false},
      {"sector_deg", 0.5, false},
      {"marker_memory_cap", 1e6, true},
      {"marker_memory_cap", 2.5, false},
      {"marker_memory_cap", 0, false},
      {"marker_memory", 0, true},
      {"marker_memory", 3600.0000001, false},
      {"valley_margin_deg", 0.1, true},
      {"valley_margin_deg", 0.09, false},
      {"lookahead_radius", std::nan(""), false},
      {"trunk_route_ahead", 0.49, false},
      {"trunk_route_clearance", -0.01, false},
      {"route_leg_braking", 0, true},
      {"route_leg_braking", -0.5, false},
      {"route_leg_corner_cut", 0, false},
      {"route_leg_ahead_time", 10.01, false},
  };
  // A case is checked against the row that bears its name, so the names here must follow those in
  // the table.
  for (const AllowsCase& c : cases) {
    for (const SwitchRow& row : arbolix::switchTable()) {
      if (row.name == std::string(c.name)) {
        EXPECT_EQ(row.allows(c.value), c.allowed) << c.name << " " << c.value;
      }
    }
  }
}

// The start-up log line, for the standard settings and the forest profile.
TEST(SwitchTable, DescribeNamesEverySwitch) {
  // The whole line is compared at once, which fixes the order of the switches, their units and the
  // number format. The literals join into one string, so each piece but the last ends with its own
  // comma and space.
  EXPECT_EQ(arbolix::describe(PlannerSettings()),
            "continuous_legs false, predict_leg_start false, exact_legs false, "
            "cruise_speed 0.5 m/s, cruise_min_speed 0 m/s, cruise_slowdown_deg 15, "
            "cruise_leg_clearance false, "
            "histogram_mode window, "
            "marker_memory 1 s, marker_memory_cap 5000, lookahead_radius 0 m, sector_deg 30, "
            "exact_extent false, reserved_diameter 1.5 m, heading_choice designed, "
            "heading_hysteresis_deg 20, valley_margin_deg 10, avoidance_latch designed, "
            "newest_pose_bearing false, trunk_route false, trunk_route_memory 60 s, "
            "trunk_route_clearance 0.8 m, trunk_route_ahead 2 m, route_legs false, "
            "route_leg_clearance 0.6 m, route_leg_narrowing 0.2 m, "
            "route_leg_braking 0 m/s^2, route_leg_corner_cut 0.1 m, route_leg_near_speed 0 m/s, "
            "route_leg_ahead_time 0 s, "
            "no_free_fallback designed, backoff_distance 1 m, trajectory_yaw_offset 0.52 rad, "
            "world_frame (none)");
  PlannerSettings forest = arbolix::forestProfile();
  forest.world_frame = "odom";
  // The largest allowed cap must print with all its digits; default stream formatting of a double
  // would give 1e+06.
  forest.marker_memory_cap = 1000000;
  forest.avoidance_latch = arbolix::AvoidanceLatch::off;
  EXPECT_EQ(arbolix::describe(forest),
            "continuous_legs true, predict_leg_start true, exact_legs true, "
            "cruise_speed 1 m/s, cruise_min_speed 0 m/s, cruise_slowdown_deg 15, "
            "cruise_leg_clearance false, "
            "histogram_mode memory, "
            "marker_memory 1 s, marker_memory_cap 1000000, lookahead_radius 4 m, sector_deg 5, "
            "exact_extent true, reserved_diameter 1.2 m, heading_choice valley, "
            "heading_hysteresis_deg 20, valley_margin_deg 10, avoidance_latch off, "
            "newest_pose_bearing false, trunk_route true, trunk_route_memory 60 s, "
            "trunk_route_clearance 0.8 m, trunk_route_ahead 2 m, route_legs true, "
            "route_leg_clearance 0.7 m, route_leg_narrowing 0.2 m, "
            "route_leg_braking 0 m/s^2, route_leg_corner_cut 0.1 m, route_leg_near_speed 0 m/s, "
            "route_leg_ahead_time 0 s, "
            "no_free_fallback backoff, backoff_distance 1 m, trajectory_yaw_offset 0 rad, "
            "world_frame odom");
}

}  // namespace
