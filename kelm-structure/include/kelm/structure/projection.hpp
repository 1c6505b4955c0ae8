#pragma once
// Projection of structure files into the core System.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelm/structure/structure.hpp"
#include "sylo/core/system.hpp"

namespace kelm::structure {

// Reads a "pdb" (or "ent"), "pdbqt", "gro", "prmtop" (or "parm7", "top")
// file, format given or taken from the extension, into a System.
[[nodiscard]] StructResult<sylo::core::System> system_from_structure_file(
    const std::string& path, std::optional<std::string_view> format = std::nullopt);

// Names, residue names, chains and elements interned upper-case; masses as
// the file gives them, else from the elements; charges where the file gives
// them; segment ids and insertion codes where any atom has one; reference
// positions from the coordinates (none for a topology without them) and
// their cell; bonds and molecule ids.
[[nodiscard]] StructResult<sylo::core::System> structure_project_into_system(
    const StructureData& data, bool with_positions = true);

// PDB file read for a System (CONECT bonds, TER records, first model only).
[[nodiscard]] StructResult<sylo::core::System> system_from_pdb_file(const std::string& path,
                                                                    bool require_fields);

}  // namespace kelm::structure
