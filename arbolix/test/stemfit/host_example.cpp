// A minimal host of libstemfit: defines the two globals the library reads, hands it a cloud of
// two upright trunks and keeps what comes back in the store. Exits 0 when both trunks come back
// as cylinder markers with ids that do not collide with the stored ones.
#include <arbolix/stemfit.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <ros/time.h>
#include <boost/make_shared.hpp>

// The host's side of the contract: the frame of the markers and the store of handed-out arrays.
std::string reconstruction_frame = "map";
std::vector<visualization_msgs::MarkerArray> mesharr;

int main() {
  // ros::init in a ROS node; a plain program only needs the clock.
  ros::Time::init();

  auto cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >();
  const float trunks[2][3] = {{1.0f, 2.0f, 0.30f}, {4.0f, 1.0f, 0.40f}};  // x, y, diameter (m)
  for (const auto& t : trunks) {
    for (int i = 0; i < 400; ++i) {
      const float a = 0.37f * i;
      cloud->push_back(pcl::PointXYZ(t[0] + 0.5f * t[2] * std::cos(a),
                                     t[1] + 0.5f * t[2] * std::sin(a), 1.0f + 0.003f * i));
    }
  }

  int failures = 0;
  for (int scan = 0; scan < 2; ++scan) {
    const visualization_msgs::MarkerArray trunk_markers = stemfit(cloud, 0.2f, 50, 100000);
    for (const auto& m : trunk_markers.markers) {
      std::printf("scan %d: trunk %d at (%.2f, %.2f), diameter %.2f m, frame %s\n", scan, m.id,
                  m.pose.position.x, m.pose.position.y, m.scale.x, m.header.frame_id.c_str());
    }
    if (trunk_markers.markers.size() != 2 || trunk_markers.markers[0].header.frame_id != "map" ||
        trunk_markers.markers[0].id != (scan == 0 ? 0 : 3)) {
      ++failures;
    }
    for (const auto& m : trunk_markers.markers) {
      bool near = false;
      for (const auto& t : trunks) {
        near = near || std::hypot(m.pose.position.x - t[0], m.pose.position.y - t[1]) < 0.05;
      }
      failures += near ? 0 : 1;
    }
    // A real host publishes delete_objects(previous) and the new array, then stores it.
    mesharr.push_back(trunk_markers);
  }
  if (failures != 0) {
    std::printf("host: %d failures\n", failures);
    return 1;
  }
  std::printf("host: trunks found\n");
  return 0;
}
