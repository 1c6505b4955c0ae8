#pragma once
// The molecule definition document ("kelm-cg.molecule_definition.v1"): one
// coarse-grained molecule by hand, read strictly, checked and loaded for the
// membrane build's inserted components.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json_record.hpp"

namespace kelm::cg {

inline constexpr std::string_view kMoleculeDefinitionSchema = "kelm-cg.molecule_definition.v1";

extern const common::JsonRecordSpec kMoleculeDefinitionSpec;
extern const common::JsonRecordSpec kMoleculeDefinitionResidueSpec;
extern const common::JsonRecordSpec kMoleculeDefinitionBondSpec;
extern const common::JsonRecordSpec kMoleculeDefinitionAngleSpec;

struct BeadTemplate {
  std::string name;
  std::array<float, 3> offset_angstrom{};
  float charge_e = 0.0f;
};

struct DefinitionBond {
  std::array<std::uint64_t, 2> beads{};
  std::optional<float> length_nm;
  std::optional<float> force_kj_mol_nm2;
};

struct DefinitionAngle {
  std::array<std::uint64_t, 3> beads{};
  std::optional<float> angle_degrees;
  std::optional<float> force_kj_mol_rad2;
};

struct DefinitionDihedral {
  std::array<std::uint64_t, 4> beads{};
  std::optional<float> phase_degrees;
  std::optional<float> force_kj_mol;
  std::optional<std::uint64_t> multiplicity;
};

// A loaded definition: the joined bead list (top-level beads, or the
// residues' beads in residue order) and the checked bonded terms.
struct MoleculeDefinition {
  std::string schema_version;
  std::optional<std::string> name;
  std::vector<BeadTemplate> beads;
  std::vector<DefinitionBond> bonds;
  std::vector<DefinitionAngle> angles;
  std::vector<DefinitionDihedral> dihedrals;
  std::optional<float> net_charge_e;
};

// One document text read as kMoleculeDefinitionSpec.
common::JsonRecordResult<common::JsonValue> cg_read_molecule_definition(std::string_view text);

// Reads, parses and checks the file at `path`, stopping at the first failure
// with its message.
std::expected<MoleculeDefinition, std::string> load_molecule_definition(const std::string& path);
// The same from text already read (`path` names it in messages).
std::expected<MoleculeDefinition, std::string> molecule_definition_from_text(
    const std::string& path, std::string_view text);

// The charge of inserted component `component` from its definition: the bead
// charges summed in order, checked against the definition's and the
// component's declared net charges (1e-4 e tolerance).
struct DefinitionCharge {
  float charge_e = 0.0f;
  std::string source;  // "molecule_definition:" + path
};
std::expected<DefinitionCharge, std::string> definition_charge(
    std::string_view component, const std::string& path, const MoleculeDefinition& def,
    std::optional<float> component_net_charge_e);

}  // namespace kelm::cg
