// The trunk map's core: association of each scan's fits with the trunks, medians, CSV rows, and
// the fits' own rows for replays.
#include <arbolix/trunk_map/trunk_map.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>
#include <tuple>

namespace arbolix {
namespace trunk_map {
namespace {

bool finite(const Fit& f) {
  return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.z) &&
         std::isfinite(f.diameter) && std::isfinite(f.height) && f.diameter > 0;
}

double bottom(const Fit& f) { return f.z - 0.5 * f.height; }

// Whether each fit counts: finite, narrower than max_diameter, and beginning at most
// max_bottom_gap above the lowest beginning of the scan's finite fits (when those are set).
std::vector<char> usable(const std::vector<Fit>& fits, const MapSettings& s) {
  double lowest = INFINITY;
  for (const auto& f : fits) {
    if (finite(f)) lowest = std::min(lowest, bottom(f));
  }
  std::vector<char> out(fits.size(), 0);
  for (std::size_t i = 0; i < fits.size(); ++i) {
    const Fit& f = fits[i];
    out[i] = finite(f) && (s.max_diameter <= 0 || f.diameter < s.max_diameter) &&
             (s.max_bottom_gap <= 0 || bottom(f) - lowest <= s.max_bottom_gap);
  }
  return out;
}

// The q quantile of the values, linear between neighbouring order statistics (q 0.5: the
// median, the mean of the middle two for an even count).
double quantile(std::vector<double> v, double q) {
  // Sorts its own copy. The list must not be empty, or size() - 1 would wrap around; update
  // guarantees this by adding a fit first.
  std::sort(v.begin(), v.end());
  // For 0.2, 0.3, 0.4, 0.5 and q 0.25, at is 0.75: three quarters of the way from 0.2 to 0.3,
  // giving 0.275.
  const double at = q * static_cast<double>(v.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(at));
  // With q 1, lo is already the last index, so the upper neighbour is held there.
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Mean of the values from the lo to the hi quantile (as quantile() takes them), both included;
// where no value lies between the two (a few values, a narrow range), the middle of the range.
double trimmedMean(std::vector<double> v, double lo, double hi) {
  std::sort(v.begin(), v.end());
  const double from = quantile(v, lo), to = quantile(v, hi);
  double sum = 0;
  int n = 0;
  for (const double d : v) {
    if (d >= from && d <= to) {
      sum += d;
      ++n;
    }
  }
  return n > 0 ? sum / n : 0.5 * (from + to);
}

// Median of the values (the mean of the middle two for an even count).
double median(std::vector<double> v) {
  const std::size_t mid = v.size() / 2;
  // Leaves nothing larger than v[mid] before it, so for an even count the other middle value is
  // the largest of that front part. For 4, 1, 3, 2 these are 3 and 2, giving 2.5.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) {
    return upper;
  }
  return 0.5 * (upper + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)));
}

}  // namespace

TrunkMap::TrunkMap(const MapSettings& settings) : settings_(settings) {
  settings_.max_fits = std::max(settings_.max_fits, 1);
  settings_.diameter_quantile = std::clamp(settings_.diameter_quantile, 0.0, 1.0);
  settings_.diameter_trim_low = std::clamp(settings_.diameter_trim_low, 0.0, 1.0);
  settings_.diameter_trim_high = std::clamp(settings_.diameter_trim_high, 0.0, 1.0);
}

std::vector<int> TrunkMap::addScan(const std::vector<Fit>& fits, double stamp) {
  std::vector<int> ids(fits.size(), 0);
  const std::vector<char> counts = usable(fits, settings_);
  // Every pair of fit and (existing) trunk within the gate, nearest first; ties by index.
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  for (std::size_t f = 0; f < fits.size(); ++f) {
    if (!counts[f]) {
      continue;
    }
    for (std::size_t t = 0; t < trunks_.size(); ++t) {
      const double d = std::hypot(fits[f].x - trunks_[t].x, fits[f].y - trunks_[t].y);
      if (d < settings_.gate) {
        pairs.emplace_back(d, f, t);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<char> trunk_taken(trunks_.size(), 0);
  for (const auto& [d, f, t] : pairs) {
    if (ids[f] != 0 || trunk_taken[t] != 0) {
      continue;
    }
    trunk_taken[t] = 1;
    ids[f] = trunks_[t].id;
    update(&trunks_[t], fits[f], stamp);
  }
  for (std::size_t f = 0; f < fits.size(); ++f) {
    if (ids[f] != 0 || !counts[f]) {
      continue;
    }
    Trunk trunk;
    trunk.id = static_cast<int>(trunks_.size()) + 1;
    trunk.first_seen = stamp;
    trunk.first_scan = scan_;
    trunks_.push_back(trunk);
    update(&trunks_.back(), fits[f], stamp);
    ids[f] = trunk.id;
  }
  ++scan_;
  return ids;
}

void TrunkMap::update(Trunk* trunk, const Fit& fit, double stamp) {
  trunk->fits.push_back(fit);
  while (static_cast<int>(trunk->fits.size()) > settings_.max_fits) {
    trunk->fits.pop_front();
  }
  ++trunk->scans;
  trunk->first_seen = std::min(trunk->first_seen, stamp);
  trunk->last_seen = trunk->scans == 1 ? stamp : std::max(trunk->last_seen, stamp);
  trunk->last_scan = scan_;
  std::vector<double> x, y, z, diameter, height, upright;
  for (const auto& f : trunk->fits) {
    x.push_back(f.x);
    y.push_back(f.y);
    z.push_back(f.z);
    diameter.push_back(f.diameter);
    height.push_back(f.height);
    if (settings_.max_aspect > 0 && f.diameter <= settings_.max_aspect * f.height) {
      upright.push_back(f.diameter);
    }
  }
  if (!upright.empty()) {
    diameter.swap(upright);
  }
  trunk->x = median(x);
  trunk->y = median(y);
  trunk->z = median(z);
  if (settings_.diameter_trim_high > settings_.diameter_trim_low) {
    trunk->diameter =
        trimmedMean(diameter, settings_.diameter_trim_low, settings_.diameter_trim_high);
  } else {
    trunk->diameter = settings_.diameter_quantile == 0.5
                          ? median(diameter)
                          : quantile(diameter, settings_.diameter_quantile);
  }
  trunk->height = median(height);
  std::vector<double> offset;
  for (const auto& f : trunk->fits) {
    offset.push_back(std::hypot(f.x - trunk->x, f.y - trunk->y));
  }
  trunk->spread = median(offset);
}

bool TrunkMap::consistent(const Trunk& t) const {
  if (settings_.min_seen_share > 0 &&
      t.scans < settings_.min_seen_share * static_cast<double>(t.last_scan - t.first_scan + 1)) {
    return false;
  }
  return !(settings_.max_spread > 0) || t.spread <= settings_.max_spread;
}

std::vector<Trunk> TrunkMap::confirmed() const {
  std::vector<const Trunk*> seen;
  for (const auto& t : trunks_) {
    if (t.scans >= settings_.min_scans && consistent(t)) {
      seen.push_back(&t);
    }
  }
  std::vector<Trunk> out;
  if (!(settings_.spacing > 0)) {
    for (const Trunk* t : seen) out.push_back(*t);
    return out;
  }
  // The most often seen first: each trunk is kept unless one kept already stands too close.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Trunk* a, const Trunk* b) { return a->scans > b->scans; });
  std::vector<const Trunk*> kept;
  for (const Trunk* t : seen) {
    const bool apart = std::all_of(kept.begin(), kept.end(), [&](const Trunk* k) {
      return std::hypot(t->x - k->x, t->y - k->y) >=
             settings_.spacing * 0.5 * (t->diameter + k->diameter);
    });
    if (apart) kept.push_back(t);
  }
  std::sort(kept.begin(), kept.end(), [](const Trunk* a, const Trunk* b) { return a->id < b->id; });
  for (const Trunk* t : kept) out.push_back(*t);
  return out;
}

void writeCsv(std::ostream& out, const std::vector<Trunk>& trunks, const std::string& dbh_method) {
  out << "tree_id,x_m,y_m,dbh_m,dbh_method,scans,first_seen_s,last_seen_s\n";
  std::ostringstream row;
  // A separate stream keeps the number format off the caller's stream.
  row << std::fixed;
  for (const auto& t : trunks) {
    // Clears the text only; the fixed format stays in force.
    row.str("");
    row << t.id << ',' << std::setprecision(3) << t.x << ',' << t.y << ',' << t.diameter << ','
        << dbh_method << ',' << t.scans << ',' << t.first_seen << ',' << t.last_seen << '\n';
    out << row.str();
  }
}

void writeFitsHeader(std::ostream& out) { out << "scan,stamp_s,x_m,y_m,z_m,diameter_m,height_m\n"; }

void writeFits(std::ostream& out, const std::vector<Fit>& fits, long scan, double stamp) {
  std::ostringstream row;
  row << std::setprecision(std::numeric_limits<double>::max_digits10);
  for (const auto& f : fits) {
    row << scan << ',' << stamp << ',' << f.x << ',' << f.y << ',' << f.z << ',' << f.diameter
        << ',' << f.height << '\n';
  }
  out << row.str();
}

std::vector<Scan> readFits(std::istream& in, int* skipped) {
  std::vector<Scan> scans;
  double last_scan = 0;
  int bad = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Seven numbers separated by commas; strtod reads "nan" and "inf" as well, as the fits the
    // map was handed may hold them (it ignores those fits, but their scan still counts).
    double v[7];
    const char* p = line.c_str();
    bool ok = true;
    for (int i = 0; i < 7 && ok; ++i) {
      char* end = nullptr;
      v[i] = std::strtod(p, &end);
      ok = end != p && (*end == (i < 6 ? ',' : '\0') || (i == 6 && *end == '\r'));
      p = end + 1;
    }
    if (!ok || !std::isfinite(v[0]) || !std::isfinite(v[1])) {
      ++bad;
      continue;
    }
    if (scans.empty() || v[0] != last_scan) {
      scans.push_back(Scan{v[1], {}});
      last_scan = v[0];
    }
    Fit f;
    f.x = v[2];
    f.y = v[3];
    f.z = v[4];
    f.diameter = v[5];
    f.height = v[6];
    scans.back().fits.push_back(f);
  }
  if (skipped) *skipped = bad;
  return scans;
}

}  // namespace trunk_map
}  // namespace arbolix
