// Circle fit of a trunk's cross-section and the stemfit entry point that measures trunks with it.
//
// The fit samples circles through three points (RANSAC), keeps the one that explains the points
// best within the bark band, and refits it by geometric least squares on its inliers. Arithmetic
// is in double, relative to the points' mean, so map-sized coordinates lose no precision.
#include <arbolix/trunk_circle.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <arbolix/stemfit.h>
#include <Eigen/Core>
#include <Eigen/LU>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "circle_sector.h"
#include "pipeline.h"

namespace arbolix {
namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// Probability with which the sampling should draw at least one all-inlier triple before it stops.
constexpr double kSampleConfidence = 0.999;
// Gauss-Newton steps of one least-squares refit, and the step length (m) below which it stops.
constexpr int kGaussNewtonSteps = 30;
constexpr double kGaussNewtonTolerance = 1e-7;
// Two points of a sample closer than this share of the inlier band say nothing about curvature.
constexpr double kMinSampleSpacing = 0.5;
// Most sectors by which coverage is counted (a tenth of a degree each).
constexpr int kMaxSectors = 3600;

struct Circle {
  double x = 0, y = 0, r = 0;
};

// Two doubles operated on at once, lane by lane with the same rounding as two scalars.
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));

#if defined(__x86_64__) && defined(__GNUC__)
// Wider variants of the hot loops for processors with AVX (chosen at run time).
#define ARBOLIX_CIRCLE_FIT_AVX 1
#endif

Pair sqrtPair(Pair v) {
#if defined(__SSE2__)
  return _mm_sqrt_pd(v);
#else
  return Pair{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

bool finite(const Circle& c) {
  return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.r) && c.r > 0;
}

double residual(const Circle& c, const Eigen::Vector2d& p) {
  const double dx = p.x() - c.x, dy = p.y() - c.y;
  return std::sqrt(dx * dx + dy * dy) - c.r;
}

// Circle through three points; r is 0 (not finite for the caller) when they are (nearly) collinear.
Circle throughThree(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
  const Eigen::Vector2d ab = b - a, ac = c - a;
  const double det = 2.0 * (ab.x() * ac.y() - ab.y() * ac.x());
  Circle out;
  if (std::fabs(det) < 1e-12) {
    return out;
  }
  const double ab2 = ab.squaredNorm(), ac2 = ac.squaredNorm();
  const double ux = (ac.y() * ab2 - ab.y() * ac2) / det;
  const double uy = (ab.x() * ac2 - ac.x() * ab2) / det;
  out.x = a.x() + ux;
  out.y = a.y() + uy;
  out.r = std::hypot(ux, uy);
  return out;
}

// Truncated quadratic cost (MSAC): inliers count by how well they fit, outliers by the band,
// points inside the circle by inside_weight times the band (a trunk hides its inside).
// The sum stops once it exceeds bound (it only grows): the candidate has lost by then. The terms
// are found two points at a time without branches (a term is the one of its three that its
// class picks, the others times 0) and added one by one in the points' order; the bound is
// looked at every kCostCheck points, which changes only how far past it a lost sum goes.
constexpr std::size_t kCostCheck = 16;
double sampleCost(const Circle& c, const std::vector<Eigen::Vector2d>& xy, double band,
                  double inside_weight, double bound, int* inliers) {
  const double band2 = band * band;
  const double inside_cost = inside_weight * band2;
  const double inner = std::max(c.r - band, 0.0), outer = c.r + band;
  const double inner2 = inner * inner, outer2 = outer * outer;
  const Pair cx = {c.x, c.x}, cy = {c.y, c.y}, r = {c.r, c.r};
  const Pair in2 = {inner2, inner2}, out2 = {outer2, outer2};
  const Pair one = {1.0, 1.0};
  const Pair b2 = {band2, band2}, ic = {inside_cost, inside_cost};
  double cost = 0;
  long long count = 0;
  const std::size_t n = xy.size();
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Pair px = {xy[i].x(), xy[i + 1].x()}, py = {xy[i].y(), xy[i + 1].y()};
    const Pair dx = px - cx, dy = py - cy;
    const Pair d2 = dx * dx + dy * dy;
    const PairMask outside = d2 >= out2, deep = d2 <= in2;
    const PairMask in_band = ~outside & ~deep;
    const Pair e = sqrtPair(d2) - r;
    const Pair term = (Pair)((PairMask)one & outside) * b2 +
                      (Pair)((PairMask)one & in_band) * (e * e) + (Pair)((PairMask)one & deep) * ic;
    count -= in_band[0] + in_band[1];
    cost += term[0];
    cost += term[1];
    if (i % kCostCheck == 0 && cost > bound) {
      break;
    }
  }
  if (i + 1 == n && !(cost > bound)) {
    const double dx = xy[i].x() - c.x, dy = xy[i].y() - c.y;
    const double d2 = dx * dx + dy * dy;
    if (d2 >= outer2) {
      cost += band2;
    } else if (d2 > inner2) {
      const double e = std::sqrt(d2) - c.r;
      cost += e * e;
      ++count;
    } else {
      cost += inside_cost;
    }
  }
  *inliers = static_cast<int>(count);
  return cost;
}

// The scored points by coordinate, for the bound below.
struct ScoredColumns {
  std::vector<double> x, y;
  void assign(const std::vector<Eigen::Vector2d>& xy) {
    x.resize(xy.size());
    y.resize(xy.size());
    for (std::size_t i = 0; i < xy.size(); ++i) {
      x[i] = xy[i].x();
      y[i] = xy[i].y();
    }
  }
};

// Points by which the bound below grows between two looks at it.
constexpr std::size_t kBoundBlock = 64;
// The bound's share below the exact sum: sampleCost adds at most a few million terms, each sum
// within a relative 2^-53 of the exact one, so 1e-6 leaves room to spare.
constexpr double kBoundSlack = 1e-6;

// The points among x[i], y[i] for i in [start, end) outside the squared distance outer2 from
// (cx, cy) and those within inner2 of it, added to *outside and *inside; two points at a time.
void countAnnulus(const double* x, const double* y, std::size_t start, std::size_t end, double cx,
                  double cy, double inner2, double outer2, long long* outside, long long* inside) {
  const Pair px0 = {cx, cx}, py0 = {cy, cy};
  const Pair in2 = {inner2, inner2}, out2 = {outer2, outer2};
  PairMask out_lanes = {0, 0}, in_lanes = {0, 0};
  std::size_t i = start;
  for (; i + 2 <= end; i += 2) {
    Pair px, py;
    std::memcpy(&px, x + i, sizeof(px));
    std::memcpy(&py, y + i, sizeof(py));
    const Pair dx = px - px0, dy = py - py0;
    const Pair d2 = dx * dx + dy * dy;
    out_lanes -= d2 >= out2;
    in_lanes -= d2 <= in2;
  }
  *outside += out_lanes[0] + out_lanes[1];
  *inside += in_lanes[0] + in_lanes[1];
  for (; i < end; ++i) {
    const double dx = x[i] - cx, dy = y[i] - cy;
    const double d2 = dx * dx + dy * dy;
    *outside += d2 >= outer2;
    *inside += d2 <= inner2;
  }
}

#if defined(ARBOLIX_CIRCLE_FIT_AVX)
// countAnnulus four points at a time, for processors with AVX2.
__attribute__((target("avx2"))) void countAnnulusAvx2(const double* x, const double* y,
                                                      std::size_t start, std::size_t end, double cx,
                                                      double cy, double inner2, double outer2,
                                                      long long* outside, long long* inside) {
  typedef double Quad __attribute__((vector_size(32)));
  typedef long long QuadMask __attribute__((vector_size(32)));
  const Quad px0 = {cx, cx, cx, cx}, py0 = {cy, cy, cy, cy};
  const Quad in2 = {inner2, inner2, inner2, inner2}, out2 = {outer2, outer2, outer2, outer2};
  QuadMask out_lanes = {0, 0, 0, 0}, in_lanes = {0, 0, 0, 0};
  std::size_t i = start;
  for (; i + 4 <= end; i += 4) {
    Quad px, py;
    std::memcpy(&px, x + i, sizeof(px));
    std::memcpy(&py, y + i, sizeof(py));
    const Quad dx = px - px0, dy = py - py0;
    const Quad d2 = dx * dx + dy * dy;
    out_lanes -= d2 >= out2;
    in_lanes -= d2 <= in2;
  }
  *outside += out_lanes[0] + out_lanes[1] + out_lanes[2] + out_lanes[3];
  *inside += in_lanes[0] + in_lanes[1] + in_lanes[2] + in_lanes[3];
  countAnnulus(x, y, i, end, cx, cy, inner2, outer2, outside, inside);
}
#endif

// True when sampleCost of c would exceed bound, shown by a lower bound of its sum: the points
// outside the band at the band's cost and those inside at the inside cost, the inliers at none.
// Every term of the sum is at least that, and the sum only grows, so a candidate lost here is
// lost there too; the classes are counted without branches, two points at a time.
bool boundExceeds(const Circle& c, const ScoredColumns& points, double band, double inside_weight,
                  double bound) {
  if (!(bound < std::numeric_limits<double>::infinity())) {
    return false;
  }
  const double band2 = band * band;
  const double inside_cost = inside_weight * band2;
  const double inner = std::max(c.r - band, 0.0), outer = c.r + band;
  const double inner2 = inner * inner, outer2 = outer * outer;
  const std::size_t n = points.x.size();
  const double* x = points.x.data();
  const double* y = points.y.data();
#if defined(ARBOLIX_CIRCLE_FIT_AVX)
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  double lower = 0;
  for (std::size_t start = 0; start < n; start += kBoundBlock) {
    const std::size_t end = std::min(n, start + kBoundBlock);
    long long outside = 0, inside = 0;
#if defined(ARBOLIX_CIRCLE_FIT_AVX)
    if (avx2) {
      countAnnulusAvx2(x, y, start, end, c.x, c.y, inner2, outer2, &outside, &inside);
    } else {
      countAnnulus(x, y, start, end, c.x, c.y, inner2, outer2, &outside, &inside);
    }
#else
    countAnnulus(x, y, start, end, c.x, c.y, inner2, outer2, &outside, &inside);
#endif
    lower += static_cast<double>(outside) * band2 + static_cast<double>(inside) * inside_cost;
    if (lower * (1.0 - kBoundSlack) > bound) {
      return true;
    }
  }
  return false;
}

// Points deeper inside a circle than the band, and points in the ring of twice the band's
// half-width just outside it.
struct BesideBand {
  std::size_t inside = 0, outside = 0;
};

#if defined(ARBOLIX_CIRCLE_FIT_AVX)
// inliersOf's loop four points at a time, for processors with AVX2, over the points from the
// first, the same operations lane by lane; returns how many points it took (a multiple of four)
// with the inliers among them in kept[0 .. *count).
__attribute__((target("avx2"))) std::size_t inliersAvx2(const Circle& c,
                                                        const std::vector<Eigen::Vector2d>& xy,
                                                        double band, int* kept, std::size_t* count,
                                                        BesideBand* beside, double* dist) {
  typedef double Quad __attribute__((vector_size(32)));
  typedef long long QuadMask __attribute__((vector_size(32)));
  const std::size_t n = xy.size() / 4 * 4;
  const Quad cx = {c.x, c.x, c.x, c.x}, cy = {c.y, c.y, c.y, c.y}, r = {c.r, c.r, c.r, c.r};
  const Quad high = {band, band, band, band}, low = {-band, -band, -band, -band};
  const Quad far = {3.0 * band, 3.0 * band, 3.0 * band, 3.0 * band};
  QuadMask in_lanes = {0, 0, 0, 0}, out_lanes = {0, 0, 0, 0};
  std::size_t found = 0;
  const Eigen::Vector2d* p = xy.data();
  for (std::size_t i = 0; i < n; i += 4) {
    const Quad px = {p[i].x(), p[i + 1].x(), p[i + 2].x(), p[i + 3].x()};
    const Quad py = {p[i].y(), p[i + 1].y(), p[i + 2].y(), p[i + 3].y()};
    const Quad dx = px - cx, dy = py - cy;
    const Quad d = _mm256_sqrt_pd(dx * dx + dy * dy);
    std::memcpy(dist + i, &d, sizeof(d));
    const Quad e = d - r;
    const QuadMask in = (e < high) & (e > low);
    for (int l = 0; l < 4; ++l) {
      kept[found] = static_cast<int>(i) + l;
      found += static_cast<std::size_t>(-in[l]);
    }
    const QuadMask deep = e <= low;
    in_lanes -= deep;
    out_lanes -= ~deep & (e >= high) & (e < far);
  }
  *count = found;
  beside->inside = static_cast<std::size_t>(in_lanes[0] + in_lanes[1] + in_lanes[2] + in_lanes[3]);
  beside->outside =
      static_cast<std::size_t>(out_lanes[0] + out_lanes[1] + out_lanes[2] + out_lanes[3]);
  return n;
}
#endif

// The points within the band of the circle, into *out, two points at a time, and from the same
// residuals the points beside the band into *beside: deeper inside than the band (e <= -band),
// and in the ring band <= e < 3 band. Each point's distance from the centre goes to dist[i]
// (room for three more past the points), for the refit that starts from this circle.
void inliersOf(const Circle& c, const std::vector<Eigen::Vector2d>& xy, double band,
               std::vector<int>* out, BesideBand* beside, double* dist) {
  const std::size_t n = xy.size();
  // Every index is written and kept or overwritten by the next: no branch on the test, whose
  // outcome follows the points' scan order at random.
  out->resize(n);
  int* const kept = out->data();
  std::size_t count = 0;
  // The points from i on, one at a time: what the lanes leave over.
  const auto rest = [&](std::size_t i) {
    for (; i < n; ++i) {
      const double dx = xy[i].x() - c.x, dy = xy[i].y() - c.y;
      dist[i] = std::sqrt(dx * dx + dy * dy);
      const double e = dist[i] - c.r;
      kept[count] = static_cast<int>(i);
      count += std::fabs(e) < band ? 1 : 0;
      if (e <= -band) {
        ++beside->inside;
      } else if (e >= band && e < 3.0 * band) {
        ++beside->outside;
      }
    }
    out->resize(count);
  };
#if defined(ARBOLIX_CIRCLE_FIT_AVX)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    rest(inliersAvx2(c, xy, band, kept, &count, beside, dist));
    return;
  }
#endif
  const Pair cx = {c.x, c.x}, cy = {c.y, c.y}, r = {c.r, c.r};
  const Pair high = {band, band}, low = {-band, -band}, far = {3.0 * band, 3.0 * band};
  PairMask in_lanes = {0, 0}, out_lanes = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Pair px = {xy[i].x(), xy[i + 1].x()}, py = {xy[i].y(), xy[i + 1].y()};
    const Pair dx = px - cx, dy = py - cy;
    const Pair d = sqrtPair(dx * dx + dy * dy);
    std::memcpy(dist + i, &d, sizeof(d));
    const Pair e = d - r;
    // |e| < band, as the two comparisons say it for a number.
    const PairMask in = (e < high) & (e > low);
    kept[count] = static_cast<int>(i);
    count += static_cast<std::size_t>(-in[0]);
    kept[count] = static_cast<int>(i + 1);
    count += static_cast<std::size_t>(-in[1]);
    const PairMask deep = e <= low;
    in_lanes -= deep;
    out_lanes -= ~deep & (e >= high) & (e < far);
  }
  beside->inside = static_cast<std::size_t>(in_lanes[0] + in_lanes[1]);
  beside->outside = static_cast<std::size_t>(out_lanes[0] + out_lanes[1]);
  rest(i);
}

// Per chosen point of a refit step: its distance from the centre and its row of the Jacobian
// (-dx/d, -dy/d, -1) with its residual d - r, computed two points at a time.
struct RefitRows {
  std::vector<double> d, jx, jy, e;
};

void refitRows(const Circle& c, const std::vector<Eigen::Vector2d>& xy,
               const std::vector<int>& chosen, RefitRows& rows) {
  const std::size_t n = chosen.size();
  rows.d.resize(n + 3);
  rows.jx.resize(n + 3);
  rows.jy.resize(n + 3);
  rows.e.resize(n + 3);
  const Pair cx = {c.x, c.x}, cy = {c.y, c.y}, r = {c.r, c.r};
  const Eigen::Vector2d* points = xy.data();
  const int* at = chosen.data();
  double* const out_d = rows.d.data();
  double* const out_jx = rows.jx.data();
  double* const out_jy = rows.jy.data();
  double* const out_e = rows.e.data();
  for (std::size_t k = 0; k < n; k += 2) {
    // An odd last point is paired with itself; its second lane is written past the end.
    const Eigen::Vector2d& p = points[at[k]];
    const Eigen::Vector2d& q = points[at[k + 1 < n ? k + 1 : k]];
    const Pair px = {p.x(), q.x()}, py = {p.y(), q.y()};
    const Pair dx = px - cx, dy = py - cy;
    const Pair d = sqrtPair(dx * dx + dy * dy);
    const Pair jx = -dx / d, jy = -dy / d, e = d - r;
    std::memcpy(out_d + k, &d, sizeof(d));
    std::memcpy(out_jx + k, &jx, sizeof(jx));
    std::memcpy(out_jy + k, &jy, sizeof(jy));
    std::memcpy(out_e + k, &e, sizeof(e));
  }
}

// The sums of one Gauss-Newton step: J^T J and J^T e entry by entry. Lanes: (a00, a11),
// (a02, a12), (b0, b1); a01, a22 and b2 alone.
struct StepSums {
  Pair diagonal = {0, 0}, last_column = {0, 0}, jte_xy = {0, 0};
  double a01 = 0, a22 = 0, b2 = 0;
};

// One point's row (jx, jy, -1) and residual e added to the sums; a point at the centre (d not
// above 0) adds nothing.
inline __attribute__((always_inline)) void addRow(StepSums& s, double d, double jx, double jy,
                                                  double e) {
  if (d <= 0) {
    return;
  }
  const Pair j = {jx, jy};
  const Pair ee = {e, e};
  s.diagonal += j * j;
  s.a01 += jx * jy;
  s.last_column += -j;
  s.a22 += 1.0;
  s.jte_xy += j * ee;
  s.b2 += -e;
}

// The rows of chosen points k .. end - 1, stored, added to the sums in the points' order.
inline __attribute__((always_inline)) void addRows(StepSums& s, const RefitRows& rows,
                                                   std::size_t k, std::size_t end) {
  for (; k < end; ++k) addRow(s, rows.d[k], rows.jx[k], rows.jy[k], rows.e[k]);
}

#if defined(ARBOLIX_CIRCLE_FIT_AVX)
// The rows of a step and their sums in one pass, for processors with AVX: each block of four
// rows by refitRows' operations, four lanes wide, stored, and added kRowLead blocks later. The
// sums' additions wait on each other from point to point and the rows wait on their square roots
// and divisions; with a lead, neither waits on the other, so the two overlap. The rows are added in
// the points' order as before.
constexpr std::size_t kRowLead = 4;
__attribute__((target("avx"))) StepSums stepSumsAvx(const Circle& c,
                                                    const std::vector<Eigen::Vector2d>& xy,
                                                    const std::vector<int>& chosen, RefitRows& rows,
                                                    const double* known_d) {
  typedef double Quad __attribute__((vector_size(32)));
  const std::size_t n = chosen.size();
  rows.d.resize(n + 3);
  rows.jx.resize(n + 3);
  rows.jy.resize(n + 3);
  rows.e.resize(n + 3);
  const Quad cx = {c.x, c.x, c.x, c.x}, cy = {c.y, c.y, c.y, c.y}, r = {c.r, c.r, c.r, c.r};
  const Eigen::Vector2d* points = xy.data();
  const int* at = chosen.data();
  double* const out_d = rows.d.data();
  double* const out_jx = rows.jx.data();
  double* const out_jy = rows.jy.data();
  double* const out_e = rows.e.data();
  StepSums s;
  for (std::size_t k = 0; k < n; k += 4) {
    // Past the last point, the lanes repeat it; they are written past the end.
    const Eigen::Vector2d& p0 = points[at[k]];
    const Eigen::Vector2d& p1 = points[at[k + 1 < n ? k + 1 : k]];
    const Eigen::Vector2d& p2 = points[at[k + 2 < n ? k + 2 : k]];
    const Eigen::Vector2d& p3 = points[at[k + 3 < n ? k + 3 : k]];
    const Quad px = {p0.x(), p1.x(), p2.x(), p3.x()}, py = {p0.y(), p1.y(), p2.y(), p3.y()};
    const Quad dx = px - cx, dy = py - cy;
    const Quad d = known_d != nullptr ? Quad{known_d[at[k]], known_d[at[k + 1 < n ? k + 1 : k]],
                                             known_d[at[k + 2 < n ? k + 2 : k]],
                                             known_d[at[k + 3 < n ? k + 3 : k]]}
                                      : _mm256_sqrt_pd(dx * dx + dy * dy);
    const Quad jx = -dx / d, jy = -dy / d, e = d - r;
    std::memcpy(out_d + k, &d, sizeof(d));
    std::memcpy(out_jx + k, &jx, sizeof(jx));
    std::memcpy(out_jy + k, &jy, sizeof(jy));
    std::memcpy(out_e + k, &e, sizeof(e));
    if (k >= 4 * kRowLead) {
      const std::size_t done = k - 4 * kRowLead;
      addRow(s, out_d[done], out_jx[done], out_jy[done], out_e[done]);
      addRow(s, out_d[done + 1], out_jx[done + 1], out_jy[done + 1], out_e[done + 1]);
      addRow(s, out_d[done + 2], out_jx[done + 2], out_jy[done + 2], out_e[done + 2]);
      addRow(s, out_d[done + 3], out_jx[done + 3], out_jy[done + 3], out_e[done + 3]);
    }
  }
  // The blocks not yet added: those of the last kRowLead blocks (the last one possibly short).
  const std::size_t blocks = (n + 3) / 4;
  const std::size_t added = blocks > kRowLead ? 4 * (blocks - kRowLead) : 0;
  addRows(s, rows, added, n);
  return s;
}
#endif

// The sums of a step at circle c over the chosen points; known_d, when not null, holds every
// point's distance from c's centre as the rows compute it (inliersOf's).
StepSums stepSums(const Circle& c, const std::vector<Eigen::Vector2d>& xy,
                  const std::vector<int>& chosen, RefitRows& rows, const double* known_d) {
#if defined(ARBOLIX_CIRCLE_FIT_AVX)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) {
    return stepSumsAvx(c, xy, chosen, rows, known_d);
  }
#endif
  refitRows(c, xy, chosen, rows);
  StepSums s;
  addRows(s, rows, 0, chosen.size());
  return s;
}

// Geometric least squares (sum of squared distances from the circle) over the chosen points,
// by Gauss-Newton from start. Returns start when a step fails to give a finite circle.
// J^T J and J^T e are summed entry by entry, point after point in the points' order: each entry
// is the same sum of the same products as the matrix sum j j^T would give (its third component,
// -1, makes a product a sign change), and J^T J's lower half is its upper one. start_d holds
// every point's distance from start's centre (inliersOf's), which the first step takes as it is.
Circle refit(const Circle& start, const std::vector<Eigen::Vector2d>& xy,
             const std::vector<int>& chosen, RefitRows& rows, const double* start_d) {
  Circle c = start;
  for (int step = 0; step < kGaussNewtonSteps; ++step) {
    const StepSums s = stepSums(c, xy, chosen, rows, step == 0 ? start_d : nullptr);
    Eigen::Matrix3d jtj;
    jtj << s.diagonal[0], s.a01, s.last_column[0], s.a01, s.diagonal[1], s.last_column[1],
        s.last_column[0], s.last_column[1], s.a22;
    const Eigen::Vector3d jte(s.jte_xy[0], s.jte_xy[1], s.b2);
    const Eigen::FullPivLU<Eigen::Matrix3d> lu(jtj);
    if (!lu.isInvertible()) {
      break;
    }
    const Eigen::Vector3d delta = -lu.solve(jte);
    Circle next{c.x + delta.x(), c.y + delta.y(), c.r + delta.z()};
    if (!finite(next)) {
      break;
    }
    c = next;
    if (delta.norm() < kGaussNewtonTolerance) {
      break;
    }
  }
  return c;
}

// Whether filled of sectors reach the share enough, compared as the fit's coverage is.
bool coverageReaches(std::size_t filled, int sectors, float enough) {
  return static_cast<float>(filled) / static_cast<float>(sectors) >= enough;
}

#if defined(ARBOLIX_CIRCLE_FIT_AVX)
// The sectors of the chosen points from the first, four at a time, for processors with AVX2,
// into hit, with *filled counting the sectors hit; returns how many points it took (a multiple of
// four), the rest are the caller's. With enough, it stops after the four points with which
// *filled / sectors reached it. Each lane is circle_sector::sectorOf: the rough angle by the
// same operations in the same order, then the sector where the margin allows it, atan2's
// otherwise.
__attribute__((target("avx2"))) std::size_t markSectorsAvx2(
    const Circle& c, const std::vector<Eigen::Vector2d>& xy, const std::vector<int>& chosen,
    int sectors, char* hit, std::size_t* filled, const float* enough) {
  typedef double Quad __attribute__((vector_size(32)));
  typedef long long QuadMask __attribute__((vector_size(32)));
  const double per_radian = sectors / circle_sector::kTwoPi;
  const double margin = 2 * circle_sector::kAngleError * per_radian;
  const QuadMask sign = {
      static_cast<long long>(0x8000000000000000ull), static_cast<long long>(0x8000000000000000ull),
      static_cast<long long>(0x8000000000000000ull), static_cast<long long>(0x8000000000000000ull)};
  const Quad one = {1.0, 1.0, 1.0, 1.0};
#define ARBOLIX_QUAD(v) \
  Quad { v, v, v, v }
  const Quad cx = ARBOLIX_QUAD(c.x), cy = ARBOLIX_QUAD(c.y);
  const std::size_t n = chosen.size() / 4 * 4;
  for (std::size_t k = 0; k < n; k += 4) {
    const Eigen::Vector2d& p0 = xy[chosen[k]];
    const Eigen::Vector2d& p1 = xy[chosen[k + 1]];
    const Eigen::Vector2d& p2 = xy[chosen[k + 2]];
    const Eigen::Vector2d& p3 = xy[chosen[k + 3]];
    const Quad dx = Quad{p0.x(), p1.x(), p2.x(), p3.x()} - cx;
    const Quad dy = Quad{p0.y(), p1.y(), p2.y(), p3.y()} - cy;
    const Quad ax = (Quad)((QuadMask)dx & ~sign), ay = (Quad)((QuadMask)dy & ~sign);
    const Quad steep = (Quad)((QuadMask)one & (ay > ax));
    const Quad t = _mm256_min_pd(ay, ax) / _mm256_max_pd(ay, ax);
    const Quad t2 = t * t;
    Quad a = t * (ARBOLIX_QUAD(0.9998660) +
                  t2 * (ARBOLIX_QUAD(-0.3302995) +
                        t2 * (ARBOLIX_QUAD(0.1801410) +
                              t2 * (ARBOLIX_QUAD(-0.0851330) + t2 * ARBOLIX_QUAD(0.0208351)))));
    a += steep * (ARBOLIX_QUAD(circle_sector::kTwoPi / 4) - ARBOLIX_QUAD(2.0) * a);
    const Quad negative_x = (Quad)((QuadMask)one & (((QuadMask)dx & sign) != 0));
    a += negative_x * (ARBOLIX_QUAD(circle_sector::kTwoPi / 2) - ARBOLIX_QUAD(2.0) * a);
    a = (Quad)(((QuadMask)a & ~sign) | ((QuadMask)dy & sign));
    const Quad rough = (a + ARBOLIX_QUAD(circle_sector::kTwoPi / 2)) * ARBOLIX_QUAD(per_radian);
    const Quad low = rough - ARBOLIX_QUAD(margin), high = rough + ARBOLIX_QUAD(margin);
    for (int l = 0; l < 4; ++l) {
      int s = -1;
      if ((dx[l] != 0 || dy[l] != 0) && low[l] >= 0 && high[l] <= sectors + 1) {
        const int lo = static_cast<int>(low[l]);
        if (lo == static_cast<int>(high[l])) s = std::min(lo, sectors - 1);
      }
      if (s < 0) s = circle_sector::exactSector(dy[l], dx[l], sectors);
      *filled += hit[s] == 0;
      hit[s] = 1;
    }
    if (enough != nullptr && coverageReaches(*filled, sectors, *enough)) return k + 4;
  }
#undef ARBOLIX_QUAD
  return n;
}
#endif

// Share of coverage_sectors equal sectors around the centre holding at least one chosen point.
// With enough, the count may stop once the share reaches *enough (the share returned then
// reaches it too); it grows with every point, so a share that reaches it means the whole one
// does.
float coverageOf(const Circle& c, const std::vector<Eigen::Vector2d>& xy,
                 const std::vector<int>& chosen, int sectors, std::vector<char>& hit,
                 const float* enough) {
  if (sectors <= 0 || chosen.empty()) {
    return 0.0f;
  }
  sectors = std::min(sectors, kMaxSectors);
  hit.assign(static_cast<std::size_t>(sectors), 0);
  std::size_t filled = 0;
  const auto share = [&filled, sectors] {
    return static_cast<float>(filled) / static_cast<float>(sectors);
  };
  if (enough != nullptr && coverageReaches(filled, sectors, *enough)) return share();
  std::size_t k = 0;
#if defined(ARBOLIX_CIRCLE_FIT_AVX)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    k = markSectorsAvx2(c, xy, chosen, sectors, hit.data(), &filled, enough);
    if (enough != nullptr && coverageReaches(filled, sectors, *enough)) return share();
  }
#endif
  for (; k < chosen.size(); ++k) {
    const Eigen::Vector2d& p = xy[chosen[k]];
    const int s = circle_sector::sectorOf(p.y() - c.y, p.x() - c.x, sectors);
    filled += hit[static_cast<std::size_t>(s)] == 0;
    hit[static_cast<std::size_t>(s)] = 1;
    if (enough != nullptr && coverageReaches(filled, sectors, *enough)) break;
  }
  return share();
}

// Number of samples after which an all-inlier triple has been drawn with kSampleConfidence, for
// the inlier share w of the best circle so far.
int samplesNeeded(double w, int max_iterations) {
  const double w3 = w * w * w;
  if (w3 >= 1.0) {
    return 1;
  }
  if (w3 <= 0.0) {
    return max_iterations;
  }
  const double k = std::log(1.0 - kSampleConfidence) / std::log(1.0 - w3);
  return k >= max_iterations ? max_iterations : static_cast<int>(std::ceil(k));
}

// The points by square cells of the sample radius, so that a sample can draw its second and
// third point near its first. The cells are a dense grid over the cluster's cells (a cluster is
// small: its cells are few), each a run of point indices in ascending order, in storage the
// caller keeps from fit to fit; a cluster too sparse for the grid has its (cell, point) entries
// sorted and searched instead.
class Neighbourhoods {
 public:
  struct Storage {
    std::vector<double> fx, fy;        // each point's cell as the floors of x, y by the radius
    std::vector<std::int64_t> cx, cy;  // each point's cell
    std::vector<std::uint32_t> start;  // dense grid: cell -> first of its run in order
    std::vector<std::uint32_t> fill;   // dense grid: where each cell's next point goes
    std::vector<std::size_t> order;    // point indices, cell by cell
    std::vector<std::pair<std::int64_t, std::size_t> > sorted;  // sparse: (cell key, point)
  };

  Neighbourhoods(const std::vector<Eigen::Vector2d>& xy, double radius, Storage& storage)
      : xy_(xy), radius_(radius), s_(storage) {
    s_.sorted.clear();
    if (!(radius > 0) || xy.empty()) {
      return;
    }
    const std::size_t n = xy.size();
    s_.cx.resize(n);
    s_.cy.resize(n);
    s_.fx.resize(n + 3);
    s_.fy.resize(n + 3);
    cellsOf(xy, radius_, s_.fx.data(), s_.fy.data());
    // The cells' extent from the floors themselves (whole numbers: their order is the cells'),
    // none of them NaN (finite points, a positive radius).
    double min_fx = s_.fx[0], max_fx = s_.fx[0], min_fy = s_.fy[0], max_fy = s_.fy[0];
    for (std::size_t i = 1; i < n; ++i) {
      min_fx = std::min(min_fx, s_.fx[i]);
      max_fx = std::max(max_fx, s_.fx[i]);
      min_fy = std::min(min_fy, s_.fy[i]);
      max_fy = std::max(max_fy, s_.fy[i]);
    }
    // A cluster spread over more cells than an int holds is sampled from the whole only.
    if (std::max(-min_fx, max_fx) > kMaxCell || std::max(-min_fy, max_fy) > kMaxCell) {
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      s_.cx[i] = static_cast<std::int64_t>(s_.fx[i]);
      s_.cy[i] = static_cast<std::int64_t>(s_.fy[i]);
    }
    const std::int64_t low_x = static_cast<std::int64_t>(min_fx);
    const std::int64_t high_x = static_cast<std::int64_t>(max_fx);
    const std::int64_t low_y = static_cast<std::int64_t>(min_fy);
    const std::int64_t high_y = static_cast<std::int64_t>(max_fy);
    enabled_ = true;
    const std::uint64_t width = static_cast<std::uint64_t>(high_x - low_x) + 1;
    const std::uint64_t height = static_cast<std::uint64_t>(high_y - low_y) + 1;
    if (width <= kMaxGridSide && height <= kMaxGridSide && width * height <= 4 * n + 64) {
      dense_ = true;
      low_x_ = low_x;
      low_y_ = low_y;
      width_ = static_cast<std::int64_t>(width);
      height_ = static_cast<std::int64_t>(height);
      // A counting sort by cell: each cell's points stay in ascending order.
      s_.start.assign(static_cast<std::size_t>(width * height) + 1, 0);
      for (std::size_t i = 0; i < n; ++i) ++s_.start[gridIndex(s_.cx[i], s_.cy[i]) + 1];
      for (std::size_t c = 1; c < s_.start.size(); ++c) s_.start[c] += s_.start[c - 1];
      s_.order.resize(n);
      s_.fill.assign(s_.start.begin(), s_.start.end() - 1);
      for (std::size_t i = 0; i < n; ++i) {
        s_.order[s_.fill[gridIndex(s_.cx[i], s_.cy[i])]++] = i;
      }
      return;
    }
    s_.sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s_.sorted.emplace_back(key(s_.cx[i], s_.cy[i]), i);
    std::sort(s_.sorted.begin(), s_.sorted.end());
  }

  bool enabled() const { return enabled_; }

  // A point within the radius of point i (possibly i itself), drawn uniformly from the cells
  // around i by rejection; false when a few draws all land too far away.
  bool drawNear(std::size_t i, std::mt19937& rng, std::size_t* out) const {
    const std::int64_t cx = s_.cx[i], cy = s_.cy[i];
    const std::size_t* around_dense[9];
    const std::pair<std::int64_t, std::size_t>* around_sparse[9];
    std::size_t sizes[9];
    std::size_t total = 0;
    int n = 0;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        std::size_t size = 0;
        if (dense_) {
          const std::int64_t x = cx + dx - low_x_, y = cy + dy - low_y_;
          if (x < 0 || y < 0 || x >= width_ || y >= height_) continue;
          const std::size_t c = static_cast<std::size_t>(x * height_ + y);
          size = s_.start[c + 1] - s_.start[c];
          around_dense[n] = s_.order.data() + s_.start[c];
        } else {
          const std::int64_t k = key(cx + dx, cy + dy);
          const auto first =
              std::lower_bound(s_.sorted.begin(), s_.sorted.end(), k,
                               [](const std::pair<std::int64_t, std::size_t>& entry,
                                  std::int64_t wanted) { return entry.first < wanted; });
          auto last = first;
          while (last != s_.sorted.end() && last->first == k) ++last;
          size = static_cast<std::size_t>(last - first);
          if (size > 0) around_sparse[n] = &*first;
        }
        if (size > 0) {
          sizes[n++] = size;
          total += size;
        }
      }
    }
    std::uniform_int_distribution<std::size_t> pick(0, total - 1);
    const double radius2 = radius_ * radius_;
    for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
      std::size_t at = pick(rng);
      int k = 0;
      while (at >= sizes[k]) {
        at -= sizes[k];
        ++k;
      }
      const std::size_t j = dense_ ? around_dense[k][at] : around_sparse[k][at].second;
      if ((xy_[j] - xy_[i]).squaredNorm() <= radius2) {
        *out = j;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr double kMaxCell = 1e9;
  // Cells a side of the dense grid at most.
  static constexpr std::uint64_t kMaxGridSide = 1u << 20;
  // Draws from the cells around a point before a sample gives up on drawing near it.
  static constexpr int kDrawAttempts = 8;

#if defined(ARBOLIX_CIRCLE_FIT_AVX)
  // cellsOf four points at a time, for processors with AVX: the same quotients, and the floor
  // as an instruction (the baseline x86-64 has none, and std::floor is a call there).
  __attribute__((target("avx"))) static void cellsOfAvx(const std::vector<Eigen::Vector2d>& xy,
                                                        double radius, double* fx, double* fy) {
    typedef double Quad __attribute__((vector_size(32)));
    const Quad r = {radius, radius, radius, radius};
    const std::size_t n = xy.size();
    const Eigen::Vector2d* p = xy.data();
    for (std::size_t i = 0; i < n; i += 4) {
      // Past the last point, the lanes repeat it; they are written past the end.
      const Eigen::Vector2d& p0 = p[i];
      const Eigen::Vector2d& p1 = p[i + 1 < n ? i + 1 : i];
      const Eigen::Vector2d& p2 = p[i + 2 < n ? i + 2 : i];
      const Eigen::Vector2d& p3 = p[i + 3 < n ? i + 3 : i];
      const Quad x = {p0.x(), p1.x(), p2.x(), p3.x()}, y = {p0.y(), p1.y(), p2.y(), p3.y()};
      const Quad cx = _mm256_floor_pd(x / r), cy = _mm256_floor_pd(y / r);
      std::memcpy(fx + i, &cx, sizeof(cx));
      std::memcpy(fy + i, &cy, sizeof(cy));
    }
  }
#endif

  // Each point's cell as floor(x / radius), floor(y / radius), into fx and fy (room for three
  // more past the points). std::floor, not a truncation corrected by a branch: on a cluster's
  // points in scan order that branch is taken at random, and the mispredictions cost more than
  // the call.
  static void cellsOf(const std::vector<Eigen::Vector2d>& xy, double radius, double* fx,
                      double* fy) {
#if defined(ARBOLIX_CIRCLE_FIT_AVX)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) {
      cellsOfAvx(xy, radius, fx, fy);
      return;
    }
#endif
    for (std::size_t i = 0; i < xy.size(); ++i) {
      fx[i] = std::floor(xy[i].x() / radius);
      fy[i] = std::floor(xy[i].y() / radius);
    }
  }
  std::size_t gridIndex(std::int64_t x, std::int64_t y) const {
    return static_cast<std::size_t>((x - low_x_) * height_ + (y - low_y_));
  }
  // Shifted as unsigned: a negative cell index must not be shifted as a signed value. Distinct
  // for distinct cells within kMaxCell.
  static std::int64_t key(std::int64_t cx, std::int64_t cy) {
    const std::uint64_t hi = static_cast<std::uint64_t>(cx) << 32;
    const std::uint64_t lo = static_cast<std::uint64_t>(cy) & 0xffffffffu;
    return static_cast<std::int64_t>(hi ^ lo);
  }

  const std::vector<Eigen::Vector2d>& xy_;
  double radius_;
  Storage& s_;
  bool enabled_ = false, dense_ = false;
  std::int64_t low_x_ = 0, low_y_ = 0, width_ = 0, height_ = 0;
};

// The settings as the sampling and the checks read them, in double: the inlier band (at least
// 1e-6 m), the weight of inside points (not negative), the radii an ok circle may have, the
// squared least spacing of a sample's points and the sample count (at least 1).
struct FitLimits {
  double band = 0, inside_weight = 0, max_r = 0, min_r = 0, min_spacing2 = 0;
  int max_iterations = 1;
};

// The limits the settings give.
FitLimits limitsOf(const CircleFitSettings& settings) {
  FitLimits l;
  l.band = std::max(static_cast<double>(settings.inlier_band), 1e-6);
  l.inside_weight = std::max(static_cast<double>(settings.inside_weight), 0.0);
  l.max_r = 0.5 * static_cast<double>(settings.max_diameter);
  l.min_r = 0.5 * static_cast<double>(settings.min_diameter);
  l.min_spacing2 = (kMinSampleSpacing * l.band) * (kMinSampleSpacing * l.band);
  l.max_iterations = std::max(settings.max_iterations, 1);
  return l;
}

// The finite points' x, y relative to their mean (which goes to *mx, *my) into xy; empty (and the
// mean untouched) with fewer than three finite points.
void centredFinitePoints(const Cloud& points, double* mx, double* my,
                         std::vector<Eigen::Vector2d>& xy) {
  // One pass over the cloud keeps the finite points (as doubles, exactly) and sums them; the
  // mean is taken off the kept ones after it.
  xy.resize(points.points.size());
  double sx = 0, sy = 0;
  std::size_t n = 0;
  for (const auto& p : points.points) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      sx += p.x;
      sy += p.y;
      xy[n++] = Eigen::Vector2d(p.x, p.y);
    }
  }
  xy.resize(n);
  if (n < 3) {
    xy.clear();
    return;
  }
  sx /= static_cast<double>(n);
  sy /= static_cast<double>(n);
  for (Eigen::Vector2d& p : xy) {
    p.x() -= sx;
    p.y() -= sy;
  }
  *mx = sx;
  *my = sy;
}

// The even subset of at most max_scored_points (at least 3) points on which the samples are
// scored; empty when there are no more points than that, and all of them are scored.
void scoringSubset(const std::vector<Eigen::Vector2d>& xy, int max_scored_points,
                   std::vector<Eigen::Vector2d>& subset) {
  subset.clear();
  const std::size_t cap = static_cast<std::size_t>(std::max(max_scored_points, 3));
  if (xy.size() > cap) {
    subset.reserve(cap);
    for (std::size_t i = 0; i < cap; ++i) {
      subset.push_back(xy[i * xy.size() / cap]);
    }
  }
}

// The three points of sample number it: the first anywhere; on odd samples, when the points have
// neighbourhoods, the other two near the first (false when such a draw fails), else anywhere too.
bool drawSample(int it, const Neighbourhoods& neighbourhoods,
                std::uniform_int_distribution<std::size_t>& pick, std::mt19937& rng, std::size_t* i,
                std::size_t* j, std::size_t* k) {
  *i = pick(rng);
  if (it % 2 == 1 && neighbourhoods.enabled()) {
    return neighbourhoods.drawNear(*i, rng, j) && neighbourhoods.drawNear(*i, rng, k);
  }
  *j = pick(rng);
  *k = pick(rng);
  return true;
}

// The circle through a, b, c when the three are spread enough to fix one and its radius lies
// within the limits; false otherwise.
bool candidateThrough(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c,
                      const FitLimits& limits, Circle* candidate) {
  if ((a - b).squaredNorm() < limits.min_spacing2 || (a - c).squaredNorm() < limits.min_spacing2 ||
      (b - c).squaredNorm() < limits.min_spacing2) {
    return false;
  }
  *candidate = throughThree(a, b, c);
  return finite(*candidate) && candidate->r <= limits.max_r && candidate->r >= limits.min_r;
}

// The best circle of the sampling and its inliers among the scored points.
struct Sampled {
  Circle circle;
  int inliers = 0;
};

// RANSAC: three-point circles drawn from xy with the settings' seed (every second sample draws
// its other two points near its first), each scored by sampleCost on the scored points; the
// cheapest wins. The number of samples shrinks to samplesNeeded for the inlier share of each new
// best circle.
Sampled sampleBestCircle(const std::vector<Eigen::Vector2d>& xy,
                         const std::vector<Eigen::Vector2d>& scored,
                         const Neighbourhoods& neighbourhoods, const FitLimits& limits,
                         const CircleFitSettings& settings, ScoredColumns& columns) {
  columns.assign(scored);
  std::mt19937 rng(settings.seed);
  std::uniform_int_distribution<std::size_t> pick(0, xy.size() - 1);
  Sampled best;
  double best_cost = std::numeric_limits<double>::infinity();
  int limit = limits.max_iterations;
  for (int it = 0; it < limit; ++it) {
    std::size_t i = 0, j = 0, k = 0;
    Circle candidate;
    if (!drawSample(it, neighbourhoods, pick, rng, &i, &j, &k) ||
        !candidateThrough(xy[i], xy[j], xy[k], limits, &candidate)) {
      continue;
    }
    if (boundExceeds(candidate, columns, limits.band, limits.inside_weight, best_cost)) {
      continue;
    }
    int inliers = 0;
    const double cost =
        sampleCost(candidate, scored, limits.band, limits.inside_weight, best_cost, &inliers);
    if (cost < best_cost) {
      best_cost = cost;
      best.circle = candidate;
      best.inliers = inliers;
      limit = samplesNeeded(static_cast<double>(inliers) / static_cast<double>(scored.size()),
                            limits.max_iterations);
    }
  }
  return best;
}

// Up to rounds least-squares refits from start, each on the inliers of the circle before it;
// they stop once the inliers stay the same, or at a refit that would keep fewer than three
// inliers, which is dropped. *chosen receives the inliers of the circle returned and *beside the
// points beside its band.
Circle refineCircle(const Circle& start, const std::vector<Eigen::Vector2d>& xy, double band,
                    int rounds, std::vector<int>* chosen, std::vector<int>& next_chosen,
                    RefitRows& rows, std::vector<double>& dist, BesideBand* beside) {
  // The distances from the centre of the circle last looked at, for the refit from it.
  dist.resize(xy.size() + 3);
  inliersOf(start, xy, band, chosen, beside, dist.data());
  Circle circle = start;
  for (int round = 0; round < rounds; ++round) {
    const Circle next = refit(circle, xy, *chosen, rows, dist.data());
    BesideBand next_beside;
    inliersOf(next, xy, band, &next_chosen, &next_beside, dist.data());
    if (next_chosen.size() < 3) {
      break;
    }
    circle = next;
    *beside = next_beside;
    const bool settled = next_chosen == *chosen;
    chosen->swap(next_chosen);
    if (settled) {
      break;
    }
  }
  return circle;
}

// Root mean square residual of the chosen points; 0 for none.
float rmsOf(const Circle& c, const std::vector<Eigen::Vector2d>& xy,
            const std::vector<int>& chosen) {
  double sum2 = 0;
  for (const int i : chosen) {
    const double e = residual(c, xy[i]);
    sum2 += e * e;
  }
  return chosen.empty() ? 0.0f : static_cast<float>(std::sqrt(sum2 / chosen.size()));
}

// Every test of an ok fit but its coverage's.
bool passesAllButCoverage(const CircleFit& fit, const Circle& circle, std::size_t points,
                          const BesideBand& beside, const FitLimits& limits,
                          const CircleFitSettings& settings) {
  return fit.inliers >= std::max(settings.min_inliers, 3) &&
         static_cast<double>(fit.inliers) >=
             static_cast<double>(settings.min_inlier_fraction) * static_cast<double>(points) &&
         static_cast<double>(beside.inside) <=
             static_cast<double>(settings.max_inside_fraction) * static_cast<double>(fit.inliers) &&
         static_cast<double>(fit.inliers) >=
             static_cast<double>(settings.min_contrast) * static_cast<double>(beside.outside) &&
         circle.r >= limits.min_r && circle.r <= limits.max_r && std::isfinite(fit.x) &&
         std::isfinite(fit.y);
}

// What a fit reports of its final circle (centred at mx, my in the points' frame).
enum class Report {
  everything,  // every field
  decision,    // ok, and x, y, diameter and inliers; coverage and rms are left 0
};

// The fit of the final circle, ok when it passes every test of the settings. For a decision only
// the tests run in an order that stops at the first that fails, coverage last, and the coverage
// stops counting once it is enough: the same ok as the full report's.
CircleFit measureFit(const Circle& circle, const std::vector<Eigen::Vector2d>& xy,
                     const std::vector<int>& chosen, const BesideBand& beside, double mx, double my,
                     const FitLimits& limits, const CircleFitSettings& settings,
                     std::vector<char>& sectors_hit, Report report) {
  CircleFit fit;
  fit.x = static_cast<float>(circle.x + mx);
  fit.y = static_cast<float>(circle.y + my);
  fit.diameter = static_cast<float>(2.0 * circle.r);
  fit.inliers = static_cast<int>(chosen.size());
  if (report == Report::decision) {
    fit.ok = passesAllButCoverage(fit, circle, xy.size(), beside, limits, settings) &&
             coverageOf(circle, xy, chosen, settings.coverage_sectors, sectors_hit,
                        &settings.min_coverage) >= settings.min_coverage;
    return fit;
  }
  fit.rms = rmsOf(circle, xy, chosen);
  fit.coverage = coverageOf(circle, xy, chosen, settings.coverage_sectors, sectors_hit, nullptr);
  fit.ok = fit.coverage >= settings.min_coverage &&
           passesAllButCoverage(fit, circle, xy.size(), beside, limits, settings);
  return fit;
}

// Everything a fit works in.
struct FitStorage {
  std::vector<Eigen::Vector2d> xy, subset;
  Neighbourhoods::Storage cells;
  ScoredColumns columns;
  std::vector<int> chosen, next_chosen;
  std::vector<double> dist;
  RefitRows rows;
  std::vector<char> sectors_hit;
};

// The calling thread's FitStorage. Not inlined: known to the compiler as one thread-local
// address, the storage's vectors made it look that address up at every point they took.
__attribute__((noinline)) FitStorage& fitStorage() {
  thread_local FitStorage storage;
  return storage;
}

}  // namespace

bool parseDiameterRule(const std::string& text, DiameterRule* rule) {
  DiameterRule parsed;
  if (text == "width") {
    parsed = DiameterRule::width;
  } else if (text == "circle") {
    parsed = DiameterRule::circle;
  } else {
    return false;
  }
  if (rule != nullptr) {
    *rule = parsed;
  }
  return true;
}

std::string diameterRuleName(DiameterRule rule) {
  return rule == DiameterRule::circle ? "circle" : "width";
}

namespace {

// The fit of fitTrunkCircle, reported in full or for a decision only (Report).
CircleFit fitCircle(const pcl::PointCloud<pcl::PointXYZ>& points, const CircleFitSettings& settings,
                    Report report) {
  // The storage of the fit stays with the thread from fit to fit: a fit allocates nothing once
  // the thread has fitted a cluster as large.
  FitStorage& st = fitStorage();
  double mx = 0, my = 0;
  centredFinitePoints(points, &mx, &my, st.xy);
  if (st.xy.empty()) {
    return CircleFit();
  }
  const std::vector<Eigen::Vector2d>& xy = st.xy;
  // The inliers are among the finite points: with fewer points than an ok fit's inliers the
  // decision is made.
  if (report == Report::decision &&
      static_cast<long long>(xy.size()) < std::max(settings.min_inliers, 3)) {
    return CircleFit();
  }
  const FitLimits limits = limitsOf(settings);
  scoringSubset(xy, settings.max_scored_points, st.subset);
  const Neighbourhoods neighbourhoods(xy, static_cast<double>(settings.sample_radius), st.cells);
  const Sampled best = sampleBestCircle(xy, st.subset.empty() ? xy : st.subset, neighbourhoods,
                                        limits, settings, st.columns);
  if (best.inliers < 3) {
    return CircleFit();
  }
  BesideBand beside;
  const Circle circle = refineCircle(best.circle, xy, limits.band, settings.refit_rounds,
                                     &st.chosen, st.next_chosen, st.rows, st.dist, &beside);
  return measureFit(circle, xy, st.chosen, beside, mx, my, limits, settings, st.sectors_hit,
                    report);
}

}  // namespace

CircleFit fitTrunkCircle(const pcl::PointCloud<pcl::PointXYZ>& points,
                         const CircleFitSettings& settings) {
  return fitCircle(points, settings, Report::everything);
}

visualization_msgs::MarkerArray stemfitWithDiameter(
    boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloudPtr, Eigen::Quaternionf q,
    float cluster_tolerance, int min_size, int max_size, float x_tran, float y_tran, float z_tran,
    DiameterRule rule, const CircleFitSettings& settings) {
  if (rule == DiameterRule::width) {
    return ::stemfit(cloudPtr, q, cluster_tolerance, min_size, max_size, x_tran, y_tran, z_tran);
  }
  // The transforming entry point, with the circle fit measuring each moved cluster. Only a fit's
  // decision and circle are used, so coverage and rms are not reported in full.
  const stemfit_pipeline::MeasureMoved circle =
      [&settings](const Cloud& moved, pcl::PointXYZ& centre, float& diameter) {
        const CircleFit fit = fitCircle(moved, settings, Report::decision);
        if (!fit.ok) return;
        centre.x = fit.x;
        centre.y = fit.y;
        diameter = fit.diameter;
      };
  return stemfit_pipeline::transformingStemfit(cloudPtr, q, cluster_tolerance, min_size, max_size,
                                               x_tran, y_tran, z_tran, circle);
}

}  // namespace arbolix
