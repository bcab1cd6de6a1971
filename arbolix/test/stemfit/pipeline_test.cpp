// Unit tests of the trunk extraction pipeline: marker ids against the host's store (get_id and
// through stemfit), the cylinder marker's fields, both entry points, delete_objects, and a
// synthetic forest whose trunks must come back where they stand.
#include <arbolix/stemfit.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "synthetic_forest.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using Store = std::vector<visualization_msgs::MarkerArray>;

// A stored array whose markers carry the ids first, first + 1, ... (count of them).
visualization_msgs::MarkerArray block(int first, int count) {
  // Sized before the ids are written, so a count of 0 gives an array without markers. The highest
  // id built here is first + count - 1: block(INT_MAX - 1, 2) ends exactly at INT_MAX and does not
  // overflow.
  visualization_msgs::MarkerArray a;
  a.markers.resize(count);
  for (int i = 0; i < count; ++i) {
    a.markers[i].id = first + i;
  }
  return a;
}

// The search as a scan that tests one candidate after another against the stored arrays in
// store order, in 64-bit arithmetic, with arrays without markers passed over and the search
// given up when a block would carry the candidate past the int range.
int scanForFreeId(const Store& arr, int arr_size) {
  // id is the candidate, tmp_size the length of the free run that ends at it. free_id stays 0
  // until a run is long enough, so leaving the loop at INT_MAX returns 0, the same answer as a
  // search given up.
  std::int64_t tmp_size = 0, free_id = 0, id = 0;
  while (id != INT_MAX) {
    bool found = false;
    for (const auto& stored : arr) {
      // A candidate counts as taken only when it equals the first id of a stored array; ids
      // further inside an array are not compared. Testing for emptiness first keeps markers[0]
      // from being read in an array without markers.
      if (!stored.markers.empty() && stored.markers[0].id == id) {
        // Moves to one past the block, and the ++id at the end of the loop steps once more. A
        // block 0..2 takes id from 0 to 3 and then to 4, so 3 is never tested as a candidate.
        id += static_cast<std::int64_t>(stored.markers.size());
        if (id >= INT_MAX) {
          return 0;
        }
        tmp_size = 0;
        found = true;
        break;
      }
    }
    if (!found) {
      ++tmp_size;
    }
    // Also reached right after a match, with tmp_size 0, where it holds only when zero or fewer
    // ids are wanted.
    if (tmp_size >= arr_size) {
      // Turns the end of the run into its start: after the block 0..2 with two ids wanted, the run
      // is 4, 5, so 5 + 1 - 2 gives 4. With -1 wanted and a free candidate 0 the result is 0 + 1 +
      // 1 = 2.
      free_id = id + 1 - arr_size;
      break;
    }
    ++id;
  }
  // A negative arr_size adds to id, so the result can exceed the int range even though id itself
  // stays below INT_MAX; the check comes before the narrowing cast.
  return free_id > INT_MAX ? 0 : static_cast<int>(free_id);
}

TEST(GetId, RunsOfFreeIdsAgainstTheStore) {
  struct Case {
    const char* name;
    Store store;
    int wanted;
    int expected;
  };
  // The limit cases follow from where a run ends. After block(0, 1) the next candidate is 2; a run
  // of INT_MAX - 3 ids ends at INT_MAX - 2 and fits, while one of INT_MAX - 1 would end at
  // INT_MAX, which is never tested, so the answer is 0. In the last case the free ids 0..INT_MAX -
  // 2 are one short of the INT_MAX wanted before the block is met.
  const std::vector<Case> cases = {
      {"empty store", {}, 3, 0},
      {"after the block 0..2 the id 3 is skipped", {block(0, 3)}, 2, 4},
      {"blocks 0..2 and 4..5", {block(0, 3), block(4, 2)}, 1, 7},
      {"a run before the block at 5", {block(5, 3)}, 3, 0},
      {"the block at 5 moves the next candidate to 9", {block(5, 3)}, 6, 9},
      {"only first ids count: 1 inside the block 0..2 is not seen",
       {block(1, 1), block(0, 3)},
       1,
       4},
      {"the first match in store order wins", {block(0, 5), block(0, 1)}, 1, 6},
      {"a block starting just past a matched one is not seen", {block(0, 3), block(3, 2)}, 1, 4},
      {"an array without markers holds no ids",
       {visualization_msgs::MarkerArray(), block(0, 3)},
       2,
       4},
      {"only arrays without markers", {visualization_msgs::MarkerArray()}, 1, 0},
      {"a long run reaches far past a block", {block(0, 1)}, INT_MAX - 3, 2},
      {"a run that does not fit below the int limit", {block(0, 1)}, INT_MAX - 1, 0},
      {"a block that would carry the candidate past the int limit",
       {block(INT_MAX - 1, 2)},
       INT_MAX,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_id(c.store, c.wanted), c.expected);
  }
}

TEST(GetId, AgreesWithACandidateByCandidateScan) {
  const std::uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  // Small ranges make blocks meet and overlap often. First ids of -2 and -1 lie below the first
  // candidate and never match, a count of 0 gives arrays without markers, and wanted covers 0 and
  // -1 as well as real runs.
  std::uniform_int_distribution<int> arrays(0, 6), first(-2, 24), count(0, 5), wanted(-1, 9);
  for (int round = 0; round < 3000; ++round) {
    Store store;
    for (int n = arrays(rng); n > 0; --n) {
      store.push_back(block(first(rng), count(rng)));
    }
    const int w = wanted(rng);
    ASSERT_EQ(get_id(store, w), scanForFreeId(store, w))
        << "seed " << seed << ", round " << round << ", " << store.size() << " arrays, " << w
        << " ids wanted";
  }
}

// Three upright posts of points far apart: three clusters, largest first.
boost::shared_ptr<Cloud> threePosts() {
  // The posts get 30, 25 and 20 points, so no two clusters tie in size and their order is settled.
  // Neighbouring points of a post are under 0.09 apart and the posts stand 3 apart, so the
  // tolerance of 0.3 used below joins each post and never two of them.
  auto cloud = boost::make_shared<Cloud>();
  const float posts[3][2] = {{0, 0}, {3, 0}, {0, 3}};
  int count = 30;
  for (const auto& post : posts) {
    for (int i = 0; i < count; ++i) {
      const float a = 0.7f * i;
      cloud->push_back(
          pcl::PointXYZ(post[0] + 0.1f * std::cos(a), post[1] + 0.1f * std::sin(a), 0.05f * i));
    }
    count -= 5;
  }
  return cloud;
}

// The library reads its store, marker frame and clock from globals, so each test starts from an
// empty store, the frame "map" and time 1000. Tests that change these need no cleanup of their
// own, and clearing the store again afterwards keeps stored ids out of the other suites in the
// program.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mesharr.clear();
    reconstruction_frame = "map";
    ros::Time::setNow(ros::Time(1000, 0));
  }
  void TearDown() override { mesharr.clear(); }

  static std::vector<int> ids(const visualization_msgs::MarkerArray& a) {
    std::vector<int> out;
    for (const auto& m : a.markers) {
      out.push_back(m.id);
    }
    return out;
  }
  static boost::shared_ptr<Cloud> posts(int n) {
    auto cloud = threePosts();
    // Points were added post by post, so cutting the tail removes whole posts: 75 points for
    // three, 55 for two, 30 for one. Resizing the points directly does not touch the cloud's
    // width, hence the next line.
    cloud->points.resize(30 + 25 + 20 - (n < 3 ? 20 : 0) - (n < 2 ? 25 : 0));
    cloud->width = cloud->points.size();
    return cloud;
  }
};

TEST_F(PipelineTest, MarkerIdsFollowTheStore) {
  struct Case {
    const char* name;
    Store store;
    int clusters;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"empty store", {}, 3, {0, 1, 2}},
      {"one array 0..2", {block(0, 3)}, 2, {4, 5}},
      {"arrays 0..2 and 4..5", {block(0, 3), block(4, 2)}, 1, {7}},
      {"an array without markers is passed over",
       {visualization_msgs::MarkerArray(), block(0, 3)},
       2,
       {4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mesharr = c.store;
    const visualization_msgs::MarkerArray out = stemfit(posts(c.clusters), 0.3f, 5, 1000);
    EXPECT_EQ(ids(out), c.expected);
    // stemfit reads the store but does not add its result; appending the returned array is the
    // host's task.
    EXPECT_EQ(mesharr.size(), c.store.size());
  }
}

TEST_F(PipelineTest, EveryMarkerFieldOfATrunk) {
  reconstruction_frame = "odom";
  ros::Time::setNow(ros::Time(42, 7));
  const auto cloud = posts(1);
  const visualization_msgs::MarkerArray out = stemfit(cloud, 0.3f, 5, 1000);
  ASSERT_EQ(out.markers.size(), 1u);
  const visualization_msgs::Marker& m = out.markers[0];
  // With a single post the cluster holds the whole cloud, so fitting the cloud directly gives the
  // values the marker must carry. The comparisons are exact because widening float to double loses
  // nothing.
  const parameters p = getParameters(*cloud);

  EXPECT_EQ(m.header.seq, 1u);
  EXPECT_EQ(m.header.stamp, ros::Time(42, 7));
  EXPECT_EQ(m.header.frame_id, "odom");
  EXPECT_EQ(m.ns, "shapes");
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.type, 3);
  EXPECT_EQ(m.action, 0);
  EXPECT_EQ(m.pose.position.x, static_cast<double>(p.centroid.x));
  EXPECT_EQ(m.pose.position.y, static_cast<double>(p.centroid.y));
  EXPECT_EQ(m.pose.position.z, static_cast<double>(p.centroid.z));
  EXPECT_EQ(m.pose.orientation.x, static_cast<double>(p.q.x()));
  EXPECT_EQ(m.pose.orientation.y, static_cast<double>(p.q.y()));
  EXPECT_EQ(m.pose.orientation.z, static_cast<double>(p.q.z()));
  EXPECT_EQ(m.pose.orientation.w, static_cast<double>(p.q.w()));
  EXPECT_EQ(m.scale.x, static_cast<double>(p.d));
  EXPECT_EQ(m.scale.y, static_cast<double>(p.d));
  EXPECT_EQ(m.scale.z, static_cast<double>(p.h));
  // The absolute sizes come from the fixture: a radius of 0.1 gives a width near 0.2, and 30
  // points at steps of 0.05 span 29 * 0.05 = 1.45.
  EXPECT_NEAR(m.scale.x, 0.2, 0.01);
  EXPECT_NEAR(m.scale.z, 1.45, 1e-6);
  EXPECT_EQ(m.color.r, 1.0f);
  EXPECT_EQ(m.color.g, 1.0f);
  EXPECT_EQ(m.color.b, 1.0f);
  EXPECT_EQ(m.color.a, 1.0f);
  // By the convention of the marker message a zero lifetime never expires, so a trunk stays
  // displayed until it is deleted or replaced.
  EXPECT_EQ(m.lifetime, ros::Duration(0));
  ASSERT_EQ(m.points.size(), 1u);
  EXPECT_EQ(m.points[0].x, 0.0);
  EXPECT_EQ(m.points[0].y, 0.0);
  EXPECT_EQ(m.points[0].z, 0.0);
  EXPECT_FALSE(m.frame_locked);
  EXPECT_TRUE(m.colors.empty());
  EXPECT_TRUE(m.text.empty());
  EXPECT_TRUE(m.mesh_resource.empty());
  EXPECT_FALSE(m.mesh_use_embedded_materials);

  // The frame is read when each marker is built.
  reconstruction_frame = "base_link";
  EXPECT_EQ(stemfit(cloud, 0.3f, 5, 1000).markers.at(0).header.frame_id, "base_link");
}

TEST_F(PipelineTest, MakeCylinderWidensWithoutNormalising) {
  // Eigen's constructor takes w first. The norm is about 2.03, so any normalising inside
  // make_cylinder would change all four components.
  const Eigen::Quaternionf q(2.0f, 0.1f, 0.2f, 0.3f);
  const visualization_msgs::Marker m =
      make_cylinder(0.3f, 1.7f, pcl::PointXYZ(1.1f, -2.2f, 3.3f), 9, 2, q, ros::Time(5, 6));
  EXPECT_EQ(m.id, 9);
  EXPECT_EQ(m.action, 2);
  EXPECT_EQ(m.header.stamp, ros::Time(5, 6));
  EXPECT_EQ(m.pose.position.x, static_cast<double>(1.1f));
  EXPECT_EQ(m.pose.position.y, static_cast<double>(-2.2f));
  EXPECT_EQ(m.pose.position.z, static_cast<double>(3.3f));
  EXPECT_EQ(m.pose.orientation.w, 2.0);
  EXPECT_EQ(m.pose.orientation.x, static_cast<double>(0.1f));
  EXPECT_EQ(m.pose.orientation.y, static_cast<double>(0.2f));
  EXPECT_EQ(m.pose.orientation.z, static_cast<double>(0.3f));
  EXPECT_EQ(m.scale.x, static_cast<double>(0.3f));
  EXPECT_EQ(m.scale.y, static_cast<double>(0.3f));
  EXPECT_EQ(m.scale.z, static_cast<double>(1.7f));
}

TEST_F(PipelineTest, CloudsWithoutTrunksGiveEmptyArrays) {
  // A filled store makes a stray write visible: the checks at the end compare both its length and
  // its ids.
  mesharr = {block(0, 3)};
  const Store before = mesharr;
  EXPECT_TRUE(stemfit(boost::make_shared<Cloud>(), 0.3f, 5, 1000).markers.empty());
  EXPECT_TRUE(stemfit(boost::shared_ptr<Cloud>(), 0.3f, 5, 1000).markers.empty());
  EXPECT_TRUE(
      stemfit(boost::make_shared<Cloud>(), Eigen::Quaternionf::Identity(), 0.3f, 5, 1000, 1, 2, 3)
          .markers.empty());
  // Points, but every cluster is below min_size.
  EXPECT_TRUE(stemfit(posts(3), 0.3f, 31, 1000).markers.empty());
  // Or above max_size: only the two smaller posts remain.
  EXPECT_EQ(stemfit(posts(3), 0.3f, 5, 25).markers.size(), 2u);
  ASSERT_EQ(mesharr.size(), before.size());
  EXPECT_EQ(ids(mesharr[0]), ids(before[0]));
}

TEST_F(PipelineTest, NonFinitePointsChangeNoTrunk) {
  const auto clean = posts(3);
  const visualization_msgs::MarkerArray expected = stemfit(clean, 0.3f, 5, 1000);
  auto scan = boost::make_shared<Cloud>();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN point goes before each real one, so point i of the clean cloud sits at 2i + 1 in the
  // scan. Cluster indices that belong to a filtered cloud but were applied to the scan would pick
  // wrong points.
  for (const auto& p : clean->points) {
    scan->push_back(pcl::PointXYZ(nan, nan, nan));
    scan->push_back(p);
  }
  scan->is_dense = false;
  // Whole messages can be compared, stamps and ids included, because the clock is fixed and
  // stemfit leaves the store unchanged between the calls.
  EXPECT_EQ(stemfit(scan, 0.3f, 5, 1000), expected);
  EXPECT_EQ(stemfit(scan, Eigen::Quaternionf::Identity(), 0.3f, 5, 1000, 0, 0, 0), expected);
}

TEST_F(PipelineTest, TransformingEntryPointAgainstThePlainOne) {
  const auto cloud = posts(3);
  const visualization_msgs::MarkerArray plain = stemfit(cloud, 0.3f, 5, 1000);
  ASSERT_EQ(plain.markers.size(), 3u);
  const Cloud before = *cloud;

  struct Case {
    float tx, ty, tz;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 2, 0}}) {
    SCOPED_TRACE(::testing::Message() << "translation " << c.tx << " " << c.ty << " " << c.tz);
    const visualization_msgs::MarkerArray moved =
        stemfit(cloud, Eigen::Quaternionf(1, 0, 0, 0), 0.3f, 5, 1000, c.tx, c.ty, c.tz);
    ASSERT_EQ(moved.markers.size(), plain.markers.size());
    for (std::size_t i = 0; i < plain.markers.size(); ++i) {
      const auto& a = plain.markers[i];
      const auto& b = moved.markers[i];
      EXPECT_EQ(b.id, a.id);
      EXPECT_NEAR(b.pose.position.x, a.pose.position.x + c.tx, 1e-5);
      EXPECT_NEAR(b.pose.position.y, a.pose.position.y + c.ty, 1e-5);
      EXPECT_NEAR(b.pose.position.z, a.pose.position.z + c.tz, 1e-5);
      // Exact even for the shifted case, since width and height are taken from the cluster before
      // it is moved; only the centre picks up rounding from the translation.
      EXPECT_EQ(b.scale, a.scale);
      if (c.tx == 0 && c.ty == 0 && c.tz == 0) {
        EXPECT_EQ(b, a);
      }
    }
  }
  // The clustering and fits leave the host's cloud as it was.
  ASSERT_EQ(cloud->size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ((*cloud)[i].x, before[i].x);
  }
}

TEST_F(PipelineTest, TransformingEntryPointTakesCentreAndOrientationFromTheMovedCluster) {
  // A quarter turn about z and a shift: the centre of a post moves as its points do, the
  // diameter and height stay those of the untransformed post.
  const auto cloud = posts(1);
  // (h, 0, 0, h) is (cos 45°, 0, 0, sin 45°), the unit quaternion of a 90° turn about z.
  const float h = std::sqrt(0.5f);
  const visualization_msgs::MarkerArray out =
      stemfit(cloud, Eigen::Quaternionf(h, 0, 0, h), 0.3f, 5, 1000, 1, 0, 0);
  ASSERT_EQ(out.markers.size(), 1u);
  Cloud moved = *cloud;
  for (auto& p : moved.points) {
    // Rotation first, then the shift: (x, y) turns to (-y, x) and 1 is added to x. The first point
    // (0.1, 0, 0) lands at (1, 0.1, 0).
    p = pcl::PointXYZ(1.0f - p.y, p.x, p.z);
  }
  const parameters p_rot = getParameters(moved);
  const parameters p = getParameters(*cloud);
  EXPECT_NEAR(out.markers[0].pose.position.x, p_rot.centroid.x, 1e-5);
  EXPECT_NEAR(out.markers[0].pose.position.y, p_rot.centroid.y, 1e-5);
  // The fit measures width along one horizontal direction, so a turned cluster can give another
  // width; comparing with p instead of p_rot pins which of the two is used.
  EXPECT_EQ(out.markers[0].scale.x, static_cast<double>(p.d));
  EXPECT_EQ(out.markers[0].scale.z, static_cast<double>(p.h));
}

TEST_F(PipelineTest, DeleteObjectsChangesOnlyTheAction) {
  EXPECT_TRUE(delete_objects(visualization_msgs::MarkerArray()).markers.empty());
  const visualization_msgs::MarkerArray trunks = stemfit(posts(3), 0.3f, 5, 1000);
  ASSERT_EQ(trunks.markers.size(), 3u);
  const visualization_msgs::MarkerArray deletions = delete_objects(trunks);
  ASSERT_EQ(deletions.markers.size(), trunks.markers.size());
  for (std::size_t i = 0; i < trunks.markers.size(); ++i) {
    EXPECT_EQ(deletions.markers[i].action, 2);
    visualization_msgs::Marker restored = deletions.markers[i];
    // With the action put back, one comparison of whole messages covers every other field,
    // including the namespace and id by which a deletion finds its marker.
    restored.action = trunks.markers[i].action;
    EXPECT_EQ(restored, trunks.markers[i]);
  }
}

TEST_F(PipelineTest, SyntheticForestTrunksComeBackWhereTheyStand) {
  synthetic_forest::Settings s;
  s.seed = 7;
  s.trunks = 6;
  s.clutter_blobs = 10;
  const synthetic_forest::Forest forest = synthetic_forest::make(s);
  ASSERT_EQ(forest.trunks.size(), 6u);
  // The clutter blobs (20 points) stay below min_size.
  const visualization_msgs::MarkerArray out = stemfit(forest.cloud, 0.15f, 100, 100000);
  // Equal counts together with the 0.02 position limit below rule out missing and surplus trunks,
  // provided the trunks stand more than 0.04 apart.
  ASSERT_EQ(out.markers.size(), forest.trunks.size());
  for (const auto& t : forest.trunks) {
    SCOPED_TRACE(::testing::Message() << "trunk at " << t.x << " " << t.y << " seed " << s.seed);
    const visualization_msgs::Marker* nearest = nullptr;
    double best = 1e9;
    // Markers need not come back in the order of the forest's trunks, so each trunk is paired by
    // horizontal distance and not by index.
    for (const auto& m : out.markers) {
      const double dist = std::hypot(m.pose.position.x - t.x, m.pose.position.y - t.y);
      if (dist < best) {
        best = dist;
        nearest = &m;
      }
    }
    // Fatal on purpose, as the checks below dereference the pointer.
    ASSERT_NE(nearest, nullptr);
    EXPECT_LT(best, 0.02);
    EXPECT_NEAR(nearest->scale.x, t.diameter, 0.04);
    EXPECT_NEAR(nearest->scale.z, s.z_max - s.z_min, 0.02);
    EXPECT_NEAR(nearest->pose.position.z, 0.5 * (s.z_min + s.z_max), 0.05);
  }
}

}  // namespace
