// The ASCII PCD reader of the trunk inventory against PCL's own reader: the same points, bit for
// bit, the same offset and format, over the layouts and number spellings that PCL's reader and
// strtod agree or disagree on (those it leaves to PCL's reader included).
#include "scan_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

namespace inv = arbolix::inventory;

// The directory is made once, on the first call, and shared by the tests of the process. mkdtemp
// writes the final name into pattern, which therefore has to be a writable array. If no directory
// can be made, the files go straight into /tmp.
std::string file(const std::string& name) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/ascii_pcd_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir + "/" + name;
}

// A PCD header for the given FIELDS, SIZE, TYPE and COUNT lines, points, height and version.
std::string header(const std::string& fields, const std::string& size, const std::string& type,
                   const std::string& count, int points, int height = 1,
                   const std::string& version = "0.7") {
  // WIDTH is an integer division, so points has to be a multiple of height, or WIDTH times HEIGHT
  // falls short of POINTS. Four points in two rows give WIDTH 2, HEIGHT 2, POINTS 4.
  return "# .PCD v" + version + " - Point Cloud Data file format\nVERSION " + version +
         "\nFIELDS " + fields + "\nSIZE " + size + "\nTYPE " + type + "\nCOUNT " + count +
         "\nWIDTH " + std::to_string(points / height) + "\nHEIGHT " + std::to_string(height) +
         "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(points) + "\nDATA ascii\n";
}

// Promises four points, so a body appended to it needs four point lines. It has to stand before
// kCases, which is built from it: objects at namespace scope are initialised in the order of their
// definitions.
const std::string kXyz = header("x y z", "4 4 4", "F F F", "1 1 1", 4);

struct Case {
  const char* what;
  std::string text;
};

// Each text is a whole file. In the row 7 0 0 2.5 4.2e-39 1.25 9 9 9 -3 the two padding values and
// the three of normal have to be counted off to find x 1.25, y 2.5 and z -3. 16777217 is 2^24 + 1,
// which a double holds and a float rounds to 16777216, so it exercises the narrowing of the double
// y.
const Case kCases[] = {
    {"plain floats", kXyz + "1.5 -2.25 3\n0.001 1000.5 -7.125\n4 5 6\n-0 0 .5\n"},
    {"doubles", header("x y z", "8 8 8", "F F F", "1 1 1", 3) +
                    "0.1 0.2 0.3\n123456.789012345 -0.000001 5e-320\n1e300 -1e-300 7\n"},
    {"a double among floats",
     header("x y z", "4 8 4", "F F F", "1 1 1", 2) + "0.1 0.1 0.1\n16777217 16777217 16777217\n"},
    {"other fields, padding and counts before the axes",
     header("intensity _ y rgb x normal z", "1 4 4 4 4 4 4", "U F F F F F F", "1 2 1 1 1 3 1", 3) +
         "7 0 0 2.5 4.2e-39 1.25 9 9 9 -3\n255 1 1 -8 0 6 0 0 0 4\n0 3 3 1e-3 1 2 1 2 3 5\n"},
    {"an axis of count 2", header("x y z", "4 4 4", "F F F", "2 1 1", 2) + "1 99 2 3\n4 99 5 6\n"},
    {"the last of two fields named x",
     header("x y x z", "4 4 4 4", "F F F F", "1 1 1 1", 2) + "1 2 3 4\n5 6 7 8\n"},
    {"spellings: exponents, leading zeros, trailing point",
     kXyz + "1E5 007.50 5.\n-.25 1e-3 2.5e+2\n3.4028235e38 -3.4028234e38 1.17549435e-38\n"
            "0.1000000000000000055511151231257827 1e-45 1e-46\n"},
    {"out of a float's range", kXyz + "1e39 -1e39 1e-50\n2 3 4\n5 6 7\n8 9 10\n"},
    {"nan in any case", kXyz + "nan 1 2\nNaN 3 4\nNAN 5 6\n7 8 9\n"},
    {"infinities and a leading plus (PCL's reader decides)",
     kXyz + "inf 1 2\n-inf 3 4\n+5 6 7\ninfinity -Infinity 1\n"},
    {"hexadecimal (PCL's reader decides)", kXyz + "0x1p3 1 2\n0x10 3 4\n5 6 7\n8 9 10\n"},
    {"CRLF line ends", kXyz + "1 2 3\r\n4 5 6\r\n7 8 9\r\n10 11 12\r\n"},
    {"tabs and runs of spaces", kXyz + "\t1\t 2  3 \n  4 5\t\t6\n7 8 9\t\n10 11 12"},
    {"blank lines (PCL's reader decides)", kXyz + "1 2 3\n\n4 5 6\n \t\n7 8 9\n10 11 12\n"},
    {"organised, two rows",
     header("x y z", "4 4 4", "F F F", "1 1 1", 4, 2) + "1 2 3\n4 5 6\n7 8 9\n10 11 12\n"},
    {"version 0.6 (PCL's reader decides)",
     header("x y z", "4 4 4", "F F F", "1 1 1", 2, 1, ".6") + "1 2 3\n4 5 6\n"},
    {"georeferenced doubles", header("x y z", "8 8 8", "F F F", "1 1 1", 2) +
                                  "500123.4567 6700987.6543 51.25\n500130.0001 6700990.9999 55\n"},
};

TEST(AsciiPcd, ReadsWhatPclsReaderReads) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = file("case.pcd");
    {
      // Opening truncates the previous case's text, and the inner block closes the stream so that
      // the whole text is in the file before either reader opens it.
      std::ofstream out(path, std::ios::binary);
      out << c.text;
    }
    const inv::Scan ours = inv::readScan(path);
    const inv::Scan pcl = inv::readPcdWithPcl(path);
    EXPECT_EQ(ours.format, pcl.format);
    EXPECT_EQ(ours.offset, pcl.offset);
    EXPECT_EQ(ours.cloud.is_dense, pcl.cloud.is_dense);
    EXPECT_EQ(ours.cloud.width, pcl.cloud.width);
    EXPECT_EQ(ours.cloud.height, pcl.cloud.height);
    ASSERT_EQ(ours.cloud.size(), pcl.cloud.size());
    for (std::size_t i = 0; i < ours.cloud.size(); ++i) {
      // Comparing bytes tells -0 from 0 and lets a NaN match a NaN of the same bits, which ==
      // would not do. Three floats leave out the fourth, padding float of data.
      EXPECT_EQ(std::memcmp(ours.cloud[i].data, pcl.cloud[i].data, 3 * sizeof(float)), 0)
          << "point " << i << ": " << ours.cloud[i] << " against " << pcl.cloud[i];
    }
  }
}

// A body of many lines crosses the reader's chunks: a line split between two chunks is one line.
TEST(AsciiPcd, LongBodyAcrossChunks) {
  const int n = 400000;
  std::string text = header("x y z intensity", "4 4 4 4", "F F F F", "1 1 1 1", n);
  for (int i = 0; i < n; ++i) {
    // Lines run from 20 to 26 bytes, so chunk borders fall at varying places within a line. For i
    // = 1234 the line is 257.234 0.1234 -12.5 214.
    char line[96];
    std::snprintf(line, sizeof line, "%d.%03d %.4f -%d.5 %d\n", i % 977, i % 1000, i * 1e-4, i % 13,
                  i % 255);
    text += line;
  }
  const std::string path = file("long.pcd");
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  const inv::Scan ours = inv::readScan(path);
  const inv::Scan pcl = inv::readPcdWithPcl(path);
  ASSERT_EQ(ours.cloud.size(), pcl.cloud.size());
  // Differences are counted so that a broken reader gives one failure rather than up to 400000.
  std::size_t differ = 0;
  for (std::size_t i = 0; i < ours.cloud.size(); ++i)
    differ += std::memcmp(ours.cloud[i].data, pcl.cloud[i].data, 3 * sizeof(float)) != 0;
  EXPECT_EQ(differ, 0u);
}

}  // namespace
