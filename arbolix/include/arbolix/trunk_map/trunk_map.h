// The trunk map's core: the trunk fits of successive scans, in the world frame, associated into
// trunks (nearest within a gate, one fit per trunk and scan), each trunk's position and diameter
// the median of its latest fits. Plain C++; the arbolix::TrunkMap nodelet feeds it.
#ifndef ARBOLIX_TRUNK_MAP_TRUNK_MAP_H
#define ARBOLIX_TRUNK_MAP_TRUNK_MAP_H

#include <deque>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace arbolix {
namespace trunk_map {

// One trunk as one scan saw it, in the world frame. Lengths in m.
struct Fit {
  double x = 0, y = 0;  // centre
  double z = 0;         // centre of the fitted cylinder
  double diameter = 0;
  double height = 0;  // length of the fitted cylinder
};

struct MapSettings {
  // m; a fit farther than this (horizontally) from every trunk starts a trunk of its own.
  double gate = 0.5;
  // Scans that must have seen a trunk before it is confirmed (published and saved).
  int min_scans = 3;
  // Latest fits per trunk that its median is taken over.
  int max_fits = 50;
  // Stems stand apart: of two trunks whose centres are closer than spacing times the mean of
  // their diameters (1: their circles overlap), only the one seen in more scans is confirmed.
  // 0: every trunk seen in min_scans scans is confirmed.
  double spacing = 0;
  // m; fits this wide or wider are passed over, as a fit at the detector's largest diameter
  // measured nothing (0: every fit counts).
  double max_diameter = 0;
  // m; a stem rises from the ground through the bottom of the detector's band, so the lowest of
  // a scan's cylinders begins there; branches that hang into the band from a crown fill its upper
  // part only. Fits whose cylinder (z minus half its height) begins more than this above the
  // lowest beginning among their scan's fits are passed over (0: every fit counts; needs the
  // detector's cluster_heights, whose cylinders are as high as their points: cylinders that all
  // span the band begin together).
  double max_bottom_gap = 0;
  // The trunk's diameter is this quantile of its kept fits (0.5: their median). Branch stubs
  // and twigs on the bark only ever widen a circle fit, so a lower quantile offsets them.
  double diameter_quantile = 0.5;
  // With diameter_trim_high above diameter_trim_low, the trunk's diameter is instead the mean of
  // its kept fits' diameters from the diameter_trim_low to the diameter_trim_high quantile (both
  // included): the fits through a branch whorl at the wide end and the arcs of one side of the
  // bark at the narrow end both left out, the fits between them averaged rather than one taken
  // (0, 0: off, the quantile).
  double diameter_trim_low = 0;
  double diameter_trim_high = 0;
  // A stretch of stem is a tall cluster, a branch whorl that the band cuts a flat one. Fits whose
  // circle is more than this many times as wide as their cylinder is high are left out of the
  // trunk's diameter (they still place it); when every kept fit is such, all of them count (0:
  // every fit counts; needs the detector's cluster_heights).
  double max_aspect = 0;
  // A stem in view is fitted in nearly every scan; a branch cluster or a stray arc beside a stem
  // comes and goes. A trunk is confirmed only if it was seen in at least this share of the scans
  // the map took from its first sighting to its last (0: any share).
  double min_seen_share = 0;
  // m; a stem's fits gather at its axis, those of a branch cluster scatter with the viewpoint. A
  // trunk is confirmed only if its kept fits lie at most this far (their median) from its centre
  // (0: any spread).
  double max_spread = 0;
};

struct Trunk {
  int id = 0;  // 1, 2, ... in the order the trunks were first seen
  // Medians of the kept fits (the diameter: their diameter_quantile, or their trimmed mean).
  double x = 0, y = 0, z = 0, diameter = 0, height = 0;
  int scans = 0;                         // scans that saw it
  double first_seen = 0, last_seen = 0;  // s, the stamps of those scans
  // The map's scans (0, 1, ... in the order addScan took them) in which it was first and last
  // seen.
  long first_scan = 0, last_scan = 0;
  double spread = 0;     // m, median horizontal distance of the kept fits from (x, y)
  std::deque<Fit> fits;  // the latest max_fits fits
};

class TrunkMap {
 public:
  explicit TrunkMap(const MapSettings& settings = MapSettings());

  // One scan's fits at stamp (s). Pairs of fit and trunk closer than the gate are matched
  // nearest first, each trunk and each fit at most once, so that trunks seen apart in one scan
  // stay apart; the fits left over start trunks. Fits with a non-finite or non-positive value,
  // at least max_diameter wide or beginning more than max_bottom_gap above the scan's lowest (when
  // set), are ignored. Returns the id each fit was given (0 for an ignored one).
  std::vector<int> addScan(const std::vector<Fit>& fits, double stamp);

  const std::vector<Trunk>& trunks() const { return trunks_; }
  // The trunks seen in at least min_scans scans (and in at least min_seen_share of the scans
  // from their first sighting to their last, and with a spread of at most max_spread, when
  // set), in id order; with a spacing, those too close to such a trunk seen in more scans (ties:
  // the lower id) are left out (they stay in trunks(), and are confirmed once they have been seen
  // more often than that neighbour).
  std::vector<Trunk> confirmed() const;
  const MapSettings& settings() const { return settings_; }

 private:
  void update(Trunk* trunk, const Fit& fit, double stamp);
  bool consistent(const Trunk& trunk) const;

  MapSettings settings_;
  std::vector<Trunk> trunks_;
  long scan_ = 0;  // index of the scan being added
};

// The map as the CSV of trunk_inventory's tree rows, with the columns that apply and the map's
// own: "tree_id,x_m,y_m,dbh_m,dbh_method,scans,first_seen_s,last_seen_s". dbh_m is the trunk's
// diameter from the detector's fits over its flight band, not one taken at breast height;
// dbh_method says how ("flight_band_median", or the caller's name for another quantile);
// lengths to the millimetre, stamps to the millisecond.
void writeCsv(std::ostream& out, const std::vector<Trunk>& trunks,
              const std::string& dbh_method = "flight_band_median");

// One scan's fits and its stamp (s), as the map was handed them.
struct Scan {
  double stamp = 0;
  std::vector<Fit> fits;
};

// The fits of a flight, one row per fit, "scan,stamp_s,x_m,y_m,z_m,diameter_m,height_m" (scan:
// 0, 1, ... in the order the map took them), every value to full double precision, so that a
// replay of the rows builds the same map.
void writeFitsHeader(std::ostream& out);
void writeFits(std::ostream& out, const std::vector<Fit>& fits, long scan, double stamp);
// The scans of such rows, in their order; a new scan begins where the scan column changes. Lines
// that do not parse (the header among them) are skipped and counted in *skipped when given.
std::vector<Scan> readFits(std::istream& in, int* skipped = nullptr);

}  // namespace trunk_map
}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_MAP_TRUNK_MAP_H
