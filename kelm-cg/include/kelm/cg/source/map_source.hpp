#pragma once
// The source-driven mapping of a CG run: read the all-atom coordinates,
// settle cell, selection, bonds, chemistry hints and residues, then map
// residue by residue automatically, or hand over to the NDX mapping or the
// template replay.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/residues.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

// A source read and settled for mapping: cell (the file's box, else CRYST1),
// selection, bonds, chemistry hints and residues, with the warnings raised.
struct PreparedSource {
  structure::StructureData structure;
  std::optional<std::array<std::array<float, 3>, 3>> source_cell;
  std::vector<common::JsonValue> warnings;
  std::string bond_source;              // the bond step's origin label
  std::vector<SourceResidue> residues;  // never empty
};

std::expected<PreparedSource, std::string> cg_prepare_source_structure(
    const common::JsonValue& request, const SourceHandoff& paths);

// The template replay of "template" mode, supplied by the pipeline.
using CgTemplateReplayFn = std::function<std::expected<CgMappingResult, std::string>(
    const common::JsonValue&, const SourceHandoff&)>;

std::expected<CgMappingResult, std::string> cg_map_source_structure(
    const common::JsonValue& request, const SourceHandoff& paths,
    const CgTemplateReplayFn& replay = {});

}  // namespace kelm::cg
