// Unit tests of the grid of world points: the nearest solid point (the collision check) and the
// lidar's nearest return per firing direction, against plain loops over every point.
#include <arbolix_sim/point_grid.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace arbolix_sim;

namespace {

constexpr double kPi = 3.14159265358979323846;

GridPoint at(double x, double y, double z, int id, Solid kind = Solid::scan, float footprint = 0) {
  GridPoint p;
  p.x = float(x);
  p.y = float(y);
  p.z = float(z);
  p.id = id;
  p.kind = kind;
  p.footprint = footprint;
  return p;
}

// A random cloud over 20 m x 20 m: a few dense clumps (stems, bushes) over sparse points.
std::vector<GridPoint> cloud(std::uint32_t seed, std::size_t n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<GridPoint> out;
  for (std::size_t i = 0; i < n; ++i) {
    double x = 20 * u(rng), y = 20 * u(rng), z = 6 * u(rng) - 1;
    if (i % 3 == 0) {  // a clump around one of ten centres
      const int c = int(i / 3) % 10;
      x = 2 + 1.7 * c + 0.3 * u(rng);
      y = 3 + 1.3 * c + 0.3 * u(rng);
    }
    // Coordinates on a millimetre raster, as scans store them: ties in range do happen.
    out.push_back(at(std::round(x * 1000) / 1000, std::round(y * 1000) / 1000,
                     std::round(z * 1000) / 1000, int(i)));
  }
  return out;
}

LidarSpec lidar() {
  LidarSpec l;
  l.noise = 0;
  return l;
}

// The nearest return per firing direction by offering every point, as the grid's cast defines
// it (footprint 0 points: one firing direction each).
ScanBins everyPoint(const std::vector<GridPoint>& points, const Pose& pose, const LidarSpec& l,
                    const std::vector<float>& shadow) {
  ScanBins bins(l);
  const float step = float(l.step * kPi / 180);
  for (const GridPoint& p : points) {
    const double dx = p.x - pose.x, dy = p.y - pose.y, dz = p.z - pose.z;
    const double h2 = dx * dx + dy * dy, r2 = h2 + dz * dz;
    if (r2 > l.range * l.range || r2 < l.min_range * l.min_range) continue;
    const double h = std::sqrt(h2), slope = dz / h;
    if (!(slope >= bins.bound.front() && slope < bins.bound.back())) continue;
    int ring = 0;
    while (slope >= bins.bound[ring + 1]) ++ring;
    float az = std::atan2(float(dy), float(dx)) - float(pose.yaw);
    while (az < 0) az += float(2 * kPi);
    while (az >= float(2 * kPi)) az -= float(2 * kPi);
    const int k = std::min(int(az / step), bins.firings - 1);
    if (!shadow.empty() && h > shadow[k]) continue;
    const std::size_t b = bins.bin(ring, k);
    if (float(r2) < bins.r2[b] || (float(r2) == bins.r2[b] && p.id < bins.hit[b]->id)) {
      bins.r2[b] = float(r2);
      bins.hit[b] = &p;
    }
  }
  return bins;
}

}  // namespace

TEST(PointGrid, NearestPointIsTheOneAPlainLoopFinds) {
  const std::vector<GridPoint> points = cloud(3, 20000);
  const PointGrid grid(points, 1.0);
  ASSERT_EQ(grid.size(), points.size());
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1, 21);
  for (int q = 0; q < 300; ++q) {
    const double x = u(rng), y = u(rng), z = u(rng) / 4;
    double best = std::numeric_limits<double>::infinity();
    for (const GridPoint& p : points)
      best = std::min(
          best, std::sqrt((p.x - x) * (p.x - x) + (p.y - y) * (p.y - y) + (p.z - z) * (p.z - z)));
    GridPoint hit;
    const double d = grid.nearest(x, y, z, 1.5, &hit);
    if (best > 1.5) {
      EXPECT_TRUE(std::isinf(d)) << "query " << q;
    } else {
      EXPECT_NEAR(d, best, 1e-9) << "query " << q;
      EXPECT_NEAR(std::sqrt((hit.x - x) * (hit.x - x) + (hit.y - y) * (hit.y - y) +
                            (hit.z - z) * (hit.z - z)),
                  best, 1e-9);
    }
  }
  EXPECT_TRUE(std::isinf(PointGrid().nearest(0, 0, 0, 10)));
}

TEST(PointGrid, ABodyThroughABranchTouchesItOneBesideItDoesNot) {
  // A horizontal branch 2 cm thick from (0, 0, 1.5) along +x for 1 m, as points around it.
  std::vector<GridPoint> branch;
  for (int i = 0; i <= 66; ++i)
    for (int k = 0; k < 8; ++k) {
      const double a = 2 * kPi * k / 8;
      branch.push_back(at(i * 0.015, 0.01 * std::cos(a), 1.5 + 0.01 * std::sin(a),
                          int(branch.size()), Solid::branch));
    }
  const PointGrid grid(branch, 1.0);
  const double radius = 0.35;
  // Smallest clearance (distance to the nearest point minus the radius) along a straight pass
  // across the branch's line (along y) at x = 0.5, at a given height and offset.
  struct Case {
    const char* what;
    double x, z;
    bool touches;
  };
  for (const Case& c :
       {Case{"through it", 0.5, 1.5, true}, Case{"just above", 0.5, 1.5 + 0.3, true},
        Case{"above it", 0.5, 1.5 + 0.4, false}, Case{"past its tip", 1.0 + 0.4, 1.5, false}}) {
    double smallest = std::numeric_limits<double>::infinity();
    Solid kind = Solid::none;
    for (double y = -2; y <= 2; y += 0.01) {
      GridPoint hit;
      const double d = grid.nearest(c.x, y, c.z, radius + 1.0, &hit) - radius;
      if (d < smallest) {
        smallest = d;
        kind = hit.kind;
      }
    }
    EXPECT_EQ(smallest < 0, c.touches) << c.what << ": clearance " << smallest;
    EXPECT_EQ(kind, Solid::branch) << c.what;
  }
  EXPECT_STREQ(solidName(Solid::branch), "branch");
  EXPECT_STREQ(solidName(Solid::scan), "scan point");
}

TEST(Lidar, GridCastGivesTheScanOfOfferingEveryPointForAnyThreads) {
  const std::vector<GridPoint> points = cloud(5, 60000);
  const PointGrid grid(points, 1.0);
  const LidarSpec l = lidar();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 20), yaw(-kPi, kPi);
  for (int q = 0; q < 12; ++q) {
    const Pose pose{u(rng), u(rng), 1.5, yaw(rng)};
    // Every other query with a shadow: the stems of a few trunks around the pose.
    ScanBins probe(l);
    std::vector<float> shadow;
    if (q % 2) {
      shadow.assign(probe.firings, std::numeric_limits<float>::infinity());
      for (int k = 0; k < probe.firings; ++k)
        if ((k / 40) % 3 == 0) shadow[k] = float(2 + (k % 7));
    }
    const ScanBins expected = everyPoint(points, pose, l, shadow);
    for (const int threads : {1, 3}) {
      ScanBins bins(l);
      castNearest({{&grid, 0.0}}, pose, l, shadow, bins, threads);
      int differ = 0, filled = 0;
      for (std::size_t b = 0; b < bins.r2.size(); ++b) {
        filled += bins.hit[b] != nullptr;
        const int a = bins.hit[b] ? bins.hit[b]->id : -1;
        const int e = expected.hit[b] ? expected.hit[b]->id : -1;
        differ += a != e;
      }
      EXPECT_EQ(differ, 0) << "pose " << q << ", " << threads << " threads";
      EXPECT_GT(filled, 1000) << "pose " << q;
    }
  }
}

TEST(Lidar, APatchCoversTheFiringsItsWidthSpansAndHidesWhatIsBehind) {
  // One patch 5 cm wide straight ahead at 2 m (0.05 / 2 rad = 1.4 degrees: 7 firings of 0.2
  // degrees), points every 0.05 degrees behind it at 4 m.
  std::vector<GridPoint> points = {at(2, 0, 1.5, 0, Solid::trunk, 0.025f)};
  for (int i = -100; i <= 100; ++i) {
    const double a = i * 0.05 * kPi / 180;
    points.push_back(at(4 * std::cos(a), 4 * std::sin(a), 1.5, i + 200));
  }
  const PointGrid grid(points, 1.0);
  const LidarSpec l = lidar();
  ScanBins bins(l);
  castNearest({{&grid, 0.0}}, Pose{0, 0, 1.5, 0}, l, {}, bins);
  int patch = 0, behind_in_patch = 0;
  for (int k = -20; k < 20; ++k) {
    const int kw = (k + bins.firings) % bins.firings;
    const std::size_t b = bins.bin(8, kw);  // the ring at +1 degree: elevations 0 to 2 degrees
    const double centre = (k + 0.5) * 0.2;  // degrees
    if (std::fabs(centre) < 0.5 * 1.4) {
      ASSERT_NE(bins.hit[b], nullptr) << "firing " << k;
      behind_in_patch += bins.hit[b]->id != 0;
    }
    if (bins.hit[b] && bins.hit[b]->id == 0) ++patch;
  }
  EXPECT_EQ(behind_in_patch, 0);
  EXPECT_GE(patch, 7);
  EXPECT_LE(patch, 9);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
