// trunk_map_replay: builds a flight's trunk map again from the fits its nodelet wrote
// (~fits_output), with the map settings given on the command line, and writes the confirmed
// trunks as the nodelet's CSV. The same core, the same order of scans: with the flight's own
// settings it writes the flight's own map.
//
//   trunk_map_replay trunk_fits.csv [name=value ...] [until=STAMP] [> trunk_map.csv]
//
// names: the nodelet's private parameters of the map (gate, min_scans, max_fits, spacing,
// max_diameter, diameter_quantile, ...), unset ones at the core's defaults. until: only the scans
// stamped at most this (s), e.g. the map as a mission saved it at the end of its flight, before
// the scans of the hover that follows until the nodelet is unloaded.
#include <arbolix/trunk_map/trunk_map.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <string>

namespace {

using arbolix::trunk_map::MapSettings;

// Each setting by its parameter name, parsed from text; false when the value does not parse.
bool setSetting(MapSettings* s, const std::string& name, const std::string& value) {
  const std::map<std::string, double*> reals = {
      {"gate", &s->gate},
      {"spacing", &s->spacing},
      {"max_diameter", &s->max_diameter},
      {"diameter_quantile", &s->diameter_quantile},
      {"diameter_trim_low", &s->diameter_trim_low},
      {"diameter_trim_high", &s->diameter_trim_high},
      {"max_aspect", &s->max_aspect},
      {"min_seen_share", &s->min_seen_share},
      {"max_spread", &s->max_spread},
      {"max_bottom_gap", &s->max_bottom_gap},
  };
  const std::map<std::string, int*> counts = {
      {"min_scans", &s->min_scans},
      {"max_fits", &s->max_fits},
  };
  char* end = nullptr;
  if (auto r = reals.find(name); r != reals.end()) {
    *r->second = std::strtod(value.c_str(), &end);
  } else if (auto c = counts.find(name); c != counts.end()) {
    *c->second = static_cast<int>(std::strtol(value.c_str(), &end, 10));
  } else {
    return false;
  }
  return !value.empty() && end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: %s trunk_fits.csv [name=value ...] [dbh_method=NAME] [until=S]\n",
                 argv[0]);
    return argc < 2 ? 2 : 0;
  }
  MapSettings settings;
  std::string dbh_method = "flight_band_median";
  double until = std::numeric_limits<double>::infinity();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    bool ok = !value.empty();
    if (name == "dbh_method") {
      dbh_method = value;
    } else if (name == "until") {
      char* end = nullptr;
      until = std::strtod(value.c_str(), &end);
      ok = ok && *end == '\0';
    } else {
      ok = setSetting(&settings, name, value);
    }
    if (!ok) {
      std::fprintf(stderr, "%s: not a setting of the map, or no value: %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  int skipped = 0;
  const auto scans = arbolix::trunk_map::readFits(in, &skipped);
  arbolix::trunk_map::TrunkMap map(settings);
  for (const auto& scan : scans) {
    if (scan.stamp > until) break;
    map.addScan(scan.fits, scan.stamp);
  }
  arbolix::trunk_map::writeCsv(std::cout, map.confirmed(), dbh_method);
  // The header is the one line a complete file skips.
  if (skipped > 1) {
    std::fprintf(stderr, "%s: %d lines of %s were not fits\n", argv[0], skipped - 1, argv[1]);
  }
  return std::cout ? 0 : 1;
}
