// The route's grid search against a copy of the search as it stood before its open list became
// buckets and a heap and its buffers were kept between calls: on random stands of trunks and
// clutter, from random starts to random goals, with and without closed cells, and over several
// calls in a row (each keeping the path of the one before), both give the same waypoint and the
// same path, to the bit.
#include <gtest/gtest.h>
#include <ros/time.h>

#include <arbolix/veer_plan/trunk_route.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using arbolix::ClutterCell;
using arbolix::RoutePoint;
using arbolix::RouteTrunk;
using arbolix::TrunkRoute;

// The earlier search over a route's kept trunks and clutter cells, with a path of its own.
struct SearchBefore {
  static constexpr double clutter_cell = TrunkRoute::clutter_cell;
  static constexpr double cell = TrunkRoute::cell;
  static constexpr double margin = TrunkRoute::margin;
  static constexpr double max_reach = TrunkRoute::max_reach;
  static constexpr double blocked_cost = TrunkRoute::blocked_cost;
  static constexpr double band = TrunkRoute::band;
  static constexpr double near_cost = TrunkRoute::near_cost;
  static constexpr double keep_factor = TrunkRoute::keep_factor;
  static constexpr double sight_reach = TrunkRoute::sight_reach;
  static constexpr double wall_slack = TrunkRoute::wall_slack;

  std::optional<RoutePoint> waypoint(RoutePoint from, RoutePoint goal, double clearance,
                                     double ahead, double impassable);

  const TrunkRoute& route;  // for its clearance()
  const std::vector<RouteTrunk>& trunks_;
  const std::unordered_map<std::uint64_t, ClutterCell>& clutter_;
  std::vector<RoutePoint> path_;
};

std::optional<RoutePoint> SearchBefore::waypoint(RoutePoint from, RoutePoint goal, double clearance,
                                                 double ahead, double impassable) {
  if (trunks_.empty() && clutter_.empty()) return std::nullopt;
  if (!std::isfinite(from.x) || !std::isfinite(from.y) || !std::isfinite(goal.x) ||
      !std::isfinite(goal.y) || !std::isfinite(clearance) || !std::isfinite(ahead)) {
    return std::nullopt;
  }
  const double gx = goal.x - from.x;
  const double gy = goal.y - from.y;
  const double reach = std::sqrt(gx * gx + gy * gy);
  if (!(reach > ahead)) return std::nullopt;
  RoutePoint target = goal;
  if (reach > max_reach) {
    target = {from.x + gx * max_reach / reach, from.y + gy * max_reach / reach};
  }

  // The grid: cell (i, j) has its centre at (x0 + i cell, y0 + j cell).
  const double x0 = std::min(from.x, target.x) - margin;
  const double y0 = std::min(from.y, target.y) - margin;
  const int nx = static_cast<int>(std::ceil((std::max(from.x, target.x) + margin - x0) / cell)) + 1;
  const int ny = static_cast<int>(std::ceil((std::max(from.y, target.y) + margin - y0) / cell)) + 1;
  const auto cellOf = [&](RoutePoint p) {
    const int i = std::clamp(static_cast<int>(std::lround((p.x - x0) / cell)), 0, nx - 1);
    const int j = std::clamp(static_cast<int>(std::lround((p.y - y0) / cell)), 0, ny - 1);
    return j * nx + i;
  };

  // Cost factor of a step into each cell: blocked_cost inside a zone kept from a trunk, rising
  // from 1 to 1 + near_cost over the band outside it, so that the way keeps to the middle of a
  // gap and of a corridor; 1 elsewhere.
  std::vector<float> factor(static_cast<std::size_t>(nx) * ny, 1.0f);
  const double kept = std::max(clearance, 0.0);
  // Cells nearer an obstacle than `wall` are not entered: `impassable`, or a little less than the
  // vehicle's own clearance where that is smaller, so that the way out of a tight spot stays
  // open (the vehicle's own cell is opened below).
  const float closed = std::numeric_limits<float>::infinity();
  const double wall =
      impassable > 0 ? std::min(impassable, route.clearance(from, impassable) - wall_slack) : -1;
  const auto shut = [&](double d, double f) {
    return wall > 0 && d <= wall ? static_cast<double>(closed) : f;
  };
  // A grid index from a cell count that may lie far outside the grid (a far trunk, a huge one),
  // clamped before it is converted.
  const auto index = [](double cells, int count) {
    return cells <= 0 ? 0 : cells >= count - 1 ? count - 1 : static_cast<int>(cells);
  };
  for (const RouteTrunk& t : trunks_) {
    const double zone = t.diameter / 2 + kept;
    const double r = zone + band;
    if (t.x + r < x0 || t.y + r < y0 || t.x - r > x0 + (nx - 1) * cell ||
        t.y - r > y0 + (ny - 1) * cell) {
      continue;
    }
    const int i_lo = index(std::floor((t.x - r - x0) / cell), nx);
    const int i_hi = index(std::ceil((t.x + r - x0) / cell), nx);
    const int j_lo = index(std::floor((t.y - r - y0) / cell), ny);
    const int j_hi = index(std::ceil((t.y + r - y0) / cell), ny);
    for (int j = j_lo; j <= j_hi; ++j) {
      for (int i = i_lo; i <= i_hi; ++i) {
        const double d = std::hypot(x0 + i * cell - t.x, y0 + j * cell - t.y);
        if (d > r) continue;
        const double f = shut(d - t.diameter / 2,
                              d <= zone ? blocked_cost : 1 + near_cost * (1 - (d - zone) / band));
        float& cell_factor = factor[static_cast<std::size_t>(j) * nx + i];
        cell_factor = std::max(cell_factor, static_cast<float>(f));
      }
    }
  }

  // A clutter cell keeps the same zone from its square as a trunk from its bark; the distance to
  // the square is that beyond its half side along each axis.
  const double half = clutter_cell / 2;
  for (const auto& entry : clutter_) {
    const ClutterCell& c = entry.second;
    const double cx = (c.i + 0.5) * clutter_cell;
    const double cy = (c.j + 0.5) * clutter_cell;
    const double r = half + kept + band;
    if (cx + r < x0 || cy + r < y0 || cx - r > x0 + (nx - 1) * cell ||
        cy - r > y0 + (ny - 1) * cell) {
      continue;
    }
    const int i_lo = index(std::floor((cx - r - x0) / cell), nx);
    const int i_hi = index(std::ceil((cx + r - x0) / cell), nx);
    const int j_lo = index(std::floor((cy - r - y0) / cell), ny);
    const int j_hi = index(std::ceil((cy + r - y0) / cell), ny);
    for (int j = j_lo; j <= j_hi; ++j) {
      for (int i = i_lo; i <= i_hi; ++i) {
        const double d = std::hypot(std::max(std::fabs(x0 + i * cell - cx) - half, 0.0),
                                    std::max(std::fabs(y0 + j * cell - cy) - half, 0.0));
        if (d > kept + band) continue;
        const double f =
            shut(d, d <= kept ? blocked_cost : 1 + near_cost * (1 - (d - kept) / band));
        float& cell_factor = factor[static_cast<std::size_t>(j) * nx + i];
        cell_factor = std::max(cell_factor, static_cast<float>(f));
      }
    }
  }

  // A target inside a closed zone (the goal among clutter, a far goal cut short in a crown) is
  // still reached: the cells round it are only dear. So is the vehicle's own cell.
  if (wall > 0) {
    float& own = factor[static_cast<std::size_t>(cellOf(from))];
    if (own == closed) own = static_cast<float>(blocked_cost);
    const int ti = std::clamp(static_cast<int>(std::lround((target.x - x0) / cell)), 0, nx - 1);
    const int tj = std::clamp(static_cast<int>(std::lround((target.y - y0) / cell)), 0, ny - 1);
    const int r = static_cast<int>(std::ceil(wall / cell)) + 1;
    for (int j = std::max(0, tj - r); j <= std::min(ny - 1, tj + r); ++j) {
      for (int i = std::max(0, ti - r); i <= std::min(nx - 1, ti + r); ++i) {
        float& f = factor[static_cast<std::size_t>(j) * nx + i];
        if (f == closed) f = static_cast<float>(blocked_cost);
      }
    }
  }

  // The previous path and the cells beside it are cheaper to step on.
  std::vector<float> step_factor = factor;
  for (const RoutePoint& p : path_) {
    const double pi = std::round((p.x - x0) / cell), pj = std::round((p.y - y0) / cell);
    if (pi < 0 || pj < 0 || pi > nx - 1 || pj > ny - 1) continue;  // a path on another grid
    const int ci = static_cast<int>(pi), cj = static_cast<int>(pj);
    for (int j = std::max(0, cj - 1); j <= std::min(ny - 1, cj + 1); ++j) {
      for (int i = std::max(0, ci - 1); i <= std::min(nx - 1, ci + 1); ++i) {
        const std::size_t n = static_cast<std::size_t>(j) * nx + i;
        step_factor[n] = static_cast<float>(factor[n] * keep_factor);
      }
    }
  }

  // A* with the octile distance times keep_factor, which never overestimates (every step costs
  // its length times keep_factor or more).
  const int start = cellOf(from);
  const int end = cellOf(target);
  if (start == end) return std::nullopt;
  const int ei = end % nx, ej = end / nx;
  const double least = path_.empty() ? 1.0 : keep_factor;
  const auto heuristic = [&](int c) {
    const int di = std::abs(c % nx - ei), dj = std::abs(c / nx - ej);
    return least * cell * (std::max(di, dj) + (std::sqrt(2.0) - 1) * std::min(di, dj));
  };
  const double infinity = std::numeric_limits<double>::infinity();
  std::vector<double> cost(factor.size(), infinity);
  std::vector<int> parent(factor.size(), -1);
  using Entry = std::pair<double, int>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
  cost[start] = 0;
  open.push({heuristic(start), start});
  static const int di[8] = {1, -1, 0, 0, 1, 1, -1, -1};
  static const int dj[8] = {0, 0, 1, -1, 1, -1, 1, -1};
  while (!open.empty()) {
    const auto [f, c] = open.top();
    open.pop();
    if (c == end) break;
    if (f > cost[c] + heuristic(c)) continue;  // an older, longer entry of a cell
    const int ci = c % nx, cj = c / nx;
    for (int k = 0; k < 8; ++k) {
      const int i = ci + di[k], j = cj + dj[k];
      if (i < 0 || j < 0 || i >= nx || j >= ny) continue;
      const int n = j * nx + i;
      if (step_factor[n] == closed) continue;
      const double length = k < 4 ? cell : cell * std::sqrt(2.0);
      const double g = cost[c] + step_factor[n] * length;
      if (g < cost[n]) {
        cost[n] = g;
        parent[n] = c;
        open.push({g + heuristic(n), n});
      }
    }
  }
  if (parent[end] < 0) return std::nullopt;

  std::vector<int> path;
  for (int c = end; c != start; c = parent[c]) path.push_back(c);
  std::reverse(path.begin(), path.end());
  path_.clear();
  for (const int c : path) path_.push_back({x0 + (c % nx) * cell, y0 + (c / nx) * cell});

  // The point `ahead` metres along the path from the vehicle itself (not its cell's centre), or
  // the path's end when it is shorter.
  const auto centre = [&](int c) { return RoutePoint{x0 + (c % nx) * cell, y0 + (c / nx) * cell}; };
  RoutePoint along = centre(path.back());
  std::size_t along_index = path.size() - 1;
  {
    RoutePoint previous = from;
    double walked = 0;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const RoutePoint p = centre(path[k]);
      const double step = std::hypot(p.x - previous.x, p.y - previous.y);
      if (walked + step >= ahead && step > 0) {
        const double t = (ahead - walked) / step;
        along = {previous.x + t * (p.x - previous.x), previous.y + t * (p.y - previous.y)};
        along_index = k;
        break;
      }
      walked += step;
      previous = p;
    }
  }
  // The grid path bends in steps of 45 degrees. Where it runs through open ground (cells of
  // factor 1), the way to take is toward its farthest point in sight: the straight line to it
  // crosses no cell near a trunk, but on its way out of those round the vehicle where it starts,
  // where the cells' factors only fall.
  const auto inSight = [&](RoutePoint p) {
    const double length = std::hypot(p.x - from.x, p.y - from.y);
    const int samples = static_cast<int>(std::ceil(length / (cell / 2)));
    float last = factor[start];
    for (int k = 1; k <= samples; ++k) {
      const double t = static_cast<double>(k) / samples;
      const float f = factor[cellOf({from.x + t * (p.x - from.x), from.y + t * (p.y - from.y)})];
      if (f > last) return false;
      last = f;
    }
    return true;
  };
  RoutePoint sight = along;
  {
    RoutePoint previous = from;
    double walked = 0;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const RoutePoint p = centre(path[k]);
      walked += std::hypot(p.x - previous.x, p.y - previous.y);
      previous = p;
      if (walked > sight_reach) break;
      if (k > along_index && inSight(p)) sight = p;
    }
  }
  const double dx = sight.x - from.x;
  const double dy = sight.y - from.y;
  const double length = std::hypot(dx, dy);
  if (!(length > 0)) return std::nullopt;
  if (length <= ahead) return sight;
  return RoutePoint{from.x + dx * ahead / length, from.y + dy * ahead / length};
}

// Both results, bit for bit: none for both, or the same point.
bool same(const std::optional<RoutePoint>& a, const std::optional<RoutePoint>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (std::memcmp(&a->x, &b->x, sizeof a->x) == 0 &&
                std::memcmp(&a->y, &b->y, sizeof a->y) == 0);
}

bool samePath(const std::vector<RoutePoint>& a, const std::vector<RoutePoint>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

// A kind of stand: trunks and clutter squares at random within `spread` m of the start (or of
// the goal), the goal at a random bearing up to `goal_distance` m away, and `calls` searches in a
// row, each from the waypoint of the one before (or from a point beside it).
struct Stand {
  const char* what;
  int trunks;
  double spread;
  double max_diameter;
  int clutter;
  double max_side;
  double goal_distance;
  bool round_goal;  // the obstacles are round the goal rather than the start
  bool on_grid;     // start, goal, centres, diameters and clearance on multiples of the cell
  int calls;
};

TEST(TrunkRouteSearchTest, SameWaypointAndPathAsTheEarlierSearch) {
  const Stand stands[] = {
      {"a few trunks in the open", 5, 8, 0.5, 0, 0, 15, false, false, 4},
      {"a dense stand between start and goal", 120, 10, 0.6, 0, 0, 20, false, false, 6},
      {"a dense stand round the goal", 120, 4, 0.6, 0, 0, 12, true, false, 4},
      {"clutter only", 0, 8, 0, 60, 2.0, 15, false, false, 4},
      {"trunks and clutter", 60, 10, 0.8, 40, 1.0, 18, false, false, 6},
      {"a goal beyond the search's reach", 80, 15, 0.5, 10, 0.5, 60, false, false, 4},
      {"thick trunks close to the start", 30, 2, 3.0, 0, 0, 10, false, false, 4},
      {"trunks far out of the grid and huge ones", 20, 1e6, 1e7, 5, 2.0, 15, false, false, 3},
      {"a goal barely past the waypoint's distance", 20, 4, 0.4, 5, 0.3, 3, false, false, 3},
      // Cell centres then lie exactly on the edges of zones and bands.
      {"trunks and clutter on the grid's points", 40, 6, 1.2, 20, 0.4, 15, false, true, 4},
  };
  const ros::Time now(1000);
  int compared = 0, found = 0;
  for (int s = 0; s < static_cast<int>(std::size(stands)); ++s) {
    const Stand& stand = stands[s];
    for (int trial = 0; trial < 12; ++trial) {
      std::mt19937 random(static_cast<unsigned>(1000 * s + trial));
      const auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
      };
      // A value on a multiple of the cell when the stand wants it.
      const auto snap = [&](double v) {
        return stand.on_grid ? std::round(v / TrunkRoute::cell) * TrunkRoute::cell : v;
      };
      const RoutePoint start{snap(uniform(-20, 20)), snap(uniform(-20, 20))};
      const double bearing = uniform(-M_PI, M_PI);
      const double distance = uniform(0, stand.goal_distance);
      const RoutePoint goal{snap(start.x + distance * std::cos(bearing)),
                            snap(start.y + distance * std::sin(bearing))};
      const RoutePoint centre = stand.round_goal ? goal : start;
      const double toward = stand.round_goal ? 0 : 0.5;
      TrunkRoute route;
      for (int k = 0; k < stand.trunks; ++k) {
        // Half of them along the way to the goal, so that the search has to go round them.
        const double along = uniform(0, toward);
        route.observe(
            snap(centre.x + along * (goal.x - start.x) + uniform(-stand.spread, stand.spread)),
            snap(centre.y + along * (goal.y - start.y) + uniform(-stand.spread, stand.spread)),
            snap(uniform(0, stand.max_diameter)), now);
      }
      for (int k = 0; k < stand.clutter; ++k) {
        route.observeClutter(snap(centre.x + uniform(-stand.spread, stand.spread)),
                             snap(centre.y + uniform(-stand.spread, stand.spread)),
                             snap(uniform(0, stand.max_side)), now);
      }
      SearchBefore before{route, route.trunks(), route.clutter(), {}};
      const double clearance = trial % 4 == 0 ? 0.0 : snap(uniform(-0.2, 2.0));
      // No closed cells in a third of the trials, cells closed within up to a metre in the rest.
      const double impassable = trial % 3 == 0 ? -1 : snap(uniform(0, 1));
      RoutePoint from = start;
      for (int call = 0; call < stand.calls; ++call) {
        const double ahead = uniform(0.5, 5.0);
        const std::optional<RoutePoint> expected =
            before.waypoint(from, goal, clearance, ahead, impassable);
        const std::optional<RoutePoint> got =
            route.waypoint(from, goal, clearance, ahead, impassable);
        ++compared;
        found += got.has_value();
        ASSERT_TRUE(same(got, expected)) << stand.what << ", trial " << trial << ", call " << call;
        ASSERT_TRUE(samePath(route.path(), before.path_))
            << stand.what << ", trial " << trial << ", call " << call;
        // On along the route, or a step aside of it; now and then a jump elsewhere, on a grid
        // the kept path does not lie on.
        if (call % 3 == 2) {
          from = {from.x + uniform(-30, 30), from.y + uniform(-30, 30)};
        } else if (got) {
          from = {got->x + uniform(-0.3, 0.3), got->y + uniform(-0.3, 0.3)};
        }
      }
    }
  }
  // The stands are such that most searches find a way and some find none.
  EXPECT_GT(found, compared / 2);
  EXPECT_LT(found, compared);
}

}  // namespace

namespace {

// The earlier sighting merge: every kept trunk compared with every sighting.
struct SightingsBefore {
  std::vector<RouteTrunk> trunks;

  void observe(double x, double y, double diameter, ros::Time now) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(diameter) || diameter < 0) return;
    RouteTrunk* nearest = nullptr;
    double nearest_d2 = TrunkRoute::merge_radius * TrunkRoute::merge_radius;
    for (RouteTrunk& t : trunks) {
      const double d2 = (t.x - x) * (t.x - x) + (t.y - y) * (t.y - y);
      if (d2 <= nearest_d2) {
        nearest = &t;
        nearest_d2 = d2;
      }
    }
    if (nearest) {
      const int n = std::min(nearest->sightings, TrunkRoute::max_sightings - 1);
      nearest->x = (nearest->x * n + x) / (n + 1);
      nearest->y = (nearest->y * n + y) / (n + 1);
      nearest->diameter = (nearest->diameter * n + diameter) / (n + 1);
      nearest->seen = now;
      nearest->sightings = n + 1;
      return;
    }
    if (trunks.size() >= TrunkRoute::max_trunks) {
      const auto oldest = std::min_element(
          trunks.begin(), trunks.end(),
          [](const RouteTrunk& a, const RouteTrunk& b) { return a.seen < b.seen; });
      trunks.erase(oldest);
    }
    trunks.push_back({x, y, diameter, now, 1});
  }

  void expire(ros::Time now, double max_age) {
    trunks.erase(std::remove_if(trunks.begin(), trunks.end(),
                                [&](const RouteTrunk& t) {
                                  const double age = (now - t.seen).toSec();
                                  return age < 0 || age > max_age;
                                }),
                 trunks.end());
  }
};

}  // namespace

// Sightings merged through the cells of kept trunks give the same kept trunks, in the same order,
// to the bit, as comparing each with every kept trunk: stems seen again and again with noise (some
// on cell borders and at equal distances from two kept trunks), new ones, far and huge
// coordinates, expiry, and more than max_trunks in one stand.
TEST(TrunkRouteSightingsTest, SameTrunksAsComparingWithEveryKeptTrunk) {
  struct Case {
    const char* what;
    int stems;
    double spread, noise;
    int rounds;
    double memory;  // s a trunk is kept
  };
  const Case cases[] = {
      {"a stand seen with noise", 300, 40.0, 0.1, 30, 1000.0},
      {"noise as large as the merge radius", 200, 20.0, 0.4, 30, 1000.0},
      {"a crowd on the cells' borders", 150, 6.0, 0.0, 20, 1000.0},
      {"expiry", 300, 40.0, 0.1, 40, 3.0},
      {"more than max_trunks", 5000, 400.0, 0.05, 3, 1000.0},
      {"far out", 100, 4e9, 0.2, 20, 1000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> place(-c.spread / 2, c.spread / 2), unit(-1, 1);
    std::vector<std::pair<double, double>> stems;
    for (int i = 0; i < c.stems; ++i) {
      if (c.noise == 0.0) {
        // On the 0.5 m lattice, or halfway between two of its points.
        const double x = std::round(place(rng) * 2) / 2, y = std::round(place(rng) * 4) / 4;
        stems.emplace_back(x, y);
      } else {
        stems.emplace_back(place(rng), place(rng));
      }
    }
    TrunkRoute route;
    SightingsBefore before;
    for (int round = 0; round < c.rounds; ++round) {
      const ros::Time now(100.0 + round);
      for (std::size_t i = 0; i < stems.size(); ++i) {
        if (c.memory < 10 && (i + round) % 3 == 0) continue;  // out of sight now and then
        const double x = stems[i].first + c.noise * unit(rng);
        const double y = stems[i].second + c.noise * unit(rng);
        const double d = 0.3 + 0.1 * unit(rng);
        route.observe(x, y, d, now);
        before.observe(x, y, d, now);
      }
      route.expire(now, c.memory);
      before.expire(now, c.memory);
      ASSERT_EQ(route.trunks().size(), before.trunks.size()) << "round " << round;
      for (std::size_t k = 0; k < before.trunks.size(); ++k) {
        const RouteTrunk& a = route.trunks()[k];
        const RouteTrunk& b = before.trunks[k];
        ASSERT_TRUE(a.x == b.x && a.y == b.y && a.diameter == b.diameter && a.seen == b.seen &&
                    a.sightings == b.sightings)
            << "round " << round << ", trunk " << k;
      }
    }
    EXPECT_FALSE(route.trunks().empty());
  }
}
