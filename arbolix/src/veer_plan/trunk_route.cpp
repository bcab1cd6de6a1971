// The route over the kept obstacles: the trunks' memory, the clutter grid and the grid search
// round both.
#include <arbolix/veer_plan/trunk_route.h>

#include <arbolix/veer_plan/state.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <queue>
#include <utility>

namespace arbolix {

void TrunkRoute::observe(double x, double y, double diameter, ros::Time now) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(diameter) || diameter < 0) return;
  RouteTrunk* nearest = nullptr;
  double nearest_d2 = merge_radius * merge_radius;
  for (RouteTrunk& t : trunks_) {
    const double d2 = (t.x - x) * (t.x - x) + (t.y - y) * (t.y - y);
    if (d2 <= nearest_d2) {
      nearest = &t;
      nearest_d2 = d2;
    }
  }
  if (nearest) {
    const int n = std::min(nearest->sightings, max_sightings - 1);
    nearest->x = (nearest->x * n + x) / (n + 1);
    nearest->y = (nearest->y * n + y) / (n + 1);
    nearest->diameter = (nearest->diameter * n + diameter) / (n + 1);
    nearest->seen = now;
    nearest->sightings = n + 1;
    return;
  }
  if (trunks_.size() >= max_trunks) {
    const auto oldest =
        std::min_element(trunks_.begin(), trunks_.end(),
                         [](const RouteTrunk& a, const RouteTrunk& b) { return a.seen < b.seen; });
    trunks_.erase(oldest);
  }
  trunks_.push_back({x, y, diameter, now, 1});
}

void TrunkRoute::observeClutter(double x, double y, double side, ros::Time now) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(side) || side < 0) return;
  if (std::fabs(x) > max_clutter_offset || std::fabs(y) > max_clutter_offset) return;
  const double half = std::min(side, max_clutter_side) / 2;
  // Cell i's centre is (i + 0.5) clutter_cell: the indices whose centres lie in [c - half,
  // c + half].
  const auto first = [&](double c) {
    return static_cast<std::int32_t>(std::ceil((c - half) / clutter_cell - 0.5));
  };
  const auto last = [&](double c) {
    return static_cast<std::int32_t>(std::floor((c + half) / clutter_cell - 0.5));
  };
  std::int32_t i_lo = first(x), i_hi = last(x), j_lo = first(y), j_hi = last(y);
  if (i_lo > i_hi) i_lo = i_hi = static_cast<std::int32_t>(std::floor(x / clutter_cell));
  if (j_lo > j_hi) j_lo = j_hi = static_cast<std::int32_t>(std::floor(y / clutter_cell));
  for (std::int32_t j = j_lo; j <= j_hi; ++j) {
    for (std::int32_t i = i_lo; i <= i_hi; ++i) {
      const std::uint64_t key = clutterKey(i, j);
      const auto kept = clutter_.find(key);
      if (kept != clutter_.end()) {
        kept->second.seen = now;
        continue;
      }
      if (clutter_.size() >= max_clutter_cells) {
        // Every cell of the oldest sighting goes at once, so that a full grid costs one pass per
        // sighting dropped rather than one per cell added.
        ros::Time oldest = now;
        for (const auto& c : clutter_) oldest = std::min(oldest, c.second.seen);
        for (auto c = clutter_.begin(); c != clutter_.end();) {
          c = c->second.seen == oldest ? clutter_.erase(c) : std::next(c);
        }
        if (clutter_.size() >= max_clutter_cells) return;  // every cell is from `now`
      }
      clutter_.emplace(key, ClutterCell{i, j, now});
    }
  }
}

void TrunkRoute::expire(ros::Time now, double max_age) {
  const auto old = [&](ros::Time seen) {
    const double age = elapsedSeconds(seen, now);
    return age < 0 || age > max_age;
  };
  trunks_.erase(std::remove_if(trunks_.begin(), trunks_.end(),
                               [&](const RouteTrunk& t) { return old(t.seen); }),
                trunks_.end());
  for (auto c = clutter_.begin(); c != clutter_.end();) {
    c = old(c->second.seen) ? clutter_.erase(c) : std::next(c);
  }
}

std::optional<RoutePoint> TrunkRoute::waypoint(RoutePoint from, RoutePoint goal, double clearance,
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
      impassable > 0 ? std::min(impassable, this->clearance(from, impassable) - wall_slack) : -1;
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

double TrunkRoute::clearance(RoutePoint p, double within) const {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !(within > 0)) return 0;
  double nearest = within;
  for (const RouteTrunk& t : trunks_) {
    nearest = std::min(nearest, std::hypot(t.x - p.x, t.y - p.y) - t.diameter / 2);
  }
  if (clutter_.empty() || std::fabs(p.x) > max_clutter_offset ||
      std::fabs(p.y) > max_clutter_offset) {
    return nearest;
  }
  // Only the cells whose squares can lie within `nearest` are looked up.
  const double half = clutter_cell / 2;
  const double reach = std::min(nearest, 5.0);
  const auto lo = [&](double c) {
    return static_cast<std::int32_t>(std::floor((c - reach) / clutter_cell));
  };
  const auto hi = [&](double c) {
    return static_cast<std::int32_t>(std::floor((c + reach) / clutter_cell));
  };
  for (std::int32_t j = lo(p.y); j <= hi(p.y); ++j) {
    for (std::int32_t i = lo(p.x); i <= hi(p.x); ++i) {
      if (clutter_.find(clutterKey(i, j)) == clutter_.end()) continue;
      const double cx = (i + 0.5) * clutter_cell, cy = (j + 0.5) * clutter_cell;
      nearest = std::min(nearest, std::hypot(std::max(std::fabs(p.x - cx) - half, 0.0),
                                             std::max(std::fabs(p.y - cy) - half, 0.0)));
    }
  }
  return nearest;
}

bool TrunkRoute::keepPath(RoutePoint from, double clearance, double check, double ahead) {
  if (path_.empty() || !std::isfinite(from.x) || !std::isfinite(from.y)) return false;
  std::size_t nearest = 0;
  double nearest_d = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < path_.size(); ++k) {
    const double d = std::hypot(path_[k].x - from.x, path_[k].y - from.y);
    if (d < nearest_d) {
      nearest_d = d;
      nearest = k;
    }
  }
  if (!(nearest_d <= keep_offset)) return false;
  double left = 0;
  for (std::size_t k = nearest + 1; k < path_.size(); ++k) {
    left += std::hypot(path_[k].x - path_[k - 1].x, path_[k].y - path_[k - 1].y);
    if (left <= check && this->clearance(path_[k], clearance) < clearance - 1e-6) return false;
  }
  if (!(left > ahead)) return false;
  path_.erase(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(nearest) + 1);
  return true;
}

}  // namespace arbolix
