// The PCD reader of the trunk inventory against PCL's own reader: the same points, bit for bit,
// the same offset and format, over ASCII layouts and number spellings that PCL's reader and
// strtod agree or disagree on (those it leaves to PCL's reader included) and binary layouts.
#include "scan_reader.h"

#include <gtest/gtest.h>
#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace {

namespace inv = arbolix::inventory;

// The directory is made by the first call and shared by the rest of the run, so a later file of
// the same name overwrites the earlier one. mkdtemp writes the chosen name into its argument,
// hence the writable array; if it fails, the files go straight into /tmp.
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
  // The integer division for WIDTH needs a height that divides points: 4 points in 2 rows give
  // WIDTH 2, but 5 would give 2 as well and contradict POINTS. The version goes in as spelled, so
  // ".6" yields "VERSION .6".
  return "# .PCD v" + version + " - Point Cloud Data file format\nVERSION " + version +
         "\nFIELDS " + fields + "\nSIZE " + size + "\nTYPE " + type + "\nCOUNT " + count +
         "\nWIDTH " + std::to_string(points / height) + "\nHEIGHT " + std::to_string(height) +
         "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(points) + "\nDATA ascii\n";
}

// Promises four points, so a body appended to it needs four lines of data. It must stay above
// kCases, whose initialisers copy it: within one source file such objects are initialised in order
// of definition.
const std::string kXyz = header("x y z", "4 4 4", "F F F", "1 1 1", 4);

struct Case {
  const char* what;
  std::string text;
};

// Columns are counted by COUNT, not by field. In the case with other fields a line has
// 1+2+1+1+1+3+1 = 10 numbers, and "7 0 0 2.5 4.2e-39 1.25 9 9 9 -3" is the point x 1.25, y 2.5, z
// -3. Some values sit where the width of a type shows: 16777217 is 2^24 + 1, exact in a double but
// 16777216 in a float; 1e-45 rounds to the smallest subnormal float and 1e-46 to zero.
const Case kCases[] = {
    {"plain floats", kXyz + "1.5 -2.25 3\n0.001 1000.5 -7.125\n4 5 6\n-0 0 .5\n"},
    {"doubles", header("x y z", "8 8 8", "F F F", "1 1 1", 3) +
                    "0.1 0.2 0.3\n1234.56789012345 -0.000001 5e-320\n-1e-300 7 8\n"},
    {"a double far beyond a float's range (refused by both)",
     header("x y z", "8 8 8", "F F F", "1 1 1", 2) + "0.1 0.2 0.3\n1e300 -1e-300 7\n"},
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

// Both readers end in the same checks of the points read: a scan whose values one reader refuses
// (a span beyond a float cloud's reach, say) the other refuses with the same words.
void expectSameAsPcl(const std::string& path) {
  // An empty refusal stands for a scan that was read. An exception other than ScanError is not
  // caught here and fails the calling test.
  inv::Scan ours, pcl;
  std::string our_refusal, pcl_refusal;
  try {
    ours = inv::readScan(path);
  } catch (const inv::ScanError& e) {
    our_refusal = e.what();
  }
  try {
    pcl = inv::readPcdWithPcl(path);
  } catch (const inv::ScanError& e) {
    pcl_refusal = e.what();
  }
  // Also catches one reader refusing what the other reads, as a message then meets an empty
  // string. Past this line both have refused or both have read. A failed ASSERT leaves only this
  // function, so the caller's loop goes on to its next case.
  ASSERT_EQ(our_refusal, pcl_refusal);
  if (!our_refusal.empty()) {
    return;
  }
  EXPECT_EQ(ours.format, pcl.format);
  // This equality takes -0 and +0 as the same; the test of float points compares the offsets'
  // bytes as well.
  EXPECT_EQ(ours.offset, pcl.offset);
  EXPECT_EQ(ours.cloud.is_dense, pcl.cloud.is_dense);
  EXPECT_EQ(ours.cloud.width, pcl.cloud.width);
  EXPECT_EQ(ours.cloud.height, pcl.cloud.height);
  // Must stop here on a mismatch, since the loop indexes both clouds with the same i.
  ASSERT_EQ(ours.cloud.size(), pcl.cloud.size());
  for (std::size_t i = 0; i < ours.cloud.size(); ++i) {
    // Comparing bytes lets a NaN equal the same NaN and tells -0 from +0, neither of which ==
    // would do. Only three floats are compared because the fourth in data is padding.
    EXPECT_EQ(std::memcmp(ours.cloud[i].data, pcl.cloud[i].data, 3 * sizeof(float)), 0)
        << "point " << i << ": " << ours.cloud[i] << " against " << pcl.cloud[i];
  }
}

TEST(AsciiPcd, ReadsWhatPclsReaderReads) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = file("case.pcd");
    {
      // Binary mode keeps the CRLF case's bytes as they are, and the enclosing block closes the
      // file, so that everything is flushed before the readers open it.
      std::ofstream out(path, std::ios::binary);
      out << c.text;
    }
    expectSameAsPcl(path);
  }
}

// A binary cloud of the given fields (name, PCL datatype, offset) with point_step bytes per
// point, height rows; point i's value of field f is a number of its own.
pcl::PCLPointCloud2 binaryCloud(const std::vector<std::tuple<std::string, int, int>>& fields,
                                std::uint32_t point_step, std::uint32_t points,
                                std::uint32_t height) {
  pcl::PCLPointCloud2 c;
  for (const auto& [name, type, offset] : fields) {
    pcl::PCLPointField f;
    f.name = name;
    f.datatype = static_cast<std::uint8_t>(type);
    f.offset = static_cast<std::uint32_t>(offset);
    f.count = 1;
    c.fields.push_back(f);
  }
  c.height = height;
  // As in header(), height must divide points: 1200 points in 3 rows are 400 wide.
  c.width = points / height;
  c.point_step = point_step;
  c.row_step = c.width * point_step;
  c.data.assign(static_cast<std::size_t>(points) * point_step, 0);
  for (std::uint32_t i = 0; i < points; ++i) {
    for (std::size_t k = 0; k < c.fields.size(); ++k) {
      std::uint8_t* at = &c.data[i * point_step + c.fields[k].offset];
      // Point 2 has 0.002 in field 0, 1000 - 0.002 + 500000.25 = 501000.248 in field 1 and
      // 2000.002 in field 2. Near 501000 floats are 1/32 apart, so a float field stores 501000.25
      // where a double keeps the millimetres.
      const double v = 1000.0 * k + 0.001 * i * (k % 2 ? -1 : 1) + 500000.25 * (k == 1);
      // Values are copied bytewise because a field need not be aligned: with a step of 28, the
      // double at offset 8 starts at byte 36 in point 1. Types other than the two float ones get a
      // single byte, i modulo 256.
      if (c.fields[k].datatype == pcl::PCLPointField::FLOAT64) {
        std::memcpy(at, &v, 8);
      } else if (c.fields[k].datatype == pcl::PCLPointField::FLOAT32) {
        const float f = static_cast<float>(v);
        std::memcpy(at, &f, 4);
      } else {
        *at = static_cast<std::uint8_t>(i);
      }
    }
  }
  return c;
}

TEST(BinaryPcd, ReadsWhatPclsReaderReads) {
  const int f4 = pcl::PCLPointField::FLOAT32, f8 = pcl::PCLPointField::FLOAT64,
            u1 = pcl::PCLPointField::UINT8;
  // The shuffled layout leaves gaps at bytes 1-3, 16-19 and 24-27 of its 28, and the organised one
  // 4 bytes after z, so a reader must go by offsets and step rather than by the sum of the field
  // sizes.
  const struct {
    const char* what;
    pcl::PCLPointCloud2 cloud;
  } cases[] = {
      {"floats", binaryCloud({{"x", f4, 0}, {"y", f4, 4}, {"z", f4, 8}}, 12, 1000, 1)},
      {"doubles", binaryCloud({{"x", f8, 0}, {"y", f8, 8}, {"z", f8, 16}}, 24, 1000, 1)},
      {"mixed, shuffled, other fields and padding",
       binaryCloud({{"intensity", u1, 0}, {"z", f4, 4}, {"y", f8, 8}, {"x", f4, 20}}, 28, 999, 1)},
      {"organised", binaryCloud({{"x", f4, 0}, {"y", f4, 4}, {"z", f4, 8}}, 16, 1200, 3)},
  };
  pcl::PCDWriter writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file("binary.pcd");
    ASSERT_EQ(writer.writeBinary(path, c.cloud), 0);
    expectSameAsPcl(path);
  }
}

// Float layouts whose points are copied in the pass that finds the bounds (near the origin, all
// finite) or converted in a second pass (a shifted axis, non-finite points), and zeros of
// either sign at a bound, whose sign the offset and the shifted points keep.
TEST(BinaryPcd, FloatPointsCopiedOrConvertedAsPclsReaderReads) {
  using Value = float (*)(std::uint32_t i, int axis);
  const struct {
    const char* what;
    Value value;
  } cases[] = {
      {"near the origin", [](std::uint32_t i, int k) { return 0.37f * i - 200.0f * k; }},
      {"near the origin, a NaN and an infinite point",
       [](std::uint32_t i, int k) {
         // Point 7 is NaN on all three axes, point 500 infinite on z alone.
         return i == 7
                    ? std::numeric_limits<float>::quiet_NaN()
                    : (i == 500 && k == 2 ? std::numeric_limits<float>::infinity() : 0.5f * i + k);
       }},
      {"-0 first at the lowest bound of a shifted axis",
       [](std::uint32_t i, int k) {
         // Points 3 and 9 tie for the lowest x, as -0 < +0 is false; the other x values start at
         // 2000. Which zero becomes the bound therefore depends on how the reader treats ties.
         return k == 0 ? (i == 3 ? -0.0f : (i == 9 ? 0.0f : 2000.0f + i)) : 1.0f * i;
       }},
      {"+0 first, -0 after it, at the lowest bound of a shifted axis",
       [](std::uint32_t i, int k) {
         // The first zero on y is +0 at point 3, then -0 follows at points 4, 9, 14 and so on. On
         // x and z, point 0 is -0 too, from -0.25f * 0, and there it is the highest value.
         return k == 1 ? (i == 3 ? 0.0f : (i % 5 == 4 ? -0.0f : 1500.0f + i)) : -0.25f * i;
       }},
      {"-0 points on an axis near the origin",
       [](std::uint32_t i, int k) { return k == 2 && i % 3 == 0 ? -0.0f : 0.125f * i; }},
      {"every point non-finite but one",
       [](std::uint32_t i, int k) {
         // Only point 42, which is (0, 1, 2), is finite. The others have NaN in y beside a valid 2
         // in x and z, so all three axes must be looked at before a point counts towards the
         // bounds.
         return i == 42 ? 1.0f * k : (k == 1 ? std::numeric_limits<float>::quiet_NaN() : 2.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the layout is used from here; the loop below overwrites all the coordinates.
    pcl::PCLPointCloud2 cloud = binaryCloud({{"x", pcl::PCLPointField::FLOAT32, 0},
                                             {"y", pcl::PCLPointField::FLOAT32, 4},
                                             {"z", pcl::PCLPointField::FLOAT32, 8}},
                                            16, 1000, 1);
    for (std::uint32_t i = 0; i < 1000; ++i) {
      for (int k = 0; k < 3; ++k) {
        const float v = c.value(i, k);
        std::memcpy(&cloud.data[i * 16 + 4 * k], &v, 4);
      }
    }
    const std::string path = file("binary_floats.pcd");
    ASSERT_EQ(pcl::PCDWriter().writeBinary(path, cloud), 0);
    expectSameAsPcl(path);
    // Read again because expectSameAsPcl keeps its scans to itself. A case added here must be one
    // that both readers accept, as a ScanError would escape at this point.
    const inv::Scan ours = inv::readScan(path);
    const inv::Scan pcl = inv::readPcdWithPcl(path);
    EXPECT_EQ(std::memcmp(ours.offset.data(), pcl.offset.data(), 3 * sizeof(double)), 0)
        << ours.offset.transpose() << " against " << pcl.offset.transpose();
  }
}

// A body of many lines crosses the reader's chunks: a line split between two chunks is one line.
TEST(AsciiPcd, LongBodyAcrossChunks) {
  const int n = 400000;
  std::string text = header("x y z intensity", "4 4 4 4", "F F F F", "1 1 1 1", n);
  for (int i = 0; i < n; ++i) {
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
  // Counted and checked once, so a misread body gives one failure with a total instead of up to
  // 400000 messages.
  std::size_t differ = 0;
  for (std::size_t i = 0; i < ours.cloud.size(); ++i)
    differ += std::memcmp(ours.cloud[i].data, pcl.cloud[i].data, 3 * sizeof(float)) != 0;
  EXPECT_EQ(differ, 0u);
}

}  // namespace
