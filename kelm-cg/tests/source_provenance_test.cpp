/*
 * Checks the provenance JSON that records how source atoms and residues were read and mapped to
 * beads. The first test compares the whole document for a small plain request, fixing member
 * names, order and null placeholders. The second varies the request to show how polymer settings
 * decide residue roles and the terminal_aware flag, and how declared selections change the
 * reported policy. Requests pass through cg_read_request first, so the provenance code gets the
 * same validated form in each case.
 */
#include "kelm/cg/source/provenance.hpp"

#include <gtest/gtest.h>

#include "kelm/cg/records/request.hpp"

namespace source_provenance_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
using kelm::structure::StructureAtom;

namespace {

// The extra text is spliced in just before the closing brace, so it has to begin with a comma or
// be empty.
JsonValue request(std::string_view extra) {
  std::string text =
      R"({"schema_version":"kelm-cg.agent.v1","name":"m")" + std::string(extra) + "}";
  auto r = cg_read_request(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

// Collects the role of each residue in document order, so a whole chain can be compared with one
// list.
std::vector<std::string> roles(const JsonValue& prov) {
  std::vector<std::string> out;
  for (const auto& r : std::get<kelm::common::JsonArray>(
           prov.find("residue_interpretation")->find("residues")->storage()))
    out.push_back(std::get<std::string>(r.find("role")->storage()));
  return out;
}

}  // namespace

TEST(SourceProvenance, DocumentForPlainRequest) {
  std::vector<StructureAtom> atoms(3);
  // The padding around C1 is deliberate: the expected document shows the trimmed name.
  atoms[0].name = " C1 ";
  atoms[1].name = "C2";
  atoms[2].name = "O";
  std::vector<SourceResidue> residues{{"MOL", {0, 1}, U'A', 1}, {"CAP", {2}, U'B', -2}};
  SourceHandoff paths{"in.pdb", std::nullopt, std::string("t.xtc"), std::nullopt, std::nullopt};
  // Atom 2 is missing from the atom-to-bead pairs. The selected atoms are therefore 0 and 1, taken
  // from the mapping, while the residue count stays 2, taken from the residue list.
  auto prov = cg_source_provenance(
      request(R"(,"chemistry_hints":[{"kind":"smiles","scope":"molecule","value":"CCO"}])"), paths,
      residues, atoms, {}, {{0, 0}, {1, 0}}, "auto");
  // Members come out sorted by name, and settings that were not given appear as null instead of
  // being left out. Readers can rely on the member being there.
  EXPECT_EQ(
      compact(prov),
      R"({"aa_atom_to_cg_bead":[{"aa_atom_index":0,"cg_bead_index":0},{"aa_atom_index":1,"cg_bead_index":0}],)"
      R"("chemistry_hints":[{"kind":"smiles","path":null,"scope":"molecule","value":"CCO"}],"chemistry_policy":null,)"
      R"("mapping_mode":"auto","residue_interpretation":{"end_group_policy":"preserve","polymer_enabled":false,)"
      R"("repeat_unit_hint":null,"repeat_unit_interpretation":"structure input is treated as standalone residue/molecule mapping",)"
      R"("residue_count":2,"residue_name_counts":{"CAP":1,"MOL":1},"residues":[{"atom_count":2,"atom_indices":[0,1],)"
      R"("atom_names":["C1","C2"],"chain":"A","resid":1,"residue_index":0,"resname":"MOL","role":"standalone"},)"
      R"({"atom_count":1,"atom_indices":[2],"atom_names":["O"],"chain":"B","resid":-2,"residue_index":1,"resname":"CAP",)"
      R"("role":"standalone"}],"role_mode":"infer","terminal_aware":false},"residue_to_bead_map":[],)"
      R"("selection":{"default_scope":"all atoms and residues in resolved source coordinates",)"
      R"("policy":"default_all_source_coordinate_atoms_and_residues","selected_atom_count":2,"selected_atom_indices":[0,1],)"
      R"("selected_residue_count":2,"selection":null,"target_selection":null},"source_coordinates":"in.pdb",)"
      R"("source_topology":null,"source_trajectory":"t.xtc"})");
}

TEST(SourceProvenance, PolymerFlagRolesAndPolicies) {
  std::vector<StructureAtom> atoms(3);
  std::vector<SourceResidue> three{
      {"MOL", {0}, U'A', 1}, {"MOL", {1}, U'A', 2}, {"CAP", {2}, U'A', 3}};
  SourceHandoff paths{"in.pdb", {}, {}, {}, {}};
  struct Case {
    const char* extra;
    std::size_t residues;
    std::vector<std::string> roles;
    bool terminal_aware;
  };
  // The first two cases show that the polymer_residue_graph strategy turns polymer handling on
  // even against enabled false, and that its spelling is case-sensitive. The next two show that
  // terminal_aware is false as soon as either mapping or polymer says false, without changing the
  // roles. The fourth also gives a lone residue the role head, not tail. In the last,
  // terminal_aware stays false because polymer handling is off.
  const Case cases[] = {
      {R"(,"mapping":{"mode":"auto","strategy":"polymer_residue_graph"},"polymer":{"enabled":false})",
       3,
       {"head", "middle", "tail"},
       true},
      {R"(,"mapping":{"mode":"auto","strategy":"Polymer_Residue_Graph"})",
       3,
       {"standalone", "standalone", "standalone"},
       false},
      {R"(,"mapping":{"mode":"auto","terminal_aware":false},"polymer":{"enabled":true})",
       2,
       {"head", "tail"},
       false},
      {R"(,"mapping":{"mode":"auto","terminal_aware":true},"polymer":{"enabled":true,"terminal_aware":false})",
       1,
       {"head"},
       false},
      {R"(,"polymer":{"enabled":false,"terminal_aware":true})", 1, {"standalone"}, false},
  };
  for (const auto& c : cases) {
    // Takes the first c.residues entries, so in the two-residue case the second MOL becomes the
    // tail.
    std::vector<SourceResidue> rs(three.begin(),
                                  three.begin() + static_cast<std::ptrdiff_t>(c.residues));
    auto prov = cg_source_provenance(request(c.extra), paths, rs, atoms, {}, {}, "ndx");
    EXPECT_EQ(roles(prov), c.roles) << c.extra;
    EXPECT_EQ(*prov.find("residue_interpretation")->find("terminal_aware"),
              JsonValue(c.terminal_aware))
        << c.extra;
    // An empty mapping is written as an empty array and a zero count, not as null.
    EXPECT_EQ(compact(*prov.find("aa_atom_to_cg_bead")), "[]");
    EXPECT_EQ(*prov.find("selection")->find("selected_atom_count"), JsonValue(std::uint64_t{0}));
  }
  // A target selection alone is enough to change the policy text, even though "selection" itself
  // stays null.
  auto declared = cg_source_provenance(
      request(
          R"(,"source":{"kind":"structure","target_selection":"name CA"},"chemistry_policy":{"on_conflict":"error"})"),
      paths, three, atoms, {}, {}, "template");
  EXPECT_EQ(compact(*declared.find("chemistry_policy")),
            R"({"hint_mode":null,"on_conflict":"error"})");
  // Counts are ordered by residue name, so CAP precedes MOL although it comes last in the chain.
  EXPECT_EQ(compact(*declared.find("residue_interpretation")->find("residue_name_counts")),
            R"({"CAP":1,"MOL":2})");
  const auto* sel = declared.find("selection");
  // Compares just the first 46 characters, which leaves the rest of the sentence free to change.
  EXPECT_EQ(std::get<std::string>(sel->find("policy")->storage()).substr(0, 46),
            "source.selection/source.target_selection decla");
  EXPECT_TRUE(sel->find("selection")->is_null());
  EXPECT_EQ(*sel->find("target_selection"), JsonValue("name CA"));
  // Having a source block is not enough: without a selection in it, the default policy is still
  // reported.
  auto bare_source = cg_source_provenance(request(R"(,"source":{"kind":"structure"})"), paths,
                                          three, atoms, {}, {}, "auto");
  EXPECT_EQ(*bare_source.find("selection")->find("policy"),
            JsonValue("default_all_source_coordinate_atoms_and_residues"));
}
}  // namespace source_provenance_test
