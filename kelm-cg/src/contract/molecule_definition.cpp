/*
 * Reads a molecule definition from JSON, checks it and settles its net charge. Loading a file
 * passes its text to the parser, which first applies the field tables for keys and types, then
 * gathers all beads into one list, and last checks bonds, angles and dihedrals against that list.
 * The beads must come first because the other entries refer to them by position. The first problem
 * found ends the read with a message and no partial definition is returned. The charge check is a
 * separate step that works on a finished definition.
 */
#include "kelm/cg/contract/molecule_definition.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/records/build.hpp"
#include "kelm/cg/records/request.hpp"
#include "../records/tables.hpp"
#include "sylo/core/file_read.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

constexpr JsonType kU64x3 = common::json_fixed_type(kJsonU64, 3);
constexpr JsonType kBeadListItem = common::json_record_type(kBuildBeadTemplateSpec);
constexpr JsonType kBeadList = common::json_list_type(kBeadListItem);
// A residue may go unnamed but must carry the beads key.
constexpr JsonFieldSpec kResidueFields[] = {opt("name", kJsonString), req("beads", kBeadList)};
// Only the indices are required. Length and force stay unset when left out, which the later checks
// accept.
constexpr JsonFieldSpec kBondFields[] = {req("bead_indices", kU64x2), opt("length_nm", kJsonF32),
                                         opt("force_kj_mol_nm2", kJsonF32)};
constexpr JsonFieldSpec kAngleFields[] = {req("bead_indices", kU64x3),
                                          opt("angle_degrees", kJsonF32),
                                          opt("force_kj_mol_rad2", kJsonF32)};
// Serves as the default for schema_version, so a definition that omits the key passes the version
// comparison later on.
JsonValue d_schema() { return JsonValue(kMoleculeDefinitionSchema); }
// The spec object is defined further down, after the field tables it needs. This constant can
// refer to it by address but could not read its contents here.
constexpr JsonType kResidueListItem = common::json_record_type(kMoleculeDefinitionResidueSpec);
constexpr JsonType kResidueList = common::json_list_type(kResidueListItem);
constexpr JsonType kBondListItem = common::json_record_type(kMoleculeDefinitionBondSpec);
constexpr JsonType kBondList = common::json_list_type(kBondListItem);
constexpr JsonType kAngleListItem = common::json_record_type(kMoleculeDefinitionAngleSpec);
constexpr JsonType kAngleList = common::json_list_type(kAngleListItem);
constexpr JsonType kDihedralListItem = common::json_record_type(kMoleculeDefinitionDihedralSpec);
constexpr JsonType kDihedralList = common::json_list_type(kDihedralListItem);
// The lists default to empty, but net_charge_e has no default: unset must stay different from 0,
// because definition_charge compares the value only when it was given.
constexpr JsonFieldSpec kDefinitionFields[] = {
    def("schema_version", kJsonString, d_schema),  opt("name", kJsonString),
    def("beads", kBeadList, d_empty_list),         def("residues", kResidueList, d_empty_list),
    def("bonds", kBondList, d_empty_list),         def("angles", kAngleList, d_empty_list),
    def("dihedrals", kDihedralList, d_empty_list), opt("net_charge_e", kJsonF32),
};

// The result refers either into v or to a static empty array, so v must outlive it. A missing key
// and a value that is not an array both read as empty, which lets callers loop without a test.
const JsonArray& list_of(const JsonValue& v, std::string_view key) {
  static const JsonArray kEmpty;
  const JsonValue* m = v.find(key);
  const auto* a = m ? std::get_if<JsonArray>(&m->storage()) : nullptr;
  return a ? *a : kEmpty;
}

// Only a value held as a double is taken; any other kind reads as unset instead of raising an
// error.
std::optional<float> opt_f32(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  if (!m) return std::nullopt;
  if (const auto* d = std::get_if<double>(&m->storage())) return static_cast<float>(*d);
  return std::nullopt;
}

// Accepts only the unsigned alternative, so a number held in another form reads as unset.
std::optional<std::uint64_t> opt_u64(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  if (!m) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&m->storage())) return *u;
  return std::nullopt;
}

// Positions that are missing or of another type keep 0, so a list [5] read as a pair would give
// {5, 0}. The function does not report this and relies on the field tables having fixed the shape
// beforehand.
template <std::size_t N>
std::array<std::uint64_t, N> indices(const JsonValue& v) {
  std::array<std::uint64_t, N> out{};
  const auto& a = list_of(v, "bead_indices");
  for (std::size_t i = 0; i < N && i < a.size(); ++i)
    if (const auto* u = std::get_if<std::uint64_t>(&a[i].storage())) out[i] = *u;
  return out;
}

// A bead without a charge counts as neutral. Offset components that are not present keep the value
// BeadTemplate starts with.
BeadTemplate bead_of(const JsonValue& v) {
  BeadTemplate b;
  if (const auto* n = v.find("name"))
    if (const auto* s = std::get_if<std::string>(&n->storage())) b.name = *s;
  const auto& off = list_of(v, "offset_angstrom");
  for (std::size_t i = 0; i < 3 && i < off.size(); ++i)
    if (const auto* d = std::get_if<double>(&off[i].storage()))
      b.offset_angstrom[i] = static_cast<float>(*d);
  b.charge_e = opt_f32(v, "charge_e").value_or(0.0f);
  return b;
}

// An empty string also counts as blank, since the search finds nothing in it. Only ASCII white
// space is considered.
bool ascii_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Compares every pair once: {3, 7, 3} fails when the first entry meets the third.
template <std::size_t N>
bool distinct(const std::array<std::uint64_t, N>& a) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (a[i] == a[j]) return false;
  return true;
}

// Indices count from zero, so with 4 beads 0 to 3 pass and 4 fails.
template <std::size_t N>
bool in_range(const std::array<std::uint64_t, N>& a, std::size_t n) {
  for (auto i : a)
    if (i >= n) return false;
  return true;
}

// An unset value passes, as the field is optional. NaN and infinity fail the finite test before
// the comparison is made.
bool finite_positive(std::optional<float> x) { return !x || (std::isfinite(*x) && *x > 0.0f); }
// Differs from the check above only in admitting 0, so a term may have a force of zero but a bond
// may not have a length of zero.
bool finite_non_negative(std::optional<float> x) { return !x || (std::isfinite(*x) && *x >= 0.0f); }

}  // namespace

const JsonRecordSpec kMoleculeDefinitionResidueSpec{"MoleculeDefinitionResidue", kResidueFields,
                                                    JsonKeyPolicy::Reject};
const JsonRecordSpec kMoleculeDefinitionBondSpec{"MoleculeDefinitionBond", kBondFields,
                                                 JsonKeyPolicy::Reject};
const JsonRecordSpec kMoleculeDefinitionAngleSpec{"MoleculeDefinitionAngle", kAngleFields,
                                                  JsonKeyPolicy::Reject};
const JsonRecordSpec kMoleculeDefinitionSpec{"MoleculeDefinition", kDefinitionFields,
                                             JsonKeyPolicy::Reject};

// Applies only the field tables. Ranges, index checks and the version comparison are left to
// molecule_definition_from_text.
common::JsonRecordResult<JsonValue> cg_read_molecule_definition(std::string_view text) {
  return common::json_record_read(kMoleculeDefinitionSpec, text,
                                  {.eof_after_comma_is_value = true});
}

// path is used only to word the messages; the content comes entirely from text.
std::expected<MoleculeDefinition, std::string> molecule_definition_from_text(
    const std::string& path, std::string_view text) {
  auto read = cg_read_molecule_definition(text);
  if (!read) return std::unexpected(cg_error_parse_molecule_definition(path, read.error().message));
  const JsonValue& v = *read;
  MoleculeDefinition def;
  // std::get throws if the value is not a string, so this line depends on the read above having
  // enforced the type.
  if (const auto* s = v.find("schema_version"))
    def.schema_version = std::get<std::string>(s->storage());
  if (def.schema_version != kMoleculeDefinitionSchema)
    return std::unexpected(fmt::format(
        "molecule definition {} schema_version must be kelm-cg.molecule_definition.v1", path));
  if (const auto* n = v.find("name")) def.name = std::get<std::string>(n->storage());
  def.net_charge_e = opt_f32(v, "net_charge_e");

  const auto& beads = list_of(v, "beads");
  const auto& residues = list_of(v, "residues");
  // Only one of the two forms may supply beads, so that each index has a single meaning.
  if (!beads.empty() && !residues.empty())
    return std::unexpected("molecule definition cannot contain both top-level beads and residues");
  for (const auto& b : beads) def.beads.push_back(bead_of(b));
  // Residues are flattened in order: with 2 beads in the first and 3 in the second, the second
  // residue's beads get indices 2 to 4. Bonds, angles and dihedrals use these flat numbers.
  for (const auto& r : residues)
    for (const auto& b : list_of(r, "beads")) def.beads.push_back(bead_of(b));
  // Also catches residues that are present but hold no beads.
  if (def.beads.empty())
    return std::unexpected("molecule definition must contain at least one bead");

  // The index in these messages is the flat one, so the first bead of a second residue that
  // follows a 2-bead residue is reported as beads[2].
  for (std::size_t i = 0; i < def.beads.size(); ++i) {
    const auto& b = def.beads[i];
    if (ascii_blank(b.name))
      return std::unexpected(
          fmt::format("molecule definition {} beads[{}].name must not be empty", path, i));
    for (float x : b.offset_angstrom)
      if (!std::isfinite(x))
        return std::unexpected(fmt::format(
            "molecule definition {} beads[{}].offset_angstrom values must be finite", path, i));
    if (!std::isfinite(b.charge_e))
      return std::unexpected(
          fmt::format("molecule definition {} beads[{}].charge_e must be finite", path, i));
  }
  const std::size_t n = def.beads.size();
  const auto& bonds = list_of(v, "bonds");
  for (std::size_t i = 0; i < bonds.size(); ++i) {
    DefinitionBond t{indices<2>(bonds[i]), opt_f32(bonds[i], "length_nm"),
                     opt_f32(bonds[i], "force_kj_mol_nm2")};
    // Runs before the range check, so [9, 9] in a molecule of 4 beads is reported as a repeated
    // bead and not as out of range.
    if (!distinct(t.beads))
      return std::unexpected(fmt::format(
          "molecule definition {} bonds[{}].bead_indices must reference two distinct beads", path,
          i));
    if (!in_range(t.beads, n))
      return std::unexpected(fmt::format(
          "molecule definition {} bonds[{}].bead_indices out of range for {} beads", path, i, n));
    if (!finite_positive(t.length_nm))
      return std::unexpected(fmt::format(
          "molecule definition {} bonds[{}].length_nm must be finite and > 0", path, i));
    if (!finite_non_negative(t.force_kj_mol_nm2))
      return std::unexpected(fmt::format(
          "molecule definition {} bonds[{}].force_kj_mol_nm2 must be finite and >= 0", path, i));
    def.bonds.push_back(t);
  }
  const auto& angles = list_of(v, "angles");
  for (std::size_t i = 0; i < angles.size(); ++i) {
    DefinitionAngle t{indices<3>(angles[i]), opt_f32(angles[i], "angle_degrees"),
                      opt_f32(angles[i], "force_kj_mol_rad2")};
    if (!distinct(t.beads))
      return std::unexpected(fmt::format(
          "molecule definition {} angles[{}].bead_indices must reference three distinct beads",
          path, i));
    if (!in_range(t.beads, n))
      return std::unexpected(fmt::format(
          "molecule definition {} angles[{}].bead_indices out of range for {} beads", path, i, n));
    // Both ends are excluded: 179.5 passes, while 0 and 180 are refused.
    if (t.angle_degrees &&
        !(std::isfinite(*t.angle_degrees) && *t.angle_degrees > 0.0f && *t.angle_degrees < 180.0f))
      return std::unexpected(fmt::format(
          "molecule definition {} angles[{}].angle_degrees must be finite and between 0 and 180",
          path, i));
    if (!finite_non_negative(t.force_kj_mol_rad2))
      return std::unexpected(fmt::format(
          "molecule definition {} angles[{}].force_kj_mol_rad2 must be finite and >= 0", path, i));
    def.angles.push_back(t);
  }
  const auto& dihedrals = list_of(v, "dihedrals");
  for (std::size_t i = 0; i < dihedrals.size(); ++i) {
    // The values are positional, so phase, force and multiplicity must stay in the member order of
    // DefinitionDihedral; phase and force are both floats and could be swapped unnoticed.
    DefinitionDihedral t{indices<4>(dihedrals[i]), opt_f32(dihedrals[i], "phase_degrees"),
                         opt_f32(dihedrals[i], "force_kj_mol"),
                         opt_u64(dihedrals[i], "multiplicity")};
    if (!distinct(t.beads))
      return std::unexpected(fmt::format(
          "molecule definition {} dihedrals[{}].bead_indices must reference four distinct beads",
          path, i));
    if (!in_range(t.beads, n))
      return std::unexpected(
          fmt::format("molecule definition {} dihedrals[{}].bead_indices out of range for {} beads",
                      path, i, n));
    // The phase has no range limit, so negative angles and those above 360 pass as they are.
    if (t.phase_degrees && !std::isfinite(*t.phase_degrees))
      return std::unexpected(fmt::format(
          "molecule definition {} dihedrals[{}].phase_degrees must be finite", path, i));
    if (!finite_non_negative(t.force_kj_mol))
      return std::unexpected(fmt::format(
          "molecule definition {} dihedrals[{}].force_kj_mol must be finite and >= 0", path, i));
    // The type is unsigned, so 0 is the only value left to refuse; an unset multiplicity passes.
    if (t.multiplicity && *t.multiplicity == 0)
      return std::unexpected(
          fmt::format("molecule definition {} dihedrals[{}].multiplicity must be > 0", path, i));
    def.dihedrals.push_back(t);
  }
  return def;
}

// A file that cannot be read and a file with bad content give different messages, the first built
// here and the second by the parser.
std::expected<MoleculeDefinition, std::string> load_molecule_definition(const std::string& path) {
  auto read = sylo::core::read_regular_file(path);
  if (!read) return std::unexpected(cg_error_read_molecule_definition(path, read.error().reason()));
  return molecule_definition_from_text(path, *read);
}

// The bead sum is the reference: both stated charges are compared with it, and it is the sum that
// is returned, not either stated value.
std::expected<DefinitionCharge, std::string> definition_charge(
    std::string_view component, const std::string& path, const MoleculeDefinition& def,
    std::optional<float> component_net_charge_e) {
  // Negative zero is the exact neutral start for a float sum: adding -0.0 to it keeps the sign,
  // while a start of +0.0 would turn a sum of negative zeros positive.
  float sum = -0.0f;
  for (const auto& b : def.beads) sum += b.charge_e;
  // Written as a negated <= so that a NaN difference is refused; a plain > would let it through. A
  // stated 1.0 against a sum of 0.99995 passes, and against 0.999 it fails.
  if (def.net_charge_e && !(std::fabs(*def.net_charge_e - sum) <= 1e-4f))
    return std::unexpected(fmt::format(
        "inserted component {} definition net_charge_e ({}) does not match bead charge sum ({})",
        component, *def.net_charge_e, sum));
  // Uses the same tolerance for the charge stated by the component. It comes second, so when both
  // disagree the definition's own mismatch is the one reported.
  if (component_net_charge_e && !(std::fabs(*component_net_charge_e - sum) <= 1e-4f))
    return std::unexpected(fmt::format(
        "inserted component {} net_charge_e ({}) does not match definition bead charge sum ({})",
        component, *component_net_charge_e, sum));
  // The source text records where the charge came from: the path lipid.json gives
  // molecule_definition:lipid.json.
  return DefinitionCharge{sum, "molecule_definition:" + path};
}

}  // namespace kelm::cg
