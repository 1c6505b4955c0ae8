/*
 * Settles the bonds of a source structure and returns a label for where they came from. Bonds that
 * are already present are kept; otherwise the request must permit a guess from interatomic
 * distances, either by flag or by a source kind of "structure". The guess turns each atom into an
 * element symbol, the symbol into a covalent radius, and then tests atom pairs against the sum of
 * their radii. The result replaces structure.bonds in place, and a notice goes to the warnings or,
 * under the strict ambiguity setting, back as the error.
 */
#include "kelm/cg/source/bonds.hpp"
#include "../base/request_fields.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "kelm/common/unicode_text.hpp"
#include "kelm/common/json_access.hpp"
#include "sylo/core/elements.hpp"

namespace kelm::cg {

namespace {

using common::JsonObject;
using common::JsonValue;

constexpr float kTolerance = 0.45f;
constexpr float kMinCutoff = 0.4f;
constexpr float kMinSeparation = 0.1f;

using common::json_str;

using detail::sorted_object;

}  // namespace

// Falls back to the first ASCII letter of the atom name when the element field is blank, so "1HB"
// gives "H" but "CL1" gives "C". A name without letters gives "X", which the bond inference counts
// as unknown.
std::string atom_element_symbol(const structure::StructureAtom& atom) {
  std::string_view element = common::unicode_trim(atom.element);
  if (!element.empty()) return std::string(element);
  for (char c : atom.name) {
    if (c >= 'A' && c <= 'Z') return std::string(1, c);
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  }
  return "X";
}

// A result of 0 means "no radius"; the pair loop below takes it as a sign to leave the atom
// unbonded.
float element_covalent_radius(std::string_view symbol) {
  symbol = common::unicode_trim(symbol);
  std::string key;
  for (char c : symbol)
    key.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  // The mapping's elements take the element table's radii; other symbols
  // (a name's CA, a metal) none.
  static constexpr std::string_view kBonded[] = {"H", "C", "N", "O", "F", "P", "S", "CL", "BR", "I"};
  for (std::string_view e : kBonded)
    if (e == key) return static_cast<float>(sylo::core::covalent_radius_of_element(e).value_or(0.0));
  return 0.0f;
}

std::expected<std::string, std::string> cg_infer_source_bonds(const JsonValue& request,
                                                              structure::StructureData& structure,
                                                              std::vector<JsonValue>& warnings) {
  const JsonValue* source = cg_json_member(&request, "source");
  const JsonValue* bonding = cg_json_member(&request, "bonding");
  if (!structure.bonds.empty())
    return std::string(cg_json_member(source, "topology") ? "explicit_topology"
                                                          : "coordinates_connectivity");

  bool infer = false;
  // A boolean flag decides either way, so false blocks inference even for kind "structure". A flag
  // of another type is passed over and the kind decides.
  if (const JsonValue* flag = cg_json_member(bonding, "infer_bonds");
      flag && std::holds_alternative<bool>(flag->storage()))
    infer = std::get<bool>(flag->storage());
  else if (const std::string* kind = json_str(cg_json_member(source, "kind")))
    infer = *kind == "structure";
  if (!infer)
    return std::unexpected(
        std::string("source structure has no explicit bonds; set bonding.infer_bonds=true to infer "
                    "bonds from coordinates"));

  const auto& atoms = structure.atoms;
  std::vector<float> radius(atoms.size());
  std::uint64_t unknown = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    std::string sym = atom_element_symbol(atoms[i]);
    if (sym == "X") ++unknown;
    radius[i] = element_covalent_radius(sym);
  }
  std::vector<structure::BondPair> bonds;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (!(radius[i] > 0.0f)) continue;
    const auto& pi = atoms[i].coords;
    // Starting at i + 1 visits each pair once and stores the lower index first. The cost grows
    // with the square of the atom count.
    for (std::size_t j = i + 1; j < atoms.size(); ++j) {
      if (!(radius[j] > 0.0f)) continue;
      const auto& pj = atoms[j].coords;
      const float dx = pj[0] - pi[0], dy = pj[1] - pi[1], dz = pj[2] - pi[2];
      const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      const float cutoff = std::max((radius[j] + radius[i]) + kTolerance, kMinCutoff);
      // With radii 0.7 and 0.3 the cutoff is 1.45, so a distance of 1.4 bonds and 1.5 does not.
      // The strict lower bound keeps atoms that nearly coincide from bonding.
      if (d > kMinSeparation && d <= cutoff) bonds.emplace_back(i, j);
    }
  }
  const std::uint64_t inferred = bonds.size();
  structure.bonds = std::move(bonds);

  // The guess counts as unambiguous only if it found a bond and each atom had a symbol; otherwise
  // the on_ambiguous policy applies.
  if (inferred > 0 && unknown == 0) {
    warnings.push_back(sorted_object({
        {"code", JsonValue("kelm_cg.bonds_inferred_from_coordinates")},
        {"severity", JsonValue("warning")},
        {"message",
         JsonValue("source had no explicit bonds; bonds were inferred from interatomic distances")},
        {"inferred_bonds", JsonValue(inferred)},
    }));
    return std::string("inferred_distance");
  }
  const std::string* on_ambiguous = json_str(cg_json_member(bonding, "on_ambiguous"));
  JsonValue notice = sorted_object({
      {"code", JsonValue("kelm_cg.bond_inference_ambiguous")},
      {"severity", JsonValue(on_ambiguous ? *on_ambiguous : std::string("warn"))},
      {"message", JsonValue("bond inference from coordinates is ambiguous")},
      {"inferred_bonds", JsonValue(inferred)},
      {"unknown_element_atoms", JsonValue(unknown)},
  });
  // By this point structure.bonds already holds the guess, so a caller that gets this error also
  // has a changed structure.
  if (on_ambiguous && *on_ambiguous == "error")
    return std::unexpected(common::json_write_compact(notice));
  warnings.push_back(std::move(notice));
  return std::string("inferred_distance");
}

}  // namespace kelm::cg
