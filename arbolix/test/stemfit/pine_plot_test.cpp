// Real-stand test: the terrestrial laser scan of a pine plot, cropped to a height band above the
// ground as a host would, through stemfit. Every trunk of the reference table (circle fits to the
// bark rings, made without this library by make_pine_plot_reference.py) must come back as a
// marker at its position with a plausible diameter, and with the circle rule near the ring's own.
#include <arbolix/stemfit.h>
#include <arbolix/trunk_circle.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>
#include <boost/make_shared.hpp>

#include "pine_plot_reference.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// Settings a host would use for bark rings scanned a few centimetres apart.
constexpr float kClusterTolerance = 0.1f;  // m
constexpr int kMinSize = 50;
constexpr int kMaxSize = 100000;

using pine_plot::readReference;
using pine_plot::Reference;

// The host's crop: the band above the ground plane of the reference.
boost::shared_ptr<Cloud> referenceBand(const Cloud& scan, const Reference& ref) {
  auto band = boost::make_shared<Cloud>();
  for (const auto& p : scan.points) {
    const double above = p.z - (ref.g0 + ref.g1 * p.x + ref.g2 * p.y);
    if (above >= ref.band_low && above <= ref.band_high) {
      band->push_back(p);
    }
  }
  return band;
}

// The marker nearest to (x, y) in the horizontal plane and its distance; null for no markers.
const visualization_msgs::Marker* nearestMarker(const visualization_msgs::MarkerArray& out,
                                                double x, double y, double* distance) {
  const visualization_msgs::Marker* nearest = nullptr;
  *distance = 1e9;
  for (const auto& m : out.markers) {
    const double d = std::hypot(m.pose.position.x - x, m.pose.position.y - y);
    if (d < *distance) {
      *distance = d;
      nearest = &m;
    }
  }
  return nearest;
}

TEST(PinePlot, TrunksOfTheReferenceComeBackAsMarkers) {
  const Reference ref = readReference(ARBOLIX_PINE_PLOT_REFERENCE);
  ASSERT_GE(ref.trunks.size(), 10u) << "reference table " << ARBOLIX_PINE_PLOT_REFERENCE;

  Cloud scan;
  ASSERT_EQ(pcl::io::loadPCDFile(ARBOLIX_PINE_PLOT_PCD, scan), 0) << ARBOLIX_PINE_PLOT_PCD;
  ASSERT_EQ(scan.size(), 114024u);

  const boost::shared_ptr<Cloud> band = referenceBand(scan, ref);
  EXPECT_NEAR(static_cast<double>(band->size()), ref.band_points, 0.001 * ref.band_points);

  mesharr.clear();
  reconstruction_frame = "plot";
  const visualization_msgs::MarkerArray out = stemfit(band, kClusterTolerance, kMinSize, kMaxSize);
  EXPECT_GE(out.markers.size(), ref.trunks.size());

  for (const auto& t : ref.trunks) {
    SCOPED_TRACE(::testing::Message()
                 << "reference trunk at (" << t.x << ", " << t.y << "), diameter " << t.diameter);
    double best = 0;
    const visualization_msgs::Marker* nearest = nearestMarker(out, t.x, t.y, &best);
    ASSERT_NE(nearest, nullptr);
    std::cout << "trunk (" << t.x << ", " << t.y << ") d " << t.diameter << ": marker "
              << nearest->id << " off by " << best << " m, d " << nearest->scale.x << ", h "
              << nearest->scale.z << "\n";
    // The centre lies inside the bark ring.
    EXPECT_LT(best, 0.5 * t.diameter);
    // The width along the measuring direction spans the whole ring and whatever grows on it, so
    // it is not below the ring's own diameter (less a margin for a ring seen from one side) and
    // stays within the cap of the fit.
    EXPECT_GE(nearest->scale.x, 0.7 * t.diameter);
    EXPECT_LE(nearest->scale.x, 0.75);
    // The ring runs through the band.
    EXPECT_GT(nearest->scale.z, 0.8);
    EXPECT_LE(nearest->scale.z, ref.band_high - ref.band_low + 0.5);
    EXPECT_EQ(nearest->header.frame_id, "plot");
  }
}

TEST(PinePlot, CircleRuleMeasuresTheBarkRings) {
  const Reference ref = readReference(ARBOLIX_PINE_PLOT_REFERENCE);
  Cloud scan;
  ASSERT_EQ(pcl::io::loadPCDFile(ARBOLIX_PINE_PLOT_PCD, scan), 0) << ARBOLIX_PINE_PLOT_PCD;
  mesharr.clear();
  reconstruction_frame = "plot";
  // As a host in the plot's own frame: no rotation, no shift.
  const visualization_msgs::MarkerArray out = arbolix::stemfitWithDiameter(
      referenceBand(scan, ref), Eigen::Quaternionf::Identity(), kClusterTolerance, kMinSize,
      kMaxSize, 0, 0, 0, arbolix::DiameterRule::circle);
  std::vector<double> errors;
  for (const auto& t : ref.trunks) {
    SCOPED_TRACE(::testing::Message()
                 << "reference trunk at (" << t.x << ", " << t.y << "), diameter " << t.diameter);
    double best = 0;
    const visualization_msgs::Marker* nearest = nearestMarker(out, t.x, t.y, &best);
    ASSERT_NE(nearest, nullptr);
    EXPECT_LT(best, 0.05);
    EXPECT_NEAR(nearest->scale.x, t.diameter, 0.08);
    errors.push_back(std::fabs(nearest->scale.x - t.diameter));
  }
  std::sort(errors.begin(), errors.end());
  std::cout << "circle rule: median diameter error " << errors[errors.size() / 2] << " m, largest "
            << errors.back() << " m\n";
  EXPECT_LE(errors[errors.size() / 2], 0.03);
}

}  // namespace
