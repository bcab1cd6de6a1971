// Per-instance settings of a planner: the switches each Veer_plan reads from its private
// parameters when it starts (the reading is the plug-in's, src/veer_plan/parameters.h). Every
// field's default is the planner's standard behaviour; the forest profile (forestProfile()) turns
// on the set of switches that gets a vehicle through a stand of trunks. Plain values, no ROS.
#ifndef ARBOLIX_VEER_PLAN_SETTINGS_H
#define ARBOLIX_VEER_PLAN_SETTINGS_H

#include <arbolix/veer_plan/constants.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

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
  bool exact_legs = false;  // straight-leg points from the leg's start and their index, in double
  // m/s along the legs, one point per trajectory_delay. Up to `velocity` (0.5) the legs are the
  // standard turns in place and straight legs; above it they are cruise legs (manoeuvres.h):
  // turns flown while moving under a yaw-rate limit, avoidance legs of cruise_avoidance_time,
  // braking onto the goal, and a look-ahead radius lengthened by the extra stopping distance.
  double cruise_speed = velocity;
  // m/s; above 0 (and below cruise_speed, with cruise legs and the memory histogram) the slowest
  // speed the legs fall to where the way is closed at the cruise speed: every cycle counts the
  // kept markers again at speeds from cruise_speed down to it in steps of cruise_slowdown_step,
  // each with its own reserved diameter and look-ahead, and flies the fastest whose heading is at
  // most cruise_slowdown_deg farther from the goal bearing than the best of them. 0: off.
  double cruise_min_speed = 0.0;
  double cruise_slowdown_deg = 15.0;  // degrees a faster speed's heading may be worse than the best
  // With cruise legs and the memory histogram: a leg's speed falls with the way clear along the
  // leg itself (clearAlongLeg, the discs of the speed the histogram counted at) instead of along
  // the yaw, so that a leg that turns away from a trunk ahead keeps its speed.
  bool cruise_leg_clearance = false;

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

  // Goal bearing.
  // The cycle takes the goal's bearing from the newest odometry pose instead of the pose the
  // previous cycle stored.
  bool newest_pose_bearing = false;
  // The goal bearing points at the route over the trunks seen so far (trunk_route.h): the point
  // trunk_route_ahead m along the shortest path round every trunk and clutter cell kept for
  // trunk_route_memory s, keeping trunk_route_clearance m from its bark or square.
  bool trunk_route = false;
  double trunk_route_memory = 60.0;    // s a trunk is kept for the route
  double trunk_route_clearance = 0.8;  // m kept from a trunk's bark by the route
  double trunk_route_ahead = 2.0;      // m along the route to the intermediate goal
  // With trunk_route, TRAVELLING and AVOIDING fly along the route's path itself (Planner::
  // routeLegs) whenever it can be followed route_leg_clearance m clear of every kept obstacle,
  // instead of the histogram's heading; the histogram's legs where it cannot.
  bool route_legs = false;
  double route_leg_clearance = 0.6;  // m from bark or clutter square to the vehicle's centre
  // Where no way keeps route_leg_clearance, ways up to this much narrower are searched, in
  // steps of 0.1 m (the last one shorter where it does not divide).
  double route_leg_narrowing = 0.2;  // m
  // m/s^2; above 0 a route leg's points are timed for a speed that can stop at the leg's end
  // and that falls before each corner of the leg to what turns it cutting at most
  // route_leg_corner_cut m at cruise_lateral_acceleration, accelerating and braking at this
  // rate (getRouteLegProfile). 0: every point legStep() apart, as without it.
  double route_leg_braking = 0.0;
  double route_leg_corner_cut = 0.1;  // m a corner's turn may cut it (route_leg_braking)
  // m/s; above 0 (with route_leg_braking) the speed where a route leg passes at its clearance
  // or nearer, rising to cruise_speed route_leg_near_band farther out (nearSpeed). 0: off.
  double route_leg_near_speed = 0.0;
  // s; above 0 a route leg reaches cruise_speed times this far along the route, at least
  // trunk_route_ahead. 0: trunk_route_ahead.
  double route_leg_ahead_time = 0.0;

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

// Every switch of the table (switchTable()) and world_frame equal.
bool operator==(const PlannerSettings& a, const PlannerSettings& b);
inline bool operator!=(const PlannerSettings& a, const PlannerSettings& b) { return !(a == b); }

// The forest profile: continuous exact legs at the standard 0.5 m/s, a 1 s marker memory,
// 5-degree sectors with exact extents of markers within 4 m and a reserved diameter of 1.2 m,
// headings through the free valleys 10 degrees clear of their edges, the back-off, and no yaw
// offset; everything else (the avoidance latch included) at its default.
PlannerSettings forestProfile();

// True when the histogram counts a marker exactly as the standard planner does: 30-degree
// sectors, every distance, the occupation angle of the marker's disc.
bool designedExtent(const PlannerSettings& settings);

// One line naming every setting and its value, for the start-up log: the switches of the table in
// its order ("continuous_legs false, ..., marker_memory 1 s, ..."), but for tracker_timeout, then
// world_frame ("(none)" when empty).
std::string describe(const PlannerSettings& settings);

// --- The table of switches (switches.cpp) ---
//
// One row per run-time switch of PlannerSettings, in the order of VeerPlan.cfg: its parameter
// name, the kind of value it takes and the values allowed, its one-line help and the member it
// sets. The parameter reader and the reconfigure configuration of the plug-in (parameters.h),
// describe() and operator== all walk the table. A new switch is a member, a row, its line in
// VeerPlan.cfg (which a test holds against the table) and what applySettings resets for it.
// world_frame, read at start-up only, is not a row; operator== compares it as well.

// What a switch takes, and its type in a reconfigure configuration.
enum class SwitchKind {
  boolean,  // true or false; a bool
  whole,    // a whole number from min to max (a divisor of 360 with divides_full_turn); an int
  number,   // a number from min to max (NaN never is one); a double
  choice,   // one of `choices`, by name; a string. The member is their enum
};

// One switch of the table.
struct SwitchRow {
  const char* name;  // parameter name, under the planner's private namespace
  SwitchKind kind;
  const char* help;  // one line: the parameter's description in VeerPlan.cfg
  double min = 0.0;  // whole and number: the allowed range
  double max = 0.0;
  bool divides_full_turn = false;    // whole: only divisors of 360 are allowed
  const char* unit = "";             // number: unit of the range in the refusal ("seconds")
  const char* suffix = "";           // what describe() writes after the value (" s")
  std::vector<std::string> choices;  // choice: the names, in the order of the enum's values
  bool described = true;             // describe() lists it (the nodelet logs tracker_timeout)
  bool single_precision = false;     // the member is a float

  // The member: its value as a double (a bool 0 or 1, a choice the index of its name), set from
  // one, compared between two settings, written to a stream as its own type (bools as the stream
  // is set up to write them).
  double (*get)(const PlannerSettings&) = nullptr;
  void (*set)(PlannerSettings&, double) = nullptr;
  bool (*same)(const PlannerSettings&, const PlannerSettings&) = nullptr;
  void (*print)(std::ostream&, const PlannerSettings&) = nullptr;

  // True when a whole or number switch may take `value`.
  bool allows(double value) const;
  // What the switch allows, as the refusal of a value names it: "true or false", "a number of
  // seconds from 0 to 3600", "a whole divisor of 360 from 1 to 120", "one of window | memory".
  std::string allowed() const;
  // The name of a choice switch's value in s (its first name for a value outside the enum).
  const std::string& choiceName(const PlannerSettings& s) const;
};

// The rows, in the order of VeerPlan.cfg.
const std::vector<SwitchRow>& switchTable();

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_SETTINGS_H
