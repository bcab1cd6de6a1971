// Polar obstacle histogram: sectors of bearing that count obstacle extents. The standard planner
// has twelve 30-degree sectors filled over a time window; the accumulation and the heading
// decision are members of the Planner (planner.h), which owns the counts `cv`. The free functions
// here are the histogram's rules for any sector width: the sector of a bearing, the extent a
// marker blocks, the memory of recent markers and the nearest-heading choice.
#ifndef ARBOLIX_VEER_PLAN_HISTOGRAM_H
#define ARBOLIX_VEER_PLAN_HISTOGRAM_H

#include <ros/time.h>

#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/settings.h>

#include <cstddef>
#include <deque>
#include <vector>

namespace arbolix {

// Logs one Info line per sector of the given counts: "On direction [bearing], there is n detected."
// With the planner's logger above Info it returns after one level check.
void printHistogram(const std::vector<int>& cv);

// True while the planner's logger (ROSCONSOLE_DEFAULT_NAME) writes Info lines. Read once per
// message, it lets the per-marker and per-sector lines cost one test of a bool when they are off;
// it follows level changes made while the planner runs.
bool infoLinesEnabled();

// Number of sectors of sector_deg degrees in a full turn.
int sectorCount(int sector_deg);

// Sector of a bearing in degrees for sectors of sector_deg degrees: sector i holds the bearings
// in (i s - s/2, i s + s/2], sector 0 also those above 360 - s/2. For 30 degrees this is getIndex
// itself; for other widths any finite bearing is wrapped into 0 .. 360 first and a non-finite one
// lands in sector 0.
int sectorOf(float angle, int sector_deg);

// Centre bearing of a sector in degrees: index * sector_deg.
float sectorCentre(int index, int sector_deg);

// Adds the extent of one obstacle to cv under the histogram rules of `settings`. (x, y) is the
// obstacle's centre relative to the vehicle in metres, scale_x its diameter as the marker gives it.
// Standard rules: the disc of diameter scale_x + 1.5 m (reservedInForce) at the planar distance
// d occupies 2 atan(diameter / 2 d), and every sector from the one of its left edge to the one of
// its right edge gains 1. With exact_extent the disc blocks bearing +- asin(r / d),
// r = (scale_x + 1.5) / 2, or +- 90 degrees when d <= r. With a lookahead_radius above 0 an
// obstacle farther than lookaheadInForce(settings) adds nothing; outside the standard rules a
// non-finite position or diameter adds nothing either. Returns d as float (sqrt(x x + y y)).
float addObstacleExtent(std::vector<int>& cv, const PlannerSettings& settings, double x, double y,
                        double scale_x);

// Metres a vehicle at the origin flies along `yaw` (rad) before it enters the disc of `radius`
// around (x, y): 0 when it is inside already, infinity when the disc is not in its way (behind
// it, beside it, or anything not finite).
double wayAhead(double x, double y, double radius, double yaw);

// The diameter in metres added to every marker's: reserved_diameter, widened at a cruise speed
// above 0.5 m/s by cruise_reserve_time per m/s above it (a lagging vehicle strays farther from
// its legs the faster it flies).
double reservedInForce(const PlannerSettings& settings);

// The look-ahead radius in metres the histogram counts within: lookahead_radius (0: every
// distance), lengthened at a cruise speed above 0.5 m/s by what the vehicle needs more to stop
// than at 0.5 m/s (stoppingDistance(cruise_speed) - stoppingDistance(0.5)).
double lookaheadInForce(const PlannerSettings& settings);

// True when the cycle slows the cruise legs where the way is closed: cruise legs, the memory
// histogram (whose kept markers can be counted again) and a cruise_min_speed above 0 and below
// cruise_speed.
bool cruiseSlowdown(const PlannerSettings& settings);

// The speeds, m/s, a slowing cycle counts the histogram at, fastest first: cruise_speed, then
// cruise_slowdown_step less each time while above cruise_min_speed, and cruise_min_speed last
// (raised to `velocity`, 0.5 m/s, the slowest leg). Only cruise_speed when cruiseSlowdown is false.
std::vector<double> slowdownSpeeds(const PlannerSettings& settings);

// Which of the headings counted at the slowdown's speeds (fastest first) to fly: each given as how
// far it lies from the goal bearing in degrees (0 for a free goal bearing, more than 180 for no
// free sector). The fastest whose gap is at most tolerance_deg more than the smallest gap; 0 for
// an empty list.
std::size_t slowdownChoice(const std::vector<double>& gaps, double tolerance_deg);

// Smallest angle in degrees between two bearings, 0 .. 180.
double bearingGap(double a, double b);

// The free sector for a blocked goal bearing under the nearest rule: among the sectors whose
// count is at most `treshold` (sector 0 included, the sectors wrapping round), the one whose
// centre is nearest target_angle; ties go to `previous` and then to the lower index. `previous`
// (-1: none) is kept while it is free and its centre at most hysteresis_deg farther from the goal
// bearing than the best one. Returns -1 when no sector is free.
int nearestFreeSector(const std::vector<int>& cv, int sector_deg, float target_angle, int previous,
                      double hysteresis_deg);

// The heading for a blocked goal bearing under the valley rule. A valley is a run of free sectors
// (count at most `treshold`, wrapping round); its edges are the outer borders of its first and
// last sectors. In a valley at least 2 * margin_deg wide the candidate is the bearing nearest
// target_angle that keeps margin_deg from both edges; in a narrower one, the valley's centre.
// The candidate nearest target_angle wins (ties: the lower bearing); the candidate of the valley
// that holds sector `previous` (-1: none) is kept while that sector is free and the candidate at
// most hysteresis_deg farther from the goal bearing than the best one. Returns the heading in
// degrees, 0 to 360, or NaN when no sector is free. margin_deg > 0.
float valleyHeading(const std::vector<int>& cv, int sector_deg, float target_angle, int previous,
                    double margin_deg, double hysteresis_deg);

// An obstacle kept by the marker memory: its centre in world coordinates (marker position plus
// the odometry position when it arrived), its diameter as the marker gave it, and its arrival.
struct KeptMarker {
  double x;
  double y;
  double scale_x;
  ros::Time stamp;
};

// The markers of the last few seconds, in order of arrival, at most `cap` of them.
class MarkerMemory {
 public:
  // Keeps a marker that arrived at `stamp`; one with a non-finite position or diameter is not
  // kept. When the memory is full the oldest marker is dropped.
  void add(double world_x, double world_y, double scale_x, ros::Time stamp, std::size_t cap);

  // Drops every marker older than max_age seconds at `now`, and every marker from the future of
  // `now` (the clock went back).
  void expire(ros::Time now, double max_age);

  // Drops the oldest markers until at most `cap` are left.
  void trim(std::size_t cap);

  const std::deque<KeptMarker>& markers() const { return markers_; }
  void clear() { markers_.clear(); }

 private:
  std::deque<KeptMarker> markers_;
};

// Metres a leg flies from `start` along its points (world coordinates, in order) before a point
// lies within the reserved disc of a kept marker, its diameter plus `reserved`: the length up to
// the point before it. A point inside a disc counts only where it lies nearer the marker than
// `start` does, so that a vehicle already inside a disc may fly out of it. Infinity when no point
// enters one.
double clearAlongLeg(const std::deque<KeptMarker>& markers, double reserved, point start,
                     const std::vector<point>& leg);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_HISTOGRAM_H
