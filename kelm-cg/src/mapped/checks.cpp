/*
 * Checks JSON request blocks and returns the first broken rule as a message that starts with the
 * caller's path, or nullopt if none is found. The extraction check goes from the bead mapping to
 * connections, bonded terms and frame options, and hands a nested surface block to the surface
 * check. Later steps lean on earlier ones, because the bead count found first bounds the lists and
 * indices that follow.
 */
#include "kelm/cg/mapped/checks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "../base/cg_helpers.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::cg {

namespace {

using common::JsonArray;
using common::JsonValue;

using detail::json_number;

// Null in gives null out, and so does a value of another type. Callers can therefore chain
// lookups, and treat an absent list and a non-list alike.
const JsonArray* array(const JsonValue* v) {
  return v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
}
using common::json_str;
bool blank_text(const std::string& s) { return common::unicode_trim(s).empty(); }

}  // namespace

std::optional<std::string> cg_check_sasa_request(const JsonValue& sasa, std::string_view path) {
  // A probe radius of zero passes, while the fallback radius below must be strictly positive.
  if (auto p = json_number(cg_json_member(&sasa, "probe_radius_nm"));
      p && (!std::isfinite(*p) || *p < 0.0))
    return fmt::format("{}.probe_radius_nm must be finite and non-negative", path);
  if (auto n = json_number(cg_json_member(&sasa, "n_sphere_points")); n && *n < 8.0)
    return fmt::format("{}.n_sphere_points must be at least 8", path);
  if (auto f = json_number(cg_json_member(&sasa, "fallback_radius_nm"));
      f && !(std::isfinite(*f) && *f > 0.0))
    return fmt::format("{}.fallback_radius_nm must be finite and greater than zero", path);
  if (const JsonArray* radii = array(cg_json_member(&sasa, "radii_nm"))) {
    if (radii->empty()) return fmt::format("{}.radii_nm must not be empty", path);
    for (std::size_t i = 0; i < radii->size(); ++i) {
      // Unlike the optional scalars above, a list entry that yields no number is an error, since
      // each position stands for a radius.
      auto r = json_number(&(*radii)[i]);
      if (!r || !(std::isfinite(*r) && *r > 0.0))
        return fmt::format("{}.radii_nm[{}] must be finite and greater than zero", path, i);
    }
  }
  return std::nullopt;
}

std::optional<std::string> cg_check_candidate_extraction(const JsonValue& block,
                                                         std::string_view path) {
  const JsonValue* mapping = cg_json_member(&block, "mapping");
  const JsonArray* names = array(cg_json_member(mapping, "bead_names"));
  const JsonArray* atoms = array(cg_json_member(mapping, "atom_indices"));
  const std::size_t n_names = names ? names->size() : 0;
  if (n_names == 0) return fmt::format("{}.mapping.bead_names must not be empty", path);
  // Passing this test also proves that atoms is non-null, which the atom list loop below relies
  // on.
  if (!atoms || atoms->size() != n_names)
    return fmt::format("{}.mapping.atom_indices length must match mapping.bead_names length", path);
  for (std::size_t i = 0; i < n_names; ++i) {
    const std::string* s = json_str(&(*names)[i]);
    if (!s || blank_text(*s))
      return fmt::format("{}.mapping.bead_names[{}] must not be empty", path, i);
  }
  for (std::size_t i = 0; i < atoms->size(); ++i) {
    const JsonArray* list = array(&(*atoms)[i]);
    if (!list || list->empty())
      return fmt::format("{}.mapping.atom_indices[{}] must not be empty", path, i);
  }
  // Bead indices count from zero: with three bead names, 2 passes and 3 is refused. An entry that
  // yields no number is refused too.
  const JsonArray* connections = array(cg_json_member(&block, "connections"));
  if (connections)
    for (const JsonValue& pair : *connections)
      if (const JsonArray* ends = array(&pair))
        for (const JsonValue& e : *ends)
          if (auto idx = json_number(&e); !idx || *idx >= static_cast<double>(n_names))
            return fmt::format("{}.connections entries must reference valid bead indices", path);
  const JsonValue* bonded = cg_json_member(&block, "bonded_terms");
  // An empty connections array counts as no connections, so bonded_terms must then be present.
  if ((!connections || connections->empty()) && !bonded)
    return fmt::format("{} requires connections or bonded_terms for target extraction", path);
  // Once present, bonded_terms must be complete, even when connections were also given.
  if (bonded) {
    const std::string* kind = json_str(cg_json_member(bonded, "kind"));
    if (!kind || (*kind != "gromacs_topology" && *kind != "gromacs_itp"))
      return fmt::format("{}.bonded_terms.kind must be gromacs_topology or gromacs_itp", path);
    const std::string* p = json_str(cg_json_member(bonded, "path"));
    if (!p || blank_text(*p)) return fmt::format("{}.bonded_terms.path is required", path);
    const std::string* m = json_str(cg_json_member(bonded, "molecule_type"));
    if (!m || blank_text(*m)) return fmt::format("{}.bonded_terms.molecule_type is required", path);
  }
  // Optional text may be absent, but if given it must hold more than white space.
  if (const std::string* s = json_str(cg_json_member(&block, "mapped_trajectory_name"));
      s && blank_text(*s))
    return fmt::format("{}.mapped_trajectory_name must not be empty", path);
  for (std::string_view field : {"format", "topology", "topology_format", "target_selection"})
    if (const std::string* s = json_str(cg_json_member(&block, field)); s && blank_text(*s))
      return fmt::format("{}.{} must not be empty", path, field);
  // Zero is refused here, whereas cg_map_trajectory would raise a zero stride or chunk size to 1.
  for (std::string_view field : {"stride", "chunk_frames"})
    if (auto v = json_number(cg_json_member(&block, field)); v && *v == 0.0)
      return fmt::format("{}.{} must be greater than zero", path, field);
  if (auto ls = json_number(cg_json_member(&block, "length_scale"))) {
    // Tested after narrowing, because open_reader takes the scale as a float: 1e-60 is positive as
    // a double but becomes zero here and is refused.
    const float f = static_cast<float>(*ls);
    if (!(std::isfinite(f) && f > 0.0f))
      return fmt::format("{}.length_scale must be finite and positive", path);
  }
  auto start = json_number(cg_json_member(&block, "start"));
  auto stop = json_number(cg_json_member(&block, "stop"));
  // Equal values are refused as well, since stop is exclusive in cg_map_trajectory and start 5
  // with stop 5 would select no frame.
  if (start && stop && *start >= *stop) return fmt::format("{}.start must be less than stop", path);
  // The extended path makes nested messages name the full location, such as a prefix ending in
  // ".sasa.radii_nm[0]".
  if (const JsonValue* sasa = cg_json_member(&block, "sasa"))
    return cg_check_sasa_request(*sasa, fmt::format("{}.sasa", path));
  return std::nullopt;
}

}  // namespace kelm::cg
