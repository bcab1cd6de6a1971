// Time arithmetic of the planner state.
#include <arbolix/veer_plan/state.h>

#include <cstdint>

namespace arbolix {

double elapsedSeconds(ros::Time from, ros::Time to) {
  constexpr int64_t ns_per_s = 1000000000;
  // The difference of two unsigned nanosecond counts below 2^63 is exact in int64.
  const int64_t ns = static_cast<int64_t>(to.toNSec() - from.toNSec());
  int64_t sec = ns / ns_per_s;
  int64_t nsec = ns % ns_per_s;
  if (nsec < 0) {
    nsec += ns_per_s;
    --sec;
  }
  // Split and summed as ros::Duration::toSec() does, so results agree wherever both work.
  return static_cast<double>(sec) + 1e-9 * static_cast<double>(nsec);
}

}  // namespace arbolix
