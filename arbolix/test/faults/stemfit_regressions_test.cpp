// Regression tests from the trunk library fuzzer's reproducers: clouds with non-finite points or
// with coordinates near the float range aborted the host inside PCL's search and FLANN.
#include <gtest/gtest.h>
#include <ros/time.h>

#include <arbolix/stemfit.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

// The two globals a host of libstemfit defines.
std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using CloudPtr = boost::shared_ptr<Cloud>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Two trunks of 10 points each, 5 m apart, with the given points spread in between.
CloudPtr twoTrunksWith(const std::vector<pcl::PointXYZ>& extra, bool dense) {
  CloudPtr cloud(new Cloud);
  for (int i = 0; i < 10; ++i) {
    // Neighbouring points of a trunk are at most 0.15 m apart and the trunks about 4.95 m, so a
    // 0.5 m tolerance joins each trunk and keeps the two separate.
    cloud->push_back(pcl::PointXYZ(0.05f * (i % 2), 0.05f * (i % 3), 0.1f * i));
    // Extras repeat in turn and take every index with i % 3 == 1; the list must not be empty, or
    // the modulo divides by zero.
    cloud->push_back(extra[i % extra.size()]);
    cloud->push_back(pcl::PointXYZ(5.0f + 0.05f * (i % 2), 0.05f * (i % 3), 0.1f * i));
  }
  // With true, PCL may skip its finite checks, although the cloud can hold NaN or infinity.
  cloud->is_dense = dense;
  return cloud;
}

struct Case {
  const char* what;
  std::vector<pcl::PointXYZ> extra;
};

// The last case passes a plain finite check, but squaring 3e38f overflows a float. Its three
// extras recur 4, 3 and 3 times, enough to reach the minimum cluster size of 3 if they were let
// in.
const Case kCases[] = {
    {"NaN points", {pcl::PointXYZ(kNaN, kNaN, kNaN), pcl::PointXYZ(1.0f, kNaN, 0.0f)}},
    {"infinite points", {pcl::PointXYZ(kInf, 0.0f, 0.0f), pcl::PointXYZ(0.0f, 0.0f, -kInf)}},
    {"coordinates near the float range",
     {pcl::PointXYZ(3e38f, 0.0f, 0.0f), pcl::PointXYZ(2.9e38f, 1.0f, 0.0f),
      pcl::PointXYZ(-3.4e38f, 0.0f, 3.4e38f)}},
};

TEST(StemfitBadPoints, TrunksAreFoundAndBadPointsJoinNoCluster) {
  for (const Case& c : kCases) {
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dense ? ", is_dense true" : ", is_dense false"));
      const CloudPtr cloud = twoTrunksWith(c.extra, dense);
      const std::vector<pcl::PointIndices> clusters = cluster_extraction(cloud, 0.5f, 3, 1000);
      ASSERT_EQ(clusters.size(), 2u);
      for (const auto& cluster : clusters) {
        EXPECT_EQ(cluster.indices.size(), 10u);
        // Indices must refer to the cloud as passed in, not to a filtered copy, for this remainder
        // to identify the extras.
        for (const int i : cluster.indices) EXPECT_NE(i % 3, 1) << "bad point " << i;
      }
      EXPECT_EQ(stemfit(cloud, 0.5f, 3, 1000).markers.size(), 2u);
      const Eigen::Quaternionf identity = Eigen::Quaternionf::Identity();
      EXPECT_EQ(stemfit(cloud, identity, 0.5f, 3, 1000, 1.0f, 2.0f, 0.0f).markers.size(), 2u);
    }
  }
}

TEST(StemfitBadPoints, CloudOfBadPointsOnlyGivesNoMarker) {
  CloudPtr cloud(new Cloud);
  cloud->push_back(pcl::PointXYZ(kNaN, 0.0f, 0.0f));
  cloud->push_back(pcl::PointXYZ(kInf, kInf, kInf));
  cloud->push_back(pcl::PointXYZ(3e38f, 3e38f, 3e38f));
  // A minimum size of 1 matters: with 3, these isolated points would give no cluster even if
  // accepted.
  EXPECT_TRUE(cluster_extraction(cloud, 0.5f, 1, 1000).empty());
  EXPECT_TRUE(stemfit(cloud, 0.5f, 1, 1000).markers.empty());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // No node is started here, and ros::Time::now() throws until the clock is initialised.
  ros::Time::init();
  return RUN_ALL_TESTS();
}
