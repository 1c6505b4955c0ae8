#pragma once
// The built-in molecule library (amino acids, small molecules, sugars,
// osmolytes, ionic-liquid ions, nucleotides, nucleobases, SIRAH water and
// ions) and the resolution of any molecule name a build request gives
// outside lipid compositions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/structure/coarse_grained.hpp"

namespace kelm::cg {

struct BuiltinBeadSpec {
  std::string_view name;
  float x, y, z;
  float charge_e;
};

struct LibraryEntry {
  std::string_view name;
  std::string_view library_key;
  std::span<const BuiltinBeadSpec> beads;
};

struct LibraryBond {
  std::uint64_t i, j;
  float length_nm;
  float force_constant;
};

// All 66 entries in table order.
std::span<const LibraryEntry> library_entries();
// First entry whose name equals `name` under ASCII case folding; no trimming.
const LibraryEntry* library_entry_lookup(std::string_view name);
// A template of an entry (names of 2 to 5 bytes), mapping ratio 1.
std::optional<CgMoleculeTemplate> library_template(std::string_view name, float molar_mass_g_mol,
                                                   float density_kg_m3);
// Fixed bonds of a library molecule (only WT4 has any).
std::vector<LibraryBond> martini3_amino_acid_library_lookup(std::string_view name);
std::vector<std::string_view> amino_acid_residue_names();

std::optional<CgMoleculeTemplate> builtin_molecule_template(std::string_view name);

// Martini's one-bead waters (W, SW, TW, WF) by their key.
std::optional<CgMoleculeTemplate> martini_water(const std::string& key);

// The beads of the coarse-grained molecule a residue name stands for in the
// builder's tables (Martini lipids by their names and tail codes, waters,
// solvents and ions, the molecule library), each bead name once; none for
// other names and for the all-atom waters the builder also places. Ions
// are marked: their names are an all-atom ion's too. The structure readers'
// own table (structure::martini_residue_beads) is made from these and held
// to them by this library's tests.
std::optional<structure::CoarseGrainedMolecule> coarse_grained_residue_beads(
    std::string_view resname);

// One solvent component of a build, resolved to its molecule.
struct SolventSpecies {
  std::string name;
  std::vector<BuildBeadTemplate> beads;
  float ratio = 1.0f;
  float mapping_ratio = 4.0f;
  float molar_mass_g_mol = 18.01528f;
  float density_kg_m3 = 996.69f;
  float charge_e = 0.0f;
};

// The fields of a request's solvent component (or of the policy itself).
struct SolventComponentFields {
  std::string name;
  float ratio = 1.0f;
  float mapping_ratio = 4.0f;
  float molar_mass_g_mol = 18.01528f;
  float density_kg_m3 = 996.69f;
  float charge_e = 0.0f;
};

SolventSpecies resolve_solvent_species(const SolventComponentFields& species);
// One resolved species per component, in order.
std::vector<SolventSpecies> resolve_solvent_species(
    std::span<const SolventComponentFields> components);
// The policy's species in order, or one component named after the policy.
std::vector<SolventSpecies> resolve_solvent_components(
    const SolventComponentFields& policy, std::span<const SolventComponentFields> species);

// Template beads, or one bead at the origin named after the name ("SOL" when
// it has no ASCII letters or digits).
std::vector<BuildBeadTemplate> solvent_component_beads(std::string_view name,
                                                       const CgMoleculeTemplate* tmpl,
                                                       float charge);

}  // namespace kelm::cg
