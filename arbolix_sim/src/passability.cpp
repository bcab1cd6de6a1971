// The passability grid: cells blocked by points and trunks in the flight slice, and the A* search
// for the shortest path of free cells.
#include <arbolix_sim/passability.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

namespace arbolix_sim {

namespace {

constexpr double kDiagonal = 1.4142135623730951;  // cells per diagonal step
constexpr int kSteps[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

// Octile distance in cells: the length of the shortest 8-connected path on an empty grid.
double octile(int di, int dj) {
  const int a = std::abs(di), b = std::abs(dj);
  return std::max(a, b) + (kDiagonal - 1) * std::min(a, b);
}

}  // namespace

PassageGrid::PassageGrid(const Area& area, const Terrain& terrain, const PassageQuery& query)
    : area_(area), query_(query), gradient_(terrain.maxGradient()) {
  if (!(query.cell > 0)) throw std::invalid_argument("the grid's cell must be positive");
  if (!(area.x_max > area.x_min && area.y_max > area.y_min))
    throw std::invalid_argument("the area is empty");
  nx_ = std::max(1, int(std::floor((area.x_max - area.x_min) / query.cell)));
  ny_ = std::max(1, int(std::floor((area.y_max - area.y_min) / query.cell)));
  ground_.resize(std::size_t(nx_) * ny_);
  blocked_.assign(ground_.size(), 0);
  for (int j = 0; j < ny_; ++j)
    for (int i = 0; i < nx_; ++i)
      ground_[index(i, j)] = float(terrain.height(centreX(i), centreY(j)));
}

void PassageGrid::cellRange(double v, double reach, double origin, int n, int& lo, int& hi) const {
  lo = std::max(0, int(std::floor((v - reach - origin) / query_.cell - 0.5)));
  hi = std::min(n - 1, int(std::ceil((v + reach - origin) / query_.cell - 0.5)));
}

void PassageGrid::blockPoints(const std::vector<GridPoint>& points) {
  const double disc = query_.radius + query_.clearance, disc2 = disc * disc;
  // A point is tested cell by cell only when the ground under its own cell puts it near the
  // slice: within the disc the ground differs from there by at most the gradient times this.
  const double spread = gradient_ * (disc + 2 * query_.cell);
  for (const GridPoint& p : points) {
    const int pi = std::clamp(int(std::floor((p.x - area_.x_min) / query_.cell)), 0, nx_ - 1);
    const int pj = std::clamp(int(std::floor((p.y - area_.y_min) / query_.cell)), 0, ny_ - 1);
    if (std::abs(p.z - ground_[index(pi, pj)] - query_.height) > query_.band + spread) continue;
    int i0, i1, j0, j1;
    cellRange(p.x, disc, area_.x_min, nx_, i0, i1);
    cellRange(p.y, disc, area_.y_min, ny_, j0, j1);
    for (int j = j0; j <= j1; ++j) {
      const double dy = centreY(j) - p.y;
      for (int i = i0; i <= i1; ++i) {
        const std::size_t c = index(i, j);
        if (blocked_[c]) continue;
        const double dx = centreX(i) - p.x;
        if (dx * dx + dy * dy >= disc2) continue;
        if (std::abs(p.z - ground_[c] - query_.height) <= query_.band) blocked_[c] = 1;
      }
    }
  }
}

void PassageGrid::blockTrunks(const std::vector<Trunk>& trunks) {
  const double disc = query_.radius + query_.clearance;
  for (const Trunk& t : trunks) {
    // The axis moves by at most the lean times the trunk's height: search that far round it.
    const double lean = std::hypot(t.lean_x, t.lean_y);
    const double reach = t.diameter / 2 + disc + lean * t.height + query_.cell;
    int i0, i1, j0, j1;
    cellRange(t.x, reach, area_.x_min, nx_, i0, i1);
    cellRange(t.y, reach, area_.y_min, ny_, j0, j1);
    for (int j = j0; j <= j1; ++j) {
      for (int i = i0; i <= i1; ++i) {
        const std::size_t c = index(i, j);
        if (blocked_[c]) continue;
        const double z = ground_[c] + query_.height;
        if (z - query_.radius > t.base_z + t.height) continue;
        const double up = std::clamp(z - t.base_z, 0.0, t.height);
        const double d =
            std::hypot(centreX(i) - t.x - t.lean_x * up, centreY(j) - t.y - t.lean_y * up);
        if (d - t.diameter / 2 < disc) blocked_[c] = 1;
      }
    }
  }
}

Passage PassageGrid::search(double sx, double sy, double gx, double gy) const {
  auto cellOf = [&](double x, double y, const char* what) {
    const double u = (x - area_.x_min) / query_.cell, v = (y - area_.y_min) / query_.cell;
    if (!(u >= 0 && v >= 0 && u < nx_ && v < ny_))
      throw std::invalid_argument(std::string(what) + " lies outside the area");
    return std::make_pair(int(u), int(v));
  };
  const auto [si, sj] = cellOf(sx, sy, "the start");
  const auto [ti, tj] = cellOf(gx, gy, "the goal");
  Passage out;
  out.cells = blocked_.size();
  out.blocked = std::size_t(std::count(blocked_.begin(), blocked_.end(), std::uint8_t(1)));
  out.start_free = !blocked(si, sj);
  out.goal_free = !blocked(ti, tj);
  if (!out.start_free || !out.goal_free) return out;

  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> cost(blocked_.size(), inf);  // cells from the start
  std::vector<std::int32_t> from(blocked_.size(), -1);
  using Entry = std::pair<double, std::int32_t>;  // estimated total, cell
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
  const std::size_t start = index(si, sj), goal = index(ti, tj);
  cost[start] = 0;
  open.push({octile(ti - si, tj - sj), std::int32_t(start)});
  while (!open.empty()) {
    const auto [f, c] = open.top();
    open.pop();
    const int i = int(c % nx_), j = int(c / nx_);
    if (f > cost[c] + octile(ti - i, tj - j) + 1e-9) continue;  // a stale entry
    if (std::size_t(c) == goal) break;
    for (const auto& s : kSteps) {
      const int a = i + s[0], b = j + s[1];
      if (a < 0 || b < 0 || a >= nx_ || b >= ny_ || blocked(a, b)) continue;
      // A diagonal step passes between its two side cells: both must be free.
      if (s[0] != 0 && s[1] != 0 && (blocked(i + s[0], j) || blocked(i, j + s[1]))) continue;
      const double g = cost[c] + (s[0] != 0 && s[1] != 0 ? kDiagonal : 1.0);
      const std::size_t n = index(a, b);
      if (g < cost[n] - 1e-12) {
        cost[n] = g;
        from[n] = c;
        open.push({g + octile(ti - a, tj - b), std::int32_t(n)});
      }
    }
  }
  if (cost[goal] == inf) return out;
  out.found = true;
  out.length = cost[goal] * query_.cell;
  for (std::int32_t c = std::int32_t(goal); c >= 0; c = from[c])
    out.path.push_back({centreX(int(c % nx_)), centreY(int(c / nx_))});
  std::reverse(out.path.begin(), out.path.end());
  return out;
}

}  // namespace arbolix_sim
