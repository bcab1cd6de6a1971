// Unit tests of the cluttered world: the ground, tree models from single-tree scans and their
// stem circles, the world built from a layout (determinism, clutter, leans), its lidar, and the
// sensor faults.
#include <arbolix_sim/noise.h>
#include <arbolix_sim/scanned_world.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace arbolix_sim;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// A synthetic single-tree scan: a stem of `diameter` m centred at (cx, cy), 12 m tall, points
// every 1 cm around and 2 cm up; a whorl of branch points 0.3-0.7 m out at 1.0-1.6 m (where the
// stem's circle is measured); ground returns over the 2.5 m square at z = -0.1 +- 2 cm.
std::vector<Point> syntheticTree(double diameter, double cx, double cy) {
  std::vector<Point> out;
  // The fixed seed gives the same draws on every call, so the tolerances in the tests below are
  // checked against one fixed cloud per diameter and position.
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> u(0, 1);
  const double r = diameter / 2;
  // Rounding up keeps the spacing at or under 1 cm: a 0.20 m stem has a girth of 62.8 cm and gets
  // 63 points.
  const int around = int(std::ceil(2 * kPi * r / 0.01));
  // The stem starts at the ground level of -0.1 m, not at 0, so its top at 12 m makes a tree 12.1
  // m high.
  for (double z = -0.1; z <= 12; z += 0.02)
    for (int k = 0; k < around; ++k) {
      const double a = 2 * kPi * k / around;
      out.push_back({float(cx + r * std::cos(a)), float(cy + r * std::sin(a)), float(z)});
    }
  for (int i = 0; i < 1500; ++i) {
    // The distance is counted from the bark, not the axis, so a gap of 0.3 m separates stem and
    // branch points whatever the diameter.
    const double a = 2 * kPi * u(rng), d = r + 0.3 + 0.4 * u(rng);
    out.push_back({float(cx + d * std::cos(a)), float(cy + d * std::sin(a)),
                   float(-0.1 + 1.0 + 0.6 * u(rng))});
  }
  // The ground square is centred on the origin and not on the stem, as the stem of a scan may
  // stand off centre.
  for (int i = 0; i < 4000; ++i)
    out.push_back({float(2.5 * u(rng) - 1.25), float(2.5 * u(rng) - 1.25),
                   float(-0.1 + 0.04 * (u(rng) - 0.5))});
  return out;
}

// The two models are built on the first call and then shared by the tests through a const
// reference, since making them from dense scans is repeated work. Their stems stand off centre in
// the scans.
const std::vector<TreeModel>& models() {
  static const std::vector<TreeModel> m = {makeTreeModel(syntheticTree(0.20, 0.10, -0.05)),
                                           makeTreeModel(syntheticTree(0.30, -0.05, 0.02))};
  return m;
}

// The area is 20 m x 15 m = 0.03 ha, so a density of 400 per hectare asks for 12 trunks. Counts
// expected in the tests depend on this area.
ForestLayout layout(std::uint32_t seed = 4) {
  ForestLayout l;
  l.seed = seed;
  l.density = 400;
  l.area = Area{0, 20, 0, 15};
  l.keep_clear = {{2, 7.5}, {18, 7.5}};
  return l;
}

// Fields not set here keep the defaults of ClutterSpec; the clutter test reads its size and height
// limits back from them.
ClutterSpec clutter(double saplings, double branch_share, double max_tilt) {
  ClutterSpec c;
  c.saplings = saplings;
  c.branch_share = branch_share;
  c.max_tilt = max_tilt;
  return c;
}

// Without range noise a return lies on the surface it hit, which lets the lidar test tell ground
// from stem within 2 cm.
LidarSpec quietLidar() {
  LidarSpec l;
  l.noise = 0;
  return l;
}

}  // namespace

TEST(Terrain, SlopeRisesAlongItsDirectionAndBumpsStayWithinTheirAmplitude) {
  TerrainSpec plane;
  plane.slope = 5;
  plane.direction = 30;
  plane.x0 = 10;
  plane.y0 = 5;
  const Terrain t(plane, 1, Area{0, 20, 0, 10});
  // Signed distances along the slope from (x0, y0), where the height is 0. At d = 12 the point is
  // (20.4, 11), outside the area, and the plane must still continue there: 12 * tan(5 degrees) =
  // 1.05 m.
  for (const double d : {-8.0, 0.0, 3.0, 12.0}) {
    const double x = 10 + d * std::cos(30 * kDeg), y = 5 + d * std::sin(30 * kDeg);
    EXPECT_NEAR(t.height(x, y), d * std::tan(5 * kDeg), 1e-9) << d;
    // Across the slope the ground stays level.
    EXPECT_NEAR(t.height(x - 4 * std::sin(30 * kDeg), y + 4 * std::cos(30 * kDeg)),
                d * std::tan(5 * kDeg), 1e-9);
  }
  // This differs from the plane in its bumps alone, so subtracting the plane's height below leaves
  // just the bumps.
  TerrainSpec bumpy = plane;
  bumpy.bumps = 0.25;
  const Terrain b(bumpy, 7, Area{0, 20, 0, 10});
  double largest = 0;
  for (double x = -30; x <= 50; x += 0.37)
    for (double y = -30; y <= 40; y += 0.41)
      largest = std::max(largest, std::fabs(b.height(x, y) - t.height(x, y)));
  EXPECT_LE(largest, 0.25 + 1e-9);
  EXPECT_GT(largest, 0.15) << "the bumps are there";
  // The plane alone has a gradient of tan(5 degrees) = 0.087; the bumps must add to it.
  EXPECT_GT(b.maxGradient(), std::tan(5 * kDeg));
  EXPECT_TRUE(Terrain().flat());
  EXPECT_EQ(Terrain().height(3, 4), 0);
}

TEST(Terrain, RaysMeetTheGroundWhereItIs) {
  TerrainSpec shape;
  shape.slope = 4;
  shape.direction = 120;
  shape.bumps = 0.2;
  const Terrain t(shape, 3, Area{-50, 50, -50, 50});
  const double x = 1, y = -2, z = t.height(1, -2) + 1.5;
  int hits = 0;
  for (const double e : {-15.0, -7.0, -3.0, -1.0, 1.0})
    for (double az = 0; az < 360; az += 7.5) {
      // A unit vector, so the distance returned by intersect is in metres along the ray and can be
      // multiplied back onto it.
      const std::array<double, 3> u = {std::cos(e * kDeg) * std::cos(az * kDeg),
                                       std::cos(e * kDeg) * std::sin(az * kDeg),
                                       std::sin(e * kDeg)};
      const double r = t.intersect(x, y, z, u, 40);
      // An infinite distance means no ground within 40 m. Such rays are skipped, so the count of
      // hits after the loops is needed to show that enough of the 5 x 48 = 240 rays were checked.
      if (!std::isfinite(r)) continue;
      ++hits;
      EXPECT_NEAR(z + r * u[2], t.height(x + r * u[0], y + r * u[1]), 0.01) << e << " " << az;
      // Nothing of the ground lies between the sensor and the hit.
      for (double s = 0.1; s < r - 0.05; s += 0.1)
        EXPECT_GT(z + s * u[2], t.height(x + s * u[0], y + s * u[1]) - 0.01) << e << " " << az;
    }
  EXPECT_GT(hits, 150);
  // Flat ground: the plane at z = 0, nothing upwards.
  const Terrain flat;
  EXPECT_NEAR(flat.intersect(0, 0, 1.5, {std::cos(-15 * kDeg), 0, std::sin(-15 * kDeg)}, 40),
              1.5 / std::sin(15 * kDeg), 1e-9);
  // A level ray runs parallel to the plane and never meets it.
  EXPECT_TRUE(std::isinf(flat.intersect(0, 0, 1.5, {1, 0, 0}, 40)));
}

TEST(TreeModel, StemCircleIsFoundAmongBranchesAndTheModelSitsOnItsAxis) {
  for (const double d : {0.12, 0.2, 0.45}) {
    const TreeModel m = makeTreeModel(syntheticTree(d, 0.1, -0.05));
    EXPECT_NEAR(m.diameter, d, 0.01) << d;
    EXPECT_NEAR(m.height, 12.1, 0.05) << d;
    int trunk = 0, branch = 0;
    for (std::size_t i = 0; i < m.points.size(); ++i) {
      const Point& p = m.points[i];
      EXPECT_GT(p[2], 0.3) << "the ground and what lies on it are gone";
      // The distance from the origin is the distance from the axis only if the model was shifted
      // there; in the scan the stem stands at (0.1, -0.05).
      const double from_axis = std::hypot(p[0], p[1]);
      if (m.kinds[i] == Solid::trunk) {
        ++trunk;
        EXPECT_NEAR(from_axis, d / 2, 0.03) << d;
      } else {
        ++branch;
        EXPECT_GT(from_axis, d / 2 + 0.03) << d;
      }
    }
    // The counts make sure that both branches of the loop above really ran; an empty class would
    // pass its checks unnoticed.
    EXPECT_GT(trunk, 1000);
    EXPECT_GT(branch, 100);
  }
  // Two points do not fix a circle, and an empty scan has no stem: both must throw instead of
  // returning a made-up result.
  EXPECT_THROW(fitStemCircle({{0, 0}, {1, 1}}), std::runtime_error);
  EXPECT_THROW(makeTreeModel({}), std::runtime_error);
}

TEST(ScannedWorld, SameLayoutSameWorldAndTheGeneratedTrunks) {
  const Terrain ground;
  const ScannedWorld a = buildScannedWorld(layout(), models(), clutter(1000, 0.3, 8), ground);
  const ScannedWorld b = buildScannedWorld(layout(), models(), clutter(1000, 0.3, 8), ground);
  ASSERT_EQ(a.points.size(), b.points.size());
  for (std::size_t i = 0; i < a.points.size(); i += 97) {
    EXPECT_EQ(a.points[i].x, b.points[i].x);
    EXPECT_EQ(a.points[i].z, b.points[i].z);
    EXPECT_EQ(a.points[i].kind, b.points[i].kind);
  }
  // The world must keep the trunks in the order generateForest gives them, as they are compared
  // index by index.
  const std::vector<Trunk> generated = generateForest(layout());
  ASSERT_EQ(a.trunks.size(), generated.size());
  for (std::size_t i = 0; i < generated.size(); ++i) {
    EXPECT_EQ(a.trunks[i].x, generated[i].x);
    EXPECT_EQ(a.trunks[i].diameter, generated[i].diameter);
  }
  const ScannedWorld c = buildScannedWorld(layout(5), models(), clutter(1000, 0.3, 8), ground);
  EXPECT_NE(c.trunks[0].x, a.trunks[0].x);
  EXPECT_NE(c.saplings[0].x, a.saplings[0].x);
}

TEST(ScannedWorld, ClutterWhereAskedNoneWhereNot) {
  struct Case {
    double saplings, branch_share;
  };
  const Terrain ground;
  // Each kind of clutter is off, on alone and on together with the other. 1000 saplings per
  // hectare give 30 here, 2000 give 60.
  for (const Case& c : {Case{0, 0}, Case{1000, 0}, Case{0, 1}, Case{2000, 1}}) {
    const ScannedWorld w =
        buildScannedWorld(layout(), models(), clutter(c.saplings, c.branch_share, 0), ground);
    // 20 m x 15 m: 0.03 ha.
    EXPECT_EQ(w.saplings.size(), std::size_t(std::lround(c.saplings * 0.03))) << c.saplings;
    EXPECT_EQ(w.branches.size(), c.branch_share > 0 ? w.trunks.size() : 0u);
    // Indexed by the numeric value of Solid, so a kind with a value of 5 or more needs a larger
    // array.
    std::size_t kinds[5] = {0, 0, 0, 0, 0};
    for (const GridPoint& p : w.points) ++kinds[int(p.kind)];
    EXPECT_EQ(kinds[int(Solid::sapling)] > 0, c.saplings > 0);
    EXPECT_GT(kinds[int(Solid::trunk)], 0u);
    // The same settings as the world was built with, made again to read the limits from.
    const ClutterSpec s = clutter(c.saplings, c.branch_share, 0);
    for (const Sapling& sp : w.saplings) {
      EXPECT_GE(sp.diameter, s.sapling_min_diameter);
      EXPECT_LE(sp.diameter, s.sapling_max_diameter);
      EXPECT_GE(sp.height, s.sapling_min_height);
      EXPECT_LE(sp.height, s.sapling_max_height);
    }
    for (const Branch& b : w.branches) {
      EXPECT_GE(b.z, s.branch_min_height);
      EXPECT_LE(b.z, s.branch_max_height);
      EXPECT_GE(b.length, s.branch_min_length);
      EXPECT_LE(b.length, s.branch_max_length);
      EXPECT_GE(b.diameter, s.branch_min_diameter);
      EXPECT_LE(b.diameter, s.branch_max_diameter);
    }
    // Start and goal stay clear of everything solid.
    for (const GridPoint& p : w.points)
      for (const auto& k : layout().keep_clear)
        ASSERT_GE(std::hypot(p.x - k[0], p.y - k[1]), s.clear_radius) << solidName(p.kind);
  }
}

TEST(ScannedWorld, StemsLeanWithinTheLimitAndKeepTheirDiameter) {
  TerrainSpec shape;
  shape.slope = 6;
  shape.direction = 200;
  shape.bumps = 0.3;
  shape.x0 = 10;
  shape.y0 = 7.5;
  const Terrain ground(shape, 2, Area{0, 20, 0, 15});
  for (const double tilt : {0.0, 8.0}) {
    const ScannedWorld w = buildScannedWorld(layout(), models(), clutter(0, 0, tilt), ground);
    double largest = 0;
    for (const Trunk& t : w.trunks) {
      // The leans are metres sideways per metre up, so their hypotenuse is the tangent of the
      // angle: 8 degrees is 0.14.
      const double lean = std::atan(std::hypot(t.lean_x, t.lean_y)) / kDeg;
      EXPECT_LE(lean, tilt + 1e-9);
      largest = std::max(largest, lean);
      EXPECT_NEAR(t.base_z, ground.height(t.x, t.y), 1e-9);
    }
    if (tilt > 0) {
      EXPECT_GT(largest, tilt / 2) << "the stems do lean";
    }
    // Each stem's points 1.0 to 1.6 m above its base lie on a circle of the drawn diameter
    // round the leaning axis.
    for (std::size_t i = 0; i < w.trunks.size(); ++i) {
      const Trunk& t = w.trunks[i];
      // Taking lean * up off each point slides it back to the base and stands the stem upright;
      // with a lean of 0.1, a point 1.5 m up moves by 0.15 m. Without this the slice would smear
      // along the lean. The limit of one diameter from the axis keeps neighbouring stems out.
      std::vector<std::array<double, 2>> slice;
      for (const GridPoint& p : w.points) {
        const double up = p.z - t.base_z;
        if (p.kind == Solid::trunk && up >= 1.0 && up <= 1.6 &&
            std::hypot(p.x - t.x - t.lean_x * up, p.y - t.y - t.lean_y * up) < t.diameter)
          slice.push_back({p.x - t.lean_x * up, p.y - t.lean_y * up});
      }
      const StemCircle c = fitStemCircle(slice);
      EXPECT_NEAR(c.diameter, t.diameter, 0.015) << "trunk " << i << " tilt " << tilt;
      EXPECT_NEAR(c.x, t.x, 0.01) << "trunk " << i;
      EXPECT_NEAR(c.y, t.y, 0.01) << "trunk " << i;
    }
  }
}

TEST(ScannedWorld, LidarSeesTheNearSideOfAStemAndTheGroundBelow) {
  ForestLayout one = layout();
  one.density = 34;  // one trunk in 0.03 ha
  one.keep_clear.clear();
  TerrainSpec shape;
  shape.slope = 5;
  shape.direction = 0;
  shape.x0 = 10;
  shape.y0 = 7.5;
  const Terrain ground(shape, 1, Area{-40, 60, -40, 60});
  const ScannedWorld w = buildScannedWorld(one, models(), clutter(0, 0, 0), ground);
  // Must stop the test on failure, as trunks[0] is read next.
  ASSERT_EQ(w.trunks.size(), 1u);
  const Trunk t = w.trunks[0];
  const ScannedCloud cloud(w.points, ground);
  // The sensor 4 m from the stem, level with its breast height.
  const Pose sensor{t.x - 4, t.y, ground.height(t.x - 4, t.y) + 1.5, 0.3};
  std::mt19937 rng(1);
  const std::vector<Point> pts = cloud.scan(sensor, quietLidar(), rng);
  int stem = 0, ground_returns = 0;
  // Returns are in the sensor's frame: turn them by the yaw, then add its position. The yaw of 0.3
  // rad is not zero so that a missing or reversed turn would show.
  const double cy = std::cos(sensor.yaw), sy = std::sin(sensor.yaw);
  for (const Point& p : pts) {
    const double x = sensor.x + cy * p[0] - sy * p[1], y = sensor.y + sy * p[0] + cy * p[1];
    const double z = sensor.z + p[2];
    // Ground is sorted out first, so that returns from the foot of the stem do not count as stem.
    if (std::fabs(z - ground.height(x, y)) < 0.02) {
      ++ground_returns;
      continue;
    }
    // The ground rises 0.35 m over the 4 m to the stem, which puts the sensor 1.15 m above its
    // base, inside this window of heights.
    if (z - t.base_z > 0.5 && z - t.base_z < 2.5 && std::hypot(x - t.x, y - t.y) < 0.5) {
      ++stem;
      // The sensor stands on the side of smaller x, so the visible bark has x below the axis, give
      // or take 2 cm.
      EXPECT_LT(x, t.x + 0.02) << "the far side of the stem is hidden";
    }
  }
  EXPECT_GT(stem, 30);
  EXPECT_GT(ground_returns, 1000);
  EXPECT_EQ(cloud.solid().size(), w.points.size());
}

TEST(SensorFaults, OdometryDriftsAndJittersAsSetAndLidarFaultsDropTheirShare) {
  OdometryNoise none(0, 0, 1);
  EXPECT_TRUE(none.off());
  const auto zero = none.sample(0.02);
  EXPECT_EQ(zero[0], 0);
  // The walk's spread after one minute is `drift` per axis; the white part adds `noise`.
  double walk2 = 0, white2 = 0;
  const int runs = 400;
  for (int s = 0; s < runs; ++s) {
    OdometryNoise drift(0.05, 0, std::uint32_t(s));
    // 3000 steps of 0.02 s make the one minute.
    for (int i = 0; i < 3000; ++i) drift.sample(0.02);
    // Summing squares over runs with different seeds gives the spread as a root mean square. With
    // 400 runs its own error is about 0.0018, well inside the tolerance of 0.01.
    walk2 += drift.drift()[0] * drift.drift()[0];
    OdometryNoise white(0, 0.004, std::uint32_t(s));
    const auto e = white.sample(0.02);
    white2 += e[2] * e[2];
  }
  EXPECT_NEAR(std::sqrt(walk2 / runs), 0.05, 0.01);
  EXPECT_NEAR(std::sqrt(white2 / runs), 0.004, 0.0008);
  OdometryNoise a(0.05, 0.004, 9), b(0.05, 0.004, 9);
  EXPECT_EQ(a.sample(0.02), b.sample(0.02));

  std::mt19937 rng(3);
  std::vector<Point> pts(10000, Point{1, 2, 3});
  dropReturns(pts, LidarFaults{0, 0}, rng);
  EXPECT_EQ(pts.size(), 10000u);
  dropReturns(pts, LidarFaults{0.25, 0}, rng);
  // The number kept has a standard deviation of about 43 (the root of 10000 * 0.25 * 0.75), so 200
  // leaves ample room.
  EXPECT_NEAR(double(pts.size()), 7500, 200);
  dropReturns(pts, LidarFaults{1, 0}, rng);
  EXPECT_TRUE(pts.empty());
  int lost = 0;
  for (int i = 0; i < 2000; ++i) lost += scanLost(LidarFaults{0, 0.1}, rng);
  // Here the standard deviation is about 13 around 2000 * 0.1 = 200.
  EXPECT_NEAR(lost, 200, 50);
  // The share of dropped returns must not make whole scans get lost: the two faults are separate.
  EXPECT_FALSE(scanLost(LidarFaults{0.5, 0}, rng));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
