// Forest world of the flight simulator: vertical trunks, a simulated 360-degree lidar (ray cast
// against the trunks and the ground, or sampled from a real plot scan), clearances and the
// trajectory tracker's set-point timeline, the vehicle without inertia that sits on it at a
// bounded speed and a body with inertia that lags it. Plain C++ over plain values; no ROS.
//
// Frames: the world is x, y horizontal, z up, the ground at z = 0. The vehicle body frame sits at
// the vehicle's position and is turned by its yaw about z (a multirotor in level flight).
#ifndef ARBOLIX_SIM_FOREST_H
#define ARBOLIX_SIM_FOREST_H

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace arbolix_sim {

// One trunk: centre x, y at its base (m), diameter (m) and height above its base (m); base_z, the
// ground's height at the base (m), and the lean: how far the axis moves along x and y per metre
// of height (a stem leaning by angle a towards azimuth b has lean tan(a) cos(b), tan(a) sin(b);
// its horizontal sections stay circles of its diameter).
struct Trunk {
  double x = 0, y = 0, diameter = 0.3, height = 20;
  double base_z = 0, lean_x = 0, lean_y = 0;
};

// Vehicle pose: position (m) and yaw (rad, counter-clockwise from +x).
struct Pose {
  double x = 0, y = 0, z = 0, yaw = 0;
};

// Rate of change of a set-point: velocity (m/s) and yaw rate (rad/s).
struct Rate {
  double vx = 0, vy = 0, vz = 0, yaw = 0;
};

// Rectangle of the world that holds the forest, metres.
struct Area {
  double x_min = 0, x_max = 30, y_min = 0, y_max = 20;
};

// Generated stand: a hard-core random pattern of trunks with normally distributed diameters.
struct ForestLayout {
  std::uint32_t seed = 1;
  double density = 400;  // trees per hectare
  Area area;
  double min_spacing = 1.2;                         // m between trunk centres at least
  double mean_diameter = 0.30;                      // m, breast-height diameter
  double sd_diameter = 0.08;                        // m
  double min_diameter = 0.10, max_diameter = 0.60;  // m, clip of the diameters
  double height = 18;                               // m, trunk height
  std::vector<std::array<double, 2>> keep_clear;    // x, y points no trunk may come near
  double clear_radius = 2.0;                        // m, trunk-free radius around them
};

// Draws round(density * area / 10000) trunks (fewer if the hard-core rule leaves no room after a
// bounded number of attempts). The same layout always gives the same forest.
std::vector<Trunk> generateForest(const ForestLayout& layout);

// Reads a trunk table: one "x y diameter" line per trunk, '#' starts a comment. Throws
// std::runtime_error on a line that does not hold three numbers.
std::vector<Trunk> readTrunkTable(std::istream& in, double height);

// Distance between the origins of neighbouring copies of a plot laid over the area, m. A pitch
// larger than the plot leaves a strip without points or trunks between copies, so that rows of
// trees continue across a seam at their own spacing.
struct TilePitch {
  double x = 10, y = 10;
};

// Copies a plot (plot coordinates from 0) over the area, one copy every pitch from (x_min, y_min);
// trunks whose centre falls outside the area are dropped.
std::vector<Trunk> tileTrunks(const std::vector<Trunk>& plot, const TilePitch& pitch,
                              const Area& area);

// Clearance of a vehicle sphere of `radius` at p (world): horizontal distance to the nearest trunk
// surface at p's height (the axis moved by the lean) minus the radius (negative when touching;
// only trunks whose top reaches p.z - radius count). `nearest` (if given) receives the index of
// that trunk, -1 without trunks.
double clearance(const std::vector<Trunk>& trunks, const Pose& p, double radius,
                 int* nearest = nullptr);

// A 360-degree multi-beam lidar at the vehicle's origin.
struct LidarSpec {
  int beams = 16;          // laser rings
  double fov_min = -15;    // degrees, lowest ring elevation
  double fov_max = 15;     // degrees, highest ring elevation
  double step = 0.2;       // degrees between two firings of a ring
  double range = 40;       // m, largest range
  double min_range = 0.3;  // m, returns closer than this are dropped
  double noise = 0.02;     // m, standard deviation of the range
  bool ground = true;      // whether the ground plane returns
};

using Point = std::array<float, 3>;

// Elevation of ring i in degrees (rings evenly spread over the field of view).
double ringElevation(const LidarSpec& lidar, int ring);

// Ray-cast scan of the trunks (as upright cylinders from the ground to their height) and the
// ground, occlusion included, in the body frame of a vehicle at `pose`.
std::vector<Point> castScan(const std::vector<Trunk>& trunks, const Pose& pose,
                            const LidarSpec& lidar, std::mt19937& rng);

// Copies of a plot's points (plot coordinates from 0) over the area as tileTrunks lays its trunks;
// points outside the area are dropped.
std::vector<Point> tilePoints(const std::vector<Point>& plot, const TilePitch& pitch,
                              const Area& area);

class PointGrid;

// A real plot scan tiled over the area: the simulated lidar returns the scan's own points.
class StandCloud {
 public:
  // points: the plot in its own coordinates (x, y from 0), z above its ground (ground ~0), laid
  // over the area as tileTrunks lays its trunks.
  StandCloud(const std::vector<Point>& points, const TilePitch& pitch, const Area& area);
  ~StandCloud();

  // What the lidar at `pose` sees: points within range and the rings' field of view, at most one
  // per firing direction (ring x azimuth step; the nearest wins), and none behind a trunk of
  // `trunks` (their shadow approximates the occlusion by stems). Beyond 12 m the scan is thinned
  // to one point per 10 cm cube, beyond 24 m per 25 cm cube. Body frame, range noise added.
  // `threads` threads share the work (the same scan).
  std::vector<Point> scan(const Pose& pose, const LidarSpec& lidar,
                          const std::vector<Trunk>& trunks, std::mt19937& rng,
                          int threads = 1) const;

  std::size_t size() const;

 private:
  std::unique_ptr<PointGrid> grid_;  // tiled points, world coordinates; id: the tiled order
  std::vector<std::unique_ptr<PointGrid>> coarse_;  // thinned copies for the far field
};

// Reads x y z of an ASCII PCD file; throws std::runtime_error when it cannot.
std::vector<Point> readAsciiPcd(const std::string& path);

// Bark for the stems that the plot's edge cuts: a trunk of the plot's table whose circle reaches
// beyond the box of the scan's points (x, y) has only part of its bark in the scan, so a lidar
// approaching from outside would see nothing of a stem it can collide with. Returns points on each
// such trunk's circle outside the box (every `step` m around it and up to `top` m above the
// ground), to be added to the levelled plot.
std::vector<Point> completeCutStems(const std::vector<Point>& points,
                                    const std::vector<Trunk>& plot_trunks, double top = 8.0,
                                    double step = 0.01);

// Shifts a plot scan so that its ground lies at z = 0: the ground is the median over 1 m cells of
// each cell's 2nd-percentile height.
void levelGround(std::vector<Point>& points);

// The points of a plot scan more than `above` m over their local ground: the 2nd-percentile
// height of their `cell` m column. What a vehicle can hit (the ground and litter stay out).
std::vector<Point> aboveLocalGround(const std::vector<Point>& points, double above,
                                    double cell = 1.0);

// The tracker's set-point timeline for one trajectory: starting from the pose at the moment of the
// request, point i is reached (i + 1) * period seconds later; position and yaw are interpolated
// linearly in between (yaw the short way round), and the last point is held.
class Timeline {
 public:
  Timeline() = default;
  Timeline(double t0, const Pose& from, std::vector<Pose> points, double period);
  Pose at(double t) const;
  // Velocity and yaw rate of the set-point at t: zero before the start and once the last point is
  // held.
  Rate rate(double t) const;
  bool done(double t) const;
  bool empty() const { return points_.empty(); }

 private:
  double t0_ = 0, period_ = 0.2;
  Pose from_;
  std::vector<Pose> points_;
};

// Limits and gains of a vehicle with inertia, set as a small forestry quadrotor has them.
struct BodyDynamics {
  double max_speed = 1.5;         // m/s, 3-D speed of the body
  double max_acceleration = 2.0;  // m/s^2, 3-D acceleration of the body
  double max_yaw_rate = 1.5;      // rad/s
  double position_gain = 2.0;     // 1/s, position error to velocity command
  double velocity_gain = 5.0;     // 1/s, velocity error to acceleration (0.2 s response)
  double yaw_gain = 4.0;          // 1/s, yaw error to yaw rate command
};

// Throws std::invalid_argument naming the first limit or gain that is not finite and positive.
void checkBodyDynamics(const BodyDynamics& dynamics);

// A body that follows a moving set-point with inertia: a position loop commands a velocity (the
// set-point's own velocity fed forward plus position_gain times the error, at most max_speed), a
// velocity loop commands an acceleration (velocity_gain times the velocity error, at most
// max_acceleration); yaw follows at a rate of at most max_yaw_rate. The body so lags its
// set-point on every change of direction and overshoots a set-point that stops short.
class Body {
 public:
  Body() = default;
  Body(const Pose& start, const BodyDynamics& dynamics);  // at rest; checks the dynamics
  // Advances by dt seconds (nothing when dt is not positive) towards `target` moving at `rate`.
  void step(const Pose& target, const Rate& rate, double dt);
  // Stops the body where it is (after a collision).
  void halt() { velocity_ = Rate(); }
  const Pose& pose() const { return pose_; }
  const Rate& velocity() const { return velocity_; }

 private:
  BodyDynamics dynamics_;
  Pose pose_;
  Rate velocity_;
};

// The vehicle without inertia after dt seconds at `vehicle`: on its set-point, unless that lies
// farther than max_speed * dt (a comparison no NaN passes); then max_speed * dt along the
// straight line toward it, with the set-point's yaw. A set-point that moves no faster than
// max_speed, as every leg of a trajectory does, is so flown exactly; one that jumps, as the first
// point of a request far from the vehicle does, is flown to at max_speed instead of reached at
// once. dt not positive or not finite: the vehicle stays where it is.
Pose followSetPoint(const Pose& vehicle, const Pose& set_point, double max_speed, double dt);

// Angle wrapped into (-pi, pi].
double wrapAngle(double a);

}  // namespace arbolix_sim

#endif  // ARBOLIX_SIM_FOREST_H
