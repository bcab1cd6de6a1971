// arbolix::TrunkMap: the ROS adapter of the trunk map core. It moves each array of the trunk
// detector's cylinder markers into the world frame through tf at the markers' stamp, hands the
// fits of that scan to the core it owns, publishes the confirmed trunks as cylinders in the world
// frame at a modest rate, and writes them as a CSV on ~save and when it is unloaded. With
// ~fits_output set it also writes every fit it hands the core, so that a flight's map can be built
// again offline with other settings (trunk_map_replay).
#include <arbolix/trunk_map/trunk_map.h>

#include <nodelet/nodelet.h>
#include <ros/ros.h>
#include <std_srvs/Trigger.h>
#include <tf2/LinearMath/Quaternion.h>
#include <tf2/LinearMath/Vector3.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>
#include <visualization_msgs/MarkerArray.h>
#include <pluginlib/class_list_macros.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace arbolix {

namespace {

constexpr double kWarnPeriod = 5.0;           // s of ROS time between two warnings of one kind
constexpr double kMaxTransformTimeout = 5.0;  // wall s; longer waits would stall the queue

}  // namespace

// Adapter between ROS and trunk_map::TrunkMap, a different class of the same short name. onInit
// checks the settings and builds the core; afterwards onTrunks feeds it, while onPublish and save
// read it through confirmed(). Each of the three takes mutex_ around its use of the core.
class TrunkMap : public nodelet::Nodelet {
 public:
  ~TrunkMap() override {
    // Unloaded or the manager is shutting down: the map is kept if there is a place for it. The
    // note goes to standard output (ROS logging may be gone by now), a failure to standard error.
    std::string message;
    // core_ stays null until onInit has built it, so an instance destroyed before that has no map
    // to save.
    if (!output_.empty() && core_) {
      const bool saved = save(&message);
      std::fprintf(saved ? stdout : stderr, "trunk_map: %s\n", message.c_str());
      std::fflush(saved ? stdout : stderr);
    }
  }

 private:
  void onInit() override {
    ros::NodeHandle& pnh = getPrivateNodeHandle();
    trunk_map::MapSettings s;
    pnh.param<std::string>("world_frame", world_frame_, "odom");
    // Each setting is passed as its own default, so a parameter that is not set leaves the value
    // MapSettings starts with.
    pnh.param("gate", s.gate, s.gate);
    pnh.param("min_scans", s.min_scans, s.min_scans);
    pnh.param("max_fits", s.max_fits, s.max_fits);
    pnh.param("spacing", s.spacing, s.spacing);
    pnh.param("max_diameter", s.max_diameter, s.max_diameter);
    pnh.param("diameter_quantile", s.diameter_quantile, s.diameter_quantile);
    pnh.param("diameter_trim_low", s.diameter_trim_low, s.diameter_trim_low);
    pnh.param("diameter_trim_high", s.diameter_trim_high, s.diameter_trim_high);
    pnh.param("max_aspect", s.max_aspect, s.max_aspect);
    pnh.param("max_bottom_gap", s.max_bottom_gap, s.max_bottom_gap);
    pnh.param("min_seen_share", s.min_seen_share, s.min_seen_share);
    pnh.param("max_spread", s.max_spread, s.max_spread);
    pnh.param("publish_rate", publish_rate_, publish_rate_);
    pnh.param("transform_timeout", transform_timeout_, transform_timeout_);
    pnh.param<std::string>("output", output_, "");
    std::string fits_output;
    pnh.param<std::string>("fits_output", fits_output, "");
    // An untouched set of defaults, the source of the fallback values below. The floating-point
    // checks are written as !(valid range) because every comparison with NaN is false, so a NaN
    // parameter is replaced too.
    const trunk_map::MapSettings d;
    if (!(s.gate > 0 && std::isfinite(s.gate))) {
      NODELET_ERROR("gate must be a positive length; using %.2f m", d.gate);
      s.gate = d.gate;
    }
    // The two are replaced together, even when just one of them is out of range.
    if (s.min_scans < 1 || s.max_fits < 1) {
      NODELET_ERROR("min_scans and max_fits must be at least 1; using %d and %d", d.min_scans,
                    d.max_fits);
      s.min_scans = d.min_scans;
      s.max_fits = d.max_fits;
    }
    // Spacing is in mean diameters, not metres: with spacing 2, trunks of 0.3 m and 0.5 m must
    // stand 2 * 0.5 * (0.3 + 0.5) = 0.8 m apart, or confirmed() keeps just the one seen in more
    // scans.
    if (!(s.spacing >= 0 && std::isfinite(s.spacing))) {
      NODELET_ERROR("spacing must be 0 (off) or positive; using 0");
      s.spacing = d.spacing;
    }
    if (!(s.max_diameter >= 0 && std::isfinite(s.max_diameter))) {
      NODELET_ERROR("max_diameter must be 0 (none) or positive; using 0");
      s.max_diameter = d.max_diameter;
    }
    if (!(s.max_bottom_gap >= 0 && std::isfinite(s.max_bottom_gap))) {
      NODELET_ERROR("max_bottom_gap must be 0 (off) or positive; using 0");
      s.max_bottom_gap = d.max_bottom_gap;
    }
    // The share is taken over the scans from a trunk's first to its last, both included: first
    // seen in scan 10 and last in scan 29 makes 20 scans, so a share of 0.5 asks for at least 10
    // sightings.
    if (!(s.min_seen_share >= 0 && s.min_seen_share <= 1)) {
      NODELET_ERROR("min_seen_share must lie in [0, 1]; using 0 (any share)");
      s.min_seen_share = d.min_seen_share;
    }
    if (!(s.max_spread >= 0 && std::isfinite(s.max_spread))) {
      NODELET_ERROR("max_spread must be 0 (any) or positive; using 0");
      s.max_spread = d.max_spread;
    }
    if (!(s.diameter_quantile >= 0 && s.diameter_quantile <= 1)) {
      NODELET_ERROR("diameter_quantile must lie in [0, 1]; using 0.5 (the median)");
      s.diameter_quantile = d.diameter_quantile;
    }
    // Equal limits are valid and mean no trimming: the core then takes diameter_quantile instead.
    if (!(s.diameter_trim_low >= 0 && s.diameter_trim_high <= 1 &&
          s.diameter_trim_low <= s.diameter_trim_high)) {
      NODELET_ERROR(
          "need 0 <= diameter_trim_low <= diameter_trim_high <= 1; using 0 and 0 (the quantile)");
      s.diameter_trim_low = d.diameter_trim_low;
      s.diameter_trim_high = d.diameter_trim_high;
    }
    // A fit counts towards the diameter when it is at most max_aspect times as wide as high: with
    // 0.5, a fit 1 m high may be 0.5 m wide. If none of a trunk's fits passes, the core uses them
    // all.
    if (!(s.max_aspect >= 0 && std::isfinite(s.max_aspect))) {
      NODELET_ERROR("max_aspect must be 0 (off) or positive; using 0");
      s.max_aspect = d.max_aspect;
    }
    // The dbh_method column must name what the core computes, so this follows the order of choice
    // in its update(): trimmed mean first, then quantile, then median.
    const bool trimmed = s.diameter_trim_high > s.diameter_trim_low;
    if (trimmed) {
      char name[48];
      // Limits of 0.05 and 0.29 give flight_band_trimmed_p05_p29. Rounding matters: 100 * 0.29
      // falls just below 29 in double, and a plain cast would print 28.
      std::snprintf(name, sizeof name, "flight_band_trimmed_p%02d_p%02d",
                    static_cast<int>(std::lround(100 * s.diameter_trim_low)),
                    static_cast<int>(std::lround(100 * s.diameter_trim_high)));
      dbh_method_ = name;
    } else if (s.diameter_quantile != 0.5) {
      char name[32];
      std::snprintf(name, sizeof name, "flight_band_p%02d",
                    static_cast<int>(std::lround(100 * s.diameter_quantile)));
      dbh_method_ = name;
    }
    if (!(publish_rate_ > 0 && std::isfinite(publish_rate_))) {
      NODELET_ERROR("publish_rate must be positive; using 1 Hz");
      publish_rate_ = 1.0;
    }
    if (!(transform_timeout_ >= 0 && transform_timeout_ <= kMaxTransformTimeout)) {
      NODELET_ERROR("need 0 <= transform_timeout <= %.0f s; using 0.2 s", kMaxTransformTimeout);
      transform_timeout_ = 0.2;
    }
    // The core and the fits log are set up before the subscription, service and timer below, whose
    // callbacks use them without testing core_ for null.
    core_.reset(new trunk_map::TrunkMap(s));
    if (!fits_output.empty()) {
      fits_log_.open(fits_output);
      if (fits_log_) {
        trunk_map::writeFitsHeader(fits_log_);
      } else {
        NODELET_ERROR("cannot write the fits to %s; they are not kept", fits_output.c_str());
      }
    }

    // The listener receives transforms on a thread of its own, so a lookup that waits inside
    // onTrunks can still be satisfied.
    tf_listener_.reset(new tf2_ros::TransformListener(tf_buffer_, getNodeHandle()));
    // Latched: a subscriber that joins late gets the last published map at once.
    map_pub_ = pnh.advertise<visualization_msgs::MarkerArray>("map", 1, true);
    trunks_sub_ = pnh.subscribe("trunks", 10, &TrunkMap::onTrunks, this);
    save_srv_ = pnh.advertiseService("save", &TrunkMap::onSave, this);
    publish_timer_ =
        getNodeHandle().createTimer(ros::Duration(1.0 / publish_rate_), &TrunkMap::onPublish, this);
    NODELET_INFO(
        "trunk_map: trunks in %s, gate %.2f m, confirmed after %d scans, spacing %.2f diameters, "
        "fits below %.2f m wide and beginning at most %.2f m above the scan's lowest (0: any), "
        "seen in %.2f of the "
        "scans from "
        "first to last and spread %.2f m at most (0: any), diameter %s of the fits at most %.2f "
        "times as wide as high (0: any), over %d fits, published at %.1f Hz, saved to %s",
        world_frame_.c_str(), s.gate, s.min_scans, s.spacing, s.max_diameter, s.max_bottom_gap,
        s.min_seen_share, s.max_spread, dbh_method_.c_str(), s.max_aspect, s.max_fits,
        publish_rate_, output_.empty() ? "(no ~output set)" : output_.c_str());
  }

  // One detector scan: its cylinders (deletions and other markers are passed over).
  void onTrunks(const visualization_msgs::MarkerArray::ConstPtr& array) {
    std::vector<trunk_map::Fit> fits;
    ros::Time stamp;
    // One lookup per frame and array, so that many markers in one frame wait for tf at most once.
    std::map<std::string, geometry_msgs::TransformStamped> transforms;
    for (const auto& m : array->markers) {
      if (m.action != visualization_msgs::Marker::ADD ||
          m.type != visualization_msgs::Marker::CYLINDER) {
        continue;
      }
      stamp = m.header.stamp;
      auto found = transforms.find(m.header.frame_id);
      if (found == transforms.end()) {
        try {
          found =
              transforms
                  .emplace(m.header.frame_id, tf_buffer_.lookupTransform(
                                                  world_frame_, m.header.frame_id, m.header.stamp,
                                                  ros::Duration(transform_timeout_)))
                  .first;
        } catch (const tf2::TransformException& e) {
          NODELET_WARN_THROTTLE(
              kWarnPeriod, "Skipping trunk markers: no transform from %s to %s at %.3f: %s",
              m.header.frame_id.c_str(), world_frame_.c_str(), m.header.stamp.toSec(), e.what());
          // One missing transform drops the whole array. The core is not called, so its scan count
          // does not advance and the trunks' seen share is not lowered by a scan it never saw.
          return;
        }
      }
      const geometry_msgs::Transform& t = found->second.transform;
      // Rotation first, then translation: a marker at (1, 0, 0) under a 90 degree yaw and a
      // translation of (10, 5, 0) lands at (10, 6, 0).
      const tf2::Vector3 world =
          tf2::quatRotate(tf2::Quaternion(t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w),
                          tf2::Vector3(m.pose.position.x, m.pose.position.y, m.pose.position.z)) +
          tf2::Vector3(t.translation.x, t.translation.y, t.translation.z);
      trunk_map::Fit fit;
      fit.x = world.x();
      fit.y = world.y();
      fit.z = world.z();
      // Diameter and height are lengths, which a rigid transform leaves unchanged, so they are
      // taken from the marker directly.
      fit.diameter = m.scale.x;
      fit.height = m.scale.z;
      fits.push_back(fit);
    }
    if (fits.empty()) {
      return;
    }
    // Locked only after the transform waits, so that a slow tf does not hold up publishing or
    // saving.
    std::lock_guard<std::mutex> lock(mutex_);
    // The array must go in as one call: addScan gives a trunk at most one fit per call and counts
    // each call as one scan.
    core_->addScan(fits, stamp.toSec());
    if (fits_log_.is_open()) {
      // The scan number has to change from call to call, because readFits starts a new scan
      // wherever the first column changes. The fits are logged as handed over, including those the
      // core passes over.
      trunk_map::writeFits(fits_log_, fits, fits_logged_++, stamp.toSec());
      fits_log_.flush();
    }
  }

  void onPublish(const ros::TimerEvent&) {
    visualization_msgs::MarkerArray array;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& t : core_->confirmed()) {
        visualization_msgs::Marker m;
        m.header.frame_id = world_frame_;
        m.header.stamp = ros::Time::now();
        m.ns = "trunk_map";
        // The trunk's id stays the same for the life of the map, so a viewer replaces the cylinder
        // it already shows instead of adding another.
        m.id = t.id;
        m.type = visualization_msgs::Marker::CYLINDER;
        m.action = visualization_msgs::Marker::ADD;
        m.pose.position.x = t.x;
        m.pose.position.y = t.y;
        m.pose.position.z = t.z;
        // A new marker's quaternion is all zeros, which is no rotation; w = 1 makes it the
        // identity, an upright cylinder.
        m.pose.orientation.w = 1.0;
        m.scale.x = t.diameter;
        m.scale.y = t.diameter;
        m.scale.z = t.height;
        m.color.r = 0.2f;
        m.color.g = 0.7f;
        m.color.b = 0.3f;
        m.color.a = 0.8f;
        array.markers.push_back(m);
      }
    }
    if (!array.markers.empty()) {
      map_pub_.publish(array);
    }
  }

  bool onSave(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& response) {
    // ~output is read again at each call, so that a run can be saved under several names.
    getPrivateNodeHandle().param<std::string>("output", output_, output_);
    response.success = save(&response.message);
    if (!response.success) {
      NODELET_WARN("%s", response.message.c_str());
    }
    // True even when saving failed: the failure travels in response.success and its message, which
    // a caller would not receive if the service call itself failed.
    return true;
  }

  // Writes the confirmed trunks to output_ (through a temporary file, so that a reader never
  // sees half a map).
  bool save(std::string* message) {
    if (output_.empty()) {
      *message = "no ~output set: the map has nowhere to go";
      return false;
    }
    std::vector<trunk_map::Trunk> trunks;
    std::size_t all = 0;
    {
      // The trunks are copied under the lock and written after it is released, so that a slow disk
      // does not block onTrunks.
      std::lock_guard<std::mutex> lock(mutex_);
      trunks = core_->confirmed();
      all = core_->trunks().size();
    }
    // Next to the target, hence on the same file system, where rename can replace the old map in
    // one step.
    const std::string partial = output_ + ".partial";
    {
      std::ofstream out(partial);
      trunk_map::writeCsv(out, trunks, dbh_method_);
      // Closed before the test, because buffered rows may reach the disk only here and a full disk
      // would show up no earlier. The rename runs only if the stream is still good.
      out.close();
      if (!out || std::rename(partial.c_str(), output_.c_str()) != 0) {
        std::remove(partial.c_str());
        *message = "cannot write the map to " + output_;
        return false;
      }
    }
    *message = "wrote " + std::to_string(trunks.size()) + " confirmed trunks (of " +
               std::to_string(all) + " seen) to " + output_;
    return true;
  }

  std::unique_ptr<trunk_map::TrunkMap> core_;
  std::mutex mutex_;  // the core: markers, timer and service may run on different threads
  std::string world_frame_;
  std::string output_;
  std::string dbh_method_ = "flight_band_median";
  std::ofstream fits_log_;          // every scan's fits (~fits_output), under mutex_
  long fits_logged_ = 0;            // scans written to fits_log_
  double publish_rate_ = 1.0;       // Hz
  double transform_timeout_ = 0.2;  // wall s
  // Declared before tf_listener_, which refers to it: members are destroyed in reverse order, so
  // the listener stops before its buffer goes.
  tf2_ros::Buffer tf_buffer_;
  std::unique_ptr<tf2_ros::TransformListener> tf_listener_;
  ros::Publisher map_pub_;
  ros::Subscriber trunks_sub_;
  ros::ServiceServer save_srv_;
  ros::Timer publish_timer_;
};

}  // namespace arbolix

PLUGINLIB_EXPORT_CLASS(arbolix::TrunkMap, nodelet::Nodelet)
