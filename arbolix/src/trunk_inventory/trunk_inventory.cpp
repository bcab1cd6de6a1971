// trunk_inventory: the command line of the trunk inventory. Reads a PCD scan, writes one CSV row
// per trunk to standard output; progress and errors go to standard error.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>
#include <ros/console.h>
#include <visualization_msgs/MarkerArray.h>

#include "inventory.h"

// The host globals of libstemfit. The inventory makes no markers, so neither is read.
std::string reconstruction_frame = "scan";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

namespace inv = arbolix::inventory;

// Scans of at least this many points report their progress.
constexpr std::size_t kLargeScan = 1000000;

constexpr char kUsage[] =
    "Usage: trunk_inventory [options] SCAN.pcd\n"
    "\n"
    "Finds the tree trunks of a static scan (ASCII or binary PCD, metres, z up) and writes one\n"
    "CSV row per trunk to standard output, in the scan's frame:\n"
    "  x,y,ground_z,diameter,height,points,fit\n"
    "x, y: trunk centre; ground_z: ground height under it; diameter; height: vertical extent of\n"
    "the trunk's points in the band (all m); points: points of the trunk in the band; fit: the\n"
    "rule that measured it (circle, or width where the circle fit was poor or not asked for).\n"
    "\n"
    "Options:\n"
    "  --diameter RULE          circle (default): a circle fitted to the bark; width: the\n"
    "                           trunk fit's width across its measuring direction\n"
    "  --band LOW HIGH          height band above the ground that is measured, m (1.0 2.2)\n"
    "  --cluster-tolerance M    largest gap between two points of one trunk, m (0.1)\n"
    "  --min-points N           fewest points of a trunk in the band (50)\n"
    "  --max-points N           most points of a trunk in the band (1000000)\n"
    "  --ground-cell M          side of the cells whose lowest returns give the ground, m (1.0)\n"
    "  --quiet                  no progress lines (scans of 1000000 points or more print them)\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the scan cannot be read or measured, 2 for bad arguments.\n";

struct Options {
  std::string path;
  inv::Settings settings;
  bool quiet = false;
  bool help = false;
};

struct UsageError {
  std::string message;
};

double parseNumber(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || !std::isfinite(value)) {
    throw UsageError{option + " takes a number, not '" + text + "'"};
  }
  return value;
}

int parseCount(const std::string& option, const std::string& text) {
  const double value = parseNumber(option, text);
  if (value != std::floor(value) || value < 1 || value > 2147483647.0) {
    throw UsageError{option + " takes a whole number of at least 1, not '" + text + "'"};
  }
  return static_cast<int>(value);
}

Options parseArguments(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  bool only_positional = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](int k) {
      if (i + k >= argc) {
        throw UsageError{arg + " needs " + (k == 1 ? "a value" : std::to_string(k) + " values")};
      }
      return std::string(argv[i + k]);
    };
    if (only_positional || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      only_positional = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--diameter") {
      if (!arbolix::parseDiameterRule(value(1), &options.settings.rule)) {
        throw UsageError{"--diameter takes circle or width, not '" + value(1) + "'"};
      }
      i += 1;
    } else if (arg == "--band") {
      options.settings.band_low = parseNumber(arg, value(1));
      options.settings.band_high = parseNumber(arg, value(2));
      if (!(options.settings.band_low < options.settings.band_high)) {
        throw UsageError{"--band: LOW must be below HIGH"};
      }
      i += 2;
    } else if (arg == "--cluster-tolerance") {
      options.settings.cluster_tolerance = static_cast<float>(parseNumber(arg, value(1)));
      if (!(options.settings.cluster_tolerance > 0.0f)) {
        throw UsageError{"--cluster-tolerance must be positive"};
      }
      i += 1;
    } else if (arg == "--min-points") {
      options.settings.min_points = parseCount(arg, value(1));
      i += 1;
    } else if (arg == "--max-points") {
      options.settings.max_points = parseCount(arg, value(1));
      i += 1;
    } else if (arg == "--ground-cell") {
      options.settings.ground.cell = static_cast<float>(parseNumber(arg, value(1)));
      if (!(options.settings.ground.cell > 0.0f)) {
        throw UsageError{"--ground-cell must be positive"};
      }
      i += 1;
    } else {
      throw UsageError{"unknown option " + arg};
    }
  }
  if (options.help) {
    return options;
  }
  if (options.settings.max_points < options.settings.min_points) {
    throw UsageError{"--max-points must not be below --min-points"};
  }
  if (positional.size() != 1) {
    throw UsageError{positional.empty() ? "no scan given" : "more than one scan given"};
  }
  options.path = positional.front();
  return options;
}

// The field of that name, or null.
const pcl::PCLPointField* fieldOf(const pcl::PCLPointCloud2& header, const std::string& name) {
  for (const auto& field : header.fields) {
    if (field.name == name) {
      return &field;
    }
  }
  return nullptr;
}

int run(const Options& options) {
  const auto fail = [&](const std::string& why) {
    std::cerr << "trunk_inventory: " << options.path << ": " << why << "\n";
    return EXIT_FAILURE;
  };
  // PCL's reader never returns on a directory or a pipe: only regular, readable files go to it.
  std::error_code error;
  if (!std::filesystem::is_regular_file(options.path, error)) {
    return fail(error ? error.message()
                      : (std::filesystem::exists(options.path, error) ? "not a regular file"
                                                                      : "no such file"));
  }
  if (!std::ifstream(options.path, std::ios::binary)) {
    return fail("cannot open the file for reading");
  }
  // The header first: it tells whether the file is a PCD with positions and how large it is.
  pcl::PCDReader reader;
  pcl::PCLPointCloud2 header;
  if (reader.readHeader(options.path, header) != 0) {
    return fail("cannot read the file as a PCD scan");
  }
  for (const char* name : {"x", "y", "z"}) {
    const pcl::PCLPointField* field = fieldOf(header, name);
    if (field == nullptr) {
      return fail("no x, y and z fields in its PCD header");
    }
    // PCL leaves a field of another type unread (at 0) rather than converting it.
    if (field->datatype != pcl::PCLPointField::FLOAT32 || field->count != 1) {
      return fail(std::string("field ") + name +
                  " is not a single 4-byte float (TYPE F, SIZE 4, COUNT 1)");
    }
  }
  const std::size_t points = static_cast<std::size_t>(header.width) * header.height;
  const bool report = !options.quiet && points >= kLargeScan;
  const inv::Progress progress = [report](const std::string& line) {
    if (report) {
      std::cerr << "trunk_inventory: " << line << std::endl;
    }
  };
  progress("reading " + std::to_string(points) + " points from " + options.path);

  inv::Cloud scan;
  if (reader.read(options.path, scan) != 0) {
    return fail("cannot read the points of the PCD scan");
  }
  std::vector<inv::Trunk> trunks;
  try {
    trunks = inv::takeInventory(scan, options.settings, progress);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  inv::writeCsv(std::cout, trunks);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "trunk_inventory: cannot write to standard output\n";
    return EXIT_FAILURE;
  }
  progress(std::to_string(trunks.size()) + " trunks");
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // libstemfit logs at Info level on standard output, which carries the CSV here.
  if (ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn)) {
    ros::console::notifyLoggerLevelsChanged();
  }
  Options options;
  try {
    options = parseArguments(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "trunk_inventory: " << e.message << "\nTry 'trunk_inventory --help'.\n";
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return EXIT_SUCCESS;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "trunk_inventory: " << options.path << ": " << e.what() << "\n";
    return EXIT_FAILURE;
  }
}
