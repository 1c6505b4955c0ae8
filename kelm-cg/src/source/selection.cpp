/*
 * Narrows an already loaded structure to the atoms named by the request's selection text. The
 * coordinates are read a second time into a system that can evaluate the expression, and the
 * resulting indices are applied to the caller's structure, so both reads must number the atoms
 * alike. Atoms, bonds and ter_after are then rewritten to one new numbering.
 */
#include "kelm/cg/source/selection.hpp"

#include <algorithm>
#include <map>
#include <variant>

#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/term_helpers.hpp"
#include "kelm/structure/projection.hpp"
#include "sylo/core/system.hpp"

namespace kelm::cg {

std::optional<structure::StructureAtom> selected_atom_copy(
    const std::vector<structure::StructureAtom>& atoms, std::uint64_t index) {
  if (index >= atoms.size()) return std::nullopt;
  return atoms[index];
}

std::expected<structure::StructureData, std::string> cg_apply_source_selection(
    const common::JsonValue* source, const std::string& coordinates,
    const std::optional<std::string>& format, structure::StructureData structure,
    std::vector<common::JsonValue>& warnings) {
  // target_selection is a fallback for an absent selection only. A selection that is present but
  // not text leaves the structure unchanged.
  const common::JsonValue* expr_v = cg_json_member(source, "selection");
  if (!expr_v) expr_v = cg_json_member(source, "target_selection");
  const std::string* expr = expr_v ? std::get_if<std::string>(&expr_v->storage()) : nullptr;
  if (!expr) return structure;

  std::optional<std::string_view> fmt_name;
  if (format) fmt_name = *format;
  auto sys = structure::system_from_structure_file(coordinates, fmt_name);
  if (!sys)
    return std::unexpected("failed to read source coordinates for selection: " +
                           structure::fmt_structure_error(sys.error()));
  auto sel = sylo::core::system_select(*sys, *expr);
  if (!sel)
    return std::unexpected("source selection '" + *expr + "' failed: " + sel.error().to_string());
  if (sel->size() == 0)
    return std::unexpected("source selection '" + *expr + "' selected no atoms");
  std::vector<std::uint64_t> picked(sel->view().begin(), sel->view().end());
  // Sorting keeps the kept atoms in source order, and dropping duplicates makes the size
  // comparison with n count distinct atoms.
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  const std::size_t n = structure.atoms.size();
  if (picked.size() == n) return structure;

  common::JsonObject notice{
      {"code", common::JsonValue("kelm_cg.source_selection_applied")},
      {"message", common::JsonValue("source selection was applied before CG mapping")},
      {"selected_atoms", common::JsonValue(static_cast<std::uint64_t>(picked.size()))},
      {"selection", common::JsonValue(*expr)},
      {"severity", common::JsonValue("info")},
      {"source_atoms", common::JsonValue(static_cast<std::uint64_t>(n))},
  };
  warnings.emplace_back(std::move(notice));

  // Maps old index to new. With picked 2 and 5, it holds 2 to 0 and 5 to 1, so bond (2, 5) becomes
  // (0, 1) and bond (0, 2) is dropped.
  std::map<std::uint64_t, std::uint64_t> renumber;
  structure::StructureData out = structure;
  out.atoms.clear();
  for (std::uint64_t i : picked) {
    auto atom = selected_atom_copy(structure.atoms, i);
    // A skipped index gets no number, so the new numbers stay equal to positions in out.atoms.
    if (!atom) continue;
    renumber.emplace(i, renumber.size());
    out.atoms.push_back(std::move(*atom));
  }
  out.bonds = cg_remap_index_pairs(std::move(structure.bonds), renumber);
  out.ter_after.clear();
  for (std::uint64_t t : structure.ter_after)
    if (auto it = renumber.find(t); it != renumber.end()) out.ter_after.push_back(it->second);
  return out;
}

}  // namespace kelm::cg
