// The planner's state: every variable one planner instance reads and writes between callbacks,
// with its initial value. A Planner (planner.h) owns one; nothing of it is shared between
// instances.
#ifndef ARBOLIX_VEER_PLAN_STATE_H
#define ARBOLIX_VEER_PLAN_STATE_H

#include <ros/time.h>

#include <arbolix/elapsed_seconds.h>
#include <arbolix/veer_plan/backoff_trail.h>
#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/trunk_route.h>

#include <limits>
#include <vector>

namespace arbolix {

// Variables, with their initial values in brackets.
struct PlannerState {
  float is_on = 0.0f;                          // switched on when not 0 (0); a NaN counts as on
  bool received_target = false;                // a goal has been received at least once (false)
  point target_point{0.0f, 0.0f, 2.0f, 0.0f};  // the goal, metres and radians ((0, 0, 2), yaw 0)
  point start_point{0.0f, 0.0f, 2.0f, 0.0f};   // pose stored by the latest cycle ((0, 0, 2), yaw 0)
  float xt = 0.0f;                             // latest odometry position x, metres (0)
  float yt = 0.0f;                             // latest odometry position y, metres (0)
  float zt = 0.0f;                             // latest odometry position z, metres (0)
  float yaw = 0.0f;                            // latest odometry heading, radians in 0 .. 6.28 (0)
  float dir = 0.0f;                            // heading of the latest planning cycle, degrees (0)
  float collision_free_angle = 0.0f;  // heading held while an avoidance continues, degrees (0)
  float closest_distance = no_obstacle_distance;  // smallest obstacle distance seen, metres (10.0)
  int is_avoiding_collision = 0;    // 1 when the latest decision avoided the target sector (0)
  int is_contionuing_avoiding = 0;  // the avoidance latch, 1 while it holds (0)
  ros::Time o;                      // time of the last histogram reset (zero time)
  std::vector<int> cv = std::vector<int>(number_of_steps, 0);  // the polar histogram (zeros)

  // Used only by the switches of PlannerSettings; the standard planner leaves them as they are.
  MarkerMemory memory;              // recent markers in world coordinates (empty)
  int previous_sector = -1;         // sector of the latest heading decision, -1 none (-1)
  bool no_free_direction = false;   // the latest heading decision found no free sector (false)
  BackoffTrail trail;               // the flown path to retreat along (empty)
  bool backing_off = false;         // the latest request retreats along the trail (false)
  int ignored_markers = 0;          // ADD markers the latest histogram pass could not count (0)
  std::vector<point> last_request;  // points of the latest request, yaw offset included (empty)
  point last_request_start{0.0f, 0.0f, 0.0f, 0.0f};  // pose the latest request was flown from
  ros::Time last_request_time;  // when the latest request was built (zero time)
  TrunkRoute route;             // trunks kept for the route to the goal (empty)
  bool on_route = false;        // the latest cycle took its bearing from the route (false)
  point route_point{0.0f, 0.0f, 0.0f, 0.0f};  // the route's point of that cycle
  bool flew_route = false;    // the latest trajectory is a route leg (route_legs) (false)
  bool has_odometry = false;  // a pose has been stored from odometry (false)
  // m kept by the route legs' path: the clearance it was found at (0: none found yet)
  double route_clearance = 0.0;
  // With cruise legs: metres the vehicle can fly along its yaw before it enters the reserved disc
  // of a counted obstacle, from the latest histogram pass (infinity: nothing in the way).
  float clear_ahead = std::numeric_limits<float>::infinity();
  // With cruise_min_speed: the speed, m/s, the latest histogram pass chose to count and fly at
  // (0: none chosen, the legs fly at cruise_speed).
  double cruise_in_force = 0.0;
  // With cruise_min_speed: the odometry position of the latest cycle and when it was taken, and
  // the speed over the ground from the one before, m/s.
  point speed_fix{0.0f, 0.0f, 0.0f, 0.0f};
  ros::Time speed_fix_time;  // (zero time: none yet)
  double vehicle_speed = 0.0;
  double counted_speed = 0.0;  // m/s whose reserved discs the latest slowed counts used (0)
};

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_STATE_H
