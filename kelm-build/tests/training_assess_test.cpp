// Grading of training oligomers and the choice of parameter source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/build/expanded_graph.hpp"
#include "kelm/build/training_assess.hpp"
#include "kelm/structure/dispatch.hpp"

namespace training_assess_test {

using namespace kelm::build;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// Gives a test its own directory, deleted with everything in it when the test ends, including on
// an early return from a failed ASSERT.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kelm_build_assess_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const char* name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// Filled by brace lists throughout the tests, so the field order is part of its use.
struct A {
  const char* name;
  const char* element;
  int resid;
  float x, y, z;
};

// Bonds are pairs of 0-based positions in the atom list. The residue name is fixed to UNI to agree
// with the build nodes and the matching force field. An existing file of the same name is
// replaced, which lets the tests reuse t.pdb.
std::string write_pdb(const TempDir& d, const char* file, const std::vector<A>& atoms,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds = {}) {
  kelm::structure::StructureData s;
  for (const auto& a : atoms) {
    BuiltAtom b;
    b.name = a.name;
    b.element = a.element;
    b.resname = "UNI";
    b.resid = a.resid;
    b.coords = {a.x, a.y, a.z};
    s.atoms.push_back(b);
  }
  for (const auto& [i, j] : bonds) s.bonds.push_back({i, j});
  kelm::structure::StructureWriteOptions w;
  // Connection records are written when the caller lists bonds. Without them the assessment works
  // out bonds from distances, and both ways are tested.
  w.write_conect = !bonds.empty();
  const std::string p = (d.path / file).string();
  EXPECT_TRUE(kelm::structure::structure_write_file(s, {p, "", std::nullopt}, w));
  return p;
}

// Three lone carbons 3 Å apart: no bonds, nothing wrong.
std::vector<A> spread() {
  // One atom in each of three residues also meets the minimum chain length, so a case can add a
  // single defect to residue 3 and see its effect alone.
  return {{"C1", "C", 1, 0, 0, 0}, {"C1", "C", 2, 3, 0, 0}, {"C1", "C", 3, 6, 0, 0}};
}

// The first field is the token by which the junction maps refer to this node.
const std::vector<ResidueBuildSpec> kNodes{{"u", "UNI", "UNI"}};

// The residue name is the variable part: UNI covers the training file, any other name leaves its
// residues without a template.
std::string ffxml(const char* residue) {
  return std::string(R"(<ForceField>
 <AtomTypes><Type name="CT" class="CT" element="C" mass="12.01"/><Type name="HC" class="HC" element="H" mass="1.008"/></AtomTypes>
 <Residues><Residue name=")") +
         residue +
         R"("><Atom name="C1" type="CT" charge="0.0"/><Atom name="C2" type="CT" charge="0.0"/></Residue></Residues>
 <NonbondedForce coulomb14scale="0.8333333" lj14scale="0.5"><Atom type="CT" sigma="0.34" epsilon="0.4577"/></NonbondedForce>
</ForceField>)";
}

}  // namespace

TEST(BuildTrainingAssess, GradesAndReasons) {
  TempDir d;
  // Both lists are taken by value, so each case extends its own copy of the base.
  auto with = [](std::vector<A> base, std::vector<A> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  // A carbon with five hydrogens; hydrogens share the carbon, so none is a nonbonded pair.
  std::vector<A> penta{{"C2", "C", 3, 6, 5, 0}};
  const float dirs[5][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}};
  for (const auto& v : dirs)
    penta.push_back({"H", "H", 3, 6 + 1.09f * v[0], 5 + 1.09f * v[1], 1.09f * v[2]});
  struct Case {
    const char* what;
    std::vector<A> atoms;
    const char* quality;
    Strings reasons;
  };
  // Reasons are compared in order: the geometric finding first, then the outcome of the source
  // choice. Cases graded risky still use the training file, so they carry no source reason.
  const Case cases[] = {
      {"clean", spread(), "trusted", {}},
      {"overlap 0.30",
       with(spread(), {{"C2", "C", 3, 6.3f, 0, 0}}),
       "unreliable",
       {"severe_nonbonded_overlap", "no_strong_parameter_source_available"}},
      // H-H: expected length floors at 0.8 Å, so 0.96 Å is ratio 1.2 and 1.048 Å is 1.31.
      {"ratio 1.2",
       with(spread(), {{"H1", "H", 3, 6, 5, 0}, {"H2", "H", 3, 6.96f, 5, 0}}),
       "risky",
       {"stretched_local_bonds"}},
      {"ratio 1.31",
       with(spread(), {{"H1", "H", 3, 6, 5, 0}, {"H2", "H", 3, 7.048f, 5, 0}}),
       "unreliable",
       {"severely_stretched_local_bonds", "no_strong_parameter_source_available"}},
      // A carbon with two arms 130 degrees apart sits between linear and trigonal.
      {"ambiguous",
       with(spread(), {{"C2", "C", 3, 6, 5, 0},
                       {"H1", "H", 3, 7.09f, 5, 0},
                       {"H2", "H", 3, 6 + 1.09f * -0.6428f, 5 + 1.09f * 0.7660f, 0}}),
       "risky",
       {"heuristic_assignment_required"}},
      {"five neighbours",
       with(spread(), penta),
       "unreliable",
       {"impossible_valence_detected", "no_strong_parameter_source_available"}},
  };
  // The trace adds the case label to any failure message, as all cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r =
        build_assess_training_source({write_pdb(d, "t.pdb", c.atoms), {}, {}, {}}, kNodes, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->quality, c.quality);
    EXPECT_EQ(r->reasons, c.reasons);
    // Wrapping the text in std::string compares contents; two char pointers would be compared by
    // address.
    EXPECT_EQ(r->parameter_source,
              c.quality == std::string("unreliable") ? "rejected" : "synthetic_pdb");
  }

  const auto clean =
      build_assess_training_source({write_pdb(d, "t.pdb", spread()), {}, {}, {}}, kNodes, {});
  ASSERT_TRUE(clean);
  // With no bonds there is no ratio to take, so the metric stays empty instead of holding a zero.
  EXPECT_FALSE(clean->metrics.max_local_bond_ratio);
  EXPECT_FLOAT_EQ(*clean->metrics.min_nonbonded_distance_angstrom, 3.0f);
  EXPECT_EQ(clean->metrics.impossible_valence_count, 0u);
  const auto five = build_assess_training_source(
      {write_pdb(d, "t.pdb", with(spread(), penta)), {}, {}, {}}, kNodes, {});
  ASSERT_TRUE(five);
  // The count is per atom: the carbon has five neighbours, while each hydrogen has one and is not
  // counted.
  EXPECT_EQ(five->metrics.impossible_valence_count, 1u);
}

TEST(BuildTrainingAssess, FileBondsAreTakenAsGiven) {
  TempDir d;
  // Bonded C1-C2 at 1.53 Å is listed; C3 sits 0.8 Å from C2 and is not bonded, nor inferred.
  auto atoms = spread();
  atoms.push_back({"C2", "C", 3, 7.53f, 0, 0});
  atoms.push_back({"C3", "C", 3, 7.53f, 0.8f, 0});
  // Positions 2 and 3 are C1 of residue 3 and the added C2. Since the file lists this bond, C2-C3
  // at 0.8 Å counts as a nonbonded contact, not as a short bond.
  const auto r = build_assess_training_source({write_pdb(d, "b.pdb", atoms, {{2, 3}}), {}, {}, {}},
                                              kNodes, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FLOAT_EQ(*r->metrics.min_nonbonded_distance_angstrom, 0.8f);
  ASSERT_TRUE(r->metrics.max_local_bond_ratio);
  EXPECT_EQ(r->quality, "risky");
  // The reason is searched for, so other findings on this geometry do not break the test. At 0.8 Å
  // the contact is tight, whereas the 0.30 Å case above is severe.
  EXPECT_NE(std::find(r->reasons.begin(), r->reasons.end(), "tight_nonbonded_contacts"),
            r->reasons.end());
}

TEST(BuildTrainingAssess, JunctionNamesMustExistInTemplates) {
  TempDir d;
  const auto path = write_pdb(d, "t.pdb", spread());
  // The padded name has to match C1 after trimming; OXT in the second summary occurs in no residue
  // of the training file.
  AppliedJunctionSummary ok{" C1 ", {}, std::nullopt, {}};
  AppliedJunctionSummary missing{"C1", {"OXT"}, std::nullopt, {}};
  const auto good = build_assess_training_source({path, {}, {}, {}}, kNodes, {{"u", ok}});
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->metrics.junction_consistency_ok);
  EXPECT_EQ(good->quality, "trusted");
  const auto bad = build_assess_training_source({path, {}, {}, {}}, kNodes, {{"u", missing}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->metrics.junction_consistency_ok);
  // A junction mismatch alone lowers the grade to risky, so the training file remains the
  // parameter source.
  EXPECT_EQ(bad->quality, "risky");
  EXPECT_EQ(bad->reasons, Strings{"junction_geometry_inconsistent"});
  EXPECT_EQ(bad->parameter_source, "synthetic_pdb");
  // A junction map keyed by a token no node uses checks nothing.
  const auto other = build_assess_training_source({path, {}, {}, {}}, kNodes, {{"v", missing}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->metrics.junction_consistency_ok);
}

TEST(BuildTrainingAssess, FallbackParameterSources) {
  TempDir d;
  auto atoms = spread();
  atoms.push_back({"C2", "C", 3, 6.3f, 0, 0});  // severe overlap: unreliable
  const auto train = write_pdb(d, "t.pdb", atoms);
  const auto junk_top = d.file("src.PRMTOP", "not a topology");
  const auto parm7 = d.file("src.parm7", "not a topology");
  const auto good_xml = d.file("good.xml", ffxml("UNI"));
  const auto bad_xml = d.file("bad.xml", ffxml("ETH"));
  const auto missing = (d.path / "absent.prmtop").string();
  // The training file is unreliable in every run, which forces the search for another source. The
  // grade stays the same, and what changes is the chosen source and the last reasons.
  auto run = [&](std::optional<std::string> top, std::optional<std::string> xml) {
    auto r = build_assess_training_source({train, {}, top, xml}, kNodes, {});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->quality, "unreliable");
    return *r;
  };
  // A topology is preferred over a force field when both are given. It is recognised by its suffix
  // in any letter case, and its text is not parsed at this stage, as the junk content shows.
  auto r = run(junk_top, good_xml);
  EXPECT_EQ(r.parameter_source, "source_topology_ref");
  EXPECT_EQ(r.reasons.back(), "switched_to_source_topology_ref");
  r = run(parm7, good_xml);  // tleap's name for a prmtop
  EXPECT_EQ(r.parameter_source, "source_topology_ref");
  EXPECT_EQ(r.reasons.back(), "switched_to_source_topology_ref");
  // The suffix .top is not accepted as a topology, so the choice moves on to the XML.
  r = run(d.file("src.top", "not a topology"), good_xml);
  EXPECT_EQ(r.parameter_source, "forcefield_ref");
  EXPECT_EQ(r.reasons.back(), "switched_to_forcefield_ref");
  // The suffix fits but the file does not exist, so it does not count as a source.
  r = run(missing, std::nullopt);
  EXPECT_EQ(r.parameter_source, "rejected");
  EXPECT_EQ(r.reasons.back(), "no_strong_parameter_source_available");
  // Unlike the topology, the XML is checked against the training residues. It describes ETH and
  // not UNI, so it is refused, with a general reason followed by the detailed message.
  r = run(std::nullopt, bad_xml);
  EXPECT_EQ(r.parameter_source, "rejected");
  // The size is asserted first because the next lines index into the list.
  ASSERT_EQ(r.reasons.size(), 3u);
  EXPECT_EQ(r.reasons[1], "ffxml_unsupported_feature");
  EXPECT_EQ(r.reasons[2].rfind("ffxml_validation_failed:invalid config: ", 0), 0u) << r.reasons[2];
}

TEST(BuildTrainingAssess, UnreadableTrainingIsAnError) {
  TempDir d;
  const auto absent =
      build_assess_training_source({(d.path / "none.pdb").string(), {}, {}, {}}, kNodes, {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), kelm::build::BuildError::Kind::Io);
  // Two residues are one short of the minimum. This ends in an error and not in a low grade, just
  // like a file that cannot be read.
  const auto two = write_pdb(d, "two.pdb", {{"C1", "C", 1, 0, 0, 0}, {"C1", "C", 2, 3, 0, 0}});
  const auto short_chain = build_assess_training_source({two, {}, {}, {}}, kNodes, {});
  ASSERT_FALSE(short_chain);
  EXPECT_NE(
      short_chain.error().to_string().find("training oligomer must contain at least 3 residues"),
      std::string::npos);
}

TEST(BuildExpandedGraph, CountersStartCleared) {
  ExpandedGraph g;
  // Adding a node directly does not touch the counters; they keep their cleared defaults until
  // some code sets them.
  g.nodes.push_back({"n1", "root", "A", "unit", "A", "AAA", "AAA", "root", std::nullopt,
                     std::nullopt, std::nullopt, 0});
  EXPECT_EQ(g.arm_count, 0u);
  EXPECT_EQ(g.max_branch_depth, 0u);
  EXPECT_FALSE(g.graph_has_cycle);
  // An edge created without values is a single bond, not order 0.
  EXPECT_EQ(ExpandedEdge{}.bond_order, 1u);
}
}  // namespace training_assess_test
