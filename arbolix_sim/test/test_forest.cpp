// Unit tests of the simulated world: forest generation, trunk tables, clearance, the two lidars,
// the tracker's set-point timeline, the vehicle without inertia that sits on it and the body with
// inertia that follows it.
#include <arbolix_sim/forest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

using namespace arbolix_sim;

namespace {

constexpr double kPi = 3.14159265358979323846;

LidarSpec quietLidar() {
  LidarSpec l;
  l.noise = 0;
  return l;
}

}  // namespace

TEST(Forest, GenerationIsSeededDenseAndKeepsItsRules) {
  ForestLayout layout;
  layout.seed = 7;
  layout.density = 400;
  layout.keep_clear = {{1, 10}, {29, 10}};
  const auto a = generateForest(layout), b = generateForest(layout);
  ASSERT_EQ(a.size(), 24u) << "400 trees/ha over 30 m x 20 m";
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_GE(a[i].diameter, layout.min_diameter);
    EXPECT_LE(a[i].diameter, layout.max_diameter);
    for (const auto& c : layout.keep_clear)
      EXPECT_GE(std::hypot(a[i].x - c[0], a[i].y - c[1]), layout.clear_radius);
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_GE(std::hypot(a[i].x - a[j].x, a[i].y - a[j].y), layout.min_spacing);
  }
  layout.seed = 8;
  EXPECT_NE(generateForest(layout)[0].x, a[0].x);
}

TEST(Forest, TrunkTableAndTiling) {
  std::istringstream in("# plot\n1 2 0.3\n\n 9.5 0.5 0.25 # edge\n");
  const auto plot = readTrunkTable(in, 15);
  ASSERT_EQ(plot.size(), 2u);
  EXPECT_DOUBLE_EQ(plot[1].diameter, 0.25);
  EXPECT_DOUBLE_EQ(plot[0].height, 15);
  const auto tiled = tileTrunks(plot, TilePitch{10, 10}, Area{0, 25, 0, 10});
  // Tiles at x offsets 0, 10, 20; the copy of (9.5, 0.5) at x = 29.5 falls outside.
  EXPECT_EQ(tiled.size(), 5u);
  // Pitch 12 along x and 6 along y: copies at x offsets 0 and 12 (24 starts past the area's
  // edge for this plot's trunks), y offsets 0 and 6; the strip 10..12 holds no trunk.
  const auto pitched = tileTrunks(plot, TilePitch{12, 6}, Area{0, 24.5, 0, 10});
  std::vector<std::pair<double, double>> at;
  for (const Trunk& t : pitched) at.emplace_back(t.x, t.y);
  const std::vector<std::pair<double, double>> expected = {
      {1, 2}, {9.5, 0.5}, {1, 8}, {9.5, 6.5}, {13, 2}, {21.5, 0.5}, {13, 8}, {21.5, 6.5}};
  EXPECT_EQ(at, expected);
  std::istringstream bad("1 2\n");
  EXPECT_THROW(readTrunkTable(bad, 15), std::runtime_error);
}

TEST(Forest, ClearanceIsToTheSurfaceMinusTheVehicleRadius) {
  const std::vector<Trunk> trunks = {{3, 0, 0.4, 10}, {0, 5, 0.2, 1.0}};
  int nearest = -2;
  EXPECT_NEAR(clearance(trunks, Pose{0, 0, 1.5, 0}, 0.35, &nearest), 3 - 0.2 - 0.35, 1e-12);
  EXPECT_EQ(nearest, 0);
  // The short trunk does not reach a vehicle flying above it.
  EXPECT_NEAR(clearance(trunks, Pose{0, 4.5, 2.0, 0}, 0.35), std::hypot(3, 4.5) - 0.55, 1e-12);
  EXPECT_LT(clearance(trunks, Pose{2.6, 0, 1.5, 0}, 0.35), 0);
  EXPECT_EQ(clearance({}, Pose{}, 0.35, &nearest), INFINITY);
  EXPECT_EQ(nearest, -1);
  // A stem on ground 0.5 m up, leaning 0.1 m per metre toward +x: at 2 m above the vehicle's
  // ground (1.5 m above the stem's base) its axis has moved 0.15 m; the top counts from the base.
  Trunk leaning{3, 0, 0.4, 1.6};
  leaning.base_z = 0.5;
  leaning.lean_x = 0.1;
  EXPECT_NEAR(clearance({leaning}, Pose{0, 0, 2.0, 0}, 0.35), 3.15 - 0.2 - 0.35, 1e-12);
  EXPECT_NEAR(clearance({leaning}, Pose{0, 0, 0.2, 0}, 0.35), 3.0 - 0.2 - 0.35, 1e-12);
  EXPECT_NEAR(clearance({leaning}, Pose{0, 0, 2.4, 0}, 0.35), 3.16 - 0.2 - 0.35, 1e-12);
  EXPECT_EQ(clearance({leaning}, Pose{0, 0, 2.5, 0}, 0.35), INFINITY);
}

TEST(Lidar, RayCastHitsTheNearSideAndTheGroundInTheBodyFrame) {
  // One trunk 5 m ahead in the world, vehicle turned by 90 degrees: in the body frame the trunk
  // lies at -y.
  const std::vector<Trunk> trunks = {{5, 0, 0.4, 10}};
  std::mt19937 rng(1);
  LidarSpec lidar = quietLidar();
  const Pose pose{0, 0, 1.5, kPi / 2};
  const auto pts = castScan(trunks, pose, lidar, rng);
  int trunk_hits = 0, ground_hits = 0;
  for (const auto& p : pts) {
    if (std::fabs(p[2] + 1.5) < 1e-3) {
      ++ground_hits;
      continue;
    }
    // Back to the world: x = -y_body, y = x_body.
    const double wx = -p[1], wy = p[0];
    const double axis = std::hypot(wx - 5, wy);
    EXPECT_NEAR(axis, 0.2, 1e-3);
    EXPECT_LT(wx, 5.0) << "only the near side is seen";
    ++trunk_hits;
  }
  EXPECT_GT(trunk_hits, 16 * 10);
  EXPECT_GT(ground_hits, 1000);
  lidar.ground = false;
  for (const auto& p : castScan(trunks, pose, lidar, rng)) EXPECT_GT(p[2], -1.5 + 1e-3);
}

TEST(Lidar, TrunkBehindATrunkIsOccluded) {
  const std::vector<Trunk> trunks = {{4, 0, 0.6, 10}, {8, 0, 0.3, 10}};
  std::mt19937 rng(1);
  LidarSpec lidar = quietLidar();
  lidar.ground = false;
  for (const auto& p : castScan(trunks, Pose{0, 0, 1.5, 0}, lidar, rng))
    EXPECT_LT(std::hypot(p[0], p[1]), 4.5);
}

TEST(Lidar, StandScanKeepsOneNearestPointPerFiringAndRespectsShadows) {
  // A column of points straight ahead at 3 m and, behind it along the same bearing, at 6 m; plus
  // a point behind a trunk of the table.
  std::vector<Point> plot = {{3, 0, 1.5}, {3.001f, 0, 1.5}, {6, 0, 1.5}, {2, 5, 1.5}};
  const StandCloud stand(plot, TilePitch{10, 10}, Area{0, 10, 0, 10});
  const std::vector<Trunk> table = {{1, 2.5, 0.4, 10}};
  std::mt19937 rng(1);
  const auto pts = stand.scan(Pose{0, 0, 1.5, 0}, quietLidar(), table, rng);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_NEAR(pts[0][0], 3, 1e-5);
  EXPECT_NEAR(pts[0][2], 0, 1e-5);
}

TEST(Lidar, StemsCutByThePlotEdgeAreCompletedOutsideTheScanOnly) {
  // A scan covering 0..10 x 0..10 (its corners), a stem inside it and one on its lower edge.
  const std::vector<Point> plot = {{0, 0, 0}, {10, 10, 0}};
  const std::vector<Trunk> table = {{5, 5, 0.4, 10}, {3, 0.05, 0.3, 10}};
  const auto bark = completeCutStems(plot, table, 2.0, 0.01);
  ASSERT_FALSE(bark.empty());
  float z_max = 0;
  for (const Point& p : bark) {
    EXPECT_NEAR(std::hypot(p[0] - 3.0, p[1] - 0.05), 0.15, 1e-5);  // on the cut stem's circle
    EXPECT_LT(p[1], 0);                                            // where the scan has nothing
    z_max = std::max(z_max, p[2]);
  }
  EXPECT_NEAR(z_max, 2.0, 0.011);
  EXPECT_TRUE(completeCutStems(plot, {{5, 5, 0.4, 10}}).empty());
  EXPECT_TRUE(completeCutStems({}, table).empty());
}

TEST(Lidar, GroundLevelling) {
  std::vector<Point> plot;
  for (int i = 0; i < 400; ++i) plot.push_back({float(i % 20) * 0.5f, float(i / 20) * 0.5f, 49.2f});
  plot.push_back({1, 1, 51.2f});
  levelGround(plot);
  EXPECT_NEAR(plot.front()[2], 0, 1e-5);
  EXPECT_NEAR(plot.back()[2], 2, 1e-5);
}

TEST(Tracker, TimelineStartsAtThePoseAndReachesPointIAfterIPlusOnePeriods) {
  const Pose from{0, 0, 1.5, 0.1};
  const Timeline tl(10.0, from, {{0, 0, 1.5, 0.3}, {0.1, 0, 1.5, 0.3}, {0.2, 0, 1.5, 0.3}}, 0.2);
  struct Case {
    double t, x, yaw;
  };
  for (const Case& c :
       {Case{9.0, 0, 0.1}, Case{10.0, 0, 0.1}, Case{10.1, 0, 0.2}, Case{10.2, 0, 0.3},
        Case{10.3, 0.05, 0.3}, Case{10.6, 0.2, 0.3}, Case{20.0, 0.2, 0.3}}) {
    const Pose p = tl.at(c.t);
    EXPECT_NEAR(p.x, c.x, 1e-9) << "t=" << c.t;
    EXPECT_NEAR(p.yaw, c.yaw, 1e-9) << "t=" << c.t;
  }
  EXPECT_FALSE(tl.done(10.5));
  EXPECT_TRUE(tl.done(10.6));
  // A trajectory replaced every 0.2 s or faster never leaves its start position.
  EXPECT_NEAR(tl.at(10.2).x, from.x, 1e-12);
}

TEST(Tracker, YawIsInterpolatedTheShortWayRound) {
  const Timeline tl(0, Pose{0, 0, 0, 3.0}, {{0, 0, 0, -3.0}}, 0.2);
  EXPECT_NEAR(std::fabs(tl.at(0.1).yaw), kPi, 1e-9);
  EXPECT_NEAR(wrapAngle(3 * kPi), kPi, 1e-12);
  EXPECT_NEAR(wrapAngle(-kPi / 2 - 2 * kPi), -kPi / 2, 1e-12);
}

TEST(Tracker, SetPointRateIsTheSegmentsVelocityAndZeroOutsideTheTimeline) {
  const Timeline tl(10.0, Pose{0, 0, 1.5, 3.0}, {{0, 0, 1.5, -3.0}, {0.1, 0.2, 1.7, -3.0}}, 0.2);
  struct Case {
    double t, vx, vy, vz, yaw;
  };
  const double turn = wrapAngle(-3.0 - 3.0) / 0.2;  // the short way, through pi
  for (const Case& c : {Case{9.9, 0, 0, 0, 0}, Case{10.1, 0, 0, 0, turn},
                        Case{10.3, 0.5, 1.0, 1.0, 0}, Case{10.4, 0, 0, 0, 0}}) {
    const Rate r = tl.rate(c.t);
    EXPECT_NEAR(r.vx, c.vx, 1e-9) << "t=" << c.t;
    EXPECT_NEAR(r.vy, c.vy, 1e-9) << "t=" << c.t;
    EXPECT_NEAR(r.vz, c.vz, 1e-9) << "t=" << c.t;
    EXPECT_NEAR(r.yaw, c.yaw, 1e-9) << "t=" << c.t;
  }
  EXPECT_GT(turn, 0);
  EXPECT_EQ(Timeline(0, Pose{}, {}, 0.2).rate(1).vx, 0);
}

TEST(Tracker, VehicleWithoutInertiaSitsOnItsSetPointAndFliesToOneThatJumps) {
  const Pose at{18.5, 8.9, 1.5, 1.0};
  struct Case {
    const char* what;
    Pose set_point;
    double dt;
    Pose expected;
  };
  const double nan = std::nan("");
  const double d = std::sqrt(18.5 * 18.5 + 8.9 * 8.9 + 1.5 * 1.5);  // to the origin
  // The simulator's step at 1.5 m/s reaches 0.015 m.
  for (const Case& c : {
           Case{"on the set-point", at, 0.01, at},
           Case{"a leg's step", {18.505, 8.9, 1.5, 1.2}, 0.01, {18.505, 8.9, 1.5, 1.2}},
           Case{"within reach", {18.5, 8.9149, 1.5, 1.0}, 0.01, {18.5, 8.9149, 1.5, 1.0}},
           Case{"just beyond reach", {18.5, 8.9151, 1.5, 1.0}, 0.01, {18.5, 8.915, 1.5, 1.0}},
           // A request planned from the origin: 0.015 m toward it, not 20 m.
           Case{"jump to the origin",
                {0, 0, 0, 0.5},
                0.01,
                {18.5 - 0.015 * 18.5 / d, 8.9 - 0.015 * 8.9 / d, 1.5 - 0.015 * 1.5 / d, 0.5}},
           Case{"climb", {18.5, 8.9, 3.5, 1.0}, 0.1, {18.5, 8.9, 1.65, 1.0}},
           Case{"no time", {0, 0, 0, 0}, 0, at},
           Case{"negative time", {0, 0, 0, 0}, -0.01, at},
           Case{"infinite time", {0, 0, 0, 0}, double(INFINITY), at},
           Case{"NaN set-point", {nan, 0, 1.5, 0}, 0.01, {nan, 0, 1.5, 0}},
       }) {
    const Pose p = followSetPoint(at, c.set_point, 1.5, c.dt);
    const Pose& e = c.expected;
    if (std::isnan(e.x)) {
      EXPECT_TRUE(std::isnan(p.x)) << c.what;
    } else {
      // Within reach the set-point itself, bit for bit: the flights of today's trajectories do
      // not change.
      const bool on = c.set_point.x == e.x && c.set_point.y == e.y && c.set_point.z == e.z;
      const double tolerance = on ? 0 : 1e-9;
      EXPECT_NEAR(p.x, e.x, tolerance) << c.what;
      EXPECT_NEAR(p.y, e.y, tolerance) << c.what;
      EXPECT_NEAR(p.z, e.z, tolerance) << c.what;
    }
    EXPECT_EQ(p.yaw, e.yaw) << c.what;
  }
}

TEST(Tracker, VehicleWithoutInertiaFollowsATimelineAtBoundedSpeed) {
  const double max_speed = 1.5, dt = 0.01;
  struct Case {
    const char* what;
    std::vector<Pose> points;
    double max_lag;  // m, largest distance to the set-point
  };
  std::vector<Pose> leg, far;
  for (int i = 1; i <= 20; ++i) leg.push_back({2 + 0.1 * i, 5, 1.5, 0});  // 0.5 m/s
  for (int i = 0; i <= 20; ++i) far.push_back({0.1 * i, 0, 0, 0});        // starts 5.6 m away
  for (const Case& c : {Case{"a leg at 0.5 m/s", leg, 0}, Case{"a leg far away", far, 5.6}}) {
    Pose p{2, 5, 1.5, 0};
    const Timeline tl(0, p, c.points, 0.2);
    double lag = 0;
    for (double t = dt; t < 12; t += dt) {
      const Pose before = p;
      p = followSetPoint(p, tl.at(t), max_speed, dt);
      const double step =
          std::sqrt((p.x - before.x) * (p.x - before.x) + (p.y - before.y) * (p.y - before.y) +
                    (p.z - before.z) * (p.z - before.z));
      EXPECT_LE(step, max_speed * dt + 1e-12) << c.what << " t=" << t;
      const Pose sp = tl.at(t);
      lag = std::max(lag, std::hypot(std::hypot(sp.x - p.x, sp.y - p.y), sp.z - p.z));
    }
    EXPECT_LE(lag, c.max_lag + 1e-9) << c.what;
    EXPECT_EQ(p.x, c.points.back().x) << c.what << ": settles on the last point";
    EXPECT_EQ(p.y, c.points.back().y) << c.what;
  }
}

namespace {

constexpr double kDt = 0.01;  // s, the simulator's step

double speed(const Rate& v) { return std::sqrt(v.vx * v.vx + v.vy * v.vy + v.vz * v.vz); }

// Flies `body` along `tl` from t0 to t1 in simulator steps; checks the limits at every step and
// returns the largest distance between body and set-point.
double fly(Body& body, const Timeline& tl, double t0, double t1, const BodyDynamics& dynamics) {
  double lag = 0;
  for (double t = t0 + kDt; t <= t1 + 1e-9; t += kDt) {
    const Rate before = body.velocity();
    body.step(tl.at(t), tl.rate(t), kDt);
    const Rate& v = body.velocity();
    const Rate dv{v.vx - before.vx, v.vy - before.vy, v.vz - before.vz, 0};
    EXPECT_LE(speed(dv), dynamics.max_acceleration * kDt + 1e-9) << "t=" << t;
    EXPECT_LE(speed(v), dynamics.max_speed + 1e-9) << "t=" << t;
    EXPECT_LE(std::fabs(v.yaw), dynamics.max_yaw_rate + 1e-9) << "t=" << t;
    const Pose sp = tl.at(t), p = body.pose();
    lag = std::max(lag, std::sqrt((sp.x - p.x) * (sp.x - p.x) + (sp.y - p.y) * (sp.y - p.y) +
                                  (sp.z - p.z) * (sp.z - p.z)));
  }
  return lag;
}

// A straight leg at `v` m/s along x from the origin: n points, 0.2 s apart.
std::vector<Pose> leg(double v, int n) {
  std::vector<Pose> pts;
  for (int i = 1; i <= n; ++i) pts.push_back({v * 0.2 * i, 0, 1.5, 0});
  return pts;
}

}  // namespace

TEST(Inertia, BodyKeepsItsLimitsLagsLegsAndSettlesOnTheSetPoint) {
  const BodyDynamics dynamics;
  struct Case {
    const char* what;
    std::vector<Pose> points;
    double min_lag, max_lag;  // m, largest distance to the set-point while flying
  };
  // The planner's legs: 0.1 m per 0.2 s. A far jump: speed and acceleration saturate.
  for (const Case& c : {Case{"leg at 0.5 m/s", leg(0.5, 50), 0.02, 0.3},
                        Case{"jump of 10 m", {{10, 0, 1.5, 0}}, 9.0, 10.0},
                        Case{"climb and turn", {{0, 0, 3.5, 2.5}}, 1.5, 2.0}}) {
    Body body(Pose{0, 0, 1.5, 0}, dynamics);
    const Timeline tl(0, body.pose(), c.points, 0.2);
    const double lag = fly(body, tl, 0, 20, dynamics);
    EXPECT_GT(lag, c.min_lag) << c.what;
    EXPECT_LT(lag, c.max_lag) << c.what;
    const Pose end = c.points.back(), p = body.pose();
    EXPECT_NEAR(p.x, end.x, 1e-3) << c.what;
    EXPECT_NEAR(p.z, end.z, 1e-3) << c.what;
    EXPECT_NEAR(p.yaw, end.yaw, 1e-3) << c.what;
    EXPECT_LT(speed(body.velocity()), 1e-3) << c.what;
  }
}

TEST(Inertia, BodyOvershootsALegThatStopsAndTurnsTheShortWay) {
  const BodyDynamics dynamics;
  Body body(Pose{0, 0, 1.5, 3.0}, dynamics);
  // 1.5 m at full speed while turning to -3.0 rad, then the set-point holds: the body runs past
  // before it comes back.
  std::vector<Pose> points = leg(1.5, 5);
  for (Pose& p : points) p.yaw = -3.0;
  const Timeline tl(0, body.pose(), points, 0.2);
  double furthest = 0, min_abs_yaw = kPi;
  for (double t = kDt; t < 10; t += kDt) {
    body.step(tl.at(t), tl.rate(t), kDt);
    furthest = std::max(furthest, body.pose().x);
    min_abs_yaw = std::min(min_abs_yaw, std::fabs(body.pose().yaw));
  }
  EXPECT_GT(furthest, 1.5 + 0.01);
  EXPECT_LT(furthest, 1.5 + 0.6);  // stopping from 1.5 m/s at 2 m/s^2 takes 0.56 m
  EXPECT_NEAR(body.pose().x, 1.5, 1e-3);
  EXPECT_NEAR(body.pose().yaw, -3.0, 1e-3);
  EXPECT_GT(min_abs_yaw, 3.0 - 1e-9) << "turned through 0 instead of through pi";
}

TEST(Inertia, StepsOfAnyLengthStayStableAndBadInputIsRefused) {
  const BodyDynamics dynamics;
  Body body(Pose{0, 0, 1.5, 0}, dynamics);
  const Pose target{5, -2, 1.5, 1.0};
  for (const double dt : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    body.step(target, Rate(), dt);
    EXPECT_EQ(body.pose().x, 0) << "dt=" << dt;
    EXPECT_EQ(speed(body.velocity()), 0) << "dt=" << dt;
  }
  // One long step is integrated in short ones: it lands where many short steps land.
  Body fine = body;
  body.step(target, Rate(), 30);
  for (int i = 0; i < 3000; ++i) fine.step(target, Rate(), kDt);
  EXPECT_NEAR(body.pose().x, fine.pose().x, 1e-9);
  EXPECT_NEAR(body.pose().x, 5, 1e-3);
  body.halt();
  EXPECT_EQ(speed(body.velocity()), 0);
  // Stiff inner loops (gain x simulator step far above 1) still settle instead of blowing up.
  BodyDynamics stiff;
  stiff.velocity_gain = stiff.yaw_gain = 500;
  Body fast(Pose{0, 0, 1.5, 0}, stiff);
  for (int i = 0; i < 1000; ++i) fast.step(target, Rate(), kDt);
  EXPECT_NEAR(fast.pose().x, 5, 1e-3);
  EXPECT_NEAR(fast.pose().yaw, 1.0, 1e-3);

  const auto with = [](double BodyDynamics::*field, double v) {
    BodyDynamics s;
    s.*field = v;
    return s;
  };
  for (double BodyDynamics::*field :
       {&BodyDynamics::max_speed, &BodyDynamics::max_acceleration, &BodyDynamics::max_yaw_rate,
        &BodyDynamics::position_gain, &BodyDynamics::velocity_gain, &BodyDynamics::yaw_gain})
    for (const double v : {0.0, -1.0, double(NAN), double(INFINITY)})
      EXPECT_THROW(Body(Pose{}, with(field, v)), std::invalid_argument) << v;
  EXPECT_NO_THROW(checkBodyDynamics(dynamics));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
