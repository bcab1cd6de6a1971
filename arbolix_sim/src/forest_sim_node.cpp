// forest_sim: plays the vehicle and its flight stack in a simulated forest. It drives ROS time
// (/clock at a speed factor over wall time), serves the trajectory tracker, publishes the
// vehicle's odometry, a 360-degree lidar scan of the trunks, the trunks' ground truth and the
// clearance, and detects collisions between the vehicle and the trunks. The vehicle sits on the
// tracker's set-point, or (inertia) is a body that follows it with bounded speed and acceleration.
#include <arbolix_sim/forest.h>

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
#include <mutex>
#include <sstream>
#include <thread>

using namespace arbolix_sim;

namespace {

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
};

geometry_msgs::Quaternion yawQuaternion(double yaw) {
  geometry_msgs::Quaternion q;
  q.z = std::sin(yaw / 2);
  q.w = std::cos(yaw / 2);
  return q;
}

class ForestSim {
 public:
  explicit ForestSim(ros::NodeHandle& pnh) : pnh_(pnh) {
    pnh.param("speed", s_.speed, s_.speed);
    pnh.param("step", s_.step, s_.step);
    pnh.param("start_time", s_.start_time, s_.start_time);
    pnh.param("odom_rate", s_.odom_rate, s_.odom_rate);
    pnh.param("scan_rate", s_.scan_rate, s_.scan_rate);
    pnh.param("vehicle_radius", s_.vehicle_radius, s_.vehicle_radius);
    pnh.param("yaw_offset", s_.yaw_offset, s_.yaw_offset);
    pnh.param("point_period", s_.point_period, s_.point_period);
    pnh.param("ack_timeout", s_.ack_timeout, s_.ack_timeout);
    pnh.param("inertia", s_.inertia, s_.inertia);
    BodyDynamics body;
    pnh.param("max_speed", body.max_speed, body.max_speed);
    pnh.param("max_acceleration", body.max_acceleration, body.max_acceleration);
    pnh.param("max_yaw_rate", body.max_yaw_rate, body.max_yaw_rate);
    pnh.param("position_gain", body.position_gain, body.position_gain);
    pnh.param("velocity_gain", body.velocity_gain, body.velocity_gain);
    pnh.param("yaw_gain", body.yaw_gain, body.yaw_gain);
    pnh.param("world_frame", s_.world_frame, s_.world_frame);
    pnh.param("body_frame", s_.body_frame, s_.body_frame);
    pnh.param("truth_height", s_.truth_height, s_.truth_height);
    pnh.param("lidar/beams", lidar_.beams, lidar_.beams);
    pnh.param("lidar/fov_min", lidar_.fov_min, lidar_.fov_min);
    pnh.param("lidar/fov_max", lidar_.fov_max, lidar_.fov_max);
    pnh.param("lidar/step", lidar_.step, lidar_.step);
    pnh.param("lidar/range", lidar_.range, lidar_.range);
    pnh.param("lidar/noise", lidar_.noise, lidar_.noise);
    pnh.param("lidar/ground", lidar_.ground, lidar_.ground);
    pnh.param("start/x", pose_.x, 1.0);
    pnh.param("start/y", pose_.y, 10.0);
    pnh.param("start/z", pose_.z, 1.5);
    pnh.param("start/yaw", pose_.yaw, 0.0);
    timeline_ = Timeline(s_.start_time, pose_, {}, s_.point_period);
    if (s_.inertia) {
      body_ = Body(pose_, body);
      ROS_INFO("forest_sim: vehicle with inertia, at most %.2f m/s, %.2f m/s^2, %.2f rad/s",
               body.max_speed, body.max_acceleration, body.max_yaw_rate);
    }
    int noise_seed = 1;
    pnh.param("seed", noise_seed, noise_seed);
    rng_.seed(std::uint32_t(noise_seed) * 7919u + 1u);
    buildWorld();

    odom_pub_ = pnh.advertise<nav_msgs::Odometry>("odom", 10);
    level_pub_ = pnh.advertise<nav_msgs::Odometry>("level_odom", 10);
    scan_pub_ = pnh.advertise<sensor_msgs::PointCloud2>("scan", 2);
    truth_pub_ = pnh.advertise<visualization_msgs::MarkerArray>("trunks", 1, true);
    vehicle_pub_ = pnh.advertise<visualization_msgs::Marker>("vehicle", 1, true);
    collision_pub_ = pnh.advertise<std_msgs::String>("collision", 1, true);
    clearance_pub_ = pnh.advertise<std_msgs::Float64>("clearance", 10);
    trajectory_pub_ = pnh.advertise<nav_msgs::Path>("trajectory", 10);
    path_pub_ = pnh.advertise<nav_msgs::Path>("path", 1, true);
    clock_pub_ = ros::NodeHandle().advertise<rosgraph_msgs::Clock>("/clock", 10);
    std::string ack_topic;
    pnh.param<std::string>("ack_topic", ack_topic, "");
    if (!ack_topic.empty())
      ack_sub_ = ros::NodeHandle().subscribe(ack_topic, 10, &ForestSim::onAck, this);
    track_srv_ = pnh.advertiseService("track", &ForestSim::onTrack, this);
    publishTruth();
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
          pose_ = timeline_.at(t);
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
  }

 private:
  void buildWorld() {
    Area area;
    pnh_.param("area/x_min", area.x_min, area.x_min);
    pnh_.param("area/x_max", area.x_max, area.x_max);
    pnh_.param("area/y_min", area.y_min, area.y_min);
    pnh_.param("area/y_max", area.y_max, area.y_max);
    double trunk_height = 18;
    pnh_.param("trunk_height", trunk_height, trunk_height);
    std::string stand_cloud, trunk_table;
    pnh_.param<std::string>("stand_cloud", stand_cloud, "");
    pnh_.param<std::string>("trunk_table", trunk_table, "");
    // Distance between the copies of the plot (default 10 m: edge to edge for a 10 m plot).
    TilePitch pitch;
    pnh_.param("stand_pitch/x", pitch.x, pitch.x);
    pnh_.param("stand_pitch/y", pitch.y, pitch.y);
    if (!(pitch.x > 0.5 && pitch.y > 0.5))
      throw std::runtime_error("stand_pitch must be more than 0.5 m along x and y");
    std::vector<Trunk> plot_trunks;  // the table of the plot scan, in the plot's coordinates
    if (!trunk_table.empty()) {
      std::ifstream in(trunk_table);
      if (!in) throw std::runtime_error("cannot open trunk table " + trunk_table);
      trunks_ = readTrunkTable(in, trunk_height);
      if (!stand_cloud.empty()) {
        plot_trunks = trunks_;
        trunks_ = tileTrunks(plot_trunks, pitch, area);
      }
    } else {
      ForestLayout layout;
      int seed = 1;
      pnh_.param("seed", seed, seed);
      layout.seed = std::uint32_t(seed);
      pnh_.param("density", layout.density, layout.density);
      pnh_.param("min_spacing", layout.min_spacing, layout.min_spacing);
      pnh_.param("mean_diameter", layout.mean_diameter, layout.mean_diameter);
      layout.area = area;
      layout.height = trunk_height;
      double gx = 0, gy = 0;
      pnh_.param("goal/x", gx, 29.0);
      pnh_.param("goal/y", gy, 10.0);
      layout.keep_clear = {{pose_.x, pose_.y}, {gx, gy}};
      trunks_ = generateForest(layout);
    }
    if (!stand_cloud.empty()) {
      std::vector<Point> plot = readAsciiPcd(stand_cloud);
      levelGround(plot);
      if (!plot_trunks.empty()) {
        const std::vector<Point> bark = completeCutStems(plot, plot_trunks);
        plot.insert(plot.end(), bark.begin(), bark.end());
      }
      stand_ = std::make_unique<StandCloud>(plot, pitch, area);
      ROS_INFO(
          "forest_sim: real stand %s tiled over the area (pitch %.2f m x %.2f m), %zu points, "
          "%zu trunks",
          stand_cloud.c_str(), pitch.x, pitch.y, stand_->size(), trunks_.size());
    } else {
      ROS_INFO("forest_sim: %zu trunks", trunks_.size());
    }
    const double c = clearance(trunks_, pose_, s_.vehicle_radius);
    if (c < 0.5) ROS_WARN("forest_sim: the start is only %.2f m clear of a trunk", c);
  }

  void publishTruth() {
    visualization_msgs::MarkerArray arr;
    for (std::size_t i = 0; i < trunks_.size(); ++i) {
      visualization_msgs::Marker m;
      m.header.frame_id = s_.world_frame;
      m.header.stamp = ros::Time(s_.start_time);
      m.ns = "truth";
      m.id = int(i);
      m.type = visualization_msgs::Marker::CYLINDER;
      m.pose.position.x = trunks_[i].x;
      m.pose.position.y = trunks_[i].y;
      const double h =
          s_.truth_height > 0 ? std::min(s_.truth_height, trunks_[i].height) : trunks_[i].height;
      m.pose.position.z = h / 2;
      m.pose.orientation.w = 1;
      m.scale.x = m.scale.y = trunks_[i].diameter;
      m.scale.z = h;
      m.color.r = 0.55f;
      m.color.g = 0.35f;
      m.color.b = 0.2f;
      m.color.a = 1.0f;
      arr.markers.push_back(m);
    }
    truth_pub_.publish(arr);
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

  void checkCollision(double t, const Pose& p) {
    int nearest = -1;
    last_clearance_ = clearance(trunks_, p, s_.vehicle_radius, &nearest);
    if (last_clearance_ >= 0 || nearest < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (collided_) return;
    collided_ = true;
    const Trunk& tr = trunks_[nearest];
    std::ostringstream text;
    text.precision(3);
    text << "collision at t=" << t << " s: vehicle at (" << p.x << ", " << p.y << ") touches trunk "
         << nearest << " at (" << tr.x << ", " << tr.y << "), diameter " << tr.diameter;
    std_msgs::String msg;
    msg.data = text.str();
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
    if (have_last_odom_ && t > last_odom_t_) {
      const double dt = t - last_odom_t_;
      const double vx = (p.x - last_odom_.x) / dt, vy = (p.y - last_odom_.y) / dt;
      // Twist in the body frame, as flight stacks report it.
      o.twist.twist.linear.x = std::cos(p.yaw) * vx + std::sin(p.yaw) * vy;
      o.twist.twist.linear.y = -std::sin(p.yaw) * vx + std::cos(p.yaw) * vy;
      o.twist.twist.linear.z = (p.z - last_odom_.z) / dt;
      o.twist.twist.angular.z = wrapAngle(p.yaw - last_odom_.yaw) / dt;
    }
    last_odom_ = p;
    last_odom_t_ = t;
    have_last_odom_ = true;
    odom_pub_.publish(o);
    o.pose.pose.orientation = yawQuaternion(0);
    level_pub_.publish(o);
    std_msgs::Float64 c;
    c.data = last_clearance_;
    clearance_pub_.publish(c);
  }

  void publishScan(double t, const Pose& p) {
    const std::vector<Point> pts =
        stand_ ? stand_->scan(p, lidar_, trunks_, rng_) : castScan(trunks_, p, lidar_, rng_);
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
  LidarSpec lidar_;
  std::vector<Trunk> trunks_;
  std::unique_ptr<StandCloud> stand_;
  std::mt19937 rng_;

  std::mutex mutex_;  // guards pose_, body_, timeline_, now_, collided_ (tracker vs. the loop)
  Pose pose_;
  Body body_;  // the vehicle with inertia (s_.inertia); pose_ is its pose
  Timeline timeline_;
  double now_ = 0;
  bool collided_ = false;

  std::mutex ack_mutex_;
  std::condition_variable ack_cv_;
  double acked_ = -1, awaited_stamp_ = 0;
  bool awaiting_ack_ = false;

  double last_clearance_ = 0;
  Pose last_odom_;
  double last_odom_t_ = 0;
  bool have_last_odom_ = false;
  uint32_t scans_ = 0;
  nav_msgs::Path flown_;

  ros::Publisher odom_pub_, level_pub_, scan_pub_, truth_pub_, collision_pub_, clearance_pub_,
      trajectory_pub_, path_pub_, clock_pub_, vehicle_pub_;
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
