// The planner nodelet: owns one Planner and the worker thread of its tracker calls, reads its
// settings from the private parameters and wires the plug-in's ROS endpoints to them. Two
// instances in one manager are two independent planners.
#include <nodelet/nodelet.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <pluginlib/class_list_macros.hpp>

#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>
#include <arbolix/veer_plan/tracker_worker.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace arbolix {

namespace {
constexpr double min_watch_period = 0.01;  // s of wall time between two tracker checks, at least
constexpr double max_watch_period = 0.5;   // ... and at most
constexpr double tracker_warning_period = 5.0;  // s of wall time between two warnings per call
}  // namespace

class Veer_plan : public nodelet::Nodelet {
 public:
  Veer_plan() = default;
  // Releases the subscriptions, servers and the watchdog first, so that no callback can reach the
  // planner any more, then ends the worker thread, whose code lives in this library: that waits
  // for a tracker call in progress to return (the tracker answers, or its connection breaks, as
  // when the tracker process ends). Last the planner with its publishers.
  ~Veer_plan() override {
    handles_.reset();
    if (planner_) planner_->release();
    worker_.reset();
    planner_.reset();
  }

 private:
  // Handles that must live as long as the plug-in; the publishers belong to the planner, the
  // tracker client to the worker.
  struct Handles {
    ros::Subscriber marker_sub;
    ros::Subscriber odometry_sub;
    ros::ServiceServer go_to_position_srv;
    ros::ServiceServer go_on_srv;
    ros::WallTimer tracker_watch;
  };

  // Sets up the endpoints under the private namespace and the worker thread, and returns: the
  // manager serves the callbacks and the tracker watch on this plug-in's single-threaded queue.
  void onInit() override {
    ROS_INFO("VFH ready!");
    ros::NodeHandle& nh = getPrivateNodeHandle();
    planner_ = std::make_unique<Planner>(readPlannerSettings(nh));
    ROS_INFO("Planner settings: %s", describe(planner_->settings()).c_str());
    Planner* planner = planner_.get();
    ros::ServiceClient srv_pub =
        nh.serviceClient<mrs_msgs::TrackerTrajectorySrv>("trajectory_topic");
    tracker_service_ = srv_pub.getService();
    worker_ = std::make_unique<TrackerWorker>(
        [srv_pub](mrs_msgs::TrackerTrajectorySrv& srv) mutable { return srv_pub.call(srv); });
    TrackerWorker* worker = worker_.get();

    auto handles = std::make_unique<Handles>();
    handles->marker_sub = nh.subscribe("marker_topic", 1, &Planner::meshCloudCallback, planner);
    handles->odometry_sub = nh.subscribe("odometry_topic", 1, &Planner::odom2, planner);
    handles->go_to_position_srv =
        nh.advertiseService("goToPosition", &Planner::goToPositionService, planner);
    handles->go_on_srv = nh.advertiseService("goOn", &Planner::goOnService, planner);
    ros::Publisher arr_pub = nh.advertise<visualization_msgs::Marker>("output_mesh", 1);
    ros::Publisher status_pub = nh.advertise<arbolix::PlannerStatus>("status", 10);
    planner->bind(
        arr_pub, [worker](mrs_msgs::TrackerTrajectorySrv srv) { worker->post(std::move(srv)); },
        status_pub);
    const double watch_period =
        std::clamp(planner->settings().tracker_timeout / 4, min_watch_period, max_watch_period);
    handles->tracker_watch =
        nh.createWallTimer(ros::WallDuration(watch_period), &Veer_plan::watchTracker, this);
    handles_ = std::move(handles);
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

  std::unique_ptr<Planner> planner_;
  std::unique_ptr<TrackerWorker> worker_;
  std::unique_ptr<Handles> handles_;
  std::string tracker_service_;    // resolved name of the tracker's service
  std::uint64_t warned_call_ = 0;  // number of the call last warned about (0: none)
  TrackerWorker::Clock::time_point last_warning_;
};

}  // namespace arbolix

PLUGINLIB_EXPORT_CLASS(arbolix::Veer_plan, nodelet::Nodelet)
