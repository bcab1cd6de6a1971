// arbolix::TrunkDetector: the ROS adapter of the trunk detector core. It reads the parameters,
// looks the sensor's attitude and the vehicle's position up through tf at each scan's stamp, hands
// the scan to the core it owns and publishes the trunk markers. Malformed clouds, missing
// transforms and empty scans give a throttled warning and no markers. Shortly after start-up it
// checks once that the frames it depends on are connected to the world frame on tf, and names
// each one that is not. When ROS time goes back, or the tf data is so far ahead of a scan and of
// the clock that the tf buffer refuses every current transform, it starts its tf buffer and its
// timers afresh.
#include <arbolix/elapsed_seconds.h>
#include <arbolix/trunk_detector/cloud.h>
#include <arbolix/trunk_detector/detector.h>

#include <nodelet/nodelet.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Time.h>
#include <tf2_msgs/TF2Error.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>
#include <visualization_msgs/MarkerArray.h>
#include <pluginlib/class_list_macros.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The two globals that libstemfit reads, defined once per process by the library that holds the
// detector. Every detector in the process shares them; the core sets them under one lock for
// each call.
std::string reconstruction_frame = "base_level";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace arbolix {

namespace {

constexpr double kWarnPeriod = 5.0;       // s of ROS time between two warnings of one kind
constexpr double kTransformPoll = 0.005;  // wall s between two looks for a missing transform
constexpr double kRateSlack = 1e-3;       // s; a scan this much early for fit_rate still counts
constexpr double kMaxTransformTimeout = 60.0;  // wall s; longer waits would stall the queue
constexpr double kTfCheckDelay = 5.0;          // wall s after the first cloud before the tf check
constexpr double kNoCloudDelays = 2.0;  // without a cloud, the check comes this many delays in
constexpr double kTfCheckTick = 0.25;   // wall s between two looks at the check's deadlines

constexpr double kClockBackTolerance = 0.1;  // s; ROS time this much earlier has gone back
constexpr double kClockWatchPeriod = 0.05;   // wall s between two looks at ROS time
constexpr double kResetWarnPeriod = 5.0;     // wall s between two warnings about resets
constexpr int kMaxTreeDepth = 64;            // frames walked up from one frame on tf

bool finite(const geometry_msgs::Transform& t) {
  return std::isfinite(t.translation.x) && std::isfinite(t.translation.y) &&
         std::isfinite(t.translation.z) && std::isfinite(t.rotation.x) &&
         std::isfinite(t.rotation.y) && std::isfinite(t.rotation.z) && std::isfinite(t.rotation.w);
}

}  // namespace

class TrunkDetector : public nodelet::Nodelet {
 private:
  void onInit() override {
    ros::NodeHandle& pnh = getPrivateNodeHandle();
    DetectorSettings s;
    pnh.param<std::string>("world_frame", world_frame_, "odom");
    pnh.param<std::string>("base_frame", base_frame_, "base_link");
    pnh.param<std::string>("marker_frame", s.marker_frame, s.marker_frame);
    std::string ground = "parameter";
    pnh.param<std::string>("ground", ground, ground);
    if (!parseGroundSource(ground, &s.ground.source))
      NODELET_ERROR("ground must be \"parameter\" or \"scan\", not \"%s\"; using parameter",
                    ground.c_str());
    pnh.param("ground_z", s.ground.ground_z, s.ground.ground_z);
    pnh.param("ground_radius", s.ground.radius, s.ground.radius);
    pnh.param("ground_quantile", s.ground.quantile, s.ground.quantile);
    pnh.param("ground_min_points", s.ground.min_points, s.ground.min_points);
    pnh.param("min_range", s.band.min_range, s.band.min_range);
    pnh.param("max_range", s.band.max_range, s.band.max_range);
    pnh.param("min_height", s.band.min_height, s.band.min_height);
    pnh.param("max_height", s.band.max_height, s.band.max_height);
    pnh.param("cluster_tolerance", s.cluster.cluster_tolerance, s.cluster.cluster_tolerance);
    pnh.param("min_size", s.cluster.min_size, s.cluster.min_size);
    pnh.param("max_size", s.cluster.max_size, s.cluster.max_size);
    pnh.param("max_points", s.max_points, s.max_points);
    pnh.param("clutter_cell", s.clutter.cell, s.clutter.cell);
    pnh.param("clutter_min_points", s.clutter.min_points, s.clutter.min_points);
    pnh.param("clutter_trunk_margin", s.clutter.trunk_margin, s.clutter.trunk_margin);
    std::string diameter = "width";
    pnh.param<std::string>("diameter", diameter, diameter);
    if (!parseDiameterRule(diameter, &s.diameter))
      NODELET_ERROR("diameter must be \"width\" or \"circle\", not \"%s\"; using width",
                    diameter.c_str());
    pnh.param("cluster_heights", s.cluster_heights, s.cluster_heights);
    pnh.param("fit_rate", fit_rate_, fit_rate_);
    pnh.param("transform_timeout", transform_timeout_, transform_timeout_);
    pnh.param("tf_check_delay", tf_check_delay_, tf_check_delay_);
    checkSettings(&s);
    core_.reset(new TrunkDetectorCore(s));

    tf_listener_.reset(new tf2_ros::TransformListener(tf_buffer_, getNodeHandle()));
    trunk_pub_ = pnh.advertise<visualization_msgs::MarkerArray>("trunks", 1);
    std::string ack_topic;
    pnh.param<std::string>("ack_topic", ack_topic, "");
    if (!ack_topic.empty()) {
      // "~name" is private to this detector; other names resolve in its namespace.
      ack_pub_ = ack_topic[0] == '~' ? pnh.advertise<std_msgs::Time>(ack_topic.substr(1), 10)
                                     : getNodeHandle().advertise<std_msgs::Time>(ack_topic, 10);
    }
    points_sub_ = pnh.subscribe("points", 1, &TrunkDetector::onPoints, this);
    last_now_ = ros::Time::now();
    clock_timer_ = getNodeHandle().createWallTimer(
        ros::WallDuration(kClockWatchPeriod), [this](const ros::WallTimerEvent&) { watchClock(); });
    marker_frame_ = s.marker_frame;
    if (tf_check_delay_ > 0) {
      tf_check_start_ = ros::WallTime::now();
      tf_check_running_ = true;
      tf_check_timer_ = getNodeHandle().createWallTimer(ros::WallDuration(kTfCheckTick),
                                                        &TrunkDetector::onTfCheck, this);
    }
    NODELET_INFO(
        "trunk_detector: trunks in %s (world %s, vehicle %s) within %.1f-%.1f m, band %.1f-%.1f m "
        "above the ground (%s), clusters %.2f m, %d-%d points, diameters by %s, at most %.1f "
        "fits/s, clutter cells %s",
        s.marker_frame.c_str(), world_frame_.c_str(), base_frame_.c_str(), s.band.min_range,
        s.band.max_range, s.band.min_height, s.band.max_height,
        s.ground.source == GroundSource::scan ? "from the scan" : "parameter ground_z",
        s.cluster.cluster_tolerance, s.cluster.min_size, s.cluster.max_size,
        diameterRuleName(s.diameter).c_str(), fit_rate_, clutterText(s.clutter).c_str());
  }

  static std::string clutterText(const ClutterSettings& c) {
    if (!(c.cell > 0)) return "off";
    char text[96];
    std::snprintf(text, sizeof text, "%.2f m (at least %d points, %.2f m outside the trunks)",
                  c.cell, c.min_points, c.trunk_margin);
    return text;
  }

  // Values that would make every scan fail are refused with an error; the defaults are used.
  void checkSettings(DetectorSettings* s) {
    const DetectorSettings d;
    if (!(s->band.min_range >= 0 && s->band.min_range <= s->band.max_range)) {
      NODELET_ERROR("need 0 <= min_range <= max_range; using %.1f and %.1f", d.band.min_range,
                    d.band.max_range);
      s->band.min_range = d.band.min_range;
      s->band.max_range = d.band.max_range;
    }
    if (!(s->band.min_height <= s->band.max_height)) {
      NODELET_ERROR("need min_height <= max_height; using %.1f and %.1f", d.band.min_height,
                    d.band.max_height);
      s->band.min_height = d.band.min_height;
      s->band.max_height = d.band.max_height;
    }
    if (!(s->cluster.cluster_tolerance > 0) || s->cluster.min_size < 1 ||
        s->cluster.max_size < s->cluster.min_size) {
      NODELET_ERROR(
          "need cluster_tolerance > 0 and 1 <= min_size <= max_size; using %.2f, %d and %d",
          d.cluster.cluster_tolerance, d.cluster.min_size, d.cluster.max_size);
      s->cluster = d.cluster;
    }
    if (s->max_points < 0) {
      NODELET_ERROR("max_points must not be negative; using %d", d.max_points);
      s->max_points = d.max_points;
    }
    if (!(s->clutter.cell >= 0 && std::isfinite(s->clutter.cell)) || s->clutter.min_points < 1 ||
        !(s->clutter.trunk_margin >= 0 && std::isfinite(s->clutter.trunk_margin))) {
      NODELET_ERROR(
          "need a finite clutter_cell >= 0, clutter_min_points >= 1 and a finite "
          "clutter_trunk_margin >= 0; using %.2f, %d and %.2f (no clutter markers)",
          d.clutter.cell, d.clutter.min_points, d.clutter.trunk_margin);
      s->clutter = d.clutter;
    }
    if (!std::isfinite(s->ground.ground_z)) {
      NODELET_ERROR("ground_z must be finite; using %.1f", d.ground.ground_z);
      s->ground.ground_z = d.ground.ground_z;
    }
    if (!(transform_timeout_ >= 0 && transform_timeout_ <= kMaxTransformTimeout)) {
      NODELET_ERROR("need 0 <= transform_timeout <= %.0f s; using 0.2 s", kMaxTransformTimeout);
      transform_timeout_ = 0.2;
    }
    if (!(tf_check_delay_ >= 0 && std::isfinite(tf_check_delay_))) {
      NODELET_ERROR("tf_check_delay must be finite and not negative; using %.0f s", kTfCheckDelay);
      tf_check_delay_ = kTfCheckDelay;
    }
  }

  void onPoints(const sensor_msgs::PointCloud2ConstPtr& msg) {
    watchClock();
    if (tf_check_running_) {
      if (!have_cloud_) first_cloud_ = ros::WallTime::now();
      have_cloud_ = true;
      if (!msg->header.frame_id.empty()) cloud_frame_ = msg->header.frame_id;
    }
    handle(*msg);
    if (ack_pub_) {
      std_msgs::Time done;
      done.data = msg->header.stamp;
      ack_pub_.publish(done);
    }
  }

  void handle(const sensor_msgs::PointCloud2& msg) {
    if (fit_rate_ > 0 && have_fit_) {
      // A stamp earlier than the last fit (a bag played again, a clock reset) starts afresh.
      const double since = elapsedSeconds(last_fit_, msg.header.stamp);
      if (since >= 0 && since < 1.0 / fit_rate_ - kRateSlack) return;
    }
    const CloudCheck check = checkCloud(msg);
    if (check.fault == CloudFault::empty) {
      warn("empty", "empty cloud from frame \"" + msg.header.frame_id + "\": no trunks");
      return;
    }
    if (!check.ok()) {
      warn("malformed " + std::to_string(int(check.fault)),
           "malformed cloud from frame \"" + msg.header.frame_id + "\": " + check.text +
               "; no trunks");
      return;
    }
    SensorPose pose;
    std::string why;
    if (!lookupPose(msg.header, &pose, &why)) {
      if (tfDataOutOfReach(msg.header)) return;
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%u.%09u", msg.header.stamp.sec, msg.header.stamp.nsec);
      warn("pose", "no pose for the cloud from frame \"" + msg.header.frame_id + "\" at " + stamp +
                       ": " + why + "; no trunks");
      return;
    }
    Detection d;
    try {
      d = core_->detect(msg, pose, msg.header.stamp);
    } catch (const std::exception& e) {
      // Out of memory in the clustering, or a fault of a library below: this scan is lost, the
      // node goes on with the next.
      have_fit_ = true;
      last_fit_ = msg.header.stamp;
      warn("fit", std::string("trunk fit failed: ") + e.what() + "; no trunks");
      return;
    }
    if (d.outcome == Detection::Outcome::no_finite_points) {
      warn("not finite",
           "cloud from frame \"" + msg.header.frame_id + "\" has no finite point: no trunks");
      return;
    }
    have_fit_ = true;
    last_fit_ = msg.header.stamp;
    const int max_points = core_->settings().max_points;
    char text[160];
    if (d.outcome == Detection::Outcome::too_many_points) {
      std::snprintf(text, sizeof text,
                    "%zu returns in the band, %zu after thinning, above max_points %d: scan "
                    "dropped, no trunks",
                    d.band_points, d.fitted_points, max_points);
      warn("dropped", text);
      return;
    }
    if (max_points > 0 && d.band_points > size_t(max_points)) {
      std::snprintf(text, sizeof text, "%zu returns in the band, thinned to %zu (max_points %d)",
                    d.band_points, d.fitted_points, max_points);
      warn("thinned", text);
    }
    trunk_pub_.publish(d.message);
  }

  // A warning at most once per kWarnPeriod of ROS time for each kind of fault, so that one kind
  // cannot hide another.
  void warn(const std::string& kind, const std::string& text) {
    const ros::Time now = ros::Time::now();
    auto it = last_warning_.find(kind);
    if (it != last_warning_.end() && std::fabs(elapsedSeconds(it->second, now)) < kWarnPeriod)
      return;
    last_warning_[kind] = now;
    NODELET_WARN("%s", text.c_str());
  }

  // ROS time that goes back (a bag played again, a simulation restarted) leaves the tf buffer
  // holding transforms from the later time, and the rate limit and the warnings timed from it.
  // Seen at each cloud and on a wall timer, so that the buffer is cleared soon after the jump.
  void watchClock() {
    const ros::Time now = ros::Time::now();
    const ros::Time last = last_now_;
    last_now_ = now;
    if (now.toSec() >= last.toSec() - kClockBackTolerance) return;
    char text[128];
    std::snprintf(text, sizeof text, "ROS time went back from %.3f to %.3f", last.toSec(),
                  now.toSec());
    resetTime(text);
  }

  // tf2 keeps the newest transform of each frame and refuses any transform more than the cache
  // length older (TF_OLD_DATA), pruning the older ones it held. A single transform stamped far
  // ahead of the clock, from any broadcaster, so shuts this detector's buffer to every current
  // transform until the clock catches up with it. After a failed lookup: when the newest tf data
  // on the way from the cloud's frame or the vehicle's frame up their trees is more than the
  // cache length ahead both of the cloud's stamp and of ROS time, the buffer is started afresh
  // (this scan gets no pose; the next ones do once current transforms are in). Returns whether
  // it was.
  bool tfDataOutOfReach(const std_msgs::Header& header) {
    const double reach = tf_buffer_.getCacheLength().toSec();
    const ros::Time newest = std::max(newestOnTree(header.frame_id), newestOnTree(base_frame_));
    const ros::Time now = ros::Time::now();
    if (!(newest.toSec() > header.stamp.toSec() + reach && newest.toSec() > now.toSec() + reach))
      return false;
    char text[192];
    std::snprintf(text, sizeof text,
                  "tf data stamped %.3f is more than %.0f s ahead of the cloud at %.3f and of ROS "
                  "time %.3f, so the tf buffer refuses current transforms",
                  newest.toSec(), reach, header.stamp.toSec(), now.toSec());
    resetTime(text);
    return true;
  }

  // Newest stamp of the transforms from frame up to the root of its tree on tf; static transforms
  // have none. Zero when there is no such transform.
  ros::Time newestOnTree(const std::string& frame) {
    ros::Time newest;
    std::string child = frame, parent;
    for (int depth = 0; depth < kMaxTreeDepth && tf_buffer_._getParent(child, ros::Time(), parent);
         ++depth) {
      ros::Time latest;
      if (tf_buffer_._getLatestCommonTime(tf_buffer_._lookupFrameNumber(parent),
                                          tf_buffer_._lookupFrameNumber(child), latest,
                                          nullptr) == tf2_msgs::TF2Error::NO_ERROR &&
          latest > newest)
        newest = latest;
      child = parent;
    }
    return newest;
  }

  // Clears the tf buffer (static transforms stay: tf2 keeps them through a clear), the rate
  // limit and the warning timers, with one warning saying why; further resets within
  // kResetWarnPeriod of wall time warn no more.
  void resetTime(const std::string& why) {
    tf_buffer_.clear();
    have_fit_ = false;
    last_warning_.clear();
    const ros::WallTime now = ros::WallTime::now();
    if (!reset_warned_ || (now - last_reset_warning_).toSec() >= kResetWarnPeriod) {
      reset_warned_ = true;
      last_reset_warning_ = now;
      NODELET_WARN("%s: tf buffer and timers reset", why.c_str());
    }
  }

  // The start-up tf check, on the timer (the same single-threaded queue as the clouds). The
  // vehicle's and the markers' frames are checked tf_check_delay after the first cloud, or
  // kNoCloudDelays times that after start when no cloud has come (with one warning about it);
  // the clouds' frame tf_check_delay after the first cloud. Then the timer stops. Each check is
  // a look at the latest tf data, never a wait.
  void onTfCheck(const ros::WallTimerEvent&) {
    const ros::WallTime now = ros::WallTime::now();
    const bool after_cloud = have_cloud_ && (now - first_cloud_).toSec() >= tf_check_delay_;
    const bool after_start = (now - tf_check_start_).toSec() >= kNoCloudDelays * tf_check_delay_;
    if (!vehicle_checked_ && (after_cloud || after_start)) {
      if (!have_cloud_)
        NODELET_WARN(
            "No cloud has arrived on %s in the %.3g s since start: no trunks until one does (is "
            "~points remapped to the lidar's topic?)",
            points_sub_.getTopic().c_str(), kNoCloudDelays * tf_check_delay_);
      checkFrame(base_frame_, "~base_frame, the vehicle", "no scan gets trunks",
                 "frame_relay broadcasts it from the odometry, unless the flight stack does.");
      checkFrame(marker_frame_, "~marker_frame, the frame of the trunk markers",
                 "a viewer cannot place the markers",
                 "frame_relay's ~level_frame broadcasts it from the odometry.");
      vehicle_checked_ = true;
    }
    if (!after_cloud) return;
    // Clouds without a frame_id have a warning of their own with every scan.
    if (!cloud_frame_.empty())
      checkFrame(cloud_frame_, "the lidar's frame, from the clouds on " + points_sub_.getTopic(),
                 "no scan gets trunks",
                 "A static transform of the lidar's mounting below " + base_frame_ +
                     " usually gives it (static_transform_publisher).");
    tf_check_timer_.stop();
    tf_check_running_ = false;
    if (tf_frames_named_ == 0) {
      std::string frames;
      for (const std::string& f : tf_frames_checked_) frames += (frames.empty() ? "" : ", ") + f;
      NODELET_INFO("tf check: frames %s are connected to %s", frames.c_str(), world_frame_.c_str());
    }
  }

  // One warning if frame is not connected to world_frame on tf. source says where the name comes
  // from and what the frame is, effect what fails without it, publisher who usually gives it. A
  // frame is looked at only once, whatever its roles; the world frame itself is not.
  void checkFrame(const std::string& frame, const std::string& source, const std::string& effect,
                  const std::string& publisher) {
    if (frame == world_frame_ || !tf_frames_checked_.insert(frame).second) return;
    if (tf_buffer_.canTransform(world_frame_, frame, ros::Time(0), nullptr)) return;
    ++tf_frames_named_;
    std::string where = tf_buffer_._frameExists(frame) ? "is on tf but not connected to "
                                                       : "is not on tf: it is not connected to ";
    where += world_frame_;
    if (!tf_buffer_._frameExists(world_frame_)) where += ", which is not on tf either";
    NODELET_WARN("Frame %s (%s) %s, so %s. %s", frame.c_str(), source.c_str(), where.c_str(),
                 effect.c_str(), publisher.c_str());
  }

  // The sensor's attitude and offset against the vehicle, and the vehicle's height, at the stamp.
  // Waits up to transform_timeout (wall time: the clock may stand still for the scan) for tf.
  bool lookupPose(const std_msgs::Header& header, SensorPose* pose, std::string* why) {
    if (header.frame_id.empty()) {
      *why = "the cloud has no frame_id";
      return false;
    }
    const ros::WallTime until = ros::WallTime::now() + ros::WallDuration(transform_timeout_);
    // Without an error string, tf2 builds no message (whose arithmetic throws for far stamps).
    while (!(tf_buffer_.canTransform(world_frame_, header.frame_id, header.stamp, nullptr) &&
             tf_buffer_.canTransform(world_frame_, base_frame_, header.stamp, nullptr)) &&
           ros::WallTime::now() < until && ros::ok())
      ros::WallDuration(kTransformPoll).sleep();
    geometry_msgs::TransformStamped sensor, base;
    try {
      sensor = tf_buffer_.lookupTransform(world_frame_, header.frame_id, header.stamp);
      base = header.frame_id == base_frame_
                 ? sensor
                 : tf_buffer_.lookupTransform(world_frame_, base_frame_, header.stamp);
    } catch (const std::exception& e) {
      *why = e.what();
      return false;
    }
    if (!finite(sensor.transform) || !finite(base.transform)) {
      *why = "the transform is not finite";
      return false;
    }
    const auto& r = sensor.transform.rotation;
    Eigen::Quaternionf q(float(r.w), float(r.x), float(r.y), float(r.z));
    if (!(q.norm() > 1e-6f)) {
      *why = "the transform's rotation is zero";
      return false;
    }
    q.normalize();
    pose->attitude = q;
    const auto& ts = sensor.transform.translation;
    const auto& tb = base.transform.translation;
    pose->offset = Eigen::Vector3f(float(ts.x - tb.x), float(ts.y - tb.y), float(ts.z - tb.z));
    pose->base_z = tb.z;
    return true;
  }

  std::unique_ptr<TrunkDetectorCore> core_;
  std::string world_frame_, base_frame_, marker_frame_;
  double fit_rate_ = 2.0;                  // Hz, most trunk fits per second (0: every scan)
  double transform_timeout_ = 0.2;         // wall s to wait for tf at a scan's stamp
  double tf_check_delay_ = kTfCheckDelay;  // wall s; 0: no start-up tf check
  bool have_fit_ = false;
  ros::Time last_fit_;
  tf2_ros::Buffer tf_buffer_;
  std::unique_ptr<tf2_ros::TransformListener> tf_listener_;
  ros::Publisher trunk_pub_, ack_pub_;
  ros::Subscriber points_sub_;
  std::map<std::string, ros::Time> last_warning_;
  // Time going back: the last ROS time seen, the wall timer that looks at it, and the last reset
  // warning.
  ros::Time last_now_;
  ros::WallTimer clock_timer_;
  bool reset_warned_ = false;
  ros::WallTime last_reset_warning_;
  // The start-up tf check's state; the timer runs until the check is done.
  ros::WallTimer tf_check_timer_;
  bool tf_check_running_ = false;
  ros::WallTime tf_check_start_, first_cloud_;
  bool have_cloud_ = false;
  bool vehicle_checked_ = false;
  std::string cloud_frame_;                  // frame_id of the latest cloud that had one
  std::set<std::string> tf_frames_checked_;  // in name order
  int tf_frames_named_ = 0;
};

}  // namespace arbolix

PLUGINLIB_EXPORT_CLASS(arbolix::TrunkDetector, nodelet::Nodelet)
