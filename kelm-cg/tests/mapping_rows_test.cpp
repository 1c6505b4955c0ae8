/*
 * Checks the helpers that turn residues, beads and atoms into mapping rows, mostly by comparing
 * compact JSON text, so key order counts as much as the values. Configs are written as JSON text
 * and parsed on the spot, and atoms carry just a name and an element. The role checks build on
 * each other: first the polymer switch, then the role by position, then the residue-to-bead map
 * that uses both.
 */
#include "kelm/cg/source/mapping_rows.hpp"

#include <gtest/gtest.h>

#include "kelm/common/json_read.hpp"

namespace mapping_rows_test {

using namespace kelm::cg;
using kelm::common::json_write_compact;
using kelm::common::JsonValue;
using kelm::structure::StructureAtom;

namespace {

// A parse failure is recorded as a test failure and yields a default JsonValue, so the caller runs
// on instead of dereferencing an empty result.
JsonValue json(std::string_view text) {
  auto v = kelm::common::json_parse(text);
  EXPECT_TRUE(v);
  return v ? *v : JsonValue{};
}

StructureAtom named(std::string name, std::string element = "") {
  StructureAtom a;
  a.name = std::move(name);
  a.element = std::move(element);
  return a;
}

// Each entry must hold a string under "role": the result of find is dereferenced unchecked, and
// std::get throws on another type.
std::vector<std::string> roles(const std::vector<JsonValue>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::get<std::string>(e.find("role")->storage()));
  return out;
}

}  // namespace

TEST(MappingRows, PolymerRoleMode) {
  // Either switch is enough: enabled set to true, or the exact strategy text even where enabled is
  // false. The strategy is matched with case and trailing space counted, and a missing or null
  // enabled leaves the mode off.
  const std::pair<std::string_view, bool> rows[] = {
      {R"({"polymer": {"enabled": true}})", true},
      {R"({"polymer": {"enabled": false}, "mapping": {"strategy": "polymer_residue_graph"}})",
       true},
      {R"({"polymer": {}})", false},
      {R"({"mapping": {"strategy": "Polymer_residue_graph"}})", false},
      {R"({"mapping": {"strategy": "polymer_residue_graph "}})", false},
      {R"({"polymer": {"enabled": null, "role_mode": "x"}, "mapping": {"mode": "auto"}})", false},
      {"{}", false},
  };
  for (auto [text, on] : rows) EXPECT_EQ(polymer_role_mode(json(text)), on) << text;
  // The arguments are the mode, the residue's index and the residue count. A lone residue is both
  // first and last, and comes out as head, so the head rule wins over the tail rule.
  EXPECT_EQ(residue_role(true, 0, 1), "head");
  EXPECT_EQ(residue_role(true, 1, 2), "tail");
  EXPECT_EQ(residue_role(true, 1, 3), "middle");
  EXPECT_EQ(residue_role(false, 0, 3), "standalone");
}

TEST(MappingRows, ResidueBeadAndAtomRows) {
  const std::vector<StructureAtom> atoms{named("  CA "), named("CB"), named("N")};
  EXPECT_EQ(trimmed_atom_names({0, 2}, atoms), (std::vector<std::string>{"CA", "N"}));
  const SourceResidue r{"ALA", {0, 1}, U'\u03B2', -5};
  EXPECT_EQ(
      json_write_compact(residue_provenance_row(r, 1, 3, atoms, true)),
      R"({"atom_count":2,"atom_indices":[0,1],"atom_names":["CA","CB"],"chain":"β","resid":-5,)"
      R"("residue_index":1,"resname":"ALA","role":"middle"})");
  // A residue with no beads still gets its row, with a count of 0.
  EXPECT_EQ(
      json_write_compact(residue_bead_count_row(r, 2, 3, 0, false)),
      R"({"bead_count":0,"chain":"β","resid":-5,"residue_index":2,"resname":"ALA","role":"standalone"})");
  SourceBead b;
  b.name = "BB";
  b.atom_indices = {4, 2};
  b.atom_names = {"N", "CA"};
  b.resname = "GLY";
  b.resid = 7;
  b.chain = U'B';
  // Indices stay in the given order 4, 2, because sorting them alone would break their pairing
  // with the names N and CA.
  EXPECT_EQ(
      json_write_compact(ndx_bead_row(b)),
      R"({"atom_indices":[4,2],"atom_names":["N","CA"],"chain":"B","name":"BB","resid":7,"resname":"GLY"})");
  EXPECT_EQ(json_write_compact(atom_bead_row(5, 1)), R"({"aa_atom_index":5,"cg_bead_index":1})");
}

TEST(MappingRows, NdxResidueBeadMap) {
  const std::vector<SourceResidue> four{
      {"A", {0}, U'A', 1}, {"B", {1}, U'A', 2}, {"C", {2}, U'A', 3}, {"D", {3}, U'A', 4}};
  const JsonValue on = json(R"({"polymer": {"enabled": true}})");
  // Residue 0 has no beads and gets no entry, yet the others keep their places among the four: 1
  // and 2 are middle and 3 is tail, with no head at all. The role follows the residue index, not
  // the place in the output.
  auto entries = ndx_residue_bead_map_entries({{}, {1}, {2, 3}, {0}}, four, on);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(roles(entries), (std::vector<std::string>{"middle", "middle", "tail"}));
  EXPECT_EQ(json_write_compact(entries[2]),
            R"({"beads":[0],"chain":"A","resid":4,"residue_index":3,"resname":"D","role":"tail"})");
  EXPECT_EQ(json_write_compact(entries[1].find("beads") ? *entries[1].find("beads") : JsonValue{}),
            "[2,3]");
  const std::vector<SourceResidue> three(four.begin(), four.begin() + 3);
  const std::vector<std::vector<std::uint64_t>> all{{0}, {1}, {2}};
  EXPECT_EQ(roles(ndx_residue_bead_map_entries(
                all, three, json(R"({"mapping": {"strategy": "polymer_residue_graph"}})"))),
            (std::vector<std::string>{"head", "middle", "tail"}));
  EXPECT_EQ(roles(ndx_residue_bead_map_entries(
                all, three, json(R"({"mapping": {"strategy": "POLYMER_RESIDUE_GRAPH"}})"))),
            (std::vector<std::string>{"standalone", "standalone", "standalone"}));
  // The bead lists may be fewer than the residues, two against three here; with no beads in them
  // nothing is written.
  EXPECT_TRUE(ndx_residue_bead_map_entries({{}, {}}, three, on).empty());
}

TEST(MappingRows, RoleTemplateBeadEntries) {
  const std::vector<StructureAtom> atoms{named("C1", "C"), named(" O1", ""), named("N1", "N")};
  std::vector<SourceBead> beads(5);
  beads[0].name = "B0";
  beads[0].bead_type = "SN4a";
  beads[0].atom_indices = {0, 1};
  beads[0].atom_names = {"C1", "O1"};
  beads[0].formal_charge = -1;
  beads[0].features = {"acceptor"};
  beads[1].name = "B1";
  beads[1].atom_indices = {2};
  beads[1].atom_names = {"N1"};
  // Index 7 lies past the five beads and is skipped, so three indices give two entries. The bonds
  // {1, 0} and {0, 1} join the same two atoms and come out once, as C1-O1. Atom 1 has no element
  // set, so its "O" is found from the name.
  auto entries = role_template_bead_entries({0, 7, 1}, &beads, atoms, {{1, 0}, {0, 1}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(
      json_write_compact(JsonValue(entries[0])),
      R"({"atom_names":["C1","O1"],"bead_type":"SN4a","connected":true,"elements":["C","O"],)"
      R"("features":["acceptor"],"formal_charge":-1,"local_bonds":[["C1","O1"]],"name":"B0"})");
  // A one-atom bead counts as connected though it has no bonds, and unset fields are written as
  // empty or zero rather than left out.
  EXPECT_EQ(
      json_write_compact(JsonValue(entries[1])),
      R"({"atom_names":["N1"],"bead_type":"","connected":true,"elements":["N"],"features":[],)"
      R"("formal_charge":0,"local_bonds":[],"name":"B1"})");
  EXPECT_TRUE(role_template_bead_entries({0}, nullptr, atoms, {}).empty());
  EXPECT_TRUE(role_template_bead_entries({}, &beads, atoms, {}).empty());
}

TEST(MappingRows, ListHelpers) {
  const std::vector<StructureAtom> atoms{named(" BB"), named("BB "), named("bb"),
                                         named("SC1", "S")};
  // Atom names are trimmed before the comparison but the template name is not: " BB" and "BB "
  // both match "BB", while a search for " BB" finds nothing. Case counts, so "bb" is left out.
  EXPECT_EQ(atoms_with_template_name(atoms, {0, 1, 2, 3}, "BB"),
            (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(atoms_with_template_name(atoms, {0, 1, 2}, "CA").empty());
  EXPECT_TRUE(atoms_with_template_name(atoms, {0}, " BB").empty());
  // Just the first two members of a list make the pair, so {3, 4, 5} gives 3 and 4; lists of one
  // or none are passed over.
  EXPECT_EQ(member_lists_first_pairs({{3, 4, 5}, {6}, {}}),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 4}}));
  EXPECT_EQ(member_triples_to_lists({{1, 2, 3}}),
            (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}}));
  EXPECT_TRUE(collect_bead_formal_charges({}).empty());
  std::vector<SourceBead> b(2);
  b[1].formal_charge = -2;
  EXPECT_EQ(collect_bead_formal_charges(b), (std::vector<std::int32_t>{0, -2}));
  // The result follows the index order 3, 2. Atom 2 has no element, so its "B" comes from the name
  // "bb", upper-cased.
  EXPECT_EQ(template_atom_elements(atoms, {3, 2}), (std::vector<std::string>{"S", "B"}));
}
}  // namespace mapping_rows_test
