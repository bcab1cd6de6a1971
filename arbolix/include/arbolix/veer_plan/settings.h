// Per-instance settings of a planner: the switches each Veer_plan reads from its private
// parameters when it starts (the reading is the plug-in's, src/veer_plan/parameters.h). Every
// field's default is the planner's standard behaviour; the forest profile (forestProfile()) turns
// on the set of switches that gets a vehicle through a stand of trunks. Plain values, no ROS.
#ifndef ARBOLIX_VEER_PLAN_SETTINGS_H
#define ARBOLIX_VEER_PLAN_SETTINGS_H

#include <arbolix/veer_plan/constants.h>

#include <cstddef>
#include <string>

namespace arbolix {

// Where the histogram's obstacles come from.
enum class HistogramMode {
  window,  // every message's markers are added to the counts until the 8 s reset
  memory,  // the counts are rebuilt at every message from the markers of the last marker_memory s
};

// How a heading is chosen when the goal's sector is occupied.
enum class HeadingChoice {
  designed,  // outward search from the goal's sector, never across bearing 0
  nearest,   // the free sector nearest the goal bearing, with hysteresis
  valley,    // through the free valley nearest the goal bearing, clear of its edges (valleyHeading)
};

// How long an avoidance heading is held.
enum class AvoidanceLatch {
  designed,  // held from the first avoiding cycle until the latch window that follows a reset ends
  off,       // no latch: every cycle avoids along the heading it has just chosen
};

// What the planner does when no sector is free.
enum class NoFreeFallback {
  designed,  // fly toward bearing 180
  backoff,   // retreat along the flown path; without one, hold and turn toward the goal
};

// The switches of one planner instance: read at start-up, changed at run time only through
// Planner::applySettings.
struct PlannerSettings {
  // Legs.
  bool continuous_legs = false;    // no turn in place when the leg heading is within one turn step
  bool predict_leg_start = false;  // legs start where the previous request has the vehicle now

  // Histogram.
  HistogramMode histogram_mode = HistogramMode::window;
  double marker_memory = 1.0;            // s a marker is kept in memory mode
  std::size_t marker_memory_cap = 5000;  // markers kept at most in memory mode, oldest dropped
  double lookahead_radius = 0.0;         // m; only markers this near block (0: all of them)
  int sector_deg = 30;                   // degrees per histogram sector, a divisor of 360
  bool exact_extent = false;             // a marker blocks bearing +- asin(r / d)
  float reserved_diameter = arbolix::reserved_diameter;  // m added to every marker's diameter

  // Heading.
  HeadingChoice heading_choice = HeadingChoice::designed;
  double heading_hysteresis_deg = 20.0;  // degrees the previous sector may be worse than the best
  double valley_margin_deg = 10.0;       // with valley: degrees kept from a valley's edges, > 0
  AvoidanceLatch avoidance_latch = AvoidanceLatch::designed;

  // No free sector.
  NoFreeFallback no_free_fallback = NoFreeFallback::designed;
  double backoff_distance = 1.0;  // m retreated along the flown path per request

  // Tracker.
  // Seconds a tracker call may stay unanswered before a warning names the tracker (parameter
  // ~tracker_timeout). The call itself is never abandoned; the planner goes on planning.
  double tracker_timeout = 2.0;
  // rad added to the yaw of every trajectory point: the vehicle's nose points this far
  // counter-clockwise of its travel (0: along it).
  double trajectory_yaw_offset = arbolix::trajectory_yaw_offset;

  // Frames, read at start-up only (not reconfigurable).
  // Frame id of the arrows and of the tracker request, the frame of the odometry and the goal.
  // Empty: the arrows say "local_origin" and the request carries no frame id.
  std::string world_frame;
};

// Every field equal.
bool operator==(const PlannerSettings& a, const PlannerSettings& b);
inline bool operator!=(const PlannerSettings& a, const PlannerSettings& b) { return !(a == b); }

// The forest profile: continuous legs, a 1 s marker memory, 5-degree sectors with exact extents
// of markers within 4 m and a reserved diameter of 1.2 m, headings through the free valleys 10
// degrees clear of their edges, and the back-off; everything else at its default.
PlannerSettings forestProfile();

// True when the histogram counts a marker exactly as the standard planner does: 30-degree
// sectors, every distance, the occupation angle of the marker's disc.
bool designedExtent(const PlannerSettings& settings);

// One line naming every setting and its value, for the start-up log.
std::string describe(const PlannerSettings& settings);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_SETTINGS_H
