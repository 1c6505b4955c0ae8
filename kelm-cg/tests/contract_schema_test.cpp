// JSON Schema documents of the CG agent, build and simulate documents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/records/optimization.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/contract/schema.hpp"
#include "kelm/common/json_record.hpp"

namespace contract_schema_test {

namespace {

using namespace kelm::cg;
using kelm::common::json_write_compact;
using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonSchemaGenerator;
using kelm::common::JsonType;
using kelm::common::JsonValue;
namespace jc = kelm::common;

// Returns the keys in stored order without sorting them, so comparing the result with a literal
// list also checks the order.
std::vector<std::string> keys(const JsonValue& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : std::get<JsonObject>(object.storage())) out.push_back(k);
  return out;
}

// A document without "definitions" gives an empty list, so it can be compared like the others and
// needs no separate null check by the caller.
std::vector<std::string> definition_names(const JsonValue& doc) {
  const JsonValue* defs = doc.find("definitions");
  return defs ? keys(*defs) : std::vector<std::string>{};
}

// Every schema object at any depth: no "$ref" beside another member.
bool refs_stand_alone(const JsonValue& v) {
  // Arrays hold no reference themselves but may contain schemas, as "anyOf", "allOf" and pair
  // "items" do, so each element is visited.
  if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
    for (const auto& e : *a)
      if (!refs_stand_alone(e)) return false;
    return true;
  }
  const auto* o = std::get_if<JsonObject>(&v.storage());
  // Strings, numbers, booleans and null end the descent. This includes the schema `true`, which
  // has nothing inside it.
  if (!o) return true;
  // In draft-07, validators ignore the members beside a "$ref", so a default or description placed
  // there would be lost. The test goes by the key alone, so a property that was itself named
  // "$ref" would count as a reference too.
  if (v.find("$ref") && o->size() != 1) return false;
  for (const auto& [k, e] : *o)
    if (!refs_stand_alone(e)) return false;
  return true;
}

// The inline forms, compact, for a fresh generator each.
TEST(CgSchema, InlineForms) {
  // A JsonType can point to its element type, so the types that are wrapped again below have
  // static storage: their addresses are constant expressions and stay valid for as long as the
  // cases use them.
  static constexpr JsonType usize_list = jc::json_list_type(jc::kJsonUsize);
  static constexpr JsonType usize_x3 = jc::json_fixed_type(jc::kJsonUsize, 3);
  static constexpr JsonType f32_x2 = jc::json_fixed_type(jc::kJsonF32, 2);
  static constexpr JsonType f32_x3 = jc::json_fixed_type(jc::kJsonF32, 3);
  static constexpr JsonType f32_x6 = jc::json_fixed_type(jc::kJsonF32, 6);
  static constexpr JsonType bool_x3 = jc::json_fixed_type(jc::kJsonBool, 3);
  static constexpr JsonType stacked = jc::json_record_type(kStackedMembranesRequestSpec);
  static constexpr JsonType bonding = jc::json_record_type(kBondingPolicyRequestSpec);
  static constexpr JsonType pair = jc::json_pair_type(jc::kJsonString, jc::kJsonF64);
  static constexpr JsonType usize_x2 = jc::json_fixed_type(jc::kJsonUsize, 2);
  // `optional` is applied to the finished schema and is not a part of the type, so one type can
  // appear both with and without it.
  struct Case {
    JsonType type;
    bool optional;
    std::string text;
  };
  // The schema of an unsigned size, shared by the cases that nest it. Its keys are in sorted
  // order, as in every expected text here.
  const std::string uint = R"({"format":"uint","minimum":0.0,"type":"integer"})";
  // Optionality takes three forms. A schema with a "type" gets "null" added to that type; a
  // reference has no type to extend and goes into "anyOf" beside a null schema; `true` already
  // admits null and stays as it is. A pair lists one schema per position in "items", while a
  // fixed-length array gives one schema for its elements and equal minimum and maximum counts.
  const Case cases[] = {
      {jc::json_list_type(stacked), false,
       R"({"items":{"$ref":"#/definitions/StackedMembranesRequest"},"type":"array"})"},
      {usize_list, false, R"({"items":)" + uint + R"(,"type":"array"})"},
      {jc::json_list_type(jc::kJsonString), false, R"({"items":{"type":"string"},"type":"array"})"},
      {jc::json_list_type(jc::kJsonAny), false, R"({"items":true,"type":"array"})"},
      {jc::json_list_type(usize_list), false,
       R"({"items":{"items":)" + uint + R"(,"type":"array"},"type":"array"})"},
      {jc::json_list_type(usize_x3), false,
       R"({"items":{"items":)" + uint +
           R"(,"maxItems":3,"minItems":3,"type":"array"},"type":"array"})"},
      {jc::json_list_type(usize_x2), false,
       R"({"items":{"items":)" + uint +
           R"(,"maxItems":2,"minItems":2,"type":"array"},"type":"array"})"},
      {pair, false,
       R"({"items":[{"type":"string"},{"format":"double","type":"number"}],"maxItems":2,"minItems":2,"type":"array"})"},
      {f32_x2, false,
       R"({"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,"type":"array"})"},
      {jc::json_fixed_type(f32_x3, 3), false,
       R"({"items":{"items":{"format":"float","type":"number"},"maxItems":3,"minItems":3,"type":"array"},)"
       R"("maxItems":3,"minItems":3,"type":"array"})"},
      {bool_x3, false, R"({"items":{"type":"boolean"},"maxItems":3,"minItems":3,"type":"array"})"},
      {jc::json_map_type(jc::kJsonF64), false,
       R"({"additionalProperties":{"format":"double","type":"number"},"type":"object"})"},
      {jc::json_map_type(jc::kJsonAny), false, R"({"additionalProperties":true,"type":"object"})"},
      {bonding, true,
       R"({"anyOf":[{"$ref":"#/definitions/BondingPolicyRequest"},{"type":"null"}]})"},
      {jc::kJsonF32, true, R"({"format":"float","type":["number","null"]})"},
      {jc::kJsonUsize, true, R"({"format":"uint","minimum":0.0,"type":["integer","null"]})"},
      {jc::kJsonU64, true, R"({"format":"uint64","minimum":0.0,"type":["integer","null"]})"},
      {jc::kJsonString, true, R"({"type":["string","null"]})"},
      {jc::kJsonBool, true, R"({"type":["boolean","null"]})"},
      {usize_list, true, R"({"items":)" + uint + R"(,"type":["array","null"]})"},
      {f32_x2, true,
       R"({"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,"type":["array","null"]})"},
      {f32_x6, true,
       R"({"items":{"format":"float","type":"number"},"maxItems":6,"minItems":6,"type":["array","null"]})"},
      {jc::json_list_type(jc::kJsonF64), true,
       R"({"items":{"format":"double","type":"number"},"type":["array","null"]})"},
      {jc::kJsonAny, true, "true"},
  };
  for (const auto& c : cases) {
    // A new generator for each case keeps definitions registered by one case from affecting the
    // next.
    JsonSchemaGenerator g = cg_schema_generator();
    JsonValue s = g.type_schema(c.type);
    if (c.optional) s = jc::json_schema_optional(std::move(s));
    EXPECT_EQ(json_write_compact(s), c.text);
  }
  // A wrapped record is defined once, however often it is asked for.
  JsonSchemaGenerator g = cg_schema_generator();
  JsonValue first = g.type_schema(jc::json_list_type(bonding));
  // This has to be a copy: a reference would follow the generator, and the comparison after the
  // second request would then hold whatever happened.
  const auto before = g.definitions();
  EXPECT_EQ(g.type_schema(jc::json_list_type(bonding)), first);
  EXPECT_EQ(g.definitions(), before);
  // The list adds no definition of its own, and the record inside it refers to no further records,
  // so there is a single entry.
  EXPECT_EQ(before.size(), 1u);
}

TEST(CgSchema, DefinitionsPerDocument) {
  // The lists are in sorted order because the definitions are compared in document order. They
  // hold the records reached from the root and leave out the root itself, so a record newly used
  // anywhere below a request has to be added at its sorted place.
  const std::vector<std::string> request = {"BoTrainingSetPolicyRequest",
                                            "BoTuningRequest",
                                            "BondedClassMerge",
                                            "BondedClassRename",
                                            "BondedClassSplit",
                                            "BondedClassSplitTarget",
                                            "BondedClassingRequest",
                                            "BondedTermSource",
                                            "BondingPolicyRequest",
                                            "CandidateTrajectoryExtractionRequest",
                                            "CandidateTrajectoryMappingRequest",
                                            "CgMappingRequest",
                                            "CgOutputRequest",
                                            "CgSource",
                                            "ChemistryHintRequest",
                                            "ChemistryPolicyRequest",
                                            "CoordinateEmissionRequest",
                                            "DihedralEmissionRequest",
                                            "ExclusionEmissionRequest",
                                            "ExplicitAngleClass",
                                            "ExplicitBondClass",
                                            "ExplicitDihedralClass",
                                            "ForcefieldRequest",
                                            "JsonFileEvaluatorCommandRequest",
                                            "JsonFileEvaluatorRequest",
                                            "MartiniOpenMmProtocolRequest",
                                            "MetricScoringRequest",
                                            "ObjectiveEvaluatorRequest",
                                            "ParameterTuningRequest",
                                            "PolymerPolicyRequest",
                                            "PrecomputedReferenceRequest",
                                            "PsoTuningRequest",
                                            "ReferenceMetricSourceRequest",
                                            "ReferenceSource",
                                            "ReferenceTransformRequest",
                                            "RunnerTemplateReplacementRequest",
                                            "SasaRequest",
                                            "SimulationRunnerRequest",
                                            "TrajectorySource",
                                            "XtbRequest"};
  // `EvaluationRecord` and `EvaluationStatus` are here because the optimization report is part of
  // the result. The simulate list that follows shares no name with this one.
  const std::vector<std::string> result = {"CgArtifact",          "CgBead",
                                           "CgReferenceMetadata", "CgReferenceResult",
                                           "CgSummary",           "EvaluationRecord",
                                           "EvaluationStatus",    "OptimizationReport",
                                           "ParameterBound",      "ParameterTuningResult"};
  const std::vector<std::string> simulate = {"SimulationExecution", "SimulationOutputs",
                                             "SimulationProtocol", "SimulationStage",
                                             "SimulationSystem"};
  // The builder is kept as a function, not as a finished document, because the loop calls it twice
  // to compare two independent builds.
  struct Doc {
    std::function<JsonValue()> build;
    std::string title;
    std::vector<std::string> names;
  };
  // The empty list means different things in two rows. For `CgEvent` it is the expected result, no
  // definitions at all; for `BuildRequest` it is not compared, as the loop has a branch of its own
  // for that title.
  const Doc docs[] = {
      {[] { return cg_root_schema_cg_request(); }, "CgRequest", request},
      {[] { return cg_root_schema_cg_result(); }, "CgResult", result},
      {[] { return cg_root_schema_cg_event(); }, "CgEvent", {}},
      {[] { return cg_root_schema_build_request(); }, "BuildRequest", {}},
      {[] { return cg_root_schema_simulate_request(); }, "SimulateRequest", simulate},
  };
  for (const auto& d : docs) {
    const JsonValue doc = d.build();
    // Adds the title to failures inside the loop, which would otherwise look the same for all five
    // documents.
    SCOPED_TRACE(d.title);
    EXPECT_EQ(*doc.find("title"), JsonValue(d.title));
    EXPECT_EQ(*doc.find("$schema"), JsonValue("http://json-schema.org/draft-07/schema#"));
    const auto top = keys(doc);
    // The dollar sign sorts before the letters, so "$schema" comes first under plain key sorting.
    EXPECT_EQ(top.front(), "$schema");
    const auto names = definition_names(doc);
    // This document is checked by the number of its definitions and by the first and last name. A
    // record that is added or removed changes the count; the ASSERT also guards the two lookups
    // that follow.
    if (d.title == "BuildRequest") {
      ASSERT_EQ(names.size(), 22u);
      EXPECT_EQ(names.front(), "BuildBeadTemplate");
      EXPECT_EQ(names.back(), "StackedMembranesRequest");
    } else {
      EXPECT_EQ(names, d.names);
    }
    // With nothing to define, the key has to be absent, not present with an empty object. An empty
    // name list alone would not tell the two apart.
    if (names.empty()) {
      EXPECT_EQ(doc.find("definitions"), nullptr);
    }
    // The root record is written out at the top level, so it must not appear a second time among
    // its own definitions.
    EXPECT_EQ(std::count(names.begin(), names.end(), d.title), 0);
    if (const JsonValue* defs = doc.find("definitions")) {
      // As a schema, `false` accepts no value, so a definition left at `false` would make every
      // reference to it impossible to satisfy.
      for (const auto& [name, def] : std::get<JsonObject>(defs->storage()))
        EXPECT_NE(def, JsonValue(false)) << name;
    }
    // Covers the whole document, definitions included, and so the nested places where a default or
    // a description meets a reference.
    EXPECT_TRUE(refs_stand_alone(doc));
    // Two builds of one kind give the same text.
    EXPECT_EQ(cg_schema_text(doc), cg_schema_text(d.build()));
  }
  // "definitions" sorts between "additionalProperties" and "properties".
  EXPECT_EQ(keys(cg_root_schema_cg_request()),
            (std::vector<std::string>{"$schema", "additionalProperties", "definitions",
                                      "properties", "required", "title", "type"}));
  // The event document has no "additionalProperties", and JSON Schema then permits unknown
  // members, while the request document does carry that key.
  EXPECT_EQ(keys(cg_root_schema_cg_event()),
            (std::vector<std::string>{"$schema", "properties", "required", "title", "type"}));
}

// A default beside a reference moves the reference into "allOf"; the output
// default is what the reader gives a request without `output`.
TEST(CgSchema, ReferencedDefaults) {
  // The document is kept in a local because `output` and `path` below are references into it.
  const JsonValue doc = cg_root_schema_cg_request();
  const JsonValue& output = *doc.find("properties")->find("output");
  EXPECT_EQ(keys(output), (std::vector<std::string>{"allOf", "default"}));
  EXPECT_EQ(json_write_compact(*output.find("allOf")),
            R"([{"$ref":"#/definitions/CgOutputRequest"}])");
  // Reads the smallest valid request, so that its `output` consists entirely of defaults.
  auto read = cg_read_request(R"({"name":"x"})");
  ASSERT_TRUE(read);
  // The schema spells out unset optional fields as null, for instance "cg_pdb" and "dihedrals", so
  // a reader of the document sees the complete shape.
  EXPECT_EQ(
      json_write_compact(*output.find("default")),
      R"({"cg_pdb":null,"coordinates":null,"dihedrals":null,"exclusions":null,"mapped_trajectory":null,)"
      R"("out_dir":".","write_bonded_parameter_map":true,"write_cg_pdb":true,"write_mapping_json":true,)"
      R"("write_topology_itp":true,"write_topology_top":true})");
  // The loop runs over the keys from the reader, not over those of the schema default. The reader
  // leaves unset optional fields out, so going the other way would look up keys such as "cg_pdb"
  // that it does not have.
  for (const auto& [k, v] : std::get<JsonObject>(read->find("output")->storage()))
    EXPECT_EQ(*output.find("default")->find(k), v) << k;
  // A plain string field takes its description directly beside "type"; with no reference involved,
  // no "allOf" is needed.
  const JsonValue& path =
      *doc.find("definitions")->find("TrajectorySource")->find("properties")->find("path");
  EXPECT_EQ(
      json_write_compact(path),
      R"({"description":"External trajectory path accepted by kelm-md loaders, e.g. xtc, dcd, trr, pdb, xyz.",)"
      R"("type":"string"})");
}

// One request for the report defines it and what its body reaches.
TEST(CgSchema, ReportReachesItsRecords) {
  // What comes back is just a reference; the bodies are collected in the generator, so they have
  // to be taken from it afterwards.
  JsonSchemaGenerator g = cg_schema_generator();
  EXPECT_EQ(json_write_compact(g.type_schema(jc::json_record_type(kOptimizationReportSpec))),
            R"({"$ref":"#/definitions/OptimizationReport"})");
  std::vector<std::string> names;
  // Walks the definitions in key order, which is why the names can be compared with a sorted list
  // without sorting them here.
  for (const auto& [name, def] : g.definitions()) {
    names.push_back(name);
    EXPECT_NE(def, JsonValue(false)) << name;
  }
  // The report reaches `ParameterBound` through its bounds and `EvaluationRecord` through its
  // evaluations; `EvaluationStatus` comes in one step further, through the record. A single
  // request therefore has to follow references to the end.
  EXPECT_EQ(names, (std::vector<std::string>{"EvaluationRecord", "EvaluationStatus",
                                             "OptimizationReport", "ParameterBound"}));
  const JsonValue& report = g.definitions().at("OptimizationReport");
  // The required names are sorted, whereas the record writer keeps the order of the spec, where
  // `status` comes first. These nine are the same keys that the pretty report in the optimization
  // tests carries.
  EXPECT_EQ(
      json_write_compact(*report.find("required")),
      R"(["best_parameters","bounds","converged","evaluations","message","method","objective",)"
      R"("objective_value","status"])");
  EXPECT_EQ(json_write_compact(*report.find("properties")->find("objective_value")),
            R"({"format":"double","type":"number"})");
}

}  // namespace
}  // namespace contract_schema_test
