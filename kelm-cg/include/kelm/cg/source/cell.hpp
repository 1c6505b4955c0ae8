#pragma once
// The source cell from a PDB CRYST1 record, for sources whose structure
// reader delivers no box.

#include <array>
#include <expected>
#include <optional>
#include <string>

namespace kelm::cg {

using CellMatrix = std::array<std::array<float, 3>, 3>;  // rows a, b, c (Å)

// No cell for formats other than pdb/ent/brk, without a CRYST1 line, or for
// the archive's 1 A placeholder and zero lengths.
std::expected<std::optional<CellMatrix>, std::string> cg_source_cryst1_box(
    const std::string& path, const std::optional<std::string>& format);

}  // namespace kelm::cg
