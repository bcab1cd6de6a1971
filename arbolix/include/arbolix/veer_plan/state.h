// The planner's process-wide state and its fixed tuning constants. One planner per process: every
// callback and algorithm of the planner reads and writes these variables directly, on the single
// callback thread of the plug-in, without locks.
#ifndef ARBOLIX_VEER_PLAN_STATE_H
#define ARBOLIX_VEER_PLAN_STATE_H

#include <ros/publisher.h>
#include <ros/service_client.h>
#include <ros/time.h>

#include <arbolix/veer_plan/geometry.h>

#include <vector>

namespace arbolix {

// Constants.
constexpr int view_degree = 360;                     // degrees covered by the histogram
constexpr int step = 30;                             // degrees per histogram sector
constexpr int number_of_steps = view_degree / step;  // 12 histogram sectors
constexpr int sampling_interval = 8;                 // seconds between histogram resets
constexpr int treshold = 0;                          // a sector count above it means occupied
constexpr float trajectory_delay = 0.2f;             // seconds between two trajectory points
constexpr float velocity = 0.5f;                     // m/s along a straight leg (0.1 m per point)
constexpr float angle_velocity = 0.26166666f;  // rad per point of a turn: 15 degrees, pi as 3.14
constexpr int length_of_obstacle = 4;          // avoidance leg length, in units of 0.4 m
constexpr float reserved_angle_by_obstacle = 0.0f;  // degrees added on each side of an obstacle
constexpr float reserved_diameter = 1.5f;           // metres added to every obstacle's diameter
constexpr float critical_distance = 2.0f;           // metres; kept for the close-obstacle test

// Variables, with their initial values in brackets.
extern float is_on;                  // switched on when not 0 (0); a NaN counts as on
extern bool received_target;         // a goal has been received at least once (false)
extern point target_point;           // the goal, metres and radians ((0, 0, 2), yaw 0)
extern point start_point;            // pose stored by the latest planning cycle ((0, 0, 2), yaw 0)
extern float xt, yt, zt;             // latest odometry position, metres (0)
extern float yaw;                    // latest odometry heading, radians in 0 .. 6.28 (0)
extern float dir;                    // heading of the latest planning cycle, degrees (0)
extern float collision_free_angle;   // heading held while an avoidance continues, degrees (0)
extern float closest_distance;       // smallest obstacle distance seen, metres (10.0)
extern int is_avoiding_collision;    // 1 when the latest decision avoided the target sector (0)
extern int is_contionuing_avoiding;  // the avoidance latch, 1 while it holds (0)
extern ros::Time o;                  // time of the last histogram reset (zero time)
extern std::vector<int> cv;          // the polar histogram, number_of_steps counters (zeros)
extern ros::Publisher arr_pub;       // publisher of the arrow markers (unbound)
extern ros::ServiceClient srv_pub;   // client of the tracker's trajectory service (unbound)

// Seconds of ROS time from `from` to `to`, negative when `to` is earlier, computed as
// (to - from).toSec() is, but for any two times: ros::Duration throws once they lie more than
// 2^31 s (68 years) apart, as the zero time `o` and any clock reading from 2038 on do.
double elapsedSeconds(ros::Time from, ros::Time to);

// Puts every variable above back to its initial value, the two ROS handles included (they become
// unbound). Meant for tests and for drivers that run the callbacks in-process; the throttled log
// lines keep their last-print times.
void resetPlannerState();

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_STATE_H
