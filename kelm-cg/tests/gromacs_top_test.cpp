/*
 * Exercises the GROMACS topology readers in the order the data takes: include lines are expanded
 * into one text, then one named molecule type is parsed from it, either in full or just for its
 * net charge. The fixture test runs both stages on a real topology, while the others use temporary
 * files or inline strings to pin down include limits, section syntax, defaults and exact error
 * messages. Each expansion gets a new include set unless the earlier one failed before use
 * mattered, as its chain tracks the files being expanded.
 */
#include "sylo/testing/support.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/cg/topology/gromacs_top.hpp"

namespace gromacs_top_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

using sylo::testing::fixtures_dir;
using sylo::testing::TempDir;

// Success turns into a text that no expected message equals, so input accepted by mistake fails
// the comparison and doesn't dereference a missing error.
std::string top_error(std::string_view text, std::string_view mol = "M") {
  auto r = read_gromacs_topology_charges(text, mol);
  return r ? std::string("<no error>") : r.error();
}

}  // namespace

// Numbers as `gmx grompp` and `gmx dump` report them for this topology: the
// Protein molecule type of 63 atoms is neutral, and so is the whole system.
TEST(GromacsTopFixture, Ala10WithForceFieldIncludes) {
  const auto top = fixtures_dir() / "peer" / "gromacs_ala10.top";
  // The fixture folder is optional, so its absence skips the test and doesn't fail it.
  if (!fs::exists(top)) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
  auto m = read_gromacs_molecule_topology(top.string(), "Protein");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->atoms.size(), 63u);
  EXPECT_EQ(m->atoms[0].atom_name, "N");
  EXPECT_EQ(m->atoms[0].atom_type, "NL");
  EXPECT_EQ(m->atoms[0].residue_name, "ALA");
  // The first residue is number 2: residue numbers are kept as written in the topology and not
  // counted from 1.
  EXPECT_EQ(m->atoms[0].residue_nr, 2u);
  EXPECT_FLOAT_EQ(m->atoms[0].charge, -0.66f);
  EXPECT_EQ(m->atoms[62].atom_name, "HO");
  EXPECT_FLOAT_EQ(m->atoms[62].charge, 0.408f);
  EXPECT_EQ(m->bonds.size(), 62u);
  EXPECT_EQ(m->angles.size(), 91u);
  EXPECT_EQ(m->dihedrals.size(), 78u);
  // Parameters given by force-field macros (#define gb_2 0.1000 1.8700e+07).
  EXPECT_EQ(m->bonds[0].function, 2u);
  EXPECT_FLOAT_EQ(*m->bonds[0].length, 0.1f);
  EXPECT_FLOAT_EQ(*m->bonds[0].force, 1.87e7f);
  EXPECT_FLOAT_EQ(*m->dihedrals[0].phase, 180.0f);
  EXPECT_EQ(*m->dihedrals[0].multiplicity, 6u);

  auto q = gromacs_topology_net_charge(top.string(), "Protein");
  ASSERT_TRUE(q) << q.error();
  // Summing 63 float charges leaves rounding error, hence a tolerance and not an exact zero.
  EXPECT_NEAR(q->net_charge, 0.0f, 1e-5);
  EXPECT_EQ(q->source, "gromacs_topology:" + top.string() + ":Protein");
  // Truncated text never crashes the readers.
  TopologyIncludeSet inc;
  auto text = read_topology_with_includes(top.string(), inc);
  ASSERT_TRUE(text);
  // Steps of 97 bytes make the cuts fall at varied places, including inside lines and numbers. The
  // results are discarded because either success or an error is acceptable.
  for (std::size_t cut = 0; cut < text->size(); cut += 97) {
    (void)read_gromacs_topology_charges(std::string_view(*text).substr(0, cut), "Protein");
    (void)molecule_type_net_charge(std::string_view(*text).substr(0, cut), "Protein");
  }
  auto sol = gromacs_topology_net_charge(top.string(), "SOL");
  ASSERT_TRUE(sol) << sol.error();
  EXPECT_NEAR(sol->net_charge, 0.0f, 1e-6);
}

TEST(GromacsTopIncludes, ExpansionCyclesAndBounds) {
  TempDir d;
  d.file("a.itp", "; ten\n1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  auto top = d.file(
      "t.top",
      "l1\nl2\nl3\nl4\n#include \"a.itp\" ; comment\n#include <sys.itp>\n#include \"open\nend\n");
  TopologyIncludeSet inc;
  auto text = read_topology_with_includes(top, inc);
  ASSERT_TRUE(text) << text.error();
  // The quoted include is replaced by the file's text, and its trailing comment goes with it. The
  // file's own final newline plus that of the include line give the blank line after 9. The
  // angle-bracket include and the one with no closing quote stay as they are.
  EXPECT_EQ(*text,
            "l1\nl2\nl3\nl4\n; ten\n1\n2\n3\n4\n5\n6\n7\n8\n9\n\n#include <sys.itp>\n#include "
            "\"open\nend\n");
  // The chain holds just the files currently open, so it is empty again after a successful
  // expansion. That is why a repeated include is fine and a nested one is a cycle.
  EXPECT_TRUE(inc.chain.empty());

  // The same file twice in a row is expanded twice; a file including
  // itself through another is a cycle named by the including spelling.
  d.file("twice.top", "#include \"a.itp\"\n#include \"a.itp\"\n");
  TopologyIncludeSet inc2;
  ASSERT_TRUE(read_topology_with_includes((d.path / "twice.top").string(), inc2));
  d.file("x.itp", "#include \"y.itp\"\n");
  // The "./" makes the spelling differ from the path first opened, so detecting the cycle depends
  // on comparing resolved files and not the text of the path.
  d.file("y.itp", "#include \"./x.itp\"\n");
  TopologyIncludeSet inc3;
  EXPECT_EQ(read_topology_with_includes((d.path / "x.itp").string(), inc3).error(),
            "topology include cycle detected at '" + (d.path / "./x.itp").string() + "'");

  TopologyIncludeSet inc4;
  auto missing = read_topology_with_includes((d.path / "nope.top").string(), inc4);
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest of the message is the reason for the failed lookup.
  EXPECT_TRUE(missing.error().starts_with("failed to resolve topology '" +
                                          (d.path / "nope.top").string() + "': "));
  // These two bytes are not valid UTF-8, so the file exists and resolves but is refused on
  // reading.
  d.file("bad.itp", "\xff\xfe");
  EXPECT_TRUE(read_topology_with_includes((d.path / "bad.itp").string(), inc4)
                  .error()
                  .starts_with("failed to read topology"));

  // Each level includes the next twice: 2^40 copies if nothing stopped it.
  std::string line(4000, ';');
  // The nesting is 41 files deep, below the limit of 64, so the size limit must be what stops it.
  // Level k would appear 2^k times at about 4000 bytes each; level 10 alone comes to some 4 MB.
  for (int k = 0; k < 40; ++k)
    d.file("l" + std::to_string(k) + ".itp", line + "\n#include \"l" + std::to_string(k + 1) +
                                                 ".itp\"\n#include \"l" + std::to_string(k + 1) +
                                                 ".itp\"\n");
  d.file("l40.itp", line + "\n");
  TopologyIncludeSet inc5;
  auto bomb = read_topology_with_includes((d.path / "l0.itp").string(), inc5);
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().starts_with("expanded topology exceeds")) << bomb.error();

  // Include depth.
  for (int k = 0; k < 70; ++k)
    d.file("d" + std::to_string(k) + ".itp", "#include \"d" + std::to_string(k + 1) + ".itp\"\n");
  // This chain is 71 files deep with one include each, so the text stays tiny and the depth limit
  // is what triggers.
  d.file("d70.itp", "x\n");
  TopologyIncludeSet inc6;
  auto deep = read_topology_with_includes((d.path / "d0.itp").string(), inc6);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("topology includes nest deeper than 64")) << deep.error();
}

TEST(GromacsTopParse, SectionsDefaultsAndSelection) {
  // The atom of Other has charge 9.0 so that a leak into M would show. Headers vary in spacing,
  // case and doubled brackets and must still be recognised, while the unparsable pairs line must
  // be ignored.
  const std::string text =
      "[ moleculetype ]\nOther 1\n[ atoms ]\n1 C 1 R A 1 9.0\n"
      "[moleculetype]\n; name nrexcl\nM 1\n"
      "[ ATOMS ]\n1 C 1 RES C1 1 0.5 12.0 ; mass ignored\n2 O 1 RES O1 1 -0.5\n"
      "[[ bonds ]]\n1 2\n1 2 1 0.1 1000 extra\n"
      "[ angles ]\n1 2 3\n"
      "[ dihedrals ]\n1 2 3 4 9 0 5.0\n1 2 3 4 9 0 5.0 3\n"
      "[ constraints ]\n1 2\n"
      "[ virtual_sites3 ]\n5 1 2 3 1 0.3 0.3\n"
      "[ virtual_sitesn ]\n6 3 1 0.5 2 0.5\n7 1 1 2 3\n"
      "[ pairs ]\nnot numbers at all\n"
      "#ifdef X\n[ bonds ]\n3 4\n#endif\n";
  auto m = read_gromacs_topology_charges(text, "M");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->atoms.size(), 2u);
  EXPECT_FLOAT_EQ(m->atoms[1].charge, -0.5f);
  // The third bond is the one between #ifdef X and #endif: conditionals are not evaluated here, so
  // it counts although X is not defined.
  ASSERT_EQ(m->bonds.size(), 3u);
  // A bond line with only two atoms gets function 1 and leaves length and force unset, which keeps
  // "not given" apart from zero.
  EXPECT_EQ(m->bonds[0], (TopologyBond{1, 2, 1, std::nullopt, std::nullopt}));
  // Fields after the force constant are ignored.
  EXPECT_EQ(m->bonds[1], (TopologyBond{1, 2, 1, 0.1f, 1000.0f}));
  // The default function for angles is 2, unlike the 1 used for bonds.
  EXPECT_EQ(m->angles[0].function, 2u);
  // The multiplicity is the eighth field; the first dihedral stops at seven, so it stays unset.
  EXPECT_FALSE(m->dihedrals[0].multiplicity);
  EXPECT_EQ(*m->dihedrals[1].multiplicity, 3u);
  EXPECT_EQ(m->constraints.size(), 1u);
  ASSERT_EQ(m->virtual_sites.size(), 3u);
  EXPECT_EQ(m->virtual_sites[0].kind, "3");
  // In "5 1 2 3 1 0.3 0.3" the site is 5, the next three fields are atoms as the section's suffix
  // says, then comes function 1, and the rest are parameters.
  EXPECT_EQ(m->virtual_sites[0].defining_atoms, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(m->virtual_sites[0].parameters, (std::vector<float>{0.3f, 0.3f}));
  // For virtual_sitesn the function comes second. With function 3 the rest are atom and weight
  // pairs, so "6 3 1 0.5 2 0.5" gives the weights 0.5 and 0.5.
  EXPECT_EQ(m->virtual_sites[1].parameters, (std::vector<float>{0.5f, 0.5f}));
  // With function 1 the fields after it are all atoms and there are no weights.
  EXPECT_EQ(m->virtual_sites[2].defining_atoms, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(m->virtual_sites[2].parameters.empty());

  auto q = molecule_type_net_charge(text, "M");
  ASSERT_TRUE(q);
  // 0.5 and -0.5 are exact in binary, so the sum can be compared with zero without a tolerance.
  EXPECT_EQ(*q, 0.0f);
}

TEST(GromacsTopParse, Errors) {
  const std::string head = "[ moleculetype ]\nM 1\n[ atoms ]\n1 C 1 R A 1 0.0\n";  // lines 1-4
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "molecule type 'M' was not found in topology"},
      {"[ moleculetype ]\nM 1\n[ bonds ]\n1 2\n", "molecule type 'M' has no [ atoms ] topology"},
      {head + "1 C -1 R A 1 0.0\n",
       "topology line 5 for molecule 'M' has invalid residue nr '-1': invalid digit found in "
       "string"},
      {head + "1 C 1 R A 1 x\n",
       "topology line 5 for molecule 'M' has invalid charge 'x': invalid float literal"},
      {head + "1 C 1 R A 1\n", "topology atoms line 5 for molecule 'M' has fewer than 7 fields"},
      {head + "[ bonds ]\n1\n", "topology bonds line 6 for molecule 'M' has fewer than 2 fields"},
      {head + "[ bonds ]\n1 2 99999999999999999999\n",
       "topology line 6 for molecule 'M' has invalid bond function '99999999999999999999': number "
       "too large to fit in target type"},
      {head + "[ angles ]\n1 2\n",
       "topology angles line 6 for molecule 'M' has fewer than 3 fields"},
      {head + "[ dihedrals ]\n1 2 3\n",
       "topology dihedrals line 6 for molecule 'M' has fewer than 4 fields"},
      {head + "[ constraints ]\n1\n",
       "topology constraints line 6 for molecule 'M' has fewer than 2 fields"},
      {head + "[ virtual_sites2 ]\n3 1 2\n",
       "topology virtual_sites2 line 6 for molecule 'M' has too few fields"},
      {head + "[ virtual_sitesn ]\n3 1\n",
       "topology virtual_sitesn line 6 for molecule 'M' has fewer than 3 fields"},
      {head + "[ virtual_sitesn ]\n3 3 1 0.5 2\n",
       "topology virtual_sitesn line 6 for molecule 'M' has unmatched atom/weight pairs"},
  };
  for (const auto& c : cases) EXPECT_EQ(top_error(c.text), c.error) << c.text;

  // The net-charge reader words its errors differently from the full reader: it says "charges"
  // here and "topology atoms line" below.
  EXPECT_EQ(molecule_type_net_charge("[ moleculetype ]\nM 1\n[ bonds ]\n1 2\n", "M").error(),
            "molecule type 'M' has no [ atoms ] charges in topology");
  EXPECT_EQ(molecule_type_net_charge(head + "2 C 1 R A 1 q\n", "M").error(),
            "topology atoms line 5 for molecule 'M' has invalid charge 'q': invalid float literal");
  // The field parser is called directly to cover an empty field; the field name, line number and
  // molecule passed in serve to build the message.
  EXPECT_EQ(parse_topology_index_field("", "atom nr", 3, "M").error(),
            "topology line 3 for molecule 'M' has invalid atom nr '': cannot parse integer from "
            "empty string");
}
}  // namespace gromacs_top_test
