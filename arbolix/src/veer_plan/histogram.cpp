// Polar obstacle histogram: accumulation of obstacle extents into its sectors (twelve of 30 degrees
// by default) and the choice of a collision-free heading.
#include <arbolix/veer_plan/histogram.h>

#include <ros/console.h>

#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/planner.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace arbolix {

namespace {

// a - b in degrees, wrapped into -180 .. 180.
double signedGap(double a, double b) {
  // fmod keeps the sign of its first operand, so d lies between -360 and 360 and one correction of
  // a full turn is enough. For a = 350 and b = 10 it is 340, which becomes -20.
  double d = std::fmod(a - b, static_cast<double>(view_degree));
  if (d > view_degree / 2.0) d -= view_degree;
  if (d < -view_degree / 2.0) d += view_degree;
  return d;
}

// a in degrees, wrapped into 0 .. 360.
double wrapBearing(double a) {
  // A negative remainder is moved up by one turn: -30 becomes 330.
  double w = std::fmod(a, static_cast<double>(view_degree));
  return w < 0 ? w + view_degree : w;
}

// Heading to fly for the bearing target_angle (degrees) on the counts of `state`; writes its
// is_avoiding_collision and, for the switches, previous_sector and no_free_direction.
float chooseDirection(PlannerState& state, const PlannerSettings& settings, float target_angle) {
  // Decides the heading in two stages: the target's own sector first, then one of three searches
  // when that sector is blocked. A sector is free while its count is at most treshold. The counts
  // must be complete before the call, since nothing is counted here.
  const bool designed_search = settings.heading_choice == HeadingChoice::designed;
  const int target_index = designed_search && settings.sector_deg == step
                               ? getIndex(target_angle)
                               : sectorOf(target_angle, settings.sector_deg);
  state.no_free_direction = false;
  // A free target sector returns the exact bearing, not the sector's centre. The sector is still
  // recorded, so that the hysteresis of a later blocked cycle has something to hold on to.
  if (state.cv[target_index] <= treshold) {
    state.is_avoiding_collision = 0;
    state.previous_sector = target_index;
    return target_angle;
  }
  // Set before the search, so it stays 1 even when no free sector is found.
  state.is_avoiding_collision = 1;
  const int sectors = static_cast<int>(state.cv.size());
  if (settings.heading_choice == HeadingChoice::valley) {
    // previous_sector still holds the last decision here; it is replaced only after a heading was
    // found. NaN means that no valley is free and leads on to the fallback below.
    const float heading =
        valleyHeading(state.cv, settings.sector_deg, target_angle, state.previous_sector,
                      settings.valley_margin_deg, settings.heading_hysteresis_deg);
    if (!std::isnan(heading)) {
      state.previous_sector = sectorOf(heading, settings.sector_deg);
      return heading;
    }
  } else if (!designed_search) {
    const int chosen = nearestFreeSector(state.cv, settings.sector_deg, target_angle,
                                         state.previous_sector, settings.heading_hysteresis_deg);
    if (chosen >= 0) {
      state.previous_sector = chosen;
      return sectorCentre(chosen, settings.sector_deg);
    }
  } else {
    // Walks outward from the blocked sector, one step to each side per round, the lower side
    // first. With target sector 5 blocked and 4 and 6 both free, 4 is taken.
    int low_limit_index = target_index - 1;
    int top_limit_index = target_index + 1;
    while (true) {
      if (low_limit_index > 0 && state.cv[low_limit_index] <= treshold) {
        state.previous_sector = low_limit_index;
        return sectorCentre(low_limit_index, settings.sector_deg);
      } else if (top_limit_index < sectors && state.cv[top_limit_index] <= treshold) {
        state.previous_sector = top_limit_index;
        return sectorCentre(top_limit_index, settings.sector_deg);
      } else if (top_limit_index > sectors && low_limit_index < 0) {
        break;
      }
      low_limit_index -= 1;
      top_limit_index += 1;
    }
  }
  // While a route leg flies this cycle the histogram's verdict is only its fallback's: no error.
  if (!(settings.route_legs && state.on_route)) ROS_ERROR("I do not have any free direction!!!");
  // previous_sector is left as it was on this path, so the next cycle's hysteresis still refers to
  // the last sector really chosen.
  if (settings.no_free_fallback == NoFreeFallback::backoff) {
    // The trajectory assembly retreats; the heading stays the goal's for the arrow and the latch.
    state.no_free_direction = true;
    return target_angle;
  }
  return 180.0f;
}

constexpr double ignored_marker_warning_period = 5.0;  // s of ROS time between two warnings

// True for an obstacle the histogram can count: a finite position and a finite diameter of 0 or
// more. A negative diameter would turn its extent inside out (the marker's own bearing free), a
// NaN position would land in sector 0, an infinite diameter would block half the circle.
bool usableObstacle(const visualization_msgs::Marker& m) {
  return std::isfinite(m.pose.position.x) && std::isfinite(m.pose.position.y) &&
         std::isfinite(m.scale.x) && m.scale.x >= 0;
}

// Adds 1 to every sector of cv from left_index to right_index, across bearing 0 when right < left.
void spreadExtent(std::vector<int>& cv, int left_index, int right_index) {
  // The wrapped case is split at bearing 0. With 12 sectors, left 11 and right 1, the first loop
  // counts 0 and 1 and the second counts 11, each once.
  const int sectors = static_cast<int>(cv.size());
  if (left_index == right_index) {
    cv[left_index] += 1;
  } else if (right_index > left_index) {
    for (int j = left_index; j <= right_index; ++j) cv[j] += 1;
  } else {
    for (int j = 0; j <= right_index; ++j) cv[j] += 1;
    for (int j = sectors - 1; j >= left_index; --j) cv[j] += 1;
  }
}

}  // namespace

// Clears the counts but keeps the size of cv, because chooseDirection and spreadExtent take the
// number of sectors from it.
void Planner::nullArray() {
  for (std::size_t i = 0; i < state_.cv.size(); ++i) state_.cv[i] = 0;
}

// The macro declares a static log location and checks its level; the variable returned is one that
// the macro defines. Callers use the answer to skip the work of preparing lines nobody would see.
bool infoLinesEnabled() {
  ROSCONSOLE_DEFINE_LOCATION(true, ::ros::console::levels::Info, ROSCONSOLE_DEFAULT_NAME);
  return __rosconsole_define_location__enabled;
}

// Runs one cycle in two steps: adds the message's obstacles to the histogram, then picks a heading
// in degrees for target_direction, of which only x and y matter. Marker positions are relative to
// the vehicle. It also refreshes clear_ahead and ignored_markers, and can lower closest_distance.
float Planner::vfh(const visualization_msgs::MarkerArray& input_mesh, point target_direction,
                   ros::Time now) {
  state_.ignored_markers = 0;
  const bool cruise = cruiseLegs(settings_.cruise_speed);
  // Infinity stands for nothing in the way. The lambda below only lowers it, so it ends as the
  // minimum over this cycle's obstacles, and without a cruise speed it stays infinite.
  state_.clear_ahead = std::numeric_limits<float>::infinity();
  // At a cruise speed: how far the vehicle can fly along its yaw before it enters the reserved
  // disc of an obstacle at (x, y), relative to it.
  const auto in_the_way = [&](double x, double y, double scale_x) {
    if (!cruise) return;
    // The disc's radius is half the sum of the marker's diameter and the reserve in force, the
    // same diameter that addObstacleExtent counts with. The yaw is in radians, unlike the headings
    // of the histogram.
    const double ahead = wayAhead(x, y, (scale_x + reservedInForce(settings_)) / 2, state_.yaw);
    if (ahead < state_.clear_ahead) state_.clear_ahead = static_cast<float>(ahead);
  };
  if (settings_.histogram_mode == HistogramMode::memory) {
    // Kept in world coordinates, counted again from zero around the current position.
    for (const visualization_msgs::Marker& marker : input_mesh.markers) {
      if (marker.action != visualization_msgs::Marker::ADD) continue;
      if (!usableObstacle(marker)) {
        ++state_.ignored_markers;
        continue;
      }
      // Adding the current position fixes the marker in the world, so it stays in place while the
      // vehicle moves on. There is no rotation by the yaw: the marker's axes are taken as parallel
      // to the world's.
      state_.memory.add(marker.pose.position.x + state_.xt, marker.pose.position.y + state_.yt,
                        marker.scale.x, now, settings_.marker_memory_cap);
    }
    state_.memory.expire(now, settings_.marker_memory);
    // The memory already carries the past, so the counts must start from zero in every cycle;
    // otherwise each kept marker would be counted again on top of its earlier counts.
    nullArray();
    for (const KeptMarker& kept : state_.memory.markers()) {
      const float distance = addObstacleExtent(state_.cv, settings_, kept.x - state_.xt,
                                               kept.y - state_.yt, kept.scale_x);
      if (state_.closest_distance > distance) state_.closest_distance = distance;
      in_the_way(kept.x - state_.xt, kept.y - state_.yt, kept.scale_x);
    }
  } else {
    // Asked once per message rather than once per marker, which also spares the getAngle call of
    // the second line.
    const bool trace = infoLinesEnabled();
    for (const visualization_msgs::Marker& marker : input_mesh.markers) {
      if (marker.action != visualization_msgs::Marker::ADD) continue;
      if (!usableObstacle(marker)) {
        ++state_.ignored_markers;
        continue;
      }
      const double x = marker.pose.position.x;
      const double y = marker.pose.position.y;
      if (trace) {
        ROS_INFO("Obstacle is at %f %f ", x, y);
        ROS_INFO("Obstacle angle %f, x=%f y=%f",
                 getAngle(static_cast<float>(x), static_cast<float>(y)), x, y);
      }
      // In this mode the counts add up over successive messages; planningCycle clears them when
      // its sampling interval has passed.
      const float distance = addObstacleExtent(state_.cv, settings_, x, y, marker.scale.x);
      if (trace) ROS_INFO("Distance of obstacle %f", distance);
      if (state_.closest_distance > distance) state_.closest_distance = distance;
      in_the_way(x, y, marker.scale.x);
    }
  }

  if (state_.ignored_markers > 0) {
    ROS_WARN_THROTTLE(ignored_marker_warning_period,
                      "Ignored %d obstacle markers with a non-finite position or a negative or "
                      "non-finite diameter (scale.x).",
                      state_.ignored_markers);
  }
  const float target_angle = getAngle(target_direction.x, target_direction.y);
  // With the slowdown active the counts made above are provisional: slowedDirection counts the
  // memory again for each speed and overwrites cv, clear_ahead and the decision.
  const float direction = cruiseSlowdown(settings_)
                              ? slowedDirection(target_angle, now)
                              : chooseDirection(state_, settings_, target_angle);
  ROS_INFO_THROTTLE(1.0, "I want to go to angle %f but has to go to %f, Dir = %f", target_angle,
                    direction, state_.dir);
  return direction;
}

// Not a mere query: it decides on the counts as they stand and overwrites the avoidance flag,
// previous_sector and no_free_direction.
float Planner::getAvoidingAngle(float angle) { return chooseDirection(state_, settings_, angle); }

// Tries the heading at several cruise speeds. A slower speed reserves less room around each
// obstacle and may open a way nearer the goal; the fastest speed whose detour is close enough to
// the best is chosen. Needs the marker memory, since every trial counts the obstacles anew.
float Planner::slowedDirection(float target_angle, ros::Time now) {
  // The vehicle's speed over the ground since the previous cycle.
  const double since = elapsedSeconds(state_.speed_fix_time, now);
  // The first cycle has no earlier fix, a clock that stood still or went back gives no usable
  // interval, and a gap over 1 s would give a stale average. In these cases the previous speed
  // estimate stays.
  if (!state_.speed_fix_time.isZero() && since > 0 && since <= 1.0) {
    state_.vehicle_speed =
        std::hypot(state_.xt - state_.speed_fix.x, state_.yt - state_.speed_fix.y) / since;
  }
  state_.speed_fix = set_point(state_.xt, state_.yt, state_.zt);
  state_.speed_fix_time = now;

  // One decision per speed, each from the same previous sector; the chosen one is then committed.
  struct Trial {
    // Holds every part of the state that a trial overwrites, so that the chosen one can be put
    // back whole.
    std::vector<int> cv;
    float clear_ahead;
    float direction;
    int is_avoiding_collision;
    int previous_sector;
    bool no_free_direction;
  };
  const int previous = state_.previous_sector;
  const auto trial = [&](double v) {
    // Only the copy carries the trial's speed. reservedInForce and lookaheadInForce read it there,
    // so both the discs and the counting range follow the speed.
    PlannerSettings at = settings_;
    at.cruise_speed = v;
    const double reserved = reservedInForce(at);
    nullArray();
    float clear = std::numeric_limits<float>::infinity();
    for (const KeptMarker& kept : state_.memory.markers()) {
      const double x = kept.x - state_.xt, y = kept.y - state_.yt;
      addObstacleExtent(state_.cv, at, x, y, kept.scale_x);
      const double ahead = wayAhead(x, y, (kept.scale_x + reserved) / 2, state_.yaw);
      if (ahead < clear) clear = static_cast<float>(ahead);
    }
    // The previous trial has written its own sector here. Without this reset the hysteresis would
    // favour that trial's choice and the result would depend on the order of the speeds.
    state_.previous_sector = previous;
    // The unmodified settings will do here, because chooseDirection does not read the cruise
    // speed; the speed acts through the counts alone.
    const float direction = chooseDirection(state_, settings_, target_angle);
    return Trial{state_.cv,
                 clear,
                 direction,
                 state_.is_avoiding_collision,
                 state_.previous_sector,
                 state_.no_free_direction};
  };
  // Runs from fastest to slowest. speeds, trials and gaps share one index, which slowdownChoice
  // relies on and returns.
  const std::vector<double> speeds = slowdownSpeeds(settings_);
  std::vector<Trial> trials;
  std::vector<double> gaps;
  trials.reserve(speeds.size());
  for (const double v : speeds) {
    trials.push_back(trial(v));
    const Trial& t = trials.back();
    // The score is the detour in degrees: 0 when the target's sector is free, up to 180 for a
    // bearing gap, and 360 for no free direction, which ranks it behind every real heading.
    gaps.push_back(t.no_free_direction       ? 360.0
                   : t.is_avoiding_collision ? bearingGap(t.direction, target_angle)
                                             : 0.0);
  }
  const std::size_t k = slowdownChoice(gaps, settings_.cruise_slowdown_deg);
  state_.cruise_in_force = speeds[k];
  // A vehicle still faster than the chosen speed strays as far from its legs as its own speed
  // makes it: the heading keeps the discs of that speed until it has slowed down.
  const double flying = std::min(state_.vehicle_speed, settings_.cruise_speed);
  // Half a slowdown step of excess speed is tolerated before the extra trial is run. That trial
  // writes to the state too, which does no harm as the chosen results are committed below.
  Trial chosen =
      flying > speeds[k] + cruise_slowdown_step / 2 ? trial(flying) : std::move(trials[k]);
  // The speed whose discs made the committed counts. It can be higher than cruise_in_force while
  // the vehicle is still slowing down.
  state_.counted_speed = flying > speeds[k] + cruise_slowdown_step / 2 ? flying : speeds[k];
  // Until here the state holds whatever the last trial left, so all five values have to be put
  // back together to describe the same decision.
  state_.cv = std::move(chosen.cv);
  state_.clear_ahead = chosen.clear_ahead;
  state_.is_avoiding_collision = chosen.is_avoiding_collision;
  state_.previous_sector = chosen.previous_sector;
  state_.no_free_direction = chosen.no_free_direction;
  return chosen.direction;
}

void printHistogram(const std::vector<int>& cv) {
  if (!infoLinesEnabled()) return;
  // The width follows from the number of sectors: 12 give 30 degrees. cv must not be empty, as its
  // size is the divisor.
  const int sector_deg = view_degree / static_cast<int>(cv.size());
  for (std::size_t i = 0; i < cv.size(); ++i) {
    ROS_INFO("On direction [%f], there is %i detected.",
             sectorCentre(static_cast<int>(i), sector_deg), cv[i]);
  }
}

// Integer division: the sectors close the circle only when sector_deg divides 360, and it must not
// be 0.
int sectorCount(int sector_deg) { return view_degree / sector_deg; }

int sectorOf(float angle, int sector_deg) {
  if (sector_deg == step) return getIndex(angle);
  // Converting a NaN or infinite value to int is undefined, so such an angle gets sector 0
  // explicitly.
  if (!std::isfinite(angle)) return 0;
  const double a = wrapBearing(angle);
  const double half = sector_deg / 2.0;
  // Sectors are centred on multiples of sector_deg, and an upper border belongs to the sector
  // below it. With 45 degrees, 350 gives ceil(7.28) = 8, which is past the last index 7 and so
  // means sector 0, the one lying across bearing 0.
  const int index = static_cast<int>(std::ceil((a - half) / sector_deg));
  const int sectors = sectorCount(sector_deg);
  return index >= sectors || index < 0 ? 0 : index;
}

float sectorCentre(int index, int sector_deg) { return static_cast<float>(index * sector_deg); }

// Counts one obstacle at (x, y) from the vehicle into every sector its widened extent touches, and
// returns the distance to its centre. The distance is returned even when nothing is counted, so
// the caller's closest_distance still sees the obstacle.
float addObstacleExtent(std::vector<int>& cv, const PlannerSettings& settings, double x, double y,
                        double scale_x) {
  const double diameter = scale_x + reservedInForce(settings);
  const float angle = getAngle(static_cast<float>(x), static_cast<float>(y));
  const float distance = static_cast<float>(std::sqrt(x * x + y * y));
  const int s = settings.sector_deg;
  if (designedExtent(settings)) {
    const float occupation = getOccupationAngle(distance, diameter);
    spreadExtent(cv, getIndex(angle - occupation / 2 - reserved_angle_by_obstacle),
                 getIndex(angle + occupation / 2 + reserved_angle_by_obstacle));
    return distance;
  }
  // Without this, a NaN bearing would fall into sector 0 through sectorOf and block a direction
  // that has no obstacle.
  if (!std::isfinite(distance) || !std::isfinite(diameter) || !std::isfinite(angle)) {
    return distance;
  }
  // A radius of 0 or less means no limit. The distance compared is that to the centre, not to the
  // edge of the disc.
  if (settings.lookahead_radius > 0 && distance > lookaheadInForce(settings)) return distance;
  double half;
  if (settings.exact_extent) {
    const double r = diameter / 2;
    // Half the angle between the tangents to the disc: r = 1 at distance 2 gives about 30 degrees.
    // Within the disc there is no tangent and asin would get a value above 1, so 90 degrees on
    // either side are blocked.
    half = distance <= r ? 90.0 : std::asin(r / distance) * 180.0 / planner_pi;
  } else {
    // This form takes the arctangent of radius over distance, about 26.6 degrees for the same r =
    // 1 at distance 2, and adds a fixed reserve on each side.
    half = getOccupationAngle(distance, diameter) / 2.0 + reserved_angle_by_obstacle;
  }
  // Borders below 0 or above 360 are wrapped by sectorOf. With 30 degree sectors, bearing 10 and
  // half 30, the borders -20 and 40 give sectors 11 and 1, and spreadExtent crosses bearing 0.
  const int left = sectorOf(static_cast<float>(angle - half), s);
  const int right = sectorOf(static_cast<float>(angle + half), s);
  spreadExtent(cv, left, right);
  return distance;
}

// Distance along the yaw from the vehicle to the edge of the disc, infinite when the straight line
// misses it. For x = 5, y = 0.6, radius 1 and yaw 0 it is 5 - sqrt(1 - 0.36) = 4.2.
double wayAhead(double x, double y, double radius, double yaw) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius) || !std::isfinite(yaw)) {
    return std::numeric_limits<double>::infinity();
  }
  const double along = x * std::cos(yaw) + y * std::sin(yaw);
  const double across = -x * std::sin(yaw) + y * std::cos(yaw);
  // Tested before the direction: a vehicle already within the disc has no clear way, even when the
  // centre lies behind it.
  if (std::hypot(x, y) <= radius) return 0.0;
  // A line that just touches the disc counts as a miss. Past this test the value under the root
  // below is positive.
  if (along <= 0 || std::fabs(across) >= radius) return std::numeric_limits<double>::infinity();
  return along - std::sqrt(radius * radius - across * across);
}

// The reserve grows linearly with the speed above velocity: each extra metre per second adds
// cruise_reserve_time metres to the diameter.
double reservedInForce(const PlannerSettings& settings) {
  if (!cruiseLegs(settings.cruise_speed)) return settings.reserved_diameter;
  return settings.reserved_diameter + cruise_reserve_time * (settings.cruise_speed - velocity);
}

double lookaheadInForce(const PlannerSettings& settings) {
  if (!(settings.lookahead_radius > 0) || !cruiseLegs(settings.cruise_speed)) {
    return settings.lookahead_radius;
  }
  // The range grows by the extra stopping distance, so that the margin left after a stop is the
  // same as at velocity.
  return settings.lookahead_radius + stoppingDistance(settings.cruise_speed) -
         stoppingDistance(velocity);
}

// The memory mode is required because slowedDirection counts the obstacles several times over,
// which a single message's pass does not allow.
bool cruiseSlowdown(const PlannerSettings& settings) {
  return cruiseLegs(settings.cruise_speed) && settings.histogram_mode == HistogramMode::memory &&
         settings.cruise_min_speed > 0 && settings.cruise_min_speed < settings.cruise_speed;
}

std::vector<double> slowdownSpeeds(const PlannerSettings& settings) {
  std::vector<double> speeds{settings.cruise_speed};
  if (!cruiseSlowdown(settings)) return speeds;
  // Speeds below velocity are not tried, even if cruise_min_speed is lower.
  const double slowest = std::max(settings.cruise_min_speed, static_cast<double>(velocity));
  // A step that would land within a centimetre per second of the slowest is the slowest.
  for (double v = settings.cruise_speed - cruise_slowdown_step; v > slowest + 0.01;
       v -= cruise_slowdown_step) {
    speeds.push_back(v);
  }
  if (slowest < settings.cruise_speed) speeds.push_back(slowest);
  return speeds;
}

// Returns the first, hence fastest, entry within the tolerance of the best. Gaps of 40, 10 and 0
// with a tolerance of 15 give index 1: the slowest speed would gain only 10 degrees more.
std::size_t slowdownChoice(const std::vector<double>& gaps, double tolerance_deg) {
  if (gaps.empty()) return 0;
  const double best = *std::min_element(gaps.begin(), gaps.end());
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i] <= best + tolerance_deg) return i;
  }
  return 0;
}

// Length of the leg up to the last point before one enters a reserved disc, or infinity when none
// does. Markers and leg are both in world coordinates, and only the leg's points are tested, not
// the lines between them.
double clearAlongLeg(const std::deque<KeptMarker>& markers, double reserved, point start,
                     const std::vector<point>& leg) {
  double flown = 0;
  point from = start;
  for (const point& p : leg) {
    for (const KeptMarker& m : markers) {
      const double r = (m.scale_x + reserved) / 2;
      const double d = std::hypot(p.x - m.x, p.y - m.y);
      // Within a disc a point counts only if it is nearer the centre than the start was. A vehicle
      // that begins inside a disc can therefore fly out of it without the leg being cut at once.
      if (d < r && d < std::hypot(start.x - m.x, start.y - m.y)) return flown;
    }
    flown += std::hypot(p.x - from.x, p.y - from.y);
    from = p;
  }
  return std::numeric_limits<double>::infinity();
}

double bearingGap(double a, double b) { return std::fabs(signedGap(a, b)); }

// Returns the free sector whose centre is nearest the target, or -1 when none is free. Equal gaps
// go to the lower index, as the comparison is strict.
int nearestFreeSector(const std::vector<int>& cv, int sector_deg, float target_angle, int previous,
                      double hysteresis_deg) {
  int best = -1;
  double best_gap = 0;
  const int sectors = static_cast<int>(cv.size());
  for (int i = 0; i < sectors; ++i) {
    if (cv[i] > treshold) continue;
    const double gap = bearingGap(sectorCentre(i, sector_deg), target_angle);
    if (best < 0 || gap < best_gap) {
      best = i;
      best_gap = gap;
    }
  }
  // Keeps the previous sector while it is free and not much worse, so the heading does not flip
  // between two near-equal ways. Target 100 with free centres 120 and 60 gives gaps 20 and 40; a
  // hysteresis of 25 keeps the previous 60.
  if (best >= 0 && previous >= 0 && previous < sectors && cv[previous] <= treshold &&
      bearingGap(sectorCentre(previous, sector_deg), target_angle) <= best_gap + hysteresis_deg) {
    return previous;
  }
  return best;
}

// Treats each unbroken run of free sectors as one valley, takes from each the bearing nearest the
// target that keeps the margin from its edges, and returns the best, or NaN when every sector is
// blocked.
float valleyHeading(const std::vector<int>& cv, int sector_deg, float target_angle, int previous,
                    double margin_deg, double hysteresis_deg) {
  const int sectors = static_cast<int>(cv.size());
  if (sectors == 0) return std::nanf("");
  const auto is_free = [&](int i) { return cv[((i % sectors) + sectors) % sectors] <= treshold; };
  int first_blocked = -1;
  for (int i = 0; i < sectors && first_blocked < 0; ++i) {
    if (!is_free(i)) first_blocked = i;
  }
  if (first_blocked < 0) return static_cast<float>(wrapBearing(target_angle));
  // A lower edge belongs to the blocked sector beside it, so even a margin of 0 is raised slightly
  // to keep the heading inside the valley.
  const double margin = std::max(margin_deg, 1e-3);
  double best = std::nan(""), best_gap = 0, kept = std::nan(""), kept_gap = 0;
  // Valleys in order round the circle, starting after a blocked sector so that none is split.
  for (int i = first_blocked + 1; i <= first_blocked + sectors;) {
    if (!is_free(i)) {
      ++i;
      continue;
    }
    // i and end run past the last index without wrapping, so a valley across bearing 0 stays one
    // interval: sectors 11, 0 and 1 of twelve are 11 to 13, with edges 315 and 405.
    int end = i;
    while (end + 1 < first_blocked + sectors + 1 && is_free(end + 1)) ++end;
    const double lo = i * sector_deg - sector_deg / 2.0;
    const double hi = (end + 1) * sector_deg - sector_deg / 2.0;
    const double centre = (lo + hi) / 2;
    double candidate = centre;
    // A valley narrower than two margins keeps its centre, since the two limits of the clamp would
    // cross.
    if (hi - lo >= 2 * margin) {
      // Moves the target to within half a turn of the centre, so that it can be clamped on the
      // valley's unwrapped scale. For edges 315 and 405, target 60 becomes 420; a margin of 10
      // clamps it to 395, which wraps to 35.
      const double t = centre + signedGap(target_angle, centre);
      candidate = std::min(std::max(t, lo + margin), hi - margin);
    }
    candidate = wrapBearing(candidate);
    const double gap = bearingGap(candidate, target_angle);
    // On equal gaps the smaller bearing wins, so the result does not depend on which valley is
    // visited first.
    if (std::isnan(best) || gap < best_gap || (gap == best_gap && candidate < best)) {
      best = candidate;
      best_gap = gap;
    }
    // The offset of the previous sector from the valley's start, taken round the circle. For the
    // valley 11 to 13 and previous sector 1, -10 becomes 2, which is within its length.
    const int p = previous - i;
    if (previous >= 0 && previous < sectors && (((p % sectors) + sectors) % sectors) <= end - i) {
      // Keeps the valley, not the old heading: the candidate is this cycle's, so it goes on
      // following the target between the margins.
      kept = candidate;
      kept_gap = gap;
    }
    i = end + 1;
  }
  if (!std::isnan(kept) && kept_gap <= best_gap + hysteresis_deg) return static_cast<float>(kept);
  return static_cast<float>(best);
}

void MarkerMemory::add(double world_x, double world_y, double scale_x, ros::Time stamp,
                       std::size_t cap) {
  // Coordinates that are finite by themselves can still overflow when added to a position, so the
  // sums are checked again.
  if (!std::isfinite(world_x) || !std::isfinite(world_y) || !std::isfinite(scale_x)) return;
  // With a cap of 0 the loop below would never end on its own and would pop from an empty deque.
  if (cap == 0) return;
  while (markers_.size() >= cap) markers_.pop_front();
  // Room was made first, so the size never exceeds cap after an add. New markers go to the back,
  // which keeps the deque in order of arrival, as expire needs.
  markers_.push_back({world_x, world_y, scale_x, stamp});
}

void MarkerMemory::trim(std::size_t cap) {
  while (markers_.size() > cap) markers_.pop_front();
}

void MarkerMemory::expire(ros::Time now, double max_age) {
  // Arrival order is time order unless the clock went back; then the future ones go first.
  while (!markers_.empty() && elapsedSeconds(markers_.back().stamp, now) < 0) markers_.pop_back();
  // Stops at the first marker young enough, since those behind it arrived later. One exactly
  // max_age old is kept.
  while (!markers_.empty() && elapsedSeconds(markers_.front().stamp, now) > max_age) {
    markers_.pop_front();
  }
}

}  // namespace arbolix
