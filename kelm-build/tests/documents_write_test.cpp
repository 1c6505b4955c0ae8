// Written forms of the builder's documents: number and null forms, key
// order, omitted members, event lines, the manifest's refusal of non-finite
// required numbers, and the seven schema documents.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kelm/build/agent.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"

namespace documents_write_test {

namespace {

using namespace kelm::build;
using kelm::common::json_parse;
using kelm::common::json_write_compact;
using kelm::common::JsonObject;

// A parse failure is recorded but does not stop the test; the caller then goes on with a default
// JsonValue.
JsonValue parse(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Goes through the value tree, where members come out sorted by key and non-finite numbers become
// null. A conversion error is returned as text, so it shows up in the comparison rather than
// ending the test.
std::string value_text(const JsonRecordSpec& spec, const JsonValue& rec) {
  auto v = kelm::common::json_record_to_value(spec, rec, kelm::common::JsonNonFinite::Null);
  return v ? build_json_value_to_compact_string(*v) : "error: " + v.error();
}

TEST(BuildDocumentWrite, NumberForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    const char* text;   // the record's text writer (32-bit shortest)
    const char* value;  // printed from the value tree (widened double)
  };
  // Both columns start from the input narrowed to 32 bits. The text form prints the fewest digits
  // that identify that float, while the value form widens it first and so exposes its exact
  // neighbour: 0.1 becomes 0.10000000149011612. Powers of two lose nothing in narrowing, so 2^60
  // differs only in digits printed. 1e13 is not representable in 32 bits; the nearest float is
  // 9999999827968.
  const Case cases[] = {
      {0.1, "0.1", "0.10000000149011612"},
      {12.0, "12.0", "12.0"},
      {std::ldexp(1.0, 60), "1.1529215e+18", "1.152921504606847e+18"},
      {std::ldexp(1.0, -20), "9.536743e-7", "9.5367431640625e-7"},
      {0.0, "0.0", "0.0"},
      // The bands differ: 32-bit text is plain from 1e-6 to 1e13, doubles from 1e-5 to 1e16.
      {5e-6, "0.000005", "4.999999873689376e-6"},
      {1e13, "1e+13", "9999999827968.0"},
      {nan, "null", "null"},
  };
  for (const auto& c : cases) {
    // The two expected strings differ in member order as well: the text writer follows the
    // record's declared order, with `index` first, while the value form is sorted, with `charge_e`
    // first.
    JsonValue rec(JsonObject{{"index", JsonValue(1)}, {"charge_e", JsonValue(c.in)}});
    auto text = build_record_compact_text(kChargeAtom, rec);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(R"({"index":1,"charge_e":)") + c.text + "}") << c.in;
    EXPECT_EQ(value_text(kChargeAtom, rec),
              std::string(R"({"charge_e":)") + c.value + R"(,"index":1})");
  }
  // Unsigned 64-bit values stay exact in both forms.
  JsonValue real(JsonObject{{"conformation_mode", JsonValue("extended")},
                            {"seed", JsonValue(std::numeric_limits<std::uint64_t>::max())}});
  // The record holds only two members, and the writer supplies the rest: optional ones as null and
  // `qc_policy` as "strict". The seed is the largest 64-bit value, which a double could not hold
  // exactly.
  EXPECT_EQ(*build_record_compact_text(kRealization, real),
            R"({"conformation_mode":"extended","seed":18446744073709551615,"alignment_axis":null,)"
            R"("ensemble_size":null,"relax":null,"qc_policy":"strict"})");
  EXPECT_EQ(
      value_text(kRealization, real),
      R"({"alignment_axis":null,"conformation_mode":"extended","ensemble_size":null,"qc_policy":"strict",)"
      R"("relax":null,"seed":18446744073709551615})");
}

TEST(BuildDocumentWrite, RequestTextReadsBackEqual) {
  const std::string text =
      R"({"request_id":"r","source_ref":{"bundle_id":"b","bundle_path":"p"},"target":{"mode":"polymer_graph",)"
      R"("graph_nodes":[{"id":"n","token":"A"}],"blocks":[{"token":"A","count":2}]},"realization":)"
      R"({"conformation_mode":"extended","relax":{"step_scale":0.1,"clash_scale":1e-7}},)"
      R"("conformer_policy":{"torsion_window_deg":[10,50],"edge_overrides":[{"edge_id":"e","torsion_deg":60}]},)"
      R"("artifacts":{"coordinates":"c","build_manifest":"m","charge_manifest":"q","topology":"t"}})";
  auto first = build_deserialize_request(text);
  ASSERT_TRUE(first) << first.error().message;
  // The round trip compares writings, not inputs: the first text omits defaults that the writer
  // fills in, so it cannot equal the written one. Once written, a second read and write must
  // change nothing.
  auto written = build_record_compact_text(kBuildRequest, *first);
  ASSERT_TRUE(written);
  // The input has the integers 10 and 50, but these are floating-point fields and are written with
  // a decimal point.
  EXPECT_NE(written->find(R"("torsion_window_deg":[10.0,50.0])"), std::string::npos) << *written;
  // The stored step scale is the 32-bit neighbour of 0.1, and shortest 32-bit printing brings back
  // 0.1. 1e-7 lies below the plain-notation band and keeps its exponent.
  EXPECT_NE(written->find(R"("step_scale":0.1,"clash_scale":1e-7})"), std::string::npos)
      << *written;
  auto again = build_deserialize_request(*written);
  ASSERT_TRUE(again) << again.error().message;
  // Both sides are results that may hold an error; `written` was checked above, so equality also
  // shows that the second write succeeded.
  EXPECT_EQ(build_record_compact_text(kBuildRequest, *again), written);
  // Text after the document is not looked at.
  EXPECT_TRUE(build_deserialize_request(*written + " trailing"));
  // The value tree has all nine keys, optional ones as null.
  auto tree = build_request_to_json(*first);
  ASSERT_TRUE(tree);
  std::string keys;
  // The object is walked in its stored order, so the joined string checks the sorting as well as
  // the set of keys.
  for (const auto& [k, _] : std::get<JsonObject>(tree->storage())) keys += k + ",";
  EXPECT_EQ(keys,
            "artifacts,conformer_policy,port_cap_overrides,realization,request_id,schema_version,"
            "source_ref,"
            "target,validation,");
  // The request had no `validation`, so this is the default block, here with its null cache
  // directory present.
  EXPECT_EQ(build_json_value_to_compact_string(*tree->find("validation")),
            R"({"cache_dir":null,"cache_mode":"off","depth":"deep"})");
}

// Shared by the omission test, which expects its keys sorted, and by the event test, which expects
// them in declared order.
const JsonValue kOverlap = parse(R"({"status":"not_evaluated","may_report_no_overlaps":false,
    "metric":"vdw_overlap_pairs_excluding_1_2_and_1_3"})");

TEST(BuildDocumentWrite, OmittedAndNullMembers) {
  // Error envelope without diagnostics: five keys; a path-less issue has no path.
  JsonArray errors{parse(R"({"code":"E_X","message":"m","severity":"error"})")};
  // The first argument ends up as `request_id`. Empty diagnostics leave `failure_diagnostics` out
  // entirely instead of writing it as null.
  auto env = build_error_envelope_to_json(build_error_envelope("kelm-build", errors, {}));
  ASSERT_TRUE(env);
  EXPECT_EQ(
      build_json_value_to_compact_string(*env),
      R"({"errors":[{"code":"E_X","message":"m","severity":"error"}],"request_id":"kelm-build",)"
      R"("schema_version":"kelm-build.agent.v1","status":"error","warnings":[]})");
  // A relax report with no optional values: nine required keys and a null snapshot path.
  JsonValue relax = parse(
      R"({"mode":"graph_spring","steps_requested":64,"steps_executed":3,"initial_max_clash":1.5,
        "final_max_clash":0.25,"rms_displacement":0.5,"initial_overlap_pairs":2,"final_overlap_pairs":0,
        "max_atom_displacement_angstrom":0.75})");
  // Absent members are not treated alike: `raw_coordinates` is written as null, while the other
  // optional ones disappear.
  EXPECT_EQ(
      *build_record_compact_text(kRelaxReport, relax),
      R"({"mode":"graph_spring","steps_requested":64,"steps_executed":3,"initial_max_clash":1.5,)"
      R"("final_max_clash":0.25,"rms_displacement":0.5,"initial_overlap_pairs":2,"final_overlap_pairs":0,)"
      R"("max_atom_displacement_angstrom":0.75,"raw_coordinates":null})");
  EXPECT_EQ(value_text(kOverlapStatusSummary, kOverlap),
            R"({"may_report_no_overlaps":false,"metric":"vdw_overlap_pairs_excluding_1_2_and_1_3",)"
            R"("status":"not_evaluated"})");
  // A validation summary without a cache directory leaves the key out.
  EXPECT_EQ(
      value_text(kValidationDepthSummary,
                 parse(R"({"requested_depth":"deep","default_depth":"deep","cache_mode":"off"})")),
      R"({"cache_mode":"off","default_depth":"deep","requested_depth":"deep"})");
  // Requirements keep topology first in text, sorted in the value form.
  JsonValue req = parse(R"({"topology":"t","inpcrd":"i"})");
  EXPECT_EQ(*build_record_compact_text(kTopologyTransferRequirements, req),
            R"({"topology":"t","inpcrd":"i"})");
  EXPECT_EQ(value_text(kTopologyTransferRequirements, req), R"({"inpcrd":"i","topology":"t"})");
}

TEST(BuildDocumentWrite, EventLines) {
  struct Case {
    const char* event;
    const char* line;
  };
  // The input order of members does not matter: the progress row is deliberately shuffled, and the
  // line still starts with `event` and `request_id` and follows the declared order. The last row
  // checks that a 64-bit elapsed time is not rounded.
  const Case cases[] = {
      {R"({"event":"run_started","request_id":"r"})",
       R"({"event":"run_started","request_id":"r"})"},
      {R"({"request_id":"r","progress_pct":100.0,"target_repeats":5,"completed_repeats":5,
            "event":"chain_growth_progress"})",
       R"({"event":"chain_growth_progress","request_id":"r","completed_repeats":5,"target_repeats":5,"progress_pct":100.0})"},
      {R"({"event":"run_failed","request_id":"r","error":{"code":"E","message":"m","severity":"error"}})",
       R"({"event":"run_failed","request_id":"r","error":{"code":"E","message":"m","severity":"error"}})"},
      {R"({"event":"chain_growth_completed","request_id":"r","target_repeats":2,"elapsed_ms":18446744073709551615})",
       R"({"event":"chain_growth_completed","request_id":"r","target_repeats":2,"elapsed_ms":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    auto line = build_run_event_line(parse(c.event));
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, c.line);
  }
  JsonValue failed = parse(
      R"({"event":"run_failed","request_id":"r","error":{"code":"E","message":"m","severity":"error"}})");
  // Diagnostics are appended straight to the parsed object so that the shared overlap value can be
  // reused without repeating its text.
  std::get<JsonObject>(failed.storage())
      .emplace_back("diagnostics", JsonValue(JsonObject{{"phase", JsonValue("build_graph")},
                                                        {"overlap_status", kOverlap}}));
  // Nested records also keep their declared order in a line, so `status` comes first here although
  // the value form sorts it last. The three closing braces end the overlap status, the diagnostics
  // and the event.
  EXPECT_TRUE(build_run_event_line(failed)->ends_with(
      R"("diagnostics":{"phase":"build_graph","overlap_status":{"status":"not_evaluated","may_report_no_overlaps":false,)"
      R"("metric":"vdw_overlap_pairs_excluding_1_2_and_1_3"}}})"));
  // An event name outside the known set is an error, not a line passed through unchanged.
  EXPECT_FALSE(build_run_event_line(parse(R"({"event":"run_paused","request_id":"r"})")));
}

TEST(BuildDocumentWrite, ManifestRefusesNonFiniteRequiredNumbers) {
  // A QC report as the summary and the envelope carry it.
  JsonValue qc = parse(R"({"inter_residue_bond_count":1,"terminal_connectivity_consistent":true,
        "sequence_token_template_consistent":true,"severe_nonbonded_clash_count":0,"severe_bond_violations":[
        {"edge_id":"e","parent_resid":1,"child_resid":2,"parent_atom":"C","child_atom":"C",
         "measured_distance_angstrom":1.5,"expected_distance_angstrom":1.5}],"severe_clash_examples":[]})");
  // The indexes follow the member order of the literal above: 4 is `severe_bond_violations`, and 5
  // within the bond is `measured_distance_angstrom`. Reordering that literal would make these
  // lines overwrite a different member. The infinity has to be put in after parsing because JSON
  // has no spelling for it.
  auto& bond = std::get<JsonArray>(std::get<JsonObject>(qc.storage())[4].second.storage())[0];
  std::get<JsonObject>(bond.storage())[5].second =
      JsonValue(std::numeric_limits<double>::infinity());
  // Handed back to a caller: null.
  EXPECT_NE(value_text(kBuildQcReport, qc).find(R"("measured_distance_angstrom":null)"),
            std::string::npos);
  // Stored for reading back: an error naming the field.
  auto text = kelm::common::json_record_write_pretty(kBuildQcReport, qc);
  // The same record succeeds through value_text(), which asks for nulls, and fails here. The
  // message names the nested record type and its field, not the outer report.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "BondQcViolation: `measured_distance_angstrom` is not a finite number");
  // A QC report without its distance writes null in both forms.
  EXPECT_NE(
      value_text(kBuildQcReport,
                 parse(R"({"inter_residue_bond_count":0,"terminal_connectivity_consistent":true,
        "sequence_token_template_consistent":true,"severe_nonbonded_clash_count":0,"severe_bond_violations":[],
        "severe_clash_examples":[]})"))
          .find(R"("min_nonbonded_distance_angstrom":null)"),
      std::string::npos);
}

// Counts the entries under `definitions` in one schema document; the document's own root object is
// not among them.
std::size_t definition_count(std::string_view kind) {
  auto text = build_agent_schema_document(kind);
  EXPECT_TRUE(text) << text.error();
  JsonValue doc = parse(*text);
  return std::get<JsonObject>(doc.find("definitions")->storage()).size();
}

TEST(BuildSchemaDocuments, KindsCountsAndRefusal) {
  // The numbers are exact, so adding or removing a nested record type in a document means updating
  // its entry here.
  const std::pair<std::string_view, std::size_t> kinds[] = {
      {"request", 17},        {"source_bundle", 12},  {"result", 16},        {"event", 8},
      {"build_manifest", 50}, {"charge_manifest", 1}, {"topology_graph", 41}};
  for (auto [kind, n] : kinds) {
    EXPECT_EQ(definition_count(kind), n) << kind;
    // Two separate calls must give identical text, so the output cannot depend on anything that
    // varies between calls.
    EXPECT_EQ(build_agent_schema_document(kind), build_agent_schema_document(kind));
  }
  EXPECT_EQ(build_agent_schema_document("source"), build_agent_schema_document("source_bundle"));
  // Kinds are matched exactly: a capital letter, a leading space, a plural or an empty string is
  // refused, and each gives the same message. "source" above is an accepted short form.
  for (std::string_view bad : {"Request", " request", "requests", ""})
    EXPECT_EQ(build_agent_schema_document(bad).error(),
              "invalid config: schema target must be source_bundle, request, result, event, "
              "build_manifest, "
              "charge_manifest, or topology_graph");
}

TEST(BuildSchemaDocuments, PropertyForms) {
  // An empty `def` selects the document's root, otherwise the named definition. The lookups are
  // dereferenced without a check, so the property must exist. `d` points into the local `doc`,
  // which is why the text is produced before returning.
  auto prop = [](std::string_view kind, std::string_view def, std::string_view key) {
    JsonValue doc = parse(*build_agent_schema_document(kind));
    const JsonValue* d = def.empty() ? &doc : doc.find("definitions")->find(def);
    return json_write_compact(*d->find("properties")->find(key));
  };
  // With no `type`, the schema accepts any JSON value for this member.
  EXPECT_EQ(prop("charge_manifest", "", "partial_charges"), R"({"default":null})");
  EXPECT_EQ(
      prop("charge_manifest", "", "atom_charges"),
      R"({"default":null,"items":{"$ref":"#/definitions/ChargeAtom"},"type":["array","null"]})");
  EXPECT_EQ(prop("charge_manifest", "", "schema_version"),
            R"({"default":"kelm-build.charge-manifest.v1","type":"string"})");
  // In the schema drafts that use `definitions`, keywords beside a `$ref` are ignored, so the
  // reference is wrapped in `allOf` to let the default stand next to it.
  EXPECT_EQ(
      prop("request", "", "validation"),
      R"({"allOf":[{"$ref":"#/definitions/ValidationSpec"}],"default":{"cache_dir":null,"cache_mode":"off","depth":"deep"}})");
  EXPECT_EQ(
      prop("build_manifest", "BuildManifestSummary", "applied_junctions"),
      R"({"additionalProperties":{"$ref":"#/definitions/AppliedJunctionSummary"},"type":"object"})");
  // An optional record needs `anyOf`, because a reference cannot be listed in a `type` array; an
  // optional string can simply use ["string","null"].
  EXPECT_EQ(prop("build_manifest", "BuildManifestSummary", "solver"),
            R"({"anyOf":[{"$ref":"#/definitions/BuildSolverReport"},{"type":"null"}]})");
  EXPECT_EQ(prop("build_manifest", "ResolvedArtifactSummary", "topology"),
            R"({"type":["string","null"]})");
  // Unlike `topology` above, this optional string also states its null default.
  EXPECT_EQ(prop("result", "BuildSolverReport", "hard_fail_reason"),
            R"({"default":null,"type":["string","null"]})");
  EXPECT_EQ(prop("result", "TrainingSourceAssessment", "reasons"),
            R"({"default":[],"items":{"type":"string"},"type":"array"})");
  // The summary's seed is a plain integer with no null alternative, and its lower bound is written
  // as the floating-point 0.0.
  EXPECT_EQ(prop("result", "RunSummary", "seed"),
            R"({"format":"uint64","minimum":0.0,"type":"integer"})");
  EXPECT_EQ(prop("result", "ErrorEnvelope", "failure_diagnostics"),
            R"({"anyOf":[{"$ref":"#/definitions/FailureDiagnostics"},{"type":"null"}]})");

  JsonValue result = parse(*build_agent_schema_document("result"));
  EXPECT_EQ(json_write_compact(*result.find("anyOf")),
            R"([{"$ref":"#/definitions/SuccessEnvelope"},{"$ref":"#/definitions/ErrorEnvelope"}])");
  JsonValue manifest = parse(*build_agent_schema_document("build_manifest"));
  // Counts the required names at the root of the manifest; a new required member changes this
  // number.
  EXPECT_EQ(std::get<JsonArray>(manifest.find("required")->storage()).size(), 13u);
  // When nothing is required the key is absent altogether, rather than present with an empty
  // array.
  EXPECT_EQ(manifest.find("definitions")->find("BuildMetadataSummary")->find("required"), nullptr);
  JsonValue event = parse(*build_agent_schema_document("event"));
  const auto& alts = std::get<JsonArray>(event.find("oneOf")->storage());
  // Stops the test here if the count is wrong, because the next check reads index 9, the last
  // alternative.
  ASSERT_EQ(alts.size(), 10u);
  // The single-value `enum` on `event` ties this alternative to one event name, so a document
  // matches it only as `run_failed`. `diagnostics` may be null and is also missing from
  // `required`, which agrees with the event line above that was written without it.
  EXPECT_EQ(
      json_write_compact(alts[9]),
      R"({"properties":{"diagnostics":{"anyOf":[{"$ref":"#/definitions/FailureDiagnostics"},{"type":"null"}]},)"
      R"("error":{"$ref":"#/definitions/ErrorDetail"},"event":{"enum":["run_failed"],"type":"string"},)"
      R"("request_id":{"type":"string"}},"required":["error","event","request_id"],"type":"object"})");
}

}  // namespace
}  // namespace documents_write_test
