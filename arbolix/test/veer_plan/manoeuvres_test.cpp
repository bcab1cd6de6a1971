// Turn-in-place and straight legs: point counts, yaws, spacing, and the bounds on far legs.
#include <arbolix/veer_plan/constants.h>
#include <arbolix/veer_plan/geometry.h>
#include <arbolix/veer_plan/manoeuvres.h>

#include "planner_test.h"

#include <cmath>
#include <limits>

using arbolix::point;
using arbolix::set_point;

namespace {

// One turn step, 3.14 / 12 or about 0.2617 rad. The expected yaws and the tolerance below are
// written in it, but the point counts in TurnTable are plain numbers that hold for this step size
// only.
constexpr float s = arbolix::angle_velocity;

// Yaws of a turn built by repeated float steps from a start yaw, as the turn does it.
std::vector<float> steps(float from, int n, float sign) {
  // The yaw is summed step by step in float, not computed as from + i * s, so that its rounding
  // follows the turn's own. The start yaw itself is left out: steps(0, 2, 1) gives about 0.2617
  // and 0.5233.
  std::vector<float> out;
  float yaw = from;
  for (int i = 0; i < n; ++i) out.push_back(yaw = yaw + sign * s);
  return out;
}

// One row of TurnTable. The yaws may cover only the beginning of the turn, while points is its
// full length.
struct TurnCase {
  float from, to;
  std::vector<float> yaws;  // the first yaws of the turn
  std::size_t points;
};

using ManoeuvreTest = PlannerTest;

TEST_F(ManoeuvreTest, AngleVelocityIsFifteenDegreesWithPiAs314) {
  EXPECT_EQ(s, static_cast<float>(3.14 / 12));
}

TEST_F(ManoeuvreTest, TurnTable) {
  // Four steps down from 1.0 reach about -0.0467, and adding a whole turn of 6.28 gives about
  // 6.2333, the yaw from which the fifth step is taken.
  const float wrapped_down = static_cast<float>(1.0f - 4 * s + 6.28);
  // A turn stops once less than two steps remain: from 0 toward 1.0 the second point leaves 0.477,
  // under 0.523. Toward 3.2, past half a turn, it goes down from 6.28 instead of up from 0. The
  // pairs 6.0 and 0.5 cross zero the short way, and a turn to the present yaw still yields one
  // point. The goals -1.0 and 7.0 lie outside 0 to 6.28, and those turns run to 101 points.
  const TurnCase cases[] = {
      {0, 1.0f, steps(0, 2, 1), 2},          {0, 3.0f, steps(0, 10, 1), 10},
      {0, 3.2f, steps(6.28f, 10, -1), 10},   {1.0f, 0, steps(1.0f, 2, -1), 2},
      {6.0f, 0.5f, {6.0f + s}, 1},           {0.5f, 6.0f, {0.5f - s}, 1},
      {2.0f, 2.0f, {2.0f + s}, 1},           {1.0f, -1.0f, steps(1.0f, 4, -1), 101},
      {1.0f, 7.0f, steps(1.0f, 4, -1), 101},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    // The target's position differs from the start's on purpose: only its yaw may count, and each
    // point must stay at (1, 2, 3).
    const std::vector<point> turn =
        arbolix::getRotationTrajectory(set_point(1, 2, 3, c.from), set_point(9, 9, 9, c.to));
    // This has to be fatal, because the loops below index the turn by the expected sizes.
    ASSERT_EQ(turn.size(), c.points);
    for (std::size_t i = 0; i < c.yaws.size(); ++i) EXPECT_FLOAT_EQ(turn[i].yaw, c.yaws[i]) << i;
    for (const point& p : turn) {
      EXPECT_EQ(p.x, 1.0f);
      EXPECT_EQ(p.y, 2.0f);
      EXPECT_EQ(p.z, 3.0f);
    }
    // The fourth point keeps its slightly negative yaw, as steps() gives it; the wrap shows only
    // in the fifth, about 5.9717.
    if (c.points == 101) {
      EXPECT_FLOAT_EQ(turn[4].yaw, wrapped_down - s);
    }
  }
}

TEST_F(ManoeuvreTest, TurnEndsWithinTwoStepsOfTheGoal) {
  // The 10-point turn from 0 toward 3.0 ends within two steps of the goal.
  const std::vector<point> turn =
      arbolix::getRotationTrajectory(set_point(0, 0, 0, 0), set_point(0, 0, 0, 3.0f));
  // Ten steps make about 2.617, which is 0.383 short of 3.0 and inside the bound of 0.523.
  EXPECT_LE(std::fabs(turn.back().yaw - 3.0f), 2 * s);
}

// One leg from the origin. For a leg without points, first, last and yaw are not looked at.
struct ShiftCase {
  point to;
  std::size_t points;
  point first, last;
  float yaw;
};

TEST_F(ManoeuvreTest, ShiftTable) {
  // getAngle answers in degrees, and the conversion uses 3.14 as the legs do, since the yaws are
  // compared exactly.
  const float h34 = static_cast<float>(arbolix::getAngle(3, 4) * 3.14 / 180);
  const float r5 = static_cast<float>(std::sqrt(5.0));
  // Points lie 0.1 m apart along the 3D line and a shorter remainder is dropped: 1.05 m gives 10
  // points ending at 1.0, and 0.087 m gives none. The climbing leg is 2.236 m long, so it has 22
  // points, the last at x = 1.968, and its yaw comes from the horizontal direction alone.
  const ShiftCase cases[] = {
      {set_point(0.3f, 0, 0), 3, set_point(0.1f, 0, 0), set_point(0.3f, 0, 0), 0},
      {set_point(0.05f, 0.05f, 0.05f), 0, {}, {}, 0},
      {set_point(0, 1.05f, 0), 10, set_point(0, 0.1f, 0), set_point(0, 1.0f, 0),
       static_cast<float>(90 * 3.14 / 180)},
      {set_point(3, 4, 0), 50, set_point(0.06f, 0.08f, 0), set_point(3, 4, 0), h34},
      {set_point(2, 0, 1), 22, set_point(0.2f / r5, 0, 0.1f / r5),
       set_point(22 * 0.2f / r5, 0, 22 * 0.1f / r5), 0},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "to " << c.to.x << " " << c.to.y << " " << c.to.z);
    // The start yaw of 1.5 must not show up in the result; each point carries the heading of the
    // leg.
    const std::vector<point> leg = arbolix::getShiftTrajectory(set_point(0, 0, 0, 1.5f), c.to);
    ASSERT_EQ(leg.size(), c.points);
    // front() and back() are undefined on an empty vector.
    if (leg.empty()) continue;
    EXPECT_NEAR(leg.front().x, c.first.x, 1e-6);
    EXPECT_NEAR(leg.front().y, c.first.y, 1e-6);
    EXPECT_NEAR(leg.front().z, c.first.z, 1e-6);
    EXPECT_NEAR(leg.back().x, c.last.x, 2e-5);
    EXPECT_NEAR(leg.back().y, c.last.y, 2e-5);
    EXPECT_NEAR(leg.back().z, c.last.z, 2e-5);
    for (const point& p : leg) EXPECT_EQ(p.yaw, c.yaw);
  }
}

TEST_F(ManoeuvreTest, NonFiniteLegsAreEmpty) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const point starts_and_ends[][2] = {
      {set_point(0, 0, 0), set_point(inf, 0, 0)},
      {set_point(0, 0, 0), set_point(0, nan, 0)},
      {set_point(0, 0, -inf), set_point(0, 0, 0)},
      {set_point(-3e38f, 0, 0), set_point(3e38f, 0, 0)},  // finite ends, infinite length
  };
  for (const auto& leg : starts_and_ends) {
    EXPECT_TRUE(arbolix::getShiftTrajectory(leg[0], leg[1]).empty());
  }
}

TEST_F(ManoeuvreTest, FarLegsStopAtTheCap) {
  const std::vector<point> far =
      arbolix::getShiftTrajectory(set_point(0, 0, 2), set_point(1e7f, 0, 2));
  ASSERT_EQ(far.size(), static_cast<std::size_t>(arbolix::max_shift_steps));
  EXPECT_NEAR(far.back().x, 10000.0f, 100.0f);  // 10 km of 0.1 m float steps

  // The square of 3e38 does not fit a float, yet the length itself is finite, so this leg must be
  // capped and not dropped like the infinite ones above.
  const std::vector<point> huge =
      arbolix::getShiftTrajectory(set_point(0, 0, 0), set_point(3e38f, 0, 0));
  EXPECT_EQ(huge.size(), static_cast<std::size_t>(arbolix::max_shift_steps));

  // Below the cap nothing changes: 500 m is 5000 points.
  EXPECT_EQ(arbolix::getShiftTrajectory(set_point(0, 0, 0), set_point(500, 0, 0)).size(), 5000u);
}

// The clock is moved by hand to show the throttling: a repeat at the same time or 0.5 s later
// stays silent, and one 1 s later prints. Rotation and shifting keep separate times, so the shift
// at 0.5 s prints although a rotation has just done so.
TEST_F(ManoeuvreTest, LogLinesShareOneTimestampPerFunction) {
  LogCapture log;
  arbolix::getRotationTrajectory(set_point(0, 0, 0, 0), set_point(0, 0, 0, 1));
  arbolix::getRotationTrajectory(set_point(0, 0, 0, 0), set_point(0, 0, 0, 1));
  at(0.5);
  arbolix::getShiftTrajectory(set_point(0, 0, 0), set_point(1, 0, 0));
  EXPECT_EQ(log.count("Starting rotation"), 1);
  EXPECT_EQ(log.count("Rotation finnished"), 1);
  EXPECT_EQ(log.count("Starting shifting"), 1);
  at(1.0);
  arbolix::getRotationTrajectory(set_point(0, 0, 0, 0), set_point(0, 0, 0, 1));
  arbolix::getShiftTrajectory(set_point(0, 0, 0), set_point(1, 0, 0));
  EXPECT_EQ(log.count("Starting rotation"), 2);
  EXPECT_EQ(log.count("Shifting finnished"), 1);  // last printed at 0.5 s
  at(1.5);
  arbolix::getShiftTrajectory(set_point(0, 0, 0), set_point(1, 0, 0));
  EXPECT_EQ(log.count("Shifting finnished"), 2);
}

}  // namespace
