/*
 * Compares the SMILES hints of a request with the source structure by counting aromatic
 * six-membered rings on both sides, and records the outcome as warnings. The geometry side uses
 * the structure's bonds and coordinates, so the bonds must be settled before the hints are
 * checked. Hints that do not parse, or that claim more rings than the geometry shows, pass through
 * one conflict reporter, which either appends the finding or returns it as an error. The structure
 * itself is never changed.
 */
#include "kelm/cg/source/chemistry_hints.hpp"

#include <algorithm>
#include <variant>

#include "kelm/cg/graph/molecule_graph.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/term_helpers.hpp"

namespace kelm::cg {

namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

JsonValue sorted(JsonObject o) {
  // Sorting by key makes the member order independent of how the object was put together, which
  // matters for the entries built up in steps below.
  std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return JsonValue(std::move(o));
}

// A value of another type gets the fallback just as a missing one does.
std::string text_or(const JsonValue* v, std::string fallback) {
  if (v)
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return fallback;
}

std::uint64_t aromatic_six_rings(const MoleculeGraph& g) {
  return cg_count_aromatic_six_rings(g, find_rings(g, 6));
}

}  // namespace

std::expected<void, std::string> cg_report_chemistry_conflict(const JsonValue& request,
                                                              JsonValue finding,
                                                              std::vector<JsonValue>& warnings) {
  const JsonValue* policy = cg_json_member(&request, "chemistry_policy");
  // Only the exact text "error" turns a finding into a failure, with the finding as compact JSON;
  // any other policy value lets the caller go on.
  if (text_or(cg_json_member(policy, "on_conflict"), "") == "error")
    return std::unexpected(common::json_write_compact(finding));
  warnings.push_back(std::move(finding));
  return {};
}

std::expected<void, std::string> cg_record_chemistry_hints(
    const JsonValue& request, const structure::StructureData& structure,
    std::vector<JsonValue>& warnings) {
  const JsonValue* hints_v = cg_json_member(&request, "chemistry_hints");
  const JsonArray* hints = hints_v ? std::get_if<JsonArray>(&hints_v->storage()) : nullptr;
  if (!hints || hints->empty()) return {};
  const JsonValue* policy = cg_json_member(&request, "chemistry_policy");
  const std::string mode = text_or(cg_json_member(policy, "hint_mode"), "validate");
  const std::string severity = text_or(cg_json_member(policy, "on_conflict"), "warn");
  // This entry is added before any hint is examined, and hint_count covers hints of every kind,
  // not only the SMILES ones checked below.
  warnings.push_back(sorted({
      {"code", JsonValue("kelm_cg.chemistry_hints_recorded")},
      {"severity", JsonValue("info")},
      {"message",
       JsonValue(
           "chemistry hints were accepted and recorded in provenance; auto mapping uses source "
           "geometry unless template or ndx mapping is selected")},
      {"hint_count", JsonValue(static_cast<std::uint64_t>(hints->size()))},
      {"hint_mode", JsonValue(mode)},
  }));
  for (const JsonValue& hint : *hints) {
    const std::string kind = text_or(cg_json_member(&hint, "kind"), "");
    if (kind != "smiles") continue;
    const std::string scope = text_or(cg_json_member(&hint, "scope"), "");
    auto graph = molecule_graph_from_smiles(text_or(cg_json_member(&hint, "value"), ""));
    if (!graph) {
      auto r = cg_report_chemistry_conflict(
          request,
          sorted({{"code", JsonValue("kelm_cg.chemistry_hint_invalid_smiles")},
                  {"severity", JsonValue(severity)},
                  {"message", JsonValue("SMILES chemistry hint could not be parsed")},
                  {"scope", JsonValue(scope)},
                  {"error", JsonValue(graph.error())}}),
          warnings);
      // An error comes back only under the "error" policy. Otherwise the finding is already in the
      // warnings and the next hint is tried.
      if (!r) return r;
      continue;
    }
    const std::uint64_t hint_count = aromatic_six_rings(*graph);
    // A hint without aromatic six-rings gives nothing to compare, so it leaves no entry of its
    // own.
    if (hint_count == 0) continue;
    std::vector<std::string> elements;
    std::vector<std::array<float, 3>> coords;
    for (const auto& a : structure.atoms) {
      elements.push_back(atom_element_symbol(a));
      coords.push_back(a.coords);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds(structure.bonds.begin(),
                                                               structure.bonds.end());
    // The count covers the whole structure; the hint's scope is only repeated in the entry.
    const std::uint64_t geometry_count =
        aromatic_six_rings(molecule_graph_from_atoms(elements, bonds, &coords));
    JsonObject counts{{"hint_kind", JsonValue(kind)},
                      {"hint_scope", JsonValue(scope)},
                      {"hint_aromatic_six_ring_count", JsonValue(hint_count)},
                      {"geometry_aromatic_six_ring_count", JsonValue(geometry_count)}};
    // The structure may hold many copies of the hinted unit, so more rings than the hint is fine:
    // 1 hinted against 20 found is consistent, while 2 against 1 is a conflict.
    if (hint_count <= geometry_count) {
      counts.emplace_back("code", JsonValue("kelm_cg.chemistry_hint_validated"));
      counts.emplace_back("severity", JsonValue("info"));
      counts.emplace_back(
          "message",
          JsonValue("SMILES chemistry hint aromaticity is consistent with source geometry"));
      warnings.push_back(sorted(std::move(counts)));
      continue;
    }
    counts.emplace_back("code", JsonValue("kelm_cg.chemistry_hint_geometry_conflict"));
    counts.emplace_back("severity", JsonValue(severity));
    counts.emplace_back("hint_mode", JsonValue(mode));
    counts.emplace_back(
        "message", JsonValue("SMILES hint contains more aromatic six-rings than source geometry "
                             "supports; check bond inference, protonation/capping, or whether "
                             "the input structure is minimized"));
    if (auto r = cg_report_chemistry_conflict(request, sorted(std::move(counts)), warnings); !r)
      return r;
  }
  return {};
}

}  // namespace kelm::cg
