// The route over the kept obstacles: the trunks' memory, the clutter grid and the grid search
// round both.
#include <arbolix/veer_plan/trunk_route.h>

#include <arbolix/veer_plan/state.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

namespace arbolix {

namespace {

// A coordinate's cell of merge_radius m. Coordinates are clamped to +-1e9 m first, so that the
// index fits 32 bits; two within merge_radius of each other still fall in the same or
// neighbouring cells.
std::int32_t trunkIndex(double v) {
  return static_cast<std::int32_t>(std::floor(std::clamp(v, -1e9, 1e9) / TrunkRoute::merge_radius));
}

std::uint64_t cellKey(std::int32_t i, std::int32_t j) {
  return (std::uint64_t(static_cast<std::uint32_t>(i)) << 32) | static_cast<std::uint32_t>(j);
}

}  // namespace

std::uint64_t TrunkRoute::trunkCell(double x, double y) {
  return cellKey(trunkIndex(x), trunkIndex(y));
}

void TrunkRoute::indexTrunk(std::size_t i) {
  trunk_cells_[trunkCell(trunks_[i].x, trunks_[i].y)].push_back(static_cast<std::uint32_t>(i));
}

RouteTrunk* TrunkRoute::mergeTarget(double x, double y) {
  if (trunk_cells_.empty())
    for (std::size_t i = 0; i < trunks_.size(); ++i) indexTrunk(i);
  // A trunk within merge_radius lies in the sighting's cell or one next to it.
  const std::int32_t cx = trunkIndex(x), cy = trunkIndex(y);
  std::size_t best = trunks_.size();
  double best_d2 = merge_radius * merge_radius;
  for (std::int32_t i = cx - 1; i <= cx + 1; ++i)
    for (std::int32_t j = cy - 1; j <= cy + 1; ++j) {
      const auto found = trunk_cells_.find(cellKey(i, j));
      if (found == trunk_cells_.end()) continue;
      for (const std::uint32_t k : found->second) {
        const RouteTrunk& t = trunks_[k];
        const double d2 = (t.x - x) * (t.x - x) + (t.y - y) * (t.y - y);
        if (d2 < best_d2 || (d2 == best_d2 && (best == trunks_.size() || k > best))) {
          best = k;
          best_d2 = d2;
        }
      }
    }
  return best < trunks_.size() ? &trunks_[best] : nullptr;
}

void TrunkRoute::observe(double x, double y, double diameter, ros::Time now) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(diameter) || diameter < 0) return;
  RouteTrunk* nearest = mergeTarget(x, y);
  if (nearest) {
    const std::uint64_t was = trunkCell(nearest->x, nearest->y);
    const int n = std::min(nearest->sightings, max_sightings - 1);
    nearest->x = (nearest->x * n + x) / (n + 1);
    nearest->y = (nearest->y * n + y) / (n + 1);
    nearest->diameter = (nearest->diameter * n + diameter) / (n + 1);
    nearest->seen = now;
    nearest->sightings = n + 1;
    const std::uint64_t is = trunkCell(nearest->x, nearest->y);
    if (is != was && !trunk_cells_.empty()) {
      // The averaged centre crossed into another cell: its index moves with it.
      const auto k = static_cast<std::uint32_t>(nearest - trunks_.data());
      std::vector<std::uint32_t>& from = trunk_cells_[was];
      from.erase(std::find(from.begin(), from.end(), k));
      if (from.empty()) trunk_cells_.erase(was);
      trunk_cells_[is].push_back(k);
    }
    return;
  }
  if (trunks_.size() >= max_trunks) {
    const auto oldest =
        std::min_element(trunks_.begin(), trunks_.end(),
                         [](const RouteTrunk& a, const RouteTrunk& b) { return a.seen < b.seen; });
    trunks_.erase(oldest);
    trunk_cells_.clear();
  }
  trunks_.push_back({x, y, diameter, now, 1});
  if (!trunk_cells_.empty()) indexTrunk(trunks_.size() - 1);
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
  const std::size_t kept = trunks_.size();
  trunks_.erase(std::remove_if(trunks_.begin(), trunks_.end(),
                               [&](const RouteTrunk& t) { return old(t.seen); }),
                trunks_.end());
  if (trunks_.size() != kept) trunk_cells_.clear();
  for (auto c = clutter_.begin(); c != clutter_.end();) {
    c = old(c->second.seen) ? clutter_.erase(c) : std::next(c);
  }
}

namespace {

// The search's open list of (f, cell) entries. Entries leave it by least f and, between equal
// f, by least cell, so that they leave in one order whatever order they came in: that of a
// binary heap of (f, cell) pairs. Only the entries of the lowest f go into a heap: those of f up
// to `width` above the list's first f, then those of the next `width`, and so on. A later entry
// waits unordered in the bucket of its f (a chain through a pool of entries) until the heap runs
// empty; one of a bucket the heap has reached goes straight into the heap. A bucket's index only
// grows with f, so every entry waiting in a bucket has a larger f than all in the heap, and the
// heap's top is the least entry of all. The buckets beyond the last chain their entries together
// into the last. Plain arrays with sizes of their own: they only grow, so that once large enough
// a search allocates nothing.
class OpenList {
 public:
  void reset(double first_f) {
    std::fill_n(head_.begin(), used_, -1);
    used_ = 0;
    pooled_ = 0;
    waiting_ = 0;
    size_ = 0;
    base_ = first_f;
    current_ = 0;
  }
  void push(double f, int cell) {
    const std::size_t b = bucket(f);
    if (b <= current_) {
      heapPush(f, cell);
      return;
    }
    if (b >= head_.size()) head_.resize(std::max(b + 1, 2 * head_.size()), -1);
    used_ = std::max(used_, b + 1);
    if (pooled_ == pool_f_.size()) {
      const std::size_t more = std::max<std::size_t>(1024, 2 * pooled_);
      pool_f_.resize(more);
      pool_cell_.resize(more);
      pool_next_.resize(more);
    }
    pool_f_[pooled_] = f;
    pool_cell_[pooled_] = cell;
    pool_next_[pooled_] = head_[b];
    head_[b] = static_cast<int>(pooled_);
    ++pooled_;
    ++waiting_;
  }
  // Takes the least entry, or returns false when there is none. stale(f, cell) tells an entry
  // that can only be passed over when it leaves (its cell has been reached at a lower cost since,
  // and costs only fall): such entries of a bucket are dropped as the heap reaches it, so that
  // the list may run empty here.
  template <class Stale>
  bool pop(double& f, int& cell, const Stale& stale) {
    while (size_ == 0) {
      if (waiting_ == 0) return false;
      ++current_;
      if (current_ >= used_ || head_[current_] < 0) continue;
      for (int e = head_[current_]; e >= 0; e = pool_next_[e]) {
        if (!stale(pool_f_[e], pool_cell_[e])) heapPush(pool_f_[e], pool_cell_[e]);
        --waiting_;
      }
      head_[current_] = -1;
    }
    f = heap_f_[0];
    cell = heap_cell_[0];
    --size_;
    if (size_ == 0) return true;
    // The last entry sinks from the top.
    const double sink_f = heap_f_[size_];
    const int sink_cell = heap_cell_[size_];
    std::size_t k = 0;
    for (;;) {
      std::size_t child = 2 * k + 1;
      if (child >= size_) break;
      if (child + 1 < size_ &&
          before(heap_f_[child + 1], heap_cell_[child + 1], heap_f_[child], heap_cell_[child])) {
        ++child;
      }
      if (!before(heap_f_[child], heap_cell_[child], sink_f, sink_cell)) break;
      heap_f_[k] = heap_f_[child];
      heap_cell_[k] = heap_cell_[child];
      k = child;
    }
    heap_f_[k] = sink_f;
    heap_cell_[k] = sink_cell;
    return true;
  }

 private:
  // Cost units (metres at a factor of 1) of f per bucket, and the last bucket.
  static constexpr double width = 0.05;
  static constexpr std::size_t last = 8191;
  static bool before(double af, int acell, double bf, int bcell) {
    return af < bf || (af == bf && acell < bcell);
  }
  std::size_t bucket(double f) const {
    const double q = (f - base_) * (1 / width);
    if (!(q > 0)) return 0;
    return q >= static_cast<double>(last) ? last : static_cast<std::size_t>(q);
  }
  void heapPush(double f, int cell) {
    if (size_ == heap_f_.size()) {
      const std::size_t more = std::max<std::size_t>(1024, 2 * size_);
      heap_f_.resize(more);
      heap_cell_.resize(more);
    }
    std::size_t k = size_++;
    while (k > 0) {
      const std::size_t up = (k - 1) / 2;
      if (!before(f, cell, heap_f_[up], heap_cell_[up])) break;
      heap_f_[k] = heap_f_[up];
      heap_cell_[k] = heap_cell_[up];
      k = up;
    }
    heap_f_[k] = f;
    heap_cell_[k] = cell;
  }

  std::vector<double> heap_f_;
  std::vector<int> heap_cell_;
  std::size_t size_ = 0;   // entries in the heap
  std::vector<int> head_;  // each bucket's latest entry in the pool, -1 when it has none
  std::vector<double> pool_f_;
  std::vector<int> pool_cell_;
  std::vector<int> pool_next_;  // the bucket's entry before this one, or -1
  std::size_t pooled_ = 0;      // entries of the pool in use
  std::size_t waiting_ = 0;     // entries in the buckets
  std::size_t used_ = 0;        // one past the highest bucket filled since reset()
  std::size_t current_ = 0;     // the bucket the heap has reached
  double base_ = 0;
};

}  // namespace

// The cost factor of every grid cell; on the grid with a border of one cell that is never
// entered, the factor of a step into each cell, the least cost found to it and the cell it was
// reached from; the open list; the cells of the path found.
struct TrunkRoute::Scratch {
  std::vector<float> factor;
  std::vector<float> step_factor;
  std::vector<double> cost;
  std::vector<int> parent;
  OpenList open;
  std::vector<int> path;
};

TrunkRoute::Scratch& TrunkRoute::scratch() {
  thread_local Scratch kept;
  return kept;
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
  const int start = cellOf(from);
  const int end = cellOf(target);
  if (start == end) return std::nullopt;

  // Cost factor of a step into each cell: blocked_cost inside a zone kept from a trunk, rising
  // from 1 to 1 + near_cost over the band outside it, so that the way keeps to the middle of a
  // gap and of a corridor; 1 elsewhere.
  Scratch& scratch = TrunkRoute::scratch();
  std::vector<float>& factor = scratch.factor;
  factor.assign(static_cast<std::size_t>(nx) * ny, 1.0f);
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
  // Cells certainly outside a zone's band or inside the zone, by their squared distance, need no
  // hypot: the margins of a part in 1e9 keep the squares' rounding (a few parts in 1e16) from
  // deciding either way, and below a million metres no square overflows. Inside the zone only
  // without a wall, which needs the distance itself.
  constexpr double exact_above = 1e6;
  constexpr double surely_out = 1 + 1e-9, surely_in = 1 - 1e-9;
  for (const RouteTrunk& t : trunks_) {
    const double zone = t.diameter / 2 + kept;
    const double r = zone + band;
    const bool squares = r < exact_above, known_inside = squares && !(wall > 0);
    const double out2 = r * r * surely_out, in2 = zone * zone * surely_in;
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
        const double dx = x0 + i * cell - t.x, dy = y0 + j * cell - t.y;
        double f = blocked_cost;
        if (!known_inside || !(dx * dx + dy * dy < in2)) {
          if (squares && dx * dx + dy * dy > out2) continue;
          const double d = std::hypot(dx, dy);
          if (d > r) continue;
          f = shut(d - t.diameter / 2,
                   d <= zone ? blocked_cost : 1 + near_cost * (1 - (d - zone) / band));
        }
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
    const bool squares = r < exact_above, known_inside = squares && !(wall > 0);
    const double out2 = (kept + band) * (kept + band) * surely_out, in2 = kept * kept * surely_in;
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
        const double ex = std::max(std::fabs(x0 + i * cell - cx) - half, 0.0);
        const double ey = std::max(std::fabs(y0 + j * cell - cy) - half, 0.0);
        double f = blocked_cost;
        if (!known_inside || !(ex * ex + ey * ey < in2)) {
          if (squares && ex * ex + ey * ey > out2) continue;
          const double d = std::hypot(ex, ey);
          if (d > kept + band) continue;
          f = shut(d, d <= kept ? blocked_cost : 1 + near_cost * (1 - (d - kept) / band));
        }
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

  // The search runs on the grid with a border of one cell: cell (i, j) is (i + 1, j + 1) there,
  // so that every cell of the grid has its eight neighbours and the border's cost of minus
  // infinity keeps the search off them. Bordered indices follow the grid's own in the same
  // order, so ties between equal costs fall the same way.
  const int wide = nx + 2;
  const std::size_t bordered = static_cast<std::size_t>(wide) * (ny + 2);
  const auto inside = [wide](int c) { return (c / wide - 1) * (wide - 2) + c % wide - 1; };
  const auto border = [wide](int i, int j) { return (j + 1) * wide + i + 1; };

  // The previous path and the cells beside it are cheaper to step on.
  std::vector<float>& step_factor = scratch.step_factor;
  step_factor.resize(bordered);  // the border's factors are never used
  for (int j = 0; j < ny; ++j) {
    std::copy_n(factor.begin() + static_cast<std::ptrdiff_t>(j) * nx, nx,
                step_factor.begin() + border(0, j));
  }
  for (const RoutePoint& p : path_) {
    const double pi = std::round((p.x - x0) / cell), pj = std::round((p.y - y0) / cell);
    if (pi < 0 || pj < 0 || pi > nx - 1 || pj > ny - 1) continue;  // a path on another grid
    const int ci = static_cast<int>(pi), cj = static_cast<int>(pj);
    for (int j = std::max(0, cj - 1); j <= std::min(ny - 1, cj + 1); ++j) {
      for (int i = std::max(0, ci - 1); i <= std::min(nx - 1, ci + 1); ++i) {
        const std::size_t n = static_cast<std::size_t>(j) * nx + i;
        step_factor[border(i, j)] = static_cast<float>(factor[n] * keep_factor);
      }
    }
  }

  // A* with the octile distance times keep_factor, which never overestimates (every step costs
  // its length times keep_factor or more).
  const int ei = end % nx, ej = end / nx;
  const double least = path_.empty() ? 1.0 : keep_factor;
  const double scale = least * cell;
  const double diagonal = std::sqrt(2.0) - 1;
  const auto heuristic = [&](int i, int j) {
    const int across = std::abs(i - ei), up = std::abs(j - ej);
    return scale * (std::max(across, up) + diagonal * std::min(across, up));
  };
  const double infinity = std::numeric_limits<double>::infinity();
  std::vector<double>& cost = scratch.cost;
  cost.assign(bordered, infinity);
  std::fill_n(cost.begin(), wide, -infinity);
  std::fill_n(cost.end() - wide, wide, -infinity);
  for (int j = 0; j < ny; ++j) {
    cost[border(-1, j)] = -infinity;
    cost[border(nx, j)] = -infinity;
  }
  // A cell's parent is set when its cost is, and only read then.
  std::vector<int>& parent = scratch.parent;
  parent.resize(bordered);
  const int first = border(start % nx, start / nx);
  const int last = border(ei, ej);
  cost[first] = 0;
  // An older, longer entry of a cell. The cell reached last is found at its least cost first, so
  // that passing over its older entries never skips the end of the search.
  const auto stale = [&](double f, int c) {
    return f > cost[c] + heuristic(c % wide - 1, c / wide - 1);
  };
  OpenList& open = scratch.open;
  open.reset(heuristic(start % nx, start / nx));
  open.push(heuristic(start % nx, start / nx), first);
  const double straight = cell;
  const double slanted = cell * std::sqrt(2.0);
  const int offset[8] = {1, -1, wide, -wide, wide + 1, -wide + 1, wide - 1, -wide - 1};
  static const int di[8] = {1, -1, 0, 0, 1, 1, -1, -1};
  static const int dj[8] = {0, 0, 1, -1, 1, -1, 1, -1};
  double f;
  int c;
  while (open.pop(f, c, stale)) {
    if (c == last) break;
    const int ci = c % wide - 1, cj = c / wide - 1;
    const double here = cost[c];
    if (f > here + heuristic(ci, cj)) continue;
    for (int k = 0; k < 8; ++k) {
      const int n = c + offset[k];
      // A closed cell's step costs infinity, which is never below a cost.
      const double g = here + step_factor[n] * (k < 4 ? straight : slanted);
      if (g < cost[n]) {
        cost[n] = g;
        parent[n] = c;
        open.push(g + heuristic(ci + di[k], cj + dj[k]), n);
      }
    }
  }
  if (cost[last] == infinity) return std::nullopt;

  std::vector<int>& path = scratch.path;
  path.clear();
  for (int c = last; c != first; c = parent[c]) path.push_back(inside(c));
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
  // The farthest such point within sight_reach along the path, looked for from the far end.
  RoutePoint sight = along;
  {
    RoutePoint previous = from;
    double walked = 0;
    std::size_t within = 0;  // the path's points within sight_reach
    for (std::size_t k = 0; k < path.size(); ++k) {
      const RoutePoint p = centre(path[k]);
      walked += std::hypot(p.x - previous.x, p.y - previous.y);
      previous = p;
      if (walked > sight_reach) break;
      within = k + 1;
    }
    for (std::size_t k = within; k-- > along_index + 1;) {
      const RoutePoint p = centre(path[k]);
      if (inSight(p)) {
        sight = p;
        break;
      }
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
  return nearClearance(p, 0, within).at(p);
}

TrunkRoute::NearClearance TrunkRoute::nearClearance(RoutePoint centre, double radius,
                                                    double within) const {
  NearClearance near;
  near.within_ = within;
  if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !(radius >= 0) || !(within > 0)) {
    return near;
  }
  // Kept with a margin: a trunk or cell left out lies farther than `within` from every point
  // within `radius` of the centre.
  const double reach = radius + within + clutter_cell;
  for (const RouteTrunk& t : trunks_) {
    if (std::hypot(t.x - centre.x, t.y - centre.y) - t.diameter / 2 <= reach) {
      near.trunks_.push_back({t.x, t.y, t.diameter / 2});
    }
  }
  if (clutter_.empty() || std::fabs(centre.x) > max_clutter_offset ||
      std::fabs(centre.y) > max_clutter_offset) {
    return near;
  }
  const std::int32_t i_lo =
      static_cast<std::int32_t>(std::floor((centre.x - reach) / clutter_cell));
  const std::int32_t i_hi =
      static_cast<std::int32_t>(std::floor((centre.x + reach) / clutter_cell));
  const std::int32_t j_lo =
      static_cast<std::int32_t>(std::floor((centre.y - reach) / clutter_cell));
  const std::int32_t j_hi =
      static_cast<std::int32_t>(std::floor((centre.y + reach) / clutter_cell));
  for (std::int32_t j = j_lo; j <= j_hi; ++j) {
    for (std::int32_t i = i_lo; i <= i_hi; ++i) {
      if (clutter_.find(clutterKey(i, j)) == clutter_.end()) continue;
      near.cells_.push_back({(i + 0.5) * clutter_cell, (j + 0.5) * clutter_cell});
    }
  }
  return near;
}

double TrunkRoute::NearClearance::at(RoutePoint p) const {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !(within_ > 0)) return 0;
  double nearest = within_;
  for (const Disc& t : trunks_)
    nearest = std::min(nearest, std::hypot(t.x - p.x, t.y - p.y) - t.radius);
  if (std::fabs(p.x) > max_clutter_offset || std::fabs(p.y) > max_clutter_offset) return nearest;
  const double half = clutter_cell / 2;
  for (const RoutePoint& c : cells_) {
    nearest = std::min(nearest, std::hypot(std::max(std::fabs(p.x - c.x) - half, 0.0),
                                           std::max(std::fabs(p.y - c.y) - half, 0.0)));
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
