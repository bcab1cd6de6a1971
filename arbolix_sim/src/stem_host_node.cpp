// stem_host: the vehicle's perception host. It turns each lidar scan into trunk markers with
// libstemfit and publishes them for the planner: the scan's points that can belong to trunks are
// handed to stemfit together with the vehicle's attitude, so that the trunks come out centred on
// the vehicle with the axes of the world, which is how the planner reads its obstacles.
#include <arbolix/stemfit.h>

#include <nav_msgs/Odometry.h>
#include <pcl_conversions/pcl_conversions.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Time.h>
#include <visualization_msgs/MarkerArray.h>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Geometry>

#include <cmath>
#include <deque>

// The two globals that libstemfit reads: the frame of the trunk markers and the store of the
// marker arrays handed out, against which new marker ids are chosen.
std::string reconstruction_frame = "base_level";
std::vector<visualization_msgs::MarkerArray> mesharr;

namespace {

struct Settings {
  double fit_rate = 2.0;           // Hz, largest rate of trunk fits (0: every scan)
  double min_range = 0.6;          // m, horizontal; closer returns are the vehicle itself
  double max_range = 8.0;          // m, horizontal obstacle horizon
  double min_height = 1.0;         // m above the ground: the flight band with margin
  double max_height = 2.5;         // m above the ground
  double cluster_tolerance = 0.4;  // m, larger than the ring spacing on a trunk at max_range
  int min_size = 8;                // points of a trunk cluster at least
  int max_size = 4000;             // points of a trunk cluster at most
};

class StemHost {
 public:
  explicit StemHost(ros::NodeHandle& pnh) {
    pnh.param("fit_rate", s_.fit_rate, s_.fit_rate);
    pnh.param("min_range", s_.min_range, s_.min_range);
    pnh.param("max_range", s_.max_range, s_.max_range);
    pnh.param("min_height", s_.min_height, s_.min_height);
    pnh.param("max_height", s_.max_height, s_.max_height);
    pnh.param("cluster_tolerance", s_.cluster_tolerance, s_.cluster_tolerance);
    pnh.param("min_size", s_.min_size, s_.min_size);
    pnh.param("max_size", s_.max_size, s_.max_size);
    pnh.param("frame", reconstruction_frame, reconstruction_frame);
    trunk_pub_ = pnh.advertise<visualization_msgs::MarkerArray>("trunks", 1);
    ack_pub_ = pnh.advertise<std_msgs::Time>("scan_done", 10);
    odom_sub_ = pnh.subscribe("odom", 50, &StemHost::onOdom, this);
    scan_sub_ = pnh.subscribe("scan", 1, &StemHost::onScan, this);
    ROS_INFO(
        "stem_host: trunk fits at most at %.1f Hz within %.1f m, band %.1f-%.1f m, "
        "clusters %.2f m, %d-%d points",
        s_.fit_rate, s_.max_range, s_.min_height, s_.max_height, s_.cluster_tolerance, s_.min_size,
        s_.max_size);
  }

 private:
  void onOdom(const nav_msgs::Odometry& o) {
    odoms_.push_back(o);
    while (odoms_.size() > 100) odoms_.pop_front();
  }

  // The odometry nearest in time to the scan.
  const nav_msgs::Odometry* poseAt(const ros::Time& t) const {
    const nav_msgs::Odometry* best = nullptr;
    double best_dt = 1e9;
    for (const auto& o : odoms_) {
      const double dt = std::fabs((o.header.stamp - t).toSec());
      if (dt < best_dt) {
        best_dt = dt;
        best = &o;
      }
    }
    return best;
  }

  void onScan(const sensor_msgs::PointCloud2& scan) {
    const double t = scan.header.stamp.toSec();
    const bool due = s_.fit_rate <= 0 || t - last_fit_ >= 1.0 / s_.fit_rate - 1e-3;
    const nav_msgs::Odometry* odo = poseAt(scan.header.stamp);
    if (due && odo) {
      last_fit_ = t;
      fit(scan, *odo);
    }
    std_msgs::Time done;
    done.data = scan.header.stamp;
    ack_pub_.publish(done);
  }

  void fit(const sensor_msgs::PointCloud2& scan, const nav_msgs::Odometry& odo) {
    const auto& q = odo.pose.pose.orientation;
    const Eigen::Quaternionf att(float(q.w), float(q.x), float(q.y), float(q.z));
    const Eigen::Matrix3f rot = att.toRotationMatrix();
    const float z0 = float(odo.pose.pose.position.z);

    pcl::PointCloud<pcl::PointXYZ> raw;
    pcl::fromROSMsg(scan, raw);
    boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > cloud(new pcl::PointCloud<pcl::PointXYZ>);
    for (const auto& p : raw) {
      const Eigen::Vector3f w = rot * p.getVector3fMap();  // world axes, vehicle origin
      const float h = std::hypot(w.x(), w.y());
      const float above = w.z() + z0;
      if (h >= s_.min_range && h <= s_.max_range && above >= s_.min_height &&
          above <= s_.max_height)
        cloud->push_back(p);
    }
    cloud->width = uint32_t(cloud->size());
    cloud->height = 1;

    visualization_msgs::MarkerArray found =
        stemfit(cloud, att, float(s_.cluster_tolerance), s_.min_size, s_.max_size, 0.f, 0.f, 0.f);
    visualization_msgs::MarkerArray out = delete_objects(previous_);
    out.markers.insert(out.markers.end(), found.markers.begin(), found.markers.end());
    trunk_pub_.publish(out);
    previous_ = found;
    // Only the array on display is kept: ids then alternate between two small blocks, and the
    // new block never starts inside the old one.
    mesharr.clear();
    if (!found.markers.empty()) mesharr.push_back(found);
  }

  Settings s_;
  std::deque<nav_msgs::Odometry> odoms_;
  double last_fit_ = -1e9;
  visualization_msgs::MarkerArray previous_;
  ros::Publisher trunk_pub_, ack_pub_;
  ros::Subscriber odom_sub_, scan_sub_;
};

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "stem_host");
  ros::NodeHandle pnh("~");
  StemHost host(pnh);
  ros::spin();
  return 0;
}
