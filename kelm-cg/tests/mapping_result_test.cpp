/*
 * Pins the exact compact JSON text of a source bead and of a residue-role entry, key order
 * included, and the UTF-8 bytes of a chain character.
 */
#include "kelm/cg/source/mapping_result.hpp"

#include <gtest/gtest.h>

namespace mapping_result_test {

using namespace kelm::cg;

TEST(MappingResult, JsonForms) {
  SourceBead b{3,  "SC1", "P1", {"hydroxyl"},       {4, 5}, {"OH", "HO"}, "SER",
               -2, U'B',  -1,   {1.5f, 0.0f, -2.0f}};
  EXPECT_EQ(
      kelm::common::json_write_compact(source_bead_to_json(b)),
      R"({"index":3,"name":"SC1","bead_type":"P1","features":["hydroxyl"],"formal_charge":-1,"resid":-2,)"
      R"("resname":"SER","chain":"B","atom_indices":[4,5],"atom_names":["OH","HO"],"coord":[1.5,0.0,-2.0]})");
  // The bead indices go in as 5, 3, 4 and come out as 3, 4, 5, so the entry sorts them.
  EXPECT_EQ(
      kelm::common::json_write_compact(
          cg_residue_role_entry(1, "middle", 7, "ALA", U'A', {5, 3, 4})),
      R"({"beads":[3,4,5],"chain":"A","resid":7,"residue_index":1,"resname":"ALA","role":"middle"})");
  EXPECT_EQ(cg_chain_text(U'\u00e9'), "\xC3\xA9");
}
}  // namespace mapping_result_test
