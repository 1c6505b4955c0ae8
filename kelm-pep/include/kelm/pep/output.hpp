#pragma once
// The bridge between the peptide model and the shared structure files:
// conversion both ways, output format from a file name, writing to a file or
// to standard output, and reading an input structure.

#include <optional>
#include <string>
#include <string_view>

#include "kelm/pep/model.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::pep {

// "pdb", "pqr", "pdbx", "xyz", "gro", "g96", "mol2", "inpcrd", "crd" or
// "lammps" from the end of the path; "pdb" for anything else.
std::string pep_format_from_extension(std::string_view path);

kelm::structure::StructureData pep_to_structure(const PepStructure& s);
[[nodiscard]] PepResult<PepStructure> pep_from_structure(
    const kelm::structure::StructureData& data);

// A format that is absent or empty is taken from the path. A structure that
// PDB cannot hold fails rather than being written elsewhere as mmCIF.
[[nodiscard]] PepResult<void> pep_write_structure_file(const PepStructure& s,
                                                       const std::string& path,
                                                       const std::optional<std::string>& format);
// The text a file write in `format` gives ("pdb" when empty), written to
// file descriptor 1. It is rendered in a private temporary folder that is
// removed on every path.
[[nodiscard]] PepResult<void> pep_write_structure_text(const PepStructure& s,
                                                       std::string_view format);
PepResult<PepStructure> pep_read_structure(const std::string& path);

}  // namespace kelm::pep
