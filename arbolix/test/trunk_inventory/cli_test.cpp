// Tests of the trunk_inventory program as a user runs it: PCD encodings, the options, progress
// on standard error, and unreadable input (a clear error, a non-zero exit, no rows); the forest
// inventory's rows, summary and map, the pine plot georeferenced and in every format read.
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "scan_files.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// The result of one run of the program. A status of -1 means that the command did not exit
// normally.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory and the loaded plot are shared by all tests of the suite, and files written by one
// test stay until the suite ends. A test therefore writes the files it reads itself instead of
// counting on another test having run.
class TrunkInventoryCli : public ::testing::Test {
 protected:
  // Runs once, before the first test. mkdtemp replaces the X's in place, so it is given the
  // string's own buffer, and dir_ is set only after it has succeeded.
  static void SetUpTestSuite() {
    std::string dir_template = ::testing::TempDir() + "trunk_inventory_cli_XXXXXX";
    ASSERT_NE(mkdtemp(&dir_template[0]), nullptr);
    dir_ = dir_template;
    ASSERT_EQ(pcl::io::loadPCDFile(ARBOLIX_PINE_PLOT_PCD, scan_), 0);
  }
  static void TearDownTestSuite() {
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Runs the program with the arguments (shell words), capturing both streams.
  static Outcome run(const std::string& arguments) {
    // The same two files are overwritten by each run, which is why their contents are copied into
    // the Outcome before returning.
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    const std::string command =
        "'" ARBOLIX_TRUNK_INVENTORY "' " + arguments + " >'" + out + "' 2>'" + err + "'";
    // system() gives a wait status, not an exit code: on Linux an exit with 2 arrives as 512, and
    // WEXITSTATUS turns it back into 2. A shell reports a child killed by a signal as 128 plus the
    // signal number, so a crash matches none of the 0, 1 and 2 the tests expect.
    const int raw = std::system(command.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  static std::string file(const std::string& name) { return dir_ + "/" + name; }
  // Makes the path one shell word, spaces included. Nothing is escaped, so the path itself must
  // not hold a single quote.
  static std::string quoted(const std::string& path) { return "'" + path + "'"; }

  static std::string dir_;
  static Cloud scan_;
};
std::string TrunkInventoryCli::dir_;
Cloud TrunkInventoryCli::scan_;

const char kHeader[] = "x,y,ground_z,diameter,height,points,fit\n";

TEST_F(TrunkInventoryCli, AsciiAndBinaryScansGiveTheSameRows) {
  const Outcome ascii = run(quoted(ARBOLIX_PINE_PLOT_PCD));
  ASSERT_EQ(ascii.status, 0) << ascii.err;
  // rfind with position 0 can match only at the start of the text, so a result of 0 means that the
  // output begins with the header.
  ASSERT_EQ(ascii.out.rfind(kHeader, 0), 0u) << ascii.out;
  // Twelve line ends are the header and at least eleven trunks.
  EXPECT_GE(std::count(ascii.out.begin(), ascii.out.end(), '\n'), 12);
  EXPECT_NE(ascii.out.find(",circle\n"), std::string::npos);
  // A small scan reports no progress.
  EXPECT_EQ(ascii.err, "");

  // Both copies are written from the floats PCL read from the ASCII file, and neither encoding
  // loses bits, so the rows can be compared as text, without a tolerance.
  ASSERT_EQ(pcl::io::savePCDFileBinary(file("binary.pcd"), scan_), 0);
  ASSERT_EQ(pcl::io::savePCDFileBinaryCompressed(file("compressed.pcd"), scan_), 0);
  for (const char* name : {"binary.pcd", "compressed.pcd"}) {
    SCOPED_TRACE(name);
    const Outcome r = run(quoted(file(name)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ascii.out);
  }
}

TEST_F(TrunkInventoryCli, Options) {
  const Outcome width = run("--diameter width " + quoted(ARBOLIX_PINE_PLOT_PCD));
  ASSERT_EQ(width.status, 0) << width.err;
  EXPECT_EQ(width.out.find(",circle\n"), std::string::npos);
  EXPECT_NE(width.out.find(",width\n"), std::string::npos);

  // A band above the stems' first branches finds other rows than the default one.
  const Outcome circle = run(quoted(ARBOLIX_PINE_PLOT_PCD) + " --diameter circle");
  const Outcome high = run("--band 3.0 4.0 " + quoted(ARBOLIX_PINE_PLOT_PCD));
  ASSERT_EQ(high.status, 0) << high.err;
  EXPECT_EQ(high.out.rfind(kHeader, 0), 0u);
  EXPECT_NE(high.out, circle.out);
  // The circle fit is the default. Its option was given after the scan's path above and the other
  // options before it, so both orders are covered.
  EXPECT_EQ(circle.out, run(quoted(ARBOLIX_PINE_PLOT_PCD)).out);

  const Outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: trunk_inventory"), std::string::npos);
}

TEST_F(TrunkInventoryCli, BadArgumentsExitWithUsageStatus) {
  const std::string scan = quoted(ARBOLIX_PINE_PLOT_PCD);
  // In turn: no scan, an unknown fit, a band upside down, a band with one limit, a limit that is
  // no number, a zero and a fractional point count, a negative tolerance, an unknown option and
  // two scans.
  for (const std::string& arguments :
       {std::string(""), "--diameter ellipse " + scan, "--band 2.2 1.0 " + scan,
        "--band 1.0 " + scan, "--band 1.0 high " + scan, "--min-points 0 " + scan,
        "--min-points 2.5 " + scan, "--cluster-tolerance -1 " + scan, "--frobnicate " + scan,
        scan + " " + scan}) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(arguments);
    // Status 2 is kept for wrong arguments; a scan that cannot be read or a map that cannot be
    // written gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("trunk_inventory: "), std::string::npos);
  }
}

TEST_F(TrunkInventoryCli, UnreadableScansGiveAnErrorAndNoRows) {
  {
    std::ofstream text(file("notes.pcd"));
    text << "these are field notes, not a scan\n";
  }
  {
    // A well-formed PCD that lacks the coordinates.
    std::ofstream no_xyz(file("intensity.pcd"));
    no_xyz << "VERSION 0.7\nFIELDS intensity\nSIZE 4\nTYPE F\nCOUNT 1\nWIDTH 2\nHEIGHT 1\n"
              "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n1\n2\n";
  }
  {
    // A header that promises more points than the file holds.
    std::ofstream short_file(file("short.pcd"));
    // Three 4-byte floats for 1000 points would be 12000 bytes; the body here is empty.
    short_file << "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1000\n"
                  "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 1000\nDATA binary\n";
  }
  {
    // Coordinates as doubles, which PCL would leave unread.
    std::ofstream doubles(file("doubles.pcd"));
    doubles << "VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1\n"
               "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 1\nDATA ascii\n1.5 2.5 3.5\n";
  }
  // missing.pcd is never written, and dir_ is a directory given in place of a file.
  for (const std::string& path : {file("missing.pcd"), file("notes.pcd"), file("intensity.pcd"),
                                  file("short.pcd"), file("doubles.pcd"), dir_}) {
    SCOPED_TRACE(path);
    const Outcome r = run(quoted(path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message names the path just as it was given, between the program's name and the reason.
    EXPECT_NE(r.err.find("trunk_inventory: " + path + ": "), std::string::npos) << r.err;
  }
}

TEST_F(TrunkInventoryCli, LargeScansReportProgressOnStandardError) {
  // The pine plot with a sparse cloud of a million returns high above it.
  Cloud large = scan_;
  // A fixed seed gives the same cloud on every run.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  while (large.size() < 1000000) {
    // The added returns lie 80 to 90 m up, far above the stems, so they may not change a row. With
    // the plot's 114024 points, 885976 of them bring the cloud to exactly the million that the
    // progress line has to name.
    large.push_back(pcl::PointXYZ(10 * unit(rng), 10 * unit(rng), 80 + 10 * unit(rng)));
  }
  ASSERT_EQ(pcl::io::savePCDFileBinary(file("large.pcd"), large), 0);
  const Outcome small = run(quoted(ARBOLIX_PINE_PLOT_PCD));
  const Outcome r = run(quoted(file("large.pcd")));
  ASSERT_EQ(r.status, 0) << r.err;
  // Equal rows also show that the progress text stays out of standard output.
  EXPECT_EQ(r.out, small.out);
  EXPECT_NE(r.err.find("trunk_inventory: reading 1000000 points"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" trunks\n"), std::string::npos) << r.err;
  const Outcome quiet = run("--quiet " + quoted(file("large.pcd")));
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, small.out);
}

// The rows of a CSV without its header, each split at its commas.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  // Reads the header line and drops it.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream s(line);
    std::string field;
    while (std::getline(s, field, ',')) fields.push_back(field);
    // getline yields no field after a last comma: "1,2," would give two fields instead of three.
    // The empty one is added so that a row with an empty last column keeps its full number of
    // fields.
    if (!line.empty() && line.back() == ',') fields.push_back("");
    rows.push_back(fields);
  }
  return rows;
}

// Largest difference of x, y and dbh (or diameter) between two sets of rows in the same order,
// the second shifted back by (dx, dy); infinite when the row counts differ.
struct RowDifference {
  double x = 0, y = 0, diameter = 0;
  double worst() const { return std::max({x, y, diameter}); }
};

// x_col is the column of x, and y is taken from the one after it, which holds for the tree rows
// and the band rows alike. Rows are paired by position, so both runs have to list the trunks in
// the same order.
RowDifference compareRows(const std::string& a, const std::string& b, int x_col, int diameter_col,
                          double dx = 0, double dy = 0) {
  const auto ra = csvRows(a), rb = csvRows(b);
  RowDifference d;
  // Two outputs without rows count as different too; otherwise a pair of failed runs would pass as
  // a perfect match.
  if (ra.size() != rb.size() || ra.empty()) {
    d.x = d.y = d.diameter = HUGE_VAL;
    return d;
  }
  for (std::size_t i = 0; i < ra.size(); ++i) {
    // With dx = 500000, an x of 500003.250 in b is compared as 3.250 with the x of the same row in
    // a.
    d.x = std::max(d.x, std::fabs(std::stod(ra[i][x_col]) - (std::stod(rb[i][x_col]) - dx)));
    d.y =
        std::max(d.y, std::fabs(std::stod(ra[i][x_col + 1]) - (std::stod(rb[i][x_col + 1]) - dy)));
    d.diameter = std::max(
        d.diameter, std::fabs(std::stod(ra[i][diameter_col]) - std::stod(rb[i][diameter_col])));
  }
  return d;
}

// Columns of the tree rows and of the band rows.
constexpr int kTreeX = 1, kTreeDbh = 4, kBandX = 0, kBandDiameter = 3;
// kTreeX and kTreeDbh above are the positions of x_m and dbh_m in this header, as kBandX and
// kBandDiameter are those of x and diameter in kHeader. A change of columns has to be made in both
// places.
const char kTreeHeader[] =
    "tree_id,x_m,y_m,ground_z_m,dbh_m,dbh_method,height_m,points,fit_rms_m,coverage\n";

// The pine plot's points as the file's three decimals, shifted by offset.
scan_files::Points plotPoints(const Cloud& scan, const Eigen::Vector3d& offset) {
  scan_files::Points points;
  for (const auto& p : scan.points) {
    // A float read from 1.234 is about 1.23399997; rounding in double gives 1.234 again, so the
    // files do not carry the float's error. The offset is added in double because floats near
    // 6700000 are 0.5 m apart.
    points.push_back(offset + Eigen::Vector3d(std::round(p.x * 1000.0) / 1000.0,
                                              std::round(p.y * 1000.0) / 1000.0,
                                              std::round(p.z * 1000.0) / 1000.0));
  }
  return points;
}

TEST_F(TrunkInventoryCli, InventoryRowsSummaryAndMap) {
  const std::string scan = quoted(ARBOLIX_PINE_PLOT_PCD);
  const Outcome r = run("--format inventory --summary " + quoted(file("summary.txt")) + " --map " +
                        quoted(file("map.png")) + " " + scan);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind(kTreeHeader, 0), 0u) << r.out;
  const auto rows = csvRows(r.out);
  EXPECT_GE(rows.size(), 11u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Fatal, because the checks below index the fields.
    ASSERT_EQ(rows[i].size(), 10u) << i;
    // Trees are numbered from 1 in the order of the rows.
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_TRUE(rows[i][5] == "breast_height_circle" || rows[i][5] == "band_circle" ||
                rows[i][5] == "band_width")
        << rows[i][5];
    // Pines of the plot stand 15 to 20 m tall.
    EXPECT_GT(std::stod(rows[i][6]), 12.0);
  }
  // The summary goes to standard error and to the file alike.
  EXPECT_EQ(r.err, slurp(file("summary.txt")));
  EXPECT_NE(r.err.find("stems: " + std::to_string(rows.size()) + "\n"), std::string::npos) << r.err;
  // The plot's own coordinates are small and get no offset; the georeferenced copy in the next
  // test reports 500000.000 here.
  for (const char* key : {"scan: ", "offset_x_m: 0.000", "area_m2: ", "stems_per_ha: ",
                          "basal_area_m2_per_ha: ", "qmd_m: ", "area_method: convex hull"}) {
    EXPECT_NE(r.err.find(key), std::string::npos) << key;
  }
  // The eight bytes that open every PNG file.
  EXPECT_EQ(slurp(file("map.png")).rfind("\x89PNG\r\n\x1a\n", 0), 0u);
  // The band rows with a summary file: standard error stays quiet.
  const Outcome band = run("--summary " + quoted(file("band_summary.txt")) + " " + scan);
  EXPECT_EQ(band.out, run(scan).out);
  EXPECT_EQ(band.err, "");
  // The summary is the same text whichever rows are asked for.
  EXPECT_EQ(slurp(file("band_summary.txt")), r.err);
  // An unwritable map: exit 1 and no rows.
  const Outcome unwritable = run("--map " + quoted(dir_ + "/no/such/dir/map.png") + " " + scan);
  // The directory does not exist. Since no rows may appear either, they have to be held back until
  // the map is written.
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.out, "");
}

TEST_F(TrunkInventoryCli, GeoreferencedPlotGivesTheSameRows) {
  // The plot moved as UTM coordinates are, written with double coordinates.
  const Eigen::Vector3d utm(500000, 6700000, 0);
  scan_files::writeAsciiPcd(file("utm.pcd"), plotPoints(scan_, utm), true);
  for (const bool trees : {true, false}) {
    SCOPED_TRACE(trees ? "inventory" : "band");
    const std::string format = trees ? "--format inventory " : "";
    const Outcome plot = run(format + quoted(ARBOLIX_PINE_PLOT_PCD));
    const Outcome moved = run(format + quoted(file("utm.pcd")));
    ASSERT_EQ(moved.status, 0) << moved.err;
    // The moved rows carry the full coordinates, so the shift is taken off again before comparing.
    const RowDifference d = compareRows(plot.out, moved.out, trees ? kTreeX : kBandX,
                                        trees ? kTreeDbh : kBandDiameter, utm.x(), utm.y());
    std::printf(
        "UTM-shifted plot against the plot (%s rows): largest difference x %.4f m, "
        "y %.4f m, diameter %.4f m\n",
        trees ? "inventory" : "band", d.x, d.y, d.diameter);
    EXPECT_LE(d.worst(), 0.001);
    // Checked for the inventory only: the band rows leave standard error quiet.
    if (trees) {
      EXPECT_NE(moved.err.find("offset_x_m: 500000.000\noffset_y_m: 6700000.000\n"),
                std::string::npos)
          << moved.err;
    }
  }
}

TEST_F(TrunkInventoryCli, EveryFormatOfThePlotGivesTheSameRows) {
  namespace sf = scan_files;
  const sf::Points points = plotPoints(scan_, Eigen::Vector3d::Zero());
  sf::LasOptions las12, las14;
  // Point format 6 exists only from LAS 1.4 on, so the minor version and the format have to change
  // together. las12 keeps the defaults of LasOptions.
  las14.minor = 4;
  las14.format = 6;
  las14.legacy_count = false;
  // A file name, whose extension tells the program the format, and the function that writes the
  // plot under it. The functions hold references to points and the LAS options, which have to
  // outlive the array.
  struct Version {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  const Version versions[] = {
      {"double.pcd", [&](const std::string& p) { sf::writeBinaryPcd(p, points, true, false); }},
      {"compressed.pcd", [&](const std::string& p) { sf::writeBinaryPcd(p, points, false, true); }},
      {"ascii.ply", [&](const std::string& p) { sf::writePly(p, points, true, false); }},
      {"binary.ply", [&](const std::string& p) { sf::writePly(p, points, true, true); }},
      {"plot.xyz", [&](const std::string& p) { sf::writeText(p, points, false); }},
      {"plot.csv", [&](const std::string& p) { sf::writeText(p, points, true); }},
      {"plot12.las", [&](const std::string& p) { sf::writeLas(p, points, las12); }},
      {"plot14.las", [&](const std::string& p) { sf::writeLas(p, points, las14); }},
  };
  const Outcome reference = run("--format inventory " + quoted(ARBOLIX_PINE_PLOT_PCD));
  ASSERT_EQ(reference.status, 0);
  for (const auto& v : versions) {
    SCOPED_TRACE(v.name);
    v.write(file(v.name));
    const Outcome r = run("--format inventory " + quoted(file(v.name)));
    ASSERT_EQ(r.status, 0) << r.err;
    const RowDifference d = compareRows(reference.out, r.out, kTreeX, kTreeDbh);
    std::printf("%-15s against the ASCII PCD: largest difference of x, y, dbh %.4f m\n", v.name,
                d.worst());
    // A millimetre is allowed instead of asking for equal text, because the formats store
    // coordinates differently: floats, doubles, decimal text, or scaled integers in LAS.
    EXPECT_LE(d.worst(), 0.001);
  }
}

TEST_F(TrunkInventoryCli, FilesThatDisagreeWithThemselvesGiveNoRows) {
  const std::string plot = slurp(ARBOLIX_PINE_PLOT_PCD);
  {
    // The header promises 1000 points; the body holds all of them.
    std::string lying = plot;
    // The counts 12 and 13 are the lengths of the texts replaced. Should the plot's header change,
    // find gives npos and replace throws, so the test cannot go on with an unaltered file.
    lying.replace(lying.find("WIDTH 114024"), 12, "WIDTH 1000");
    lying.replace(lying.find("POINTS 114024"), 13, "POINTS 1000");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program runs.
    std::ofstream(file("lying.pcd")) << lying;
  }
  {
    // Line 5000 of the file loses its z.
    std::string broken = plot;
    std::size_t at = 0;
    for (int line = 1; line < 5000; ++line) at = broken.find('\n', at) + 1;
    const std::size_t end = broken.find('\n', at);
    // The line end is kept, so the number of lines stays as it was and only the count of values is
    // wrong.
    broken.replace(at, end - at, "1.5 2.5");
    std::ofstream(file("broken.pcd")) << broken;
  }
  std::ofstream(file("scan.laz")) << "LASF";
  // The content would pass as plain x y z text; it is the extension that has to be refused.
  std::ofstream(file("scan.e57")) << "1 2 3\n";
  // Two points one above the other: they differ in z only, so their hull on the ground has no
  // area.
  std::ofstream(file("one.xyz")) << "500000.1 6700000.2 50\n500000.1 6700000.2 51\n";
  const struct {
    std::string path, message;
  } cases[] = {
      {file("lying.pcd"), "the PCD header says POINTS 1000 but the file holds 114024 point lines"},
      {file("broken.pcd"), "line 5000: 2 values, expected 3 (FIELDS x y z)"},
      {file("scan.laz"), "a LAZ file (compressed LAS) is not read; decompress it to LAS first"},
      {file("scan.e57"), "unknown file extension '.e57'; trunk_inventory reads PCD (.pcd)"},
      {file("one.xyz"), "the scan's points span no ground area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome r = run("--format inventory " + quoted(c.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message has to follow the path directly but may go on after the text given here.
    EXPECT_NE(r.err.find("trunk_inventory: " + c.path + ": " + c.message), std::string::npos)
        << r.err;
  }
}

}  // namespace
