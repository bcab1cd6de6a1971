// Tests of the trunk inventory's scan reader: every format and encoding on a small fixture written
// here, the offset that keeps georeferenced coordinates exact, the refusals of files whose header
// and body disagree, and the pine plot in every format (its reading times printed).
#include "scan_reader.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "scan_files.h"

namespace {

namespace inv = arbolix::inventory;
namespace sf = scan_files;

// Creates the directory on the first call and returns the same one afterwards. mkdtemp rewrites
// the X's inside pattern, and dir is set only once that has succeeded.
std::string tempDir() {
  static std::string dir;
  if (dir.empty()) {
    std::string pattern = ::testing::TempDir() + "scan_reader_XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
      dir = pattern;
    }
  }
  return dir;
}

// The slash matters to the LAZ refusal below, whose expected message holds "/scan.laz".
std::string file(const std::string& name) { return tempDir() + "/" + name; }

// Writes the text byte for byte, unlike the function of the same name in scan_files, which formats
// points. The temporary stream closes at the end of the statement, so the file is complete on
// return.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Points on a whole-millimetre grid around origin: a LAS file with a scale of 1 mm and the text
// formats hold them exactly.
sf::Points samplePoints(const Eigen::Vector3d& origin) {
  // Multiplying by a prime and taking the remainder scatters the points repeatably: i = 1 gives
  // 7.919, 4.729 and 19.709 m from origin. Point 0 is origin itself, so the minimum of each axis
  // is known exactly. x and y stay below 10 m from it, z below 20 m.
  sf::Points points;
  for (int i = 0; i < 60; ++i) {
    points.push_back(origin + Eigen::Vector3d(0.001 * ((i * 7919) % 10000),
                                              0.001 * ((i * 104729) % 10000),
                                              0.001 * ((i * 1299709) % 20000)));
  }
  return points;
}

// Only x and y are large here; z stays between 50 and 70 m, so a test can see that the shift is
// decided axis by axis.
const Eigen::Vector3d kUtm(500000.0, 6700000.0, 50.0);
const Eigen::Vector3d kLocal(0.0, 0.0, 50.0);

// One row per format and encoding, used both for the small sample and for the pine plot. The
// extension in file has to fit the content, because the reader refuses a file whose beginning
// belongs to another format.
struct FormatCase {
  const char* name;
  const char* file;
  bool utm;  // the sample at UTM coordinates (only formats with double positions hold them)
  std::function<void(const std::string&, const sf::Points&)> write;
  const char* format;  // what the reader says it read
};

// Pass false for legacy_count with point formats 6 and up, so that only the 64-bit count of LAS
// 1.4 is filled in.
sf::LasOptions las(int minor, int format, bool legacy_count = true) {
  sf::LasOptions o;
  o.minor = minor;
  o.format = format;
  o.legacy_count = legacy_count;
  return o;
}

// Rows with float positions have utm false: near 6.7e6 m neighbouring floats lie 0.5 m apart, so
// the file itself would already have lost the millimetres. The name h.PLY also checks that the
// extension's case does not matter.
const FormatCase kFormats[] = {
    {"pcd ascii float", "a.pcd", false,
     [](const std::string& p, const sf::Points& s) { sf::writeAsciiPcd(p, s, false); },
     "PCD (ascii, float)"},
    {"pcd ascii double", "b.pcd", true,
     [](const std::string& p, const sf::Points& s) { sf::writeAsciiPcd(p, s, true); },
     "PCD (ascii, double)"},
    {"pcd binary float", "c.pcd", false,
     [](const std::string& p, const sf::Points& s) { sf::writeBinaryPcd(p, s, false, false); },
     "PCD (binary, float)"},
    // PCL's writer leaves zeros after the points of this one.
    {"pcd binary double", "d.pcd", true,
     [](const std::string& p, const sf::Points& s) { sf::writeBinaryPcd(p, s, true, false); },
     "PCD (binary, double)"},
    {"pcd binary_compressed double", "e.pcd", true,
     [](const std::string& p, const sf::Points& s) { sf::writeBinaryPcd(p, s, true, true); },
     "PCD (binary_compressed, double)"},
    {"ply ascii double", "f.ply", true,
     [](const std::string& p, const sf::Points& s) { sf::writePly(p, s, true, false); },
     "PLY (ascii, double)"},
    {"ply binary float", "g.ply", false,
     [](const std::string& p, const sf::Points& s) { sf::writePly(p, s, false, true); },
     "PLY (binary, float)"},
    {"ply binary double", "h.PLY", true,
     [](const std::string& p, const sf::Points& s) { sf::writePly(p, s, true, true); },
     "PLY (binary, double)"},
    {"xyz", "i.xyz", true,
     [](const std::string& p, const sf::Points& s) { sf::writeText(p, s, false); }, "XYZ text"},
    {"csv with a header", "j.csv", true,
     [](const std::string& p, const sf::Points& s) { sf::writeText(p, s, true); }, "CSV text"},
    {"las 1.2 format 0", "k.las", true,
     [](const std::string& p, const sf::Points& s) { sf::writeLas(p, s, las(2, 0)); },
     "LAS 1.2 point format 0"},
    {"las 1.2 format 3", "l.las", true,
     [](const std::string& p, const sf::Points& s) { sf::writeLas(p, s, las(2, 3)); },
     "LAS 1.2 point format 3"},
    {"las 1.3 format 1", "m.las", true,
     [](const std::string& p, const sf::Points& s) { sf::writeLas(p, s, las(3, 1)); },
     "LAS 1.3 point format 1"},
    {"las 1.4 format 0", "n.las", true,
     [](const std::string& p, const sf::Points& s) { sf::writeLas(p, s, las(4, 0)); },
     "LAS 1.4 point format 0"},
    {"las 1.4 format 6 (64-bit count only)", "o.las", true,
     [](const std::string& p, const sf::Points& s) { sf::writeLas(p, s, las(4, 6, false)); },
     "LAS 1.4 point format 6"},
    {"las 1.4 format 10 with extra bytes", "p.las", true,
     [](const std::string& p, const sf::Points& s) {
       // Five extra bytes make each record 67 + 5 = 72 bytes long, so a reader that stepped by the
       // format's own length would drift off from the second point on.
       sf::LasOptions o = las(4, 10, false);
       o.extra = 5;
       sf::writeLas(p, s, o);
     },
     "LAS 1.4 point format 10"},
};

TEST(ReadScan, EveryFormatGivesThePointsInDouble) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.name);
    const sf::Points points = samplePoints(c.utm ? kUtm : kLocal);
    const std::string path = file(c.file);
    c.write(path, points);
    // Starts at 0, so a callback that is never called fails the check on announced below.
    std::size_t announced = 0;
    const inv::Scan scan = inv::readScan(path, [&](std::size_t n) { announced = n; });
    EXPECT_EQ(scan.format, c.format);
    EXPECT_EQ(announced, points.size());
    ASSERT_EQ(scan.cloud.size(), points.size());
    // Far from the origin the axes are shifted by their minimum rounded down to a metre; near
    // it they are read as they are.
    const Eigen::Vector3d offset = c.utm ? Eigen::Vector3d(500000, 6700000, 0) : kLocal * 0;
    // Exact equality is fair, since whole metres of this size are exact in a double.
    EXPECT_EQ(scan.offset, offset);
    double worst = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      // The cast comes before the addition: summed in float, 6700004.729 would round to the
      // nearest half metre and hide the precision being tested.
      const Eigen::Vector3d read = scan.cloud.points[i].getVector3fMap().cast<double>() + offset;
      // Keeps the largest error over all points and all three axes.
      worst = std::max(worst, (read - points[i]).cwiseAbs().maxCoeff());
    }
    // A float holds 10 m to a micrometre and 70 m to four.
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(ReadScan, OffsetKeepsGeoreferencedMillimetres) {
  // Without the shift a float holds 6.7e6 m only to 0.5 m.
  const sf::Points points = samplePoints(kUtm);
  // The file has to hold doubles; written as floats, the millimetres would be gone before the
  // reader saw them.
  sf::writeAsciiPcd(file("utm.pcd"), points, true);
  const inv::Scan scan = inv::readScan(file("utm.pcd"));
  EXPECT_EQ(scan.offset, Eigen::Vector3d(500000, 6700000, 0));
  // The smallest shifted coordinate of each shifted axis lies within a metre of 0.
  float low_x = 1e9f, low_y = 1e9f;
  // Both minima start far above any shifted coordinate, so the first point replaces them.
  for (const auto& p : scan.cloud.points) {
    low_x = std::min(low_x, p.x);
    low_y = std::min(low_y, p.y);
  }
  // A coordinate below 0 would mean the minimum was rounded up, one of 1 or more that the shift
  // was not the nearest whole metre below it.
  EXPECT_GE(low_x, 0.0f);
  EXPECT_LT(low_x, 1.0f);
  EXPECT_GE(low_y, 0.0f);
  EXPECT_LT(low_y, 1.0f);
  // Negative coordinates far from the origin round down as well.
  sf::Points south;
  // Mirrored, point 5 has x = -500009.595. Rounding down gives -500010; cutting off the decimals
  // would give -500009 and leave negative shifted coordinates.
  for (const auto& p : points) south.push_back(Eigen::Vector3d(-p.x(), -p.y(), p.z()));
  sf::writeText(file("south.xyz"), south, false);
  const inv::Scan s = inv::readScan(file("south.xyz"));
  EXPECT_EQ(s.offset, Eigen::Vector3d(-500010, -6700010, 0));
}

// Each row writes one bad file and lists the parts of the message that tell the user what is wrong
// and where.
struct RefusalCase {
  const char* name;
  const char* file;
  std::function<void(const std::string&)> write;
  std::vector<std::string> message;  // parts the message must hold
};

const std::string kPcdAscii3 = sf::pcdHeader(3, false, "ascii");  // body starts on line 12

// The delta changes only the counts in the header; the records written still match the points.
// With 60 points and a delta of 5 the header claims 65.
sf::LasOptions lasCounting(int minor, int format, long long delta) {
  sf::LasOptions o;
  o.minor = minor;
  o.format = format;
  o.count_delta = delta;
  return o;
}

const RefusalCase kRefusals[] = {
    {"pcd: fewer point lines than POINTS",
     "few.pcd",
     [](const std::string& p) { writeText(p, kPcdAscii3 + "1 2 3\n4 5 6\n"); },
     {"POINTS 3 but the file holds 2 point lines"}},
    {"pcd: more point lines than POINTS",
     "many.pcd",
     [](const std::string& p) { writeText(p, kPcdAscii3 + "1 2 3\n4 5 6\n7 8 9\n1 1 1\n"); },
     {"POINTS 3 but the file holds 4 point lines"}},
    {"pcd: a line of two values",
     "two.pcd",
     [](const std::string& p) { writeText(p, kPcdAscii3 + "1 2 3\n4 5\n7 8 9\n"); },
     {"line 13: 2 values, expected 3 (FIELDS x y z)"}},
    {"pcd: a line of five values",
     "five.pcd",
     [](const std::string& p) { writeText(p, kPcdAscii3 + "1 2 3\n4 5 6\n7 8 9 10 11\n"); },
     {"line 14: 5 values, expected 3"}},
    {"pcd: a value that is no number",
     "word.pcd",
     [](const std::string& p) { writeText(p, kPcdAscii3 + "1 2 3\n4 five 6\n7 8 9\n"); },
     {"line 13: 'five' is not a number"}},
    {"pcd: POINTS disagrees with WIDTH x HEIGHT",
     "wh.pcd",
     [](const std::string& p) {
       // Only the POINTS line changes; WIDTH stays 3 and the body keeps three lines, so the
       // disagreement lies within the header.
       std::string h = sf::pcdHeader(3, false, "ascii");
       h.replace(h.find("POINTS 3"), 8, "POINTS 4");
       writeText(p, h + "1 2 3\n4 5 6\n7 8 9\n");
     },
     {"POINTS 4 but WIDTH x HEIGHT is 3 x 1"}},
    {"pcd: binary body longer than POINTS",
     "long.pcd",
     [](const std::string& p) {
       // Two points where the header counts one (zeros would be the padding PCL leaves).
       writeText(p, sf::pcdHeader(1, false, "binary") + std::string(24, '\x01'));
     },
     {"POINTS 1 of 12 bytes", "24 bytes after its header"}},
    {"pcd: binary body shorter than POINTS",
     "short.pcd",
     [](const std::string& p) {
       // Two points' worth of bytes where 12000 are due. Zeros may follow the announced points as
       // padding, but they cannot stand in for missing ones.
       writeText(p, sf::pcdHeader(1000, false, "binary") + std::string(24, '\0'));
     },
     {"POINTS 1000 of 12 bytes (12000 bytes)", "24 bytes after its header"}},
    {"pcd: a PLY file named .pcd",
     "ply.pcd",
     [](const std::string& p) { sf::writePly(p, {Eigen::Vector3d(1, 2, 3)}, false, false); },
     {"not a PCD file (it begins as a PLY file does)", "PCD (.pcd), PLY (.ply), LAS (.las)"}},
    {"ply: more lines than vertices",
     "many.ply",
     [](const std::string& p) {
       writeText(p, sf::plyHeader(1, false, "ascii") + "1 2 3 4\n5 6 7 8\n");
     },
     {"line 11: more lines than the 1 vertex the PLY header declares"}},
    {"ply: fewer lines than vertices",
     "few.ply",
     [](const std::string& p) { writeText(p, sf::plyHeader(3, false, "ascii") + "1 2 3 4\n"); },
     {"declares 3 vertex but the file ends after 1 vertex lines"}},
    {"ply: a line of the wrong length",
     "len.ply",
     [](const std::string& p) {
       writeText(p, sf::plyHeader(2, false, "ascii") + "1 2 3 4\n5 6 7\n");
     },
     {"line 11: 3 values, expected 4 for one vertex"}},
    {"ply: binary body of the wrong size",
     "bin.ply",
     [](const std::string& p) {
       // The body is exactly one vertex long, so a check for whole records alone would let it
       // pass.
       writeText(p, sf::plyHeader(10, true, "binary_little_endian") + std::string(25, '\0'));
     },
     {"declares 10 vertex (250 bytes) but the file holds 25 bytes after its header"}},
    {"xyz: a line of two values",
     "two.xyz",
     [](const std::string& p) { writeText(p, "1 2 3\n4 5 6\n\n7 8\n"); },
     {"line 4: 2 values, expected 3 as on the first line"}},
    {"xyz: a value that is no number",
     "word.txt",
     [](const std::string& p) { writeText(p, "1 2 3\n4 5 6\n7 8.8.8 9\n"); },
     {"line 3: '8.8.8' is not a number"}},
    {"csv: a header without z",
     "noz.csv",
     [](const std::string& p) { writeText(p, "x,y,height\n1,2,3\n"); },
     {"line 1: the header line names no columns x, y and z"}},
    {"csv: a missing value",
     "gap.csv",
     [](const std::string& p) { writeText(p, "x,y,z\n1,2,3\n4,,6\n"); },
     {"line 3: '' is not a number"}},
    {"xyz: no points",
     "empty.xyz",
     [](const std::string& p) { writeText(p, "# nothing\n"); },
     {"the scan holds no points"}},
    {"xyz: no finite point",
     "nan.xyz",
     [](const std::string& p) { writeText(p, "nan 1 2\n"); },
     {"no point of the scan has finite x, y and z"}},
    {"xyz: a LAS file named .xyz",
     "las.xyz",
     [](const std::string& p) { sf::writeLas(p, samplePoints(kLocal), sf::LasOptions()); },
     {"not a XYZ/CSV text file (it begins as a LAS file does)"}},
    {"las: fewer records than the count",
     "few.las",
     [](const std::string& p) { sf::writeLas(p, samplePoints(kLocal), lasCounting(2, 0, 5)); },
     {"counts 65 points of 20 bytes from byte 227 (to byte 1527) but the file has 1427 bytes"}},
    {"las: more records than the count",
     "many.las",
     [](const std::string& p) { sf::writeLas(p, samplePoints(kLocal), lasCounting(4, 6, -2)); },
     {"counts 58 points but the file holds 60 more bytes after them, room for 2 more records"}},
    {"las 1.4: legacy and 64-bit counts disagree",
     "counts.las",
     [](const std::string& p) {
       // With a delta of 0 both counts are 60 and agree with the file's length, leaving the patch
       // below as the only discrepancy.
       sf::writeLas(p, samplePoints(kLocal), lasCounting(4, 1, 0));
       // Opening for both input and output keeps the existing content, where a plain output stream
       // would empty the file.
       std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
       // Byte 107 is where writeLas puts the legacy 32-bit count; the 64-bit one at byte 247 stays
       // 60.
       f.seekp(107);
       const std::uint32_t legacy = 59;
       f.write(reinterpret_cast<const char*>(&legacy), 4);
     },
     {"legacy point count 59 and its point count 60 disagree"}},
    {"las: a point format LASzip marks as compressed",
     "zip.las",
     [](const std::string& p) { sf::writeLas(p, samplePoints(kLocal), lasCounting(2, 0x83, 0)); },
     {"LAZ file (compressed LAS) is not read", "zip_unzipped.las", "pdal translate"}},
    {"laz",
     "scan.laz",
     [](const std::string& p) { writeText(p, "LASF"); },
     {"LAZ file (compressed LAS) is not read", "'laszip -i ", "/scan.laz -o ",
      "/scan.las' (LAStools)"}},
    {"unknown extension",
     "scan.e57",
     [](const std::string& p) { writeText(p, "1 2 3\n"); },
     {"unknown file extension '.e57'", "XYZ/CSV text (.xyz, .txt, .csv, .asc)"}},
    {"no extension",
     "scan",
     [](const std::string& p) { writeText(p, "1 2 3\n"); },
     {"no file extension"}},
    // One stray return far off: shifted by it, every other point would round to the same
    // float (1 km apart at 1e10 m) and the plot would silently come out empty.
    {"a return 1e10 m below the plot",
     "stray_low.xyz",
     [](const std::string& p) { writeText(p, "0 0 50\n1 0 50\n0 1 50\n0 0 -1e10\n"); },
     {"z coordinates span", "-1e+10 to 50", "10000 m", "stray"}},
    {"a return 3e6 m along x",
     "stray_x.xyz",
     [](const std::string& p) { writeText(p, "0 0 50\n1 0 50\n0 1 50\n3e6 0 50\n"); },
     {"x coordinates span", "0 to 3e+06"}},
    {"a return at 1e300 m along y",
     "stray_y.xyz",
     [](const std::string& p) { writeText(p, "0 0 50\n1 0 50\n0 1 50\n0 1e300 50\n"); },
     {"y coordinates span"}},
};

TEST(ReadScan, RefusesFilesWhoseHeaderAndBodyDisagree) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.file);
    c.write(path);
    try {
      // A normal return is the failure here. An exception other than ScanError is not caught below
      // and fails the test as well.
      inv::readScan(path);
      ADD_FAILURE() << "read without complaint";
    } catch (const inv::ScanError& e) {
      for (const auto& part : c.message) {
        // Looks for parts of the message, so the path and the wording around them are free to
        // change. Each missing part is reported by itself.
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
            << "'" << e.what() << "' lacks '" << part << "'";
      }
    }
  }
}

TEST(ReadScan, TextVariantsThatAreFine) {
  // Comments, a CloudCompare header, CRLF line ends and blank lines.
  writeText(file("cc.txt"), "//X,Y,Z,R,G,B\r\n1.5,2.5,3.5,1,2,3\r\n\r\n4,5,6,7,8,9\r\n");
  // The first line names the columns behind a // mark, and the blank line between the two rows is
  // no point.
  const inv::Scan cc = inv::readScan(file("cc.txt"));
  ASSERT_EQ(cc.cloud.size(), 2u);
  // The second point's z is the third of its six values; the colours after it are ignored.
  EXPECT_FLOAT_EQ(cc.cloud.points[1].z, 6.0f);
  writeText(file("comment.xyz"), "# a scan\n  1 2 3\t4\n5 6 7 8\n");
  // Leading blanks and a tab between values are accepted, and the fourth value of each line is
  // left out.
  const inv::Scan comment = inv::readScan(file("comment.xyz"));
  ASSERT_EQ(comment.cloud.size(), 2u);
  EXPECT_FLOAT_EQ(comment.cloud.points[0].x, 1.0f);
}

class PinePlotFormats : public ::testing::Test {
 protected:
  // Loads the plot once for the whole suite, through PCL's own reader, so the points written to
  // the other formats do not depend on the reader under test.
  static void SetUpTestSuite() {
    pcl::PointCloud<pcl::PointXYZ> cloud;
    ASSERT_EQ(pcl::io::loadPCDFile(ARBOLIX_PINE_PLOT_PCD, cloud), 0);
    // A float holds 1.235 as about 1.2350000143; rounding 1235.0000143 to 1235 and dividing gives
    // the double nearest to 1.235, so text and LAS files hold the same value as the double
    // formats.
    for (const auto& p : cloud.points) {
      // The file's three decimals, as doubles.
      plot_.push_back(Eigen::Vector3d(std::round(p.x * 1000.0) / 1000.0,
                                      std::round(p.y * 1000.0) / 1000.0,
                                      std::round(p.z * 1000.0) / 1000.0));
    }
  }
  // Static because SetUpTestSuite fills it before any test object exists.
  static sf::Points plot_;
};
sf::Points PinePlotFormats::plot_;

TEST_F(PinePlotFormats, EveryFormatReadsTheSamePoints) {
  // The comparison is with the reader's own result for the PCD, so both sides are floats rounded
  // from the same decimals.
  const inv::Scan reference = inv::readScan(ARBOLIX_PINE_PLOT_PCD);
  ASSERT_EQ(reference.cloud.size(), plot_.size());
  std::printf("reading the pine plot (%zu points):\n", plot_.size());
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.name);
    // The prefix keeps these files apart from the small samples written under the same names.
    const std::string path = file(std::string("plot_") + c.file);
    c.write(path, plot_);
    // Started after the write, so only reading is timed.
    const auto start = std::chrono::steady_clock::now();
    const inv::Scan scan = inv::readScan(path);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(scan.cloud.size(), plot_.size());
    // The plot lies near the origin and must not be shifted; that is what allows its floats to be
    // compared directly with the reference's.
    EXPECT_EQ(scan.offset, Eigen::Vector3d::Zero());
    double worst = 0;
    for (std::size_t i = 0; i < plot_.size(); ++i) {
      // The double is spelled out because maxCoeff returns a float here, and std::max cannot
      // deduce one type from two.
      worst = std::max<double>(worst, (scan.cloud.points[i].getVector3fMap() -
                                       reference.cloud.points[i].getVector3fMap())
                                          .cwiseAbs()
                                          .maxCoeff());
    }
    // The bound is a hundredth of a millimetre, so a coordinate off by one step of the LAS scale
    // fails.
    EXPECT_LT(worst, 1e-5);
    std::printf("  %-40s %8.1f ms, largest difference from the PCD %.1e m\n", c.name, ms, worst);
  }
}

}  // namespace
