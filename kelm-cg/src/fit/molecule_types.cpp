/*
 * Turns ions, library residues and bead templates into molecule-type text, and writes structure
 * files once the output path has been prepared. The molecule builders differ in where their bonds
 * come from, then all hand atoms and bonded terms to build_write_molecule_itp. On the structure
 * side, build_write_structure_output first calls build_prepare_output_path, which creates the
 * directory and refuses, keeps or renames an existing file, and goes on to write only if that
 * succeeded.
 */
#include "kelm/cg/fit/molecule_types.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "kelm/cg/membrane/solvents.hpp"
#include "kelm/cg/source/molecule_itp.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::cg {

namespace fs = std::filesystem;

namespace {

std::vector<ItpBond> fixed_bonds(std::string_view name) {
  std::vector<ItpBond> out;
  for (const auto& b : martini3_amino_acid_library_lookup(name))
    out.push_back({b.i, b.j, b.length_nm, b.force_constant});
  return out;
}

}  // namespace

std::string build_ion_moleculetype(const IonSpecies& ion) {
  return build_write_molecule_itp(
      ion.molecule_name, {ItpAtom{std::string(ion.atom_name), static_cast<float>(ion.charge_e)}},
      {}, {}, {});
}

std::string build_library_residue_moleculetype(std::string_view name,
                                               std::span<const BuiltinBeadSpec> beads) {
  std::vector<ItpAtom> atoms;
  for (const auto& b : beads) atoms.push_back({std::string(b.name), b.charge_e});
  return build_write_molecule_itp(name, atoms, fixed_bonds(name), {}, {});
}

std::vector<BuildBeadTemplate> clone_bead_templates(std::span<const BuildBeadTemplate> beads) {
  return {beads.begin(), beads.end()};
}

std::string build_template_moleculetype(const CgMoleculeTemplate& tmpl) {
  std::vector<ItpAtom> atoms;
  for (const auto& b : clone_bead_templates(tmpl.beads)) atoms.push_back({b.name, b.charge_e});
  auto bonds = fixed_bonds(tmpl.residue_name);
  // Library bonds win: the solvent presets are read only when the lookup gave none, and a preset
  // lacking a length or a force constant is dropped.
  if (bonds.empty())
    for (const auto& b : solvent_bond_presets(tmpl.residue_name))
      if (b.length_nm && b.force_constant)
        bonds.push_back({b.bead_i, b.bead_j, b.length_nm, b.force_constant});
  std::vector<ItpAngle> angles;
  if (tmpl.residue_name == "OCI") angles.push_back({0, 1, 2, 150.0f, 100.0f});
  return build_write_molecule_itp(tmpl.residue_name, atoms, bonds, angles, {});
}

std::expected<void, std::string> build_prepare_output_path(const std::string& path, bool overwrite,
                                                           bool backup_existing) {
  const fs::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    // A directory that already exists is no error, so ec decides here and the bool result is not
    // used.
    if (ec)
      return std::unexpected(
          fmt::format("failed to create directory {}: {}", p.parent_path().string(), ec.message()));
  }
  if (!fs::exists(p, ec)) return {};
  if (!overwrite)
    return std::unexpected(
        fmt::format("output path {} already exists and outputs.overwrite is false", path));
  // Without a backup the old file stays in place for the caller to write over.
  if (!backup_existing) return {};
  // The number goes after the old extension and the first free one is taken, so earlier backups
  // survive: out.gro becomes out.gro.bak1, or out.gro.bak2 if that exists, and a bare out becomes
  // out.bak1.
  const std::string ext = p.has_extension() ? p.extension().string().substr(1) + ".bak" : "bak";
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = p;
    candidate.replace_extension(fmt::format("{}{}", ext, n));
    if (fs::exists(candidate, ec)) continue;
    fs::rename(p, candidate, ec);
    if (ec) return std::unexpected(fmt::format("failed to back up {}: {}", path, ec.message()));
    return {};
  }
}

std::expected<std::string, std::string> build_write_structure_output(
    const structure::StructureData& data, const std::string& path,
    std::optional<std::string> format, bool overwrite, bool backup_existing) {
  if (auto prepared = build_prepare_output_path(path, overwrite, backup_existing); !prepared)
    return std::unexpected(prepared.error());
  structure::StructureWriteOptions opts;
  opts.add_box_sides = true;
  auto written =
      structure::structure_write_file(data, {path, format.value_or(""), std::nullopt}, opts);
  if (!written) return std::unexpected(written.error().to_string());
  return written->path;
}

}  // namespace kelm::cg
