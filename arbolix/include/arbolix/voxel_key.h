// Integer coordinates of a cube of a uniform 3-D grid and their hash: the cell key of libstemfit's
// grid clustering and the thinning cubes of the trunk detector. Header only; the types are
// hidden, so a library that uses them exports nothing of them.
#ifndef ARBOLIX_VOXEL_KEY_H
#define ARBOLIX_VOXEL_KEY_H

#include <cstddef>
#include <cstdint>

namespace arbolix {

// A cube's index along x, y and z (how a coordinate maps to an index is the user's choice).
struct __attribute__((visibility("hidden"))) VoxelKey {
  std::int64_t x, y, z;
  bool operator==(const VoxelKey& o) const { return x == o.x && y == o.y && z == o.z; }
};

// The sum of the indices, each multiplied by its own odd constant (a xor of the products instead
// maps a third of the occupied cubes of a lidar scan onto others), avalanched so that the low
// bits depend on every bit: tables with prime bucket counts and open-addressing tables indexed by
// the low bits both spread the cubes evenly.
struct __attribute__((visibility("hidden"))) VoxelHash {
  std::size_t operator()(const VoxelKey& k) const {
    std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ull +
                      static_cast<std::uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full +
                      static_cast<std::uint64_t>(k.z) * 0x165667B19E3779F9ull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

}  // namespace arbolix

#endif  // ARBOLIX_VOXEL_KEY_H
