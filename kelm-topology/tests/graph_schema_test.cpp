// The topology-graph JSON Schema.
#include <gtest/gtest.h>

#include "kelm/common/json.hpp"
#include "kelm/topology/schema.hpp"

namespace graph_schema_test {

using namespace kelm::common;

namespace {

// The result refers into `v`, so the schema must outlive it; the test keeps it in a named
// variable. A missing key records a failure and yields a null value instead of dereferencing a
// null pointer, so the remaining checks can still run.
const JsonValue& at(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  EXPECT_NE(m, nullptr) << key;
  // Static because a reference to it is returned.
  static const JsonValue none;
  return m ? *m : none;
}

// No object anywhere holds "$ref" beside another key.
bool refs_alone(const JsonValue& v) {
  // Walks the whole tree and stops at the first offending object. {"$ref": "x"} passes, {"$ref":
  // "x", "default": 1} does not, and scalars have nothing to search.
  if (const auto* o = std::get_if<JsonObject>(&v.storage())) {
    if (v.find("$ref") && o->size() > 1) return false;
    for (const auto& [k, m] : *o)
      if (!refs_alone(m)) return false;
  } else if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
    for (const auto& e : *a)
      if (!refs_alone(e)) return false;
  }
  return true;
}

}  // namespace

// Most checks compare compact text, so member order and number spelling count as well as content:
// 0.0 and 0 would differ.
TEST(TopologySchema, RootDefinitionsAndSpecialProperties) {
  const JsonValue s = kelm::topology::topo_topology_graph_schema();
  std::vector<std::string> keys;
  // Keys are gathered in stored order and compared as a list, so this fixes the alphabetical order
  // as well as the set of keys.
  for (const auto& [k, v] : std::get<JsonObject>(s.storage())) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "definitions", "properties", "required",
                                            "title", "type"}));
  std::vector<std::string> defs;
  for (const auto& [k, v] : std::get<JsonObject>(at(s, "definitions").storage())) defs.push_back(k);
  // Every open enumeration appears twice: under its plain name and as a Known... entry listing the
  // recognised texts. A new record or enumeration type in the schema needs its name added here in
  // sorted place.
  const std::vector<std::string> expect{"AlignmentPath",
                                        "AlignmentPathKind",
                                        "Angle",
                                        "AppliedCap",
                                        "Atom",
                                        "BranchPoint",
                                        "BuildPlan",
                                        "CapBinding",
                                        "ConformerEdge",
                                        "ConformerLayoutMode",
                                        "ConformerRingMode",
                                        "ConformerTorsionMode",
                                        "ConnectionDefinition",
                                        "CycleRecord",
                                        "Exclusion",
                                        "InterResidueBond",
                                        "KnownAlignmentPathKind",
                                        "KnownConformerLayoutMode",
                                        "KnownConformerRingMode",
                                        "KnownConformerTorsionMode",
                                        "KnownRealizationMode",
                                        "KnownRelaxMode",
                                        "KnownRelaxOverlapMetric",
                                        "KnownTargetMode",
                                        "KnownTokenKind",
                                        "MotifInstance",
                                        "MotifPortBinding",
                                        "NonbondedTyping",
                                        "OpenPort",
                                        "Pair",
                                        "PortPolicy",
                                        "RealizationMode",
                                        "RelaxMetadata",
                                        "RelaxMode",
                                        "RelaxOverlapMetric",
                                        "Residue",
                                        "ResiduePort",
                                        "TargetMode",
                                        "TerminiRequest",
                                        "TokenKind",
                                        "Torsion"};
  EXPECT_EQ(defs, expect);
  // Members with a default, such as schema_version, metadata and relax_metadata, are absent from
  // this list. It has to agree with the reader, which reports a missing field for request_id but
  // not for schema_version.
  EXPECT_EQ(
      json_write_compact(at(s, "required")),
      R"(["angles","applied_residue_resnames","atoms","bonds","branch_points","build_plan","bundle_id",)"
      R"("connection_definitions","dihedrals","exclusions","impropers","inter_residue_bonds",)"
      R"("nonbonded_typing","request_id","residue_connections","residues","sequence",)"
      R"("template_sequence_resnames"])");
  // Up to draft 7, JSON Schema ignores keys beside "$ref", so a default placed there would have no
  // effect.
  EXPECT_TRUE(refs_alone(s));
  const auto& props = at(s, "properties");
  // No "type" here: metadata may be any JSON value.
  EXPECT_EQ(json_write_compact(at(props, "metadata")), R"({"default":null})");
  EXPECT_EQ(json_write_compact(at(props, "schema_version")),
            R"({"default":"kelm-build.topology-graph.v5","type":"string"})");
  // An optional record is either the referenced definition or null. The default sits beside
  // "anyOf", outside the object that holds the reference.
  EXPECT_EQ(json_write_compact(at(props, "relax_metadata")),
            R"({"anyOf":[{"$ref":"#/definitions/RelaxMetadata"},{"type":"null"}],"default":null})");
  const auto& defs_v = at(s, "definitions");
  // This member is not nullable but has a default, so the reference is wrapped in a one-element
  // "allOf" to keep the two apart.
  EXPECT_EQ(json_write_compact(at(at(at(defs_v, "RelaxMetadata"), "properties"), "overlap_metric")),
            R"({"allOf":[{"$ref":"#/definitions/RelaxOverlapMetric"}],)"
            R"("default":"vdw_overlap_pairs_excluding_1_2_and_1_3"})");
  // An optional scalar takes null through its type list, without "anyOf".
  EXPECT_EQ(json_write_compact(at(at(at(defs_v, "BuildPlan"), "properties"), "arm_count")),
            R"({"default":null,"format":"uint","minimum":0.0,"type":["integer","null"]})");
  // The fixed array length appears as equal minItems and maxItems. The reader enforces it too: an
  // array of one value is refused.
  EXPECT_EQ(
      json_write_compact(at(at(at(defs_v, "ConformerEdge"), "properties"), "torsion_window_deg")),
      R"({"default":null,"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,)"
      R"("type":["array","null"]})");
  // The second branch accepts any string, which matches the reader's habit of keeping unknown
  // texts.
  EXPECT_EQ(json_write_compact(at(defs_v, "RelaxMode")),
            R"({"anyOf":[{"$ref":"#/definitions/KnownRelaxMode"},{"type":"string"}]})");
  // Enumeration values are not sorted, unlike the keys and the "required" lists.
  EXPECT_EQ(
      json_write_compact(at(defs_v, "KnownConformerTorsionMode")),
      R"({"enum":["trans","cis","gauche_plus","gauche_minus","fixed_deg","sample_window"],"type":"string"})");
  EXPECT_EQ(json_write_compact(at(at(defs_v, "ResiduePort"), "required")),
            R"(["leaving_atoms","name"])");
  // Nullable and missing from the required list above, yet it carries no default, unlike
  // arm_count.
  EXPECT_EQ(json_write_compact(at(at(at(defs_v, "ResiduePort"), "properties"), "attach_atom")),
            R"({"type":["string","null"]})");
  EXPECT_EQ(
      json_write_compact(at(at(defs_v, "AppliedCap"), "required")),
      R"(["application_source","cap","cap_node_id","cap_resid","junction","node_id","port_name","resid"])");
}
}  // namespace graph_schema_test
