/*
 * Checks how a source label is chosen from request JSON, that schema text is returned for exact
 * lower-case kinds, and that a cloned bonded topology is independent of its source.
 */
#include "kelm/cg/agent/utilities.hpp"

#include <gtest/gtest.h>

#include "kelm/common/json_read.hpp"

namespace agent_utilities_test {

using namespace kelm::cg;

namespace {
std::string label(std::string_view json) {
  return cg_agent_source_kind_label(*kelm::common::json_parse(json));
}
}  // namespace

TEST(AgentUtilities, SourceKindLabel) {
  EXPECT_EQ(label(R"({"source":{"kind":"pdb"},"smiles":"CCO"})"), "pdb");
  EXPECT_EQ(label(R"({"trajectory_source":{},"mapping":{"mode":"ndx"}})"),
            "trajectory_ndx_reference");
  // The mode match is case-sensitive: NDX does not count as ndx, so the label falls through to
  // smiles.
  EXPECT_EQ(label(R"({"trajectory_source":{},"mapping":{"mode":"NDX"},"smiles":"C"})"), "smiles");
  EXPECT_EQ(label(R"({"repeat_smiles":"CC","smiles":"C"})"), "repeat_smiles");
  // A key holding null counts as absent.
  EXPECT_EQ(label(R"({"smiles":null})"), "unknown");
}

TEST(AgentUtilities, SchemaDocumentsAndClone) {
  for (const char* kind : {"request", "result", "event"}) {
    auto text = cg_agent_schema_document(kind);
    ASSERT_TRUE(text) << kind;
    EXPECT_NE(text->find("\"$schema\": \"http://json-schema.org/draft-07/schema#\""),
              std::string::npos);
  }
  for (const char* kind : {"Request", "results"})
    EXPECT_EQ(cg_agent_schema_document(kind).error(),
              std::string("unknown kelm-cg schema kind: ") + kind);
  auto groups = kelm::cg::cg_bonded_groups_from_bonds(4, {{0, 1}, {1, 2}, {2, 3}});
  auto copy = clone_cg_bonded_topology(groups);
  EXPECT_EQ(copy, groups);
  // Editing the copy's name must leave groups as it was, so the clone may not share its group
  // storage.
  copy.bond_groups[0].name = "edited";
  EXPECT_NE(groups.bond_groups[0].name, "edited");
}
}  // namespace agent_utilities_test
