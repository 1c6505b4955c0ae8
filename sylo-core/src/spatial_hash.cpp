/*
 * Buckets points by the grid cell they fall in, for lookups by neighbourhood. Each cell stores the
 * index of its newest point, and point_next links that point to the older ones in the same cell.
 * SpatialHash keeps the cell heads in CellMap, an open-addressing table, while SpatialHashGrid
 * uses a flat array when the bounds give few enough cells and falls back to CellMap otherwise. The
 * flat form also links its occupied cells in a list, so clearing need not visit empty ones.
 * Removing or moving a point needs the coordinates it was inserted with, because its cell is
 * computed anew.
 */
#include "sylo/core/spatial_hash.hpp"

#include <algorithm>
#include <bit>

namespace sylo::core {

namespace {

// Reservation requested by a caller is capped; the map grows on demand.
constexpr std::size_t kMaxReservedCells = std::size_t{1} << 20;

// Returns a power of two, which lets probing wrap with a mask instead of a division. 5 cells give
// 10, rounded up to 16 slots; 0 cells give 2.
std::size_t slots_for(std::size_t cells) {
  // Load factor at most one half.
  return std::bit_ceil(std::max<std::size_t>(cells, 1) * 2);
}

float sanitize_cell_size(float s) {
  // NaN needs its own test, because std::max would return it unchanged. Zero and negative sizes
  // are raised to the minimum, which keeps later divisions by the cell size defined.
  if (std::isnan(s)) return 1e-6f;
  return std::max(s, 1e-6f);
}

void grow_next(std::vector<std::size_t>& next, std::size_t index) {
  if (next.size() <= index) next.resize(index + 1, kSpatialNone);
}

// Pushes the point at the front of its cell's chain; next must already cover index. Inserting 4
// and then 7 into a new cell gives head 7, next[7] = 4 and next[4] = kSpatialNone.
void sparse_insert(CellMap& map, std::vector<std::size_t>& next, std::size_t index,
                   const CellKey& cell) {
  std::size_t& head = map.find_or_insert(cell, kSpatialNone);
  next[index] = head;
  head = index;
}

// Unlinks index from the chain starting at head; false when not found.
bool unlink(std::size_t& head, std::vector<std::size_t>& next, std::size_t index) {
  if (head == index) {
    head = next[index];
    return true;
  }
  // A chain cannot be longer than next, so this budget ends the walk even if the links form a
  // loop.
  std::size_t steps = next.size();
  for (std::size_t i = head; i != kSpatialNone && i < next.size() && steps-- > 0; i = next[i]) {
    if (next[i] == index) {
      next[i] = next[index];
      return true;
    }
  }
  return false;
}

}  // namespace

CellMap::CellMap(std::size_t capacity) { rehash(slots_for(std::min(capacity, kMaxReservedCells))); }

void CellMap::rehash(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  mask_ = slots - 1;
  // The filter has 16 bits per slot, and the shift keeps just enough top hash bits to index it. 16
  // slots give 256 bits in 4 words and a shift of 56, leaving an 8-bit index.
  const std::size_t bits = std::max<std::size_t>(slots * 16, 64);
  filter_.assign(bits / 64, 0);
  filter_shift_ = static_cast<unsigned>(64 - std::countr_zero(bits));
  // Counting restarts at zero because the reinsertion below counts each entry again.
  size_ = 0;
  for (const Slot& s : old)
    if (s.used) find_or_insert(s.key, s.value);
}

std::size_t& CellMap::find_or_insert(const CellKey& key, std::size_t init) {
  // Growing before the probe guarantees a free slot, without which the loop below might not end.
  // 16 slots hold 8 keys, and the next call doubles the table, even for a key already present. A
  // reference returned earlier does not survive such growth.
  if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
  const std::uint64_t bit = mix(key) >> filter_shift_;
  // Several keys can share a bit, so erase leaves the filter alone; a set bit means only that a
  // key may be present.
  filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  for (std::size_t i = home(key);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (!s.used) {
      s.used = true;
      s.key = key;
      s.value = init;
      ++size_;
      return s.value;
    }
    if (s.key == key) return s.value;
  }
}

void CellMap::erase(const CellKey& key) noexcept {
  std::size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i].used) return;
    if (slots_[i].key == key) break;
  }
  // Backward-shift deletion keeps probe sequences intact without tombstones.
  for (std::size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
    const std::size_t h = home(slots_[j].key);
    // The entry at j may fill the hole at i only if its home slot is not cyclically after i and up
    // to j; otherwise a probe from its home would miss it. With i = 3 and j = 5, home 4 stays and
    // home 2 moves. The second form covers a probe run that wrapped past the end of the table.
    const bool movable = (j > i) ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i].used = false;
  slots_[i].value = kSpatialNone;
  --size_;
}

void CellMap::clear() noexcept {
  if (size_ == 0) return;
  for (Slot& s : slots_) s.used = false;
  std::fill(filter_.begin(), filter_.end(), 0);
  size_ = 0;
}

SpatialHash spatial_hash_new(float cell_size, std::size_t capacity) {
  SpatialHash h;
  h.cell_size = sanitize_cell_size(cell_size);
  h.cell_heads = CellMap(std::max<std::size_t>(capacity, 1));
  return h;
}

void spatial_hash_insert(SpatialHash& hash, std::size_t index, const Vec3f& point) {
  grow_next(hash.point_next, index);
  sparse_insert(hash.cell_heads, hash.point_next, index, spatial_cell_of(point, hash.cell_size));
}

SpatialGridLayout spatial_grid_layout(float cell_size, const Vec3f& min, const Vec3f& max) {
  SpatialGridLayout l;
  l.cell_size = sanitize_cell_size(cell_size);
  for (int a = 0; a < 3; ++a) {
    const float e = max[a] - min[a];
    std::uint32_t n = 1;
    // A flat, inverted or non-finite extent gets a single cell on that axis.
    if (e > 0.0f && std::isfinite(e)) {
      const float q = std::ceil(e / l.cell_size);
      // Converting a float of 2^32 or more to a 32-bit integer is undefined, so such counts are
      // pinned to the maximum. An extent of 7 with cell size 2 gives 3.5, rounded up to 4 cells.
      if (!(q < 4294967296.0f))
        n = std::numeric_limits<std::uint32_t>::max();
      else
        n = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(q));
    }
    l.dims[a] = n;
    l.origin[a] = std::isfinite(min[a]) ? saturating_floor_i32(min[a] / l.cell_size) : 0;
  }
  std::uint64_t cells = 0;
  // Three 32-bit counts can exceed 64 bits when multiplied. An overflow selects the sparse form,
  // so a wrapped product is never taken for a small grid.
  const bool overflow =
      __builtin_mul_overflow(std::uint64_t{l.dims[0]}, std::uint64_t{l.dims[1]}, &cells) ||
      __builtin_mul_overflow(cells, std::uint64_t{l.dims[2]}, &cells);
  l.dense = !overflow && cells <= kSpatialMaxDenseCells;
  return l;
}

SpatialHashGrid spatial_grid_new(float cell_size, const Vec3f& min, const Vec3f& max) {
  const SpatialGridLayout l = spatial_grid_layout(cell_size, min, max);
  SpatialHashGrid g;
  g.cell_size = l.cell_size;
  g.dense = l.dense;
  if (l.dense) {
    const std::size_t cells = std::size_t{l.dims[0]} * l.dims[1] * l.dims[2];
    g.grid_dims = l.dims;
    g.grid_origin = l.origin;
    g.dense_heads.assign(cells, kSpatialNone);
    g.occupied_next.assign(cells, kSpatialNone);
    g.cell_fresh.assign(cells, 1);
  }
  return g;
}

std::size_t spatial_grid_cell_index(const SpatialHashGrid& g, const Vec3f& point) {
  const CellKey c = spatial_cell_of(point, g.cell_size);
  const std::int32_t cc[3] = {c.x, c.y, c.z};
  std::size_t idx[3];
  for (int a = 0; a < 3; ++a) {
    // c - origin cannot overflow 64 bits; clamping covers the 32-bit saturation.
    std::int64_t d = std::int64_t{cc[a]} - std::int64_t{g.grid_origin[a]};
    // Points outside the bounds land in the border cell: coordinate 6 with origin 0 and 4 cells
    // becomes 3.
    d = std::clamp<std::int64_t>(d, 0, std::int64_t{g.grid_dims[a]} - 1);
    idx[a] = static_cast<std::size_t>(d);
  }
  // The z axis varies fastest. Dimensions 4, 3, 5 with indices 1, 2, 3 give (1 * 3 + 2) * 5 + 3 =
  // 28.
  return (idx[0] * g.grid_dims[1] + idx[1]) * g.grid_dims[2] + idx[2];
}

void spatial_grid_insert(SpatialHashGrid& g, std::size_t index, const Vec3f& point) {
  grow_next(g.point_next, index);
  if (g.dense) {
    const std::size_t k = spatial_grid_cell_index(g, point);
    g.point_next[index] = g.dense_heads[k];
    g.dense_heads[k] = index;
    // A fresh cell is not yet on the occupied list. Clearing the flag makes later points in the
    // same cell skip this step, so no cell is linked twice.
    if (g.cell_fresh[k]) {
      g.cell_fresh[k] = 0;
      g.occupied_next[k] = static_cast<std::size_t>(g.occupied_head);
      g.occupied_head = static_cast<std::ptrdiff_t>(k);
    }
  } else {
    sparse_insert(g.cell_heads, g.point_next, index, spatial_cell_of(point, g.cell_size));
  }
  // One past the highest index inserted since the last clear; removal does not lower it.
  g.index_bound = std::max(g.index_bound, index + 1);
}

void spatial_grid_remove(SpatialHashGrid& g, std::size_t index, const Vec3f& point) {
  if (index >= g.point_next.size()) return;
  if (!g.dense) {
    const CellKey cell = spatial_cell_of(point, g.cell_size);
    std::size_t* head = g.cell_heads.find(cell);
    if (!head || !unlink(*head, g.point_next, index)) return;
    // An emptied cell is dropped from the map. This invalidates head, which must not be used
    // afterwards.
    if (*head == kSpatialNone) g.cell_heads.erase(cell);
    return;
  }
  const std::size_t k = spatial_grid_cell_index(g, point);
  if (g.dense_heads[k] == kSpatialNone || !unlink(g.dense_heads[k], g.point_next, index)) return;
  if (g.dense_heads[k] != kSpatialNone) return;
  // The last point has left, so the cell becomes fresh again and is taken off the occupied list,
  // either at its head or by a walk to its predecessor.
  g.cell_fresh[k] = 1;
  if (g.occupied_head == static_cast<std::ptrdiff_t>(k)) {
    const std::size_t next = g.occupied_next[k];
    g.occupied_head = next == kSpatialNone ? -1 : static_cast<std::ptrdiff_t>(next);
  } else if (g.occupied_head >= 0) {
    std::size_t steps = g.occupied_next.size();
    for (std::size_t c = static_cast<std::size_t>(g.occupied_head);
         c != kSpatialNone && steps-- > 0; c = g.occupied_next[c]) {
      if (g.occupied_next[c] == k) {
        g.occupied_next[c] = g.occupied_next[k];
        break;
      }
    }
  }
  g.occupied_next[k] = kSpatialNone;
}

void spatial_grid_move(SpatialHashGrid& g, std::size_t index, const Vec3f& old_point,
                       const Vec3f& new_point) {
  // Within one cell the chain holds only the index, so there is nothing to update.
  if (spatial_cell_of(old_point, g.cell_size) == spatial_cell_of(new_point, g.cell_size)) return;
  spatial_grid_remove(g, index, old_point);
  spatial_grid_insert(g, index, new_point);
}

void spatial_grid_clear(SpatialHashGrid& g) {
  if (g.dense) {
    // Only cells on the occupied list hold a head or a list link, so
    // walking the list restores every cell without touching the others.
    std::size_t steps = g.occupied_next.size();
    std::size_t c = g.occupied_head < 0 ? kSpatialNone : static_cast<std::size_t>(g.occupied_head);
    while (c != kSpatialNone && steps-- > 0) {
      const std::size_t next = g.occupied_next[c];
      g.dense_heads[c] = kSpatialNone;
      g.cell_fresh[c] = 1;
      g.occupied_next[c] = kSpatialNone;
      c = next;
    }
    g.occupied_head = -1;
  } else {
    g.cell_heads.clear();
  }
  g.point_next.clear();
  g.index_bound = 0;
}

}  // namespace sylo::core
