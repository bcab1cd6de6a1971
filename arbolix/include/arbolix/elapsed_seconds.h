// Seconds from one ROS time to another, for any two times: the planner's histogram timer, latch
// window and marker memory, and the trunk detector's fit rate and warning timers. Header only;
// the function is hidden, so a library that uses it exports nothing of it.
#ifndef ARBOLIX_ELAPSED_SECONDS_H
#define ARBOLIX_ELAPSED_SECONDS_H

#include <ros/time.h>

#include <cstdint>

namespace arbolix {

// Seconds of ROS time from `from` to `to`, negative when `to` is earlier, computed as
// (to - from).toSec() is, but for any two times: ros::Duration throws once they lie more than
// 2^31 s (68 years) apart, as the zero time and any clock reading from 2038 on do, or a stamp far
// from the tf data.
__attribute__((visibility("hidden"))) inline double elapsedSeconds(ros::Time from, ros::Time to) {
  constexpr std::int64_t ns_per_s = 1000000000;
  // The difference of two unsigned nanosecond counts below 2^63 is exact in int64.
  const std::int64_t ns = static_cast<std::int64_t>(to.toNSec() - from.toNSec());
  std::int64_t sec = ns / ns_per_s;
  std::int64_t nsec = ns % ns_per_s;
  if (nsec < 0) {
    nsec += ns_per_s;
    --sec;
  }
  // Split and summed as ros::Duration::toSec() does, so results agree wherever both work.
  return static_cast<double>(sec) + 1e-9 * static_cast<double>(nsec);
}

}  // namespace arbolix

#endif  // ARBOLIX_ELAPSED_SECONDS_H
