// Tests of the trunk_inventory program as a user runs it: PCD encodings, the options, progress
// on standard error, and unreadable input (a clear error, a non-zero exit, no rows).
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TrunkInventoryCli : public ::testing::Test {
 protected:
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
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    const std::string command =
        "'" ARBOLIX_TRUNK_INVENTORY "' " + arguments + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  static std::string file(const std::string& name) { return dir_ + "/" + name; }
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
  ASSERT_EQ(ascii.out.rfind(kHeader, 0), 0u) << ascii.out;
  EXPECT_GE(std::count(ascii.out.begin(), ascii.out.end(), '\n'), 12);
  EXPECT_NE(ascii.out.find(",circle\n"), std::string::npos);
  // A small scan reports no progress.
  EXPECT_EQ(ascii.err, "");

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
  EXPECT_EQ(circle.out, run(quoted(ARBOLIX_PINE_PLOT_PCD)).out);

  const Outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: trunk_inventory"), std::string::npos);
}

TEST_F(TrunkInventoryCli, BadArgumentsExitWithUsageStatus) {
  const std::string scan = quoted(ARBOLIX_PINE_PLOT_PCD);
  for (const std::string& arguments :
       {std::string(""), "--diameter ellipse " + scan, "--band 2.2 1.0 " + scan,
        "--band 1.0 " + scan, "--band 1.0 high " + scan, "--min-points 0 " + scan,
        "--min-points 2.5 " + scan, "--cluster-tolerance -1 " + scan, "--frobnicate " + scan,
        scan + " " + scan}) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(arguments);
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
    std::ofstream no_xyz(file("intensity.pcd"));
    no_xyz << "VERSION 0.7\nFIELDS intensity\nSIZE 4\nTYPE F\nCOUNT 1\nWIDTH 2\nHEIGHT 1\n"
              "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n1\n2\n";
  }
  {
    // A header that promises more points than the file holds.
    std::ofstream short_file(file("short.pcd"));
    short_file << "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1000\n"
                  "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 1000\nDATA binary\n";
  }
  {
    // Coordinates as doubles, which PCL would leave unread.
    std::ofstream doubles(file("doubles.pcd"));
    doubles << "VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1\n"
               "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 1\nDATA ascii\n1.5 2.5 3.5\n";
  }
  for (const std::string& path : {file("missing.pcd"), file("notes.pcd"), file("intensity.pcd"),
                                  file("short.pcd"), file("doubles.pcd"), dir_}) {
    SCOPED_TRACE(path);
    const Outcome r = run(quoted(path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("trunk_inventory: " + path + ": "), std::string::npos) << r.err;
  }
}

TEST_F(TrunkInventoryCli, LargeScansReportProgressOnStandardError) {
  // The pine plot with a sparse cloud of a million returns high above it.
  Cloud large = scan_;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  while (large.size() < 1000000) {
    large.push_back(pcl::PointXYZ(10 * unit(rng), 10 * unit(rng), 80 + 10 * unit(rng)));
  }
  ASSERT_EQ(pcl::io::savePCDFileBinary(file("large.pcd"), large), 0);
  const Outcome small = run(quoted(ARBOLIX_PINE_PLOT_PCD));
  const Outcome r = run(quoted(file("large.pcd")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, small.out);
  EXPECT_NE(r.err.find("trunk_inventory: reading 1000000 points"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" trunks\n"), std::string::npos) << r.err;
  const Outcome quiet = run("--quiet " + quoted(file("large.pcd")));
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, small.out);
}

}  // namespace
