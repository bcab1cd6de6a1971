// Stem map: a small raster canvas (points, lines, circles, a 5 x 7 pixel font) and a PNG encoder
// over zlib's deflate and CRC-32.
#include "stem_map.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <zlib.h>

namespace arbolix {
namespace inventory {
namespace {

// Members stand in red, green, blue order: the brace initialisers below rely on it, and set writes
// them in that order, which is also the byte order of an RGB PNG row.
struct Colour {
  std::uint8_t r, g, b;
};

constexpr Colour kBackground{255, 255, 255};
constexpr Colour kGrid{225, 225, 225};
constexpr Colour kBandPoint{150, 150, 150};
constexpr Colour kFootprint{90, 90, 200};
constexpr Colour kStem{30, 130, 50};
constexpr Colour kInk{0, 0, 0};

// Pixels around the plot for the labels.
constexpr int kMarginLeft = 110, kMarginRight = 30, kMarginTop = 30, kMarginBottom = 60;
constexpr int kTextScale = 2;      // each font pixel drawn as a square of this side
constexpr int kMinStemRadius = 2;  // px, so that thin stems on large plots stay visible

// 5 x 7 glyphs, one byte per row, bit 4 the leftmost pixel.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
// Holds the digits, sign and point that label and the tree numbers need, plus the letters of the
// axis captions; a new caption character needs its glyph added here. In a row, 0x11 is binary
// 10001, so only the two outer columns are inked.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
    {'y', {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x15, 0x15}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
};
// One more than the glyph's five columns, which leaves a blank column between characters.
constexpr int kGlyphAdvance = 6;  // font pixels from one character to the next

class Canvas {
 public:
  Canvas(int width, int height) {
    image_.width = width;
    image_.height = height;
    // Widened to size_t before multiplying, so that the byte count of a large picture is not
    // computed in int.
    image_.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < image_.rgb.size(); i += 3) {
      image_.rgb[i] = kBackground.r;
      image_.rgb[i + 1] = kBackground.g;
      image_.rgb[i + 2] = kBackground.b;
    }
  }

  // Clips to the picture: pixels outside are dropped, so line, disc and text may run past an edge
  // without checking. Three bytes per pixel, rows from the top: in a picture 100 wide, (3, 2)
  // starts at byte (2 * 100 + 3) * 3 = 609.
  void set(int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= image_.width || y >= image_.height) {
      return;
    }
    const std::size_t i = (static_cast<std::size_t>(y) * image_.width + x) * 3;
    image_.rgb[i] = c.r;
    image_.rgb[i + 1] = c.g;
    image_.rgb[i + 2] = c.b;
  }

  void line(double x0, double y0, double x1, double y1, Colour c) {
    // One step per pixel of the longer axis, so neighbouring samples are at most a pixel apart and
    // the line has no gaps. From (0, 0) to (4, 2) this gives 4 steps and 5 pixels.
    const int steps = static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))));
    for (int i = 0; i <= steps; ++i) {
      // When both ends coincide there are no steps; t stays 0 instead of becoming 0/0, and a
      // single pixel is drawn.
      const double t = steps == 0 ? 0 : static_cast<double>(i) / steps;
      set(static_cast<int>(std::lround(x0 + t * (x1 - x0))),
          static_cast<int>(std::lround(y0 + t * (y1 - y0))), c);
    }
  }

  // A disc of fill with a one-pixel rim of edge.
  void disc(double cx, double cy, double r, Colour fill, Colour edge) {
    const int x0 = static_cast<int>(std::floor(cx - r - 1)), x1 = static_cast<int>(cx + r + 1);
    const int y0 = static_cast<int>(std::floor(cy - r - 1)), y1 = static_cast<int>(cy + r + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        // Measured from the pixel's centre, hence the 0.5. With r = 2 around a pixel's centre,
        // that pixel and its four direct neighbours (d up to 1) are filled, while the diagonal
        // ones (d about 1.41) belong to the rim.
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d <= r) {
          set(x, y, d > r - 1.0 ? edge : fill);
        }
      }
    }
  }

  // Text with its top-left corner at (x, y); characters without a glyph are left blank.
  void text(int x, int y, const std::string& s, Colour c) {
    for (std::size_t k = 0; k < s.size(); ++k) {
      const auto glyph = std::find_if(std::begin(kFont), std::end(kFont),
                                      [&](const Glyph& g) { return g.c == s[k]; });
      if (glyph == std::end(kFont)) {
        continue;
      }
      // Placed by the index in the string, so a character without a glyph, such as the space in "x
      // (m)", still takes up its full width.
      const int left = x + static_cast<int>(k) * kGlyphAdvance * kTextScale;
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          if ((glyph->rows[row] >> (4 - col)) & 1) {
            for (int dy = 0; dy < kTextScale; ++dy) {
              for (int dx = 0; dx < kTextScale; ++dx) {
                set(left + col * kTextScale + dx, y + row * kTextScale + dy, c);
              }
            }
          }
        }
      }
    }
  }

  // Counts the blank column after the last character too: "x (m)" is 5 * 6 * 2 = 60 px.
  static int textWidth(const std::string& s) {
    return static_cast<int>(s.size()) * kGlyphAdvance * kTextScale;
  }
  static int textHeight() { return 7 * kTextScale; }

  Image& image() { return image_; }

 private:
  Image image_;
};

// A step of 1, 2 or 5 times a power of ten that cuts extent into at most about ten parts.
double gridStep(double extent) {
  // The floor keeps log10 away from zero when the extent is 0. For an extent of 40, raw is 4 and
  // power 1, so the first multiple that reaches raw is 5, giving 8 parts.
  const double raw = std::max(extent, 1e-3) / 10.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) {
      return m * power;
    }
  }
  // Reached only if rounding in log10 or pow leaves even 10 * power just below raw.
  return 10.0 * power;
}

// Prints just enough decimals to tell neighbouring grid lines apart: none for a step of 5, one for
// 0.5, two for 0.02. Snapping to a multiple of step first removes the error that the caller's
// repeated gx += step builds up.
std::string label(double value, double step) {
  std::ostringstream s;
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  const double rounded = std::round(value / step) * step;
  s << std::fixed << std::setprecision(decimals) << (rounded == 0 ? 0.0 : rounded);  // no "-0"
  return s.str();
}

void putBigEndian(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
  }
}

// Appends one PNG chunk: length, four-character type, data, CRC. The length counts the data alone,
// whereas the CRC covers type and data, so start is taken after the length has been written.
void putChunk(std::vector<std::uint8_t>* out, const char* type,
              const std::vector<std::uint8_t>& data) {
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out->data() + start, static_cast<uInt>(out->size() - start));
  putBigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> encodePng(const Image& image) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  putBigEndian(&header, static_cast<std::uint32_t>(image.width));
  putBigEndian(&header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  putChunk(&out, "IHDR", header);
  // Each row: filter type 0 (none), then its pixels.
  const std::size_t row = static_cast<std::size_t>(image.width) * 3;
  std::vector<std::uint8_t> raw;
  raw.reserve((row + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), image.rgb.begin() + y * row, image.rgb.begin() + (y + 1) * row);
  }
  // packed_size goes in as the buffer's capacity, the worst case for this input, and comes back
  // from compress2 as the bytes really used; the resize below cuts off the unused tail, which
  // would otherwise end up in the chunk.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib could not compress the picture");
  }
  packed.resize(packed_size);
  putChunk(&out, "IDAT", packed);
  putChunk(&out, "IEND", {});
  return out;
}

Image drawStemMap(const TreeInventory& inventory, const Eigen::Vector3d& offset, int size) {
  // The plot's extent: the footprint, or the trees and band points without one.
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  const auto extend = [&](double x, double y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  };
  for (const auto& p : inventory.footprint) extend(p.x(), p.y());
  for (const auto& t : inventory.trees) extend(t.x, t.y);
  // Still inverted when nothing extended the bounds; a unit square then stands in, so an empty
  // inventory yields a bare grid.
  if (!(x0 <= x1)) {
    x0 = y0 = 0;
    x1 = y1 = 1;
  }
  // The longer side is scaled to size pixels; the floor prevents a division by zero when all
  // positions coincide. A 40 by 20 m plot at size 1000 has 25 px per m and a plot area of 1000 by
  // 500 px.
  const double extent = std::max({x1 - x0, y1 - y0, 1e-3});
  const double scale = size / extent;  // px per m
  const int plot_w = static_cast<int>(std::ceil((x1 - x0) * scale));
  const int plot_h = static_cast<int>(std::ceil((y1 - y0) * scale));
  Canvas canvas(kMarginLeft + plot_w + kMarginRight, kMarginTop + plot_h + kMarginBottom);
  const auto px = [&](double x) { return kMarginLeft + (x - x0) * scale; };
  // Flipped, because picture rows count downwards while y grows upwards: y1 lands on the top
  // margin.
  const auto py = [&](double y) { return kMarginTop + (y1 - y) * scale; };

  // Grid lines at round values of the scan's own coordinates.
  const double step = gridStep(extent);
  // Steps in the file's coordinates and subtracts the offset only to draw. With x0 = 3.2, offset
  // 500000 and step 5, the first line is labelled 500005 and drawn at local x = 5. The 1e-9 keeps
  // a line that rounding pushes just past the far edge.
  for (double gx = std::ceil((x0 + offset.x()) / step) * step; gx <= x1 + offset.x() + 1e-9;
       gx += step) {
    const double x = px(gx - offset.x());
    canvas.line(x, kMarginTop, x, kMarginTop + plot_h, kGrid);
    const std::string s = label(gx, step);
    canvas.text(static_cast<int>(x) - Canvas::textWidth(s) / 2, kMarginTop + plot_h + 8, s, kInk);
  }
  for (double gy = std::ceil((y0 + offset.y()) / step) * step; gy <= y1 + offset.y() + 1e-9;
       gy += step) {
    const double y = py(gy - offset.y());
    canvas.line(kMarginLeft, y, kMarginLeft + plot_w, y, kGrid);
    const std::string s = label(gy, step);
    canvas.text(kMarginLeft - 8 - Canvas::textWidth(s), static_cast<int>(y) - 7, s, kInk);
  }
  canvas.text(kMarginLeft + plot_w / 2 - Canvas::textWidth("x (m)") / 2,
              kMarginTop + plot_h + 16 + Canvas::textHeight(), "x (m)", kInk);
  canvas.text(8, 8, "y (m)", kInk);

  // Later drawing covers earlier: band points go over the grid, then the footprint, the stems and
  // the numbers.
  if (inventory.band) {
    for (const auto& p : inventory.band->points) {
      canvas.set(static_cast<int>(px(p.x)), static_cast<int>(py(p.y)), kBandPoint);
    }
  }
  const auto& hull = inventory.footprint;
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const auto& a = hull[i];
    // The modulo joins the last corner to the first, closing the outline.
    const auto& b = hull[(i + 1) % hull.size()];
    canvas.line(px(a.x()), py(a.y()), px(b.x()), py(b.y()), kFootprint);
  }
  for (const auto& t : inventory.trees) {
    // Half the diameter, to scale: at 25 px per m a dbh of 0.3 m gives 3.75 px, while 0.1 m would
    // give 1.25 and is raised to 2.
    const double r = std::max(0.5 * t.dbh * scale, static_cast<double>(kMinStemRadius));
    canvas.disc(px(t.x), py(t.y), r, kStem, kInk);
  }
  // A second pass, so that no stem drawn later hides a neighbour's number.
  for (const auto& t : inventory.trees) {
    const double r = std::max(0.5 * t.dbh * scale, static_cast<double>(kMinStemRadius));
    canvas.text(static_cast<int>(px(t.x) + r + 2), static_cast<int>(py(t.y) - r) - 8,
                std::to_string(t.id), kInk);
  }
  return canvas.image();
}

void writeStemMap(const std::string& path, const TreeInventory& inventory,
                  const Eigen::Vector3d& offset) {
  // Encoded before the file is opened, so a failure in zlib leaves an existing file at path
  // untouched.
  const std::vector<std::uint8_t> png = encodePng(drawStemMap(inventory, offset));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Closed before the test, so that an error in flushing the last bytes is caught as well as a
  // failed open or write.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write the stem map to " + path);
  }
}

}  // namespace inventory
}  // namespace arbolix
