/*
 * Checks the wording of the cg_error_ message builders, the JSON copy and the catalogue of example
 * requests. The catalogue test takes the longest path: an entry is written as compact text, read
 * back by cg_read_request and handed to cg_agent_normalize_request, whose result must equal what
 * was read. The expected texts and the entry count change together with the builders and the
 * catalogue.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/agent/documents.hpp"
#include "kelm/cg/agent/gate.hpp"
#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/records/request.hpp"

namespace agent_documents_test {

using namespace kelm::cg;
using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

TEST(AgentMessages, DetailsInsertedAsTheyStand) {
  const std::pair<std::string, std::string> cases[] = {
      {cg_error_missing_residue_mapping(""), "missing residue mapping for inserted component "},
      {cg_error_read_molecule_definition("m.json", "No such file or directory"),
       "failed to read molecule definition m.json: No such file or directory"},
      {cg_error_parse_molecule_definition("m.json", "EOF while parsing a value at line 1 column 0"),
       "failed to parse molecule definition m.json: EOF while parsing a value at line 1 column 0"},
      {cg_error_invalid_json_request("expected value at line 1 column 1"),
       "invalid JSON request: expected value at line 1 column 1"},
      {cg_error_lipid_charge_spread("POPG"), "lipid POPG charge_e could not be spread over beads"},
      {cg_error_unwrap_source_coordinates("mismatch: box matrix not invertible"),
       "failed to unwrap source CG coordinates: mismatch: box matrix not invertible"},
      {cg_error_bonded_terms_context("MOL", "a/b.itp"),
       "failed to parse bonded terms for molecule_type 'MOL' from 'a/b.itp'"},
      {cg_error_metric_source_not_object("it's.json"),
       "reference metric source 'it's.json' must be a JSON object or contain a metrics object"},
  };
  // Names go into the texts unescaped: it's.json ends up between single quotes with its own
  // apostrophe left as it is.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(AgentDocuments, CopySharesNothingAndNullsNonFinite) {
  JsonValue v(JsonObject{{"a", JsonValue(JsonArray{JsonValue(std::nan("")), JsonValue(1.5),
                                                   JsonValue(std::uint64_t{3})})},
                         {"b", JsonValue(-HUGE_VAL)}});
  // JSON has no form for NaN or infinity, so the copy puts null in their place, inside the nested
  // array as well as in a direct member; 1.5 and the unsigned 3 come through unchanged.
  JsonValue copy = cg_json_value_copy(v);
  EXPECT_EQ(copy, JsonValue(JsonObject{{"a", JsonValue(JsonArray{JsonValue(nullptr), JsonValue(1.5),
                                                                 JsonValue(std::uint64_t{3})})},
                                       {"b", JsonValue(nullptr)}}));
}

// Each catalogue entry, written as text, reads as a request and passes the
// gate unchanged.
TEST(AgentDocuments, CatalogueEntriesReadAndPassTheGate) {
  const JsonValue catalogue = cg_agent_example_catalogue();
  const auto& entries = std::get<JsonObject>(catalogue.storage());
  // The loop below would pass on an empty catalogue, so the count is asserted first; adding or
  // removing an entry means changing it.
  ASSERT_EQ(entries.size(), 14u);
  for (const auto& [key, entry] : entries) {
    auto request = cg_read_request(kelm::common::json_write_compact(entry));
    ASSERT_TRUE(request) << key << ": " << request.error().message;
    auto gated = cg_agent_normalize_request(*request);
    ASSERT_TRUE(gated) << key << ": " << gated.error();
    EXPECT_EQ(*gated, *request) << key;
  }
  EXPECT_EQ(*catalogue.find("smiles_small_molecule"), cg_agent_example_request());
  EXPECT_EQ(cg_agent_example_catalogue(), catalogue);
}
}  // namespace agent_documents_test
