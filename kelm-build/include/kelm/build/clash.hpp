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

void build_scan_vdw_overlaps(const sylo::core::SpatialHash& hash, std::size_t i, const std::vector<BuiltAtom>& atoms,
                             const std::vector<Point3>& positions, const ExcludedPairs& excluded, float clash_scale,
                             bool collect, VdwOverlapScan& result, sylo::core::NearCellCache* cache = nullptr);
void build_scan_max_interresidue_overlap(const sylo::core::SpatialHash& hash, std::size_t i,
                                         const std::vector<BuiltAtom>& atoms, const ExcludedPairs& excluded,
                                         float clash_scale, float& largest);
// Residue r's accumulator is entry max(r, 1) - 1; ids beyond the list are skipped.
void build_scan_residue_steric_push(const sylo::core::SpatialHash& hash, std::size_t i,
                                    const std::vector<BuiltAtom>& atoms, float clash_scale,
                                    std::vector<Point3>& displacements);

// All van der Waals overlaps of a chain; empty when the lists differ in length.
VdwOverlapScan build_count_vdw_overlap_pairs(const std::vector<BuiltAtom>& atoms, const std::vector<Point3>& positions,
                                             float clash_scale, const ExcludedPairs& excluded, bool collect);

// Overlaps while only some atoms move. `fixed` hashes (build_clash_hash's
// cell) every atom not flagged in `moving`, at positions that no longer
// change, and no two such atoms overlap. Gives the pairs, count and maximum
// of the full scan, in its order, visiting only the moving atoms'
// neighbourhoods. `moving_list` holds the flagged atoms ascending.
struct MovingOverlapScan {
    const sylo::core::SpatialHash& fixed;
    const std::vector<std::uint8_t>& moving;
    const std::vector<std::uint64_t>& moving_list;
};
VdwOverlapScan build_count_vdw_overlap_pairs_moving(const std::vector<BuiltAtom>& atoms,
                                                    const std::vector<Point3>& positions, float clash_scale,
                                                    const ExcludedPairs& excluded, const MovingOverlapScan& part,
                                                    bool collect);

}  // namespace kelm::build
