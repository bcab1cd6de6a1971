// Writers of scan files for the trunk inventory's tests: the same points as PCD (ascii, binary,
// binary_compressed; float or double), PLY (ascii or binary little-endian; float or double),
// XYZ/CSV text and LAS (versions 1.2 to 1.4, any point format), written here byte by byte where
// the layout is the point of the test, by PCL's writer otherwise.
#ifndef ARBOLIX_TEST_TRUNK_INVENTORY_SCAN_FILES_H
#define ARBOLIX_TEST_TRUNK_INVENTORY_SCAN_FILES_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>
#include <Eigen/Core>

namespace scan_files {

using Points = std::vector<Eigen::Vector3d>;

// "%.3f %.3f %.3f"-style lines: the sample points are whole millimetres.
inline std::string line(const Eigen::Vector3d& p, const char* separator = " ") {
  char text[128];
  std::snprintf(text, sizeof(text), "%.3f%s%.3f%s%.3f", p.x(), separator, p.y(), separator, p.z());
  return text;
}

inline std::string pcdHeader(std::size_t n, bool doubles, const std::string& data) {
  const char* size = doubles ? "8 8 8" : "4 4 4";
  return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE " +
         std::string(size) + "\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " + std::to_string(n) +
         "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(n) + "\nDATA " + data +
         "\n";
}

inline void writeAsciiPcd(const std::string& path, const Points& points, bool doubles) {
  std::ofstream out(path);
  out << pcdHeader(points.size(), doubles, "ascii");
  for (const auto& p : points) out << line(p) << "\n";
}

// Binary or binary_compressed through PCL's writer, from a cloud with float or double fields.
inline void writeBinaryPcd(const std::string& path, const Points& points, bool doubles,
                           bool compressed) {
  pcl::PCLPointCloud2 cloud;
  const std::uint8_t type = doubles ? pcl::PCLPointField::FLOAT64 : pcl::PCLPointField::FLOAT32;
  const std::uint32_t size = doubles ? 8 : 4;
  for (std::uint32_t k = 0; k < 3; ++k) {
    pcl::PCLPointField f;
    f.name = std::string(1, "xyz"[k]);
    f.offset = k * size;
    f.datatype = type;
    f.count = 1;
    cloud.fields.push_back(f);
  }
  cloud.width = static_cast<std::uint32_t>(points.size());
  cloud.height = 1;
  cloud.point_step = 3 * size;
  cloud.row_step = cloud.point_step * cloud.width;
  cloud.is_dense = true;
  cloud.data.resize(cloud.row_step);
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      std::uint8_t* at = &cloud.data[i * cloud.point_step + k * size];
      if (doubles) {
        const double v = points[i][k];
        std::memcpy(at, &v, 8);
      } else {
        const float v = static_cast<float>(points[i][k]);
        std::memcpy(at, &v, 4);
      }
    }
  }
  pcl::PCDWriter writer;
  if (compressed) {
    writer.writeBinaryCompressed(path, cloud);
  } else {
    writer.writeBinary(path, cloud);
  }
}

inline std::string plyHeader(std::size_t n, bool doubles, const std::string& format) {
  const std::string type = doubles ? "double" : "float";
  return "ply\nformat " + format + " 1.0\ncomment written by the trunk inventory's tests\n" +
         "element vertex " + std::to_string(n) + "\nproperty " + type + " x\nproperty " + type +
         " y\nproperty " + type + " z\nproperty uchar intensity\nend_header\n";
}

inline void writePly(const std::string& path, const Points& points, bool doubles, bool binary) {
  std::ofstream out(path, std::ios::binary);
  out << plyHeader(points.size(), doubles, binary ? "binary_little_endian" : "ascii");
  for (const auto& p : points) {
    if (!binary) {
      out << line(p) << " 7\n";
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      if (doubles) {
        const double v = p[k];
        out.write(reinterpret_cast<const char*>(&v), 8);
      } else {
        const float v = static_cast<float>(p[k]);
        out.write(reinterpret_cast<const char*>(&v), 4);
      }
    }
    out.put(7);
  }
}

// Whitespace-separated x y z, or comma-separated with a header naming the columns (intensity
// first, so that the columns are found by name).
inline void writeText(const std::string& path, const Points& points, bool csv) {
  std::ofstream out(path);
  if (csv) {
    out << "intensity,X,Y,Z\n";
  }
  for (const auto& p : points) {
    out << (csv ? "12," + line(p, ",") : line(p)) << "\n";
  }
}

// Least record length of LAS point formats 0 to 10, bytes.
constexpr int kLasRecord[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

struct LasOptions {
  int minor = 2;   // version 1.minor
  int format = 0;  // point format id as written (LASzip sets bit 7)
  int extra = 0;   // bytes of extra per-point attributes after the format's own
  double scale = 0.001;
  bool auto_offset = true;  // the header's offset: the points' minimum rounded down to a metre
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();  // otherwise this
  long long count_delta = 0;  // added to the point counts written in the header
  bool legacy_count = true;   // 1.4: write the legacy 32-bit count too (formats 0-5)
};

template <typename T>
void put(std::vector<std::uint8_t>* bytes, std::size_t at, T value) {
  std::memcpy(bytes->data() + at, &value, sizeof(T));  // little-endian host
}

inline void writeLas(const std::string& path, const Points& points, const LasOptions& o) {
  const std::size_t header_size = o.minor >= 4 ? 375 : (o.minor == 3 ? 235 : 227);
  const int record = kLasRecord[o.format & 0x3F] + o.extra;
  std::vector<std::uint8_t> header(header_size, 0);
  std::memcpy(header.data(), "LASF", 4);
  header[24] = 1;
  header[25] = static_cast<std::uint8_t>(o.minor);
  std::memcpy(&header[26], "arbolix tests", 13);
  put<std::uint16_t>(&header, 94, static_cast<std::uint16_t>(header_size));
  put<std::uint32_t>(&header, 96, static_cast<std::uint32_t>(header_size));
  header[104] = static_cast<std::uint8_t>(o.format);
  put<std::uint16_t>(&header, 105, static_cast<std::uint16_t>(record));
  const std::uint64_t count =
      static_cast<std::uint64_t>(static_cast<long long>(points.size()) + o.count_delta);
  if (o.legacy_count) {
    put<std::uint32_t>(&header, 107, static_cast<std::uint32_t>(count));
  }
  Eigen::Vector3d low = points.empty() ? Eigen::Vector3d::Zero() : points[0];
  Eigen::Vector3d high = low;
  for (const auto& p : points) {
    low = low.cwiseMin(p);
    high = high.cwiseMax(p);
  }
  const Eigen::Vector3d offset = o.auto_offset ? Eigen::Vector3d(low.array().floor()) : o.offset;
  for (int k = 0; k < 3; ++k) {
    put<double>(&header, 131 + 8 * k, o.scale);
    put<double>(&header, 155 + 8 * k, offset[k]);
    put<double>(&header, 179 + 16 * k, high[k]);
    put<double>(&header, 187 + 16 * k, low[k]);
  }
  if (o.minor >= 4) {
    put<std::uint64_t>(&header, 247, count);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header_size));
  std::vector<std::uint8_t> rec(static_cast<std::size_t>(record), 0);
  for (const auto& p : points) {
    std::fill(rec.begin(), rec.end(), 0x5A);  // the fields after X, Y, Z hold anything
    for (int k = 0; k < 3; ++k) {
      put<std::int32_t>(&rec, 4 * k,
                        static_cast<std::int32_t>(std::llround((p[k] - offset[k]) / o.scale)));
    }
    out.write(reinterpret_cast<const char*>(rec.data()), record);
  }
}

}  // namespace scan_files

#endif  // ARBOLIX_TEST_TRUNK_INVENTORY_SCAN_FILES_H
