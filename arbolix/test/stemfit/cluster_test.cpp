// Unit tests of the clustering and the cluster clouds: separated groups, size limits, the
// fields of the clouds that get_pointClouds and createPointCloud build.
#include <arbolix/stemfit.h>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// Two groups 1 m apart along x: `first` points spaced 0.01 m from x = 0, `second` from x = 1.
boost::shared_ptr<Cloud> twoGroups(int first, int second) {
  auto cloud = boost::make_shared<Cloud>();
  for (int i = 0; i < first; ++i) {
    cloud->push_back(pcl::PointXYZ(0.01f * i, 0, 0));
  }
  for (int i = 0; i < second; ++i) {
    // The z of 0.5 marks this group, so a test can tell from a point's z which group it came from.
    // It also widens the gap: with five points in the first group, the nearest pair is (0.04, 0,
    // 0) and (1, 0, 0.5), about 1.08 m apart.
    cloud->push_back(pcl::PointXYZ(1.0f + 0.01f * i, 0, 0.5f));
  }
  return cloud;
}

TEST(ClusterExtraction, TwoSeparatedGroupsGiveTwoClusterClouds) {
  const auto cloud = twoGroups(5, 8);
  // A tolerance of 0.1 spans the 0.01 m steps inside a group but not the gap between the groups,
  // and a minimum size of 1 filters nothing out.
  const std::vector<pcl::PointIndices> clusters = cluster_extraction(cloud, 0.1f, 1, 1000);
  ASSERT_EQ(clusters.size(), 2u);
  const std::vector<Cloud> clouds = get_pointClouds(clusters, cloud);
  ASSERT_EQ(clouds.size(), 2u);
  std::size_t total = 0;
  for (std::size_t c = 0; c < clouds.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(clouds[c].height, 1u);
    EXPECT_EQ(clouds[c].width, clouds[c].size());
    // A new pcl::PointCloud starts with is_dense true, so false here has to be set by
    // get_pointClouds, even though these points are all finite.
    EXPECT_FALSE(clouds[c].is_dense);
    EXPECT_TRUE(clouds[c].header.frame_id.empty());
    ASSERT_EQ(clouds[c].size(), clusters[c].indices.size());
    for (std::size_t k = 0; k < clouds[c].size(); ++k) {
      EXPECT_EQ(clouds[c][k].x, (*cloud)[clusters[c].indices[k]].x);
      EXPECT_EQ(clouds[c][k].z, (*cloud)[clusters[c].indices[k]].z);
    }
    total += clouds[c].size();
  }
  EXPECT_EQ(total, cloud->size());
  // The larger group comes first.
  EXPECT_EQ(clouds[0].size(), 8u);
  // The group with z = 0.5 was appended last, so finding it at the front shows an order by size,
  // not by point index.
  EXPECT_EQ(clouds[0][0].z, 0.5f);
}

TEST(ClusterExtraction, GroupsOutsideTheSizeLimitsAreLeftOut) {
  const auto cloud = twoGroups(5, 8);
  struct Limits {
    int min_size, max_size;
    std::vector<std::size_t> sizes;
  };
  // The groups hold 5 and 8 points: a minimum of 6 drops the first, a maximum of 7 drops the
  // second, and a minimum of 9 leaves an empty result.
  for (const Limits& l :
       std::vector<Limits>{{1, 1000, {8, 5}}, {6, 1000, {8}}, {1, 7, {5}}, {9, 1000, {}}}) {
    SCOPED_TRACE(::testing::Message() << l.min_size << ".." << l.max_size);
    std::vector<std::size_t> sizes;
    for (const auto& c : cluster_extraction(cloud, 0.1f, l.min_size, l.max_size)) {
      sizes.push_back(c.indices.size());
    }
    EXPECT_EQ(sizes, l.sizes);
  }
}

TEST(ClusterExtraction, ToleranceJoinsGroupsWithinReach) {
  const auto cloud = twoGroups(5, 8);
  // 1.2 exceeds the gap of about 1.08 m, so one link between the nearest points merges all 13 into
  // a single cluster.
  EXPECT_EQ(cluster_extraction(cloud, 1.2f, 1, 1000).size(), 1u);
  EXPECT_TRUE(cluster_extraction(boost::make_shared<Cloud>(), 0.1f, 1, 1000).empty());
}

TEST(ClusterExtraction, NonFinitePointsAreLeftOut) {
  // Beams without an echo: non-finite points before, between and after the groups, in clouds
  // flagged either way.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto clean = twoGroups(5, 8);
  for (const bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "flagged dense" : "not dense");
    auto cloud = boost::make_shared<Cloud>();
    cloud->push_back(pcl::PointXYZ(nan, 0, 0));
    for (std::size_t i = 0; i < clean->size(); ++i) {
      cloud->push_back((*clean)[i]);
      // Points 5 to 12 of the clean cloud are the second group, so this lands inside it, after its
      // second point. That group must still come out whole, with its indices skipping the inserted
      // point.
      if (i == 6) {
        cloud->push_back(pcl::PointXYZ(1, inf, 0));
      }
    }
    cloud->push_back(pcl::PointXYZ(0, 0, -inf));
    // Set after filling, to claim density even where it is untrue. Both passes expect the same
    // clusters, so the clustering must test the coordinates and not rely on the flag.
    cloud->is_dense = dense;

    const std::vector<pcl::PointIndices> clusters = cluster_extraction(cloud, 0.1f, 1, 1000);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].indices.size(), 8u);
    EXPECT_EQ(clusters[1].indices.size(), 5u);
    for (const auto& c : clusters) {
      for (const auto index : c.indices) {
        EXPECT_TRUE(std::isfinite((*cloud)[index].y)) << "index " << index;
      }
    }
    // A 1 by 1 cloud whose single point is NaN must give no cluster at all, although the minimum
    // size is 1.
    EXPECT_TRUE(cluster_extraction(boost::make_shared<Cloud>(1, 1, pcl::PointXYZ(nan, nan, nan)),
                                   0.1f, 1, 1000)
                    .empty());
  }
}

TEST(GetPointClouds, NoClustersGiveNoClouds) {
  EXPECT_TRUE(get_pointClouds({}, twoGroups(2, 2)).empty());
}

TEST(CreatePointCloud, CopiesCoordinatesAndShapeOnly) {
  Cloud old;
  old.points = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  // data[3] is the padding float behind x, y and z, which the PointXYZ constructor sets to 1. The
  // planted 7 would show up in the copy if whole points were copied instead of the three
  // coordinates.
  old.points[1].data[3] = 7.0f;
  // Assigning points directly leaves width and height untouched, so they are set by hand, and 2 by
  // 2 must match the four points.
  old.width = 2;
  old.height = 2;
  old.is_dense = false;
  old.header.frame_id = "scanner";
  old.header.seq = 4;
  old.sensor_origin_ = Eigen::Vector4f(1, 2, 3, 1);

  const Cloud copy = createPointCloud(old);
  ASSERT_EQ(copy.size(), old.size());
  for (std::size_t i = 0; i < old.size(); ++i) {
    EXPECT_EQ(copy[i].x, old[i].x);
    EXPECT_EQ(copy[i].y, old[i].y);
    EXPECT_EQ(copy[i].z, old[i].z);
    EXPECT_EQ(copy[i].data[3], 1.0f);
  }
  EXPECT_EQ(copy.width, 2u);
  EXPECT_EQ(copy.height, 2u);
  // The source says false, so true here is the default of a fresh cloud, as are the empty frame,
  // the zero sequence number and the zero sensor origin below.
  EXPECT_TRUE(copy.is_dense);
  EXPECT_TRUE(copy.header.frame_id.empty());
  EXPECT_EQ(copy.header.seq, 0u);
  EXPECT_EQ(copy.sensor_origin_, Eigen::Vector4f::Zero());
}

}  // namespace
