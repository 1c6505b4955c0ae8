#pragma once
// Point mutations written as A10G (expected amino acid, 1-based position
// over all chains leaving out caps, wanted amino acid) and the detection of
// disulfide bonds between cysteines.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelm/pep/model.hpp"

namespace kelm::pep {

struct MutationSpec {
  ResidueKind source = ResidueKind::GLY;
  std::uint64_t position = 0;
  ResidueKind target = ResidueKind::GLY;
  friend bool operator==(const MutationSpec&, const MutationSpec&) = default;
};

[[nodiscard]] PepResult<MutationSpec> pep_parse_mutation(std::string_view text);
// Keeps the residue's backbone and grows the target's side chain on it; the
// structure is unchanged on error.
[[nodiscard]] PepResult<void> pep_apply_mutation(PepStructure& s, ResidueKind source,
                                                 std::uint64_t position, ResidueKind target);
// Parses and applies each text in turn; the first error stops the run.
[[nodiscard]] PepResult<void> pep_apply_mutations(PepStructure& s,
                                                  std::span<const std::string> texts);

// Pairs cysteines whose SG atoms lie closer than 2.5 Å (each with the first
// later free one in range), marks them CYX and records the bonds; returns
// the number of bonds.
std::size_t pep_detect_disulfides(PepStructure& s);

}  // namespace kelm::pep
