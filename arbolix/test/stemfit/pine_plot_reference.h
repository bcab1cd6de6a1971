// The reference table of the pine plot scan (pine_plot_trunks.csv, made by
// make_pine_plot_reference.py): ground plane, height band and the trunks' circle fits.
#ifndef ARBOLIX_TEST_STEMFIT_PINE_PLOT_REFERENCE_H
#define ARBOLIX_TEST_STEMFIT_PINE_PLOT_REFERENCE_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pine_plot {

struct Reference {
  double g0 = 0, g1 = 0, g2 = 0;  // ground plane z = g0 + g1 x + g2 y
  double band_low = 0, band_high = 0;
  int band_points = 0;
  struct Trunk {
    double x, y, diameter;
  };
  std::vector<Trunk> trunks;

  double groundAt(double x, double y) const { return g0 + g1 * x + g2 * y; }
};

inline Reference readReference(const std::string& path) {
  Reference ref;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::stringstream fields(line);
    std::string key, value;
    std::getline(fields, key, ',');
    std::vector<double> v;
    while (std::getline(fields, value, ',')) {
      v.push_back(std::stod(value));
    }
    if (key == "ground" && v.size() == 3) {
      ref.g0 = v[0];
      ref.g1 = v[1];
      ref.g2 = v[2];
    } else if (key == "band" && v.size() == 2) {
      ref.band_low = v[0];
      ref.band_high = v[1];
    } else if (key == "band_points" && v.size() == 1) {
      ref.band_points = static_cast<int>(v[0]);
    } else if (key == "trunk" && v.size() >= 3) {
      ref.trunks.push_back({v[0], v[1], v[2]});
    }
  }
  return ref;
}

}  // namespace pine_plot

#endif  // ARBOLIX_TEST_STEMFIT_PINE_PLOT_REFERENCE_H
