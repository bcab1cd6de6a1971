// The forest profile and the description of a planner's settings.
#include <arbolix/veer_plan/settings.h>

#include <sstream>

namespace arbolix {

PlannerSettings forestProfile() {
  PlannerSettings s;
  s.continuous_legs = true;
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
  return s;
}

bool designedExtent(const PlannerSettings& s) {
  return s.sector_deg == 30 && !(s.lookahead_radius > 0.0) && !s.exact_extent;
}

std::string describe(const PlannerSettings& s) {
  std::ostringstream out;
  out << std::boolalpha << "continuous_legs " << s.continuous_legs << ", predict_leg_start "
      << s.predict_leg_start << ", histogram_mode "
      << (s.histogram_mode == HistogramMode::memory ? "memory" : "window") << ", marker_memory "
      << s.marker_memory << " s, marker_memory_cap " << s.marker_memory_cap << ", lookahead_radius "
      << s.lookahead_radius << " m, sector_deg " << s.sector_deg << ", exact_extent "
      << s.exact_extent << ", reserved_diameter " << s.reserved_diameter << " m, heading_choice "
      << (s.heading_choice == HeadingChoice::nearest  ? "nearest"
          : s.heading_choice == HeadingChoice::valley ? "valley"
                                                      : "designed")
      << ", heading_hysteresis_deg " << s.heading_hysteresis_deg << ", valley_margin_deg "
      << s.valley_margin_deg << ", avoidance_latch "
      << (s.avoidance_latch == AvoidanceLatch::off ? "off" : "designed") << ", no_free_fallback "
      << (s.no_free_fallback == NoFreeFallback::backoff ? "backoff" : "designed")
      << ", backoff_distance " << s.backoff_distance << " m, trajectory_yaw_offset "
      << s.trajectory_yaw_offset << " rad, world_frame "
      << (s.world_frame.empty() ? "(none)" : s.world_frame);
  return out.str();
}

}  // namespace arbolix
