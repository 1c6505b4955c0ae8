/*
 * Checks how bonds are filled in for a source structure. A JSON request and a structure go in; the
 * call adds bonds to the structure, appends notices to the vector passed in, and returns a label
 * for where the bonds came from, or an error text. Bonds already present win over inference, and
 * otherwise the request's policy decides whether atoms are paired by distance.
 */
#include "kelm/cg/source/bonds.hpp"

#include <gtest/gtest.h>

#include "kelm/cg/records/request.hpp"

namespace source_bonds_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
using kelm::structure::StructureAtom;
using kelm::structure::StructureData;

namespace {

StructureAtom atom(std::string name, std::string element, float x = 0, float y = 0, float z = 0) {
  StructureAtom a;
  a.name = std::move(name);
  a.element = std::move(element);
  a.coords = {x, y, z};
  return a;
}

JsonValue request(std::string_view extra) {
  std::string text =
      R"({"schema_version":"kelm-cg.agent.v1","name":"m")" + std::string(extra) + "}";
  auto r = cg_read_request(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

const char* kStructure = R"(,"source":{"kind":"structure"})";

}  // namespace

TEST(SourceBonds, ElementSymbolsAndRadii) {
  // A blank element falls back to the first letter of the name, so 1HB skips the digit and gives
  // H, and a name without letters gives X. A given element is only trimmed.
  EXPECT_EQ(atom_element_symbol(atom("CL1", "")), "C");
  EXPECT_EQ(atom_element_symbol(atom("1HB", "  ")), "H");
  EXPECT_EQ(atom_element_symbol(atom("x", " Cl ")), "Cl");
  EXPECT_EQ(atom_element_symbol(atom("1234", "")), "X");
  EXPECT_EQ(element_covalent_radius("cl"), 1.02f);
  EXPECT_EQ(element_covalent_radius(" c "), 0.76f);
  EXPECT_EQ(element_covalent_radius("CA"), 0.0f);
  EXPECT_EQ(element_covalent_radius("X"), 0.0f);
  EXPECT_EQ(element_covalent_radius(""), 0.0f);
}

TEST(SourceBonds, DistanceCutoffs) {
  struct Row {
    StructureAtom a, b;
    bool bonded;
  };
  // The limit is the sum of the radii plus about 0.45, not a multiple of the sum. For two carbons
  // the sum is 0.76 + 0.76 = 1.52, and 1.96 bonds while 1.98 does not; for carbon and chlorine it
  // is 0.76 + 1.02 = 1.78, and 2.23 bonds while 2.25 does not. There is a lower limit too: atoms
  // 0.1 apart or in the same place stay unbonded.
  const Row rows[] = {
      {atom("C1", "C", 0), atom("C2", "C", 1.96f), true},
      {atom("C1", "C", 0), atom("C2", "C", 1.98f), false},
      {atom("C1", "C", 0), atom("CL", "Cl", 2.23f), true},
      {atom("C1", "C", 0), atom("CL", "Cl", 2.25f), false},
      {atom("C1", "C", 0), atom("CL1", "", 1.96f), true},  // read as carbon
      {atom("O1", "O", 0), atom("H1", "H", 0.1f), false},
      {atom("O1", "O", 0), atom("H1", "H", 0.0f), false},
      {atom("C1", "c", 0), atom("C2", "C", 1.5f), true},
      {atom("C1", "C", 0), atom("CA", "CA", 1.5f), false},  // calcium: no radius
      {atom("C1", "C", 0), atom("CA", "", 1.5f), true},
  };
  for (const auto& r : rows) {
    StructureData s;
    s.atoms = {r.a, r.b};
    std::vector<JsonValue> w;
    auto label = cg_infer_source_bonds(request(kStructure), s, w);
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "inferred_distance");
    EXPECT_EQ(s.bonds.size(), r.bonded ? 1u : 0u)
        << r.a.name << "-" << r.b.name << " " << r.b.coords[0];
  }
}

TEST(SourceBonds, InferredOrderAndNotices) {
  StructureData s;
  // Water with a sodium about 4 away from its nearest neighbour. The lone sodium stays unbonded
  // without making the result ambiguous, so the error policy set below does not apply.
  s.atoms = {atom("O", "O", 0), atom("H1", "H", 0.96f), atom("H2", "H", -0.24f, 0.93f),
             atom("NA", "NA", 5)};
  std::vector<JsonValue> w;
  ASSERT_TRUE(cg_infer_source_bonds(
      request(std::string(kStructure) + R"(,"bonding":{"on_ambiguous":"error"})"), s, w));
  EXPECT_EQ(s.bonds, (std::vector<kelm::structure::BondPair>{{0, 1}, {0, 2}}));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(
      kelm::common::json_write_compact(w[0]),
      R"({"code":"kelm_cg.bonds_inferred_from_coordinates","inferred_bonds":2,)"
      R"("message":"source had no explicit bonds; bonds were inferred from interatomic distances","severity":"warning"})");

  // an unknown atom makes it ambiguous even when the rest bonds
  StructureData u;
  u.atoms = {atom("C1", "C", 0), atom("C2", "C", 1.5f), atom("1234", "", 9)};
  std::vector<JsonValue> w2;
  ASSERT_TRUE(cg_infer_source_bonds(request(kStructure), u, w2));
  const std::string ambiguous =
      R"({"code":"kelm_cg.bond_inference_ambiguous","inferred_bonds":1,"message":"bond inference from coordinates is ambiguous",)";
  EXPECT_EQ(kelm::common::json_write_compact(w2.at(0)),
            ambiguous + R"("severity":"warn","unknown_element_atoms":1})");

  StructureData u2;
  // Only the atoms are copied, because u already holds the inferred bond and would now count as
  // having explicit ones.
  u2.atoms = u.atoms;
  std::vector<JsonValue> w3;
  auto err = cg_infer_source_bonds(
      request(std::string(kStructure) + R"(,"bonding":{"on_ambiguous":"error"})"), u2, w3);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), ambiguous + R"("severity":"error","unknown_element_atoms":1})");
  // Under the error policy the notice is returned as the error text and not added to the vector as
  // well.
  EXPECT_TRUE(w3.empty());

  StructureData u3;
  u3.atoms = u.atoms;
  w3.clear();
  // The policy is compared with its exact case: ERROR does not stop the call, but is copied into
  // severity as given.
  ASSERT_TRUE(cg_infer_source_bonds(
      request(std::string(kStructure) + R"(,"bonding":{"on_ambiguous":"ERROR"})"), u3, w3));
  EXPECT_EQ(kelm::common::json_write_compact(w3.at(0)),
            ambiguous + R"("severity":"ERROR","unknown_element_atoms":1})");

  // one atom: nothing inferred, still the inferred label
  StructureData one;
  one.atoms = {atom("C", "C", 0)};
  std::vector<JsonValue> w4;
  EXPECT_EQ(*cg_infer_source_bonds(request(kStructure), one, w4), "inferred_distance");
  EXPECT_EQ(
      kelm::common::json_write_compact(w4.at(0)),
      R"({"code":"kelm_cg.bond_inference_ambiguous","inferred_bonds":0,"message":"bond inference from coordinates is ambiguous","severity":"warn","unknown_element_atoms":0})");
}

TEST(SourceBonds, PolicyAndExplicitBonds) {
  const std::string off =
      "source structure has no explicit bonds; set bonding.infer_bonds=true to infer bonds from "
      "coordinates";
  auto pair = [] {
    StructureData s;
    s.atoms = {atom("C1", "C", 0), atom("C2", "C", 1.5f)};
    return s;
  };
  struct Row {
    std::string extra;
    std::string want;  // label or error
  };
  // Inference is on by default for the kind structure, in lower case, and off for smiles; an
  // explicit infer_bonds overrides the default both ways.
  const Row rows[] = {
      {std::string(kStructure) + R"(,"bonding":{"infer_bonds":false})", off},
      {R"(,"source":{"kind":"smiles"})", off},
      {"", off},
      {R"(,"source":{"kind":"Structure"})", off},
      {R"(,"source":{"kind":"smiles"},"bonding":{"infer_bonds":true})", "inferred_distance"},
  };
  for (const auto& r : rows) {
    StructureData s = pair();
    std::vector<JsonValue> w;
    auto got = cg_infer_source_bonds(request(r.extra), s, w);
    EXPECT_EQ(got ? *got : got.error(), r.want) << r.extra;
  }
  struct Explicit {
    std::string extra;
    std::string label;
  };
  // With bonds present, the label depends on whether the source names a topology.
  const Explicit explicit_rows[] = {
      {R"(,"source":{"kind":"structure","topology":"t.top"},"bonding":{"infer_bonds":true})",
       "explicit_topology"},
      {R"(,"source":{"kind":"structure"})", "coordinates_connectivity"},
      {"", "coordinates_connectivity"},
  };
  for (const auto& r : explicit_rows) {
    StructureData s = pair();
    // The same pair in both directions stays as it is: explicit bonds are neither deduplicated nor
    // reordered, even with infer_bonds set.
    s.bonds = {{0, 1}, {1, 0}};
    auto before = s;
    std::vector<JsonValue> w;
    EXPECT_EQ(*cg_infer_source_bonds(request(r.extra), s, w), r.label);
    EXPECT_EQ(s, before);
    EXPECT_TRUE(w.empty());
  }
}
}  // namespace source_bonds_test
