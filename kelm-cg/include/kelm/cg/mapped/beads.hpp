#pragma once
// Bead atom groups of a mapping in trajectory numbering, the per-member
// weights of mass-weighted centres, bead centres of one frame, and the
// remaps between selected and full atom numbering.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::cg {

using BeadAtomLists = std::vector<std::vector<std::uint64_t>>;
using BeadWeights = std::vector<std::vector<float>>;

// Each member's mass (unit weight when unusable) over the number of beads
// sharing the atom.
BeadWeights bead_atom_weights(const BeadAtomLists& beads, const std::vector<float>& masses,
                              const std::vector<std::uint64_t>& share_counts);

// Occurrences of every atom below `atom_count` over all beads.
std::vector<std::uint64_t> bead_share_counts(const BeadAtomLists& beads, std::size_t atom_count);

// Centres of beads[first .. first + slice.size()) from `positions` (four
// floats per atom); atoms at or beyond `atom_count` are skipped and a bead
// without weight sum sits at its raw sums.
std::vector<std::array<float, 3>> weighted_bead_centres(const BeadAtomLists& slice,
                                                        std::size_t first,
                                                        const BeadWeights* weights,
                                                        const float* positions,
                                                        std::size_t atom_count);

// Mapping positions (into the target selection) to trajectory indices.
std::expected<BeadAtomLists, std::string> bead_selection_indices(
    const BeadAtomLists& beads, const std::vector<std::uint64_t>& selection);

std::vector<std::uint64_t> cg_default_target_atoms(std::size_t atom_count);
std::vector<std::uint64_t> cg_widen_selection(const std::vector<std::uint32_t>& indices);

struct MappedBead {
  std::string name;
  std::vector<std::string> features;
  std::int32_t formal_charge = 0;
  std::vector<std::uint64_t> atom_indices;
  friend bool operator==(const MappedBead&, const MappedBead&) = default;
};

// Beads of a selected sub-structure back in source numbering; out-of-range
// indices drop, beads left empty drop.
std::vector<MappedBead> remap_mapped_beads(const std::vector<std::string>& names,
                                           const std::vector<std::vector<std::string>>& features,
                                           const std::vector<std::int32_t>& charges,
                                           const BeadAtomLists& beads,
                                           const std::vector<std::uint64_t>& selection);

// ASCII letters of `name`, upper-cased; everything else dropped.
std::string name_letters_upper(std::string_view name);

}  // namespace kelm::cg
