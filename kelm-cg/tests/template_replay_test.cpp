/*
 * Replays stored mapping templates on a PDB source and checks the beads, links, summary and errors
 * that result. Helpers build a three-residue chain and a template with beads for head, middle and
 * tail; Fixture writes both to a temporary directory and calls cg_replay_mapping_template with a
 * request naming them. The tests cover the strict graph policy, the looser assignment_only policy,
 * rejected templates and chains without a middle residue. Two of them close the loop by replaying
 * a template that the program itself produced.
 */
#include "kelm/cg/source/template_replay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelm/common/json_read.hpp"
#include "sylo/testing/support.hpp"
#include "kelm/cg/source/mapping_rows.hpp"
#include "kelm/structure/dispatch.hpp"

namespace template_replay_test {

using namespace kelm::cg;
using kelm::common::json_write_compact;
using kelm::common::JsonValue;

namespace {

JsonValue json(std::string_view text) {
  auto v = kelm::common::json_parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue{};
}

// Three residues of four atoms (C1 O1 | C2 C3), C1-O1, C1-C2, C2-C3 inside
// each residue and C3-C1 to the next, written with CONECT records.
std::string three_residue_pdb(const std::string& extra_atom = "") {
  std::string out;
  const char* names[] = {"C1", "O1", "C2", "C3"};
  const char* elements[] = {"C", "O", "C", "C"};
  int serial = 0;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) {
      ++serial;
      // PDB fields are found by column, so the widths must stay as they are. x is 1.5 times the
      // serial, which gives the first two atoms 1.5 and 3.0 and their bead a centre at 2.25.
      out += fmt::format(
          "HETATM{:>5} {:<4} UNK A{:>4}    {:>8.3f}{:>8.3f}{:>8.3f}  1.00  0.00          {:>2}\n",
          serial, std::string(" ") + names[k], r + 1, 1.5 * serial, 0.3 * k, 0.0, elements[k]);
    }
  // The extra atom goes in after the regular ones, so their serials, and the CONECT records that
  // use them, stay valid.
  if (!extra_atom.empty()) out += extra_atom;
  for (int r = 0; r < 3; ++r) {
    // Serial of the residue's first atom: 1, 5 and 9. The link from b + 3 to b + 4 reaches the
    // next residue's C1 and is left out for the last residue.
    const int b = 4 * r + 1;
    out += fmt::format("CONECT{:>5}{:>5}{:>5}\n", b, b + 1, b + 2);
    out += fmt::format("CONECT{:>5}{:>5}\n", b + 2, b + 3);
    if (r < 2) out += fmt::format("CONECT{:>5}{:>5}\n", b + 3, b + 4);
  }
  return out + "END\n";
}

// Apart from describing two valid beads, this holds values a reader must tolerate: a number among
// the features, a numeric bead_type, a bond given twice in opposite directions, malformed bond
// entries and a formal charge written as 1.0. The strict test shows what becomes of them.
const char* kGoodBeads = R"([
  {"name": "A", "bead_type": "SN4a", "atom_names": ["C1", "O1"], "elements": ["C", "O"], "local_bonds": [["O1", "C1"]],
   "connected": true, "features": ["acceptor", 3], "formal_charge": -1},
  {"name": "B", "bead_type": 5, "atom_names": ["C2", "C3"], "elements": ["C", "C"], "local_bonds": [["C2", "C3"], ["C3", "C2"], ["C2"], "x"],
   "connected": true, "formal_charge": 1.0}])";

// Passing "null" for middle writes a JSON null in place of the role object. Doubled braces are
// literal ones for fmt; the middle object is inserted as an argument and so uses single braces.
std::string template_text(const std::string& head, const std::string& middle,
                          const std::string& tail,
                          const std::string& version = "kelm-cg.mapping_template.v1") {
  return fmt::format(
      R"({{"schema_version": "{}", "name": "t", "residue_role_templates": {{"head": {{"role": "head",
        "beads": {}}}, "middle": {}, "tail": {{"beads": {}}}}}}})",
      version, head, middle == "null" ? "null" : R"({"beads": )" + middle + "}", tail);
}

struct Fixture {
  // Owns the directory holding both files, so the paths are valid as long as the Fixture lives.
  // Results that outlive it must not reopen them.
  sylo::testing::TempDir dir{"kelm_replay"};
  std::string pdb, tmpl;
  Fixture(const std::string& template_doc, const std::string& pdb_text = three_residue_pdb()) {
    pdb = dir.file("src.pdb", pdb_text);
    tmpl = dir.file("t.json", template_doc);
  }
  // The extra text lands inside the mapping object after the template path, so it has to start
  // with a comma. No policy is given by default, which leaves strict_graph in force.
  std::expected<CgMappingResult, std::string> replay(const std::string& mapping_extra = "") const {
    const JsonValue req = json(
        fmt::format(R"({{"name": "x", "mapping": {{"mode": "template", "template": "{}"{}}}}})",
                    tmpl, mapping_extra));
    return cg_replay_mapping_template(req, SourceHandoff{pdb, {}, {}, {}, {}});
  }
};

}  // namespace

// The default policy checks elements, local bonds and connectivity against the source before
// accepting a bead. All three residues match here, so the result can be compared in full, from
// bead atoms to the match report.
TEST(TemplateReplay, StrictGraphReplaysEveryRole) {
  Fixture f(template_text(kGoodBeads, kGoodBeads, kGoodBeads));
  auto r = f.replay();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mapping.bead_names, (std::vector<std::string>{"A", "B", "A", "B", "A", "B"}));
  EXPECT_EQ(r->mapping.bead_atoms, (std::vector<std::vector<std::uint64_t>>{
                                       {0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}}));
  // Each residue links A to B, and B links to the next A, because the bond C3-C1 crosses there:
  // three links inside residues and two between them.
  EXPECT_EQ(r->mapping.connections, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                        {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
  // The charge 1.0 is not an integer in the JSON, so bead B gets 0, while -1 is taken as written.
  EXPECT_EQ(r->mapping.bead_charges, (std::vector<std::int32_t>{-1, 0, -1, 0, -1, 0}));
  // The number 3 in the features list is dropped and the string kept.
  EXPECT_EQ(r->mapping.bead_features[0], (std::vector<std::string>{"acceptor"}));
  // A bead_type that is not a string falls back to the bead's name.
  EXPECT_EQ(r->beads[1].bead_type, "B");
  EXPECT_EQ(r->beads[0].bead_type, "SN4a");
  EXPECT_EQ(r->beads[5].resid, 3);
  EXPECT_FLOAT_EQ(r->beads[0].coord[0], 2.25f);
  // The topology is optional, so it must be present before the next line reads its groups.
  ASSERT_TRUE(r->bonded_topology);
  EXPECT_EQ(r->bonded_topology->bond_groups.front().name, "bond.head.H_A__H_B");
  EXPECT_EQ(r->mapped_residue_count, 3u);
  EXPECT_EQ(r->aa_atom_count, 12u);
  EXPECT_TRUE(r->warnings.empty());
  const JsonValue& report = *r->mapping_template.find("template_match_report");
  // Keys are sorted for the comparison, so it does not depend on the order in which the report was
  // filled.
  EXPECT_EQ(
      json_write_compact(report, {.sort_keys = true}),
      R"({"extra_atoms":[],"matched_residues":3,"missing_atoms":[],"residue_count":3,"status":"ok",)"
      R"("template":")" +
          f.tmpl + R"(","template_policy":"strict_graph","unmapped_atoms":0})");
  const JsonValue& s = r->mapping_summary;
  EXPECT_EQ(json_write_compact(*s.find("bond_count")), "5");
  EXPECT_EQ(json_write_compact(*s.find("template_connection_source")), "\"source_geometry\"");
  EXPECT_EQ(json_write_compact(*s.find("source_bond_source")), "\"coordinates_connectivity\"");
  // The connection source is recorded in several places of the summary, and they have to agree.
  EXPECT_EQ(json_write_compact(*s.find("bonded_parameter_classing")->find("connection_source")),
            "\"source_geometry\"");
  EXPECT_EQ(json_write_compact(*s.find("bonded_classing_summary")->find("connection_source")),
            "\"source_geometry\"");
  EXPECT_EQ(
      json_write_compact(*s.find("residue_bead_counts")),
      R"([{"bead_count":2,"chain":"A","resid":1,"residue_index":0,"resname":"UNK","role":"head"},)"
      R"({"bead_count":2,"chain":"A","resid":2,"residue_index":1,"resname":"UNK","role":"middle"},)"
      R"({"bead_count":2,"chain":"A","resid":3,"residue_index":2,"resname":"UNK","role":"tail"}])");

  // the returned document replays again; its old report is replaced
  Fixture again(json_write_compact(r->mapping_template));
  auto second = again.replay();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->mapping.bead_atoms, r->mapping.bead_atoms);
  EXPECT_EQ(
      json_write_compact(*second->mapping_template.find("template_match_report")->find("template")),
      "\"" + again.tmpl + "\"");
}

// With assignment_only the template decides which atoms go to which bead, and the graph is not
// compared. Bead links then follow the order of beads in each role, and a warning records that the
// checks were skipped.
TEST(TemplateReplay, AssignmentOnlyUsesRoleOrder) {
  // The elements and the X-Y bond contradict the source, and C1 and C3 are not bonded to each
  // other, so strict_graph would reject this. The empty bead B checks that a bead without atoms
  // keeps its place.
  const std::string wrong = R"([{"name": "A", "atom_names": ["C1", "C3"], "elements": ["N", "N"],
        "local_bonds": [["X", "Y"]], "connected": true}, {"name": "B", "atom_names": []}, {"name": "C", "atom_names": ["O1", "C2"]}])";
  Fixture f(template_text(wrong, wrong, wrong));
  auto r = f.replay(R"(, "template_policy": "assignment_only")");
  ASSERT_TRUE(r) << r.error();
  // Three residues with A-B and B-C give six links, and two more join each C to the next A.
  EXPECT_EQ(r->mapping.connections.size(), 8u);  // two links per residue, two across
  EXPECT_EQ(r->mapping.connections[1], (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  // The bead without atoms is placed at the origin, the centroid of an empty group.
  EXPECT_EQ(r->beads[1].coord, (std::array<float, 3>{0, 0, 0}));
  // the source-geometry count differs: bonds also join A and C, and A to the next A
  EXPECT_EQ(json_write_compact(*r->mapping_summary.find("bond_count")), "13");
  EXPECT_EQ(json_write_compact(*r->mapping_summary.find("template_connection_source")),
            "\"template_role_order\"");
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(json_write_compact(*r->warnings[0].find("code")),
            "\"kelm_cg.template_assignment_only\"");
  EXPECT_EQ(json_write_compact(
                *r->mapping_template.find("template_match_report")->find("template_policy")),
            "\"assignment_only\"");
}

// Each row breaks one thing in a template or source and expects the exact message. Replay stops
// with an error and gives no partial mapping.
TEST(TemplateReplay, Failures) {
  const std::string good = kGoodBeads;
  auto bead = [](const std::string& fields) { return "[" + fields + "]"; };
  struct Row {
    std::string head, middle;
    std::string pdb;
    std::string message;
  };
  // A second C1 in residue 2. It stands after residue 3 in the file but is still grouped with its
  // own residue, so the name matches twice.
  const std::string dup_ca =
      "HETATM   99  C1  UNK A   2       0.000   0.000   0.000  1.00  0.00           C\n";
  // An empty pdb field means the standard chain, and the tail is good in each row. Template names
  // are not trimmed, so " C1" finds nothing although the source name is padded in the file. Local
  // bonds must match in both directions: C1-C2 fails when C2 is outside the bead, and C1-O1 alone
  // fails when C2 is inside and its bond is not listed. In the last row the non-string entry is
  // reported, not the unknown atom after it.
  const Row rows[] = {
      {bead(R"({"name": "A", "atom_names": [" C1"]})"), good, "",
       "mapping template missing atom  C1 in residue UNK 1"},
      {good, good, three_residue_pdb(dup_ca),
       "mapping template atom C1 matched multiple atoms in residue UNK 2"},
      {bead(R"({"name": "A", "atom_names": ["C1", "O1"], "elements": ["C", "N"]})"), good, "",
       R"(mapping template bead A element mismatch in residue UNK 1: expected ["C", "N"], got ["C", "O"])"},
      {bead(R"({"name": "A", "atom_names": ["C1"], "local_bonds": [["C1", "C2"]]})"), good, "",
       "mapping template bead A local bond mismatch in residue UNK 1"},
      {bead(R"({"name": "A", "atom_names": ["C1", "O1", "C2"], "local_bonds": [["C1", "O1"]]})"),
       good, "", "mapping template bead A local bond mismatch in residue UNK 1"},
      {bead(R"({"name": "A", "atom_names": ["O1", "C3"], "connected": true})"), good, "",
       "mapping template bead A is disconnected in residue UNK 1"},
      {good, "null", "", "mapping template is missing residue_role_templates.middle.beads"},
      {bead(R"({"atom_names": ["C1"]})"), good, "", "mapping template bead requires name"},
      {bead(R"({"name": "A", "atom_names": "C1"})"), good, "",
       "mapping template bead A requires atom_names"},
      {bead(R"({"name": "A", "atom_names": ["C1", 7, "Nope"]})"), good, "",
       "mapping template atom_names entries must be strings"},
  };
  // A fresh Fixture per row keeps one case's files from reaching the next.
  for (const auto& row : rows) {
    Fixture f(template_text(row.head, row.middle, good),
              row.pdb.empty() ? three_residue_pdb() : row.pdb);
    auto r = f.replay();
    ASSERT_FALSE(r) << row.message;
    EXPECT_EQ(r.error(), row.message);
  }
  // graph checks that pass: numbers-only elements, connected false, empty atom list
  Fixture lenient(template_text(
      bead(R"({"name": "A", "atom_names": ["O1", "C3"], "elements": [1, 2], "connected": false},
                                           {"name": "E", "atom_names": [], "connected": true})"),
      good, good));
  // A list without strings makes no demand on the elements, connected false does not reject the
  // unbonded pair O1 and C3, and an empty bead passes even with connected true.
  EXPECT_TRUE(lenient.replay());

  Fixture v2(template_text(good, good, good, "kelm-cg.mapping_template.v2"));
  EXPECT_EQ(v2.replay().error(),
            "mapping template " + v2.tmpl + " must use schema_version kelm-cg.mapping_template.v1");
  // The version is compared exactly; one trailing space is enough to reject it.
  Fixture v1sp(template_text(good, good, good, "kelm-cg.mapping_template.v1 "));
  EXPECT_FALSE(v1sp.replay());
  Fixture broken("{\"schema_version\": ");
  EXPECT_TRUE(broken.replay().error().starts_with("failed to parse mapping template " +
                                                  broken.tmpl + ": "));
  Fixture ok(template_text(good, good, good));
  // The source file is valid here, so the missing template path is the one thing left to fail.
  EXPECT_EQ(cg_replay_mapping_template(json(R"({"mapping": {"mode": "template"}})"),
                                       {ok.pdb, {}, {}, {}, {}})
                .error(),
            "mapping.mode=template requires mapping.template");
  EXPECT_TRUE(cg_replay_mapping_template(
                  json(R"({"mapping": {"template": ")" + ok.dir.file("none.json") + R"("}})"),
                  {ok.pdb, {}, {}, {}, {}})
                  .error()
                  .starts_with("failed to read mapping template "));
  EXPECT_TRUE(cg_replay_mapping_template(json(R"({"mapping": {"template": ")" + ok.tmpl + R"("}})"),
                                         {ok.dir.file("none.pdb"), {}, {}, {}, {}})
                  .error()
                  .starts_with("failed to read source coordinates: "));
  // The classing mode is case-sensitive, and a wrong value stops the replay even though template
  // and source both match.
  EXPECT_EQ(ok.replay(R"(, "bonded_classing": {"mode": "Auto"})").error(),
            "mapping.bonded_classing.mode must be auto, explicit, or patch, got 'Auto'");
}

// A chain of two has a head and a tail and no middle, so a null middle role is harmless here,
// whereas the same template fails with three residues.
TEST(TemplateReplay, TwoResiduesNeverReadMiddle) {
  std::string two = three_residue_pdb();
  // Serial 9 is the first atom of the third residue, so this keeps eight atoms. It also cuts off
  // the END line and the CONECT records, which are written again below for the shorter chain.
  two = two.substr(0, two.find("HETATM    9"));
  two +=
      "CONECT    1    2    3\nCONECT    3    4\nCONECT    4    5\nCONECT    5    6    7\nCONECT    "
      "7    8\nEND\n";
  Fixture f(template_text(kGoodBeads, "null", kGoodBeads), two);
  auto r = f.replay();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->beads.size(), 4u);
  // The three bonds differ in roles, so none of them share a class.
  EXPECT_EQ(r->bonded_topology->bond_groups.size(), 3u);  // head, head-tail, tail
}

// The role templates the automatic mapper writes (one per role, from the
// first, a middle and the last residue) replay to the beads they describe.
TEST(TemplateReplay, GeneratedTemplateReplaysToTheSameBeads) {
  sylo::testing::TempDir dir;
  const std::string pdb = dir.file("src.pdb", three_residue_pdb());
  auto s = kelm::structure::structure_read_file(pdb);
  ASSERT_TRUE(s) << s.error().to_string();
  const auto residues = group_source_residues(s->atoms);
  ASSERT_EQ(residues.size(), 3u);
  // The beads are stored in one flat list, and residue_beads holds each residue's indices into it,
  // the form cg_residue_role_template expects.
  std::vector<SourceBead> beads;
  std::vector<std::vector<std::uint64_t>> residue_beads;
  for (const auto& r : residues) {
    auto& mine = residue_beads.emplace_back();
    for (int half = 0; half < 2; ++half) {
      SourceBead b;
      // Has to equal the position the bead will take in the vector, so it is set before the push.
      b.index = beads.size();
      b.name = half ? "SC1" : "BB";
      b.bead_type = half ? "TC3" : "SN4a";
      b.features = {half ? "alkyl" : "ether"};
      b.formal_charge = half ? 0 : -1;
      // The first half takes atoms 0 and 1 of the residue (C1, O1), the second takes 2 and 3 (C2,
      // C3); both pairs are bonded, so the strict connectivity check can pass.
      b.atom_indices = {r.atom_indices[2 * half], r.atom_indices[2 * half + 1]};
      // Template names are matched without trimming, so they must be stored trimmed or the replay
      // would not find the atoms.
      b.atom_names = trimmed_atom_names(b.atom_indices, s->atoms);
      mine.push_back(b.index);
      beads.push_back(std::move(b));
    }
  }
  // Writes the template for one role from the beads of residue r, which stands as the example for
  // that role.
  auto role = [&](const char* name, std::size_t r) {
    return json_write_compact(
        cg_residue_role_template(name, "UNK", residue_beads[r], beads, s->atoms, s->bonds));
  };
  const std::string doc = fmt::format(
      R"({{"schema_version": "kelm-cg.mapping_template.v1", "generated_by": "kelm-cg.auto", "residue_role_templates": {{"head": {}, "middle": {}, "tail": {}}}}})",
      role("head", 0), role("middle", 1), role("tail", 2));
  Fixture f(doc);
  auto r = f.replay();
  ASSERT_TRUE(r) << r.error();
  // Has to stop the test on a mismatch, since the loop indexes both lists by the same k.
  ASSERT_EQ(r->beads.size(), beads.size());
  for (std::size_t k = 0; k < beads.size(); ++k) {
    EXPECT_EQ(r->beads[k].name, beads[k].name);
    EXPECT_EQ(r->beads[k].bead_type, beads[k].bead_type);
    EXPECT_EQ(r->beads[k].atom_indices, beads[k].atom_indices);
    EXPECT_EQ(r->beads[k].formal_charge, beads[k].formal_charge);
    EXPECT_EQ(r->beads[k].features, beads[k].features);
  }
  // The links are not stored in the template; they are rebuilt from the source and come out as in
  // the strict test.
  EXPECT_EQ(r->mapping.connections, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                        {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
}
}  // namespace template_replay_test
