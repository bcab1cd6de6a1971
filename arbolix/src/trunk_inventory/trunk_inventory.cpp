// trunk_inventory: the command line of the trunk inventory. Reads a scan (PCD, PLY, XYZ/CSV or
// LAS), writes one CSV row per trunk (or per tree) to standard output, and on request a plot
// summary and a stem map; progress, the summary and errors go to standard error.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <ros/console.h>
#include <visualization_msgs/MarkerArray.h>

#include "inventory.h"
#include "scan_reader.h"
#include "stem_map.h"

// The host globals of libstemfit. The inventory makes no markers, so neither is read.
std::string reconstruction_frame = "scan";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

namespace inv = arbolix::inventory;

// Scans of at least this many points report their progress.
constexpr std::size_t kLargeScan = 1000000;

// The defaults in parentheses and the 1000000-point limit are plain text here. A change to
// inv::Settings or kLargeScan doesn't reach them, so both places have to be edited together.
constexpr char kUsage[] =
    "Usage: trunk_inventory [options] SCAN\n"
    "\n"
    "Finds the tree trunks of a static scan (metres, z up) and writes one CSV row per trunk to\n"
    "standard output, in the scan's coordinates. SCAN is a PCD (.pcd: ascii, binary or\n"
    "binary_compressed), PLY (.ply: ascii or binary), LAS (.las: 1.0 to 1.4, point formats 0 to\n"
    "10, not compressed) or XYZ/CSV text file (.xyz, .txt, .csv, .asc: x y z first or named in\n"
    "a header line), with float or double coordinates; georeferenced coordinates are shifted\n"
    "before the measurement and shifted back in the rows.\n"
    "\n"
    "--format band (default) writes the rows of the height band:\n"
    "  x,y,ground_z,diameter,height,points,fit\n"
    "x, y: trunk centre; ground_z: ground height under it; diameter; height: vertical extent of\n"
    "the trunk's points in the band (all m); points: points of the trunk in the band; fit: the\n"
    "rule that measured it (circle, or width where the circle fit was poor or not asked for).\n"
    "--format inventory writes one row per tree and the plot summary on standard error:\n"
    "  tree_id,x_m,y_m,ground_z_m,dbh_m,dbh_method,height_m,points,fit_rms_m,coverage\n"
    "dbh_m: diameter at breast height; dbh_method: breast_height_circle, band_circle or\n"
    "band_width; height_m: top of the tree's points above its ground; fit_rms_m, coverage: the\n"
    "circle fit's RMS residual and the share of the circumference it covers.\n"
    "\n"
    "Options:\n"
    "  --format band|inventory  the rows written (band)\n"
    "  --summary FILE           write the plot summary (key: value lines) to FILE as well\n"
    "  --map FILE.png           draw the stem map into FILE.png\n"
    "  --diameter RULE          circle (default): a circle fitted to the bark; width: the\n"
    "                           trunk fit's width across its measuring direction\n"
    "  --band LOW HIGH          height band above the ground that is measured, m (1.0 2.2)\n"
    "  --breast-height M        height of the diameter at breast height, m (1.3)\n"
    "  --crown-radius M         horizontal reach of a tree's crown for its height, m (1.5)\n"
    "  --min-span SHARE         least share of the band a stem spans (0.5; inventory only)\n"
    "  --cluster-tolerance M    largest gap between two points of one trunk, m (0.1)\n"
    "  --min-points N           fewest points of a trunk in the band (50)\n"
    "  --max-points N           most points of a trunk in the band (1000000)\n"
    "  --ground-cell M          side of the cells whose lowest returns give the ground, m (1.0)\n"
    "  --quiet                  no progress lines (scans of 1000000 points or more print them)\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the scan cannot be read or measured (a file of another\n"
    "format, a header that disagrees with the body, a malformed line: nothing on standard\n"
    "output), 2 for bad arguments.\n";

// Selects the measurement as well as the columns: band rows come from takeInventory, inventory
// rows from takeTreeInventory.
enum class Format { band, inventory };

// What the command line asked for. An empty summary_path or map_path means that output was not
// requested, which is how run decides whether to make it.
struct Options {
  std::string path;
  Format format = Format::band;
  std::string summary_path, map_path;
  inv::Settings settings;
  bool quiet = false;
  bool help = false;
};

// Not derived from std::exception, so main's handler for bad arguments (status 2) stays apart from
// the one for failed measurements (status 1).
struct UsageError {
  std::string message;
};

// Accepts the text only when std::stod consumes all of it: "1.5m" stops after 3 of 4 characters
// and is refused.
double parseNumber(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // A failed conversion leaves nothing consumed, so the length check below refuses it. Empty
    // text needs its own test there, because 0 consumed equals its length of 0.
    used = 0;
  }
  // std::stod also reads "nan" and "inf" in full. The finiteness test keeps them out of the
  // settings, so the range checks in parseArguments compare ordinary numbers only.
  if (used != text.size() || text.empty() || !std::isfinite(value)) {
    throw UsageError{option + " takes a number, not '" + text + "'"};
  }
  return value;
}

// Goes through double, so "1e3" is accepted as 1000 while "2.5" is refused. The upper limit is the
// largest 32-bit int; testing it before the cast keeps the conversion within range.
int parseCount(const std::string& option, const std::string& text) {
  const double value = parseNumber(option, text);
  if (value != std::floor(value) || value < 1 || value > 2147483647.0) {
    throw UsageError{option + " takes a whole number of at least 1, not '" + text + "'"};
  }
  return static_cast<int>(value);
}

// Walks the arguments once, left to right; an option given twice keeps its last value. Checks on a
// single option happen at that option, checks that involve several wait until the loop is done.
// Throws UsageError at the first problem.
Options parseArguments(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  bool only_positional = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Looks k places ahead without moving i, so a branch can read its value several times and
    // advance once at its end. Values are taken by position, which lets a negative number such as
    // the LOW in "--band -0.5 2" pass without being mistaken for an option.
    const auto value = [&](int k) {
      if (i + k >= argc) {
        throw UsageError{arg + " needs " + (k == 1 ? "a value" : std::to_string(k) + " values")};
      }
      return std::string(argv[i + k]);
    };
    // A lone "-" counts as a scan name, as does everything after "--", so a file whose name begins
    // with a dash can still be given.
    if (only_positional || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      only_positional = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--format") {
      if (value(1) == "band") {
        options.format = Format::band;
      } else if (value(1) == "inventory") {
        options.format = Format::inventory;
      } else {
        throw UsageError{"--format takes band or inventory, not '" + value(1) + "'"};
      }
      i += 1;
    } else if (arg == "--summary" || arg == "--map") {
      // An empty name would later read as "not requested" and the output would silently be left
      // out, so it is refused here.
      if (value(1).empty()) {
        throw UsageError{arg + " needs a file name"};
      }
      (arg == "--map" ? options.map_path : options.summary_path) = value(1);
      i += 1;
    } else if (arg == "--breast-height") {
      options.settings.tree.breast_height = parseNumber(arg, value(1));
      if (!(options.settings.tree.breast_height > 0)) {
        throw UsageError{"--breast-height must be positive"};
      }
      i += 1;
    } else if (arg == "--crown-radius") {
      options.settings.tree.crown_radius = parseNumber(arg, value(1));
      // Zero is allowed here, unlike for the breast height.
      if (!(options.settings.tree.crown_radius >= 0)) {
        throw UsageError{"--crown-radius must not be negative"};
      }
      i += 1;
    } else if (arg == "--min-span") {
      options.settings.tree.min_span = parseNumber(arg, value(1));
      if (!(options.settings.tree.min_span >= 0 && options.settings.tree.min_span <= 1)) {
        throw UsageError{"--min-span takes a share between 0 and 1"};
      }
      i += 1;
    } else if (arg == "--diameter") {
      if (!arbolix::parseDiameterRule(value(1), &options.settings.rule)) {
        throw UsageError{"--diameter takes circle or width, not '" + value(1) + "'"};
      }
      i += 1;
    } else if (arg == "--band") {
      options.settings.band_low = parseNumber(arg, value(1));
      options.settings.band_high = parseNumber(arg, value(2));
      // Equal limits are refused too, since they would leave a band without height.
      if (!(options.settings.band_low < options.settings.band_high)) {
        throw UsageError{"--band: LOW must be below HIGH"};
      }
      // Two values were consumed; the loop's own ++i then steps past the option itself.
      i += 2;
    } else if (arg == "--cluster-tolerance") {
      options.settings.cluster_tolerance = static_cast<float>(parseNumber(arg, value(1)));
      // Tested after the narrowing to float: 1e-60 is positive as a double but becomes 0 as a
      // float, and is refused.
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
  // Help wins over a missing scan or contradictory limits, but a malformed option anywhere on the
  // line has already thrown by now.
  if (options.help) {
    return options;
  }
  // Has to wait for the end, as the two options may come in either order. One alone can trip it
  // against the other's default: "--min-points 2000000" exceeds the default maximum of 1000000
  // that the usage text gives.
  if (options.settings.max_points < options.settings.min_points) {
    throw UsageError{"--max-points must not be below --min-points"};
  }
  if (positional.size() != 1) {
    throw UsageError{positional.empty() ? "no scan given" : "more than one scan given"};
  }
  options.path = positional.front();
  return options;
}

// The lines of the summary: what was read, then the plot's figures.
std::string summaryText(const Options& options, const inv::Scan& scan,
                        const inv::TreeInventory& inventory) {
  // The offset is written in metres with three decimals; the counts are integers and unaffected.
  // The figures from writeSummary follow in the same stream, so the file and standard error get
  // identical text.
  std::ostringstream out;
  out << std::fixed << std::setprecision(3);
  out << "scan: " << options.path << "\n"
      << "format: " << scan.format << "\n"
      << "points: " << scan.cloud.size() << "\n"
      << "offset_x_m: " << scan.offset.x() << "\n"
      << "offset_y_m: " << scan.offset.y() << "\n"
      << "offset_z_m: " << scan.offset.z() << "\n"
      << "area_method: convex hull of the scan's points in x, y\n"
      << "clusters: " << inventory.clusters << "\n"
      << "clusters_not_stems: " << inventory.not_stems << "\n";
  inv::writeSummary(out, inv::summarize(inventory.trees, inventory.area));
  return out.str();
}

// Checks the file, reads it, measures, writes the requested files and only then the rows. Each
// failure returns through fail or an exception with nothing yet on standard output.
int run(const Options& options) {
  const auto fail = [&](const std::string& why) {
    std::cerr << "trunk_inventory: " << options.path << ": " << why << "\n";
    return EXIT_FAILURE;
  };
  // PCL's reader never returns on a directory or a pipe: only regular, readable files go to it.
  std::error_code error;
  // The error_code overload reports problems through error instead of throwing, so they reach the
  // user through fail like the others.
  if (!std::filesystem::is_regular_file(options.path, error)) {
    return fail(error ? error.message()
                      : (std::filesystem::exists(options.path, error) ? "not a regular file"
                                                                      : "no such file"));
  }
  // Opens a temporary stream just to test read permission; it is closed again before the reader
  // starts.
  if (!std::ifstream(options.path, std::ios::binary)) {
    return fail("cannot open the file for reading");
  }
  // Starts false and is settled once the reader announces its point count. progress holds it by
  // reference, so the later measuring steps follow the same decision.
  bool report = false;
  const inv::Progress progress = [&report](const std::string& line) {
    if (report) {
      std::cerr << "trunk_inventory: " << line << std::endl;
    }
  };
  inv::Scan scan;
  try {
    // The callback sets report before its own message, so that line is already subject to --quiet
    // and the size limit. A scan of exactly 1000000 points reports.
    scan = inv::readScan(options.path, [&](std::size_t points) {
      report = !options.quiet && points >= kLargeScan;
      progress("reading " + std::to_string(points) + " points from " + options.path);
    });
  } catch (const inv::ScanError& e) {
    // Only ScanError is handled here; another exception from the reader passes up to main, which
    // prints it with the same prefix and status.
    return fail(e.what());
  }
  // The plot's figures are per hectare of its footprint: a scan without one is no plot.
  const std::vector<Eigen::Vector2d> footprint = inv::convexHull(scan.cloud);
  // Written as a negation so that an area that is not a number is refused along with zero.
  if (!(inv::polygonArea(footprint) > 0)) {
    return fail("the scan's points span no ground area (" + std::to_string(footprint.size()) +
                " distinct positions in x, y, all on one line)");
  }
  if (scan.offset != Eigen::Vector3d::Zero()) {
    std::ostringstream line;
    line << std::fixed << std::setprecision(0) << "coordinates shifted by (" << scan.offset.x()
         << ", " << scan.offset.y() << ", " << scan.offset.z() << ") m while measuring";
    progress(line.str());
  }

  // Rows are collected in memory, so a failure halfway through leaves standard output empty
  // instead of holding a partial table.
  std::ostringstream rows;
  std::string summary;
  try {
    // The summary and the map are built from trees even when the rows are band rows. With
    // "--format band --map m.png" both measurements therefore run, one for the map and one for the
    // rows.
    const bool trees = options.format == Format::inventory || !options.summary_path.empty() ||
                       !options.map_path.empty();
    inv::TreeInventory inventory;
    if (trees) {
      inventory = inv::takeTreeInventory(scan.cloud, options.settings, progress);
      // Made while the inventory is at hand; the text then serves the summary file and standard
      // error.
      summary = summaryText(options, scan, inventory);
    }
    if (options.format == Format::inventory) {
      inv::writeTreeCsv(rows, inventory.trees, scan.offset);
    } else {
      const std::vector<inv::Trunk> trunks =
          inv::takeInventory(scan.cloud, options.settings, progress);
      inv::writeCsv(rows, trunks, scan.offset);
      progress(std::to_string(trunks.size()) + " trunks");
    }
    if (!options.summary_path.empty()) {
      std::ofstream file(options.summary_path);
      file << summary;
      // Closing flushes the buffer, so a full disk shows up in the test below. Without the close
      // the error would surface in the destructor, unnoticed.
      file.close();
      if (!file) {
        return fail("cannot write the summary to " + options.summary_path);
      }
    }
    if (!options.map_path.empty()) {
      inv::writeStemMap(options.map_path, inventory, scan.offset);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Comes after the summary and map files, so a failure in either yields no rows. The reverse does
  // not hold: both files remain if this write fails.
  std::cout << rows.str();
  // Forces buffered rows out before the state is tested; otherwise a late write error would still
  // end in status 0.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "trunk_inventory: cannot write to standard output\n";
    return EXIT_FAILURE;
  }
  // Printed only once the rows are delivered. In band format the summary goes to its file alone.
  if (options.format == Format::inventory) {
    std::cerr << summary;
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // libstemfit logs at Info level on standard output, which carries the CSV here.
  if (ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn)) {
    // rosconsole remembers for each log statement whether it is enabled; without this call
    // statements already seen could keep the old level.
    ros::console::notifyLoggerLevelsChanged();
  }
  Options options;
  try {
    options = parseArguments(argc, argv);
  } catch (const UsageError& e) {
    // Arguments are at fault, so no scan path is printed: it may not have been parsed yet.
    std::cerr << "trunk_inventory: " << e.message << "\nTry 'trunk_inventory --help'.\n";
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return EXIT_SUCCESS;
  }
  // Catches what run does not handle itself, such as running out of memory while reading.
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "trunk_inventory: " << options.path << ": " << e.what() << "\n";
    return EXIT_FAILURE;
  }
}
