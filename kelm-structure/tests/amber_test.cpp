/*
 * Checks the Amber topology and coordinate readers, writers and projections against exact values,
 * exact output text and exact error messages. Tests on real files take them from the fixture
 * folder and skip where a file is absent; the others build their input as short section texts or
 * as a PrmtopTopology in memory. Most topology checks go through the helpers at the top: a text is
 * parsed to a record or to its error string, and a record is rendered to text that is searched by
 * section or parsed again. Tests that write files work in their own TempDir, so no state passes
 * between tests and their order does not matter.
 */
#include "helpers.hpp"
#include "sylo/testing/support.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/text.hpp"

namespace amber_test {

using namespace kelm::structure;
namespace fs = std::filesystem;

namespace {

using kelm::structure::testing::slurp;
using sylo::testing::fixtures_dir;
using sylo::testing::TempDir;

// Builds the path only and does not look whether the file is there, so a test passes the result to
// REQUIRE_FIXTURE before it reads it.
fs::path amber_fixture(const char* name) { return fixtures_dir() / "peer" / "Amber" / name; }

// A macro and not a function because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would go on to read a file that is not
// there.
#define REQUIRE_FIXTURE(p) \
  if (!fs::exists(p)) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES): " << (p)

// Lines between "%FLAG name" + format line and the next %FLAG.
std::vector<std::string> section_lines(const std::string& text, std::string_view name) {
  // The result tells an absent section from an empty one: a section that is not in the text gives
  // no element at all, while one written with a blank line gives a single empty string. The checks
  // on empty sections rely on that difference.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  bool on = false;
  while (std::getline(in, line)) {
    if (line.starts_with("%FLAG")) {
      // The whole line must match, so a longer flag that begins with the same name does not switch
      // collection on, and each further %FLAG line switches it off again.
      on = line == "%FLAG " + std::string(name);
      // The line after the flag is dropped without a look at it. This suits the writer's output,
      // where a %FORMAT line follows each flag; in a text without format lines, such as those
      // pointed() heads, the first line of values would be lost.
      if (on) std::getline(in, line);  // format line
      continue;
    }
    if (on) out.push_back(line);
  }
  return out;
}

// A section's text behind the POINTERS every topology holds, here NATOM
// alone (no other count is checked).
std::string pointed(std::uint64_t natom, std::string_view text) {
  // The count has no %FORMAT line and so is read as a white-space token. The added text should
  // begin with its own %FLAG, since anything before one would still belong to POINTERS. The two
  // lines put in front also shift the positions that error messages give: a flag opening the text
  // stands on the third line.
  return fmt::format("%FLAG POINTERS\n{}\n{}", natom, text);
}

// Uses EXPECT and not ASSERT because a function that returns a value cannot hold gtest's fatal
// assertions. After a failed parse the caller gets a default topology, so its own comparisons
// still run and nothing dereferences an empty result.
PrmtopTopology parse_ok(std::string_view text, std::uint64_t min_atoms = 0) {
  auto t = structure_parse_prmtop(text, min_atoms);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? *t : PrmtopTopology{};
}

// Success has a text of its own, so one EXPECT_EQ can state either outcome. The case tables use
// this by mapping an empty expected error to "<no error>".
std::string parse_error(std::string_view text, std::uint64_t min_atoms = 0) {
  auto t = structure_parse_prmtop(text, min_atoms);
  return t ? std::string("<no error>") : t.error().to_string();
}

// Sets little more than the writer insists on, which leaves masses, types, radii and bonded terms
// for it to derive. The lengths of names and atomic numbers are not compared, and some tests pass
// unequal ones on purpose. The one residue pointer counts from 1, so all atoms fall in residue
// MOL.
PrmtopTopology minimal(std::vector<std::string> names, std::vector<std::int32_t> z) {
  PrmtopTopology t;
  t.atom_names = std::move(names);
  t.atomic_numbers = std::move(z);
  // Sized from the member because the parameter names has been moved from by now and no longer has
  // a dependable length.
  t.charges.assign(t.atom_names.size(), 0.0f);
  t.residue_labels = {"MOL"};
  t.residue_pointers = {1};
  return t;
}

// Renders to a string without touching a file. On failure it records the error and returns an
// empty string, as parse_ok does with an empty topology.
std::string render(const PrmtopTopology& t) {
  auto r = structure_render_prmtop(t);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : std::string();
}

}  // namespace

// ---------------------------------------------------------------- real files

// Expected values as ParmEd 4 reports them for these files.
TEST(AmberFixtures, AceMbondi3AsParmEdReadsIt) {
  const auto p = amber_fixture("ace_mbondi3.parm7");
  REQUIRE_FIXTURE(p);
  auto t = structure_read_prmtop(p.string());
  // The streamed part of a gtest assertion is evaluated only when the assertion fails, so error()
  // is not called on a result that holds a value.
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->atom_names, (std::vector<std::string>{"HH31", "CH3", "HH32", "HH33", "C", "O"}));
  // Charges in a topology are stored multiplied by 18.2223 and come back divided by it, so they
  // are compared within 1e-6. Masses are taken as they stand and are held to EXPECT_FLOAT_EQ's few
  // units in the last place.
  const float q[] = {0.1123f, -0.3662f, 0.1123f, 0.1123f, 0.5972f, -0.5679f};
  const float m[] = {1.008f, 12.01f, 1.008f, 1.008f, 12.01f, 16.0f};
  // Fatal, because the loop below indexes the charges.
  ASSERT_EQ(t->charges.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(t->charges[i], q[i], 1e-6);
    EXPECT_FLOAT_EQ(t->masses[i], m[i]);
  }
  // Compared as a set because the order of bonds is not the point here: the format keeps bonds
  // with and without hydrogen in separate sections. Each pair has its smaller index first, so the
  // expected pairs must be written that way too.
  std::set<std::array<std::uint64_t, 2>> bonds(t->bonds.begin(), t->bonds.end());
  EXPECT_EQ(bonds,
            (std::set<std::array<std::uint64_t, 2>>{{4, 5}, {1, 4}, {1, 2}, {1, 3}, {0, 1}}));
  // The count follows from the bonds: atom 1 has four neighbours, which make 4 × 3 / 2 = 6 angles,
  // and atom 4 has two, which make one more, so 7.
  EXPECT_EQ(t->angles.size(), 7u);
  // Only bond 1-4 has further neighbours on both sides, atoms 0, 2 and 3 at one end and 5 at the
  // other, so there are three torsions. Nine terms over three torsions leave six that must not
  // count a 1-4 pair a second time.
  EXPECT_EQ(t->dihedrals.size(), 9u);  // six of them carry the no-1-4 mark
  EXPECT_TRUE(t->impropers.empty());
  EXPECT_EQ(t->radius_set, "ArgH and AspGluO modified Bondi2 radii (mbondi3)");
  EXPECT_FLOAT_EQ(t->radii[0], 1.2f);
  EXPECT_FLOAT_EQ(t->radii[5], 1.5f);
  EXPECT_EQ(t->residue_labels, std::vector<std::string>{"ACE"});
}

TEST(AmberFixtures, SolvatedAlanineDipeptideWithRestart) {
  const auto top = amber_fixture("parmed_ala2_solv.parm7");
  const auto crd = amber_fixture("parmed_ala2_solv.rst7");
  REQUIRE_FIXTURE(top);
  auto t = structure_read_prmtop(top.string());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->atom_names.size(), 3026u);
  EXPECT_EQ(t->residue_labels.size(), 1003u);
  // The last molecule id below shows the make-up: 1001 waters of three atoms are 3003 atoms, which
  // leaves 23 for the dipeptide. Its 22 bonds and three bonds for each water, H-H included, give
  // 22 + 3003 = 3025.
  EXPECT_EQ(t->bonds.size(), 3025u);
  EXPECT_EQ(t->angles.size(), 39u);
  EXPECT_EQ(t->dihedrals.size() + t->impropers.size(), 62u);
  EXPECT_EQ(t->impropers.size(), 3u);
  // The angle comes first and the three lengths follow. The same lengths return below as the
  // diagonal of the box matrix read with the restart.
  EXPECT_EQ(t->box_dimensions, (std::vector<float>{90.0f, 37.133259f, 35.41067f, 34.470558f}));

  auto net = prmtop_net_charge(top.string());
  ASSERT_TRUE(net);
  // A sum over 3026 rounded charges need not cancel exactly, hence the tolerance; the small files
  // further down are checked for an exact zero.
  EXPECT_NEAR(*net, 0.0f, 1e-4);

  // The coordinate file holds numbers alone, so the names, elements, residues and bonds checked
  // below come from the topology given as the second argument.
  auto s = structure_read_inpcrd(crd.string(), top.string());
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->atoms.size(), 3026u);
  const auto& a0 = s->atoms.front();
  EXPECT_EQ(a0.name, "N");
  EXPECT_EQ(a0.element, "N");
  EXPECT_EQ(a0.resname, "ALA");
  EXPECT_FLOAT_EQ(a0.coords[0], 15.6513708f);
  EXPECT_FLOAT_EQ(a0.coords[2], 17.2247322f);
  const auto& last = s->atoms.back();
  EXPECT_EQ(last.name, "H2");
  EXPECT_EQ(last.resid, 1003);
  EXPECT_FLOAT_EQ(last.coords[1], 17.551913f);
  EXPECT_EQ(s->bonds.size(), 3025u);
  ASSERT_TRUE(s->box_matrix);
  EXPECT_FLOAT_EQ((*s->box_matrix)[0][0], 37.133259f);
  EXPECT_FLOAT_EQ((*s->box_matrix)[1][1], 35.41067f);
  EXPECT_FLOAT_EQ((*s->box_matrix)[2][2], 34.470558f);
  // Exactly zero and not merely near it: a cosine of 90 degrees worked out in floating point would
  // leave a tiny remainder in this place.
  EXPECT_EQ((*s->box_matrix)[1][0], 0.0f);

  auto sys = system_from_prmtop_file(top.string());
  ASSERT_TRUE(sys) << sys.error().to_string();
  EXPECT_EQ(sys->n_atoms(), 3026u);
  EXPECT_EQ(sys->atoms.resid.back(), 1003);
  EXPECT_EQ(sys->gb_radius.size(), 3026u);
  EXPECT_EQ(sys->vdw_radius.size(), 3026u);
  // Molecule ids count from 1, so the last id equals the number of molecules.
  EXPECT_EQ(sys->molecule_id.back(), 1002u);  // ATOMS_PER_MOLECULE: the dipeptide and 1001 waters
}

TEST(AmberFixtures, InpcrdWithRestartTime) {
  const auto p = amber_fixture("test.inpcrd");
  REQUIRE_FIXTURE(p);
  auto s = structure_read_inpcrd(p.string(), std::nullopt);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->atoms.size(), 5u);
  EXPECT_FLOAT_EQ(s->atoms[0].coords[0], 6.6528795f);
  EXPECT_FLOAT_EQ(s->atoms[4].coords[2], -7.9729560f);
  // Without a topology there are no names to take, and each atom gets the placeholder X.
  EXPECT_EQ(s->atoms[4].name, "X");
  EXPECT_FALSE(s->box_matrix);
}

// Read, write, read: the record comes back unchanged.
TEST(AmberFixtures, WrittenTopologyReadsBackEqual) {
  for (const char* name : {"parmed_ala2_solv.parm7", "ace_mbondi3.parm7"}) {
    const auto p = amber_fixture(name);
    REQUIRE_FIXTURE(p);
    auto t = structure_read_prmtop(p.string());
    ASSERT_TRUE(t) << t.error().to_string();
    TempDir dir;
    auto out = dir.file("out.prmtop");
    ASSERT_TRUE(structure_write_prmtop(out, *t));
    auto back = structure_read_prmtop(out);
    ASSERT_TRUE(back) << back.error().to_string();
    if (std::string_view(name) == "ace_mbondi3.parm7") {
      // ParmEd reads the original and our file alike: of the nine
      // torsion terms six skip their 1-4 pair (negative third index).
      std::vector<long> v;
      // This one section holds all the terms, since each of the three torsions starts at a
      // hydrogen. Five numbers a term, three atom indices times three, a fourth and a type, make 9
      // × 5 = 45.
      for (const auto& line : section_lines(slurp(out), "DIHEDRALS_INC_HYDROGEN")) {
        std::istringstream in(line);
        for (long x; in >> x;) v.push_back(x);
      }
      ASSERT_EQ(v.size(), 45u);
      int no14 = 0;
      // A negative third index marks a skipped 1-4 pair, while a negative fourth marks an
      // improper, so terms with a negative fourth are left out of the count. The comparison is a
      // bool and adds 0 or 1.
      for (std::size_t k = 0; k < v.size(); k += 5) no14 += v[k + 2] < 0 && v[k + 3] >= 0;
      EXPECT_EQ(no14, 6);
    }
    // Sections a file may leave out are completed by the writer.
    if (t->tree_chain_classification.empty()) {
      EXPECT_EQ(back->tree_chain_classification,
                std::vector<std::string>(t->atom_names.size(), "M"));
      // Cleared in the copy that was read back, so that the whole-record comparison at the end
      // does not trip over sections the writer added. The join and rotation arrays are cleared
      // under the same condition as the tree classes.
      back->tree_chain_classification.clear();
      back->join_array.clear();
      back->irotat.clear();
    }
    if (t->lennard_jones_14_acoef.empty()) {
      // The writer fills absent 1-4 coefficients with the ordinary Lennard-Jones ones. Only the A
      // list is compared here before both lists are cleared.
      EXPECT_EQ(back->lennard_jones_14_acoef, t->lennard_jones_acoef);
      back->lennard_jones_14_acoef.clear();
      back->lennard_jones_14_bcoef.clear();
    }
    EXPECT_EQ(back->atom_names, t->atom_names) << name;
    EXPECT_EQ(back->charges, t->charges) << name;
    EXPECT_EQ(back->bonds, t->bonds) << name;
    EXPECT_EQ(back->dihedrals, t->dihedrals) << name;
    EXPECT_EQ(back->impropers, t->impropers) << name;
    EXPECT_EQ(back->excluded_atoms, t->excluded_atoms) << name;
// Compares one field and puts its name in the message through #f. The whole-record comparison that
// follows can only say that something differs, so these checks show which field it was.
#define SAME(f) EXPECT_EQ(back->f, t->f) << name << " " #f
    SAME(residue_labels);
    SAME(residue_pointers);
    SAME(atomic_numbers);
    SAME(masses);
    SAME(atom_type_indices);
    SAME(amber_atom_types);
    SAME(radii);
    SAME(screen);
    SAME(bond_types);
    SAME(bond_force_constants);
    SAME(angles);
    SAME(angle_types);
    SAME(angle_equil_values);
    SAME(dihedral_types);
    SAME(improper_types);
    SAME(solty);
    SAME(nonbonded_parm_index);
    SAME(lennard_jones_acoef);
    SAME(lennard_jones_14_acoef);
    SAME(hbond_acoef);
    SAME(hbcut);
    SAME(tree_chain_classification);
    SAME(join_array);
    SAME(irotat);
    SAME(solvent_pointers);
    SAME(atoms_per_molecule);
    SAME(box_dimensions);
    SAME(radius_set);
    SAME(ipol);
    SAME(scee_scale_factors);
#undef SAME
    // Takes in whatever PrmtopTopology's own == compares, including fields that have no check
    // above. It holds only because the sections the writer completed were cleared first.
    EXPECT_TRUE(*back == *t) << name;
  }
}

TEST(AmberFixtures, TruncatedRestartFailsCleanly) {
  const auto p = amber_fixture("parmed_ala2_solv.rst7");
  REQUIRE_FIXTURE(p);
  const std::string text = slurp(p.string());
  TempDir dir;
  // The step moves the cut through the columns: with lines of six 12-wide values and a line feed,
  // 73 characters, 1531 is 20 lines and 71 characters, so each cut falls two columns earlier in
  // its line than the one before.
  for (std::size_t cut = 1; cut < text.size(); cut += 1531) {
    auto r = structure_read_inpcrd(dir.file("t.rst7", text.substr(0, cut)), std::nullopt);
    // Success is allowed, because a cut between whole values can leave a readable file. What is
    // fixed is the kind of a failure: it must be Parse.
    if (!r) {
      EXPECT_EQ(r.error().kind(), StructureError::Kind::Parse);
    }
  }
}

TEST(AmberFixtures, CorruptedTopologiesFailCleanly) {
  const auto p = amber_fixture("ace_mbondi3.parm7");
  REQUIRE_FIXTURE(p);
  const std::string text = slurp(p.string());
  // Every truncation either reads or fails with a message; none crashes.
  for (std::size_t cut = 0; cut < text.size(); cut += 7)
    (void)structure_parse_prmtop(text.substr(0, cut), 0);
  std::string bad = text;
  // The new text has the same 16 characters as the old, so the neighbouring fixed-width fields
  // stay in their columns and only this value is bad. Were the mass not in the file, find would
  // return npos and replace would throw.
  bad.replace(bad.find("  1.00800000E+00"), 16, "  1.0080000XE+00");
  EXPECT_EQ(parse_error(bad), "parse error: amber prmtop invalid MASS value '1.0080000XE+00'");
  // Without its POINTERS section, or with the section blank: no count to
  // check any section by.
  const std::size_t at = text.find("%FLAG POINTERS");
  // The search starts one past the POINTERS flag, so that it finds the next section's flag and not
  // the same one. Joining the text before at to the text from next removes the section whole.
  const std::size_t next = text.find("%FLAG", at + 1);
  EXPECT_EQ(parse_error(text.substr(0, at) + text.substr(next)),
            "parse error: amber prmtop has no %FLAG POINTERS section, which every topology holds: "
            "its counts (NATOM, NTYPES …) are missing, so no section can be checked whole: the "
            "file is damaged or not a whole topology");
  EXPECT_EQ(
      parse_error(text.substr(0, at) + "%FLAG POINTERS\n%FORMAT(10I8)\n\n" + text.substr(next)),
            "parse error: amber prmtop %FLAG POINTERS (line 5) holds no values, where the format "
            "gives 31 counts (NATOM, NTYPES …): the file is damaged");
}

// ---------------------------------------------------------------- reading

TEST(PrmtopRead, FixedWidthFieldsAndTouchingValues) {
  // The values touch, so white space cannot part them: "HD11HD12C" would be a single token, and
  // "12345678" fills its eight columns. Only the widths from the %FORMAT lines split them. The
  // last name, O, is one character of a four-wide field at the end of a line and is still
  // accepted.
  auto t = parse_ok(pointed(4,
      "%FLAG ATOM_NAME\n%FORMAT(20a4)\nHD11HD12C   O\n"
      "%FLAG ATOM_TYPE_INDEX\n%FORMAT(10I8)\n12345678       2       3       4\n"
      "%FLAG CHARGE\n%FORMAT(5E16.8)\n  1.82223000E+01-1.82223000E+01  0.00000000E+00  "
      "1.82223000E+01\n"));
  EXPECT_EQ(t.atom_names, (std::vector<std::string>{"HD11", "HD12", "C", "O"}));
  EXPECT_EQ(t.atom_type_indices, (std::vector<std::uint64_t>{12345678, 2, 3, 4}));
  // Exact equality holds since the stored value is the scale itself: 18.2223 / 18.2223 = 1.
  EXPECT_EQ(t.charges, (std::vector<float>{1.0f, -1.0f, 0.0f, 1.0f}));

  // Without a format line the values are white-space tokens.
  auto w = parse_ok(pointed(3, "%FLAG ATOM_NAME\nA B  C\n"));
  EXPECT_EQ(w.atom_names, (std::vector<std::string>{"A", "B", "C"}));
  // %FORMAT lines never add values; %COMMENT lines are comments.
  auto c = parse_ok(pointed(
      1, "%FLAG ATOM_NAME\nA\n%FLAG MASS\n%COMMENT masses in amu\n%FORMAT(5E16.8)\n  1.00000000E+00\n"));
  EXPECT_EQ(c.masses, std::vector<float>{1.0f});
}

TEST(PrmtopRead, UnparsableValuesAreErrors) {
  // Neither this text nor the next has a POINTERS section, yet the error names the bad value:
  // values are parsed before the absence of counts is reported. A Fortran exponent written with D
  // is not accepted.
  EXPECT_EQ(parse_error("%FLAG CHARGE\n%FORMAT(5E16.8)\n  1.00000000D+00\n"),
            "parse error: amber prmtop invalid CHARGE value '1.00000000D+00'");
  // Residue pointers are unsigned, so a minus sign makes the value invalid; it is not wrapped
  // round to a large number.
  EXPECT_EQ(parse_error("%FLAG RESIDUE_POINTER\n%FORMAT(10I8)\n       1      -5\n"),
            "parse error: amber prmtop invalid RESIDUE_POINTER value '-5'");
  // NATOM alone is given, so no bond count is there to be checked first, and the test reaches the
  // rule that a bond is three numbers. The next two do the same for angles of four numbers and
  // dihedrals of five.
  EXPECT_EQ(parse_error(pointed(0, "%FLAG BONDS_INC_HYDROGEN\n1 2 3 4\n")),
            "parse error: amber prmtop BONDS_INC_HYDROGEN entry count is not divisible by 3");
  EXPECT_EQ(parse_error(pointed(0, "%FLAG ANGLES_WITHOUT_HYDROGEN\n1 2 3\n")),
            "parse error: amber prmtop angle entry count is not divisible by 4");
  EXPECT_EQ(parse_error(pointed(0, "%FLAG DIHEDRALS_INC_HYDROGEN\n1 2 3 4\n")),
            "parse error: amber prmtop dihedral entry count is not divisible by 5");
  // Sections nobody reads may hold anything.
  EXPECT_EQ(parse_error(pointed(0, "%FLAG TITLE\n%FORMAT(20a4)\nnot a number\n")), "<no error>");
}

TEST(PrmtopRead, DihedralMarksAndBonds) {
  // Indices in the bonded sections are atom numbers from 0 times three, and a sign is a mark and
  // no part of the index. "0 3 6 -9 2" gives atoms 0, 1, 2 and 9 / 3 = 3 with type 2. The text
  // parses although NATOM is 0; project_prmtop is where a bond beyond the atoms is refused.
  auto t = parse_ok(pointed(0,
      "%FLAG DIHEDRALS_INC_HYDROGEN\n0 3 6 -9 2\n0 3 -6 9 1\n"
      "%FLAG BONDS_INC_HYDROGEN\n3 3 1\n6 0 2\n"));
  ASSERT_EQ(t.impropers.size(), 1u);  // negative fourth: improper
  EXPECT_EQ(t.impropers[0], (std::array<std::uint64_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(t.improper_types[0], 2u);
  ASSERT_EQ(t.dihedrals.size(), 1u);  // negative third: a proper without its 1-4 pair
  EXPECT_EQ(t.dihedral_types[0], 1u);
  // "6 0 2" is atoms 2 and 0, stored with the smaller first. "3 3 1" joins atom 1 to itself and is
  // dropped.
  EXPECT_EQ(t.bonds, (std::vector<std::array<std::uint64_t, 2>>{{0, 2}}));  // 3 3 1 is no bond
}

TEST(PrmtopRead, DefaultsFillingAndPointerChecks) {
  // With no atoms and no residue sections the reader still supplies one residue, MOL, starting at
  // atom 1. The radius set stays unset, which is distinct from an empty name.
  auto e = parse_ok(pointed(0, ""));
  EXPECT_TRUE(e.atom_names.empty());
  EXPECT_EQ(e.residue_labels, std::vector<std::string>{"MOL"});
  EXPECT_EQ(e.residue_pointers, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(e.radius_set);

  // The second argument asks for at least three atoms, and the missing ones are filled in here
  // even though NATOM is 0. Each filled atom gets a type of its own, so the indices run 1, 2, 3.
  auto f = parse_ok(pointed(0, ""), 3);
  EXPECT_EQ(f.atom_names, (std::vector<std::string>{"X", "X", "X"}));
  EXPECT_EQ(f.masses, (std::vector<float>{12, 12, 12}));
  EXPECT_EQ(f.atom_type_indices, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(f.screen, (std::vector<float>{0.8f, 0.8f, 0.8f}));
  EXPECT_EQ(f.excluded_atoms.size(), 3u);

  // POINTERS stands last here, so counts can only be compared once the whole text has been read.
  // Its eleventh value, 3, is the length of the exclusion list. The second atom claims two
  // exclusions, but after the first atom took 5 and 6 only 7 is left, and it gets that one.
  auto x = parse_ok(
      "%FLAG ATOM_NAME\nA B\n%FLAG NUMBER_EXCLUDED_ATOMS\n2 2\n%FLAG EXCLUDED_ATOMS_LIST\n5 6 "
      "7\n%FLAG POINTERS\n2 0 0 0 0 0 0 0 0 0 3\n");
  EXPECT_EQ(x.excluded_atoms, (std::vector<std::vector<std::uint64_t>>{{5, 6}, {7}}));

  // Types that no atom uses are legal; an index beyond NTYPES is not.
  auto unused = parse_ok("%FLAG POINTERS\n3 5\n%FLAG ATOM_NAME\nA B C\n");
  EXPECT_EQ(unused.atom_type_indices, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(unused.ntypes, 5u);
  EXPECT_EQ(parse_error("%FLAG POINTERS\n3 2\n%FLAG ATOM_NAME\nA B C\n"),
            "parse error: amber prmtop atom type index 3 exceeds NTYPES 2");
  EXPECT_EQ(parse_error("%FLAG POINTERS\n3\n%FLAG ATOM_NAME\nA B\n"),
            "parse error: amber prmtop %FLAG ATOM_NAME (line 3) holds only 2 values, where "
            "POINTERS give 3 (NATOM): the file is cut short or damaged");
  // The masses match NATOM, but there is no name section at all, so the fault is reported against
  // the number of atoms read, 0, and not against a section.
  EXPECT_EQ(parse_error("%FLAG POINTERS\n3\n%FLAG MASS\n1 2 3\n"),
            "parse error: amber prmtop NATOM length mismatch: got 0, expected 3");
  // The section itself is whole, as three values are what one bond needs. The bond joins an atom
  // to itself and is dropped, so the count of bonds kept, 0, is what differs from NBONH.
  EXPECT_EQ(parse_error("%FLAG POINTERS\n0 0 1\n%FLAG BONDS_INC_HYDROGEN\n3 3 1\n"),
            "parse error: amber prmtop NBONH length mismatch: got 0, expected 1");

  auto r = parse_ok(pointed(0,
      "%FLAG RADIUS_SET\n%FORMAT(1a80)\nmodified   Bondi\tradii\n\n%FLAG IPOL\n%FORMAT(1I8)\n      "
      " 1\n"));
  // Runs of blanks and tabs shrink to a single blank, and the empty second line adds nothing.
  EXPECT_EQ(r.radius_set, "modified Bondi radii");
  EXPECT_EQ(r.ipol, 1u);
}

// POINTERS values 21-31 (from 1): flags of the format's few values, counts
// no larger than NATOM, and no perturbed terms without perturbation.
TEST(PrmtopRead, PointerFlagsAndBounds) {
  // Both texts come from the writer, so each pointer is valid before a case changes it. They share
  // a title and differ only after the start of POINTERS, which is why one offset, first, serves
  // for both.
  const std::string text = render(minimal({"A", "B", "C"}, {6, 6, 6}));
  PrmtopTopology in_box = minimal({"A", "B", "C"}, {6, 6, 6});
  in_box.box_dimensions = {90.0f, 30.0f, 31.0f, 32.0f};
  const std::string boxed = render(in_box);
  // The section's first line, after its %FLAG and %FORMAT lines.
  std::size_t first = text.find("%FLAG POINTERS\n");
  // The inner find ends the flag line and the outer one the format line; one past that is the
  // first character of the values.
  first = text.find('\n', text.find('\n', first) + 1) + 1;
  // Value k (from 0) of the section, in its field of 8 in lines of 10.
  const auto with = [&](std::size_t k, std::uint64_t v, const std::string& of) {
    std::string t = of;
    // A full line is ten fields of eight and a line feed, 81 characters. For k = 27 the offset is
    // 2 × 81 + 7 × 8 = 218, the eighth field of the third line. Overwriting exactly eight
    // characters keeps the other fields in place. k counts from 0 and the messages from 1, so k =
    // 27 is reported as value 28.
    t.replace(first + (k / 10) * 81 + (k % 10) * 8, 8, fmt::format("{:8d}", v));
    return t;
  };
  const std::string damaged = "parse error: amber prmtop %FLAG POINTERS (line 5) gives ";
  const std::tuple<std::size_t, std::uint64_t, std::string> cases[] = {
      {20, 1, ""},
      {20, 2, "IFPERT 2 (value 21), where the format gives 0 or 1"},
      {21, 1, "NBPER 1 (value 22), where IFPERT 0 (no perturbation) gives 0"},
      {26, 99999999, "MDPER 99999999 (value 27), where IFPERT 0 (no perturbation) gives 0"},
      {27, 1, ""},
      {27, 2, ""},
      {27, 3, ""},
      {27, 4, "IFBOX 4 (value 28), where the format gives 0 (no box), 1 (a rectangular box), 2 "
              "(a truncated octahedron) or 3 (a general triclinic box)"},
      {28, 3, ""},
      {28, 4, "NMXRS 4 (value 29), where NATOM 3 bounds a residue's atoms"},
      {28, 2, "NMXRS 2 (value 29), where the largest residue (RESIDUE_POINTER) holds 3 atoms"},
      {29, 1, ""},
      {29, 7, "IFCAP 7 (value 30), where the format gives 0 or 1"},
      {30, 3, ""},
      {30, 99999999, "NUMEXTRA 99999999 (value 31), where NATOM 3 bounds the extra points"},
  };
  // The box flag is tried on the text that has box dimensions, because over the other one a valid
  // flag would fail for want of a BOX_DIMENSIONS section; the loop below tests that on its own.
  for (const auto& [k, v, error] : cases)
    EXPECT_EQ(parse_error(with(k, v, k == 27 ? boxed : text)),
              error.empty() ? "<no error>" : damaged + error + ": the section is damaged")
        << k << " " << v;
  // A box flag over a file of no box dimensions; the flag read is the file's.
  for (const std::uint64_t v : {1u, 2u, 3u}) {
    EXPECT_EQ(parse_error(with(27, v, text)),
              fmt::format("{}IFBOX {} (value 28), a periodic box, where the file holds no %FLAG "
                          "BOX_DIMENSIONS section: the file is damaged",
                          damaged, v));
    // The flag comes back as given, although the box's angle is 90 degrees for all three values:
    // the reader does not work it out again from the angle. Only the writer does that.
    EXPECT_EQ(parse_ok(with(27, v, boxed)).ifbox, v);
  }
  // With IFPERT 1 the perturbed counts are the file's.
  std::string perturbed = with(20, 1, text);
  perturbed.replace(first + 81 + 8, 8, fmt::format("{:8d}", 1));
  EXPECT_EQ(parse_error(perturbed), "<no error>");
}

// IFBOX as BOX_DIMENSIONS' angle shows the box: rectangular, a truncated
// octahedron (to 0.02°), or general triclinic; a topology read as general
// triclinic stays so whatever its angle (a hexagonal cell's β is 90°).
TEST(PrmtopWrite, BoxFlagFromTheAngle) {
  // Each case is the angle, the flag the record carries and the flag expected after a round trip.
  // 109.47 is about 0.001 from the octahedral angle and counts as one, while 109.5 is about 0.029
  // off and does not. A source flag of 3 survives an angle of 90, but a source flag of 1 does not
  // survive one of 100.
  const std::tuple<float, std::uint64_t, std::uint64_t> cases[] = {
      {90.0f, 0, 1}, {109.4712190f, 0, 2}, {109.47f, 0, 2}, {109.5f, 0, 3},
      {100.0f, 0, 3}, {90.0f, 3, 3}, {100.0f, 1, 3}};
  for (const auto& [angle, source, want] : cases) {
    PrmtopTopology t = minimal({"A", "B"}, {6, 6});
    t.box_dimensions = {angle, 40.0f, 40.0f, 40.0f};
    t.ifbox = source;
    auto back = parse_ok(render(t));
    EXPECT_EQ(back.ifbox, want) << angle << " " << source;
    // Exact equality is right here: the writer gives nine significant digits, which are enough to
    // bring back any finite float unchanged.
    EXPECT_EQ(back.box_dimensions, t.box_dimensions);
  }
  // Without box dimensions the flag is 0, whatever the angle rules say.
  EXPECT_EQ(parse_ok(render(minimal({"A"}, {6}))).ifbox, 0u);
}

// A count of 0 is a count: over a section of values it is damage, as any
// other count that differs; a list counted by two pointers holds both.
TEST(PrmtopRead, CountsOfZeroAndBothPointersOfAPair) {
  // NATOM 3, NTYPES 3, then NBONH, MBONA and NBONA (values 3, 4 and 13), NRES 1.
  const auto file = [](std::uint64_t nbonh, std::uint64_t mbona, std::uint64_t nbona,
                       std::string_view body) {
    return fmt::format("%FLAG POINTERS\n3 3 {} {} 0 0 0 0 0 0 0 1 {}\n%FLAG ATOM_NAME\nA B C\n{}",
                       nbonh, mbona, nbona, body);
  };
  const std::string bond = "%FLAG BONDS_WITHOUT_HYDROGEN\n0 3 1\n";
  const std::string damaged = "parse error: amber prmtop %FLAG ";
  // One bond is three values, so the section agrees only with a count of 1. A larger count is
  // reported as a cut file and a smaller one as a damaged section, and MBONA is compared before
  // NBONA. The count 99999999 must end in a message, 3 × 99999999 = 299999997, and not in an
  // attempt to hold that many values.
  const std::pair<std::string, std::string> cases[] = {
      {file(0, 1, 1, bond), "<no error>"},
      {file(0, 0, 1, bond), damaged + "BONDS_WITHOUT_HYDROGEN (line 5) holds 3 values, where "
                                      "POINTERS give 0 (3 × MBONA): the section or POINTERS is damaged"},
      {file(0, 1, 0, bond), damaged + "BONDS_WITHOUT_HYDROGEN (line 5) holds 3 values, where "
                                      "POINTERS give 0 (3 × NBONA): the section or POINTERS is damaged"},
      {file(0, 99999999, 1, bond),
       damaged + "BONDS_WITHOUT_HYDROGEN (line 5) holds only 3 values, where POINTERS give "
                 "299999997 (3 × MBONA): the file is cut short or damaged"},
      {file(0, 0, 0, "%FLAG BONDS_INC_HYDROGEN\n0 3 1\n"),
       damaged + "BONDS_INC_HYDROGEN (line 5) holds 3 values, where POINTERS give 0 (3 × NBONH): "
                 "the section or POINTERS is damaged"},
      // A blank section under a count of 0 is the format's empty section.
      {file(0, 0, 0, "%FLAG BONDS_INC_HYDROGEN\n%FORMAT(10I8)\n\n"), "<no error>"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error) << text;
}

// Each section holds the count the format gives it, kept or skipped: its
// POINTERS count, or an earlier section's (SOLVENT_POINTERS, CMAP); a file
// that ends without a line feed ends in a whole field; a names section
// may lose blank names at the end of its last line.
TEST(PrmtopRead, SectionsHoldTheirCounts) {
  // Six lines long, so a section added to it has its flag on the seventh line, which the expected
  // messages rely on.
  const std::string head =
      "%FLAG POINTERS\n%FORMAT(10I8)\n       3       3\n"
      "%FLAG ATOM_NAME\n%FORMAT(20a4)\nA   B   C\n";
  const auto ints = [](std::string_view flag, std::initializer_list<int> v) {
    std::string out = fmt::format("%FLAG {}\n%FORMAT(10I8)\n", flag);
    for (int x : v) out += fmt::format("{:8d}", x);
    return out + "\n";
  };
  // Left without a line feed after its third parameter value, so that each case can end it in its
  // own way: a fourth value, nothing more, or part of a field. The resolution 2 asks for 2 × 2 = 4
  // values.
  const std::string cmap = pointed(0, "") + ints("CMAP_COUNT", {1, 1}) +
                           "%FLAG CMAP_RESOLUTION\n%FORMAT(20I4)\n   2\n"
                           "%FLAG CMAP_PARAMETER_01\n%FORMAT(8F9.5)\n  0.10000  0.20000  0.30000";
  // In the case cut at 41 characters, the flag and format lines of IROTAT take 13 + 14 = 27, which
  // leaves 14 characters of values: the whole field of 10, then "     2", six of the eight columns
  // that held 200. Read as it stands it would be taken for a 2, so a file ending inside a field
  // must be an error.
  struct Case {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {head + ints("IROTAT", {0, 0, 0}), ""},
      {head + ints("IROTAT", {0, 0}),
       "amber prmtop %FLAG IROTAT (line 7) holds only 2 values, where POINTERS give 3 (NATOM): "
       "the file is cut short or damaged"},
      {head + ints("POLARIZABILITY", {0, 0, 0, 0}),
       "amber prmtop %FLAG POLARIZABILITY (line 7) holds 4 values, where POINTERS give 3 "
       "(NATOM): the section or POINTERS is damaged"},
      {head + ints("SOLVENT_POINTERS", {1, 2, 2}) + ints("ATOMS_PER_MOLECULE", {1, 2}), ""},
      {head + ints("SOLVENT_POINTERS", {1, 2, 2}) + ints("ATOMS_PER_MOLECULE", {3}),
       "amber prmtop %FLAG ATOMS_PER_MOLECULE (line 10) holds only 1 values, where "
       "SOLVENT_POINTERS gives 2 (NSPM): the file is cut short or damaged"},
      {cmap + "  0.40000\n" + ints("CMAP_INDEX", {1, 2, 3, 4, 5, 1}), ""},
      {cmap + "\n",
       "amber prmtop %FLAG CMAP_PARAMETER_01 (line 9) holds only 3 values, where CMAP_RESOLUTION "
       "gives 4 (2 × 2): the file is cut short or damaged"},
      // Cut inside a field, of a section kept or skipped; a short field the
      // file does not end in is read (the width is a writer's).
      {head + ints("IROTAT", {10, 200, 3000}).substr(0, 41),
       "amber prmtop %FLAG IROTAT (line 7) ends its line 9 in part of a field: '     2' is 6 of "
       "the 8 characters its %FORMAT gives each value: the file is cut short or damaged"},
      {cmap + "  0.4",
       "amber prmtop %FLAG CMAP_PARAMETER_01 (line 9) ends its line 11 in part of a field: '  0.4' "
       "is 5 of the 9 characters its %FORMAT gives each value: the file is cut short or damaged"},
      {head + "%FLAG IROTAT\n%FORMAT(10I8)\n       0      0       0\n", ""},
      {head + "%FLAG IROTAT\n%FORMAT(10I8)\n       0       0       0\n%FLAG RADII\n%FORM",
       "amber prmtop ends in the header of %FLAG RADII ('%FORM'): the file is cut short"},
      // Types of three atoms on their one line, the last blank; the same line
      // where the file ends in it is cut, inside a name or after one.
      {head + "%FLAG AMBER_ATOM_TYPE\n%FORMAT(20a4)\nCT  HC\n", ""},
      {head + "%FLAG AMBER_ATOM_TYPE\n%FORMAT(20a4)\nCT  H",
       "amber prmtop %FLAG AMBER_ATOM_TYPE (line 7) ends its line 9 in part of a field: 'H' is 1 "
       "of the 4 characters its %FORMAT gives each value: the file is cut short or damaged"},
      {head + "%FLAG AMBER_ATOM_TYPE\n%FORMAT(20a4)\nCT  HC  ",
       "amber prmtop %FLAG AMBER_ATOM_TYPE (line 7) holds only 2 values, where POINTERS give 3 "
       "(NATOM): the file is cut short or damaged"},
      {head + "%FLAG AMBER_ATOM_TYPE\n%FORMAT(20a4)\nCT  HC\n%FLAG JOIN_ARRAY\n%FORMAT(10I8)\n",
       "amber prmtop ends in the header of %FLAG JOIN_ARRAY ('%FORMAT(10I8)'): the file is cut "
       "short"},
  };
  for (const auto& c : cases) {
    const std::string got = parse_error(c.text);
    // The common "parse error: " prefix is added here so that the table can leave it out; a case
    // without an error must give the "<no error>" text.
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : "parse error: " + c.error) << c.text;
  }
}

// A water in the layout before %FLAG sections: a title, thirty pointers,
// then the sections in their fixed order, an empty one as a blank line;
// a truncated octahedron's box at the end.
std::string old_layout_water() {
  // Fields of six columns, twelve to a line. An empty list still gives a line feed, since this
  // layout marks an empty section by a blank line.
  auto ints = [](std::initializer_list<int> v) {
    std::string out;
    int k = 0;
    for (int x : v) {
      out += fmt::format("{:6d}", x);
      if (++k % 12 == 0) out += '\n';
    }
    // After a multiple of twelve the loop has already ended the line, so a second line feed here
    // would look like an empty section. The test for k == 0 supplies the blank line of an empty
    // list.
    if (k % 12 != 0 || k == 0) out += '\n';
    return out;
  };
  auto reals = [](std::initializer_list<double> v) {
    std::string out;
    for (double x : v) out += fmt::format("{:16.8E}", x);
    return out + "\n";
  };
  std::string t = "old layout water\n";
  // These counts decide how many values each later section is read for: two atoms, one type, one
  // bond with hydrogen, two exclusion entries, one residue. The thirty of them fill two lines of
  // twelve and one of six. The box flag, value 28, is 2 and goes with the octahedral angle at the
  // end.
  t += ints({2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 1, 0, 0, 1, 0,
             0, 0, 0, 0, 0, 0, 0, 2, 2, 0});
  t += "O   H1  \n";                                   // ATOM_NAME
  t += reals({-0.834 * 18.2223, 0.417 * 18.2223});     // CHARGE
  t += reals({15.9994, 1.008});                        // MASS
  t += ints({1, 1}) + ints({1, 1}) + ints({1});        // type index, excluded counts, NB index
  t += "WAT \n" + ints({1});                           // residues
  t += reals({553.0}) + reals({0.9572});               // bond parameters
  // Sections have no names here and are found by position alone, so each empty one needs its own
  // line: two for angle parameters and three for dihedral parameters. One line too few would shift
  // all the sections after it.
  t += "\n\n\n\n\n";                                   // angles, dihedrals: none
  t += reals({0.0}) + reals({581935.5}) + reals({594.8});  // SOLTY, LJ A and B
  t += ints({0, 3, 1}) + "\n\n\n\n\n";                 // one bond with H; no others
  // Atom 1 excludes atom 2. Atom 2 has nothing after it to exclude and holds the placeholder 0,
  // which is why both excluded counts above are 1.
  t += ints({2, 0});                                   // excluded atoms
  t += "\n\n\n";                                       // hydrogen-bond terms: none
  t += "OW  HW  \nM   E   \n" + ints({0, 0}) + ints({0, 0});
  t += ints({1, 1, 2}) + ints({2}) + reals({109.4712206, 32.168, 32.168, 32.168});
  return t;
}

TEST(PrmtopRead, LayoutBeforeFlagSections) {
  const std::string text = old_layout_water();
  // Fatal, since the rest of the test is only about the old layout and would otherwise report
  // failures of the wrong reader.
  ASSERT_TRUE(prmtop_text_is_old_layout(text));
  auto t = parse_ok(text);
  EXPECT_EQ(t.atom_names, (std::vector<std::string>{"O", "H1"}));
  EXPECT_NEAR(t.charges[0], -0.834f, 1e-6f);
  EXPECT_FLOAT_EQ(t.masses[1], 1.008f);
  EXPECT_EQ(t.amber_atom_types, (std::vector<std::string>{"OW", "HW"}));
  EXPECT_EQ(t.residue_labels, std::vector<std::string>{"WAT"});
  EXPECT_EQ(t.bonds, (std::vector<std::array<std::uint64_t, 2>>{{0, 1}}));
  EXPECT_EQ(t.atoms_per_molecule, std::vector<std::uint64_t>{2});
  EXPECT_EQ(t.box_dimensions, (std::vector<float>{109.4712206f, 32.168f, 32.168f, 32.168f}));
  EXPECT_EQ(t.lennard_jones_acoef, std::vector<float>{581935.5f});
  // Cut inside a section: the section and how far it got.
  const std::size_t cut = text.find("WAT ");
  EXPECT_EQ(parse_error(text.substr(0, cut)),
            "parse error: amber prmtop (layout before %FLAG sections) ends in RESIDUE_LABEL after 0 "
            "of its 1 values");
  // A field that is no number is an error, as in the %FLAG layout.
  std::string bad = text;
  // Six characters replace six, so the bond's other two fields keep their columns and the layout
  // stays in step; only the first index is bad.
  bad.replace(bad.find("     0     3     1"), 6, "     x");
  EXPECT_EQ(parse_error(bad), "parse error: amber prmtop invalid BONDS_INC_HYDROGEN value 'x'");
  // Without a %FLAG section and without the layout, nothing is read.
  EXPECT_FALSE(prmtop_text_is_old_layout(""));
  EXPECT_FALSE(prmtop_text_is_old_layout("%FLAG POINTERS\n" + text));
}

TEST(PrmtopRead, ResidueNumbersAndAmoeba) {
  // The twelfth pointer, NRES, is 2. The text is eight lines long, so a section added to it has
  // its flag on the ninth.
  const std::string two =
      "%FLAG POINTERS\n3 0 0 0 0 0 0 0 0 0 0 2\n%FLAG ATOM_NAME\nA B C\n%FLAG RESIDUE_LABEL\nALA "
      "GLY\n%FLAG RESIDUE_POINTER\n1 3\n";
  EXPECT_TRUE(parse_ok(two).residue_numbers.empty());
  // The line is read in fields of four: " 270", then " -3", which is one character short and still
  // accepted at the end of a line. Negative residue numbers are kept.
  auto numbered = parse_ok(two + "%FLAG RESIDUE_NUMBER\n%FORMAT(20I4)\n 270 -3\n");
  EXPECT_EQ(numbered.residue_numbers, (std::vector<std::int32_t>{270, -3}));
  // The second argument is the residue's ordinal from 1, so 2 asks for the second number. An
  // ordinal with no number in the list gives itself back.
  EXPECT_EQ(prmtop_residue_number(numbered, 2), -3);
  EXPECT_EQ(prmtop_residue_number(numbered, 3), 3);  // beyond the list: the ordinal
  // One number a residue, as NRES gives, or the section is refused.
  for (auto [values, got] : {std::pair{" 270\n", "only 1 values, where POINTERS give 2 (NRES): the "
                                                  "file is cut short or damaged"},
                             {" 270 -3 5\n", "3 values, where POINTERS give 2 (NRES): the section "
                                             "or POINTERS is damaged"},
                             {"\n", "only 0 values, where POINTERS give 2 (NRES): the file is cut "
                                    "short or damaged"}})
    EXPECT_EQ(parse_error(two + "%FLAG RESIDUE_NUMBER\n%FORMAT(20I4)\n" + values),
              fmt::format("parse error: amber prmtop %FLAG RESIDUE_NUMBER (line 9) holds {}", got))
        << values;
  // With POINTERS short of NRES, one number a residue label.
  const std::string unpointed = pointed(3, two.substr(two.find("%FLAG ATOM_NAME")));
  EXPECT_EQ(parse_error(unpointed + "%FLAG RESIDUE_NUMBER\n%FORMAT(20I4)\n 270\n"),
            "parse error: amber prmtop RESIDUE_NUMBER length mismatch: got 1, expected 2");
  auto sys = project_prmtop(numbered, false);
  ASSERT_TRUE(sys) << sys.error().to_string();
  // Pointers 1 and 3 put the first two atoms in residue 1 and the third in residue 2, so the
  // file's numbers appear as 270, 270, -3.
  EXPECT_EQ(sys->atoms.resid, (std::vector<std::int32_t>{270, 270, -3}));
  // POINTERS promises one bond that the text lacks, and still the AMOEBA message is the one given.
  // That check therefore has to come before the counts are compared.
  EXPECT_EQ(parse_error("%FLAG POINTERS\n0 0 1\n%FLAG AMOEBA_FORCEFIELD\n%FORMAT(i8)\n1\n"),
            "parse error: an AMOEBA topology (AMOEBA_ sections), which is not read: ParmEd reads it "
            "(parmed.load_file(path, xyz=restart)); save its atoms there as a PDB or PSF "
            "(.save('system.pdb')) and read that");
}

// ---------------------------------------------------------------- writing

// The title line: the first residue label, else a fixed name, so that
// readers that insist on a title get one and the output never varies.
TEST(PrmtopWrite, TitleFromFirstResidueLabel) {
  // The label is trimmed and cut to 80 characters. An all-blank label, one that starts with a
  // percent sign and one that contains a tab fall back to the fixed name; a title beginning with %
  // could be taken for a header line.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"HDA", "RPT"}, "HDA"}, {{" PE "}, "PE"},   {{"   "}, "sylo"},
      {{"%FLA"}, "sylo"},      {{"A\tB"}, "sylo"}, {{std::string(90, 'x')}, std::string(80, 'x')},
  };
  for (const auto& [labels, title] : cases) {
    auto t = minimal({"CA"}, {6});
    t.residue_labels = labels;
    // Only the number of pointers matters here: the writer wants one for each label, and the title
    // does not depend on where residues start.
    t.residue_pointers.assign(labels.size(), 1);
    const auto lines = section_lines(render(t), "TITLE");
    ASSERT_EQ(lines.size(), 1u);
    // The title fills its line: 80 characters in all, padded with blanks.
    EXPECT_EQ(lines[0], title + std::string(80 - title.size(), ' '));
    // Read back: the title is no section of the record.
    auto back = structure_parse_prmtop(render(t), 0);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->residue_labels.size(), labels.size());
  }
}

TEST(PrmtopWrite, OneAtomFile) {
  auto t = minimal({"CA"}, {6});
  t.charges = {1.0f};
  const std::string s = render(t);
  EXPECT_TRUE(s.starts_with("%VERSION  VERSION_STAMP = V0001.000\n%FLAG TITLE\n%FORMAT(20a4)\nMOL" +
                            std::string(77, ' ') + "\n%FLAG POINTERS\n%FORMAT(10I8)\n"));
  // Thirty-one values, ten to a line, so the last stands alone. The ones that are not zero are
  // NATOM, NTYPES, the length of the exclusion list, NRES, value 19, and the largest residue's
  // atom count. The exclusion list counts 1 although nothing is excluded, because of the
  // placeholder checked below.
  EXPECT_EQ(section_lines(s, "POINTERS"),
            (std::vector<std::string>{
                "       1       1       0       0       0       0       0       0       0       0",
                "       1       1       0       0       0       0       0       0       1       0",
                "       0       0       0       0       0       0       0       0       1       0",
                "       0"}));
  // The charge 1.0 is scaled back by 18.2223. The float nearest to that product prints as
  // 18.2222996 in nine digits, so the last digits are no error; 0.8 becomes 8.00000012E-1 below in
  // the same way.
  EXPECT_EQ(section_lines(s, "CHARGE"), std::vector<std::string>{"    1.82222996E1"});
  EXPECT_EQ(section_lines(s, "MASS"), std::vector<std::string>{"    1.20000000E1"});
  EXPECT_EQ(section_lines(s, "SCREEN"), std::vector<std::string>{"   8.00000012E-1"});
  EXPECT_EQ(section_lines(s, "ATOM_NAME"), std::vector<std::string>{"CA  "});
  // Sections without values keep one empty line, as AMBER writes them.
  for (const char* empty : {"BONDS_INC_HYDROGEN", "ANGLE_FORCE_CONSTANT", "HBCUT"})
    EXPECT_EQ(section_lines(s, empty), std::vector<std::string>{""}) << empty;
  // Checks the raw text and not the split lines, so that exactly one blank line, neither none nor
  // two, stands between the format line and the next flag.
  EXPECT_NE(s.find("%FLAG DIHEDRALS_INC_HYDROGEN\n%FORMAT(10I8)\n\n%FLAG DIHEDRALS_WITHOUT"),
            std::string::npos);
  // An atom that excludes nothing still has a count of 1 and one entry of 0. Readers walk the list
  // by these counts, so the two sections must agree.
  EXPECT_EQ(section_lines(s, "NUMBER_EXCLUDED_ATOMS"), std::vector<std::string>{"       1"});
  EXPECT_EQ(section_lines(s, "EXCLUDED_ATOMS_LIST"), std::vector<std::string>{"       0"});
  EXPECT_EQ(section_lines(s, "RADIUS_SET"),
            std::vector<std::string>{std::string("modified Bondi radii") + std::string(60, ' ')});
  EXPECT_EQ(section_lines(s, "IPOL"), std::vector<std::string>{"       0"});
  EXPECT_EQ(s.find("BOX_DIMENSIONS"), std::string::npos);
}

TEST(PrmtopWrite, DerivedTermsExclusionsAndTypes) {
  // Three-atom chain: one angle; exclusions 2,3 | 3 | placeholder.
  auto chain3 = minimal({"A", "B", "C"}, {6, 6, 6});
  // Atoms are bonded 0-1 and 1-2, which gives the angle 0, 1, 2, written as 0 3 6 with type 1. In
  // the exclusion list atoms are numbered from 1: the first excludes its neighbour 2 and, two
  // bonds away, 3; the second excludes 3; the last has the placeholder.
  chain3.bonds = {{0, 1}, {1, 2}};
  auto s = render(chain3);
  EXPECT_EQ(section_lines(s, "ANGLES_WITHOUT_HYDROGEN"),
            std::vector<std::string>{"       0       3       6       1"});
  EXPECT_EQ(section_lines(s, "NUMBER_EXCLUDED_ATOMS"),
            std::vector<std::string>{"       2       1       1"});
  EXPECT_EQ(section_lines(s, "EXCLUDED_ATOMS_LIST"),
            std::vector<std::string>{"       2       3       3       0"});
  EXPECT_EQ(section_lines(s, "ANGLE_EQUIL_VALUE"), std::vector<std::string>{"    1.91113555E0"});
  // All three atoms are alike carbons and share one type, although none was given. The reader's
  // default differs: it gives each atom its own type.
  EXPECT_EQ(section_lines(s, "ATOM_TYPE_INDEX"),
            std::vector<std::string>{"       1       1       1"});

  // Four-atom chain: one unflagged dihedral; 1-4 pair excluded.
  auto chain4 = minimal({"A", "B", "C", "D"}, {6, 6, 6, 6});
  // Atoms three bonds apart are excluded as well, so the first atom now lists 2, 3 and 4, the
  // second 3 and 4, the third 4, and the last its placeholder: counts 3, 2, 1, 1.
  chain4.bonds = {{0, 1}, {1, 2}, {2, 3}};
  s = render(chain4);
  EXPECT_EQ(section_lines(s, "DIHEDRALS_WITHOUT_HYDROGEN"),
            std::vector<std::string>{"       0       3       6       9       1"});
  EXPECT_EQ(section_lines(s, "NUMBER_EXCLUDED_ATOMS"),
            std::vector<std::string>{"       3       2       1       1"});

  // Two terms of one torsion: the second carries the no-1-4 mark on its third index.
  chain4.dihedrals = {{0, 1, 2, 3}, {0, 1, 2, 3}};
  chain4.dihedral_types = {1, 2};
  s = render(chain4);
  EXPECT_EQ(
      section_lines(s, "DIHEDRALS_WITHOUT_HYDROGEN"),
      std::vector<std::string>{
          "       0       3       6       9       1       0       3      -6       9       2"});

  // Four-membered ring: every derived dihedral has bonded ends.
  auto ring = minimal({"A", "B", "C", "D"}, {6, 6, 6, 6});
  // Each of the four bonds is the middle of one dihedral whose end atoms are bonded to each other,
  // for example 0-1-2-3 with the bond 0-3. Such ends are no 1-4 pair, so each term carries the
  // mark. The empty list of impropers shows that the minus signs are on the third index and not
  // the fourth.
  ring.bonds = {{0, 1}, {1, 2}, {2, 3}, {0, 3}};
  auto back = structure_parse_prmtop(render(ring), 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dihedrals.size(), 4u);
  EXPECT_TRUE(back->impropers.empty());
  for (const auto& line : section_lines(render(ring), "DIHEDRALS_WITHOUT_HYDROGEN"))
    EXPECT_NE(line.find('-'), std::string::npos);

  // Methane: six angles, no dihedral, four impropers around the carbon
  // (centre third; written reversed because the carbon is atom 0), and
  // two shared atom types instead of five.
  auto ch4 = minimal({"C", "H1", "H2", "H3", "H4"}, {6, 1, 1, 1, 1});
  // Four hydrogens make 4 × 3 / 2 = 6 angles, and choosing three of the four gives four impropers.
  // There is no proper dihedral, because no bond has further neighbours at both ends.
  ch4.bonds = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
  s = render(ch4);
  EXPECT_EQ(section_lines(s, "ATOM_TYPE_INDEX"),
            std::vector<std::string>{"       1       2       2       2       2"});
  back = structure_parse_prmtop(s, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->angles.size(), 6u);
  EXPECT_TRUE(back->dihedrals.empty());
  EXPECT_EQ(back->impropers, (std::vector<std::array<std::uint64_t, 4>>{
                                 {3, 0, 2, 1}, {4, 0, 2, 1}, {4, 0, 3, 1}, {4, 0, 3, 2}}));
  // An improper needs a minus on its third and fourth index, and 0 has no negative form. With the
  // carbon, atom 0, third, the mark would be lost, so the order is turned round: 9 0 -6 -3 is
  // atoms 3, 0, 2, 1. The first line holds two of the four terms, ten values.
  EXPECT_EQ(section_lines(s, "DIHEDRALS_INC_HYDROGEN")[0],
            "       9       0      -6      -3       1      12       0      -6      -3       1");
  // An improper whose atoms avoid 0 keeps its order: centre third.
  auto imp = minimal({"X", "C", "O", "N", "H"}, {6, 6, 8, 7, 1});
  // Atom 0 has no bonds, so the centre is atom 1 and all indices in the improper can carry a sign.
  // Neighbours 2 and 3 come first, then the centre, then 4.
  imp.bonds = {{1, 2}, {1, 3}, {1, 4}};
  back = structure_parse_prmtop(render(imp), 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->impropers, (std::vector<std::array<std::uint64_t, 4>>{{2, 3, 1, 4}}));
}

TEST(PrmtopWrite, ParameterListsAndFields) {
  auto t = minimal({"LONGNAME", "N"}, {6, 7});
  t.bonds = {{0, 1}};
  // One bond of type 2 means that two bond types are needed, but three force constants are given.
  // The list does not fit and is replaced whole by the default 300 for both types; it is not cut
  // to its first two values.
  t.bond_types = {2};
  t.bond_force_constants = {1, 2, 3};
  t.masses = {12.0f};  // one short: replaced whole
  const std::string s = render(t);
  EXPECT_EQ(section_lines(s, "BOND_FORCE_CONSTANT"),
            std::vector<std::string>{"    3.00000000E2    3.00000000E2"});
  EXPECT_EQ(section_lines(s, "MASS"), std::vector<std::string>{"    1.20000000E1    1.20000000E1"});
  // Names are cut to their four columns: LONGNAME becomes LONG, and the N that follows is the
  // second atom's name with its padding.
  EXPECT_EQ(section_lines(s, "ATOM_NAME"), std::vector<std::string>{"LONGN   "});

  std::string out;
  std::vector<std::uint64_t> eleven(11, 7);
  // The section writers append to the string they are given, which is why it is cleared before
  // each further use. Eleven values show the wrap: ten on the first line and one on the next.
  prmtop_write_unsigned_section(out, "X", eleven);
  EXPECT_EQ(out,
            "%FLAG X\n%FORMAT(10I8)\n"
            "       7       7       7       7       7       7       7       7       7       7\n    "
            "   7\n");
  // A value too wide for eight columns widens the section's fields and its
  // format line, so fixed-width readers still read it.
  out.clear();
  // 123456789 has nine digits, so each field in the section becomes ten wide, one blank for
  // separation included, and the format line says 10I10. Widening only the one field would shift
  // the columns of the rest.
  prmtop_write_signed_section(out, "DIHEDRALS_INC_HYDROGEN", {123456789, -3, 0, 3, 1});
  EXPECT_EQ(out,
            "%FLAG DIHEDRALS_INC_HYDROGEN\n%FORMAT(10I10)\n 123456789        -3         0         "
            "3         1\n");
  auto back = structure_parse_prmtop(pointed(0, out), 0);
  ASSERT_TRUE(back);
  // 123456789 / 3 = 41152263. The sign of the second index is dropped without making a mark, as
  // only the third and fourth carry a meaning, and so this is a proper dihedral.
  EXPECT_EQ(back->dihedrals, (std::vector<std::array<std::uint64_t, 4>>{{41152263, 1, 0, 1}}));

  out.clear();
  // The odd values: a negative zero keeps its sign, NaN and infinity are written as words
  // right-aligned in 16 columns, and exponents have neither a plus sign nor leading zeros. 1e-20
  // shows its nearest float, 9.99999968E-21.
  prmtop_write_float_section(out, "F", {-0.5f, 0.0f, -0.0f, NAN, -INFINITY, 1e-20f});
  EXPECT_EQ(out,
            "%FLAG F\n%FORMAT(5E16.8)\n  -5.00000000E-1    0.00000000E0   -0.00000000E0            "
            " NaN            -inf\n"
            "  9.99999968E-21\n");
}

// The float fields against fmt's "{:.8e}" with the exponent rewritten, over
// seeded random bit patterns and exact decimal ties at the ninth digit.
TEST(PrmtopWrite, FloatFieldsMatchFormattedScientific) {
  // Builds the expected text the slow way. fmt gives an exponent such as e+01, and stoi turns
  // "+01" into 1, which drops the sign and the zero, so 10 becomes 1.00000000E1. NaN and infinity
  // are handled first, as they have no exponent to cut at.
  const auto reference = [](float v) {
    if (std::isnan(v)) return std::string("NaN");
    if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
    const std::string sci = fmt::format("{:.8e}", static_cast<double>(v));
    const auto e = sci.find('e');
    return fmt::format("{}E{}", sci.substr(0, e), std::stoi(sci.substr(e + 1)));
  };
  std::vector<float> values{0.0f,           -0.0f,        1.0f,         -1.0f, 1e-45f,
                            -3.4028235e38f, 1234567.125f, 1048576.375f, 0.125f};
  // A fixed start value makes each run test the same numbers, so a failure can be repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the upper half of the state, since the low bits of such a generator, taken modulo
    // 2^64, repeat after short periods. The bits are copied into a float as they are, so NaNs,
    // infinities and subnormal numbers can occur too.
    const auto bits = static_cast<std::uint32_t>(state >> 32);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  // Each m is odd and fits a float's 24 bits, so m / 2^k is exact and its decimal form ends in 5.
  // For m = 8388609 and k = 3 that is 1048576.125, ten digits where nine are written: it lies
  // exactly between 1.04857612 and 1.04857613, and nothing but the tie rule decides.
  for (int k = 1; k <= 24; ++k)
    for (std::uint32_t m = (1u << 23) + 1; m < (1u << 23) + 2000; m += 2)
      values.push_back(std::ldexp(static_cast<float>(m), -k));
  // Runs of repeated values (a repeat reuses the text before it): signed
  // zeros and neighbouring floats must still come out apart.
  for (float v : {1.5f, 1.5f, 1.5f, 0.0f, -0.0f, -0.0f, 0.0f, NAN, NAN, 2.0f,
                  std::nextafter(2.0f, 3.0f), 2.0f})
    values.push_back(v);
  std::string out;
  prmtop_write_float_section(out, "F", values);
  std::string expected = "%FLAG F\n%FORMAT(5E16.8)\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    expected += fmt::format("{:>16}", reference(values[i]));
    // One line feed after each fifth value and one after the last. The two conditions are joined
    // in a single test, so a list whose length is a multiple of five does not get an extra blank
    // line.
    if (i % 5 == 4 || i + 1 == values.size()) expected += '\n';
  }
  EXPECT_EQ(out, expected);
}

TEST(PrmtopWrite, ValidationLeavesExistingFile) {
  TempDir dir;
  // The file already has content, so that the later checks for "old" can show that a refused
  // topology leaves it as it was.
  auto p = dir.file("keep.prmtop", "old");
  PrmtopTopology empty;
  EXPECT_EQ(structure_write_prmtop(p, empty).error().to_string(),
            "invalid structure data: prmtop writer requires at least one atom");
  auto t = minimal({"A"}, {6});
  t.residue_labels.clear();
  EXPECT_EQ(structure_write_prmtop(p, t).error().to_string(),
            "invalid structure data: prmtop writer requires residue labels and pointers");
  // Two names and two charges against one atomic number. The record is refused rather than filled
  // up, unlike a mass list of the wrong length, which the writer replaces.
  t = minimal({"A", "B"}, {6});
  EXPECT_EQ(structure_write_prmtop(p, t).error().message(),
            "prmtop writer requires atom_names, atomic_numbers, and charges lengths to match");
  EXPECT_EQ(slurp(p), "old");
  // Corrupt type indices are refused instead of sizing huge default tables.
  t = minimal({"A", "B"}, {6, 6});
  t.bonds = {{0, 1}};
  t.bond_types = {4000000000u};
  EXPECT_EQ(structure_write_prmtop(p, t).error().message(),
            "prmtop bond type index 4000000000 is too large");
  // The bond type has to be taken out first, or its error would be reported again and the atom
  // types would not be reached. 100000 types would need an index of 100000 × 100000 = 10^10
  // entries.
  t.bond_types.clear();
  t.atom_type_indices = {1, 100000};
  EXPECT_EQ(structure_write_prmtop(p, t).error().message(),
            "prmtop writer cannot build a Lennard-Jones table for 100000 atom types");
  t = minimal({"A", "B"}, {6, 6});
  // Only the sign and the place of the value can be seen in the message, so the atom is named too,
  // counted from 0.
  t.charges[1] = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(structure_write_prmtop(p, t).error().message(),
            "prmtop charge -inf of atom 1 is not a finite number");
  EXPECT_EQ(slurp(p), "old");
  t = minimal({"A"}, {6});
  ASSERT_TRUE(structure_write_prmtop(p, t));
  EXPECT_TRUE(slurp(p).starts_with("%VERSION"));
  // The target must be the directory's only entry after all the failed and the successful writes,
  // so a write may not leave a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(PrmtopWrite, WrittenThroughALinkKeepingTheMode) {
  TempDir dir;
  namespace fs = std::filesystem;
  const auto p = dir.file("real.prmtop", "old");
  // Read and write for the owner alone, which differs from the usual mode of a new file. Replacing
  // the target by a fresh file without copying the mode would show up below.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  const std::string link = dir.file("link.prmtop");
  // The link's target is relative and is resolved against the directory the link is in, not the
  // working directory, so the writer has to follow it that way.
  fs::create_symlink("real.prmtop", link);
  ASSERT_TRUE(structure_write_prmtop(link, minimal({"A"}, {6})));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(slurp(p).starts_with("%VERSION"));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file and its link are the only entries; the empty braces make the end iterator.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2);
}

// ---------------------------------------------------------------- coordinates

TEST(Inpcrd, ReadCases) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads; errors name the file
    std::size_t atoms;
  };
  // A first line with a decimal number is no count: "1.5 2 3" is already coordinates, and six
  // values make two atoms. A count may be followed by the restart's time. With one atom a last
  // line of six values can only be a box, so bad lengths or angles there are errors, while with
  // two atoms it may also be velocities and is not refused.
  const Case cases[] = {
      {"t\n2\n1 2 3 4 5 6\n", nullptr, 2},
      {"t\n1.5 2 3\n4 5 6\n", nullptr, 2},
      {"t\n    2  0.1000000E+02\n1 2 3 4 5 6\n", nullptr, 2},
      {"t\n2\n1 2 3 4 5 6\n10 10 10 90 90 90\n", nullptr, 2},
      {"t\n2\n1 2 3\n", "amber inpcrd does not contain enough coordinates", 0},
      {"t\n1.0 2 3 4\n", "amber inpcrd coordinate count is not divisible by 3", 0},
      {"t\n", "amber inpcrd missing atom count", 0},
      {"t", "amber inpcrd missing atom count", 0},
      {"t\n0\n", "no atoms found in amber inpcrd", 0},
      {"t\n2\n1 2 3 4 5 6\n1 2 3 x 5 6\n", "invalid coordinate value: x", 0},
      // Coordinates that are no finite float; a box line's are the cell's.
      {"t\n2\n1 2 3 4 -inf 6\n", "y coordinate of atom 1 '-inf' is not a finite number", 0},
      {"t\n1\nnan 2 3\n", "x coordinate of atom 0 'nan' is not a finite number", 0},
      {"t\n1\n1 2 3.5e38\n", "z coordinate of atom 0 '3.5e38' is not a finite number", 0},
      {"\xff\xfe title\n1\n1 2 3\n", nullptr, 1},
      // A box line that makes no cell is refused; zeros are no box, and two
      // atoms' six values may be velocities.
      {"t\n1\n1 2 3\n-10 10 10 90 90 90\n",
       "amber inpcrd box lengths -10, 10 and 10 Å make no cell: each must exceed 1e-06 Å", 0},
      {"t\n1\n1 2 3\n10 10 10 120 120 120\n",
       "amber inpcrd box lengths 10, 10 and 10 Å and angles 120, 120 and 120 degrees are singular: "
       "they span no volume",
       0},
      {"t\n1\n1 2 3\n0 0 0 0 0 0\n", nullptr, 1},
      {"t\n2\n1 2 3 4 5 6\n0.1 0.2 0.3 0.4 0.5 0.6\n", nullptr, 2},
  };
  for (const auto& c : cases) {
    auto p = dir.file("case.crd", c.text);
    auto s = structure_read_inpcrd(p, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().to_string(), "parse error: " + p + ": " + c.error) << c.text;
    } else {
      ASSERT_TRUE(s) << c.text << s.error().to_string();
      EXPECT_EQ(s->atoms.size(), c.atoms) << c.text;
      // The coordinates that are read run on to 3 times the atom count, so the last z shows that
      // values were neither skipped nor taken from a box or velocity line. For two atoms it is 6.
      EXPECT_EQ(s->atoms.back().coords[2], static_cast<float>(3 * c.atoms)) << c.text;
    }
  }
  auto s = structure_read_inpcrd(dir.file("b.crd", "t\n2\n1 2 3 4 5 6\n10 11 12 90 90 90\n"),
                                 std::nullopt);
  ASSERT_TRUE(s && s->box_matrix);
  EXPECT_EQ((*s->box_matrix)[2][2], 12.0f);

  // Values that fill their 12 columns touch their neighbours.
  s = structure_read_inpcrd(dir.file("w.crd", "t\n     1\n-100.1234567-200.12345671000.1234567\n"),
                            std::nullopt);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FLOAT_EQ(s->atoms[0].coords[0], -100.1234567f);
  EXPECT_FLOAT_EQ(s->atoms[0].coords[1], -200.1234567f);
  EXPECT_FLOAT_EQ(s->atoms[0].coords[2], 1000.1234567f);
}

TEST(Inpcrd, WithTopology) {
  TempDir dir;
  auto top = dir.file(
      "t.prmtop",
      "%FLAG POINTERS\n5\n%FLAG ATOM_NAME\nCA  HB2 X   Y   Z\n%FLAG ATOMIC_NUMBER\n6 0 0 0 0\n"
      "%FLAG RESIDUE_POINTER\n1 4\n%FLAG RESIDUE_LABEL\nALA GLY\n%FLAG CHARGE\n18.2223 0 0 0 0\n"
      "%FLAG BONDS_WITHOUT_HYDROGEN\n0 3 1\n");
  auto crd = dir.file("t.crd", "t\n5\n0 0 0 1 1 1 2 2 2 3 3 3 4 4 4\n");
  // Atom 0 takes its element from atomic number 6. HB2 has atomic number 0, so its name decides
  // and gives H. Pointers 1 and 4 put the first three atoms in ALA and the other two in GLY.
  auto s = structure_read_inpcrd(crd, top);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->atoms[0].element, "C");
  EXPECT_EQ(s->atoms[1].element, "H");
  EXPECT_EQ(s->atoms[0].charge, 1.0f);
  EXPECT_EQ(s->atoms[2].resname, "ALA");
  EXPECT_EQ(s->atoms[3].resname, "GLY");
  EXPECT_EQ(s->atoms[4].resid, 2);
  EXPECT_EQ(s->bonds, (std::vector<BondPair>{{0, 1}}));
  EXPECT_EQ(s->atoms[4].chain, U'A');  // no RESIDUE_CHAINID

  // RESIDUE_CHAINID: a chain per residue, in the structure and the System.
  const std::string chained = dir.file(
      "c.prmtop",
      "%FLAG POINTERS\n5\n%FLAG ATOM_NAME\nCA  HB2 X   Y   Z\n%FLAG RESIDUE_POINTER\n1 4\n"
      "%FLAG RESIDUE_LABEL\nALA GLY\n%FLAG RESIDUE_CHAINID\n%FORMAT(20a4)\nA   B   \n");
  s = structure_read_inpcrd(crd, chained);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->atoms[2].chain, U'A');
  EXPECT_EQ(s->atoms[3].chain, U'B');
  auto sys = system_from_prmtop_file(chained);
  ASSERT_TRUE(sys) << sys.error().to_string();
  std::string chains;
  // The System holds chains as ids into its own text table, so each is looked up before the
  // comparison. The joined string has one letter for each atom: three in the first residue and two
  // in the second.
  for (auto c : sys->atoms.chain) chains += sys->text_or_empty(c);
  EXPECT_EQ(chains, "AAABB");

  // The two files disagree on the number of atoms in either direction. More coordinates than NATOM
  // is reported against the topology, and fewer than NATOM against the coordinate file.
  auto small = dir.file("s.prmtop", "%FLAG POINTERS\n2\n%FLAG ATOM_NAME\nA B\n");
  auto crd3 = dir.file("c3.crd", "t\n3\n0 0 0 1 1 1 2 2 2\n");
  // Each file's faults name that file.
  EXPECT_EQ(structure_read_inpcrd(crd3, small).error().to_string(),
            "parse error: " + small + ": amber prmtop NATOM length mismatch: got 3, expected 2");
  auto crd2 = dir.file("c2.crd", "t\n2\n0 0 0 1 1 1\n");
  EXPECT_EQ(structure_read_inpcrd(crd2, top).error().to_string(),
            "parse error: " + crd2 + ": amber inpcrd has 2 atoms but prmtop has 5");
}

TEST(Inpcrd, WriteAndReadBack) {
  TempDir dir;
  StructureData s;
  for (auto c :
       {std::array<float, 3>{1, -2.5f, 3}, {-1234.5678f, 12345.678f, -99999.5f}, {0, 0, 0}}) {
    StructureAtom a;
    a.coords = c;
    s.atoms.push_back(a);
  }
  auto p = dir.file("o.rst7");
  ASSERT_TRUE(structure_write_inpcrd(s, p, 1.0f));
  // Each value fills 12 columns, and decimals give way to size: seven for 1, six for 12345.678 and
  // five for -99999.5. The digits are the shortest that name the float, then zeros: 12345.678f
  // really holds 12345.677734375 but is written 12345.678000.
  EXPECT_EQ(slurp(p),
            "TITLE kelm-pack\n     3\n"
            "   1.0000000  -2.5000000   3.0000000-1234.56770012345.678000-99999.50000\n"
            "   0.0000000   0.0000000   0.0000000\n");
  auto back = structure_read_inpcrd(p, std::nullopt);
  ASSERT_TRUE(back) << back.error().to_string();
  for (std::size_t i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back->atoms[i].coords[k], s.atoms[i].coords[k], 1e-3);

  // Writing no atoms is allowed and gives a title and a count of 0. The reader does not accept
  // such a file, as ReadCases shows.
  s.atoms.clear();
  ASSERT_TRUE(structure_write_inpcrd(s, p, 1.0f));
  EXPECT_EQ(slurp(p), "TITLE kelm-pack\n     0\n");

  StructureAtom huge;
  // The whole part alone has thirteen digits, more than the 12 columns of a field, so the value is
  // refused; cutting it would write another number.
  huge.coords = {1e12f, 0, 0};
  s.atoms = {huge};
  EXPECT_EQ(structure_write_inpcrd(s, p, 1.0f).error().kind(), StructureError::Kind::InvalidData);
}

// The box line after the positions: lengths and angles, 6F12.7, for any cell
// the line can hold; read back as the same box.
TEST(Inpcrd, BoxLineWrittenAndReadBack) {
  TempDir dir;
  StructureData one;
  one.atoms.resize(1);
  one.atoms[0].coords = {1, 2, 3};
  const float tri_cell[6] = {30, 40, 50, 70, 80, 60};
  const float oct_cell[6] = {45.3f, 45.3f, 45.3f, 109.4712190f, 109.4712190f, 109.4712190f};
  // A case gives its box either as lengths or as a matrix. The third number pair is the scale and
  // the widening d, which are applied as (length + d) × scale: 30 with d = 2 and scale 0.5 is
  // written as 16.
  struct Case {
    const char* what;
    std::array<float, 3> lengths;
    std::optional<BoxMatrix> matrix;
    float scale, d;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"lengths", {30, 40, 50}, std::nullopt, 1, 0,
       "  30.0000000  40.0000000  50.0000000  90.0000000  90.0000000  90.0000000\n"},
      {"widened, scaled", {30, 40, 50}, std::nullopt, 0.5f, 2,
       "  16.0000000  21.0000000  26.0000000  90.0000000  90.0000000  90.0000000\n"},
      {"triclinic", {}, box_from_cell(tri_cell), 1, 0,
       "  30.0000000  40.0000000  50.0000000  70.0000000  80.0000000  60.0000000\n"},
      {"truncated octahedron", {}, box_from_cell(oct_cell), 1, 0,
       "  45.3000000  45.3000000  45.3000000 109.4712190 109.4712190 109.4712190\n"},
      {"wide", {123456.5f, 40, 50}, std::nullopt, 1, 0,
       "123456.50000  40.0000000  50.0000000  90.0000000  90.0000000  90.0000000\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StructureData s = one;
    s.box = c.lengths;
    s.box_matrix = c.matrix;
    const auto p = dir.file("b.rst7");
    ASSERT_TRUE(structure_write_inpcrd(s, p, c.scale, c.d));
    const std::string text = slurp(p);
    ASSERT_TRUE(text.ends_with(c.line)) << text;
    auto back = structure_read_inpcrd(p, std::nullopt);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_TRUE(back->box_matrix);
    // Rebuilds the box that was meant: the matrix where there is one, else a diagonal of the
    // widened lengths. The scale is applied afterwards in the comparison. Cases with a matrix have
    // d = 0, so the widening need not be added to it.
    BoxMatrix want = c.matrix.value_or(BoxMatrix{{{c.lengths[0] + c.d, 0, 0},
                                                  {0, c.lengths[1] + c.d, 0},
                                                  {0, 0, c.lengths[2] + c.d}}});
    // The tolerance grows with the first box length, 0.003 for a length of 30, because the line
    // holds rounded lengths and angles from which the matrix is computed anew.
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR((*back->box_matrix)[i][k], want[i][k] * c.scale, 1e-4 * want[0][0]);
  }
  // No box, no box line, whatever the widening without a box to widen.
  const auto p = dir.file("none.rst7");
  // No matrix and a matrix of zeros both mean that there is no box. The widening of 2 is passed on
  // purpose: added to lengths of zero it would otherwise make a 2 Å cell out of nothing.
  for (const auto& none : {std::optional<BoxMatrix>{}, std::optional<BoxMatrix>{BoxMatrix{}}}) {
    StructureData s = one;
    s.box_matrix = none;
    ASSERT_TRUE(structure_write_inpcrd(s, p, 1.0f, 2.0f));
    EXPECT_EQ(slurp(p), "TITLE kelm-pack\n     1\n   1.0000000   2.0000000   3.0000000\n");
  }
}

// A box the line cannot hold is refused before the file is touched.
TEST(Inpcrd, BoxLineRefusals) {
  TempDir dir;
  StructureData one;
  one.atoms.resize(1);
  // A right-angled cell of 30, 40 and 50 turned about z. Its lengths and angles equal those of the
  // unturned cell, so the line could not tell them apart, and the box read back would no longer
  // fit the atoms. The mirrored cell below loses its sign in the same way.
  const BoxMatrix rotated{{{0, 30, 0}, {-40, 0, 0}, {0, 0, 50}}};
  const BoxMatrix mirrored{{{30, 0, 0}, {0, 40, 0}, {0, 0, -50}}};
  // The third vector is the sum of the first two, (30, 0, 0) + (0, 40, 0), so all three lie in one
  // plane and the volume is zero.
  const BoxMatrix flat{{{30, 0, 0}, {0, 40, 0}, {30, 40, 0}}};
  struct Case {
    std::array<float, 3> lengths;
    std::optional<BoxMatrix> matrix;
    // Only the beginning of the expected message, as some cases leave out the longer explanation;
    // the check below is starts_with.
    std::string message;
  };
  const std::vector<Case> cases = {
      {{30, -40, 50}, std::nullopt,
       "amber inpcrd box lengths 30, -40 and 50 Å make no cell: each must be positive"},
      {{30, 40, 0}, std::nullopt,
       "amber inpcrd box lengths 30, 40 and 0 Å make no cell: each must be positive"},
      {{}, flat,
       "amber inpcrd box vectors a = (30, 0, 0), b = (0, 40, 0), c = (30, 40, 0) Å are singular: "
       "they span no volume"},
      {{}, rotated,
       "amber inpcrd box vectors a = (0, 30, 0), b = (-40, 0, 0), c = (0, 0, 50) Å are not as "
       "AMBER holds a box (a along +x, b in the xy plane towards +y, c towards +z): its lengths "
       "and angles would give another box than the atoms'"},
      {{}, mirrored, "amber inpcrd box vectors a = (30, 0, 0), b = (0, 40, 0), c = (0, 0, -50) Å"},
      {{1e11f, 40, 50}, std::nullopt,
       "amber inpcrd box a "},
      {{30, std::nanf(""), 50}, std::nullopt, "box value nan is not a finite number"}};
  const auto p = dir.file("kept.rst7", "kept\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    StructureData s = one;
    s.box = c.lengths;
    s.box_matrix = c.matrix;
    auto w = structure_write_inpcrd(s, p, 1.0f);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), StructureError::Kind::InvalidData);
    EXPECT_TRUE(w.error().message().starts_with(c.message)) << w.error().message();
    // Checked after each case and not once at the end, so a box that damaged the file is the one
    // whose trace is printed.
    EXPECT_EQ(slurp(p), "kept\n");
  }
}

// ---------------------------------------------------------------- radii, charges, projection

TEST(PrmtopDerived, RadiiChargesProjection) {
  // Five names against four atomic numbers. X is carbon by its number. " 1HB " and CA have number
  // 0 and go by name, as hydrogen, past the blank and the digit, and as carbon. CL has a number
  // but no radius here, and Q has neither a number nor a known name, so both get 0.
  PrmtopTopology t = minimal({"X", " 1HB ", "CA", "CL", "Q"}, {6, 0, 0, 17});
  auto parse = prmtop_parse_radii(t);
  EXPECT_EQ(parse, (std::vector<float>{1.7f, 1.0f, 1.7f, 0.0f, 0.0f}));

  PrmtopTopology v;
  v.atom_names = {"A", "B"};
  v.atom_type_indices = {1, 1};
  v.nonbonded_parm_index = {1};
  v.lennard_jones_acoef = {1.0f};
  v.lennard_jones_bcoef = {2.0f};
  // The pair minimum lies at (2A / B)^(1/6), here (2 × 1 / 2)^(1/6) = 1, and an atom's radius is
  // half of it. With B = 0 in the next check the quotient does not exist, and the radius is 0.
  EXPECT_EQ(prmtop_vdw_radii(v), (std::vector<float>{0.5f, 0.5f}));
  v.lennard_jones_bcoef = {0.0f};
  EXPECT_EQ(prmtop_vdw_radii(v), (std::vector<float>{0.0f, 0.0f}));
  v.atom_type_indices = {1, 2};
  // Type 2 does not fit an index of one entry. The whole result is then empty, not just that
  // atom's radius, so a caller can tell that no radii are known.
  EXPECT_TRUE(prmtop_vdw_radii(v).empty());
  // NTYPES 3 with type 3 unused: pair (2, 2) sits at position 4 of the
  // 3 x 3 index, not at position 3 of a 2 x 2 one.
  v.ntypes = 3;
  // Position (2 - 1) × 3 + (2 - 1) = 4, from 0, holds 3, and the third B is 2, which gives radius
  // 0.5. Read as a 2 x 2 index, position 3 holds 2, whose B of 1 would give about 0.56, so the
  // expected value tells the two readings apart.
  v.nonbonded_parm_index = {1, 2, 4, 2, 3, 5, 4, 5, 6};
  v.lennard_jones_acoef.assign(6, 1.0f);
  v.lennard_jones_bcoef = {2, 1, 2, 1, 1, 1};
  EXPECT_EQ(prmtop_vdw_radii(v), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(prmtop_ntypes(v), 3u);
  PrmtopTopology w = minimal({"A", "B"}, {6, 6});
  w.atom_type_indices = {1, 2};
  w.ntypes = 3;
  auto back = structure_parse_prmtop(render(w), 0);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->ntypes, 3u);  // the writer keeps the unused type
  // The index is NTYPES squared, 3 × 3 = 9, although only two types are in use.
  EXPECT_EQ(back->nonbonded_parm_index.size(), 9u);
  EXPECT_TRUE(prmtop_parse_radii(PrmtopTopology{}).empty());

  TempDir dir;
  // Scaled by 18.2223 these are +0.5 and -0.5, which cancel exactly. The sum must be a positive
  // zero, so that it does not print as -0.
  auto p = dir.file("q.prmtop", pointed(2, "%FLAG ATOM_NAME\nA B\n%FLAG CHARGE\n9.11115 -9.11115\n"));
  auto net = prmtop_net_charge(p);
  ASSERT_TRUE(net);
  EXPECT_EQ(*net, 0.0f);
  EXPECT_FALSE(std::signbit(*net));
  auto none = prmtop_net_charge(dir.file("e.prmtop", pointed(0, "\n")));
  ASSERT_TRUE(none);
  // A sum over no charges is negative zero, so a topology without atoms can be told from one whose
  // charges cancel only by the sign.
  EXPECT_TRUE(std::signbit(*none));
  // An empty file is no topology: its charges are not read as none.
  const std::string empty = dir.file("empty.prmtop", "\n");
  EXPECT_TRUE(prmtop_net_charge(empty).error().to_string().starts_with(
      "parse error: " + empty + ": amber prmtop has no %FLAG POINTERS section"));
  const std::string bad = dir.file("b.prmtop", "%FLAG CHARGE\nx\n");
  EXPECT_EQ(prmtop_read_charges(bad).error().to_string(),
            "parse error: " + bad + ": amber prmtop invalid CHARGE value 'x'");

  // Atomic number 0 and mass 0: a massless site without an element (an
  // extra point); with a mass, the name decides.
  PrmtopTopology ep = minimal({"O", "EP1", "EP2", "LP"}, {8, 0, 0, 0});
  // EP1 and LP have neither number nor mass and stay without an element. EP2 differs from EP1 only
  // by its mass of 3, and that is enough for the name to be used, which gives E.
  ep.masses = {16.0f, 0.0f, 3.0f, 0.0f};
  auto eps = project_prmtop(ep);
  ASSERT_TRUE(eps) << eps.error().to_string();
  std::vector<std::string_view> elements;
  for (auto e : eps->atoms.element) elements.push_back(eps->text_or_empty(e));
  EXPECT_EQ(elements, (std::vector<std::string_view>{"O", "", "E", ""}));
  EXPECT_EQ(eps->atoms.mass, (std::vector<float>{16.0f, 0.0f, 3.0f, 0.0f}));
  // Without ATOMIC_NUMBER, a mass of 0 is as massless.
  ep.atomic_numbers.clear();
  eps = project_prmtop(ep);
  ASSERT_TRUE(eps) << eps.error().to_string();
  // The vector still holds views into the earlier System's text, which has just been replaced, so
  // they are dropped before the new ones are collected.
  elements.clear();
  for (auto e : eps->atoms.element) elements.push_back(eps->text_or_empty(e));
  EXPECT_EQ(elements, (std::vector<std::string_view>{"O", "", "E", ""}));

  // The record has no masses, so an atomic number of 0 does not make an atom massless here and the
  // names decide: " CA " gives C once trimmed, and an empty name gives X.
  PrmtopTopology pr = minimal({" CA ", "", "N"}, {0, 0, 7});
  pr.residue_pointers = {1, 3};
  pr.residue_labels = {"ALA", "GLY"};
  pr.atoms_per_molecule = {1};  // counts short of the atoms: molecules from bonds
  pr.bonds = {{0, 1}};
  auto sys = project_prmtop(pr);
  ASSERT_TRUE(sys) << sys.error().to_string();
  EXPECT_EQ(sys->text_or_empty(sys->atoms.element[0]), "C");
  EXPECT_EQ(sys->text_or_empty(sys->atoms.element[1]), "X");
  EXPECT_EQ(sys->text_or_empty(sys->atoms.resname[2]), "GLY");
  EXPECT_EQ(sys->atoms.resid, (std::vector<std::int32_t>{1, 1, 2}));
  // The one molecule count covers one atom of three and is set aside. The bond joins atoms 0 and
  // 1, and atom 2 stands alone, which gives ids 1, 1, 2.
  EXPECT_EQ(sys->molecule_id, (std::vector<std::uint32_t>{1, 1, 2}));
  EXPECT_EQ(sys->text_or_empty(sys->atoms.name[0]), "CA");
  // Its types are AMBER types; no solvent is marked where the molecules are
  // not the file's own.
  EXPECT_TRUE(sys->amber_types);
  EXPECT_TRUE(sys->solvent.empty());
  // Molecules from NSPSOL (the third SOLVENT_POINTERS value, from 1) on are solvent.
  PrmtopTopology solvated = pr;
  // These counts cover all three atoms, 2 + 1, and part them just as the bond does, so they are
  // accepted and the solvent mark can be applied. The third solvent pointer is 2, so the second
  // molecule, the last atom, is solvent.
  solvated.atoms_per_molecule = {2, 1};
  solvated.solvent_pointers = {1, 2, 2};
  auto marked = project_prmtop(solvated);
  ASSERT_TRUE(marked) << marked.error().to_string();
  EXPECT_EQ(marked->solvent, (std::vector<std::uint8_t>{0, 0, 1}));
  // Counts that part the atoms otherwise than the bonds: the bonds' molecules.
  PrmtopTopology moved = pr;
  // The sum is right, but 1 + 2 would separate atoms 0 and 1, which are bonded. A matching total
  // is therefore not enough for the counts to be used.
  moved.atoms_per_molecule = {1, 2};
  auto bonded = project_prmtop(moved);
  ASSERT_TRUE(bonded) << bonded.error().to_string();
  EXPECT_EQ(bonded->molecule_id, (std::vector<std::uint32_t>{1, 1, 2}));
  EXPECT_EQ(project_prmtop(PrmtopTopology{}).error().to_string(),
            "invalid structure data: cannot project empty prmtop topology into system");
  // There are three atoms, so index 7 points past the end and the projection is refused; parsing
  // alone lets such an index through, as the dihedral test with NATOM 0 shows.
  pr.bonds = {{0, 7}};
  EXPECT_EQ(project_prmtop(pr).error().to_string(),
            "invalid structure data: bond index outside system atom count");

  // An atom's residue: the one before the first pointer past the atom,
  // pointers out of order, repeated or past the atoms as a file may give
  // them; one residue an atom, without bonds, over many atoms.
  PrmtopTopology odd = minimal({"A1", "A2", "A3", "A4", "A5", "A6", "A7"}, {0, 0, 0, 0, 0, 0, 0});
  // For atom 3 the first pointer greater than 3 is the 6 in fifth place, so its residue is the
  // fourth, R4, and the repeated 3 and the stray 2 are passed over. Atoms 1 and 2 stop at the
  // first 3 and belong to R1. Atoms 6 and 7 find no larger pointer and get the last residue, R5.
  odd.residue_pointers = {1, 3, 3, 2, 6};
  odd.residue_labels = {"R1", "R2", "R3", "R4", "R5"};
  auto walked = project_prmtop(odd);
  ASSERT_TRUE(walked) << walked.error().to_string();
  std::vector<std::string_view> residues;
  for (std::uint32_t id : walked->atoms.resname) residues.push_back(walked->text_or_empty(id));
  EXPECT_EQ(residues, (std::vector<std::string_view>{"R1", "R1", "R4", "R4", "R4", "R5", "R5"}));
  EXPECT_EQ(walked->atoms.resid, (std::vector<std::int32_t>{1, 1, 4, 4, 4, 5, 5}));
  PrmtopTopology ions;
  // With one residue for each atom, a search from the first pointer for each atom would take about
  // 200000 × 200000 / 2 = 2 × 10^10 steps. The size makes such a search show up as a test that
  // hardly ends.
  const std::size_t n = 200000;
  ions.atom_names.assign(n, "NA");
  ions.atomic_numbers.assign(n, 11);
  for (std::size_t r = 1; r <= n; ++r) ions.residue_pointers.push_back(r);
  ions.residue_labels.assign(n, "NA");
  auto many = project_prmtop(ions);
  ASSERT_TRUE(many) << many.error().to_string();
  EXPECT_EQ(many->atoms.resid.back(), static_cast<std::int32_t>(n));
  EXPECT_EQ(many->molecule_id.back(), static_cast<std::uint32_t>(n));
}
}  // namespace amber_test
