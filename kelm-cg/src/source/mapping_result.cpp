/*
 * Turns mapped beads and residue roles into JSON values. Two local helpers build the string and
 * index arrays, and the chain character becomes text through one shared function, so bead objects
 * and role entries spell a chain the same way. Nothing here keeps state, and the caller's data is
 * left unchanged.
 */
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/common/unicode_text.hpp"

#include <algorithm>

namespace kelm::cg {

namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

JsonValue strings(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return JsonValue(std::move(a));
}

JsonValue indices(const std::vector<std::uint64_t>& v) {
  JsonArray a;
  for (auto i : v) a.emplace_back(i);
  return JsonValue(std::move(a));
}

}  // namespace

std::string cg_chain_text(char32_t c) { return common::unicode_char_text(c); }

JsonValue source_bead_to_json(const SourceBead& b) {
  JsonArray coord;
  // Widening float to double is exact, so the float's own rounding shows up in the JSON: a stored
  // 0.1f becomes about 0.10000000149.
  for (float x : b.coord) coord.emplace_back(static_cast<double>(x));
  return JsonValue(
      JsonObject{{"index", JsonValue(b.index)},
                 {"name", JsonValue(b.name)},
                 {"bead_type", JsonValue(b.bead_type)},
                 {"features", strings(b.features)},
                 {"formal_charge", JsonValue(static_cast<std::int64_t>(b.formal_charge))},
                 {"resid", JsonValue(static_cast<std::int64_t>(b.resid))},
                 {"resname", JsonValue(b.resname)},
                 {"chain", JsonValue(cg_chain_text(b.chain))},
                 {"atom_indices", indices(b.atom_indices)},
                 {"atom_names", strings(b.atom_names)},
                 {"coord", JsonValue(std::move(coord))}});
}

// The bead list is taken by value so that sorting touches only this copy: a caller passing {5, 2}
// keeps that order while the entry gets [2, 5]. Duplicates are kept.
JsonValue cg_residue_role_entry(std::uint64_t residue_index, const std::string& role,
                                std::int32_t resid, const std::string& resname, char32_t chain,
                                std::vector<std::uint64_t> beads) {
  std::sort(beads.begin(), beads.end());
  return JsonValue(JsonObject{{"beads", indices(beads)},
                              {"chain", JsonValue(cg_chain_text(chain))},
                              {"resid", JsonValue(static_cast<std::int64_t>(resid))},
                              {"residue_index", JsonValue(residue_index)},
                              {"resname", JsonValue(resname)},
                              {"role", JsonValue(role)}});
}

}  // namespace kelm::cg
