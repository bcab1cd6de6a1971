// forest_sim: plays the vehicle and its flight stack in a simulated forest. It drives ROS time
// (/clock at a speed factor over wall time), serves the trajectory tracker, publishes the
// vehicle's odometry, a 360-degree lidar scan, the trunks' ground truth and clutter, the clearance
// to the trunks and to every solid point, and detects collisions with either. The vehicle sits on
// the tracker's set-point, moving toward it at max_speed at most (a request whose first point
// lies far away is flown to, not jumped to), or (inertia) is a body that follows it with bounded
// speed and acceleration.
//
// Heights: the flight stack holds the height above the local ground. A set-point's z, the body's
// z and the odometry's z are all heights above the ground under the vehicle; the body's world
// position is (x, y, ground(x, y) + z). On flat ground (the generated and the stand worlds) the
// two are the same.
#include <arbolix_sim/forest.h>
#include <arbolix_sim/noise.h>
#include <arbolix_sim/point_grid.h>
#include <arbolix_sim/scanned_world.h>

#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <nav_msgs/Odometry.h>
#include <nav_msgs/Path.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/point_cloud2_iterator.h>
#include <std_msgs/Float64.h>
#include <std_msgs/String.h>
#include <std_msgs/Time.h>
#include <visualization_msgs/MarkerArray.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

using namespace arbolix_sim;

namespace {

constexpr double kPointSearch = 3.0;      // m past the vehicle's radius searched for solid points
constexpr double kStandSolidAbove = 0.3;  // m over the local ground: stand points one can hit
constexpr double kSolidCell = 1.0;        // m, grid cell of the stand's solid points
constexpr double kTerrainMargin = 5.0;    // m of height map past the lidar's reach
constexpr int kFirstScanTimes = 50;       // scans before the first scan-time line
constexpr int kScanTimesEvery = 500;      // scans between later ones
constexpr std::uint32_t kSeedStride = 7919u;  // the noise seeds' streams: seed * stride + stream
constexpr double kJumpWarning = 1.0;  // s the vehicle without inertia needs to reach a request

struct Settings {
  double speed = 4.0;       // sim seconds per wall second
  double step = 0.01;       // s of sim time per simulation step
  double start_time = 1.0;  // s, first /clock value
  double odom_rate = 50;    // Hz
  double scan_rate = 10;    // Hz
  double path_rate = 2;     // Hz, flown-path message for viewers
  double vehicle_radius = 0.35;
  double yaw_offset = 0.52;   // rad, planner-to-tracker yaw frame offset, taken off every point
  double point_period = 0.2;  // s between two trajectory points
  double ack_timeout = 1.0;   // wall s to wait for the perception host per scan
  bool inertia = false;       // the vehicle lags its set-point instead of sitting on it
  std::string world_frame = "local_origin";
  std::string body_frame = "base_link";
  double truth_height = 0;  // m, height the ground-truth trunks are drawn to (0: their own)
  int seed = 1;             // the forest's and the noise's seed
  double odom_drift = 0;    // m per axis after one minute (random walk of the odometry)
  double odom_noise = 0;    // m, white noise of the odometry's position
  LidarFaults faults;       // lidar dropouts
  int lidar_threads = 1;    // threads of one scan of a point world (the same scan for any number)
};

// What the world is made of.
struct WorldSettings {
  Area area;
  double trunk_height = 18;              // m, trunks of generated forests and trunk tables
  std::string stand_cloud, trunk_table;  // plot scan and its trunk table (stand world)
  std::vector<std::string> tree_scans;   // single-tree scans (scanned world)
  TilePitch pitch;                       // m between the copies of the plot scan
  ForestLayout layout;                   // generated and scanned worlds
  ClutterSpec clutter;                   // scanned world
  TerrainSpec terrain;                   // scanned world
  bool draw_slope_direction = true;      // the slope's direction is drawn from the seed
  Pose goal;
};

geometry_msgs::Quaternion yawQuaternion(double yaw) {
  geometry_msgs::Quaternion q;
  q.z = std::sin(yaw / 2);
  q.w = std::cos(yaw / 2);
  return q;
}

// The rotation that turns +z into the direction (lx, ly, 1) of a leaning trunk's axis.
geometry_msgs::Quaternion leanQuaternion(double lx, double ly) {
  geometry_msgs::Quaternion q;
  const double n = std::sqrt(lx * lx + ly * ly + 1), angle = std::acos(1 / n);
  const double h = std::hypot(lx, ly);
  q.w = std::cos(angle / 2);
  if (h > 0) {
    // Axis z x (lx, ly, 1), normalised: (-ly, lx, 0) / h.
    q.x = -ly / h * std::sin(angle / 2);
    q.y = lx / h * std::sin(angle / 2);
  }
  return q;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

class ForestSim {
 public:
  explicit ForestSim(ros::NodeHandle& pnh) : pnh_(pnh) {
    readParameters();
    buildWorld();
    placeVehicle();
    advertise();
    publishTruth();
    publishClutter();
    publishVehicle();
  }

  void run() {
    using clock = std::chrono::steady_clock;
    const auto wall_step = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(s_.step / s_.speed));
    auto deadline = clock::now();
    double t = s_.start_time;
    double next_odom = t, next_scan = t + 1.0 / s_.scan_rate, next_path = t;
    publishClock(t);
    while (ros::ok()) {
      if (awaiting_ack_) {
        waitForAck();
        deadline = clock::now();
      }
      t += s_.step;
      Pose p;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = t;
        if (collided_) {
          body_.halt();
        } else if (s_.inertia) {
          body_.step(timeline_.at(t), timeline_.rate(t), s_.step);
          pose_ = body_.pose();
        } else {
          pose_ = followSetPoint(pose_, timeline_.at(t), dynamics_.max_speed, s_.step);
        }
        p = pose_;
      }
      publishClock(t);
      checkCollision(t, p);
      if (t + 1e-9 >= next_odom) {
        publishOdometry(t, p);
        next_odom += 1.0 / s_.odom_rate;
      }
      if (t + 1e-9 >= next_scan) {
        publishScan(t, p);
        next_scan += 1.0 / s_.scan_rate;
      }
      if (t + 1e-9 >= next_path) {
        publishPath(t, p);
        next_path += 1.0 / s_.path_rate;
      }
      deadline += wall_step;
      std::this_thread::sleep_until(deadline);
      // After a stall (a loaded machine), go on from now instead of racing to catch up.
      if (clock::now() - deadline > std::chrono::milliseconds(200)) deadline = clock::now();
    }
    logScanTime("over the flight");
  }

 private:
  // Every private parameter except the world's own files, which buildWorld reads.
  void readParameters() {
    pnh_.param("speed", s_.speed, s_.speed);
    pnh_.param("step", s_.step, s_.step);
    pnh_.param("start_time", s_.start_time, s_.start_time);
    pnh_.param("odom_rate", s_.odom_rate, s_.odom_rate);
    pnh_.param("scan_rate", s_.scan_rate, s_.scan_rate);
    pnh_.param("vehicle_radius", s_.vehicle_radius, s_.vehicle_radius);
    pnh_.param("yaw_offset", s_.yaw_offset, s_.yaw_offset);
    pnh_.param("point_period", s_.point_period, s_.point_period);
    pnh_.param("ack_timeout", s_.ack_timeout, s_.ack_timeout);
    pnh_.param("inertia", s_.inertia, s_.inertia);
    pnh_.param("max_speed", dynamics_.max_speed, dynamics_.max_speed);
    pnh_.param("max_acceleration", dynamics_.max_acceleration, dynamics_.max_acceleration);
    pnh_.param("max_yaw_rate", dynamics_.max_yaw_rate, dynamics_.max_yaw_rate);
    pnh_.param("position_gain", dynamics_.position_gain, dynamics_.position_gain);
    pnh_.param("velocity_gain", dynamics_.velocity_gain, dynamics_.velocity_gain);
    pnh_.param("yaw_gain", dynamics_.yaw_gain, dynamics_.yaw_gain);
    pnh_.param("world_frame", s_.world_frame, s_.world_frame);
    pnh_.param("body_frame", s_.body_frame, s_.body_frame);
    pnh_.param("truth_height", s_.truth_height, s_.truth_height);
    pnh_.param("seed", s_.seed, s_.seed);
    pnh_.param("odom_drift", s_.odom_drift, s_.odom_drift);
    pnh_.param("odom_noise", s_.odom_noise, s_.odom_noise);
    pnh_.param("lidar/beams", lidar_.beams, lidar_.beams);
    pnh_.param("lidar/fov_min", lidar_.fov_min, lidar_.fov_min);
    pnh_.param("lidar/fov_max", lidar_.fov_max, lidar_.fov_max);
    pnh_.param("lidar/step", lidar_.step, lidar_.step);
    pnh_.param("lidar/range", lidar_.range, lidar_.range);
    pnh_.param("lidar/noise", lidar_.noise, lidar_.noise);
    pnh_.param("lidar/ground", lidar_.ground, lidar_.ground);
    pnh_.param("lidar/dropout", s_.faults.dropout, s_.faults.dropout);
    pnh_.param("lidar/scan_loss", s_.faults.scan_loss, s_.faults.scan_loss);
    pnh_.param("lidar/threads", s_.lidar_threads, s_.lidar_threads);
    pnh_.param("start/x", pose_.x, 1.0);
    pnh_.param("start/y", pose_.y, 10.0);
    pnh_.param("start/z", pose_.z, 1.5);
    pnh_.param("start/yaw", pose_.yaw, 0.0);
    pnh_.param("goal/x", w_.goal.x, 29.0);
    pnh_.param("goal/y", w_.goal.y, 10.0);

    Area& area = w_.area;
    pnh_.param("area/x_min", area.x_min, area.x_min);
    pnh_.param("area/x_max", area.x_max, area.x_max);
    pnh_.param("area/y_min", area.y_min, area.y_min);
    pnh_.param("area/y_max", area.y_max, area.y_max);
    pnh_.param("trunk_height", w_.trunk_height, w_.trunk_height);
    pnh_.param<std::string>("stand_cloud", w_.stand_cloud, "");
    pnh_.param<std::string>("trunk_table", w_.trunk_table, "");
    std::string tree_scans;
    pnh_.param<std::string>("tree_scans", tree_scans, "");
    w_.tree_scans = splitList(tree_scans);
    // Distance between the copies of the plot (default 10 m: edge to edge for a 10 m plot).
    pnh_.param("stand_pitch/x", w_.pitch.x, w_.pitch.x);
    pnh_.param("stand_pitch/y", w_.pitch.y, w_.pitch.y);

    ForestLayout& layout = w_.layout;
    layout.seed = std::uint32_t(s_.seed);
    pnh_.param("density", layout.density, layout.density);
    pnh_.param("min_spacing", layout.min_spacing, layout.min_spacing);
    pnh_.param("mean_diameter", layout.mean_diameter, layout.mean_diameter);
    layout.area = area;
    layout.height = w_.trunk_height;
    layout.keep_clear = {{pose_.x, pose_.y}, {w_.goal.x, w_.goal.y}};

    ClutterSpec& c = w_.clutter;
    pnh_.param("saplings", c.saplings, c.saplings);
    pnh_.param("branch_share", c.branch_share, c.branch_share);
    pnh_.param("max_tilt", c.max_tilt, c.max_tilt);
    pnh_.param("clutter_clear_radius", c.clear_radius, c.clear_radius);
    pnh_.param("slope", w_.terrain.slope, w_.terrain.slope);
    w_.draw_slope_direction = !pnh_.hasParam("slope_direction");
    pnh_.param("slope_direction", w_.terrain.direction, w_.terrain.direction);
    pnh_.param("bumps", w_.terrain.bumps, w_.terrain.bumps);
    pnh_.param("bump_wavelength", w_.terrain.wavelength, w_.terrain.wavelength);
  }

  // One of four worlds: a trunk table tiled under a plot scan (stand), a trunk table alone, the
  // generated layout drawn from single-tree scans (scanned), or the generated layout of upright
  // cylinders.
  void buildWorld() {
    if (!(w_.pitch.x > 0.5 && w_.pitch.y > 0.5))
      throw std::runtime_error("stand_pitch must be more than 0.5 m along x and y");
    if (!w_.trunk_table.empty() || !w_.stand_cloud.empty()) {
      buildStand();
    } else if (!w_.tree_scans.empty()) {
      buildScanned();
    } else {
      trunks_ = generateForest(w_.layout);
      world_name_ = "generated";
      ROS_INFO("forest_sim: %zu trunks", trunks_.size());
    }
  }

  void buildStand() {
    std::vector<Trunk> plot_trunks;  // the table of the plot scan, in the plot's coordinates
    if (!w_.trunk_table.empty()) {
      std::ifstream in(w_.trunk_table);
      if (!in) throw std::runtime_error("cannot open trunk table " + w_.trunk_table);
      trunks_ = readTrunkTable(in, w_.trunk_height);
      if (!w_.stand_cloud.empty()) {
        plot_trunks = trunks_;
        trunks_ = tileTrunks(plot_trunks, w_.pitch, w_.area);
      }
    }
    world_name_ = "trunk table";
    if (w_.stand_cloud.empty()) {
      ROS_INFO("forest_sim: %zu trunks", trunks_.size());
      return;
    }
    std::vector<Point> plot = readAsciiPcd(w_.stand_cloud);
    levelGround(plot);
    // What the vehicle can hit: the scan above its local ground, and the completed bark.
    std::vector<GridPoint> solid;
    appendPoints(solid, tilePoints(aboveLocalGround(plot, kStandSolidAbove), w_.pitch, w_.area),
                 Solid::scan);
    if (!plot_trunks.empty()) {
      const std::vector<Point> bark = completeCutStems(plot, plot_trunks);
      appendPoints(solid, tilePoints(bark, w_.pitch, w_.area), Solid::trunk);
      plot.insert(plot.end(), bark.begin(), bark.end());
    }
    stand_ = std::make_unique<StandCloud>(plot, w_.pitch, w_.area);
    stand_solid_ = PointGrid(std::move(solid), kSolidCell);
    solid_ = &stand_solid_;
    world_name_ = "stand";
    ROS_INFO(
        "forest_sim: real stand %s tiled over the area (pitch %.2f m x %.2f m), %zu points (%zu "
        "solid), %zu trunks",
        w_.stand_cloud.c_str(), w_.pitch.x, w_.pitch.y, stand_->size(), stand_solid_.size(),
        trunks_.size());
  }

  void buildScanned() {
    std::vector<TreeModel> models;
    for (const std::string& path : w_.tree_scans) {
      models.push_back(makeTreeModel(readAsciiPcd(path)));
      ROS_INFO(
          "forest_sim: tree scan %s: stem %.3f m across at breast height, %.1f m tall, %zu "
          "points",
          path.c_str(), models.back().diameter, models.back().height, models.back().points.size());
    }
    TerrainSpec terrain = w_.terrain;
    terrain_ = flightTerrain(terrain, std::uint32_t(s_.seed), w_.area,
                             lidar_.range + kTerrainMargin, w_.draw_slope_direction);
    ScannedWorld world = buildScannedWorld(w_.layout, models, w_.clutter, terrain_);
    trunks_ = std::move(world.trunks);
    saplings_ = std::move(world.saplings);
    branches_ = std::move(world.branches);
    const std::size_t points = world.points.size();
    scanned_ = std::make_unique<ScannedCloud>(std::move(world.points), terrain_);
    solid_ = &scanned_->solid();
    world_name_ = "scanned";
    ROS_INFO(
        "forest_sim: scanned world: %zu trunks from %zu tree scans (leaning up to %.1f deg), %zu "
        "saplings, %zu dead branches, %zu solid points; ground sloping %.1f deg toward %.0f deg, "
        "bumps of %.2f m",
        trunks_.size(), models.size(), w_.clutter.max_tilt, saplings_.size(), branches_.size(),
        points, terrain.slope, terrain.direction, terrain.bumps);
  }

  // The vehicle at its start, its noise generators seeded. A request that comes before the first
  // step starts its timeline at the start time, the time of the first /clock.
  void placeVehicle() {
    now_ = s_.start_time;
    timeline_ = Timeline(s_.start_time, pose_, {}, s_.point_period);
    if (s_.inertia) {
      body_ = Body(pose_, dynamics_);
      ROS_INFO("forest_sim: vehicle with inertia, at most %.2f m/s, %.2f m/s^2, %.2f rad/s",
               dynamics_.max_speed, dynamics_.max_acceleration, dynamics_.max_yaw_rate);
    } else if (!(std::isfinite(dynamics_.max_speed) && dynamics_.max_speed > 0)) {
      throw std::runtime_error("max_speed must be finite and positive");
    }
    const std::uint32_t base = std::uint32_t(s_.seed) * kSeedStride;
    rng_.seed(base + 1u);
    odom_noise_ = OdometryNoise(s_.odom_drift, s_.odom_noise, base + 2u);
    fault_rng_.seed(base + 3u);
    if (!odom_noise_.off() || s_.faults.dropout > 0 || s_.faults.scan_loss > 0)
      ROS_INFO(
          "forest_sim: odometry drift %.3f m per minute, noise %.3f m; lidar dropouts %.1f "
          "%% of returns, %.1f %% of scans",
          s_.odom_drift, s_.odom_noise, 100 * s_.faults.dropout, 100 * s_.faults.scan_loss);
    const Pose at = toWorld(pose_);
    const double c = clearance(trunks_, at, s_.vehicle_radius);
    if (c < 0.5) ROS_WARN("forest_sim: the start is only %.2f m clear of a trunk", c);
    if (solid_) {
      const double d = solid_->nearest(at.x, at.y, at.z, s_.vehicle_radius + kPointSearch);
      if (d - s_.vehicle_radius < 0.3)
        ROS_WARN("forest_sim: the start is only %.2f m clear of a solid point",
                 d - s_.vehicle_radius);
    }
  }

  void advertise() {
    odom_pub_ = pnh_.advertise<nav_msgs::Odometry>("odom", 10);
    level_pub_ = pnh_.advertise<nav_msgs::Odometry>("level_odom", 10);
    true_odom_pub_ = pnh_.advertise<nav_msgs::Odometry>("true_odom", 10);
    scan_pub_ = pnh_.advertise<sensor_msgs::PointCloud2>("scan", 2);
    truth_pub_ = pnh_.advertise<visualization_msgs::MarkerArray>("trunks", 1, true);
    clutter_pub_ = pnh_.advertise<visualization_msgs::MarkerArray>("clutter", 1, true);
    vehicle_pub_ = pnh_.advertise<visualization_msgs::Marker>("vehicle", 1, true);
    collision_pub_ = pnh_.advertise<std_msgs::String>("collision", 1, true);
    collision_kind_pub_ = pnh_.advertise<std_msgs::String>("collision_kind", 1, true);
    clearance_pub_ = pnh_.advertise<std_msgs::Float64>("clearance", 10);
    if (solid_) point_clearance_pub_ = pnh_.advertise<std_msgs::Float64>("point_clearance", 10);
    trajectory_pub_ = pnh_.advertise<nav_msgs::Path>("trajectory", 10);
    path_pub_ = pnh_.advertise<nav_msgs::Path>("path", 1, true);
    clock_pub_ = ros::NodeHandle().advertise<rosgraph_msgs::Clock>("/clock", 10);
    std::string ack_topic;
    pnh_.param<std::string>("ack_topic", ack_topic, "");
    if (!ack_topic.empty())
      ack_sub_ = ros::NodeHandle().subscribe(ack_topic, 10, &ForestSim::onAck, this);
    track_srv_ = pnh_.advertiseService("track", &ForestSim::onTrack, this);
  }

  // The body's world position: the flight stack's height is above the ground under it.
  Pose toWorld(const Pose& p) const {
    Pose w = p;
    w.z += terrain_.height(p.x, p.y);
    return w;
  }

  // A marker of the world for viewers: in the world frame, stamped at the start, opaque.
  visualization_msgs::Marker worldMarker(const char* ns, int id, int type) const {
    visualization_msgs::Marker m;
    m.header.frame_id = s_.world_frame;
    m.header.stamp = ros::Time(s_.start_time);
    m.ns = ns;
    m.id = id;
    m.type = type;
    m.color.a = 1.0f;
    return m;
  }

  void publishTruth() {
    visualization_msgs::MarkerArray arr;
    for (std::size_t i = 0; i < trunks_.size(); ++i) {
      const Trunk& t = trunks_[i];
      visualization_msgs::Marker m =
          worldMarker("truth", int(i), visualization_msgs::Marker::CYLINDER);
      const double h = s_.truth_height > 0 ? std::min(s_.truth_height, t.height) : t.height;
      m.pose.position.x = t.x + t.lean_x * h / 2;
      m.pose.position.y = t.y + t.lean_y * h / 2;
      m.pose.position.z = t.base_z + h / 2;
      m.pose.orientation = leanQuaternion(t.lean_x, t.lean_y);
      m.scale.x = m.scale.y = t.diameter;
      m.scale.z = h;
      m.color.r = 0.55f;
      m.color.g = 0.35f;
      m.color.b = 0.2f;
      arr.markers.push_back(m);
    }
    truth_pub_.publish(arr);
  }

  // Saplings (a cylinder each, namespace "saplings") and dead branches (one line list, "branches",
  // each from the bark to its tip) of the scanned world; an empty array elsewhere.
  void publishClutter() {
    visualization_msgs::MarkerArray arr;
    for (std::size_t i = 0; i < saplings_.size(); ++i) {
      const Sapling& sp = saplings_[i];
      visualization_msgs::Marker m =
          worldMarker("saplings", int(i), visualization_msgs::Marker::CYLINDER);
      m.pose.position.x = sp.x;
      m.pose.position.y = sp.y;
      m.pose.position.z = sp.base_z + sp.height / 2;
      m.pose.orientation.w = 1;
      m.scale.x = m.scale.y = sp.diameter;
      m.scale.z = sp.height;
      m.color.g = 0.6f;
      arr.markers.push_back(m);
    }
    if (!branches_.empty()) {
      visualization_msgs::Marker m =
          worldMarker("branches", 0, visualization_msgs::Marker::LINE_LIST);
      m.pose.orientation.w = 1;
      m.scale.x = 0.03;
      m.color.r = 0.4f;
      m.color.g = 0.3f;
      m.color.b = 0.2f;
      for (const Branch& b : branches_) {
        geometry_msgs::Point p;
        p.x = b.x;
        p.y = b.y;
        p.z = b.z;
        m.points.push_back(p);
        p.x += b.length * std::cos(b.azimuth);
        p.y += b.length * std::sin(b.azimuth);
        m.points.push_back(p);
      }
      arr.markers.push_back(m);
    }
    clutter_pub_.publish(arr);
  }

  // The vehicle for viewers: a disc of the vehicle's radius locked to the body frame on tf.
  void publishVehicle() {
    visualization_msgs::Marker m;
    m.header.frame_id = s_.body_frame;
    m.ns = "vehicle";
    m.type = visualization_msgs::Marker::CYLINDER;
    m.frame_locked = true;
    m.pose.orientation.w = 1;
    m.scale.x = m.scale.y = 2 * s_.vehicle_radius;
    m.scale.z = 0.1;
    m.color.r = 0.1f;
    m.color.g = 0.5f;
    m.color.b = 1.0f;
    m.color.a = 0.8f;
    vehicle_pub_.publish(m);
  }

  bool onTrack(mrs_msgs::TrackerTrajectorySrv::Request& req,
               mrs_msgs::TrackerTrajectorySrv::Response& res) {
    nav_msgs::Path path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (collided_) {
        res.success = false;
        res.message = "vehicle has collided";
        return true;
      }
      std::vector<Pose> points;
      for (const auto& tp : req.trajectory_msg.points)
        points.push_back({tp.x, tp.y, tp.z, wrapAngle(tp.yaw - s_.yaw_offset)});
      if (points.empty()) {
        res.success = false;
        res.message = "empty trajectory, holding";
        return true;
      }
      warnOfJump(points.front());
      timeline_ = Timeline(now_, pose_, points, s_.point_period);
      path.header.stamp = ros::Time(now_);
      path.header.frame_id = s_.world_frame;
      for (const Pose& p : points) {
        geometry_msgs::PoseStamped ps;
        ps.header = path.header;
        ps.pose.position.x = p.x;
        ps.pose.position.y = p.y;
        ps.pose.position.z = p.z;
        ps.pose.orientation = yawQuaternion(p.yaw);
        path.poses.push_back(ps);
      }
    }
    trajectory_pub_.publish(path);
    res.success = true;
    res.message = "following " + std::to_string(req.trajectory_msg.points.size()) + " points";
    return true;
  }

  // A request whose first point the vehicle without inertia needs more than kJumpWarning to
  // reach at max_speed: it flies there, behind its timeline (a planner that plans from a pose the
  // vehicle is not at, such as one before its first odometry, sends such a request; the step to
  // the goal on arrival, under a metre, is flown behind it too, without a warning). Under
  // mutex_.
  void warnOfJump(const Pose& first) const {
    if (s_.inertia) return;
    const double d = std::sqrt((first.x - pose_.x) * (first.x - pose_.x) +
                               (first.y - pose_.y) * (first.y - pose_.y) +
                               (first.z - pose_.z) * (first.z - pose_.z));
    if (!(d > dynamics_.max_speed * kJumpWarning)) return;
    ROS_WARN(
        "forest_sim: t=%.2f s: the request's first point (%.2f, %.2f, %.2f) lies %.2f m from the "
        "vehicle at (%.2f, %.2f, %.2f); flying there at %.2f m/s",
        now_, first.x, first.y, first.z, d, pose_.x, pose_.y, pose_.z, dynamics_.max_speed);
  }

  void onAck(const std_msgs::Time& msg) {
    std::lock_guard<std::mutex> lock(ack_mutex_);
    acked_ = std::max(acked_, msg.data.toSec());
    ack_cv_.notify_all();
  }

  void waitForAck() {
    std::unique_lock<std::mutex> lock(ack_mutex_);
    ack_cv_.wait_for(lock, std::chrono::duration<double>(s_.ack_timeout),
                     [&] { return acked_ + 1e-6 >= awaited_stamp_ || !ros::ok(); });
    awaiting_ack_ = false;
  }

  void publishClock(double t) {
    rosgraph_msgs::Clock c;
    c.clock = ros::Time(t);
    clock_pub_.publish(c);
  }

  // A collision: the body's sphere touches a trunk's ground-truth outline or holds a solid point.
  void checkCollision(double t, const Pose& p) {
    const Pose w = toWorld(p);
    int nearest = -1;
    last_clearance_ = clearance(trunks_, w, s_.vehicle_radius, &nearest);
    GridPoint hit;
    if (solid_)
      last_point_clearance_ =
          solid_->nearest(w.x, w.y, w.z, s_.vehicle_radius + kPointSearch, &hit) -
          s_.vehicle_radius;
    const bool trunk_hit = last_clearance_ < 0 && nearest >= 0;
    if (!trunk_hit && !(last_point_clearance_ < 0)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (collided_) return;
    collided_ = true;
    std::ostringstream text;
    text.precision(3);
    text << "collision at t=" << t << " s: vehicle at (" << w.x << ", " << w.y;
    std_msgs::String kind;
    if (trunk_hit) {
      const Trunk& tr = trunks_[nearest];
      text << ") touches trunk " << nearest << " at (" << tr.x << ", " << tr.y << "), diameter "
           << tr.diameter;
      kind.data = solidName(Solid::trunk);
    } else {
      kind.data = solidName(hit.kind);
      text << ", " << w.z << ") touches a " << kind.data << " at (" << hit.x << ", " << hit.y
           << ", " << hit.z << ")";
    }
    std_msgs::String msg;
    msg.data = text.str();
    // The clearances of the touch (they go out at the odometry's rate otherwise), then the kind:
    // whoever reads the collision can count on both being there.
    std_msgs::Float64 c;
    c.data = last_clearance_;
    clearance_pub_.publish(c);
    if (solid_) {
      c.data = last_point_clearance_;
      point_clearance_pub_.publish(c);
    }
    collision_kind_pub_.publish(kind);
    collision_pub_.publish(msg);
    ROS_WARN("forest_sim: %s", msg.data.c_str());
  }

  void publishOdometry(double t, const Pose& p) {
    nav_msgs::Odometry o;
    o.header.stamp = ros::Time(t);
    o.header.frame_id = s_.world_frame;
    o.child_frame_id = s_.body_frame;
    o.pose.pose.position.x = p.x;
    o.pose.pose.position.y = p.y;
    o.pose.pose.position.z = p.z;
    o.pose.pose.orientation = yawQuaternion(p.yaw);
    const double dt = have_last_odom_ ? t - last_odom_t_ : 0;
    if (have_last_odom_ && dt > 0) {
      const double vx = (p.x - last_odom_.x) / dt, vy = (p.y - last_odom_.y) / dt;
      // Twist in the body frame, as flight stacks report it (their filtered velocity: no noise).
      o.twist.twist.linear.x = std::cos(p.yaw) * vx + std::sin(p.yaw) * vy;
      o.twist.twist.linear.y = -std::sin(p.yaw) * vx + std::cos(p.yaw) * vy;
      o.twist.twist.linear.z = (p.z - last_odom_.z) / dt;
      o.twist.twist.angular.z = wrapAngle(p.yaw - last_odom_.yaw) / dt;
    }
    last_odom_ = p;
    last_odom_t_ = t;
    have_last_odom_ = true;
    true_odom_pub_.publish(o);
    if (!odom_noise_.off()) {
      const std::array<double, 3> e = odom_noise_.sample(dt);
      o.pose.pose.position.x += e[0];
      o.pose.pose.position.y += e[1];
      o.pose.pose.position.z += e[2];
    }
    odom_pub_.publish(o);
    o.pose.pose.orientation = yawQuaternion(0);
    level_pub_.publish(o);
    std_msgs::Float64 c;
    c.data = last_clearance_;
    clearance_pub_.publish(c);
    if (solid_) {
      c.data = last_point_clearance_;
      point_clearance_pub_.publish(c);
    }
  }

  void publishScan(double t, const Pose& p) {
    if (scanLost(s_.faults, fault_rng_)) {
      ++lost_scans_;
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Point> pts;
    if (scanned_)
      pts = scanned_->scan(toWorld(p), lidar_, rng_, s_.lidar_threads);
    else if (stand_)
      pts = stand_->scan(p, lidar_, trunks_, rng_, s_.lidar_threads);
    else
      pts = castScan(trunks_, p, lidar_, rng_);
    scan_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++timed_scans_;
    if (timed_scans_ == kFirstScanTimes || timed_scans_ % kScanTimesEvery == 0)
      logScanTime("so far");
    dropReturns(pts, s_.faults, fault_rng_);
    sensor_msgs::PointCloud2 cloud;
    cloud.header.stamp = ros::Time(t);
    cloud.header.frame_id = s_.body_frame;
    cloud.header.seq = ++scans_;
    sensor_msgs::PointCloud2Modifier mod(cloud);
    mod.setPointCloud2FieldsByString(1, "xyz");
    mod.resize(pts.size());
    sensor_msgs::PointCloud2Iterator<float> x(cloud, "x"), y(cloud, "y"), z(cloud, "z");
    for (const Point& q : pts) {
      *x = q[0];
      *y = q[1];
      *z = q[2];
      ++x;
      ++y;
      ++z;
    }
    cloud.height = 1;
    cloud.width = uint32_t(pts.size());
    cloud.is_dense = true;
    if (ack_sub_ && ack_sub_.getNumPublishers() > 0) {
      awaited_stamp_ = t;
      awaiting_ack_ = true;
    }
    scan_pub_.publish(cloud);
  }

  // Wall time the lidar takes per scan (the simulator keeps up at `speed` while that stays well
  // below one scan period over the speed).
  void logScanTime(const char* when) {
    if (timed_scans_ == 0) return;
    ROS_INFO("forest_sim: lidar scan %.2f ms on average %s (%d scans, %s world%s)",
             1000 * scan_seconds_ / timed_scans_, when, timed_scans_, world_name_.c_str(),
             lost_scans_ ? (", " + std::to_string(lost_scans_) + " lost").c_str() : "");
  }

  void publishPath(double t, const Pose& p) {
    geometry_msgs::PoseStamped ps;
    ps.header.stamp = ros::Time(t);
    ps.header.frame_id = s_.world_frame;
    ps.pose.position.x = p.x;
    ps.pose.position.y = p.y;
    ps.pose.position.z = p.z;
    ps.pose.orientation = yawQuaternion(p.yaw);
    flown_.header = ps.header;
    flown_.poses.push_back(ps);
    path_pub_.publish(flown_);
  }

  ros::NodeHandle& pnh_;
  Settings s_;
  WorldSettings w_;
  BodyDynamics dynamics_;
  LidarSpec lidar_;

  // The world: ground-truth trunks, the lidar's world (cylinders when neither cloud is set) and
  // the solid points of the collision check (none for cylinders).
  std::string world_name_;
  std::vector<Trunk> trunks_;
  std::unique_ptr<StandCloud> stand_;
  std::unique_ptr<ScannedCloud> scanned_;
  PointGrid stand_solid_;
  const PointGrid* solid_ = nullptr;
  Terrain terrain_;
  std::vector<Sapling> saplings_;
  std::vector<Branch> branches_;

  std::mt19937 rng_;        // lidar range noise
  std::mt19937 fault_rng_;  // lidar dropouts
  OdometryNoise odom_noise_;

  std::mutex mutex_;  // guards pose_, body_, timeline_, now_, collided_ (tracker vs. the loop)
  Pose pose_;  // the flight stack's pose: x, y in the world, z above the ground under the body
  Body body_;  // the vehicle with inertia (s_.inertia); pose_ is its pose
  Timeline timeline_;
  double now_ = 0;
  bool collided_ = false;

  std::mutex ack_mutex_;
  std::condition_variable ack_cv_;
  double acked_ = -1, awaited_stamp_ = 0;
  bool awaiting_ack_ = false;

  double last_clearance_ = 0;
  double last_point_clearance_ = std::numeric_limits<double>::infinity();
  Pose last_odom_;
  double last_odom_t_ = 0;
  bool have_last_odom_ = false;
  uint32_t scans_ = 0;
  int timed_scans_ = 0, lost_scans_ = 0;
  double scan_seconds_ = 0;
  nav_msgs::Path flown_;

  ros::Publisher odom_pub_, level_pub_, true_odom_pub_, scan_pub_, truth_pub_, clutter_pub_,
      collision_pub_, collision_kind_pub_, clearance_pub_, point_clearance_pub_, trajectory_pub_,
      path_pub_, clock_pub_, vehicle_pub_;
  ros::Subscriber ack_sub_;
  ros::ServiceServer track_srv_;
};

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "forest_sim");
  ros::NodeHandle pnh("~");
  try {
    ForestSim sim(pnh);
    ros::AsyncSpinner spinner(2);
    spinner.start();
    sim.run();
  } catch (const std::exception& e) {
    ROS_FATAL("forest_sim: %s", e.what());
    return 1;
  }
  return 0;
}
