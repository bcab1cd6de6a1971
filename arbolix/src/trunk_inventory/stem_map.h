// The stem map of a forest inventory as a PNG picture: the band's points, the scan's footprint,
// a grid labelled in the scan's coordinates, and every tree as a circle of its diameter at breast
// height (to scale) with its id. The PNG is written with zlib, nothing else.
#ifndef ARBOLIX_TRUNK_INVENTORY_STEM_MAP_H
#define ARBOLIX_TRUNK_INVENTORY_STEM_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "inventory.h"

namespace arbolix {
namespace inventory {

// An 8-bit RGB picture, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes per pixel
};

// The picture as PNG bytes (colour type 2, 8 bits, no interlace).
std::vector<std::uint8_t> encodePng(const Image& image);

// The stem map of the inventory, longest side of the plot about size pixels. offset is added to
// the grid's labels, so that they read in the scan's own coordinates.
Image drawStemMap(const TreeInventory& inventory, const Eigen::Vector3d& offset, int size = 800);

// Writes the stem map as a PNG file; throws std::runtime_error when the file cannot be written.
void writeStemMap(const std::string& path, const TreeInventory& inventory,
                  const Eigen::Vector3d& offset);

}  // namespace inventory
}  // namespace arbolix

#endif  // ARBOLIX_TRUNK_INVENTORY_STEM_MAP_H
