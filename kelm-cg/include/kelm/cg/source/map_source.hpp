#pragma once
// The source-driven mapping of a CG run: read the all-atom coordinates,
// settle cell, selection, bonds, chemistry hints and residues, then map
// residue by residue automatically, or hand over to the NDX mapping or the
// template replay.

#include <expected>
#include <functional>
#include <string>

#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/source_handoff.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// The template replay of "template" mode, supplied by the pipeline.
using CgTemplateReplayFn =
    std::function<std::expected<CgMappingResult, std::string>(const common::JsonValue&, const SourceHandoff&)>;

std::expected<CgMappingResult, std::string> cg_map_source_structure(const common::JsonValue& request,
                                                                    const SourceHandoff& paths,
                                                                    const CgTemplateReplayFn& replay = {});

}  // namespace kelm::cg
