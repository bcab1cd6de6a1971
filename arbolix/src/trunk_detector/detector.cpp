// The trunk detector's core (see detector.h).
#include <arbolix/trunk_detector/detector.h>

#include <arbolix/stemfit.h>
#include <arbolix/voxel_key.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace arbolix {

namespace {

// libstemfit reads two process-wide globals: every call, from any detector, goes through here.
std::mutex& stemfitMutex() {
  static std::mutex m;
  return m;
}

// Cube index of a coordinate; coordinates too large for an index share the outermost cube.
int64_t cubeIndex(float v, double leaf) {
  const double i = std::floor(double(v) / leaf);
  const double limit = 4e18;
  return int64_t(std::max(-limit, std::min(limit, i)));
}

}  // namespace

const char* const kClutterNamespace = "clutter";

bool parseGroundSource(const std::string& text, GroundSource* source) {
  if (text == "parameter") {
    *source = GroundSource::parameter;
    return true;
  }
  if (text == "scan") {
    *source = GroundSource::scan;
    return true;
  }
  return false;
}

Eigen::Vector3f levelPoint(const SensorPose& pose, const pcl::PointXYZ& p) {
  return pose.attitude * p.getVector3fMap() + pose.offset;
}

bool estimateGround(const pcl::PointCloud<pcl::PointXYZ>& points, const SensorPose& pose,
                    const GroundSettings& settings, double* ground_z) {
  std::vector<float> heights;
  for (const auto& p : points) {
    const Eigen::Vector3f w = levelPoint(pose, p);
    if (std::hypot(w.x(), w.y()) <= settings.radius && std::isfinite(w.z()))
      heights.push_back(w.z());
  }
  if (heights.empty() || int64_t(heights.size()) < int64_t(settings.min_points)) return false;
  const double q = std::max(0.0, std::min(1.0, settings.quantile));
  const size_t k = std::min(heights.size() - 1, size_t(q * double(heights.size() - 1) + 0.5));
  std::nth_element(heights.begin(), heights.begin() + long(k), heights.end());
  *ground_z = pose.base_z + double(heights[k]);
  return true;
}

pcl::PointCloud<pcl::PointXYZ> cropBand(const pcl::PointCloud<pcl::PointXYZ>& points,
                                        const SensorPose& pose, double ground_z,
                                        const BandSettings& band) {
  pcl::PointCloud<pcl::PointXYZ> out;
  // Heights above the ground of level points: level z plus the vehicle's height above it.
  const double lift = pose.base_z - ground_z;
  for (const auto& p : points) {
    const Eigen::Vector3f w = levelPoint(pose, p);
    const double h = std::hypot(double(w.x()), double(w.y()));
    const double above = double(w.z()) + lift;
    if (h >= band.min_range && h <= band.max_range && above >= band.min_height &&
        above <= band.max_height)
      out.push_back(p);
  }
  out.width = uint32_t(out.size());
  out.height = 1;
  out.is_dense = true;
  return out;
}

double thinningLeaf(double cluster_tolerance) { return cluster_tolerance / 4.0; }

pcl::PointCloud<pcl::PointXYZ> thinCloud(const pcl::PointCloud<pcl::PointXYZ>& points,
                                         double leaf) {
  if (!(leaf > 0) || !std::isfinite(leaf)) return points;
  struct Sum {
    double x = 0, y = 0, z = 0;
    size_t n = 0;
  };
  std::unordered_map<VoxelKey, size_t, VoxelHash> index;
  std::vector<Sum> sums;
  index.reserve(points.size() / 4 + 1);
  for (const auto& p : points) {
    const VoxelKey key{cubeIndex(p.x, leaf), cubeIndex(p.y, leaf), cubeIndex(p.z, leaf)};
    auto it = index.emplace(key, sums.size()).first;
    if (it->second == sums.size()) sums.emplace_back();
    Sum& s = sums[it->second];
    s.x += p.x;
    s.y += p.y;
    s.z += p.z;
    ++s.n;
  }
  pcl::PointCloud<pcl::PointXYZ> out;
  out.reserve(sums.size());
  for (const Sum& s : sums)
    out.push_back(pcl::PointXYZ(float(s.x / double(s.n)), float(s.y / double(s.n)),
                                float(s.z / double(s.n))));
  out.width = uint32_t(out.size());
  out.height = 1;
  out.is_dense = points.is_dense;
  return out;
}

visualization_msgs::MarkerArray MarkerStore::replace(const visualization_msgs::MarkerArray& found) {
  visualization_msgs::MarkerArray out = delete_objects(shown_);
  out.markers.insert(out.markers.end(), found.markers.begin(), found.markers.end());
  shown_ = found;
  store_.clear();
  if (!found.markers.empty()) store_.push_back(found);
  return out;
}

visualization_msgs::MarkerArray fitTrunks(const pcl::PointCloud<pcl::PointXYZ>& band_points,
                                          const SensorPose& pose, const ClusterSettings& cluster,
                                          DiameterRule diameter, const std::string& marker_frame,
                                          const MarkerStore& store, double bottom_z, double top_z,
                                          const ros::Time& stamp) {
  auto cloud = boost::make_shared<pcl::PointCloud<pcl::PointXYZ> >(band_points);
  visualization_msgs::MarkerArray found;
  {
    std::lock_guard<std::mutex> lock(stemfitMutex());
    reconstruction_frame = marker_frame;
    mesharr = store.handedOut();
    found = stemfitWithDiameter(cloud, pose.attitude, float(cluster.cluster_tolerance),
                                cluster.min_size, cluster.max_size, pose.offset.x(),
                                pose.offset.y(), pose.offset.z(), diameter);
  }
  for (auto& m : found.markers) {
    m.header.stamp = stamp;
    m.points.clear();
    m.pose.position.z = 0.5 * (bottom_z + top_z);
    m.scale.z = top_z - bottom_z;
  }
  return found;
}

visualization_msgs::MarkerArray clutterCells(const pcl::PointCloud<pcl::PointXYZ>& band_points,
                                             const SensorPose& pose,
                                             const visualization_msgs::MarkerArray& trunks,
                                             const ClutterSettings& settings,
                                             const std::string& marker_frame, double bottom_z,
                                             double top_z, const ros::Time& stamp) {
  visualization_msgs::MarkerArray out;
  const double cell = settings.cell;
  if (!(cell > 0) || !std::isfinite(cell)) return out;
  struct Disc {
    double x, y, reach;
  };
  std::vector<Disc> discs;
  for (const auto& m : trunks.markers)
    if (m.action == visualization_msgs::Marker::ADD)
      discs.push_back(
          {m.pose.position.x, m.pose.position.y, m.scale.x / 2 + settings.trunk_margin});
  // Cells in the order of their first uncovered point, with their point counts.
  std::unordered_map<VoxelKey, size_t, VoxelHash> index;
  std::vector<std::pair<VoxelKey, int> > cells;
  for (const auto& p : band_points) {
    const Eigen::Vector3f w = levelPoint(pose, p);
    if (!std::isfinite(w.x()) || !std::isfinite(w.y())) continue;
    bool covered = false;
    for (const Disc& d : discs)
      if (std::hypot(double(w.x()) - d.x, double(w.y()) - d.y) <= d.reach) {
        covered = true;
        break;
      }
    if (covered) continue;
    const VoxelKey key{cubeIndex(w.x(), cell), cubeIndex(w.y(), cell), 0};
    auto it = index.emplace(key, cells.size()).first;
    if (it->second == cells.size()) cells.emplace_back(key, 0);
    ++cells[it->second].second;
  }
  const double diagonal = cell * std::sqrt(2.0);
  for (const auto& c : cells) {
    if (c.second < settings.min_points) continue;
    visualization_msgs::Marker m;
    m.header.frame_id = marker_frame;
    m.header.stamp = stamp;
    m.ns = kClutterNamespace;
    m.id = int(out.markers.size());
    m.type = visualization_msgs::Marker::CUBE;
    m.action = visualization_msgs::Marker::ADD;
    m.pose.position.x = (double(c.first.x) + 0.5) * cell;
    m.pose.position.y = (double(c.first.y) + 0.5) * cell;
    m.pose.position.z = 0.5 * (bottom_z + top_z);
    m.pose.orientation.w = 1.0;
    m.scale.x = diagonal;
    m.scale.y = diagonal;
    m.scale.z = top_z - bottom_z;
    m.color.r = 1.0f;
    m.color.g = 0.55f;
    m.color.b = 0.0f;
    m.color.a = 0.6f;
    out.markers.push_back(m);
  }
  return out;
}

TrunkDetectorCore::TrunkDetectorCore(const DetectorSettings& settings)
    : settings_(settings), ground_z_(settings.ground.ground_z) {}

Detection TrunkDetectorCore::detect(const pcl::PointCloud<pcl::PointXYZ>& points,
                                    const SensorPose& pose, const ros::Time& stamp) {
  Detection d;
  if (settings_.ground.source == GroundSource::scan)
    d.ground_from_scan = estimateGround(points, pose, settings_.ground, &ground_z_);
  d.ground_z = ground_z_;
  pcl::PointCloud<pcl::PointXYZ> band = cropBand(points, pose, ground_z_, settings_.band);
  d.band_points = band.size();
  const size_t limit = settings_.max_points > 0 ? size_t(settings_.max_points) : SIZE_MAX;
  if (band.size() > limit) {
    band = thinCloud(band, thinningLeaf(settings_.cluster.cluster_tolerance));
    if (band.size() > limit) {
      d.fitted_points = band.size();
      d.outcome = Detection::Outcome::too_many_points;
      return d;
    }
  }
  d.fitted_points = band.size();
  // The band's bottom and top in the level frame.
  const double lift = pose.base_z - ground_z_;
  const visualization_msgs::MarkerArray found =
      fitTrunks(band, pose, settings_.cluster, settings_.diameter, settings_.marker_frame, store_,
                settings_.band.min_height - lift, settings_.band.max_height - lift, stamp);
  d.trunks = int(found.markers.size());
  const visualization_msgs::MarkerArray clutter =
      clutterCells(band, pose, found, settings_.clutter, settings_.marker_frame,
                   settings_.band.min_height - lift, settings_.band.max_height - lift, stamp);
  d.clutter = int(clutter.markers.size());
  // The previous cells this scan does not reuse go first, with the trunks' deletions.
  for (int id = d.clutter; id < clutter_shown_; ++id) {
    visualization_msgs::Marker gone;
    gone.header.frame_id = settings_.marker_frame;
    gone.header.stamp = stamp;
    gone.ns = kClutterNamespace;
    gone.id = id;
    gone.action = visualization_msgs::Marker::DELETE;
    d.message.markers.push_back(gone);
  }
  clutter_shown_ = d.clutter;
  const visualization_msgs::MarkerArray trunks = store_.replace(found);
  d.message.markers.insert(d.message.markers.end(), trunks.markers.begin(), trunks.markers.end());
  d.message.markers.insert(d.message.markers.end(), clutter.markers.begin(), clutter.markers.end());
  return d;
}

}  // namespace arbolix
