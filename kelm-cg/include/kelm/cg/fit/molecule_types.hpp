#pragma once
// Pieces of the membrane build's outputs writer that decide names and
// molecule contents: moleculetype texts of ions, library residues and
// molecule templates, and the coordinate outputs with their path rules.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

std::string build_ion_moleculetype(const IonSpecies& ion);
std::string build_library_residue_moleculetype(std::string_view name,
                                               std::span<const BuiltinBeadSpec> beads);
std::string build_template_moleculetype(const CgMoleculeTemplate& tmpl);
std::vector<BuildBeadTemplate> clone_bead_templates(std::span<const BuildBeadTemplate> beads);

// Prepares one output path: missing parent folders are created; an
// existing file fails without `overwrite`, and with `backup_existing` too
// it is first renamed to the first free "<ext>.bak<n>" name.
std::expected<void, std::string> build_prepare_output_path(const std::string& path, bool overwrite,
                                                           bool backup_existing);
// Writes one coordinate output ("gro", "pdb", "cif", or by the extension);
// gives the path written (a PDB past its limits goes to mmCIF beside it).
std::expected<std::string, std::string> build_write_structure_output(
    const structure::StructureData& data, const std::string& path,
    std::optional<std::string> format, bool overwrite, bool backup_existing);

}  // namespace kelm::cg
