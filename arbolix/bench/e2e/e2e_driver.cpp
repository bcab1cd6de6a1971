// Driver of the end-to-end benchmark. It publishes one marker array of a fixed size at a fixed
// rate to each node under test and serves the tracker service that each calls, time-stamping each
// request's arrival on the same steady clock that stamped each publication, so that
// latency = arrival - publication needs no clock agreement between processes. It also reads each
// nodelet manager's CPU time from /proc around the measured window, and writes one JSON record
// per node (a list).
//
//   e2e_driver --rate HZ --markers N --seconds S [--warmup S] [--targets K]
//              [--planners NS,NS,...] [--manager-pids PID,PID,...] [--label TEXT] [--out FILE]
//
// One target (the default) publishes on /bench/markers and serves /bench/tracker; with K targets,
// target i has /bench/markers_i and /bench/tracker_i, and the K take turns within each period:
// their messages go out a K-th of the period apart, in an order that rotates from period to
// period, so that the nodes are measured at the same time under the same load and none always
// follows the same other one. A planner namespace (empty for a baseline) is given a goal 5 m
// ahead and switched on first. A pose at the origin is latched on /bench/odom for every node.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <arbolix/goOn.h>
#include <mav_manager/Vec4.h>
#include <mrs_msgs/TrackerTrajectorySrv.h>
#include <nav_msgs/Odometry.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <visualization_msgs/MarkerArray.h>

#include "../trunk_markers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double rate = 10.0;
  int markers = 10;
  double seconds = 5.0;
  double warmup = 1.0;
  int targets = 1;
  std::vector<std::string> planners;  // per target: namespace of a planner, empty for a baseline
  std::vector<int> manager_pids;      // per target
  std::string label;
  std::string out;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) out.push_back(item);
  if (!text.empty() && text.back() == ',') out.emplace_back();
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--rate")
      o.rate = std::atof(v.c_str());
    else if (k == "--markers")
      o.markers = std::atoi(v.c_str());
    else if (k == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (k == "--warmup")
      o.warmup = std::atof(v.c_str());
    else if (k == "--targets")
      o.targets = std::max(1, std::atoi(v.c_str()));
    else if (k == "--planners")
      o.planners = split(v);
    else if (k == "--manager-pids")
      for (const std::string& pid : split(v)) o.manager_pids.push_back(std::atoi(pid.c_str()));
    else if (k == "--label")
      o.label = v;
    else if (k == "--out")
      o.out = v;
  }
  o.planners.resize(static_cast<std::size_t>(o.targets));
  o.manager_pids.resize(static_cast<std::size_t>(o.targets), 0);
  return o;
}

// Trunk-like obstacles 2 to 20 m around the vehicle, seeded.
visualization_msgs::MarkerArray makeMarkers(int n) {
  return arbolix_bench::trunkMarkers(n, 7, 2.0, 0.0, 2.0 * M_PI);
}

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
  if (pid <= 0) return 0.0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the command name start at field 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = p * (v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (pos - lo) * (v[hi] - v[lo]);
}

// A number for JSON, which has no NaN.
std::string json(double v) {
  if (!std::isfinite(v)) return "null";
  std::ostringstream s;
  s.precision(6);
  s << v;
  return s.str();
}

// One node under test: its topic, its tracker service and what was measured.
struct Target {
  std::string planner;
  int manager_pid = 0;
  ros::Publisher pub;
  ros::ServiceServer tracker;
  std::vector<Clock::time_point> published;
  std::mutex arrivals_mutex;
  std::vector<Clock::time_point> arrivals;
  double cpu_start = 0.0;

  bool onTrackerRequest(mrs_msgs::TrackerTrajectorySrv::Request&,
                        mrs_msgs::TrackerTrajectorySrv::Response& res) {
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(arrivals_mutex);
      arrivals.push_back(now);
    }
    res.success = true;
    return true;
  }
};

template <class Srv>
bool callWhenReady(const std::string& name, Srv& srv) {
  if (!ros::service::waitForService(name, ros::Duration(10.0))) return false;
  return ros::service::call(name, srv);
}

// The JSON record of one target's window.
std::string record(const Options& opt, Target& target, double cpu, double wall) {
  // Each arrival belongs to the newest publication before it. While the node keeps up (every
  // message answered once, before the next one goes out) this pairing is exact; messages answered
  // twice or not at all count how often it was not.
  std::vector<Clock::time_point> got;
  {
    std::lock_guard<std::mutex> lock(target.arrivals_mutex);
    got = target.arrivals;
  }
  const std::vector<Clock::time_point>& published = target.published;
  std::vector<int> answers(published.size(), 0);
  std::vector<double> latency_ms;
  for (const auto& a : got) {
    if (published.empty() || a < published.front()) continue;
    const auto it = std::upper_bound(published.begin(), published.end(), a);
    const auto k = static_cast<std::size_t>(it - published.begin()) - 1;
    if (++answers[k] == 1) {
      latency_ms.push_back(std::chrono::duration<double, std::milli>(a - published[k]).count());
    }
  }
  const long lost = std::count(answers.begin(), answers.end(), 0);
  long extra = 0;
  for (int n : answers) extra += std::max(0, n - 1);
  const double p99 = percentile(latency_ms, 0.99);
  // Keeping up: at most 1 % of the messages go unanswered (a shared machine hiccups now and then)
  // and 99 % of the answers arrive before the next message is published.
  const bool kept_up = lost <= 0.01 * published.size() && p99 < 1000.0 / opt.rate;
  std::ostringstream js;
  js.precision(6);
  js << "{\"label\": \"" << opt.label << "\", \"node\": \""
     << (target.planner.empty() ? "baseline" : "planner") << "\", \"rate_hz\": " << opt.rate
     << ", \"markers\": " << opt.markers << ", \"targets\": " << opt.targets
     << ", \"published\": " << published.size() << ", \"answered\": " << latency_ms.size()
     << ", \"lost\": " << lost << ", \"answered_twice\": " << extra
     << ", \"kept_up\": " << (kept_up ? "true" : "false")
     << ", \"latency_ms\": {\"median\": " << json(percentile(latency_ms, 0.5))
     << ", \"p99\": " << json(p99) << ", \"max\": " << json(percentile(latency_ms, 1.0))
     << ", \"min\": " << json(percentile(latency_ms, 0.0))
     << "}, \"manager_cpu_percent\": " << (wall > 0 ? 100.0 * cpu / wall : 0.0)
     << ", \"manager_cpu_s\": " << cpu << ", \"window_s\": " << wall << ", \"samples_ms\": [";
  for (std::size_t i = 0; i < latency_ms.size(); ++i) {
    js << (i ? ", " : "") << latency_ms[i];
  }
  js << "]}";
  return js.str();
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "e2e_driver", ros::init_options::AnonymousName);
  const Options opt = parse(argc, argv);
  ros::NodeHandle nh;
  // Every node's pose: at the origin, 2 m up, level. The route legs of the forest profile plan
  // only once a pose has come.
  ros::Publisher odometry = nh.advertise<nav_msgs::Odometry>("/bench/odom", 1, true);
  nav_msgs::Odometry pose;
  pose.header.frame_id = "map";
  pose.pose.pose.position.z = 0.0;
  pose.pose.pose.orientation.w = 1.0;
  odometry.publish(pose);
  // The trackers answer on threads of their own, so that publishing never delays an answer.
  ros::CallbackQueue tracker_queue;
  ros::NodeHandle tracker_nh;
  tracker_nh.setCallbackQueue(&tracker_queue);
  std::vector<std::unique_ptr<Target> > targets;
  for (int i = 0; i < opt.targets; ++i) {
    const std::string suffix = opt.targets == 1 ? "" : "_" + std::to_string(i);
    targets.push_back(std::make_unique<Target>());
    Target& t = *targets.back();
    t.planner = opt.planners[static_cast<std::size_t>(i)];
    t.manager_pid = opt.manager_pids[static_cast<std::size_t>(i)];
    t.tracker =
        tracker_nh.advertiseService("/bench/tracker" + suffix, &Target::onTrackerRequest, &t);
    t.pub = nh.advertise<visualization_msgs::MarkerArray>("/bench/markers" + suffix, 100);
  }
  ros::AsyncSpinner tracker_spinner(static_cast<std::uint32_t>(opt.targets), &tracker_queue);
  tracker_spinner.start();
  for (const auto& t : targets) {
    if (t->planner.empty()) continue;
    mav_manager::Vec4 goal;
    goal.request.goal = {5.0f, 0.0f, 2.0f, 0.0f};
    arbolix::goOn on;
    on.request.isOn = 1.0f;
    if (!callWhenReady(t->planner + "/goToPosition", goal) ||
        !callWhenReady(t->planner + "/goOn", on)) {
      std::fprintf(stderr, "e2e_driver: planner services under %s not available\n",
                   t->planner.c_str());
      return 1;
    }
  }
  const auto wait_until = Clock::now() + std::chrono::seconds(10);
  std::uint32_t planners = 0;
  for (const auto& t : targets) planners += t->planner.empty() ? 0 : 1;
  const auto everyone_subscribed = [&targets, &odometry, planners] {
    for (const auto& t : targets) {
      if (t->pub.getNumSubscribers() == 0) return false;
    }
    return odometry.getNumSubscribers() >= planners;
  };
  while (!everyone_subscribed() && Clock::now() < wait_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!everyone_subscribed()) {
    std::fprintf(stderr, "e2e_driver: nobody subscribed to a marker topic or the pose\n");
    return 1;
  }
  const visualization_msgs::MarkerArray msg = makeMarkers(opt.markers);
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / opt.rate));
  const auto turn = period / opt.targets;
  const auto warm_count = static_cast<long>(std::ceil(opt.warmup * opt.rate));
  const auto count = static_cast<long>(std::ceil(opt.seconds * opt.rate));
  for (auto& t : targets) t->published.reserve(static_cast<std::size_t>(count));
  auto next = Clock::now();
  Clock::time_point wall_start;
  for (long i = 0; i < warm_count + count; ++i) {
    if (i == warm_count) {
      std::this_thread::sleep_until(next);
      for (auto& t : targets) t->cpu_start = cpuSeconds(t->manager_pid);
      wall_start = Clock::now();
    }
    for (int j = 0; j < opt.targets; ++j) {
      Target& t = *targets[static_cast<std::size_t>((i + j) % opt.targets)];
      std::this_thread::sleep_until(next + j * turn);
      const auto stamp = Clock::now();
      t.pub.publish(msg);
      if (i >= warm_count) t.published.push_back(stamp);
    }
    next += period;
  }
  // Let the last requests arrive.
  std::this_thread::sleep_until(
      next + std::max<Clock::duration>(5 * period, std::chrono::milliseconds(500)));
  std::vector<double> cpu;
  for (auto& t : targets) cpu.push_back(cpuSeconds(t->manager_pid) - t->cpu_start);
  const double wall = std::chrono::duration<double>(next - wall_start).count();
  tracker_spinner.stop();
  std::string text = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    text += (i ? ",\n" : "") + record(opt, *targets[i], cpu[i], wall);
  }
  text += "]";
  if (!opt.out.empty()) {
    std::ofstream(opt.out) << text << "\n";
  }
  std::printf("%s\n", text.c_str());
  return 0;
}
