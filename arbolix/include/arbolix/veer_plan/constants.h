// The planner's fixed constants, with their units, and its degree-radian arithmetic. Every angle
// conversion of the planner uses planner_pi (3.14) in place of pi, in double.
#ifndef ARBOLIX_VEER_PLAN_CONSTANTS_H
#define ARBOLIX_VEER_PLAN_CONSTANTS_H

namespace arbolix {

// Histogram.
constexpr int view_degree = 360;                     // degrees covered by the histogram
constexpr int step = 30;                             // degrees per histogram sector
constexpr int number_of_steps = view_degree / step;  // 12 histogram sectors
constexpr int sampling_interval = 8;                 // seconds between histogram resets
constexpr int treshold = 0;                          // a sector count above it means occupied
constexpr float reserved_angle_by_obstacle = 0.0f;   // degrees added on each side of an obstacle
constexpr float reserved_diameter = 1.5f;            // metres added to every obstacle's diameter
constexpr double axis_tolerance = 0.0001;            // a component below it lies on an axis, metres

// Trajectory timing and legs.
constexpr float trajectory_delay = 0.2f;        // seconds between two trajectory points
constexpr float velocity = 0.5f;                // m/s along a straight leg (0.1 m per point)
constexpr float angle_velocity = 0.26166666f;   // rad per point of a turn: 15 degrees, pi as 3.14
constexpr int length_of_obstacle = 4;           // avoidance leg length, in units of 0.4 m
constexpr int max_shift_steps = 100000;         // points of one straight leg at most (10 km)
constexpr int max_turn_fuse = 99;               // a turn stops after its 101st point at the latest
constexpr double trajectory_yaw_offset = 0.52;  // rad added to the yaw of every trajectory point

// Cruise legs: the legs of a cruise speed above `velocity`.
constexpr double cruise_lateral_acceleration = 1.5;  // m/s^2 a turn flown while moving asks at most
constexpr double cruise_braking = 2.0;  // m/s^2, deceleration of a leg that stops at its end
constexpr double cruise_reaction_time =
    1.0;  // s flown at full speed before a seen obstacle changes the request (fit, call, lag)
constexpr double cruise_max_moving_turn = 1.57;  // rad; a larger heading change turns in place
constexpr double cruise_avoidance_time = 2.0;    // s of cruise along one avoidance leg
constexpr double cruise_reserve_time =
    0.2;  // s: m of reserved diameter added per m/s of cruise speed above `velocity`
constexpr double cruise_slowdown_step = 0.5;  // m/s between two speeds the slowdown tries

// Avoidance state machine.
constexpr float critical_distance = 2.0f;      // metres; kept for the close-obstacle test
constexpr float no_obstacle_distance = 10.0f;  // metres, `closest_distance` with nothing near
constexpr double arrival_radius = 1.0;         // metres, 3-D; farther means travelling
constexpr double yaw_tolerance = 0.2;          // rad, raw difference of the two yaws at arrival
constexpr double latch_window_start = 0.5;     // s since the last histogram reset
constexpr double latch_window_end = 7.5;       // s since the last histogram reset
constexpr double clock_jump_tolerance =
    1.0;  // s; ROS time this far before the last reset went back

// Planning cycle.
constexpr double look_ahead_radius = 0.3;    // m, 3-D: a goal this near gives no bearing
constexpr double look_ahead_distance = 2.0;  // m along the previous heading; also the arrow length
constexpr double route_leg_sample = 0.1;     // m between the clearance checks along a route leg
constexpr double route_leg_slack = 0.05;     // m a route leg may come nearer than its clearance
constexpr double route_keep_check = 6.0;     // m of a kept route checked clear every cycle
// Where no way keeps route_leg_clearance, route legs search again in steps of route_narrowing m
// less, down to route_leg_narrowing less.
constexpr double route_narrowing = 0.1;

// Input limits.
// Metres; a goal or an odometry position beyond it in x, y or z is refused: farther out the
// float32 set-points of the tracker request cannot hold a 0.1 m step to 1 cm.
constexpr float max_goal_coordinate = 1e5f;

// Angles.
constexpr double planner_pi = 3.14;  // rad, half a turn
constexpr double full_turn = 6.28;   // rad, a full turn: yaws lie in 0 .. 6.28

// Degrees to radians with planner_pi, computed as degrees * planner_pi / 180 in double. The
// planner narrows the result to float wherever it stores an angle; only the trigonometry of the
// look-ahead point takes it as it is.
constexpr double toRadians(double degrees) { return degrees * planner_pi / 180; }

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_CONSTANTS_H
