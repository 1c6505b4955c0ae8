/*
 * Pins the JSON schema text that build_agent_schema_document returns for a document kind, since a
 * change in its form would reach whoever reads the schema. The tests parse the text again and
 * compare definition names, accepted kind words and the compact form of single properties.
 * Comparing compact text also fixes key order and number spelling, such as 0.0 for a minimum. The
 * layout is checked on the raw text, because parsing would lose it.
 */
#include <gtest/gtest.h>

#include "kelm/build/documents.hpp"
#include "kelm/common/json_read.hpp"

namespace schema_test {

namespace {

using namespace kelm::build;
using kelm::common::JsonObject;

std::vector<std::string> definition_names(const std::string& kind) {
  auto text = build_agent_schema_document(kind);
  EXPECT_TRUE(text) << text.error();
  auto v = kelm::common::json_parse(*text);
  EXPECT_TRUE(v);
  std::vector<std::string> out;
  for (const auto& [k, _] : std::get<JsonObject>(v->find("definitions")->storage()))
    out.push_back(k);
  return out;
}

TEST(BuildSchema, DefinitionsOfEachDocument) {
  EXPECT_EQ(definition_names("request"),
            (std::vector<std::string>{"ArtifactRequest", "BlockSpec", "BranchChild", "BranchNode",
                                      "BuildTarget", "CapBinding", "ConformerPolicy",
                                      "EdgeConformerOverride", "GraphTargetEdge", "GraphTargetNode",
                                      "PortCapOverride", "Realization", "RelaxSpec", "SourceRef",
                                      "StereoSpec", "TerminiPolicy", "ValidationSpec"}));
  EXPECT_EQ(definition_names("source_bundle"),
            (std::vector<std::string>{"CapBinding", "ExposedPortSpec", "JunctionEntry",
                                      "JunctionSelector", "MotifEdgeEntry", "MotifEntry",
                                      "MotifNodeEntry", "SequenceTokenSupport", "SourceArtifacts",
                                      "SourceCapabilities", "TrainingContext", "UnitEntry"}));
  // Only the number of definitions is held here, so adding or removing a type in this document
  // means changing the count.
  EXPECT_EQ(definition_names("topology_graph").size(), 41u);
}

TEST(BuildSchema, KindWords) {
  // "source" is a second word for source_bundle. The line after it asks for one kind twice, so the
  // text must not vary between calls.
  EXPECT_EQ(build_agent_schema_document("source"), build_agent_schema_document("source_bundle"));
  EXPECT_EQ(build_agent_schema_document("request"), build_agent_schema_document("request"));
  // Kind words are matched exactly: other case, a trailing blank and the empty string all get the
  // same error.
  for (std::string_view bad : {"Request", "request ", ""})
    EXPECT_EQ(build_agent_schema_document(bad).error(),
              "invalid config: schema target must be source_bundle, request, result, event, "
              "build_manifest, charge_manifest, or "
              "topology_graph");
}

TEST(BuildSchema, PropertyForms) {
  auto text = build_agent_schema_document("request");
  ASSERT_TRUE(text);
  auto doc = *kelm::common::json_parse(*text);
  // An empty def reads the top-level properties, otherwise those of the named definition. Both
  // names must exist, because the pointers from find are dereferenced at once.
  auto prop = [&](std::string_view def, std::string_view key) {
    const auto* d = def.empty() ? &doc : doc.find("definitions")->find(def);
    return kelm::common::json_write_compact(*d->find("properties")->find(key));
  };
  // A reference that carries a default is wrapped in allOf, since draft-07 ignores keywords placed
  // beside $ref. Without a default, as for source_ref, the bare $ref is enough.
  EXPECT_EQ(
      prop("", "validation"),
      R"({"allOf":[{"$ref":"#/definitions/ValidationSpec"}],"default":{"cache_dir":null,"cache_mode":"off","depth":"deep"}})");
  EXPECT_EQ(prop("", "source_ref"), R"({"$ref":"#/definitions/SourceRef"})");
  // An optional reference needs anyOf with a null branch, while optional plain values further down
  // list "null" in their type.
  EXPECT_EQ(prop("BranchChild", "child"),
            R"({"anyOf":[{"$ref":"#/definitions/BranchNode"},{"type":"null"}],"default":null})");
  EXPECT_EQ(
      prop("BuildTarget", "termini"),
      R"({"allOf":[{"$ref":"#/definitions/TerminiPolicy"}],"default":{"head":"","tail":""}})");
  EXPECT_EQ(prop("BuildTarget", "n_repeat"),
            R"({"default":null,"format":"uint","minimum":0.0,"type":["integer","null"]})");
  EXPECT_EQ(prop("Realization", "seed"),
            R"({"default":null,"format":"uint64","minimum":0.0,"type":["integer","null"]})");
  // A pair becomes an array whose minItems and maxItems are both 2.
  EXPECT_EQ(
      prop("ConformerPolicy", "torsion_window_deg"),
      R"({"default":null,"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,"type":["array","null"]})");
  // Required names come out sorted. A property with a default, such as validation, is not among
  // them.
  EXPECT_EQ(kelm::common::json_write_compact(*doc.find("required")),
            R"(["artifacts","realization","request_id","source_ref","target"])");
  EXPECT_TRUE(text->starts_with(
      "{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n  \"definitions\": {\n"));
  EXPECT_NE(text->back(), '\n');
}

}  // namespace
}  // namespace schema_test
