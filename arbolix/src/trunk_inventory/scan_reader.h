// Reading a static scan for the trunk inventory: PCD, PLY, XYZ/CSV text and LAS files, their
// coordinates read in double and shifted by an offset before they become the float cloud that
// the inventory measures, so that georeferenced (UTM) coordinates keep their millimetres.
#ifndef ARBOLIX_TRUNK_INVENTORY_SCAN_READER_H
#define ARBOLIX_TRUNK_INVENTORY_SCAN_READER_H

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

namespace arbolix {
namespace inventory {

// The formats read, for messages: "PCD (.pcd), PLY (.ply), LAS (.las), XYZ/CSV text (.xyz,
// .txt, .csv, .asc)".
extern const char kFormatsRead[];

// A file that cannot be read as a scan, or whose header and body disagree. what() says why,
// without the file's name (the caller adds it); a line number is part of it where one applies.
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Scan {
  // The points minus offset, in float; non-finite points are kept as they are.
  pcl::PointCloud<pcl::PointXYZ> cloud;
  // m, added back (in double) to any position measured in cloud to get the file's coordinates.
  // Per axis: 0 when every coordinate of that axis lies within kUnshiftedExtent of 0 (a float
  // holds those to 0.06 mm), otherwise the axis's smallest coordinate rounded down to a metre.
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  // What was read, e.g. "PCD (binary_compressed, float)" or "LAS 1.4 point format 6".
  std::string format;
};

// m; coordinates within this distance of 0 are not shifted.
constexpr double kUnshiftedExtent = 1000.0;
// m; the most the coordinates of one axis may span (a float holds up to 16384 m to 1 mm).
constexpr double kMaxSpan = 10000.0;

// Reads the scan at path, choosing the format by the file's extension (case-insensitive) and
// checking it by the file's first bytes. Throws ScanError for a file that is not of that format,
// a compressed LAS (LAZ), an unknown extension, a header that disagrees with the body (point
// counts, sizes), a malformed or non-numeric line, a line with the wrong number of values, a
// scan without a finite point, or one whose finite points span more than kMaxSpan along an axis.
// announce, when given, is called with the number of points once the header (or, for text, the
// body) has told it, before the points are converted.
Scan readScan(const std::string& path, const std::function<void(std::size_t)>& announce =
                                           std::function<void(std::size_t)>());

// A PCD file's points as PCL's own reader gives them (after the same header check as readScan,
// without its body checks): the reference of readScan's ASCII PCD reader in tests and benchmarks.
Scan readPcdWithPcl(const std::string& path);

}  // namespace inventory
}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_INVENTORY_SCAN_READER_H
