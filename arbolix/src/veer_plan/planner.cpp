// Construction of a planner and its change of settings.
#include <arbolix/veer_plan/planner.h>

#include <arbolix/veer_plan/histogram.h>

#include <utility>

namespace arbolix {

Planner::Planner(PlannerSettings settings) : settings_(std::move(settings)) {
  // The histogram has as many sectors as the settings' width gives; 12 for the standard planner.
  state_.cv.assign(sectorCount(settings_.sector_deg), 0);
}

void Planner::applySettings(PlannerSettings next) {
  const PlannerSettings& now = settings_;
  // Counts added under other extent rules would stay until the 8 s reset in the window mode.
  const bool counting_changed =
      next.sector_deg != now.sector_deg || next.histogram_mode != now.histogram_mode ||
      next.lookahead_radius != now.lookahead_radius || next.exact_extent != now.exact_extent ||
      next.reserved_diameter != now.reserved_diameter ||
      lookaheadInForce(next) != lookaheadInForce(now) ||
      reservedInForce(next) != reservedInForce(now);
  if (counting_changed) state_.cv.assign(sectorCount(next.sector_deg), 0);
  if (next.sector_deg != now.sector_deg) state_.previous_sector = -1;
  if (next.histogram_mode != now.histogram_mode) state_.memory.clear();
  // Without the latch nothing may stay latched from before.
  if (next.avoidance_latch == AvoidanceLatch::off) state_.is_contionuing_avoiding = 0;
  state_.memory.trim(next.marker_memory_cap);
  if (next.no_free_fallback != now.no_free_fallback) {
    state_.trail = BackoffTrail();
    state_.backing_off = false;
  }
  if (next.predict_leg_start != now.predict_leg_start) state_.last_request.clear();
  // Trunks kept while the route was off are not the recent ones its memory promises.
  if (next.trunk_route != now.trunk_route) {
    state_.route.clear();
    state_.on_route = false;
  }
  // A speed chosen by a slowdown that is switched off no longer holds.
  if (!cruiseSlowdown(next)) state_.cruise_in_force = 0.0;
  settings_ = std::move(next);
}

}  // namespace arbolix
