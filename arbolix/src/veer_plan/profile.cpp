// The forest profile and the standard extent rule of a planner's settings.
#include <arbolix/veer_plan/settings.h>

namespace arbolix {

PlannerSettings forestProfile() {
  PlannerSettings s;
  s.continuous_legs = true;
  s.exact_legs = true;
  s.histogram_mode = HistogramMode::memory;
  s.marker_memory = 1.0;
  s.lookahead_radius = 4.0;
  s.sector_deg = 5;
  s.exact_extent = true;
  s.reserved_diameter = 1.2f;
  s.heading_choice = HeadingChoice::valley;
  s.heading_hysteresis_deg = 20.0;
  s.valley_margin_deg = 10.0;
  s.no_free_fallback = NoFreeFallback::backoff;
  s.backoff_distance = 1.0;
  s.trajectory_yaw_offset = 0.0;
  // Flown along a route over everything seen: at 1 m/s, each leg starting where the previous
  // request has the vehicle, 0.7 m (down to 0.5 m where nothing wider is open) from bark and
  // clutter.
  s.cruise_speed = 1.0;
  s.predict_leg_start = true;
  s.trunk_route = true;
  s.route_legs = true;
  s.route_leg_clearance = 0.7;
  return s;
}

bool designedExtent(const PlannerSettings& s) {
  return s.sector_deg == 30 && !(s.lookahead_radius > 0.0) && !s.exact_extent;
}

}  // namespace arbolix
