// Euclidean clustering over a uniform grid whose cells are a little wider than the tolerance.
// Neighbours then lie in the same or adjacent cells, so each point is compared only with the
// points of 27 cells (each pair once, over the cell and 13 of its neighbours), and the clusters
// are the connected components of the neighbour pairs, kept in a disjoint-set forest. The points
// are radix-sorted by a packed cell key and adjacent cells are found by sweeping the sorted cells
// row by row; clouds too wide for a packed key keep their cells in an open-addressing table.
//
// The result is PCL's: the neighbour test is the float arithmetic of FLANN's k-d tree (built with
// -ffp-contract=off, so no fused multiply-add), components are numbered by their smallest member,
// which is the order in which PCL's region growing seeds them, and the final sort is PCL's own
// call on clusters in that order. PCL skips the first of each point's sorted neighbours as the
// point itself; the first may instead be another point at distance 0. For identical points that
// changes nothing, but two different points can have a squared distance that underflows to 0 when
// their coordinates are below about 1e-16, and then the skip can leave a point out. Clouds with
// such coordinates are grown point by point as PCL grows them, skip included.
#include "grid_clustering.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <arbolix/voxel_key.h>

namespace stemfit_grid {
namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// Cells are this much wider than the reach of the neighbour test, which covers every rounding of
// the float distance.
constexpr double kCellMargin = 1.0 + 1.0 / 256.0;
// Smallest reach: the square root of the smallest normal float. Below it the squared distances
// are subnormal and their rounding is absolute rather than relative.
constexpr double kMinReach = 0x1p-63;
// Reach of an infinite squared tolerance: dx * dx is finite for every |dx| below 2^64.
constexpr double kInfiniteReach = 0x1p64;
// Cell coordinates are clamped to +-2^62; clamping merges far cells, which is correct (cells only
// preselect the pairs that are tested) and keeps the conversion to integers defined.
constexpr double kCellLimit = 0x1p62;
// Non-zero coordinates of smaller magnitude can square to 0 against a different coordinate.
constexpr float kTinyCoordinate = 0x1p-50f;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct Point {
  float x, y, z;
};

// FLANN's squared distance: differences, squares and sums in float, in this order.
inline float squaredDistance(const Point& q, const Point& p) {
  const float dx = q.x - p.x;
  const float dy = q.y - p.y;
  const float dz = q.z - p.z;
  return (dx * dx + dy * dy) + dz * dz;
}

// A cell by its cellCoordinate along each axis.
using CellKey = arbolix::VoxelKey;

std::int64_t cellCoordinate(float v, double inv_cell) {
  const double t = std::min(std::max(static_cast<double>(v) * inv_cell, -kCellLimit), kCellLimit);
  auto k = static_cast<std::int64_t>(t);
  if (static_cast<double>(k) > t) {
    --k;
  }
  return k;
}

std::uint64_t hashOf(const CellKey& k) { return arbolix::VoxelHash()(k); }

// The occupied cells and the points sorted by cell (ascending point number within a cell). The
// cells are either sorted by a packed key (z, y, x), when the cloud's extent in cells fits in 63
// bits, or found through an open-addressing table of their coordinates.
struct CellGrid {
  std::vector<std::uint32_t>
      first;  // per cell and one more: members are sorted[first[c]..first[c+1])
  std::vector<std::uint32_t> sorted;  // point numbers

  // Sorted form: cell keys ascending, x in the lowest x_bits, then y in y_bits, then z.
  bool packed = false;
  std::vector<std::uint64_t> key;
  unsigned x_bits = 0, y_bits = 0;
  std::uint64_t extent_x = 0, extent_y = 0, extent_z = 0;  // cells along each axis

  // Table form.
  std::vector<CellKey> coordinates;  // per cell
  std::vector<std::uint32_t> slots;  // cell numbers, kNone where free
  std::uint64_t mask = 0;

  std::uint32_t lookup(const CellKey& k) const {
    for (std::uint64_t s = hashOf(k) & mask;; s = (s + 1) & mask) {
      const std::uint32_t c = slots[s];
      if (c == kNone || coordinates[c] == k) {
        return c;
      }
    }
  }

  std::uint32_t insert(const CellKey& k) {
    std::uint64_t s = hashOf(k) & mask;
    for (;; s = (s + 1) & mask) {
      const std::uint32_t c = slots[s];
      if (c == kNone) {
        break;
      }
      if (coordinates[c] == k) {
        return c;
      }
    }
    slots[s] = static_cast<std::uint32_t>(coordinates.size());
    coordinates.push_back(k);
    return slots[s];
  }

  std::size_t cells() const { return first.size() - 1; }
};

unsigned bitsFor(std::uint64_t extent) {
  unsigned bits = 0;
  while (bits < 64 && (extent - 1) >> bits != 0) {
    ++bits;
  }
  return bits;
}

// Members of each cell from the cell of each point (points in ascending number).
void groupByCell(const std::vector<std::uint32_t>& cell_of, CellGrid& g, std::size_t cells) {
  g.first.assign(cells + 1, 0);
  for (const std::uint32_t c : cell_of) {
    ++g.first[c + 1];
  }
  for (std::size_t c = 0; c < cells; ++c) {
    g.first[c + 1] += g.first[c];
  }
  std::vector<std::uint32_t> fill(g.first.begin(), g.first.end() - 1);
  g.sorted.resize(cell_of.size());
  for (std::size_t i = 0; i < cell_of.size(); ++i) {
    g.sorted[fill[cell_of[i]]++] = static_cast<std::uint32_t>(i);
  }
}

void buildTable(const std::vector<Point>& points, double inv_cell, CellGrid& g) {
  std::uint64_t capacity = 16;
  while (capacity < 2 * static_cast<std::uint64_t>(points.size())) {
    capacity *= 2;
  }
  g.slots.assign(capacity, kNone);
  g.mask = capacity - 1;
  std::vector<std::uint32_t> cell_of(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    cell_of[i] =
        g.insert({cellCoordinate(points[i].x, inv_cell), cellCoordinate(points[i].y, inv_cell),
                  cellCoordinate(points[i].z, inv_cell)});
  }
  groupByCell(cell_of, g, g.coordinates.size());
}

// Radix bits per pass of the key sort.
constexpr unsigned kRadixBits = 11;

// The sorted form, when cell keys and point numbers fit in 64 bits together; false otherwise.
bool buildSorted(const std::vector<Point>& points, double inv_cell, CellGrid& g) {
  float lo[3] = {points[0].x, points[0].y, points[0].z};
  float hi[3] = {lo[0], lo[1], lo[2]};
  for (const Point& p : points) {
    const float v[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[a]);
      hi[a] = std::max(hi[a], v[a]);
    }
  }
  // Cell coordinates are monotonic in the coordinate, so these bound every point's cell.
  std::int64_t base[3];
  std::uint64_t extent[3];
  unsigned bits[3];
  for (int a = 0; a < 3; ++a) {
    base[a] = cellCoordinate(lo[a], inv_cell);
    extent[a] = static_cast<std::uint64_t>(cellCoordinate(hi[a], inv_cell)) -
                static_cast<std::uint64_t>(base[a]) + 1;
    if (extent[a] == 0 || extent[a] > (std::uint64_t{1} << 40)) {
      return false;
    }
    bits[a] = bitsFor(extent[a]);
  }
  const unsigned key_bits = bits[0] + bits[1] + bits[2];
  const unsigned number_bits = bitsFor(points.size());
  if (key_bits + number_bits > 64) {
    return false;
  }
  g.packed = true;
  g.x_bits = bits[0];
  g.y_bits = bits[1];
  g.extent_x = extent[0];
  g.extent_y = extent[1];
  g.extent_z = extent[2];

  // Each entry: the cell key above the point number; sorting the key bits, stably, from entries
  // in point order keeps the points of a cell in ascending number.
  std::vector<std::uint64_t> entry(points.size()), spare(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto rel = [&](float v, int a) {
      return static_cast<std::uint64_t>(cellCoordinate(v, inv_cell)) -
             static_cast<std::uint64_t>(base[a]);
    };
    const std::uint64_t k = rel(points[i].x, 0) | rel(points[i].y, 1) << bits[0] |
                            rel(points[i].z, 2) << (bits[0] + bits[1]);
    entry[i] = number_bits == 0 ? k : k << number_bits | i;
  }
  std::vector<std::uint32_t> count(std::size_t{1} << kRadixBits);
  for (unsigned shift = number_bits; shift < number_bits + key_bits; shift += kRadixBits) {
    const std::uint64_t digit_mask = (std::uint64_t{1} << kRadixBits) - 1;
    std::fill(count.begin(), count.end(), 0);
    for (const std::uint64_t e : entry) {
      ++count[(e >> shift) & digit_mask];
    }
    std::uint32_t sum = 0;
    for (auto& c : count) {
      const std::uint32_t n = c;
      c = sum;
      sum += n;
    }
    for (const std::uint64_t e : entry) {
      spare[count[(e >> shift) & digit_mask]++] = e;
    }
    entry.swap(spare);
  }

  const std::uint64_t number_mask = (std::uint64_t{1} << number_bits) - 1;
  g.sorted.resize(points.size());
  g.first.clear();
  g.key.clear();
  for (std::size_t p = 0; p < entry.size(); ++p) {
    const std::uint64_t k = number_bits == 0 ? entry[p] : entry[p] >> number_bits;
    if (g.key.empty() || g.key.back() != k) {
      g.key.push_back(k);
      g.first.push_back(static_cast<std::uint32_t>(p));
    }
    g.sorted[p] = static_cast<std::uint32_t>(number_bits == 0 ? 0 : entry[p] & number_mask);
  }
  g.first.push_back(static_cast<std::uint32_t>(entry.size()));
  return true;
}

CellGrid buildGrid(const std::vector<Point>& points, double inv_cell) {
  CellGrid g;
  if (!buildSorted(points, inv_cell, g)) {
    buildTable(points, inv_cell, g);
  }
  return g;
}

// The 13 neighbour cells that follow a cell in (z, y, x) order: each pair of adjacent cells once.
constexpr int kForward[13][3] = {{1, 0, 0},  {-1, 1, 0}, {0, 1, 0},  {1, 1, 0}, {-1, -1, 1},
                                 {0, -1, 1}, {1, -1, 1}, {-1, 0, 1}, {0, 0, 1}, {1, 0, 1},
                                 {-1, 1, 1}, {0, 1, 1},  {1, 1, 1}};

// Calls visit(c, n) for every pair of adjacent occupied cells, once per pair, c < n in the sorted
// form.
template <typename Visit>
void forEachAdjacentPair(const CellGrid& g, Visit&& visit) {
  const std::size_t cells = g.cells();
  if (!g.packed) {
    for (std::size_t c = 0; c < cells; ++c) {
      const CellKey& k = g.coordinates[c];
      for (const auto& o : kForward) {
        const std::uint32_t n = g.lookup({k.x + o[0], k.y + o[1], k.z + o[2]});
        if (n != kNone) {
          visit(static_cast<std::uint32_t>(c), n);
        }
      }
    }
    return;
  }
  // Rows (y + dy, z + dz) after the cell's own row; in each, the cells x - 1 .. x + 1. Their
  // keys grow with the cell's key, so one cursor per row offset sweeps the cells once.
  constexpr int kRows[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  std::size_t cursor[4] = {0, 0, 0, 0};
  const std::uint64_t x_mask = (std::uint64_t{1} << g.x_bits) - 1;
  const std::uint64_t y_mask = (std::uint64_t{1} << g.y_bits) - 1;
  const auto pack = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return x | y << g.x_bits | z << (g.x_bits + g.y_bits);
  };
  for (std::size_t c = 0; c < cells; ++c) {
    const std::uint64_t k = g.key[c];
    const std::uint64_t x = k & x_mask, y = (k >> g.x_bits) & y_mask,
                        z = k >> (g.x_bits + g.y_bits);
    if (c + 1 < cells && x + 1 < g.extent_x && g.key[c + 1] == k + 1) {
      visit(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c + 1));
    }
    for (int r = 0; r < 4; ++r) {
      const std::uint64_t ry = y + static_cast<std::uint64_t>(kRows[r][0]);
      const std::uint64_t rz = z + static_cast<std::uint64_t>(kRows[r][1]);
      // Unsigned wrap-around puts y - 1 of row 0 out of range as well.
      if (ry >= g.extent_y || rz >= g.extent_z) {
        continue;
      }
      const std::uint64_t first_key = pack(x == 0 ? 0 : x - 1, ry, rz);
      const std::uint64_t last_key = pack(std::min(x + 1, g.extent_x - 1), ry, rz);
      std::size_t& n = cursor[r];
      while (n < cells && g.key[n] < first_key) {
        ++n;
      }
      for (std::size_t m = n; m < cells && g.key[m] <= last_key; ++m) {
        visit(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(m));
      }
    }
  }
}

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) {
      parent_[i] = static_cast<std::uint32_t>(i);
    }
  }

  std::uint32_t find(std::uint32_t a) {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }

  // Joins the sets of a and b; returns false when they were one set already.
  bool unite(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) {
      return false;
    }
    if (a < b) {
      parent_[b] = a;
    } else {
      parent_[a] = b;
    }
    return true;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// Component of every point (numbers over positions in the grid's sorted order) by connecting
// the neighbour pairs. A cell whose points form one set already needs only one linking pair per
// point of the other cell, or one pair in all when both cells are such.
std::vector<std::uint32_t> connectNeighbours(const CellGrid& g, const std::vector<Point>& points,
                                             float radius_sq) {
  const std::size_t m = g.sorted.size();
  const std::size_t cells = g.cells();
  std::vector<Point> at(m);
  for (std::size_t p = 0; p < m; ++p) {
    at[p] = points[g.sorted[p]];
  }
  DisjointSets sets(m);
  std::vector<char> whole(cells, 0);

  for (std::size_t c = 0; c < cells; ++c) {
    const std::uint32_t b = g.first[c], e = g.first[c + 1];
    std::uint32_t parts = e - b;
    for (std::uint32_t p = b; p < e && parts > 1; ++p) {
      for (std::uint32_t q = p + 1; q < e; ++q) {
        if (squaredDistance(at[p], at[q]) < radius_sq && sets.unite(p, q)) {
          --parts;
        }
      }
    }
    whole[c] = parts == 1;
  }

  forEachAdjacentPair(g, [&](std::uint32_t c, std::uint32_t n) {
    const std::uint32_t ab = g.first[c], ae = g.first[c + 1];
    const std::uint32_t bb = g.first[n], be = g.first[n + 1];
    if (whole[c] && whole[n]) {
      if (sets.find(ab) == sets.find(bb)) {
        return;
      }
      for (std::uint32_t p = ab; p < ae; ++p) {
        for (std::uint32_t q = bb; q < be; ++q) {
          if (squaredDistance(at[p], at[q]) < radius_sq) {
            sets.unite(p, q);
            return;
          }
        }
      }
    } else if (whole[c] || whole[n]) {
      // One side is a single set: each point of the other side needs one link into it.
      const std::uint32_t sb = whole[c] ? ab : bb, se = whole[c] ? ae : be;
      const std::uint32_t ob = whole[c] ? bb : ab, oe = whole[c] ? be : ae;
      for (std::uint32_t q = ob; q < oe; ++q) {
        if (sets.find(q) == sets.find(sb)) {
          continue;
        }
        for (std::uint32_t p = sb; p < se; ++p) {
          if (squaredDistance(at[p], at[q]) < radius_sq) {
            sets.unite(p, q);
            break;
          }
        }
      }
    } else {
      for (std::uint32_t p = ab; p < ae; ++p) {
        for (std::uint32_t q = bb; q < be; ++q) {
          if (squaredDistance(at[p], at[q]) < radius_sq) {
            sets.unite(p, q);
          }
        }
      }
    }
  });

  std::vector<std::uint32_t> root(m);
  for (std::size_t p = 0; p < m; ++p) {
    root[p] = sets.find(static_cast<std::uint32_t>(p));
  }
  return root;
}

// Cluster number of every point, numbered in order of the smallest point number of a cluster.
// `count` receives the number of clusters.
std::vector<std::uint32_t> componentsInSeedOrder(const CellGrid& g,
                                                 const std::vector<Point>& points, float radius_sq,
                                                 std::uint32_t& count) {
  const std::size_t m = points.size();
  const std::vector<std::uint32_t> root = connectNeighbours(g, points, radius_sq);
  std::vector<std::uint32_t> root_of_point(m);
  for (std::size_t p = 0; p < m; ++p) {
    root_of_point[g.sorted[p]] = root[p];
  }
  // Roots are positions too; each gets its cluster number from its first point.
  std::vector<std::uint32_t> number_of_root(m, kNone);
  std::vector<std::uint32_t> label(m);
  count = 0;
  for (std::size_t i = 0; i < m; ++i) {
    std::uint32_t& number = number_of_root[root_of_point[i]];
    if (number == kNone) {
      number = count++;
    }
    label[i] = number;
  }
  return label;
}

// PCL's region growing, over the grid instead of a k-d tree: seeds in point order, each grown
// breadth first; of a point's neighbours (itself included) the first by (distance, number) is
// skipped, the rest join unless taken already.
std::vector<std::uint32_t> growInSeedOrder(const CellGrid& g, const std::vector<Point>& points,
                                           float radius_sq, std::uint32_t& count) {
  const std::size_t m = points.size();
  const std::size_t cells = g.cells();
  // Each cell's neighbourhood, itself included, as lists over all cells.
  std::vector<std::uint32_t> degree(cells + 1, 1);
  forEachAdjacentPair(g, [&](std::uint32_t c, std::uint32_t n) {
    ++degree[c];
    ++degree[n];
  });
  std::vector<std::uint32_t> start(cells + 1, 0);
  for (std::size_t c = 0; c < cells; ++c) {
    start[c + 1] = start[c] + degree[c];
  }
  std::vector<std::uint32_t> around(start[cells]);
  std::vector<std::uint32_t> filled(start.begin(), start.end() - 1);
  for (std::size_t c = 0; c < cells; ++c) {
    around[filled[c]++] = static_cast<std::uint32_t>(c);
  }
  forEachAdjacentPair(g, [&](std::uint32_t c, std::uint32_t n) {
    around[filled[c]++] = n;
    around[filled[n]++] = c;
  });
  std::vector<std::uint32_t> cell_of_point(m);
  for (std::size_t c = 0; c < cells; ++c) {
    for (std::uint32_t p = g.first[c]; p < g.first[c + 1]; ++p) {
      cell_of_point[g.sorted[p]] = static_cast<std::uint32_t>(c);
    }
  }

  std::vector<std::uint32_t> label(m, kNone);
  std::vector<std::uint32_t> queue;
  std::vector<std::uint32_t> found;
  count = 0;
  for (std::uint32_t seed = 0; seed < m; ++seed) {
    if (label[seed] != kNone) {
      continue;
    }
    const std::uint32_t number = count++;
    queue.assign(1, seed);
    label[seed] = number;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const Point& q = points[queue[head]];
      const std::uint32_t c = cell_of_point[queue[head]];
      found.clear();
      std::uint32_t first = kNone;
      float first_distance = 0.0f;
      for (std::uint32_t a = start[c]; a < start[c + 1]; ++a) {
        const std::uint32_t n = around[a];
        for (std::uint32_t p = g.first[n]; p < g.first[n + 1]; ++p) {
          const std::uint32_t j = g.sorted[p];
          const float d = squaredDistance(q, points[j]);
          if (!(d < radius_sq)) {
            continue;
          }
          found.push_back(j);
          if (first == kNone || d < first_distance || (d == first_distance && j < first)) {
            first = j;
            first_distance = d;
          }
        }
      }
      for (const std::uint32_t j : found) {
        if (j != first && label[j] == kNone) {
          label[j] = number;
          queue.push_back(j);
        }
      }
    }
  }
  return label;
}

}  // namespace

std::vector<pcl::PointIndices> euclideanClusters(const Cloud& cloud, float cluster_tolerance,
                                                 int min_size, int max_size) {
  std::vector<pcl::PointIndices> clusters;
  // Points that take part, in cloud order; `index` maps them back to positions in the cloud.
  std::vector<Point> points;
  std::vector<pcl::index_t> index;
  points.reserve(cloud.points.size());
  index.reserve(cloud.points.size());
  bool tiny = false;
  const auto isTiny = [](float v) { return v != 0.0f && std::fabs(v) < kTinyCoordinate; };
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    const pcl::PointXYZ& p = cloud.points[i];
    if (!(std::fabs(p.x) < kMaxClusterCoordinate && std::fabs(p.y) < kMaxClusterCoordinate &&
          std::fabs(p.z) < kMaxClusterCoordinate)) {
      continue;
    }
    tiny = tiny || isTiny(p.x) || isTiny(p.y) || isTiny(p.z);
    points.push_back({p.x, p.y, p.z});
    index.push_back(static_cast<pcl::index_t>(i));
  }
  const std::size_t m = points.size();
  if (m == 0) {
    return clusters;
  }

  // The squared radius as PCL's k-d tree receives it.
  const double tolerance = cluster_tolerance;
  const float radius_sq = static_cast<float>(tolerance * tolerance);
  std::vector<std::uint32_t> label;
  std::uint32_t count = 0;
  if (!(radius_sq > 0.0f)) {
    // Nothing is closer than 0 (or than NaN): every point is a cluster of its own.
    label.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      label[i] = static_cast<std::uint32_t>(i);
    }
    count = static_cast<std::uint32_t>(m);
  } else {
    const double reach = std::isinf(radius_sq)
                             ? kInfiniteReach
                             : std::max(std::sqrt(static_cast<double>(radius_sq)), kMinReach);
    const CellGrid grid = buildGrid(points, 1.0 / (reach * kCellMargin));
    label = tiny ? growInSeedOrder(grid, points, radius_sq, count)
                 : componentsInSeedOrder(grid, points, radius_sq, count);
  }

  // PCL keeps a cluster when min <= size <= max, the limits taken as unsigned.
  std::vector<std::uint32_t> size(count, 0);
  for (const std::uint32_t l : label) {
    ++size[l];
  }
  const std::size_t lo = static_cast<std::uint32_t>(min_size);
  const std::size_t hi = static_cast<std::uint32_t>(max_size);
  std::vector<std::uint32_t> slot(count, kNone);
  for (std::uint32_t l = 0; l < count; ++l) {
    if (size[l] >= lo && size[l] <= hi) {
      slot[l] = static_cast<std::uint32_t>(clusters.size());
      clusters.emplace_back();
      clusters.back().header = cloud.header;
      clusters.back().indices.reserve(size[l]);
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t s = slot[label[i]];
    if (s != kNone) {
      clusters[s].indices.push_back(index[i]);
    }
  }
  // PCL's final sort, on the clusters in the order in which PCL finds them.
  std::sort(clusters.rbegin(), clusters.rend(),
            [](const pcl::PointIndices& a, const pcl::PointIndices& b) {
              return a.indices.size() < b.indices.size();
            });
  return clusters;
}

}  // namespace stemfit_grid
