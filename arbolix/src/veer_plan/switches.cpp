// The table of the planner's switches, and what walks it in the core: describe() and operator==.
#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/settings.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <type_traits>
#include <utility>

namespace arbolix {

namespace {

// The type of the member of PlannerSettings that `member` points to.
template <auto member>
using MemberType =
    std::remove_cv_t<std::remove_reference_t<decltype(std::declval<PlannerSettings&>().*member)>>;

// Each instantiation is an ordinary function for one member, so members of different types can
// share the row's get. A double holds what the switches need exactly: a bool as 0 or 1, a float
// widened, a marker count up to 1000000.
template <auto member>
double getMember(const PlannerSettings& s) {
  if constexpr (std::is_enum_v<MemberType<member>>) {
    return static_cast<int>(s.*member);
  } else {
    return static_cast<double>(s.*member);
  }
}

// Checks nothing itself: readSwitch asks row.allows() before storing a number, and readChoice
// hands over only an index into the row's names. The casts cut or narrow silently, so a new caller
// has to check the value first.
template <auto member>
void setMember(PlannerSettings& s, double value) {
  using T = MemberType<member>;
  if constexpr (std::is_enum_v<T>) {
    // The double carries the index of a choice, so 2 for heading_choice becomes the enumerator
    // numbered 2.
    s.*member = static_cast<T>(static_cast<int>(value));
  } else {
    s.*member = static_cast<T>(value);
  }
}

template <auto member>
bool sameMember(const PlannerSettings& a, const PlannerSettings& b) {
  // Compares in the member's own type, without the detour through double that get takes.
  return a.*member == b.*member;
}

// Prints the member in its own type rather than get's double, so that a bool comes out as true or
// false under describe()'s boolalpha instead of as 1 or 0.
template <auto member>
void printMember(std::ostream& out, const PlannerSettings& s) {
  if constexpr (std::is_enum_v<MemberType<member>>) {
    // describe() writes choices by name and does not come here, but rowOf takes this function's
    // address for enum members as well.
    out << static_cast<int>(s.*member);
  } else {
    out << s.*member;
  }
}

// A row for `member` with its accessors; the caller fills in what the kind needs.
template <auto member>
SwitchRow rowOf(const char* name, SwitchKind kind, const char* help) {
  SwitchRow row;
  row.name = name;
  row.kind = kind;
  row.help = help;
  // Tells settingsConfig to write the value through shortestDecimal; a float member merely widened
  // to double would show its rounding in the parameters.
  row.single_precision = std::is_same_v<MemberType<member>, float>;
  // From here on the member's type is hidden behind these four functions, which lets one vector
  // hold rows for bools, numbers and enums alike.
  row.get = &getMember<member>;
  row.set = &setMember<member>;
  row.same = &sameMember<member>;
  row.print = &printMember<member>;
  return row;
}

// The unit of a number switch: its word in a refusal and its mark after the value in describe().
struct Unit {
  // Follows "a number of" in allowed(), hence the plural: "a number of seconds from 0 to 3600".
  const char* word;
  // Brings its own leading space, because describe() appends it directly to the value:
  // "marker_memory 1 s".
  const char* suffix;
};
constexpr Unit seconds{"seconds", " s"};
constexpr Unit metres{"metres", " m"};
constexpr Unit degrees{"degrees", ""};
constexpr Unit radians{"radians", " rad"};
constexpr Unit metres_per_second{"metres per second", " m/s"};
constexpr Unit metres_per_second_squared{"metres per second squared", " m/s^2"};

// Sets no range: readSwitch stores a bool as it comes, without asking allows().
template <auto member>
SwitchRow boolean(const char* name, const char* help) {
  return rowOf<member>(name, SwitchKind::boolean, help);
}

// Both bounds are themselves allowed values. The same pair feeds the check in allows() and the
// text of allowed(), so a refusal cannot quote another range than the one applied.
template <auto member>
SwitchRow number(const char* name, Unit unit, double min, double max, const char* help) {
  SwitchRow row = rowOf<member>(name, SwitchKind::number, help);
  row.min = min;
  row.max = max;
  row.unit = unit.word;
  row.suffix = unit.suffix;
  return row;
}

// The range has to fit an int, since settingsConfig and the divisor test in allows() cast the
// value to one.
template <auto member>
SwitchRow whole(const char* name, double min, double max, bool divides_full_turn,
                const char* help) {
  SwitchRow row = rowOf<member>(name, SwitchKind::whole, help);
  row.min = min;
  row.max = max;
  row.divides_full_turn = divides_full_turn;
  return row;
}

// The names must stand in the order of the enum's values: reading stores a name's position as the
// enum, and choiceName goes back from the enum to the position.
template <auto member>
SwitchRow choice(const char* name, std::vector<std::string> names, const char* help) {
  SwitchRow row = rowOf<member>(name, SwitchKind::choice, help);
  row.choices = std::move(names);
  return row;
}

// A switch with a row here is read, written back and compared without further code. The order of
// the rows is the order in which they are read, written and described, and a range changed here
// has to be changed in VeerPlan.cfg too.
std::vector<SwitchRow> buildTable() {
  using S = PlannerSettings;
  std::vector<SwitchRow> t;
  // Legs.
  t.push_back(boolean<&S::continuous_legs>(
      "continuous_legs",
      "No turn in place before a leg whose heading is within one turn step of the yaw"));
  t.push_back(boolean<&S::predict_leg_start>(
      "predict_leg_start", "Legs start where the previous request has the vehicle by now"));
  t.push_back(boolean<&S::exact_legs>(
      "exact_legs", "Straight-leg points from the leg's start and their index, not step by step"));
  t.push_back(number<&S::cruise_speed>(
      "cruise_speed", metres_per_second, 0.1, 5,
      "Metres per second along the legs (above 0.5: turns flown while moving)"));
  t.push_back(number<&S::cruise_min_speed>("cruise_min_speed", metres_per_second, 0, 5,
                                           "Slowest speed the cruise legs fall to where the way is "
                                           "closed at the cruise speed (0: off)"));
  t.push_back(number<&S::cruise_slowdown_deg>(
      "cruise_slowdown_deg", degrees, 0, 180,
      "Degrees a faster speed's heading may be farther from the goal than the best (slowdown)"));
  t.push_back(boolean<&S::cruise_leg_clearance>(
      "cruise_leg_clearance",
      "Cruise legs slow down for the way clear along the leg, not along the yaw"));
  // Histogram.
  t.push_back(choice<&S::histogram_mode>("histogram_mode", {"window", "memory"},
                                         "Where the obstacles of the histogram come from"));
  t.push_back(number<&S::marker_memory>("marker_memory", seconds, 0, 3600,
                                        "Seconds the memory mode keeps a marker"));
  t.push_back(whole<&S::marker_memory_cap>("marker_memory_cap", 1, 1000000, false,
                                           "Markers the memory mode keeps at most"));
  t.push_back(number<&S::lookahead_radius>(
      "lookahead_radius", metres, 0, 1000,
      "Metres within which markers block sectors (0: every distance)"));
  // The divisor rule makes whole sectors fill the circle: 5 gives 72 of them, while 7 would leave
  // a gap and is refused.
  t.push_back(whole<&S::sector_deg>("sector_deg", 1, 120, true,
                                    "Sector width in degrees, a whole divisor of 360"));
  t.push_back(boolean<&S::exact_extent>(
      "exact_extent",
      "A marker blocks its bearing +- asin(r / d) instead of the occupation angle"));
  t.push_back(number<&S::reserved_diameter>("reserved_diameter", metres, 0, 100,
                                            "Metres added to the diameter of every marker"));
  // Heading.
  t.push_back(
      choice<&S::heading_choice>("heading_choice", {"designed", "nearest", "valley"},
                                 "How a heading is chosen when the goal sector is occupied"));
  t.push_back(number<&S::heading_hysteresis_deg>(
      "heading_hysteresis_deg", degrees, 0, 180,
      "Degrees the previous sector may be farther from the goal than the best (nearest, valley)"));
  t.push_back(number<&S::valley_margin_deg>(
      "valley_margin_deg", degrees, 0.1, 179,
      "Degrees a valley heading keeps from the valley's edges (valley)"));
  t.push_back(choice<&S::avoidance_latch>("avoidance_latch", {"designed", "off"},
                                          "How long an avoidance heading is held"));
  // Goal bearing.
  t.push_back(boolean<&S::newest_pose_bearing>(
      "newest_pose_bearing",
      "The goal bearing from the newest odometry pose, not the previous cycle's pose"));
  t.push_back(boolean<&S::trunk_route>(
      "trunk_route", "The goal bearing along a route round the trunks seen so far"));
  t.push_back(number<&S::trunk_route_memory>("trunk_route_memory", seconds, 0, 3600,
                                             "Seconds the route keeps a trunk (trunk_route)"));
  t.push_back(number<&S::trunk_route_clearance>(
      "trunk_route_clearance", metres, 0, 10,
      "Metres the route keeps from a trunk's bark (trunk_route)"));
  t.push_back(number<&S::trunk_route_ahead>(
      "trunk_route_ahead", metres, 0.5, 20,
      "Metres along the route to the goal bearing's point (trunk_route)"));
  t.push_back(boolean<&S::route_legs>(
      "route_legs", "Fly along the route's path where it is clear, not the histogram's heading"));
  t.push_back(number<&S::route_leg_clearance>(
      "route_leg_clearance", metres, 0, 5,
      "Metres a route leg keeps from bark and clutter (route_legs)"));
  t.push_back(number<&S::route_leg_narrowing>(
      "route_leg_narrowing", metres, 0, 5,
      "Metres narrower that route legs may go where no way keeps route_leg_clearance"));
  t.push_back(number<&S::route_leg_braking>(
      "route_leg_braking", metres_per_second_squared, 0, 10,
      "Metres per second squared a route leg brakes at to stop at its end and slow for its "
      "corners (0: off)"));
  t.push_back(number<&S::route_leg_corner_cut>(
      "route_leg_corner_cut", metres, 0.01, 1,
      "Metres a route leg's turn may cut a corner of the leg (route_leg_braking)"));
  t.push_back(number<&S::route_leg_near_speed>(
      "route_leg_near_speed", metres_per_second, 0, 5,
      "Metres per second where a route leg passes at its clearance, rising to the cruise 0.3 m "
      "farther out (route_leg_braking; 0: off)"));
  t.push_back(number<&S::route_leg_ahead_time>(
      "route_leg_ahead_time", seconds, 0, 10,
      "Seconds at cruise_speed a route leg reaches ahead, at least trunk_route_ahead (0: off)"));
  // No free sector.
  t.push_back(choice<&S::no_free_fallback>("no_free_fallback", {"designed", "backoff"},
                                           "What the planner does when no sector is free"));
  t.push_back(
      number<&S::backoff_distance>("backoff_distance", metres, 0.1, 100, "Metres of one retreat"));
  // Tracker.
  SwitchRow timeout =
      number<&S::tracker_timeout>("tracker_timeout", seconds, 0.01, 3600,
                                  "Seconds a tracker call may stay unanswered before a warning");
  // Keeps the timeout out of describe() only; it is still read, written and compared like the
  // other switches.
  timeout.described = false;
  t.push_back(timeout);
  // The range is symmetrical, so the offset may turn the nose either way.
  t.push_back(number<&S::trajectory_yaw_offset>(
      "trajectory_yaw_offset", radians, -full_turn, full_turn,
      "Radians added to the yaw of every trajectory point (0: the nose along the travel)"));
  return t;
}

// A bound of a range as the refusals write it: "%g" (0.01, 3600, -6.28), whole numbers in full.
std::string bound(double value, bool whole_number) {
  char text[32];
  // "%g" keeps six significant digits and would write 1000000 as 1e+06, so whole numbers take
  // "%.0f".
  std::snprintf(text, sizeof text, whole_number ? "%.0f" : "%g", value);
  return text;
}

}  // namespace

// Meant for whole and number rows; readSwitch settles bools and choices without it.
bool SwitchRow::allows(double value) const {
  // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
  // refused; infinities fall outside the finite bounds.
  if (!(value >= min && value <= max)) return false;
  if (kind == SwitchKind::whole) {
    if (value != std::floor(value)) return false;
    // Comes after the range test on purpose: with a lower bound of 1 the divisor cannot be zero,
    // and the value fits an int. 45 passes (360 % 45 is 0), 50 does not (the remainder is 10).
    if (divides_full_turn && 360 % static_cast<int>(value) != 0) return false;
  }
  return true;
}

// Worded to follow "must be" in a refusal, as in "must be a whole divisor of 360 from 1 to 120".
std::string SwitchRow::allowed() const {
  switch (kind) {
    case SwitchKind::boolean:
      return "true or false";
    case SwitchKind::whole:
      return std::string(divides_full_turn ? "a whole divisor of 360" : "a whole number") +
             " from " + bound(min, true) + " to " + bound(max, true);
    case SwitchKind::number:
      return std::string("a number of ") + unit + " from " + bound(min, false) + " to " +
             bound(max, false);
    case SwitchKind::choice:
      break;
  }
  std::string list;
  // The separator goes in front of each name but the first, giving "window | memory".
  for (const std::string& c : choices) list += (list.empty() ? "" : " | ") + c;
  return "one of " + list;
}

// The reference points into the row's own list, so it lasts as long as the row; for rows of
// switchTable() that is until the program ends.
const std::string& SwitchRow::choiceName(const PlannerSettings& s) const {
  const double index = get(s);
  if (index >= 0 && index < static_cast<double>(choices.size())) {
    return choices[static_cast<std::size_t>(index)];
  }
  // An enum value outside the list gets the first name instead of an index past the end. This
  // needs at least one name in the row.
  return choices.front();
}

// Built once, at the first call, so code that runs during static initialization also finds a
// complete table. Callers share this one copy and cannot change it.
const std::vector<SwitchRow>& switchTable() {
  static const std::vector<SwitchRow> table = buildTable();
  return table;
}

bool operator==(const PlannerSettings& a, const PlannerSettings& b) {
  for (const SwitchRow& row : switchTable()) {
    if (!row.same(a, b)) return false;
  }
  // The frame id has no row in the table, so it is compared by hand; another setting without a row
  // would need the same.
  return a.world_frame == b.world_frame;
}

// Walks the table in order, giving "name value suffix" for each described row, such as "sector_deg
// 5".
std::string describe(const PlannerSettings& s) {
  std::ostringstream out;
  out << std::boolalpha;
  for (const SwitchRow& row : switchTable()) {
    if (!row.described) continue;
    out << row.name << ' ';
    if (row.kind == SwitchKind::choice) {
      out << row.choiceName(s);
    } else {
      row.print(out, s);
    }
    // The comma can follow every row because world_frame always closes the line.
    out << row.suffix << ", ";
  }
  out << "world_frame " << (s.world_frame.empty() ? "(none)" : s.world_frame);
  return out.str();
}

}  // namespace arbolix
