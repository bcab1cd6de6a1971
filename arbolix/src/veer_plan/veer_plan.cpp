// The planner nodelet: owns one Planner, its publishers and the worker thread of its tracker
// calls, reads its settings from the private parameters, serves them for reconfiguration at run
// time and wires the plug-in's ROS endpoints to them. It reads the ROS clock for the planner and
// sends what a planning cycle decides. Two instances in one manager are two independent planners.
#include <arbolix/VeerPlanConfig.h>
#include <dynamic_reconfigure/server.h>
#include <nodelet/nodelet.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <pluginlib/class_list_macros.hpp>

#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/messages.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>
#include <arbolix/veer_plan/tracker_worker.h>

#include "parameters.h"

#include <boost/thread/recursive_mutex.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace arbolix {

namespace {
constexpr double min_watch_period = 0.01;  // s of wall time between two tracker checks, at least
constexpr double max_watch_period = 0.5;   // ... and at most
constexpr double tracker_warning_period = 5.0;  // s of wall time between two warnings per call

// Wall seconds between two checks of the tracker call in progress for a tracker_timeout.
double watchPeriod(double tracker_timeout) {
  return std::clamp(tracker_timeout / 4, min_watch_period, max_watch_period);
}
// The settings for the log, the tracker's timeout included.
std::string settingsLine(const PlannerSettings& s) {
  std::ostringstream line;
  line << describe(s) << ", tracker_timeout " << s.tracker_timeout << " s";
  return line.str();
}
}  // namespace

class Veer_plan : public nodelet::Nodelet {
 public:
  Veer_plan() = default;
  // Releases the subscriptions, servers and the watchdog first, so that no callback can reach the
  // planner any more, then the publishers, then ends the worker thread, whose code lives in this
  // library: that waits for a tracker call in progress to return (the tracker answers, or its
  // connection breaks, as when the tracker process ends). Last the planner.
  ~Veer_plan() override {
    handles_.reset();
    arr_pub_ = ros::Publisher();
    status_pub_ = ros::Publisher();
    worker_.reset();
    planner_.reset();
  }

 private:
  using ReconfigureServer = dynamic_reconfigure::Server<VeerPlanConfig>;

  // Handles that must live as long as the plug-in; the publishers are members of their own, the
  // tracker client belongs to the worker.
  struct Handles {
    std::unique_ptr<ReconfigureServer> reconfigure;
    ros::Subscriber marker_sub;
    ros::Subscriber odometry_sub;
    ros::ServiceServer go_to_position_srv;
    ros::ServiceServer go_on_srv;
    ros::WallTimer tracker_watch;
  };

  // Sets up the endpoints under the private namespace and the worker thread, and returns: the
  // manager serves the callbacks, the reconfigure requests and the tracker watch on this
  // plug-in's single-threaded queue. The reconfigure server's lock is held throughout, so that a
  // request that arrives early waits until everything it touches exists.
  void onInit() override {
    boost::recursive_mutex::scoped_lock lock(reconfigure_mutex_);
    ROS_INFO("VFH ready!");
    ros::NodeHandle& nh = getPrivateNodeHandle();
    planner_ = std::make_unique<Planner>(readPlannerSettings(nh));
    ROS_INFO("Planner settings: %s", settingsLine(planner_->settings()).c_str());
    Planner* planner = planner_.get();

    // The server starts from the private parameters (its own defaults only where one is
    // missing): with the settings in use written there, it serves the profile and the explicit
    // switches, and its first call of reconfigure() changes nothing. It exists before any
    // subscription, so that first call, made here, meets no planner callback.
    writePlannerSettings(nh, planner->settings());
    auto handles = std::make_unique<Handles>();
    handles->reconfigure = std::make_unique<ReconfigureServer>(reconfigure_mutex_, nh);
    handles->reconfigure->setCallback(
        [this](VeerPlanConfig& config, std::uint32_t) { reconfigure(config); });

    ros::ServiceClient srv_pub =
        nh.serviceClient<mrs_msgs::TrackerTrajectorySrv>("trajectory_topic");
    tracker_service_ = srv_pub.getService();
    worker_ = std::make_unique<TrackerWorker>(
        [srv_pub](mrs_msgs::TrackerTrajectorySrv& srv) mutable { return srv_pub.call(srv); });
    // The outputs exist before the first obstacle message can arrive.
    arr_pub_ = nh.advertise<visualization_msgs::Marker>("output_mesh", 1);
    status_pub_ = nh.advertise<arbolix::PlannerStatus>("status", 10);

    handles->marker_sub = nh.subscribe("marker_topic", 1, &Veer_plan::meshCloudCallback, this);
    handles->odometry_sub = nh.subscribe("odometry_topic", 1, &Planner::odom2, planner);
    handles->go_to_position_srv =
        nh.advertiseService("goToPosition", &Planner::goToPositionService, planner);
    handles->go_on_srv = nh.advertiseService("goOn", &Planner::goOnService, planner);
    handles->tracker_watch =
        nh.createWallTimer(ros::WallDuration(watchPeriod(planner->settings().tracker_timeout)),
                           &Veer_plan::watchTracker, this);
    handles_ = std::move(handles);
  }

  // The obstacle callback: one planning cycle at the current ROS time, then the tracker request
  // handed to the worker (which calls the tracker without waiting for it), the histogram log, the
  // two arrows and the status. While the planner is off only the status goes out (state OFF).
  // The message is read where roscpp deserialised it, never copied.
  void meshCloudCallback(const visualization_msgs::MarkerArray::ConstPtr& mesh_msg) {
    const ros::Time now = ros::Time::now();
    std::optional<CycleOutput> cycle = planner_->planningCycle(*mesh_msg, now);
    if (!cycle) {
      status_pub_.publish(make_status(now, planner_->state(), PlannerStatus::OFF, false));
      return;
    }
    // The tracker's answer is not needed: a failed call is simply followed by the next cycle's.
    worker_->post(std::move(cycle->tracker_call));
    printHistogram(planner_->state().cv);
    arr_pub_.publish(cycle->heading_arrow);
    arr_pub_.publish(cycle->target_arrow);
    status_pub_.publish(cycle->status);
  }

  // A reconfigure request (on the planner's queue, under the server's lock): the switches it
  // carries are read onto the settings in use with the parameter reader's rules, values that are
  // not allowed refused with an error, and the planner switches to the result. `config` is set to
  // what is in use, which the server keeps, publishes and answers with: a refused value goes
  // back to the previous one.
  void reconfigure(VeerPlanConfig& config) {
    dynamic_reconfigure::Config request;
    config.__toMessage__(request);
    const PlannerSettings next = reconfigureSettings(request, planner_->settings());
    if (next != planner_->settings()) {
      // The server writes the change to the parameters: a value of the planner's own, which the
      // next start must not take for an explicit switch.
      recordWrittenSettings(getPrivateNodeHandle(), planner_->settings(), next);
      planner_->applySettings(next);
      ROS_INFO("Planner settings: %s", settingsLine(planner_->settings()).c_str());
      if (handles_) {
        handles_->tracker_watch.setPeriod(ros::WallDuration(watchPeriod(next.tracker_timeout)));
      }
    }
    dynamic_reconfigure::Config in_use = settingsConfig(next);
    config.__fromMessage__(in_use);
  }

  // Warns when the tracker call in progress has been outstanding longer than tracker_timeout:
  // once when it passes the limit, then every tracker_warning_period while it lasts.
  void watchTracker(const ros::WallTimerEvent&) {
    const std::optional<TrackerWorker::CallInProgress> call = worker_->callInProgress();
    if (!call) return;
    const TrackerWorker::Clock::time_point now = TrackerWorker::Clock::now();
    const double seconds = std::chrono::duration<double>(now - call->started).count();
    if (seconds <= planner_->settings().tracker_timeout) return;
    if (call->number == warned_call_ &&
        std::chrono::duration<double>(now - last_warning_).count() < tracker_warning_period) {
      return;
    }
    warned_call_ = call->number;
    last_warning_ = now;
    ROS_WARN(
        "Tracker service %s has not answered for %.1f s (tracker_timeout %.1f s); planning goes "
        "on and only the newest request waits for it.",
        tracker_service_.c_str(), seconds, planner_->settings().tracker_timeout);
  }

  boost::recursive_mutex reconfigure_mutex_;  // the reconfigure server's lock
  std::unique_ptr<Planner> planner_;
  std::unique_ptr<TrackerWorker> worker_;
  ros::Publisher arr_pub_;     // the arrow markers
  ros::Publisher status_pub_;  // the status
  std::unique_ptr<Handles> handles_;
  std::string tracker_service_;    // resolved name of the tracker's service
  std::uint64_t warned_call_ = 0;  // number of the call last warned about (0: none)
  TrackerWorker::Clock::time_point last_warning_;
};

}  // namespace arbolix

PLUGINLIB_EXPORT_CLASS(arbolix::Veer_plan, nodelet::Nodelet)
