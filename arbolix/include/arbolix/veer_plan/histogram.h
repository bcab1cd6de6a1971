// Polar obstacle histogram: twelve 30-degree sectors of bearing that count obstacle extents over a
// time window, and the choice of a collision-free heading from it. Works on the planner state
// `cv`, `closest_distance` and `is_avoiding_collision` (state.h).
#ifndef ARBOLIX_VEER_PLAN_HISTOGRAM_H
#define ARBOLIX_VEER_PLAN_HISTOGRAM_H

#include <visualization_msgs/MarkerArray.h>

#include <arbolix/veer_plan/geometry.h>

#include <vector>

namespace arbolix {

// Sets every counter of `cv` to 0.
void nullArray();

// Adds every marker of `input_mesh` with action 0 (ADD) to `cv`: its bearing and planar distance
// are those of pose.position (x, y) seen from the origin of the markers' frame, its diameter is
// scale.x + reserved_diameter, and every sector its extent touches gains 1. Lowers
// `closest_distance` to the nearest such marker. Then returns the heading in degrees for the
// direction vector `target_direction` (x and y only), as getAvoidingAngle decides it, and logs the
// decision (throttled). The caller's array is not changed.
float vfh(visualization_msgs::MarkerArray input_mesh, point target_direction);

// Heading decision for the bearing `angle` (degrees) on the current counts, without adding
// obstacles: `angle` itself when its sector is free (`is_avoiding_collision` = 0); otherwise
// (`is_avoiding_collision` = 1) the centre of the nearest free sector, searched outward one sector
// per pass on both sides, the lower index first, never wrapping across bearing 0 and never
// returning sector 0; 180 with the Error line "I do not have any free direction!!!" when the search
// finds none.
float getAvoidingAngle(float angle);

// Logs one Info line per sector of the given counts: "On direction [bearing], there is n detected."
void printHistogram(std::vector<int> cv);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_HISTOGRAM_H
