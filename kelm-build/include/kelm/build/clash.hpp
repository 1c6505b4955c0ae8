#pragma once
// Close-pair searches over a spatial hash: van der Waals overlaps, the
// largest inter-residue overlap and residue-level steric pushes. Each call
// visits atom i's 27 neighbouring cells and judges only partners j > i.

#include <array>
#include <cstdint>
#include <vector>

#include "kelm/build/bond_graph.hpp"
#include "sylo/core/spatial_hash.hpp"

namespace kelm::build {

struct VdwOverlapPair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  float distance_angstrom = 0.0f;
  float overlap_angstrom = 0.0f;
  friend bool operator==(const VdwOverlapPair&, const VdwOverlapPair&) = default;
};

struct VdwOverlapScan {
  std::uint64_t count = 0;
  float max_overlap = 0.0f;
  std::vector<VdwOverlapPair> pairs;
};

using Point3 = std::array<float, 3>;

// The hash the searches share: cell max(3.6 x scale, 1) Å, every point in index order.
sylo::core::SpatialHash build_clash_hash(const std::vector<Point3>& points, float clash_scale);

// The clash hash's cells grouped in (x, y) columns over the occupied box, a
// one-column border around it, each column's points sorted by z cell and
// then by descending index. A point's nine neighbouring columns, three runs
// of three side by side, give the same visits as the hash's 27 cells in the
// same order (x, then y, then z; in a cell the latest index first) for far
// fewer lookups. Keeps its storage across builds.
class ClashColumns {
 public:
  // False when the box has too many columns for the point count (or a
  // coordinate lies near the cell-number limits): use the hash then.
  bool build(const std::vector<Point3>& points, float clash_scale);
  // The same over cells of the given size (as spatial_hash_new takes it).
  bool build_cells(const std::vector<Point3>& points, float cell_size);
  // Calls visit(j) for every point j near built point i.
  template <typename F>
  void for_each_near(std::size_t i, F&& visit) const {
    const Key& c = keys_[i];
    const std::size_t col =
        static_cast<std::size_t>(c.x - x0_) * ny_ + static_cast<std::size_t>(c.y - y0_);
    // The three columns y-1, y, y+1 of a row lie side by side: one run.
    const std::int32_t z0 = c.z - 1;
    for (std::size_t dx = 0; dx < 3; ++dx) {
      const std::size_t k = col + dx * ny_ - ny_ - 1;
      for (std::uint32_t e = start_[k], end = start_[k + 3]; e < end; ++e) {
        const Entry& en = entries_[e];
        if (static_cast<std::uint32_t>(en.z - z0) <= 2u) visit(static_cast<std::size_t>(en.index));
      }
    }
  }

 private:
  struct Key {
    std::int32_t x, y, z;
  };
  struct Entry {
    std::int32_t z;
    std::uint32_t index;
  };
  std::vector<Key> keys_;
  std::vector<std::uint32_t> start_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> fill_;
  std::int32_t x0_ = 0, y0_ = 0;
  std::size_t ny_ = 0;
};

void build_scan_vdw_overlaps(const sylo::core::SpatialHash& hash, std::size_t i,
                             const std::vector<BuiltAtom>& atoms,
                             const std::vector<Point3>& positions, const ExcludedPairs& excluded,
                             float clash_scale, bool collect, VdwOverlapScan& result,
                             sylo::core::NearCellCache* cache = nullptr);
void build_scan_max_interresidue_overlap(const sylo::core::SpatialHash& hash, std::size_t i,
                                         const std::vector<BuiltAtom>& atoms,
                                         const ExcludedPairs& excluded, float clash_scale,
                                         float& largest);
// Residue r's accumulator is entry max(r, 1) - 1; ids beyond the list are skipped.
void build_scan_residue_steric_push(const sylo::core::SpatialHash& hash, std::size_t i,
                                    const std::vector<BuiltAtom>& atoms, float clash_scale,
                                    std::vector<Point3>& displacements);

// Excluded pairs (i, j), i < n, as sorted partner lists per atom: a scan
// tests every bonded neighbour, which these answer far faster than the tree.
struct ExcludedPairIndex {
  std::vector<std::uint32_t> start;
  std::vector<std::size_t> partner;
  ExcludedPairIndex(const ExcludedPairs& excluded, std::size_t n);
  bool contains(std::size_t i, std::size_t j) const {
    for (std::uint32_t k = start[i]; k < start[i + 1] && partner[k] <= j; ++k)
      if (partner[k] == j) return true;
    return false;
  }
};

// All van der Waals overlaps of a chain; empty when the lists differ in length.
VdwOverlapScan build_count_vdw_overlap_pairs(const std::vector<BuiltAtom>& atoms,
                                             const std::vector<Point3>& positions,
                                             float clash_scale, const ExcludedPairs& excluded,
                                             bool collect);
// The same with the exclusions indexed beforehand for the same atom count.
VdwOverlapScan build_count_vdw_overlap_pairs(const std::vector<BuiltAtom>& atoms,
                                             const std::vector<Point3>& positions,
                                             float clash_scale, const ExcludedPairIndex& excluded,
                                             bool collect);

// Overlaps while only some atoms move. `fixed` hashes (build_clash_hash's
// cell) every atom not flagged in `moving`, at positions that no longer
// change, and no two such atoms overlap. Gives the pairs, count and maximum
// of the full scan, in its order, visiting only the moving atoms'
// neighbourhoods. `moving_list` holds the flagged atoms ascending.
struct MovingOverlapScan {
  const sylo::core::SpatialHash& fixed;
  const std::vector<std::uint8_t>& moving;
  const std::vector<std::uint64_t>& moving_list;
  // The exclusions indexed (nullptr: the tree is asked).
  const ExcludedPairIndex* index;
};
VdwOverlapScan build_count_vdw_overlap_pairs_moving(const std::vector<BuiltAtom>& atoms,
                                                    const std::vector<Point3>& positions,
                                                    float clash_scale,
                                                    const ExcludedPairs& excluded,
                                                    const MovingOverlapScan& part, bool collect);

}  // namespace kelm::build
