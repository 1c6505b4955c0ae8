#pragma once
// Rendering a mapped bead model: the agent's bead records, the
// "martini_mapping" document, the coarse-grained PDB, and the
// "martini_source_residue_mapping" document of source-driven runs.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

using CgBeadModel = CgBeadMapping;

struct CgBead {
  std::uint64_t index = 0;
  std::string name;
  std::vector<std::uint64_t> atom_indices;
  std::vector<std::string> features;
  std::int32_t formal_charge = 0;
  friend bool operator==(const CgBead&, const CgBead&) = default;
};

// One record per bead that has both a name and an atom list.
std::vector<CgBead> cg_collect_rendered_beads(const CgBeadModel& model);
common::JsonValue cg_bead_to_value(const CgBead& bead);
// `request` is the normalised agent request.
common::JsonValue cg_render_smiles_mapping(const common::JsonValue& request,
                                           const CgBeadModel& model);

// Up to three letters or digits of the bead name ("B" without any), then the
// last digit of the bead's 1-based number.
std::string pdb_bead_atom_name(std::string_view bead_name, std::uint64_t index);
// ATOM records on the given coordinates, or on a line along x (4.7 Å apart)
// where none are given, and CONECT records. Fails when a serial, CONECT
// index or coordinate does not fit its columns.
std::expected<std::string, std::string> cg_write_scaffold_pdb(
    std::string_view name, const CgBeadModel& model,
    const std::vector<std::array<float, 3>>* coordinates);

common::JsonValue cg_render_source_bead(const SourceBead& bead);
common::JsonValue cg_render_source_mapping(const common::JsonValue& request,
                                           const CgMappingResult& result);

}  // namespace kelm::cg
