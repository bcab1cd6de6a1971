// The trunk circle fit as it was before its sampling and refits were made faster, kept word for
// word as the reference of circle_fit_differential_test: the library's fit must give the same
// result, field for field and bit for bit.
#include "circle_fit_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>

namespace circle_fit_reference {

using arbolix::CircleFit;
using arbolix::CircleFitSettings;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// Probability with which the sampling should draw at least one all-inlier triple before it stops.
constexpr double kSampleConfidence = 0.999;
// Gauss-Newton steps of one least-squares refit, and the step length (m) below which it stops.
constexpr int kGaussNewtonSteps = 30;
constexpr double kGaussNewtonTolerance = 1e-7;
// Two points of a sample closer than this share of the inlier band say nothing about curvature.
constexpr double kMinSampleSpacing = 0.5;
constexpr double kTwoPi = 6.283185307179586;
// Most sectors by which coverage is counted (a tenth of a degree each).
constexpr int kMaxSectors = 3600;

struct Circle {
  double x = 0, y = 0, r = 0;
};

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
// The annulus test on squared distances spares the square root for points far from the circle,
// and the sum stops once it exceeds bound (it only grows): the candidate has lost by then.
double sampleCost(const Circle& c, const std::vector<Eigen::Vector2d>& xy, double band,
                  double inside_weight, double bound, int* inliers) {
  const double band2 = band * band;
  const double inside_cost = inside_weight * band2;
  const double inner = std::max(c.r - band, 0.0), outer = c.r + band;
  const double inner2 = inner * inner, outer2 = outer * outer;
  double cost = 0;
  int count = 0;
  for (const auto& p : xy) {
    const double dx = p.x() - c.x, dy = p.y() - c.y;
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
    if (cost > bound) {
      break;
    }
  }
  *inliers = count;
  return cost;
}

std::vector<int> inliersOf(const Circle& c, const std::vector<Eigen::Vector2d>& xy, double band) {
  std::vector<int> out;
  for (std::size_t i = 0; i < xy.size(); ++i) {
    if (std::fabs(residual(c, xy[i])) < band) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

// Geometric least squares (sum of squared distances from the circle) over the chosen points,
// by Gauss-Newton from start. Returns start when a step fails to give a finite circle.
Circle refit(const Circle& start, const std::vector<Eigen::Vector2d>& xy,
             const std::vector<int>& chosen) {
  Circle c = start;
  for (int step = 0; step < kGaussNewtonSteps; ++step) {
    Eigen::Matrix3d jtj = Eigen::Matrix3d::Zero();
    Eigen::Vector3d jte = Eigen::Vector3d::Zero();
    for (const int i : chosen) {
      const double dx = xy[i].x() - c.x, dy = xy[i].y() - c.y;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d <= 0) {
        continue;
      }
      const Eigen::Vector3d j(-dx / d, -dy / d, -1.0);
      jtj += j * j.transpose();
      jte += j * (d - c.r);
    }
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

// Share of coverage_sectors equal sectors around the centre holding at least one chosen point.
float coverageOf(const Circle& c, const std::vector<Eigen::Vector2d>& xy,
                 const std::vector<int>& chosen, int sectors) {
  if (sectors <= 0 || chosen.empty()) {
    return 0.0f;
  }
  sectors = std::min(sectors, kMaxSectors);
  std::vector<char> hit(static_cast<std::size_t>(sectors), 0);
  for (const int i : chosen) {
    const double angle = std::atan2(xy[i].y() - c.y, xy[i].x() - c.x) + kTwoPi / 2;
    int s = static_cast<int>(angle / kTwoPi * sectors);
    s = std::min(std::max(s, 0), sectors - 1);
    hit[static_cast<std::size_t>(s)] = 1;
  }
  const auto filled = std::count(hit.begin(), hit.end(), 1);
  return static_cast<float>(filled) / static_cast<float>(sectors);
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
// third point near its first.
class Neighbourhoods {
 public:
  Neighbourhoods(const std::vector<Eigen::Vector2d>& xy, double radius) : xy_(xy), radius_(radius) {
    if (!(radius > 0)) {
      return;
    }
    for (std::size_t i = 0; i < xy.size(); ++i) {
      const auto c = cellOf(xy[i]);
      // A cluster spread over more cells than an int holds is sampled from the whole only.
      if (std::fabs(c.first) > kMaxCell || std::fabs(c.second) > kMaxCell) {
        cells_.clear();
        return;
      }
      cells_[key(static_cast<std::int64_t>(c.first), static_cast<std::int64_t>(c.second))]
          .push_back(i);
    }
  }

  bool enabled() const { return !cells_.empty(); }

  // A point within the radius of point i (possibly i itself), drawn uniformly from the cells
  // around i by rejection; false when a few draws all land too far away.
  bool drawNear(std::size_t i, std::mt19937& rng, std::size_t* out) const {
    const auto c = cellOf(xy_[i]);
    const std::vector<std::size_t>* around[9];
    std::size_t total = 0;
    int n = 0;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const auto cell = cells_.find(
            key(static_cast<std::int64_t>(c.first) + dx, static_cast<std::int64_t>(c.second) + dy));
        if (cell != cells_.end()) {
          around[n++] = &cell->second;
          total += cell->second.size();
        }
      }
    }
    std::uniform_int_distribution<std::size_t> pick(0, total - 1);
    const double radius2 = radius_ * radius_;
    for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
      std::size_t at = pick(rng);
      int k = 0;
      while (at >= around[k]->size()) {
        at -= around[k]->size();
        ++k;
      }
      const std::size_t j = (*around[k])[at];
      if ((xy_[j] - xy_[i]).squaredNorm() <= radius2) {
        *out = j;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr double kMaxCell = 1e9;
  // Draws from the cells around a point before a sample gives up on drawing near it.
  static constexpr int kDrawAttempts = 8;

  std::pair<double, double> cellOf(const Eigen::Vector2d& p) const {
    return {std::floor(p.x() / radius_), std::floor(p.y() / radius_)};
  }
  // Shifted as unsigned: a negative cell index must not be shifted as a signed value.
  static std::int64_t key(std::int64_t cx, std::int64_t cy) {
    const std::uint64_t hi = static_cast<std::uint64_t>(cx) << 32;
    const std::uint64_t lo = static_cast<std::uint64_t>(cy) & 0xffffffffu;
    return static_cast<std::int64_t>(hi ^ lo);
  }

  const std::vector<Eigen::Vector2d>& xy_;
  double radius_;
  std::unordered_map<std::int64_t, std::vector<std::size_t> > cells_;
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

// The finite points' x, y relative to their mean, which goes to *mx, *my; empty (and the mean
// untouched) with fewer than three finite points.
std::vector<Eigen::Vector2d> centredFinitePoints(const Cloud& points, double* mx, double* my) {
  double sx = 0, sy = 0;
  std::size_t n = 0;
  for (const auto& p : points.points) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      sx += p.x;
      sy += p.y;
      ++n;
    }
  }
  std::vector<Eigen::Vector2d> xy;
  if (n < 3) {
    return xy;
  }
  sx /= static_cast<double>(n);
  sy /= static_cast<double>(n);
  xy.reserve(n);
  for (const auto& p : points.points) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      xy.emplace_back(p.x - sx, p.y - sy);
    }
  }
  *mx = sx;
  *my = sy;
  return xy;
}

// The even subset of at most max_scored_points (at least 3) points on which the samples are
// scored; empty when there are no more points than that, and all of them are scored.
std::vector<Eigen::Vector2d> scoringSubset(const std::vector<Eigen::Vector2d>& xy,
                                           int max_scored_points) {
  std::vector<Eigen::Vector2d> subset;
  const std::size_t cap = static_cast<std::size_t>(std::max(max_scored_points, 3));
  if (xy.size() > cap) {
    subset.reserve(cap);
    for (std::size_t i = 0; i < cap; ++i) {
      subset.push_back(xy[i * xy.size() / cap]);
    }
  }
  return subset;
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
                         const CircleFitSettings& settings) {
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
// inliers, which is dropped. *chosen receives the inliers of the circle returned.
Circle refineCircle(const Circle& start, const std::vector<Eigen::Vector2d>& xy, double band,
                    int rounds, std::vector<int>* chosen) {
  *chosen = inliersOf(start, xy, band);
  Circle circle = start;
  for (int round = 0; round < rounds; ++round) {
    const Circle next = refit(circle, xy, *chosen);
    std::vector<int> next_chosen = inliersOf(next, xy, band);
    if (next_chosen.size() < 3) {
      break;
    }
    circle = next;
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

// Points deeper inside than the band (*inside), and points in the ring of twice the band's
// half-width just outside it (*outside).
void countBesideBand(const Circle& c, const std::vector<Eigen::Vector2d>& xy, double band,
                     std::size_t* inside, std::size_t* outside) {
  *inside = 0;
  *outside = 0;
  for (const auto& p : xy) {
    const double e = residual(c, p);
    if (e <= -band) {
      ++*inside;
    } else if (e >= band && e < 3.0 * band) {
      ++*outside;
    }
  }
}

// The fit of the final circle (centred at mx, my in the points' frame), ok when it passes
// every test of the settings.
CircleFit measureFit(const Circle& circle, const std::vector<Eigen::Vector2d>& xy,
                     const std::vector<int>& chosen, double mx, double my, const FitLimits& limits,
                     const CircleFitSettings& settings) {
  CircleFit fit;
  const float rms = rmsOf(circle, xy, chosen);
  std::size_t inside = 0, outside = 0;
  countBesideBand(circle, xy, limits.band, &inside, &outside);
  fit.x = static_cast<float>(circle.x + mx);
  fit.y = static_cast<float>(circle.y + my);
  fit.diameter = static_cast<float>(2.0 * circle.r);
  fit.inliers = static_cast<int>(chosen.size());
  fit.coverage = coverageOf(circle, xy, chosen, settings.coverage_sectors);
  fit.rms = rms;
  fit.ok = fit.inliers >= std::max(settings.min_inliers, 3) &&
           static_cast<double>(fit.inliers) >=
               static_cast<double>(settings.min_inlier_fraction) * static_cast<double>(xy.size()) &&
           fit.coverage >= settings.min_coverage &&
           static_cast<double>(inside) <= static_cast<double>(settings.max_inside_fraction) *
                                              static_cast<double>(fit.inliers) &&
           static_cast<double>(fit.inliers) >=
               static_cast<double>(settings.min_contrast) * static_cast<double>(outside) &&
           circle.r >= limits.min_r && circle.r <= limits.max_r && std::isfinite(fit.x) &&
           std::isfinite(fit.y);
  return fit;
}

}  // namespace

CircleFit referenceFitTrunkCircle(const pcl::PointCloud<pcl::PointXYZ>& points,
                                  const CircleFitSettings& settings) {
  double mx = 0, my = 0;
  const std::vector<Eigen::Vector2d> xy = centredFinitePoints(points, &mx, &my);
  if (xy.empty()) {
    return CircleFit();
  }
  const FitLimits limits = limitsOf(settings);
  const std::vector<Eigen::Vector2d> subset = scoringSubset(xy, settings.max_scored_points);
  // The neighbourhoods live until the fit ends: freed before the refits, they made fits about 4%
  // slower.
  const Neighbourhoods neighbourhoods(xy, static_cast<double>(settings.sample_radius));
  const Sampled best =
      sampleBestCircle(xy, subset.empty() ? xy : subset, neighbourhoods, limits, settings);
  if (best.inliers < 3) {
    return CircleFit();
  }
  std::vector<int> chosen;
  const Circle circle = refineCircle(best.circle, xy, limits.band, settings.refit_rounds, &chosen);
  return measureFit(circle, xy, chosen, mx, my, limits, settings);
}

}  // namespace circle_fit_reference
