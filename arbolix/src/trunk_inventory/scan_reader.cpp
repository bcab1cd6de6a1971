// Scan files for the trunk inventory. Compressed PCD and PLY bodies are read by PCL's readers into
// a PCLPointCloud2 (float or double fields); their headers are parsed here as well, because PCL
// reads past a point count that disagrees with the body and skips malformed ASCII lines. ASCII
// and binary PCD bodies are checked and read here, with PCL's header reader deciding the fields
// (PCL's reader takes over for the files or lines only it can decide). XYZ/CSV text and LAS (an
// uncompressed, fixed-layout binary format) are read here.
#include "scan_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include <pcl/PCLPointCloud2.h>
#include <pcl/console/print.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>

namespace arbolix {
namespace inventory {

const char kFormatsRead[] =
    "PCD (.pcd), PLY (.ply), LAS (.las), XYZ/CSV text (.xyz, .txt, .csv, .asc)";

namespace {

using Announce = std::function<void(std::size_t)>;

// Bytes looked at to tell what a file holds.
constexpr std::size_t kPrefixBytes = 512;
// LAS point records read at a time.
constexpr std::size_t kLasChunk = 65536;

[[noreturn]] void fail(const std::string& why) { throw ScanError(why); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string extensionOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  return lower(path.substr(dot));
}

std::uint64_t fileSize(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

std::ifstream openBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot open the file for reading");
  }
  return in;
}

std::string readPrefix(const std::string& path) {
  std::ifstream in = openBinary(path);
  std::string prefix(kPrefixBytes, '\0');
  in.read(&prefix[0], static_cast<std::streamsize>(prefix.size()));
  prefix.resize(static_cast<std::size_t>(in.gcount()));
  return prefix;
}

// The first line of text that is neither empty nor a comment ('#').
std::string firstEntry(const std::string& prefix) {
  std::istringstream lines(prefix);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start != std::string::npos && line[start] != '#') {
      return line.substr(start);
    }
  }
  return "";
}

bool looksLikePcd(const std::string& prefix) {
  if (prefix.rfind("# .PCD", 0) == 0) {
    return true;
  }
  const std::string entry = firstEntry(prefix);
  return entry.rfind("VERSION", 0) == 0 || entry.rfind("FIELDS", 0) == 0;
}

bool looksLikePly(const std::string& prefix) {
  return prefix.rfind("ply\n", 0) == 0 || prefix.rfind("ply\r\n", 0) == 0;
}

bool looksLikeLas(const std::string& prefix) { return prefix.rfind("LASF", 0) == 0; }

// What the first bytes of a file say it is, for a message.
std::string contentOf(const std::string& prefix) {
  if (prefix.empty()) {
    return "it is empty";
  }
  if (looksLikeLas(prefix)) {
    return "it begins as a LAS file does";
  }
  if (looksLikePly(prefix)) {
    return "it begins as a PLY file does";
  }
  if (looksLikePcd(prefix)) {
    return "it begins with a PCD header";
  }
  if (prefix.find('\0') != std::string::npos) {
    return "it holds binary data";
  }
  return "it begins with text that is no header of that format";
}

[[noreturn]] void wrongContent(const std::string& format, const std::string& prefix) {
  fail("not a " + format + " file (" + contentOf(prefix) + "); trunk_inventory reads " +
       kFormatsRead + ", chosen by the file's extension");
}

// A LAZ file at path; the decompressed file is suggested beside it.
[[noreturn]] void lazRefused(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                               ? path
                               : path.substr(0, dot);
  const std::string las =
      lower(path.substr(stem.size())) == ".las" ? stem + "_unzipped.las" : stem + ".las";
  fail(
      "a LAZ file (compressed LAS) is not read; decompress it to LAS first, e.g. with 'laszip -i " +
      path + " -o " + las + "' (LAStools) or 'pdal translate " + path + " " + las + "'");
}

// Whitespace-separated tokens of a line.
std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream s(line);
  std::string t;
  while (s >> t) {
    out.push_back(t);
  }
  return out;
}

// The whole token as a number (nan and inf included), or false.
bool parseDouble(const std::string& token, double* value) {
  if (token.empty()) {
    return false;
  }
  char* end = nullptr;
  *value = std::strtod(token.c_str(), &end);
  return end == token.c_str() + token.size();
}

bool parseWhole(const std::string& token, long long* value) {
  if (token.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(token.c_str(), &end, 10);
  return errno == 0 && end == token.c_str() + token.size();
}

// Counts the whitespace-separated values of a line; false, with bad the first token that is no
// number, when there is one. (Faster than splitting the line into strings.)
bool numbersOf(const std::string& line, std::size_t* count, std::string* bad) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  const char* p = line.c_str();
  const char* const end = p + line.size();
  *count = 0;
  for (;;) {
    while (p < end && space(*p)) ++p;
    if (p >= end) {
      return true;
    }
    const char* const start = p;
    while (p < end && !space(*p)) ++p;
    char* stop = nullptr;
    std::strtod(start, &stop);
    ++*count;
    if (stop != p) {
      *bad = std::string(start, p);
      return false;
    }
  }
}

std::string lineError(std::size_t line, const std::string& why) {
  return "line " + std::to_string(line) + ": " + why;
}

void stripCarriageReturn(std::string* line) {
  if (!line->empty() && line->back() == '\r') {
    line->pop_back();
  }
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// A scan with the format and the offsets for points whose finite ones (finite of n) lie within
// low and high per axis, its cloud not yet filled; the faults of a scan without a finite point
// or of one too wide for a float cloud.
Scan shiftedScan(std::size_t n, std::size_t finite, const std::array<double, 3>& low,
                 const std::array<double, 3>& high, const std::string& format) {
  if (finite == 0) {
    fail(n == 0 ? "the scan holds no points" : "no point of the scan has finite x, y and z");
  }
  // Shifted by its smallest coordinate, a span beyond kMaxSpan no longer fits a float to the
  // millimetre: one stray return 1e10 m off would round every other point of its axis to the
  // same value.
  for (int k = 0; k < 3; ++k) {
    if (high[k] - low[k] > kMaxSpan) {
      std::ostringstream message;
      message << "the scan's "
              << "xyz"[k] << " coordinates span " << high[k] - low[k] << " m (" << low[k] << " to "
              << high[k] << "): beyond " << kMaxSpan
              << " m a float cloud cannot hold them to the millimetre; remove stray returns or "
                 "split the scan";
      fail(message.str());
    }
  }
  Scan scan;
  scan.format = format;
  for (int k = 0; k < 3; ++k) {
    const bool near_origin = low[k] >= -kUnshiftedExtent && high[k] <= kUnshiftedExtent;
    scan.offset[k] = near_origin ? 0.0 : std::floor(low[k]);
  }
  scan.cloud.width = static_cast<std::uint32_t>(n);
  scan.cloud.height = 1;
  scan.cloud.is_dense = finite == n;
  return scan;
}

// The points as a float cloud minus the offset. get(i, xyz) writes point i's coordinates.
template <typename Get>
Scan toScan(std::size_t n, const Get& get, const std::string& format) {
  const double inf = std::numeric_limits<double>::infinity();
  std::array<double, 3> low{inf, inf, inf}, high{-inf, -inf, -inf};
  double xyz[3];
  std::size_t finite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    get(i, xyz);
    if (std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2])) {
      ++finite;
      for (int k = 0; k < 3; ++k) {
        low[k] = std::min(low[k], xyz[k]);
        high[k] = std::max(high[k], xyz[k]);
      }
    }
  }
  Scan scan = shiftedScan(n, finite, low, high, format);
  scan.cloud.points.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    get(i, xyz);
    pcl::PointXYZ& p = scan.cloud.points[i];
    p.x = static_cast<float>(xyz[0] - scan.offset[0]);
    p.y = static_cast<float>(xyz[1] - scan.offset[1]);
    p.z = static_cast<float>(xyz[2] - scan.offset[2]);
  }
  return scan;
}

// toScan for points of step bytes whose x, y and z are 4-byte floats at the given offsets within
// a point: the same scan, with the bounds kept in float (a float's conversion to double keeps
// its order and its value) and each point read as its three floats. The one pass that finds the
// bounds also copies the points: when every point is finite and no axis is shifted (an offset
// of +0), those copies are what the shift in double gives (x - 0 converted back is x);
// otherwise a second pass converts them as toScan does.
Scan floatsToScan(std::size_t n, const std::uint8_t* data, std::size_t step,
                  const std::size_t offset[3], const std::string& format) {
  const float inf = std::numeric_limits<float>::infinity();
  float low[3] = {inf, inf, inf}, high[3] = {-inf, -inf, -inf};
  std::size_t finite = 0;
  const std::size_t ox = offset[0], oy = offset[1], oz = offset[2];
  pcl::PointCloud<pcl::PointXYZ>::VectorType points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* at = data + i * step;
    float x, y, z;
    std::memcpy(&x, at + ox, sizeof(float));
    std::memcpy(&y, at + oy, sizeof(float));
    std::memcpy(&z, at + oz, sizeof(float));
    points.emplace_back(x, y, z);
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
      ++finite;
      low[0] = std::min(low[0], x);
      high[0] = std::max(high[0], x);
      low[1] = std::min(low[1], y);
      high[1] = std::max(high[1], y);
      low[2] = std::min(low[2], z);
      high[2] = std::max(high[2], z);
    }
  }
  Scan scan = shiftedScan(n, finite, {low[0], low[1], low[2]}, {high[0], high[1], high[2]}, format);
  scan.cloud.points.swap(points);
  const double sx = scan.offset[0], sy = scan.offset[1], sz = scan.offset[2];
  // An offset of -0 (the floor of a lowest bound of -0) turns a point's -0 into +0: no copy then.
  const auto unshifted = [](double offset) { return offset == 0 && !std::signbit(offset); };
  if (finite == n && unshifted(sx) && unshifted(sy) && unshifted(sz)) {
    return scan;
  }
  for (std::size_t i = 0; i < n; ++i) {
    pcl::PointXYZ& p = scan.cloud.points[i];
    const std::uint8_t* at = data + i * step;
    float x, y, z;
    std::memcpy(&x, at + ox, sizeof(float));
    std::memcpy(&y, at + oy, sizeof(float));
    std::memcpy(&z, at + oz, sizeof(float));
    p.x = static_cast<float>(static_cast<double>(x) - sx);
    p.y = static_cast<float>(static_cast<double>(y) - sy);
    p.z = static_cast<float>(static_cast<double>(z) - sz);
  }
  return scan;
}

// The x, y and z fields of a PCLPointCloud2 (the last of each name), each a 4- or 8-byte float
// within the point: empty, or what is wrong with them. *doubles and *floats say which sizes occur.
std::string axesOf(const pcl::PCLPointCloud2& cloud, const pcl::PCLPointField* axes[3],
                   bool* doubles, bool* floats) {
  const char* names[3] = {"x", "y", "z"};
  *doubles = false;
  *floats = false;
  for (int k = 0; k < 3; ++k) {
    axes[k] = nullptr;
    for (const auto& field : cloud.fields) {
      if (field.name == names[k]) {
        axes[k] = &field;
      }
    }
    if (axes[k] == nullptr) {
      return std::string("no field ") + names[k] + " (the points need x, y and z)";
    }
    const auto type = axes[k]->datatype;
    if (type != pcl::PCLPointField::FLOAT32 && type != pcl::PCLPointField::FLOAT64) {
      return std::string("field ") + names[k] + " is not a 4- or 8-byte float";
    }
    const std::size_t size = type == pcl::PCLPointField::FLOAT64 ? 8 : 4;
    if (axes[k]->offset + size > cloud.point_step) {
      return std::string("field ") + names[k] + " lies beyond the point's size";
    }
    (type == pcl::PCLPointField::FLOAT64 ? *doubles : *floats) = true;
  }
  return std::string();
}

std::string typesName(bool doubles, bool floats) {
  return doubles && floats ? "float and double" : (doubles ? "double" : "float");
}

// x, y and z of a PCLPointCloud2 read by PCL, each a 4- or 8-byte float.
Scan fromCloud2(const pcl::PCLPointCloud2& cloud, const std::string& format_name) {
  const pcl::PCLPointField* axes[3];
  bool doubles = false, floats = false;
  const std::string wrong = axesOf(cloud, axes, &doubles, &floats);
  if (!wrong.empty()) {
    fail(wrong);
  }
  const std::size_t n = static_cast<std::size_t>(cloud.width) * cloud.height;
  if (cloud.data.size() < n * cloud.point_step) {
    fail("the points read are fewer than the header counts");
  }
  const std::uint8_t* data = cloud.data.data();
  const std::size_t step = cloud.point_step;
  const auto get = [&](std::size_t i, double* xyz) {
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* at = data + i * step + axes[k]->offset;
      if (axes[k]->datatype == pcl::PCLPointField::FLOAT64) {
        std::memcpy(&xyz[k], at, sizeof(double));
      } else {
        float f;
        std::memcpy(&f, at, sizeof(float));
        xyz[k] = f;
      }
    }
  };
  return toScan(n, get, format_name + ", " + typesName(doubles, floats) + ")");
}

// ---------------------------------------------------------------------------------------- PCD

struct PcdHeader {
  std::vector<std::string> fields;
  std::vector<int> sizes, counts;
  long long width = -1, height = 1, points = -1;
  std::string data;
  std::uint64_t data_offset = 0;  // byte where the body starts
  std::size_t data_line = 0;      // number of the body's first line (ASCII)
  std::size_t values = 0;         // values per point (sum of COUNT)
  std::size_t point_size = 0;     // bytes per point
};

PcdHeader readPcdHeader(std::ifstream& in) {
  PcdHeader h;
  std::vector<std::string> types;
  std::string line;
  std::size_t number = 0;
  bool has_data = false;
  while (!has_data && std::getline(in, line)) {
    ++number;
    stripCarriageReturn(&line);
    const std::vector<std::string> t = tokens(line);
    if (t.empty() || t[0][0] == '#') {
      continue;
    }
    const std::string& key = t[0];
    const std::vector<std::string> values(t.begin() + 1, t.end());
    const auto whole = [&](const std::string& text) {
      long long v = 0;
      if (!parseWhole(text, &v) || v < 0) {
        fail(lineError(number, key + " takes whole numbers, not '" + text + "'"));
      }
      return v;
    };
    const auto one = [&]() {
      if (values.size() != 1) {
        fail(lineError(number, key + " takes one number"));
      }
      return whole(values[0]);
    };
    if (key == "VERSION" || key == "VIEWPOINT") {
      continue;
    } else if (key == "FIELDS" || key == "COLUMNS") {
      h.fields = values;
    } else if (key == "SIZE") {
      for (const auto& v : values) h.sizes.push_back(static_cast<int>(whole(v)));
    } else if (key == "TYPE") {
      types = values;
    } else if (key == "COUNT") {
      for (const auto& v : values) h.counts.push_back(static_cast<int>(whole(v)));
    } else if (key == "WIDTH") {
      h.width = one();
    } else if (key == "HEIGHT") {
      h.height = one();
    } else if (key == "POINTS") {
      h.points = one();
    } else if (key == "DATA") {
      if (values.size() != 1) {
        fail(lineError(number, "DATA takes ascii, binary or binary_compressed"));
      }
      h.data = lower(values[0]);
      has_data = true;
    } else {
      fail(lineError(number, "'" + key + "' is no entry of a PCD header"));
    }
  }
  if (!has_data) {
    fail("the PCD header has no DATA line");
  }
  const std::streamoff at = in.tellg();
  h.data_offset = at < 0 ? 0 : static_cast<std::uint64_t>(at);
  h.data_line = number + 1;
  if (h.fields.empty() || h.width < 0) {
    fail("the PCD header has no FIELDS or no WIDTH");
  }
  if (h.counts.empty()) {
    h.counts.assign(h.fields.size(), 1);
  }
  if (h.sizes.size() != h.fields.size() || types.size() != h.fields.size() ||
      h.counts.size() != h.fields.size()) {
    fail("the PCD header's FIELDS, SIZE, TYPE and COUNT do not name the same number of fields");
  }
  if (h.points < 0) {
    h.points = h.width * h.height;
  } else if (h.points != h.width * h.height) {
    fail("the PCD header says POINTS " + std::to_string(h.points) + " but WIDTH x HEIGHT is " +
         std::to_string(h.width) + " x " + std::to_string(h.height));
  }
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    h.values += static_cast<std::size_t>(h.counts[i]);
    h.point_size += static_cast<std::size_t>(h.counts[i]) * static_cast<std::size_t>(h.sizes[i]);
  }
  if (h.data != "ascii" && h.data != "binary" && h.data != "binary_compressed") {
    fail("DATA " + h.data + " is not ascii, binary or binary_compressed");
  }
  return h;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

// The lines of a stream read in large chunks: each line without its '\n', the last one also
// without it when the stream ends without one, as std::getline gives them. A NUL follows every
// line's text in the buffer, so that strtod stops within it.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in), buffer_(kChunk + 1) {}

  bool next(char** begin, char** end) {
    for (;;) {
      char* const start = buffer_.data() + pos_;
      char* const stop = buffer_.data() + len_;
      char* const newline = static_cast<char*>(std::memchr(start, '\n', stop - start));
      if (newline != nullptr) {
        *newline = '\0';
        *begin = start;
        *end = newline;
        pos_ = static_cast<std::size_t>(newline - buffer_.data()) + 1;
        return true;
      }
      if (done_) {
        if (pos_ == len_) {
          return false;
        }
        *begin = start;
        *end = stop;
        pos_ = len_;
        return true;
      }
      // Keep the unfinished line, then fill the buffer behind it (larger when it holds no line).
      const std::size_t kept = len_ - pos_;
      std::memmove(buffer_.data(), start, kept);
      if (buffer_.size() - 1 - kept < kChunk / 2) {
        buffer_.resize(2 * buffer_.size());
      }
      in_.read(buffer_.data() + kept, static_cast<std::streamsize>(buffer_.size() - 1 - kept));
      const auto got = static_cast<std::size_t>(in_.gcount());
      done_ = got < buffer_.size() - 1 - kept;
      pos_ = 0;
      len_ = kept + got;
      buffer_[len_] = '\0';
    }
  }

 private:
  static constexpr std::size_t kChunk = std::size_t(1) << 22;
  std::istream& in_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool done_ = false;
};

// Where x, y and z stand on an ASCII PCD line (value positions) and whether each is FLOAT64.
struct AsciiAxes {
  std::size_t column[3] = {0, 0, 0};
  bool doubles[3] = {false, false, false};
};

bool isNanWord(const char* s, const char* e) {
  return e - s == 3 && std::tolower(static_cast<unsigned char>(s[0])) == 'n' &&
         std::tolower(static_cast<unsigned char>(s[1])) == 'a' &&
         std::tolower(static_cast<unsigned char>(s[2])) == 'n';
}

// A token as PCL's ASCII reader stores it into a float or double field: "nan" in any case is
// NaN; a plain decimal number ([-]digits[.digits][e[+-]digits], as from_chars reads it, the value
// rounded as strtof or strtod round it; out of range, the infinity PCL's fallback gives) is its
// value. False for anything else (a leading '+', inf, hexadecimal, ...), which only PCL's own
// reader decides.
bool pclValue(const char* s, const char* e, bool as_double, double* value) {
  if (isNanWord(s, e)) {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const char* digits = s < e && *s == '-' ? s + 1 : s;
  if (digits == e || !(std::isdigit(static_cast<unsigned char>(*digits)) || *digits == '.')) {
    return false;
  }
  if (as_double) {
    double d = 0;
    const auto r = std::from_chars(s, e, d);
    if (r.ptr != e) {
      return false;
    }
    *value = r.ec == std::errc() ? d : std::strtod(s, nullptr);
    return true;
  }
  float f = 0;
  const auto r = std::from_chars(s, e, f);
  if (r.ptr != e) {
    return false;
  }
  *value = r.ec == std::errc() ? f : std::strtof(s, nullptr);
  return true;
}

// Whether a token is a number for the body check: what strtod reads whole.
bool numberToken(const char* s, const char* e) {
  double d = 0;
  const auto r = std::from_chars(s, e, d);
  if (r.ptr == e && r.ec == std::errc()) {
    return true;
  }
  char* stop = nullptr;
  std::strtod(s, &stop);
  return stop == e;
}

// The ASCII PCD body in one pass. Every body line that is not blank holds one point of the
// header's values, all numbers, and there are as many as the header counts; the first line that
// breaks this is named. With axes, each point's x, y and z are appended to *xyz as PCL's reader
// would store them. Returns false when some line holds what only PCL's reader decides (a blank
// line, a value pclValue leaves to it); *xyz is then incomplete.
bool readAsciiPcdBody(std::istream& in, const PcdHeader& h, const AsciiAxes* axes,
                      std::vector<double>* xyz) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  LineReader lines(in);
  char* begin = nullptr;
  char* end = nullptr;
  std::size_t number = h.data_line - 1;
  long long seen = 0;
  bool ours = axes != nullptr;
  if (ours) {
    xyz->reserve(3 * static_cast<std::size_t>(h.points));
  }
  while (lines.next(&begin, &end)) {
    ++number;
    if (end > begin && end[-1] == '\r') {
      *--end = '\0';
    }
    const char* p = begin;
    while (p < end && space(*p)) ++p;
    if (p == end) {
      ours = false;  // blank lines: PCL's reader counts them its own way
      continue;
    }
    ++seen;
    if (seen > h.points) {
      continue;  // counted for the message below
    }
    std::size_t count = 0;
    double values[3] = {0, 0, 0};
    for (;;) {
      while (p < end && space(*p)) ++p;
      if (p >= end) {
        break;
      }
      const char* const start = p;
      while (p < end && !space(*p)) ++p;
      int axis = -1;
      if (ours) {
        for (int k = 0; k < 3; ++k) {
          if (axes->column[k] == count) axis = k;
        }
      }
      // A value pclValue takes is a number; any other is checked as strtod reads it.
      if (axis < 0 || !pclValue(start, p, axes->doubles[axis], &values[axis])) {
        if (axis >= 0) ours = false;
        if (!numberToken(start, p)) {
          fail(lineError(number, "'" + std::string(start, p) + "' is not a number"));
        }
      }
      ++count;
    }
    if (count != h.values) {
      fail(lineError(number, std::to_string(count) + " values, expected " +
                                 std::to_string(h.values) + " (FIELDS " + joined(h.fields) + ")"));
    }
    if (ours) {
      xyz->insert(xyz->end(), values, values + 3);
    }
  }
  if (seen != h.points) {
    fail("the PCD header says POINTS " + std::to_string(h.points) + " but the file holds " +
         std::to_string(seen) + " point lines");
  }
  return ours;
}

// Whether every byte from offset to the end of the file is zero.
bool zerosFrom(std::ifstream& in, std::uint64_t offset) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  char buffer[4096];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    if (std::any_of(buffer, buffer + n, [](char c) { return c != 0; })) {
      return false;
    }
  }
  in.clear();
  return true;
}

void checkBinaryPcdBody(std::ifstream& in, const PcdHeader& h, std::uint64_t size) {
  const std::uint64_t body = static_cast<std::uint64_t>(h.points) * h.point_size;
  const std::uint64_t have = size >= h.data_offset ? size - h.data_offset : 0;
  if (h.data == "binary") {
    // PCL's own writer leaves zeros after the points (up to a memory page); anything else there
    // is data the header does not count.
    if (have < body || (have > body && !zerosFrom(in, h.data_offset + body))) {
      fail("the PCD header says POINTS " + std::to_string(h.points) + " of " +
           std::to_string(h.point_size) + " bytes (" + std::to_string(body) +
           " bytes) but the file holds " + std::to_string(have) + " bytes after its header");
    }
    return;
  }
  std::uint32_t sizes[2] = {0, 0};  // compressed, uncompressed
  if (have < sizeof(sizes)) {
    fail("the compressed PCD body is missing");
  }
  in.seekg(static_cast<std::streamoff>(h.data_offset));
  in.read(reinterpret_cast<char*>(sizes), sizeof(sizes));
  if (sizes[1] != body) {
    fail("the PCD header says POINTS " + std::to_string(h.points) + " of " +
         std::to_string(h.point_size) + " bytes (" + std::to_string(body) +
         " bytes) but the compressed body unpacks to " + std::to_string(sizes[1]) + " bytes");
  }
  if (have < sizeof(sizes) + sizes[0]) {
    fail("the compressed PCD body is cut short: " + std::to_string(have - sizeof(sizes)) + " of " +
         std::to_string(sizes[0]) + " bytes");
  }
}

// A PCD header as PCL's reader reads it: its fields (without data), version, data type and where
// the body starts; read is false where PCL's reader refuses the header.
struct PclHeader {
  bool read = false;
  pcl::PCLPointCloud2 fields;
  int version = 0, data_type = 0;
  unsigned int data_idx = 0;
};

PclHeader readPclHeader(const std::string& path) {
  PclHeader header;
  Eigen::Vector4f origin;
  Eigen::Quaternionf orientation;
  pcl::PCDReader reader;
  header.read = reader.readHeader(path, header.fields, origin, orientation, header.version,
                                  header.data_type, header.data_idx) == 0;
  header.fields.data.clear();
  header.fields.data.shrink_to_fit();
  return header;
}

// The points of a PCD whose header h has passed the checks, as PCL's own reader gives them.
Scan readWithPcl(const std::string& path, const PcdHeader& h) {
  pcl::PCLPointCloud2 cloud;
  pcl::PCDReader reader;
  if (reader.read(path, cloud) != 0) {
    fail("PCL's PCD reader cannot read the points");
  }
  return fromCloud2(cloud, "PCD (" + h.data);
}

// An ASCII PCD read here, with PCL's header reader deciding the fields as its own reading would:
// the points are those PCL's reader gives, and any file that PCL's reader alone can decide is
// read by it. The faults are those of the body check, then of PCL's reader, then of the fields.
Scan readAsciiPcd(const std::string& path, std::ifstream& in, const PcdHeader& h,
                  const Announce& announce) {
  const PclHeader pcl_header = readPclHeader(path);
  const pcl::PCLPointCloud2& fields = pcl_header.fields;
  const bool header_read = pcl_header.read;
  const int version = pcl_header.version, data_type = pcl_header.data_type;
  const pcl::PCLPointField* axes[3] = {nullptr, nullptr, nullptr};
  bool doubles = false, floats = false;
  const std::string wrong = header_read ? axesOf(fields, axes, &doubles, &floats) : "";
  // Value positions of x, y and z: the counts of the fields before each ("_" padding included).
  AsciiAxes columns;
  const bool ours = header_read && wrong.empty() && version == pcl::PCDReader::PCD_V7 &&
                    data_type == 0 &&
                    static_cast<long long>(fields.width) * fields.height == h.points;
  if (ours) {
    for (int k = 0; k < 3; ++k) {
      std::size_t before = 0;
      for (const auto& field : fields.fields) {
        if (&field == axes[k]) {
          break;
        }
        before += field.count;
      }
      columns.column[k] = before;
      columns.doubles[k] = axes[k]->datatype == pcl::PCLPointField::FLOAT64;
    }
  }
  std::vector<double> xyz;
  const bool read_here = readAsciiPcdBody(in, h, ours ? &columns : nullptr, &xyz);
  if (announce) announce(static_cast<std::size_t>(h.points));
  if (!read_here) {
    return readWithPcl(path, h);
  }
  const auto get = [&xyz](std::size_t i, double* p) {
    p[0] = xyz[3 * i];
    p[1] = xyz[3 * i + 1];
    p[2] = xyz[3 * i + 2];
  };
  return toScan(static_cast<std::size_t>(h.points), get,
                "PCD (" + h.data + ", " + typesName(doubles, floats) + ")");
}

// A binary PCD (not compressed) read here, with PCL's header reader deciding the fields and where
// the body starts as its own reading would: PCL's reader copies such a body as it is, so do we.
// Any file whose header PCL reads otherwise is left to PCL's reader.
Scan readBinaryPcd(const std::string& path, std::ifstream& in, const PcdHeader& h) {
  const PclHeader pcl_header = readPclHeader(path);
  const pcl::PCLPointCloud2& fields = pcl_header.fields;
  const bool header_read = pcl_header.read;
  const int data_type = pcl_header.data_type;
  const unsigned int data_idx = pcl_header.data_idx;
  const pcl::PCLPointField* axes[3] = {nullptr, nullptr, nullptr};
  bool doubles = false, floats = false;
  const bool ours = header_read && axesOf(fields, axes, &doubles, &floats).empty() &&
                    data_type == 1 && data_idx == h.data_offset &&
                    fields.point_step == h.point_size &&
                    static_cast<long long>(fields.width) * fields.height == h.points;
  if (!ours) {
    return readWithPcl(path, h);
  }
  const std::size_t n = static_cast<std::size_t>(h.points);
  const std::size_t step = h.point_size;
  // Every byte is read over: no need to clear them first.
  const std::size_t bytes = n * step;
  const std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[bytes]);
  in.clear();
  in.seekg(static_cast<std::streamoff>(h.data_offset));
  in.read(reinterpret_cast<char*>(body.get()), static_cast<std::streamsize>(bytes));
  if (static_cast<std::size_t>(in.gcount()) != bytes) {
    fail("PCL's PCD reader cannot read the points");
  }
  std::size_t offset[3];
  bool wide[3];
  for (int k = 0; k < 3; ++k) {
    offset[k] = axes[k]->offset;
    wide[k] = axes[k]->datatype == pcl::PCLPointField::FLOAT64;
  }
  const std::uint8_t* data = body.get();
  if (!doubles) {
    return floatsToScan(n, data, step, offset,
                        "PCD (" + h.data + ", " + typesName(doubles, floats) + ")");
  }
  const auto get = [&](std::size_t i, double* xyz) {
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* at = data + i * step + offset[k];
      if (wide[k]) {
        std::memcpy(&xyz[k], at, sizeof(double));
      } else {
        float f;
        std::memcpy(&f, at, sizeof(float));
        xyz[k] = f;
      }
    }
  };
  return toScan(n, get, "PCD (" + h.data + ", " + typesName(doubles, floats) + ")");
}

Scan readPcd(const std::string& path, const std::string& prefix, const Announce& announce) {
  if (!looksLikePcd(prefix)) {
    wrongContent("PCD", prefix);
  }
  std::ifstream in = openBinary(path);
  const std::uint64_t size = fileSize(in);
  const PcdHeader h = readPcdHeader(in);
  if (h.data == "ascii") {
    return readAsciiPcd(path, in, h, announce);
  }
  checkBinaryPcdBody(in, h, size);
  if (announce) announce(static_cast<std::size_t>(h.points));
  if (h.data == "binary") {
    return readBinaryPcd(path, in, h);
  }
  return readWithPcl(path, h);
}

// ---------------------------------------------------------------------------------------- PLY

struct PlyProperty {
  std::string name;
  int size = 0;           // bytes of a scalar, or of a list's items
  int count_size = 0;     // bytes of a list's count; 0 for a scalar
  bool floating = false;  // float or double
};

struct PlyElement {
  std::string name;
  long long count = 0;
  std::vector<PlyProperty> properties;
  bool fixedSize() const {
    return std::none_of(properties.begin(), properties.end(),
                        [](const PlyProperty& p) { return p.count_size > 0; });
  }
  std::uint64_t recordSize() const {
    std::uint64_t s = 0;
    for (const auto& p : properties) s += static_cast<std::uint64_t>(p.size);
    return s;
  }
};

struct PlyHeader {
  std::string format;
  std::vector<PlyElement> elements;
  std::uint64_t data_offset = 0;
  std::size_t data_line = 0;
};

// Bytes of a PLY scalar type; 0 for an unknown name.
int plyTypeSize(const std::string& type, bool* floating) {
  *floating = type == "float" || type == "float32" || type == "double" || type == "float64";
  if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
  if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
  if (type == "int" || type == "uint" || type == "int32" || type == "uint32") return 4;
  if (type == "float" || type == "float32") return 4;
  if (type == "double" || type == "float64") return 8;
  return 0;
}

PlyHeader readPlyHeader(std::ifstream& in) {
  PlyHeader h;
  std::string line;
  std::size_t number = 0;
  bool ended = false;
  while (!ended && std::getline(in, line)) {
    ++number;
    stripCarriageReturn(&line);
    const std::vector<std::string> t = tokens(line);
    if (number == 1 || t.empty() || t[0] == "comment" || t[0] == "obj_info") {
      continue;
    }
    if (t[0] == "format" && t.size() == 3) {
      h.format = t[1];
    } else if (t[0] == "element" && t.size() == 3) {
      PlyElement e;
      e.name = t[1];
      if (!parseWhole(t[2], &e.count) || e.count < 0) {
        fail(lineError(number, "the element's count is not a whole number"));
      }
      h.elements.push_back(e);
    } else if (t[0] == "property" && !h.elements.empty() &&
               (t.size() == 3 || (t.size() == 5 && t[1] == "list"))) {
      PlyProperty p;
      p.name = t.back();
      bool count_floating = false;
      p.size = plyTypeSize(t[t.size() - 2], &p.floating);
      if (t.size() == 5) {
        p.count_size = plyTypeSize(t[2], &count_floating);
      }
      if (p.size == 0 || (t.size() == 5 && (p.count_size == 0 || count_floating))) {
        fail(lineError(number, "unknown property type in '" + line + "'"));
      }
      h.elements.back().properties.push_back(p);
    } else if (t[0] == "end_header") {
      ended = true;
    } else {
      fail(lineError(number, "'" + line + "' is no line of a PLY header"));
    }
  }
  if (!ended) {
    fail("the PLY header has no end_header line");
  }
  const std::streamoff at = in.tellg();
  h.data_offset = at < 0 ? 0 : static_cast<std::uint64_t>(at);
  h.data_line = number + 1;
  if (h.format != "ascii" && h.format != "binary_little_endian" &&
      h.format != "binary_big_endian") {
    fail("the PLY format '" + h.format + "' is not ascii or binary");
  }
  return h;
}

std::string plyCounts(const PlyHeader& h) {
  std::string out;
  for (const auto& e : h.elements) {
    out += (out.empty() ? "" : " and ") + std::to_string(e.count) + " " + e.name;
  }
  return out.empty() ? "no elements" : out;
}

void checkAsciiPlyBody(std::ifstream& in, const PlyHeader& h) {
  std::string line;
  std::size_t number = h.data_line - 1;
  for (const auto& e : h.elements) {
    for (long long k = 0; k < e.count; ++k) {
      do {
        if (!std::getline(in, line)) {
          fail("the PLY header declares " + plyCounts(h) + " but the file ends after " +
               std::to_string(k) + " " + e.name + " lines (line " + std::to_string(number) + ")");
        }
        ++number;
        stripCarriageReturn(&line);
      } while (blank(line));
      std::size_t count = 0, used = e.properties.size();
      std::string bad;
      if (!numbersOf(line, &count, &bad)) {
        fail(lineError(number, "'" + bad + "' is not a number"));
      }
      if (!e.fixedSize()) {
        // Each list takes its count and that many items.
        const std::vector<std::string> t = tokens(line);
        used = 0;
        for (const auto& p : e.properties) {
          long long items = 0;
          if (p.count_size > 0 && (used >= t.size() || !parseWhole(t[used], &items) || items < 0)) {
            fail(lineError(number, "the list " + p.name + " has no count"));
          }
          used += p.count_size > 0 ? 1 + static_cast<std::size_t>(items) : 1;
        }
      }
      if (count != used) {
        fail(lineError(number, std::to_string(count) + " values, expected " + std::to_string(used) +
                                   " for one " + e.name));
      }
    }
  }
  while (std::getline(in, line)) {
    ++number;
    if (!blank(line)) {
      fail(lineError(number, "more lines than the " + plyCounts(h) + " the PLY header declares"));
    }
  }
}

void checkBinaryPlyBody(const PlyHeader& h, std::uint64_t size) {
  const std::uint64_t have = size >= h.data_offset ? size - h.data_offset : 0;
  std::uint64_t fixed = 0;  // bytes of the fixed-size elements before the first list
  for (const auto& e : h.elements) {
    if (!e.fixedSize()) {
      if (have < fixed) {
        fail("the PLY file is shorter than its header's " + plyCounts(h));
      }
      return;  // list sizes are known only from the data; PCL's reader checks the rest
    }
    fixed += static_cast<std::uint64_t>(e.count) * e.recordSize();
  }
  if (have != fixed) {
    fail("the PLY header declares " + plyCounts(h) + " (" + std::to_string(fixed) +
         " bytes) but the file holds " + std::to_string(have) + " bytes after its header");
  }
}

Scan readPly(const std::string& path, const std::string& prefix, const Announce& announce) {
  if (!looksLikePly(prefix)) {
    wrongContent("PLY", prefix);
  }
  std::ifstream in = openBinary(path);
  const std::uint64_t size = fileSize(in);
  const PlyHeader h = readPlyHeader(in);
  const auto vertex = std::find_if(h.elements.begin(), h.elements.end(),
                                   [](const PlyElement& e) { return e.name == "vertex"; });
  if (vertex == h.elements.end()) {
    fail("the PLY header declares no vertex element");
  }
  for (const char* axis : {"x", "y", "z"}) {
    const auto p = std::find_if(vertex->properties.begin(), vertex->properties.end(),
                                [&](const PlyProperty& q) { return q.name == axis; });
    if (p == vertex->properties.end()) {
      fail(std::string("the PLY vertex has no property ") + axis + " (the points need x, y and z)");
    }
    if (!p->floating || p->count_size > 0) {
      fail(std::string("the PLY vertex property ") + axis + " is not a float or double");
    }
  }
  if (h.format == "ascii") {
    checkAsciiPlyBody(in, h);
  } else {
    checkBinaryPlyBody(h, size);
  }
  if (announce) announce(static_cast<std::size_t>(vertex->count));
  pcl::PCLPointCloud2 cloud;
  pcl::PLYReader reader;
  if (reader.read(path, cloud) != 0) {
    fail("PCL's PLY reader cannot read the points");
  }
  const std::string name = h.format == "ascii" ? "ascii" : "binary";
  return fromCloud2(cloud, "PLY (" + name);
}

// ------------------------------------------------------------------------------------ XYZ/CSV

// Splits a line at commas (comma-separated) or at whitespace.
std::vector<std::string> splitValues(const std::string& line, bool commas) {
  if (!commas) {
    return tokens(line);
  }
  std::vector<std::string> out;
  std::istringstream s(line);
  std::string field;
  while (std::getline(s, field, ',')) {
    const std::size_t a = field.find_first_not_of(" \t");
    const std::size_t b = field.find_last_not_of(" \t");
    out.push_back(a == std::string::npos ? "" : field.substr(a, b - a + 1));
  }
  if (!line.empty() && line.back() == ',') {
    out.push_back("");
  }
  return out;
}

bool commentLine(const std::string& line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return at != std::string::npos && (line[at] == '#' || line.compare(at, 2, "//") == 0);
}

Scan readXyz(const std::string& path, const std::string& prefix, const Announce& announce) {
  if (looksLikeLas(prefix) || looksLikePly(prefix) || looksLikePcd(prefix) ||
      prefix.find('\0') != std::string::npos) {
    wrongContent("XYZ/CSV text", prefix);
  }
  std::ifstream in(path);
  if (!in) {
    fail("cannot open the file for reading");
  }
  std::vector<double> xyz;
  std::string line;
  std::size_t number = 0;
  bool started = false;  // the first data line (or the header) has been seen
  bool commas = false;
  std::size_t columns = 0;
  int col[3] = {0, 1, 2};
  while (std::getline(in, line)) {
    ++number;
    stripCarriageReturn(&line);
    if (blank(line)) {
      continue;
    }
    if (!started) {
      // The first line that is not blank: a header when its first value is no number, or a
      // comment that names the columns ("//X,Y,Z", "# x y z"); other comments are passed over.
      const bool comment = commentLine(line);
      const bool line_commas = line.find(',') != std::string::npos;
      const std::size_t at = line.find_first_not_of(" \t#/");
      const std::vector<std::string> names =
          splitValues(at == std::string::npos ? "" : line.substr(at), line_commas);
      double v;
      const bool numeric = !names.empty() && parseDouble(names[0], &v);
      if (comment || !numeric) {
        bool named = true;
        int named_col[3] = {0, 1, 2};
        for (int k = 0; k < 3 && named; ++k) {
          const std::string axis(1, "xyz"[k]);
          const auto it = std::find_if(names.begin(), names.end(),
                                       [&](const std::string& n) { return lower(n) == axis; });
          named = it != names.end();
          named_col[k] = static_cast<int>(it - names.begin());
        }
        if (!named && comment) {
          continue;
        }
        if (!named) {
          fail(lineError(number, "the header line names no columns x, y and z"));
        }
        std::copy(named_col, named_col + 3, col);
        commas = line_commas;
        columns = names.size();
        started = true;
        continue;
      }
      commas = line_commas;
      started = true;
    } else if (commentLine(line)) {
      continue;
    }
    const std::vector<std::string> values = splitValues(line, commas);
    if (columns == 0) {
      columns = values.size();
      if (columns < 3) {
        fail(lineError(number, std::to_string(columns) + " values, expected at least 3 (x y z)"));
      }
    }
    if (values.size() != columns) {
      fail(lineError(number, std::to_string(values.size()) + " values, expected " +
                                 std::to_string(columns) + " as on the first line"));
    }
    for (int k = 0; k < 3; ++k) {
      double v;
      if (!parseDouble(values[static_cast<std::size_t>(col[k])], &v)) {
        fail(lineError(number,
                       "'" + values[static_cast<std::size_t>(col[k])] + "' is not a number"));
      }
      xyz.push_back(v);
    }
    for (std::size_t c = 0; c < values.size(); ++c) {
      double v;
      if (static_cast<int>(c) != col[0] && static_cast<int>(c) != col[1] &&
          static_cast<int>(c) != col[2] && !parseDouble(values[c], &v)) {
        fail(lineError(number, "'" + values[c] + "' is not a number"));
      }
    }
  }
  if (announce) announce(xyz.size() / 3);
  const auto get = [&](std::size_t i, double* p) {
    p[0] = xyz[3 * i];
    p[1] = xyz[3 * i + 1];
    p[2] = xyz[3 * i + 2];
  };
  return toScan(xyz.size() / 3, get, commas ? "CSV text" : "XYZ text");
}

// ---------------------------------------------------------------------------------------- LAS

template <typename T>
T little(const std::uint8_t* at) {
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = at[i];  // the file is little-endian; so is every host this builds for
  }
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Least record length of LAS point formats 0 to 10, bytes.
constexpr int kLasRecordSize[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
// Byte offsets in the public header block.
constexpr std::size_t kLasVersion = 24, kLasHeaderSize = 94, kLasPointOffset = 96, kLasFormat = 104,
                      kLasRecordLength = 105, kLasLegacyCount = 107, kLasScale = 131,
                      kLasOffset = 155, kLasWaveformStart = 227, kLasEvlrStart = 235,
                      kLasEvlrCount = 243, kLasCount = 247;
constexpr std::size_t kLasHeader12 = 227, kLasHeader13 = 235, kLasHeader14 = 375;

Scan readLas(const std::string& path, const std::string& prefix, const Announce& announce) {
  if (!looksLikeLas(prefix)) {
    wrongContent("LAS", prefix);
  }
  std::ifstream in = openBinary(path);
  const std::uint64_t size = fileSize(in);
  std::vector<std::uint8_t> header(kLasHeader14, 0);
  in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  if (got < kLasHeader12) {
    fail("the LAS header is cut short (" + std::to_string(got) + " of at least " +
         std::to_string(kLasHeader12) + " bytes)");
  }
  const int major = header[kLasVersion], minor = header[kLasVersion + 1];
  const std::string version = std::to_string(major) + "." + std::to_string(minor);
  const std::size_t header_size = little<std::uint16_t>(&header[kLasHeaderSize]);
  const std::uint64_t point_offset = little<std::uint32_t>(&header[kLasPointOffset]);
  const int format_id = header[kLasFormat];
  const std::uint64_t record = little<std::uint16_t>(&header[kLasRecordLength]);
  if ((format_id & 0xC0) != 0) {
    lazRefused(path);  // LASzip marks its point formats with bit 7 (and once bit 6)
  }
  if (major != 1 || minor > 4) {
    fail("LAS version " + version + " is not read (1.0 to 1.4 are)");
  }
  if (header_size < kLasHeader12 || header_size > got || point_offset < header_size) {
    fail("the LAS header's size (" + std::to_string(header_size) + " bytes) or offset to the " +
         "points (" + std::to_string(point_offset) + ") is impossible for LAS " + version);
  }
  if (format_id > 10) {
    fail("LAS point format " + std::to_string(format_id) + " is not read (0 to 10 are)");
  }
  if (record < static_cast<std::uint64_t>(kLasRecordSize[format_id])) {
    fail("the LAS point record length " + std::to_string(record) + " is below the " +
         std::to_string(kLasRecordSize[format_id]) + " bytes of point format " +
         std::to_string(format_id));
  }
  std::uint64_t count = little<std::uint32_t>(&header[kLasLegacyCount]);
  if (minor >= 4 && header_size >= kLasHeader14) {
    const std::uint64_t count64 = little<std::uint64_t>(&header[kLasCount]);
    if (count64 != 0 && count != 0 && count != count64) {
      fail("the LAS header's legacy point count " + std::to_string(count) +
           " and its point count " + std::to_string(count64) + " disagree");
    }
    count = count64 != 0 ? count64 : count;
  }
  double scale[3], offset[3];
  for (int k = 0; k < 3; ++k) {
    scale[k] = little<double>(&header[kLasScale + 8 * static_cast<std::size_t>(k)]);
    offset[k] = little<double>(&header[kLasOffset + 8 * static_cast<std::size_t>(k)]);
    if (!std::isfinite(scale[k]) || scale[k] == 0 || !std::isfinite(offset[k])) {
      fail("the LAS header's scale or offset is zero or not finite");
    }
  }
  const std::uint64_t end = point_offset + count * record;
  if (end > size) {
    fail("the LAS header counts " + std::to_string(count) + " points of " + std::to_string(record) +
         " bytes from byte " + std::to_string(point_offset) + " (to byte " + std::to_string(end) +
         ") but the file has " + std::to_string(size) + " bytes");
  }
  // What may follow the points: extended records (1.4) or waveform data (1.3, 1.4).
  std::uint64_t allowed_end = end;
  if (minor >= 3 && header_size >= kLasHeader13 &&
      little<std::uint64_t>(&header[kLasWaveformStart]) >= end) {
    allowed_end = size;
  }
  if (minor >= 4 && header_size >= kLasHeader14 &&
      little<std::uint32_t>(&header[kLasEvlrCount]) > 0 &&
      little<std::uint64_t>(&header[kLasEvlrStart]) >= end) {
    allowed_end = size;
  }
  if (size - allowed_end >= record) {
    fail("the LAS header counts " + std::to_string(count) + " points but the file holds " +
         std::to_string(size - end) + " more bytes after them, room for " +
         std::to_string((size - end) / record) + " more records");
  }
  if (announce) announce(static_cast<std::size_t>(count));
  // X, Y and Z lead every point record as 32-bit integers, scaled.
  std::vector<std::int32_t> raw(static_cast<std::size_t>(3 * count));
  std::vector<std::uint8_t> chunk;
  in.clear();
  in.seekg(static_cast<std::streamoff>(point_offset));
  for (std::uint64_t first = 0; first < count; first += kLasChunk) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kLasChunk, count - first));
    chunk.resize(n * record);
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    if (static_cast<std::size_t>(in.gcount()) != chunk.size()) {
      fail("the LAS points could not be read to their end");
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        raw[3 * (first + i) + k] = little<std::int32_t>(&chunk[i * record + 4 * k]);
      }
    }
  }
  const auto get = [&](std::size_t i, double* p) {
    for (std::size_t k = 0; k < 3; ++k) {
      p[k] = raw[3 * i + k] * scale[k] + offset[k];
    }
  };
  return toScan(static_cast<std::size_t>(count), get,
                "LAS " + version + " point format " + std::to_string(format_id));
}

}  // namespace

Scan readPcdWithPcl(const std::string& path) {
  std::ifstream in = openBinary(path);
  return readWithPcl(path, readPcdHeader(in));
}

Scan readScan(const std::string& path, const Announce& announce) {
  // PCL's readers print their complaints; the messages of this reader say what matters.
  pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
  const std::string ext = extensionOf(path);
  if (ext == ".laz") {
    lazRefused(path);
  }
  const std::string prefix = readPrefix(path);
  if (ext == ".pcd") {
    return readPcd(path, prefix, announce);
  }
  if (ext == ".ply") {
    return readPly(path, prefix, announce);
  }
  if (ext == ".las") {
    return readLas(path, prefix, announce);
  }
  if (ext == ".xyz" || ext == ".txt" || ext == ".csv" || ext == ".asc") {
    return readXyz(path, prefix, announce);
  }
  fail((ext.empty() ? std::string("no file extension") : "unknown file extension '" + ext + "'") +
       "; trunk_inventory reads " + kFormatsRead);
}

}  // namespace inventory
}  // namespace arbolix
