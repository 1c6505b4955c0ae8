/*
 * Builds the JSON reports that answer validation requests, checks run events and run results
 * against record specs, and assembles the capabilities document. The event and result validators
 * first read one deciding member of the payload, `event` or `status`, and use it to choose the
 * spec. The payload then passes through a write, read and write-back round trip that gives either
 * its normalised form or a single issue. Both outcomes, and the earlier refusals, end in the same
 * report builder, so a bad payload is returned as a report with status "error" and not as a
 * separate failure.
 */
#include "contract/ops.hpp"

#include <fmt/format.h>

#include "contract/catalog.hpp"
#include "contract/types.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using kelm::common::JsonObject;

// The pointer aims into v's own storage, so v must outlive it and a write through it changes v.
JsonValue* contract_member(JsonValue& v, std::string_view key) {
  auto* o = std::get_if<JsonObject>(&v.storage());
  if (!o) return nullptr;
  for (auto& m : *o)
    if (m.first == key) return &m.second;
  return nullptr;
}

// Accepts a pointer, a field path or "root" and gives a JSON pointer, where the empty string means
// the whole document. A path that cannot be converted also falls back to the whole document. A
// member really called root has to be passed as "/root", since the bare word is taken first.
std::string contract_pointer(std::string_view path) {
  if (path == "root" || path.empty()) return std::string();
  if (path.front() == '/') return std::string(path);
  return kelm::common::agent_json_pointer(path).value_or(std::string());
}

// The path is normalised here, so callers may pass a plain field name, "root" or a finished
// pointer. The context object starts out empty.
JsonValue contract_issue_new(std::string_view code, std::string_view path, std::string message) {
  return JsonValue(JsonObject{{"code", JsonValue(std::string(code))},
                              {"context", JsonValue(JsonObject{})},
                              {"message", JsonValue(std::move(message))},
                              {"path", JsonValue(contract_pointer(path))}});
}

JsonValue contract_validation_report(std::vector<JsonValue> errors,
                                     std::vector<std::string> warnings,
                                     std::string_view normalized_key,
                                     std::optional<JsonValue> normalized) {
  // Read before errors is moved from below. Warnings play no part in the verdict: a report with
  // warnings and no errors is still "ok" and valid.
  const bool ok = errors.empty();
  JsonArray w;
  for (auto& s : warnings) w.emplace_back(std::move(s));
  JsonObject o{{"errors", JsonValue(JsonArray(std::make_move_iterator(errors.begin()),
                                              std::make_move_iterator(errors.end())))},
               {std::string(normalized_key), normalized ? std::move(*normalized) : JsonValue()},
               {"schema_version", JsonValue(std::string(kContractVersion))},
               {"status", JsonValue(ok ? "ok" : "error")},
               {"valid", JsonValue(ok)},
               {"warnings", JsonValue(std::move(w))}};
  // The name of the normalised member comes from the caller, so its place among the fixed keys is
  // settled by sorting once the object is built.
  return kelm::common::json_sorted(JsonValue(std::move(o)));
}

JsonValue contract_schema_error_report(std::string_view normalized_key, std::string_view path,
                                       std::string message) {
  std::vector<JsonValue> errors;
  errors.push_back(contract_issue_new("E_SCHEMA_VALIDATION", path, std::move(message)));
  return contract_validation_report(std::move(errors), {}, normalized_key, std::nullopt);
}

// The record reader works on text, so the payload is first written out compactly with sorted keys.
// What returns is the record as the spec writes it, not the caller's value.
std::expected<JsonValue, JsonValue> contract_validate_typed(
    const kelm::common::JsonRecordSpec& spec, const JsonValue& payload) {
  const std::string text = kelm::common::json_write_compact(payload, {.sort_keys = true});
  auto rec = kelm::common::json_record_read(spec, text);
  if (!rec) {
    const auto& e = rec.error();
    // The field at fault is named by its pointer ("" for the whole document);
    // the line and column are of the text written here, not the caller's.
    const std::string path = kelm::common::agent_json_pointer(e.path).value_or(std::string());
    return std::unexpected(contract_issue_new("E_SCHEMA_VALIDATION", path,
                                              kelm::common::json_error_message_without_position(
                                                  e.message)));
  }
  // Writing the record back can fail even after a successful read. That error is plain text with
  // no field path, so it is pinned to the whole document.
  auto value = contract_serialize(spec, *rec);
  if (!value)
    return std::unexpected(contract_issue_new("E_SCHEMA_VALIDATION", "root", value.error()));
  return std::move(*value);
}

namespace {

// A failed payload gives exactly one error, because contract_validate_typed returns a single
// issue, and the normalised member is then left at its default value.
JsonValue typed_report(const kelm::common::JsonRecordSpec& spec, const JsonValue& payload,
                       std::string_view key) {
  auto r = contract_validate_typed(spec, payload);
  if (!r) {
    std::vector<JsonValue> errors;
    errors.push_back(std::move(r.error()));
    return contract_validation_report(std::move(errors), {}, key, std::nullopt);
  }
  return contract_validation_report({}, {}, key, std::move(*r));
}

}  // namespace

// The checks run from the outside in: the payload must be an object before `event` can be looked
// up, and `event` must be a string before it can choose a spec.
JsonValue contract_validate_event(const JsonValue& payload) {
  constexpr std::string_view key = "normalized_event";
  if (!payload.is_object())
    return contract_schema_error_report(key, "root", "run event payload must be an object");
  const JsonValue* event = payload.find("event");
  if (!event)
    return contract_schema_error_report(key, "event",
                                        "run event payload missing required `event` field");
  const auto* name = std::get_if<std::string>(&event->storage());
  if (!name)
    return contract_schema_error_report(key, "event", "run event `event` must be a string");
  // The spec lookup decides which events are accepted; the names in the message below are a
  // separate literal, so a new event kind needs adding there as well.
  const auto* spec = contract_event_spec(*name);
  if (!spec)
    return contract_schema_error_report(
        key, "event",
        fmt::format(
            "unsupported run event: {}; expected one of run_started, analysis_started, checkpoint, "
            "analysis_completed, analysis_failed, run_completed, run_failed",
            sylo::core::capped_value(*name)));
  return typed_report(*spec, payload, key);
}

JsonValue contract_validate_result(const JsonValue& payload) {
  constexpr std::string_view key = "normalized_result";
  if (!payload.is_object())
    return contract_schema_error_report(key, "root", "run result payload must be an object");
  const JsonValue* status = payload.find("status");
  if (!status)
    return contract_schema_error_report(key, "status",
                                        "run result payload missing required `status` field");
  const auto* name = std::get_if<std::string>(&status->storage());
  if (!name)
    return contract_schema_error_report(key, "status", "run result `status` must be a string");
  // A dry run shares the success envelope with a finished run; only "error" has an envelope of its
  // own.
  if (*name == "ok" || *name == "dry_run") return typed_report(kRunSuccessEnvelope, payload, key);
  if (*name == "error") return typed_report(kRunErrorEnvelope, payload, key);
  return contract_schema_error_report(
      key, "status",
      fmt::format("unsupported run result status: {}; expected one of ok, dry_run, error",
                  sylo::core::capped_value(*name)));
}

// Filters the full list of codes and keeps its order, so a newly added code appears in the
// capabilities document unless it is excluded here too.
std::vector<std::string> contract_capability_error_codes() {
  std::vector<std::string> out;
  for (auto n : contract_error_code_names())
    if (n != "E_ATLAS_FETCH") out.emplace_back(n);
  return out;
}

namespace {

// The members are views and own no text, so a bundle may only be built from strings that outlive
// it, as the literals in contract_capabilities do.
struct AnalysisBundle {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> analyses;
  std::vector<std::string_view> external_tables;
};

JsonValue bundle_value(const AnalysisBundle& b) {
  auto list = [](const std::vector<std::string_view>& v) {
    JsonArray a;
    for (auto s : v) a.emplace_back(std::string(s));
    return JsonValue(std::move(a));
  };
  JsonObject o{{"analyses", list(b.analyses)},
               {"description", JsonValue(std::string(b.description))}};
  // Left out entirely when there are no tables. It is added between description and name so that
  // the keys stay in ascending order.
  if (!b.external_tables.empty()) o.emplace_back("external_tables", list(b.external_tables));
  o.emplace_back("name", JsonValue(std::string(b.name)));
  return JsonValue(std::move(o));
}

}  // namespace

// The bundles are built once, but the document and the catalog digest are made anew on each call.
// The analysis names in the bundles are literals that nothing here compares with the catalog, so a
// rename there must be carried over by hand.
JsonValue contract_capabilities() {
  static const AnalysisBundle kBundles[] = {
      {"standard_md_report",
       "General MD report: structure, transport, density, and external state/energy series.",
       {"rg", "rmsd", "rdf", "msd", "density"},
       {"energy_table", "state_table"}},
      {"protein_md_report",
       "Protein trajectory report: fold stability, secondary structure, hydrogen bonds, contacts.",
       {"rg", "rmsd", "dssp", "hbond", "native_contacts"},
       {}},
      {"solvent_ion_report",
       "Solvent and ion report: RDF, diffusion, electrostatics, and hydration structure.",
       {"rdf", "msd", "conductivity", "dielectric", "water_count", "watershell"},
       {}},
      {"polymer_report",
       "Polymer report: size, chain geometry, persistence, and free volume.",
       {"rg", "chain_rg", "end_to_end", "contour_length", "persistence_length", "bondi_ffv"},
       {}},
  };
  const AnalysisCatalog& c = catalog_init_once();
  JsonArray bundles, plans, codes;
  for (const auto& b : kBundles) bundles.push_back(bundle_value(b));
  for (const auto& e : c.analyses) plans.emplace_back(e.name);
  for (auto& code : contract_capability_error_codes()) codes.emplace_back(std::move(code));
  return JsonValue(JsonObject{{"analysis_bundles", JsonValue(std::move(bundles))},
                              {"available_plans", JsonValue(std::move(plans))},
                              {"error_codes", JsonValue(std::move(codes))},
                              {"plan_catalog_hash", JsonValue(catalog_hash(c))},
                              {"schema_version", JsonValue(std::string(kContractVersion))},
                              {"supports_selection_linting", JsonValue(true)},
                              {"supports_streaming", JsonValue(true)}});
}

}  // namespace sylo::contract
