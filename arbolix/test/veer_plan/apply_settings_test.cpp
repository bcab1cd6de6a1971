// Changing a planner's settings while it holds state: what each switch resets, and the cycles
// after a change of sector width or histogram mode.
#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>

#include "planner_test.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using arbolix::PlannerSettings;
using arbolix::set_point;

// A forest planner in the middle of a flight: on, a goal, an avoidance latched, counts, a
// previous sector, kept markers, a trail, a previous request and a retreat in progress.
// Written by hand: the test needs every part that a switch can reset filled at once, each with a
// value of its own to recognise, and no flight holds them all at one moment (a retreat is flown
// only when no sector is free, while a latch and a previous sector come from a free heading).
void holdState(arbolix::Planner& p, ros::Time now) {
  arbolix::PlannerState& s = p.state();
  s.is_on = 1;
  s.received_target = true;
  s.target_point = set_point(20, 0, 2, 0);
  s.xt = 1;
  s.dir = 30;
  s.collision_free_angle = 30;
  s.is_avoiding_collision = 1;
  s.is_contionuing_avoiding = 1;
  s.o = now;
  std::fill(s.cv.begin(), s.cv.end(), 1);
  s.previous_sector = 3;
  for (int i = 0; i < 3; ++i) s.memory.add(i, 0, 0.5, now, p.settings().marker_memory_cap);
  for (int i = 0; i < 5; ++i) s.trail.record(0.2f * i, 0, 2);
  s.last_request = {set_point(1, 0, 2, 0)};
  s.backing_off = true;
  s.route.observe(5, 0, 0.3, now);
  s.on_route = true;
}

struct ApplyCase {
  const char* what;
  std::function<void(PlannerSettings&)> change;
  std::size_t sectors;      // counts afterwards
  bool counts_kept;         // the held counts (all 1) are still there
  bool previous_kept;       // previous_sector still 3
  std::size_t memory_left;  // of the 3 kept markers
  bool trail_kept;          // the 5 trail points, and the retreat in progress
  bool request_kept;        // the previous request
  bool latch_kept = true;   // the avoidance latch that holds
  bool route_kept = true;   // the route's kept trunk and its point
};

TEST_F(PlannerTest, ApplySettingsResetsWhatTheChangedSwitchBuilt) {
  using arbolix::HeadingChoice;
  using arbolix::HistogramMode;
  using arbolix::NoFreeFallback;
  const ApplyCase cases[] = {
      {"nothing changed", [](PlannerSettings&) {}, 36, true, true, 3, true, true},
      {"sector_deg 10 to 30", [](PlannerSettings& s) { s.sector_deg = 30; }, 12, false, false, 3,
       true, true},
      {"sector_deg 10 to 1", [](PlannerSettings& s) { s.sector_deg = 1; }, 360, false, false, 3,
       true, true},
      {"histogram_mode memory to window",
       [](PlannerSettings& s) { s.histogram_mode = HistogramMode::window; }, 36, false, true, 0,
       true, true},
      {"lookahead_radius", [](PlannerSettings& s) { s.lookahead_radius = 0; }, 36, false, true, 3,
       true, true},
      {"exact_extent", [](PlannerSettings& s) { s.exact_extent = false; }, 36, false, true, 3, true,
       true},
      {"reserved_diameter", [](PlannerSettings& s) { s.reserved_diameter = 0.5f; }, 36, false, true,
       3, true, true},
      {"marker_memory_cap below the kept markers",
       [](PlannerSettings& s) { s.marker_memory_cap = 2; }, 36, true, true, 2, true, true},
      {"no_free_fallback backoff to designed",
       [](PlannerSettings& s) { s.no_free_fallback = NoFreeFallback::designed; }, 36, true, true, 3,
       false, true},
      {"predict_leg_start on to off", [](PlannerSettings& s) { s.predict_leg_start = false; }, 36,
       true, true, 3, true, false},
      {"avoidance_latch designed to off",
       [](PlannerSettings& s) { s.avoidance_latch = arbolix::AvoidanceLatch::off; }, 36, true, true,
       3, true, true, false},
      {"trunk_route off to on", [](PlannerSettings& s) { s.trunk_route = true; }, 36, true, true, 3,
       true, true, true, false},
      {"cruise_speed 0.5 to 2: a longer look-ahead in force",
       [](PlannerSettings& s) { s.cruise_speed = 2; }, 36, false, true, 3, true, true},
      {"switches that build no state",
       [](PlannerSettings& s) {
         s.cruise_speed = 0.3;  // slower: the same look-ahead
         s.continuous_legs = false;
         s.marker_memory = 5;
         s.heading_choice = HeadingChoice::designed;
         s.heading_hysteresis_deg = 0;
         s.valley_margin_deg = 30;
         s.backoff_distance = 3;
         s.tracker_timeout = 0.5;
         s.newest_pose_bearing = true;
         s.trunk_route_memory = 5;
         s.trunk_route_clearance = 1;
         s.trunk_route_ahead = 3;
         s.cruise_slowdown_deg = 30;
       },
       36, true, true, 3, true, true},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    PlannerSettings start = tenDegreeSwitches();
    start.predict_leg_start = true;
    arbolix::Planner p(start);
    holdState(p, timeAt(0));
    PlannerSettings next = start;
    c.change(next);
    p.applySettings(next);

    const arbolix::PlannerState& s = p.state();
    EXPECT_TRUE(p.settings() == next);
    ASSERT_EQ(s.cv.size(), c.sectors);
    EXPECT_EQ(s.cv, std::vector<int>(c.sectors, c.counts_kept ? 1 : 0));
    EXPECT_EQ(s.previous_sector, c.previous_kept ? 3 : -1);
    ASSERT_EQ(s.memory.markers().size(), c.memory_left);
    if (c.memory_left > 0) {
      EXPECT_EQ(s.memory.markers().back().x, 2.0);  // the newest stay
    }
    EXPECT_EQ(s.trail.size(), c.trail_kept ? 5u : 0u);
    EXPECT_EQ(s.backing_off, c.trail_kept);
    EXPECT_EQ(s.last_request.size(), c.request_kept ? 1u : 0u);
    EXPECT_EQ(s.route.trunks().size(), c.route_kept ? 1u : 0u);
    EXPECT_EQ(s.on_route, c.route_kept);
    // The flight itself goes on.
    EXPECT_EQ(s.is_on, 1.0f);
    EXPECT_TRUE(s.received_target);
    EXPECT_EQ(s.target_point.x, 20.0f);
    EXPECT_EQ(s.xt, 1.0f);
    EXPECT_EQ(s.dir, 30.0f);
    EXPECT_EQ(s.collision_free_angle, 30.0f);
    EXPECT_EQ(s.is_contionuing_avoiding, c.latch_kept ? 1 : 0);
    EXPECT_EQ(s.o, timeAt(0));
  }
}

void switchOn(arbolix::Planner& p) {
  ASSERT_TRUE(goToPosition(p, 20, 0, 2, 0).success);
  ASSERT_EQ(goOn(p, 1), "Switching program on");
}

struct WidthCase {
  int sector_deg;
  float heading;  // the free sector nearest the goal at bearing 0, the trunk blocking +- 19.5
};

// The trunk 3 m ahead blocks +- 19.5 degrees; each width in turn, on one planner, gives counts of
// its own size and the nearest free sector's centre (ties to the lower index).
TEST_F(PlannerTest, CyclesAfterAWidthChangeUseTheNewSectors) {
  const WidthCase cases[] = {{10, 30}, {30, 60}, {1, 20}, {120, 120}, {24, 48}, {10, 30}};
  arbolix::Planner p(tenDegreeSwitches());
  switchOn(p);
  double t = 0;
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.sector_deg);
    PlannerSettings s = p.settings();
    s.sector_deg = c.sector_deg;
    p.applySettings(s);
    at(t += 0.1);
    const std::optional<arbolix::CycleOutput> out = p.planningCycle(trunkAhead(), now());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.histogram.size(), static_cast<std::size_t>(360 / c.sector_deg));
    EXPECT_GT(out->status.histogram[0], 0);
    EXPECT_TRUE(out->status.avoiding);
    EXPECT_FLOAT_EQ(out->status.heading, c.heading);
  }
}

std::vector<int> countsOfCycle(arbolix::Planner& p, const visualization_msgs::MarkerArray& mesh,
                               ros::Time now) {
  const std::optional<arbolix::CycleOutput> out = p.planningCycle(mesh, now);
  return out ? std::vector<int>(out->status.histogram.begin(), out->status.histogram.end())
             : std::vector<int>();
}

// Memory to window: the counts the memory built do not linger in the window, which only its own
// messages fill. Window to memory: markers kept before the window are not counted again.
TEST_F(PlannerTest, CyclesAfterAModeChangeCountOnlyTheNewModesMarkers) {
  PlannerSettings memory = tenDegreeSwitches();
  PlannerSettings window = memory;
  window.histogram_mode = arbolix::HistogramMode::window;
  const std::vector<int> none(36, 0);

  arbolix::Planner p(memory);
  switchOn(p);
  at(0.0);
  EXPECT_NE(countsOfCycle(p, trunkAhead(), now()), none);

  p.applySettings(window);
  EXPECT_TRUE(p.state().memory.markers().empty());
  at(0.2);
  EXPECT_EQ(countsOfCycle(p, visualization_msgs::MarkerArray(), now()), none);
  at(0.3);
  countsOfCycle(p, trunkAhead(), now());
  at(0.4);
  EXPECT_EQ(countsOfCycle(p, trunkAhead(), now())[0], 2);  // the window adds up

  p.applySettings(memory);
  at(0.5);
  EXPECT_EQ(countsOfCycle(p, visualization_msgs::MarkerArray(), now()),
            none);  // not the trunk of t 0
  at(0.6);
  countsOfCycle(p, trunkAhead(), now());
  at(1.5);
  EXPECT_EQ(countsOfCycle(p, visualization_msgs::MarkerArray(), now())[0], 1);  // kept for 1 s
  EXPECT_EQ(p.state().memory.markers().size(), 1u);
}

}  // namespace
