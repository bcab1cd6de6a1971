// Polar obstacle histogram: twelve 30-degree sectors of bearing that count obstacle extents over a
// time window. The accumulation and the heading decision are members of the Planner (planner.h),
// which owns the counts `cv`; this is the log of a histogram.
#ifndef ARBOLIX_VEER_PLAN_HISTOGRAM_H
#define ARBOLIX_VEER_PLAN_HISTOGRAM_H

#include <vector>

namespace arbolix {

// Logs one Info line per sector of the given counts: "On direction [bearing], there is n detected."
void printHistogram(std::vector<int> cv);

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_HISTOGRAM_H
