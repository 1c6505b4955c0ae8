#pragma once
// Cell structures for neighbour searches. Positions stay with the caller;
// only point indices are stored, chained per cell with the most recently
// inserted first.
//
// SpatialHash: sparse map from cells to chains (polymer builder).
// SpatialHashGrid: dense cell array up to 16,000,000 cells with a list of
// occupied cells, or a sparse map beyond that (packer).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sylo/core/records.hpp"

namespace sylo::core {

inline constexpr std::size_t kSpatialNone = std::numeric_limits<std::size_t>::max();
inline constexpr std::uint64_t kSpatialMaxDenseCells = 16'000'000;

struct CellKey {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  friend constexpr bool operator==(const CellKey&, const CellKey&) = default;
};

// floor(v) as a signed 32-bit integer: NaN gives 0, out-of-range values saturate.
inline std::int32_t saturating_floor_i32(float v) {
  const float f = std::floor(v);
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

inline CellKey spatial_cell_of(const Vec3f& p, float cell_size) {
  return {saturating_floor_i32(p[0] / cell_size), saturating_floor_i32(p[1] / cell_size),
          saturating_floor_i32(p[2] / cell_size)};
}

// Open-addressing map from cell to chain head. Keeps its storage across
// clears; grows only when more cells are occupied than ever before.
class CellMap {
 public:
  explicit CellMap(std::size_t capacity = 1);

  const std::size_t* find(const CellKey& key) const noexcept {
    const std::uint64_t h = mix(key);
    // Most cells around a query are empty: the filter answers those
    // without touching the slot array.
    const std::uint64_t bit = h >> filter_shift_;
    if (!((filter_[bit >> 6] >> (bit & 63)) & 1u)) return nullptr;
    for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  std::size_t* find(const CellKey& key) noexcept {
    return const_cast<std::size_t*>(static_cast<const CellMap*>(this)->find(key));
  }
  // Entry for key, created with value init when missing.
  std::size_t& find_or_insert(const CellKey& key, std::size_t init);
  void erase(const CellKey& key) noexcept;
  void clear() noexcept;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t slot_count() const noexcept { return slots_.size(); }

 private:
  struct Slot {
    CellKey key;
    bool used = false;
    std::size_t value = kSpatialNone;
  };
  static std::uint64_t mix(const CellKey& k) noexcept {
    std::uint64_t h = static_cast<std::uint32_t>(k.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint32_t>(k.y) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint32_t>(k.z) * 0x165667B19E3779F9ull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
  }
  std::size_t home(const CellKey& key) const noexcept {
    return static_cast<std::size_t>(mix(key)) & mask_;
  }
  void rehash(std::size_t slots);

  std::vector<Slot> slots_;
  // One bit per hashed cell key (top bits of the hash), 16 bits per slot;
  // set on insert, cleared only by clear() and rehash().
  std::vector<std::uint64_t> filter_;
  unsigned filter_shift_ = 63;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

namespace detail {

// Walks one chain; the step bound stops a chain corrupted by a double
// insert from looping forever.
template <typename F>
inline void walk_chain(std::size_t head, const std::vector<std::size_t>& next, F& visit) {
  std::size_t steps = next.size();
  for (std::size_t i = head; i != kSpatialNone && i < next.size() && steps-- > 0; i = next[i])
    visit(i);
}

template <typename F>
inline bool walk_chain_until(std::size_t head, const std::vector<std::size_t>& next, F& pred) {
  std::size_t steps = next.size();
  for (std::size_t i = head; i != kSpatialNone && i < next.size() && steps-- > 0; i = next[i])
    if (pred(i)) return true;
  return false;
}

// Sparse visit of the 27 cells around c, x outermost, z innermost.
template <typename F>
inline bool sparse_visit(const CellMap& map, const std::vector<std::size_t>& next, const CellKey& c,
                         F& f) {
  if (map.empty()) return false;
  for (std::int32_t dx = -1; dx <= 1; ++dx)
    for (std::int32_t dy = -1; dy <= 1; ++dy)
      for (std::int32_t dz = -1; dz <= 1; ++dz) {
        const CellKey k{static_cast<std::int32_t>(static_cast<std::uint32_t>(c.x) +
                                                  static_cast<std::uint32_t>(dx)),
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(c.y) +
                                                  static_cast<std::uint32_t>(dy)),
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(c.z) +
                                                  static_cast<std::uint32_t>(dz))};
        if (const std::size_t* head = map.find(k))
          if (walk_chain_until(*head, next, f)) return true;
      }
  return false;
}

}  // namespace detail

struct SpatialHash {
  std::vector<std::size_t> point_next;
  CellMap cell_heads;
  float cell_size = 1e-6f;
};

SpatialHash spatial_hash_new(float cell_size, std::size_t capacity);
void spatial_hash_insert(SpatialHash& hash, std::size_t index, const Vec3f& point);

// Calls visitor(index) for every index in the 3x3x3 cells around the point.
template <typename F>
void spatial_hash_for_each_near(const SpatialHash& hash, const Vec3f& point, F&& visitor) {
  auto pred = [&](std::size_t i) {
    visitor(i);
    return false;
  };
  detail::sparse_visit(hash.cell_heads, hash.point_next, spatial_cell_of(point, hash.cell_size),
                       pred);
}

// The 27 chain heads around the last queried cell. Queries made in point
// order along a chain often fall in the cell of the one before; those reuse
// the heads instead of looking them up again. Valid for one unchanged hash.
struct NearCellCache {
  CellKey cell{};
  bool filled = false;
  std::array<std::size_t, 27> heads{};
};

namespace detail {

template <typename F>
void cached_visit(const CellMap& map, const std::vector<std::size_t>& next, float cell_size,
                  const Vec3f& point, NearCellCache& cache, F& visitor) {
  const CellKey c = spatial_cell_of(point, cell_size);
  if (!cache.filled || !(cache.cell == c)) {
    std::size_t k = 0;
    for (std::int32_t dx = -1; dx <= 1; ++dx)
      for (std::int32_t dy = -1; dy <= 1; ++dy)
        for (std::int32_t dz = -1; dz <= 1; ++dz) {
          const CellKey n{static_cast<std::int32_t>(static_cast<std::uint32_t>(c.x) +
                                                    static_cast<std::uint32_t>(dx)),
                          static_cast<std::int32_t>(static_cast<std::uint32_t>(c.y) +
                                                    static_cast<std::uint32_t>(dy)),
                          static_cast<std::int32_t>(static_cast<std::uint32_t>(c.z) +
                                                    static_cast<std::uint32_t>(dz))};
          const std::size_t* head = map.empty() ? nullptr : map.find(n);
          cache.heads[k++] = head ? *head : kSpatialNone;
        }
    cache.cell = c;
    cache.filled = true;
  }
  for (std::size_t head : cache.heads) walk_chain(head, next, visitor);
}

}  // namespace detail

// spatial_hash_for_each_near with the same visits, through the cache.
template <typename F>
void spatial_hash_for_each_near(const SpatialHash& hash, const Vec3f& point, NearCellCache& cache,
                                F&& visitor) {
  detail::cached_visit(hash.cell_heads, hash.point_next, hash.cell_size, point, cache, visitor);
}

// Cell size, dimensions, origin and mode a grid over [min, max] gets.
struct SpatialGridLayout {
  float cell_size = 1e-6f;
  std::array<std::uint32_t, 3> dims{1, 1, 1};
  std::array<std::int32_t, 3> origin{};
  bool dense = false;
};
SpatialGridLayout spatial_grid_layout(float cell_size, const Vec3f& min, const Vec3f& max);

struct SpatialHashGrid {
  bool dense = false;
  float cell_size = 1e-6f;
  std::vector<std::size_t> point_next;
  std::size_t index_bound = 0;

  // Dense mode.
  std::vector<std::size_t> dense_heads;
  std::vector<std::size_t> occupied_next;
  std::vector<std::uint8_t> cell_fresh;
  std::ptrdiff_t occupied_head = -1;
  std::array<std::uint32_t, 3> grid_dims{1, 1, 1};
  std::array<std::int32_t, 3> grid_origin{};

  // Sparse mode.
  CellMap cell_heads;
};

SpatialHashGrid spatial_grid_new(float cell_size, const Vec3f& min, const Vec3f& max);
// Dense cell number of a point, clamped into the grid.
std::size_t spatial_grid_cell_index(const SpatialHashGrid& grid, const Vec3f& point);
void spatial_grid_insert(SpatialHashGrid& grid, std::size_t index, const Vec3f& point);
void spatial_grid_remove(SpatialHashGrid& grid, std::size_t index, const Vec3f& point);
void spatial_grid_move(SpatialHashGrid& grid, std::size_t index, const Vec3f& old_point,
                       const Vec3f& new_point);
void spatial_grid_clear(SpatialHashGrid& grid);

namespace detail {

template <typename F>
inline bool dense_visit(const SpatialHashGrid& g, const Vec3f& point, F& f) {
  const std::size_t k = spatial_grid_cell_index(g, point);
  const std::size_t ny = g.grid_dims[1], nz = g.grid_dims[2];
  const auto ix = static_cast<std::int64_t>(k / (ny * nz));
  const auto iy = static_cast<std::int64_t>((k / nz) % ny);
  const auto iz = static_cast<std::int64_t>(k % nz);
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    const std::int64_t x = ix + dx;
    if (x < 0 || x >= static_cast<std::int64_t>(g.grid_dims[0])) continue;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      const std::int64_t y = iy + dy;
      if (y < 0 || y >= static_cast<std::int64_t>(ny)) continue;
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        const std::int64_t z = iz + dz;
        if (z < 0 || z >= static_cast<std::int64_t>(nz)) continue;
        const auto cell = static_cast<std::size_t>(
            (x * static_cast<std::int64_t>(ny) + y) * static_cast<std::int64_t>(nz) + z);
        if (g.cell_fresh[cell]) continue;
        if (walk_chain_until(g.dense_heads[cell], g.point_next, f)) return true;
      }
    }
  }
  return false;
}

template <typename F>
inline bool grid_visit(const SpatialHashGrid& g, const Vec3f& point, F& f) {
  if (g.dense) return dense_visit(g, point, f);
  return sparse_visit(g.cell_heads, g.point_next, spatial_cell_of(point, g.cell_size), f);
}

}  // namespace detail

// Calls visitor(index) for every index in the 3x3x3 cells around the point.
template <typename F>
void spatial_grid_for_each_near(const SpatialHashGrid& grid, const Vec3f& point, F&& visitor) {
  auto pred = [&](std::size_t i) {
    visitor(i);
    return false;
  };
  detail::grid_visit(grid, point, pred);
}

// spatial_grid_for_each_near with the same visits; a sparse grid goes
// through the cache.
template <typename F>
void spatial_grid_for_each_near(const SpatialHashGrid& grid, const Vec3f& point,
                                NearCellCache& cache, F&& visitor) {
  if (grid.dense) return spatial_grid_for_each_near(grid, point, visitor);
  detail::cached_visit(grid.cell_heads, grid.point_next, grid.cell_size, point, cache, visitor);
}

// For each query point in order, calls pred(point, value, index) over the
// same neighbourhood; true at the first call that returns true. Pairs
// points[i] with values[i] over the shorter of the two lists.
template <typename P>
bool spatial_grid_any_near(const SpatialHashGrid& grid, std::span<const Vec3f> points,
                           std::span<const float> values, P&& pred) {
  const std::size_t n = points.size() < values.size() ? points.size() : values.size();
  for (std::size_t q = 0; q < n; ++q) {
    const Vec3f& p = points[q];
    const float v = values[q];
    auto f = [&](std::size_t i) { return static_cast<bool>(pred(p, v, i)); };
    if (detail::grid_visit(grid, p, f)) return true;
  }
  return false;
}

}  // namespace sylo::core
