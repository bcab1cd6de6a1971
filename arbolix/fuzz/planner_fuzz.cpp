// libFuzzer target for the planner core: bytes choose the planner's settings (the standard
// planner, the forest profile, or any allowed combination of the switches) and then a sequence of
// events (odometry with any doubles, goals with any floats, switch values including NaN and -0,
// marker arrays of any size with any actions, positions and scales, and steps of ROS time) that
// run through the real message handlers, with the time chosen by the fuzzer (handed to the cycle,
// and set on the ROS clock for the throttled log lines). After every event the
// planner's contracts are checked: service answers are the planner's own texts, a cycle sends a
// non-empty trajectory of finite set-points within the far-goal bound and two arrows, the
// histogram keeps the sector count of its settings.
//
// Far positions cost time, not coverage: a leg to a goal 10 km away is 100000 points, built,
// copied and converted under the sanitizers, where 50 m gives 500 along the same code. So only
// one input in 32 may use far values; the others fold finite positions beyond 50 m back into
// +-50 m (special values such as NaN, infinities and denormals stay as they are). A far input
// runs at most two planning cycles: the first builds a leg at the cap, the second plans after
// it (from that request, with predict_leg_start); more only repeat that code at up to 100000
// points each, and the fuzzer, drawn to such inputs by their rare features, spent most of its
// time there.
//
// With the route over the trunks on (trunk_route), every cycle searches a grid of up to
// 37 m x 37 m, and the markers of the cycles pack the vehicle's surroundings with trunks, so that
// the search starts inside a kept zone and fills the grid: under the sanitizers a millisecond or
// more each. Inputs with many cycles took most of the time: those with more than four searches
// made three quarters of all the cells searched in one run's corpus. So a route input plans at
// most two cycles while switched on (the first searches with no path kept, the second keeps or
// leaves the first one's path, the trunks merge and expire between them; four cycles ran 30 %
// fewer inputs and reached no more edges), its other events all run; and inputs are at most 256
// bytes unless -max_len is given, which also bounds their markers.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <arbolix/veer_plan/histogram.h>
#include <arbolix/veer_plan/manoeuvres.h>
#include <arbolix/veer_plan/planner.h>
#include <arbolix/veer_plan/settings.h>
#include <ros/console.h>
#include <ros/time.h>

#include "fuzz_common.h"

using arbolix_fuzz::specialDouble;
using arbolix_fuzz::specialFloat;

namespace {

constexpr int kMaxEvents = 64;
constexpr int kMaxFarCycles = 2;
constexpr int kMaxRouteCycles = 2;
constexpr int kMaxMarkers = 300;
// Longest trajectory: two turns of at most 101 points around one straight leg at its cap.
constexpr std::size_t kMaxTrajectory = 101 + arbolix::max_shift_steps + 101;
// Positions are folded into +-kNear metres unless the input allows far values.
constexpr double kNear = 50.0;
// Input length, bytes, unless -max_len is given.
constexpr char kDefaultMaxLen[] = "-max_len=256";

const char* const kOn = "Switching program on";
const char* const kOff = "Switching program off";
const char* const kNoTarget = "Havent received target yet";
const char* const kTargetSet = "Setting target coordinates.";
const char* const kTargetRefused = "Target coordinates must be finite.";
const char* const kTargetTooFar =
    "Target coordinates must be within 1e5 m; give goals and odometry in a local frame.";

ros::Time now_time;
bool far_values = false;  // this input may use positions beyond kNear

// A coordinate of this input: finite values beyond kNear folded back unless far_values.
double position(double v) {
  if (!far_values && std::isfinite(v) && std::fabs(v) > kNear) return std::fmod(v, kNear);
  return v;
}

// Any settings the parameter reader allows.
arbolix::PlannerSettings anySettings(FuzzedDataProvider& in) {
  static const int kDivisors[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 12, 15,
                                  18, 20, 24, 30, 36, 40, 45, 60, 72, 90, 120};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return arbolix::PlannerSettings();
    case 1:
      return arbolix::forestProfile();
    default: {
      arbolix::PlannerSettings s;
      s.continuous_legs = in.ConsumeBool();
      s.predict_leg_start = in.ConsumeBool();
      s.histogram_mode =
          in.ConsumeBool() ? arbolix::HistogramMode::memory : arbolix::HistogramMode::window;
      s.marker_memory = in.ConsumeIntegralInRange<int>(0, 100) / 10.0;
      s.marker_memory_cap = in.ConsumeIntegralInRange<std::size_t>(1, 5000);
      s.lookahead_radius = in.ConsumeIntegralInRange<int>(0, 200) / 10.0;
      s.sector_deg = kDivisors[in.ConsumeIntegralInRange<int>(0, 21)];
      s.exact_extent = in.ConsumeBool();
      s.reserved_diameter = in.ConsumeIntegralInRange<int>(0, 30) / 10.0f;
      s.heading_choice = static_cast<arbolix::HeadingChoice>(in.ConsumeIntegralInRange<int>(0, 2));
      s.heading_hysteresis_deg = in.ConsumeIntegralInRange<int>(0, 90);
      s.valley_margin_deg = in.ConsumeIntegralInRange<int>(1, 90);
      s.avoidance_latch =
          in.ConsumeBool() ? arbolix::AvoidanceLatch::off : arbolix::AvoidanceLatch::designed;
      s.no_free_fallback =
          in.ConsumeBool() ? arbolix::NoFreeFallback::backoff : arbolix::NoFreeFallback::designed;
      s.backoff_distance = in.ConsumeIntegralInRange<int>(1, 50) / 10.0;
      s.newest_pose_bearing = in.ConsumeBool();
      s.trunk_route = in.ConsumeBool();
      s.trunk_route_memory = in.ConsumeIntegralInRange<int>(0, 1200) / 10.0;
      s.trunk_route_clearance = in.ConsumeIntegralInRange<int>(0, 20) / 10.0;
      s.trunk_route_ahead = in.ConsumeIntegralInRange<int>(5, 50) / 10.0;
      return s;
    }
  }
}

// Times the fuzzer may choose: near the start of the clock, today's wall clock, and the far end
// of the 32-bit seconds range.
ros::Time anyTime(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return ros::Time(in.ConsumeIntegralInRange<uint32_t>(0, 100),
                       in.ConsumeIntegralInRange<uint32_t>(0, 999999999));
    case 1:
      return ros::Time(in.ConsumeIntegralInRange<uint32_t>(1700000000, 1800000000),
                       in.ConsumeIntegralInRange<uint32_t>(0, 999999999));
    case 2:
      return ros::Time(in.ConsumeIntegralInRange<uint32_t>(4294967000u, 4294967295u),
                       in.ConsumeIntegralInRange<uint32_t>(0, 999999999));
    default:
      return ros::Time(in.ConsumeIntegral<uint32_t>(),
                       in.ConsumeIntegralInRange<uint32_t>(0, 999999999));
  }
}

void setTime(const ros::Time& t) {
  now_time = t;
  ros::Time::setNow(now_time);
}

// A step forward of ROS time: milliseconds around the latch and reset windows, or a jump.
void stepTime(FuzzedDataProvider& in) {
  const uint8_t kind = in.ConsumeIntegral<uint8_t>();
  if (kind < 200) {
    const uint64_t step_ns = in.ConsumeIntegralInRange<uint64_t>(0, 10000) * 1000000ull;
    const uint64_t t = now_time.toNSec() + step_ns;
    if (t / 1000000000ull <= std::numeric_limits<uint32_t>::max()) {
      ros::Time next;
      next.fromNSec(t);
      setTime(next);
    }
  } else {
    setTime(anyTime(in));
  }
}

void odometry(arbolix::Planner& planner, FuzzedDataProvider& in) {
  nav_msgs::Odometry odo;
  odo.pose.pose.position.x = position(specialDouble(in));
  odo.pose.pose.position.y = position(specialDouble(in));
  odo.pose.pose.position.z = position(specialDouble(in));
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:  // a proper yaw rotation
    {
      const double half = specialFloat(in) / 2.0;
      odo.pose.pose.orientation.z = std::sin(half);
      odo.pose.pose.orientation.w = std::cos(half);
      break;
    }
    case 1:  // zero quaternion
      break;
    default:
      odo.pose.pose.orientation.x = specialDouble(in);
      odo.pose.pose.orientation.y = specialDouble(in);
      odo.pose.pose.orientation.z = specialDouble(in);
      odo.pose.pose.orientation.w = specialDouble(in);
  }
  planner.odom2(odo);
}

void goal(arbolix::Planner& planner, FuzzedDataProvider& in) {
  mav_manager::Vec4Request req;
  mav_manager::Vec4Response res;
  bool finite = true;
  bool near = true;
  for (int i = 0; i < 4; ++i) {
    req.goal[i] = in.ConsumeBool() ? static_cast<float>(in.ConsumeIntegralInRange<int>(-50, 50))
                                   : static_cast<float>(position(specialFloat(in)));
    finite = finite && std::isfinite(req.goal[i]);
    near = near && (i == 3 || std::fabs(req.goal[i]) <= arbolix::max_goal_coordinate);
  }
  const arbolix::point before = planner.state().target_point;
  FUZZ_CHECK(planner.goToPositionService(req, res));
  if (finite && near) {
    FUZZ_CHECK(res.success && res.message == kTargetSet);
    FUZZ_CHECK(planner.state().received_target);
  } else {
    FUZZ_CHECK(!res.success && res.message == (finite ? kTargetTooFar : kTargetRefused));
    FUZZ_CHECK(std::memcmp(&before, &planner.state().target_point, sizeof before) == 0);
  }
}

void onOff(arbolix::Planner& planner, FuzzedDataProvider& in) {
  arbolix::goOnRequest req;
  arbolix::goOnResponse res;
  req.isOn = in.ConsumeBool() ? (in.ConsumeBool() ? 1.0f : -0.0f) : specialFloat(in);
  const bool had_target = planner.state().received_target;
  FUZZ_CHECK(planner.goOnService(req, res));
  FUZZ_CHECK(res.result == kOn || res.result == kOff || res.result == kNoTarget);
  if (!had_target) {
    FUZZ_CHECK(res.result == kNoTarget && planner.state().is_on == 0.0f);
  } else {
    FUZZ_CHECK(res.result == (req.isOn != 0.0f ? kOn : kOff));
  }
}

visualization_msgs::MarkerArray markers(FuzzedDataProvider& in) {
  visualization_msgs::MarkerArray arr;
  const int n = in.ConsumeIntegralInRange<int>(0, in.ConsumeBool() ? 8 : kMaxMarkers);
  // Sized once: growing an array of 300 markers step by step copies it into blocks big enough
  // for the sanitizer's allocator to map and unmap them afresh.
  arr.markers.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    visualization_msgs::Marker m;
    const uint8_t action = in.ConsumeIntegral<uint8_t>();
    m.action = action < 192 ? 0 : (action < 250 ? action % 4 : in.ConsumeIntegral<int32_t>());
    if (in.ConsumeBool()) {
      m.pose.position.x = in.ConsumeIntegralInRange<int>(-100, 100) / 10.0;
      m.pose.position.y = in.ConsumeIntegralInRange<int>(-100, 100) / 10.0;
      m.scale.x = in.ConsumeIntegralInRange<int>(0, 20) / 10.0;
    } else {
      m.pose.position.x = specialDouble(in);
      m.pose.position.y = specialDouble(in);
      m.scale.x = specialDouble(in);
    }
    arr.markers.push_back(std::move(m));
  }
  return arr;
}

// Whether a cycle plans: the planner is on and, with route legs, has stored an odometry pose to
// start them from.
bool plans(const arbolix::Planner& planner) {
  return planner.state().is_on != 0.0f &&
         (!planner.settings().route_legs || planner.state().has_odometry);
}

void checkArrow(const visualization_msgs::Marker& m, int id) {
  FUZZ_CHECK(m.id == id && m.ns == "arrow" && m.header.frame_id == "local_origin");
  FUZZ_CHECK(m.type == 0 && m.action == 0 && m.points.size() == 2 && m.color.a == 1.0f);
}

void cycle(arbolix::Planner& planner, FuzzedDataProvider& in) {
  visualization_msgs::MarkerArray arr = markers(in);
  const bool on = plans(planner);
  const std::optional<arbolix::CycleOutput> out = planner.planningCycle(std::move(arr), now_time);
  FUZZ_CHECK(out.has_value() == on);
  if (out) {
    const mrs_msgs::TrackerTrajectory& t = out->tracker_call.request.trajectory_msg;
    FUZZ_CHECK(!t.points.empty());
    FUZZ_CHECK(t.points.size() <= kMaxTrajectory);
    FUZZ_CHECK(t.use_yaw && t.fly_now && !t.loop && t.start_index == 0);
    for (const mrs_msgs::TrackerPoint& p : t.points) {
      FUZZ_CHECK(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
                 std::isfinite(p.yaw));
    }
    checkArrow(out->heading_arrow, 0);
    checkArrow(out->target_arrow, 1);
  }
}

void checkState(const arbolix::Planner& planner) {
  const arbolix::PlannerState& s = planner.state();
  FUZZ_CHECK(static_cast<int>(s.cv.size()) == arbolix::sectorCount(planner.settings().sector_deg));
  for (int count : s.cv) FUZZ_CHECK(count >= 0);
  FUZZ_CHECK(std::isnan(s.dir) || (s.dir >= 0.0f && s.dir <= 360.0f));
  FUZZ_CHECK(s.is_avoiding_collision == 0 || s.is_avoiding_collision == 1);
  FUZZ_CHECK(s.is_contionuing_avoiding == 0 || s.is_contionuing_avoiding == 1);
}

}  // namespace

// libFuzzer reads its flags after this call, so a default -max_len can be added here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Nothing is formatted: the Info traces would dominate the run time, and every input without a
  // free sector would write its Error line.
  if (ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Fatal)) {
    ros::console::notifyLoggerLevelsChanged();
  }
  // The clock must be initialised before it can be set; from then on it reads what setNow gave.
  ros::Time::init();
  ros::Time::setNow(ros::Time(1));
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, const_cast<char*>(kDefaultMaxLen));
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  far_values = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  arbolix::Planner planner(anySettings(in));
  setTime(anyTime(in));
  const bool route = planner.settings().trunk_route;
  int cycles = 0;
  int route_cycles = 0;
  for (int e = 0; e < kMaxEvents && in.remaining_bytes() > 0; ++e) {
    const int event = in.ConsumeIntegralInRange<int>(0, 6);
    // Past its cycles a far input goes on with its other events, and so does a route input past
    // the cycles it planned (a cycle that plans nothing still runs).
    if ((event == 3 || event == 4) && far_values && ++cycles > kMaxFarCycles) continue;
    if ((event == 3 || event == 4) && route && plans(planner) && ++route_cycles > kMaxRouteCycles) {
      continue;
    }
    switch (event) {
      case 0:
        odometry(planner, in);
        break;
      case 1:
        goal(planner, in);
        break;
      case 2:
        onOff(planner, in);
        break;
      case 3:
        cycle(planner, in);
        break;
      case 4:
        // What the nodelet's obstacle callback runs of the core: the cycle plus the histogram log.
        if (planner.planningCycle(markers(in), now_time))
          arbolix::printHistogram(planner.state().cv);
        break;
      default:
        stepTime(in);
        break;
    }
    checkState(planner);
  }
  return 0;
}
