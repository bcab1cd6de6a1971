// Definitions and initial values of the planner's process-wide state.
#include <arbolix/veer_plan/state.h>

#include <cstdint>

namespace arbolix {

namespace {
constexpr point initial_pose{0.0f, 0.0f, 2.0f, 0.0f};  // start and goal before any message
constexpr float initial_closest_distance = 10.0f;      // metres, farther than any obstacle of note
}  // namespace

float is_on = 0.0f;
bool received_target = false;
point target_point = initial_pose;
point start_point = initial_pose;
float xt = 0.0f;
float yt = 0.0f;
float zt = 0.0f;
float yaw = 0.0f;
float dir = 0.0f;
float collision_free_angle = 0.0f;
float closest_distance = initial_closest_distance;
int is_avoiding_collision = 0;
int is_contionuing_avoiding = 0;
ros::Time o;
std::vector<int> cv(number_of_steps, 0);
ros::Publisher arr_pub;
ros::ServiceClient srv_pub;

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

void resetPlannerState() {
  is_on = 0.0f;
  received_target = false;
  target_point = initial_pose;
  start_point = initial_pose;
  xt = yt = zt = 0.0f;
  yaw = 0.0f;
  dir = 0.0f;
  collision_free_angle = 0.0f;
  closest_distance = initial_closest_distance;
  is_avoiding_collision = 0;
  is_contionuing_avoiding = 0;
  o = ros::Time();
  cv.assign(number_of_steps, 0);
  arr_pub = ros::Publisher();
  srv_pub = ros::ServiceClient();
}

}  // namespace arbolix
