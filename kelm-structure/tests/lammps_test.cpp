/*
 * Exercises the LAMMPS data reader, the writer and the functions that merge typings. Most tests
 * put a text or a StructureData into a temporary directory, run it through the reader or the
 * writer, and compare fields, the written file or the error message exactly. Results are checked
 * for success before they are dereferenced. Atom ids in a file count from 1, while bonds and terms
 * in memory hold positions from 0 in the order of the ids, so expected values on the two sides
 * differ by that shift. The typing found by the reader is what the writer and the merge functions
 * use later.
 */
#include "helpers.hpp"
#include "sylo/testing/support.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "kelm/structure/lammps.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/read_notices.hpp"

namespace lammps_test {

using namespace kelm::structure;
namespace fs = std::filesystem;

namespace {

using kelm::structure::testing::slurp;
using sylo::testing::fixtures_dir;
using sylo::testing::TempDir;

}  // namespace

// Expected numbers as MDAnalysis 2 reports them for these files.
TEST(LammpsFixtures, ReadAsMDAnalysisDoes) {
  const auto dir = fixtures_dir() / "peer" / "lammps";
  // One file decides the skip for the whole test. Once mini.data is there, the reads of the other
  // two are asserted, not skipped.
  if (!fs::exists(dir / "mini.data")) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";

  auto mini = structure_read_lammps_data((dir / "mini.data").string());
  ASSERT_TRUE(mini) << mini.error().to_string();
  ASSERT_EQ(mini->atoms.size(), 1u);
  EXPECT_FLOAT_EQ(mini->atoms[0].coords[1], 48.4455718994f);
  EXPECT_EQ(mini->atoms[0].element, "");  // mass 0.0010078 names no element
  EXPECT_EQ(mini->atoms[0].name, "T1");
  ASSERT_TRUE(mini->box_matrix);
  EXPECT_FLOAT_EQ((*mini->box_matrix)[0][0], 60.0f);
  EXPECT_FLOAT_EQ((*mini->box_matrix)[1][1], 50.0f);
  EXPECT_FLOAT_EQ((*mini->box_matrix)[2][2], 30.0f);

  auto alb = structure_read_lammps_data((dir / "albite_triclinic.data").string());
  ASSERT_TRUE(alb) << alb.error().to_string();
  ASSERT_EQ(alb->atoms.size(), 17u);
  // Atoms in ID order, as MDAnalysis lists them: id 43 (the file's 16th
  // atom line) first, id 304 last.
  EXPECT_FLOAT_EQ(alb->atoms[0].coords[0], 6.847965492945945f);
  EXPECT_FLOAT_EQ(alb->atoms[16].coords[2], 5.491572411560825f);
  ASSERT_TRUE(alb->box_matrix);
  // The rows are the cell vectors in LAMMPS's restricted form: a = (lx, 0, 0), b = (xy, ly, 0), c
  // = (xz, yz, lz). The tilts are therefore m[1][0], m[2][0] and m[2][1], in the order xy, xz, yz.
  const auto& m = *alb->box_matrix;
  EXPECT_NEAR(m[0][0], 17.152225f, 1e-5);
  EXPECT_NEAR(m[1][0], 1.5067422f, 1e-5);
  EXPECT_NEAR(m[1][1], 26.082687f, 1e-4);
  EXPECT_NEAR(m[2][0], -6.2664137f, 1e-5);
  EXPECT_NEAR(m[2][1], -0.4217943f, 1e-5);
  EXPECT_NEAR(m[2][2], 13.03943f, 1e-4);
  EXPECT_TRUE(alb->bonds.empty());

  auto many = structure_read_lammps_data((dir / "a_lot_of_bond_types.data").string());
  ASSERT_TRUE(many) << many.error().to_string();
  ASSERT_EQ(many->atoms.size(), 28u);
  ASSERT_EQ(many->bonds.size(), 27u);
  // The reader keeps the two ends of a bond in the order of the file, so they are sorted here to
  // make the comparison independent of direction.
  auto sorted = [](BondPair b) {
    return BondPair{std::min(b.first, b.second), std::max(b.first, b.second)};
  };
  EXPECT_EQ(sorted(many->bonds.front()), (BondPair{0, 1}));
  EXPECT_EQ(sorted(many->bonds.back()), (BondPair{23, 27}));
  EXPECT_EQ(many->atoms[0].element, "C");
  EXPECT_EQ(many->atoms[4].element, "F");
  EXPECT_EQ(many->atoms[5].element, "Br");
  EXPECT_FLOAT_EQ(many->atoms[3].charge, 0.41f);
  float total = 0;
  for (const auto& a : many->atoms) total += a.charge;
  EXPECT_NEAR(total, -1.64f, 1e-5);
  EXPECT_FLOAT_EQ((*many->box_matrix)[0][0], 12.906691f);
}

// Bounds of no extent along some axis (a two-dimensional run's) are no
// box, told once naming the file and the edges; along every axis no box
// without a word; a negative extent stays refused.
TEST(LammpsRead, BoundsOpenAlongAnAxisAreNoBox) {
  TempDir dir;
  // Writes the same one-atom file with the y bounds given and returns its path. The name stays the
  // same, so a later call replaces the earlier file.
  const auto file = [&](std::string_view y) {
    return dir.file("open.data", fmt::format("t\n\n1 atoms\n\n0 30 xlo xhi\n{} ylo yhi\n0 32 zlo "
                                             "zhi\n\nMasses\n\n1 12.011\n\nAtoms # atomic\n\n"
                                             "1 1 1.0 2.0 3.0\n",
                                             y));
  };
  {
    // Each block opens its own scope, so what one block expects to be told does not depend on the
    // reads of the other.
    sylo::core::ReadNoticeScope notices;
    const auto p = file("5 5");
    auto s = structure_read_lammps_data(p);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_FALSE(s->box_matrix);
    EXPECT_EQ(s->atoms.size(), 1u);
    // The atom's y of 2 lies outside the bounds 5 to 5. It has to come back as written, neither
    // wrapped nor shifted.
    EXPECT_EQ(s->atoms[0].coords[1], 2.0f);
    const auto told = notices.take();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(p), std::string::npos) << told[0];
    // The edges are high minus low: 30 - 0 = 30, 5 - 5 = 0 and 32 - 0 = 32.
    EXPECT_NE(told[0].find("edges 30, 0 and 32 Å"), std::string::npos) << told[0];
  }
  {
    sylo::core::ReadNoticeScope notices;
    auto s = structure_read_lammps_data(
        dir.file("none.data", "t\n\n1 atoms\n\n0 0 xlo xhi\n0 0 ylo yhi\n0 0 zlo zhi\n\n"
                              "Masses\n\n1 12.011\n\nAtoms # atomic\n\n1 1 1.0 2.0 3.0\n"));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(notices.empty());
    // The y edge is 4 - 5 = -1. The refusal arrives as the error alone, and the check below holds
    // that no notice is told beside it.
    auto refused = structure_read_lammps_data(file("5 4"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("edge lengths 30, -1 and 32"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(notices.empty());
  }
}

TEST(LammpsRead, StylesSectionsAndErrors) {
  TempDir dir;
  // Coefficient sections are not Masses: their lines must not rename types.
  auto p = dir.file("a.data",
                    "title\n\n2 atoms\n1 bonds\n\nMasses\n\n1 12.011 # CA\n2 50.0\n\nPair Coeffs # "
                    "lj/cut\n\n1 0.1 3.4\n2 0.2 2.0\n\n"
                    "Bond Coeffs\n\n1 300 1.5\n\nAtoms # Full # second\n\n1 7 1 -0.5 1 2 3 0 0 "
                    "0\n2 7 2 0.5 4 5 6\n\n"
                    "Velocities\n\n1 0 0 0\n2 0 0 0\n\nBonds\n\n1 1 1 2\n");
  // The style hint "Full # second" has a capital and a second comment, and must not stop the read.
  // The two atom lines also differ in length: the first has three image flags after its
  // coordinates, the second has none.
  auto s = structure_read_lammps_data(p);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->atoms.size(), 2u);
  // CA at 12.011 is an aromatic carbon, not calcium; 50.0 names no element.
  EXPECT_EQ(s->atoms[0].element, "C");
  EXPECT_EQ(s->atoms[0].name, "CA");
  EXPECT_EQ(s->atoms[1].element, "");
  EXPECT_EQ(s->atoms[1].name, "T2");
  // The file's masses are what the atoms weigh, whatever element they name.
  EXPECT_EQ(s->atoms[0].mass, std::optional<float>(12.011f));
  EXPECT_EQ(s->atoms[1].mass, std::optional<float>(50.0f));
  // A full line is id, molecule, type, charge, x, y, z, so "1 7 1 -0.5 1 2 3" is in molecule 7.
  // The format has no residue number, and resid takes the molecule's.
  EXPECT_EQ(s->atoms[0].mol_id, 7);
  EXPECT_EQ(s->atoms[0].resid, 7);
  EXPECT_EQ(s->atoms[1].charge, 0.5f);
  EXPECT_EQ(s->bonds, (std::vector<BondPair>{{0, 1}}));
  // The header gives no bounds, and a box is not made up from the coordinates.
  EXPECT_FALSE(s->box_matrix);

  // Guessing the style from the token count, comments not counted.
  p = dir.file("b.data",
               "t\n\nMasses\n\n1 1.008\n\nAtoms\n\n1 1 0.0 0.0 0.0 # H\n2 3 1 1 2 3\n3 1 0.5 1 2 "
               "3\n4 1 1 0.0 0.0 0.0 0 0 0\n");
  // The style is found line by line. The first line has 5 tokens, which is atomic; with its "# H"
  // counted it would have 7, the length of a full line. The second and third have 6 each and
  // differ in the third token: 1 goes with molecular, 0.5 with charge.
  s = structure_read_lammps_data(p);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->atoms[0].element, "H");  // atomic
  EXPECT_EQ(s->atoms[0].name, "H");
  EXPECT_EQ(s->atoms[1].mol_id, 3);     // molecular
  EXPECT_EQ(s->atoms[2].charge, 0.5f);  // charge
  EXPECT_EQ(s->atoms[3].mol_id, 1);     // full

  // Masses after the Atoms section weigh and name the atoms as before it; a
  // type the section leaves out has no mass, no element and its type's name.
  s = structure_read_lammps_data(dir.file(
      "c.data",
      "t\n\nAtoms # atomic\n\n1 1 0 0 0\n2 2 0 0 0\n3 3 0 0 0\n\nMasses\n\n1 55.845\n"
      "2 14.027 # CH2\n"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->atoms[0].element, "Fe");
  EXPECT_EQ(s->atoms[0].name, "Fe");
  EXPECT_EQ(s->atoms[0].mass, std::optional<float>(55.845f));
  // The mass 14.027 lies closer to nitrogen's 14.007 than to carbon's 12.011, so a match by
  // nearest mass would not give this C.
  EXPECT_EQ(s->atoms[1].element, "C");
  EXPECT_EQ(s->atoms[1].name, "CH2");
  EXPECT_EQ(s->atoms[1].mass, std::optional<float>(14.027f));
  EXPECT_EQ(s->atoms[2].element, "");
  EXPECT_EQ(s->atoms[2].name, "T3");
  EXPECT_EQ(s->atoms[2].mass, std::nullopt);

  // Atoms in ID order, bonds by ID.
  s = structure_read_lammps_data(dir.file(
      "d.data", "t\n\n2 bonds\n\nAtoms # atomic\n\n7 1 7 0 0\n2 1 2 0 0\n5 1 5 0 0\n\n"
                "Bonds\n\n1 1 7 2\n2 1 5 7\n"));
  ASSERT_TRUE(s) << s.error().to_string();
  std::vector<float> xs;
  for (const auto& a : s->atoms) xs.push_back(a.coords[0]);
  // Each atom's x equals its id, so the x values show the order: ids 7, 2, 5 in the file become 2,
  // 5, 7.
  EXPECT_EQ(xs, (std::vector<float>{2, 5, 7}));
  // After the sort, ids 2, 5 and 7 stand at positions 0, 1 and 2. Bond "7 2" becomes {2, 0} with
  // its ends unswapped, and "5 7" becomes {1, 2}.
  EXPECT_EQ(s->bonds, (std::vector<BondPair>{{2, 0}, {1, 2}}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"t\n\n0 atoms\n", "parse error: no atoms found in lammps data"},
      {"t\n\nAtoms # full\n\n1 1 1 0.0 1 2\n", "parse error: bad lammps full atom line"},
      {"t\n\nAtoms # atomic\n\nx 1 1 2 3\n", "parse error: bad atom id"},
      {"t\n\nAtoms # charge\n\n1 1 0 1 y 3\n", "parse error: bad lammps y"},
      {"t\n\nAtoms # molecular\n\n1 1 1 1 2\n", "parse error: bad lammps molecular atom line"},
      // Ids as read_data takes them: one an atom, from 1.
      {"t\n\nAtoms # atomic\n\n7 1 7 0 0\n5 1 5 0 0\n5 1 5.5 0 0\n",
       "parse error: line 7: lammps data atom id 5 is given twice (lines 6 and 7): each atom has "
       "an id of its own"},
      {"t\n\nAtoms # atomic\n\n0 1 7 0 0\n",
       "parse error: line 5: lammps data atom id 0 is not positive: atom ids are 1 or more"},
      {"t\n\n1 atoms\n1 bonds\n\nAtoms # atomic\n\n1 1 0 0 0\n\nBonds\n\n1 1 1\n",
       "parse error: line 12: lammps data Bonds line '1 1 1' gives no 2 atom ids: each line is a "
       "term's id, its type and its 2 atom ids"},
  };
  for (const auto& c : cases) {
    auto r = structure_read_lammps_data(dir.file("e.data", c.text));
    ASSERT_FALSE(r) << c.text;
    // The text "parse error: " is 13 characters long, so the path lands right behind it. A new
    // case has to begin with those words, or the path is inserted in the wrong place.
    EXPECT_EQ(r.error().to_string(), std::string(c.error).insert(13, dir.file("e.data") + ": "))
        << c.text;  // the file named after "parse error: "
  }
}


// Velocities and terms name atoms of the file, as read_data refuses
// "Invalid atom ID in Velocities section" and in Bonds and the other terms:
// an id below 1, past the atoms or past any count is refused naming the
// line, wherever the section stands.
TEST(LammpsRead, VelocitiesAndTermsNameAtomsOfTheFile) {
  const std::string atoms = "t\n\n3 atoms\n\nAtoms # atomic\n\n1 1 0 0 0\n2 1 1 0 0\n3 1 2 0 0\n";
  const std::string velocities = "\nVelocities\n\n1 0 0 0\n2 0 0 0\n";
  const auto terms = [&](std::string_view header, std::string_view section, std::string_view line) {
    return fmt::format("t\n\n3 atoms\n1 {}\n\n{}\n\n{}\n\nAtoms # atomic\n\n1 1 0 0 0\n2 1 1 0 0\n"
                       "3 1 2 0 0\n",
                       header, section, line);
  };
  // Pairs of file text and expected error, where an empty error means the read has to succeed.
  // Velocities report an id below 1 as not positive, while terms report 0 and -1 as ids that no
  // Atoms line gives. The id 999999999999 does not fit in 32 bits and has to be printed whole, not
  // wrapped into some other id.
  const std::pair<std::string, std::string> cases[] = {
      {atoms + velocities + "3 0 0 0\n", ""},
      {atoms + velocities + "0 0 0 0\n",
       "line 15: lammps data Velocities atom id 0 is not positive: atom ids are 1 or more"},
      {atoms + velocities + "-1 0 0 0\n",
       "line 15: lammps data Velocities atom id -1 is not positive: atom ids are 1 or more"},
      {atoms + velocities + "999999999999 0 0 0\n",
       "line 15: lammps data Velocities line names atom id 999999999999, which no Atoms line "
       "gives: each line gives the velocity of an atom of the file"},
      {atoms + velocities + "4 0 0 0\n",
       "line 15: lammps data Velocities line names atom id 4, which no Atoms line gives: each "
       "line gives the velocity of an atom of the file"},
      {terms("bonds", "Bonds", "1 1 1 2"), ""},
      {terms("bonds", "Bonds", "1 1 1 9"),
       "line 8: lammps data Bonds line names atom id 9, which no Atoms line gives: each term "
       "joins atoms of the file"},
      {terms("bonds", "Bonds", "1 1 0 2"),
       "line 8: lammps data Bonds line names atom id 0, which no Atoms line gives: each term "
       "joins atoms of the file"},
      {terms("angles", "Angles", "1 1 1 2 -1"),
       "line 8: lammps data Angles line names atom id -1, which no Atoms line gives: each term "
       "joins atoms of the file"},
      {terms("dihedrals", "Dihedrals", "1 1 1 2 3 4"),
       "line 8: lammps data Dihedrals line names atom id 4, which no Atoms line gives: each term "
       "joins atoms of the file"},
      {terms("impropers", "Impropers", "1 1 5 1 2 3"),
       "line 8: lammps data Impropers line names atom id 5, which no Atoms line gives: each term "
       "joins atoms of the file"},
  };
  TempDir dir;
  for (const auto& [text, error] : cases) {
    const std::string p = dir.file("v.data", text);
    auto r = structure_read_lammps_data(p);
    if (error.empty()) {
      EXPECT_TRUE(r) << text << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << text;
      // The whole message is compared, so the path, the line number and the wording are all fixed
      // by the table.
      EXPECT_EQ(r.error().to_string(), "parse error: " + p + ": " + error) << text;
    }
  }
}
TEST(LammpsWrite, MassesBondsAndReadBack) {
  TempDir dir;
  StructureData s;
  // One type per element and mass: the atom's own mass where it has one,
  // else its element's weight.
  const std::pair<const char*, std::optional<float>> atoms[] = {
      {"C", std::nullopt}, {"H", std::nullopt}, {"C", 12.011f},     {"O", std::nullopt},
      {"Xx", 30.0f},       {"C", 14.027f},     {"", 39.9f},        {"C", 14.027f},
  };
  for (int i = 0; i < 8; ++i) {
    StructureAtom a;
    a.element = atoms[i].first;
    a.mass = atoms[i].second;
    // At six decimals, -0.0000001 prints as -0.000000, sign included, which the expected text
    // below holds to.
    a.coords = {float(i), -0.0000001f, 2.5f};
    a.charge = 0.25f;
    // The first atom's molecule of -3 is expected as 1 in the file, while 2 is written unchanged.
    a.mol_id = i == 0 ? -3 : 2;
    s.atoms.push_back(a);
  }
  s.bonds = {{0, 1}, {2, 3}};
  s.box = {10, 20, 30};
  auto p = dir.file("o.data");
  // The last argument is a margin added to each edge: 10, 20 and 30 are written as 11, 21 and 31.
  // Types are numbered by first appearance. Atom 0, a C without a mass, and atom 2, a C of 12.011,
  // share type 1, while the C of 14.027 becomes type 5 and is used again by the last atom.
  ASSERT_TRUE(structure_write_lammps_data(s, p, 1.0f, 1.0f));
  EXPECT_EQ(slurp(p),
            "kelm_pack lammps data\n\n8 atoms\n2 bonds\n6 atom types\n1 bond types\n\n"
            "0.0 11.000000 xlo xhi\n0.0 21.000000 ylo yhi\n0.0 31.000000 zlo zhi\n\n"
            "Masses\n\n1 12.011 # C\n2 1.008 # H\n3 15.999 # O\n4 30.0 # Xx\n5 14.027 # C\n"
            "6 39.9 # \n\n"
            "Atoms # full\n\n"
            "1 1 1 0.2500 0.000000 -0.000000 2.500000\n2 2 2 0.2500 1.000000 -0.000000 2.500000\n"
            "3 2 1 0.2500 2.000000 -0.000000 2.500000\n4 2 3 0.2500 3.000000 -0.000000 2.500000\n"
            "5 2 4 0.2500 4.000000 -0.000000 2.500000\n6 2 5 0.2500 5.000000 -0.000000 2.500000\n"
            "7 2 6 0.2500 6.000000 -0.000000 2.500000\n8 2 5 0.2500 7.000000 -0.000000 2.500000\n\n"
            "Bonds\n\n1 1 1 2\n2 1 3 4\n");
  auto back = structure_read_lammps_data(p);
  ASSERT_TRUE(back) << back.error().to_string();
  // Ids are written as position plus 1 and bonds in their given order, so the pairs come back
  // equal without sorting.
  EXPECT_EQ(back->bonds, s.bonds);
  EXPECT_EQ(back->atoms[3].element, "O");
  EXPECT_EQ(back->atoms[4].coords[0], 4.0f);
  // A type whose label and mass name no element reads back without one.
  const std::tuple<std::size_t, const char*, float> read[] = {
      {0, "C", 12.011f}, {4, "", 30.0f}, {5, "C", 14.027f}, {6, "", 39.9f}};
  // Atom 6 has an empty label and a mass of 39.9, near argon's 39.95, and still reads back without
  // an element. Atom 4 is labelled Xx, which names none either.
  for (auto [i, element, mass] : read) {
    EXPECT_EQ(back->atoms[i].element, element) << i;
    EXPECT_EQ(back->atoms[i].mass, std::optional<float>(mass)) << i;
  }

  // Position 9 does not exist among 8 atoms. The error is read without a check for failure first,
  // so this write has to fail.
  s.bonds = {{0, 9}};
  EXPECT_EQ(structure_write_lammps_data(s, p, 1.0f, 0.0f).error().kind(),
            StructureError::Kind::InvalidData);
}

// Tilted and turned cells are written in LAMMPS's restricted form and read
// back as the same lattice: the volume, and every pair's distance to its
// nearest image (searched over the images within two cells).
TEST(LammpsWrite, TiltedCellsReadBackAsTheCellGiven) {
  using M = std::array<std::array<double, 3>, 3>;
  const double d = 60.0, r2 = std::sqrt(2.0), r3 = std::sqrt(3.0), r6 = std::sqrt(6.0);
  // Turned by a rotation about (1, 2, 2) / 3 of 0.7 rad.
  const auto turn = [](M m) {
    // Rodrigues' formula: cos times the identity, plus (1 - cos) u u^T, plus sin times the
    // cross-product matrix of u. The axis has unit length, as 1/9 + 4/9 + 4/9 = 1.
    const double c = std::cos(0.7), sn = std::sin(0.7), u[3] = {1 / 3.0, 2 / 3.0, 2 / 3.0};
    double r[3][3];
    // Off the diagonal, 3 - i - j is the remaining axis and the remainder test gives the sign: i =
    // 0, j = 1 yields -u[2], and i = 0, j = 2 yields +u[1]. On the diagonal the index is not
    // evaluated; at i = j = 2 it would be -1.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        r[i][j] = (i == j ? c : 0.0) + (1 - c) * u[i] * u[j] +
                  sn * (i == j ? 0.0 : ((j - i + 3) % 3 == 1 ? -1.0 : 1.0) * u[3 - i - j]);
    M out{};
    // The rows of m are the vectors to turn, so row v is multiplied as a column: out[v] = r m[v].
    for (int v = 0; v < 3; ++v)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[v][i] += r[i][j] * m[v][j];
    return out;
  };
  // The first three cells have edges of equal length d: a truncated octahedron and two settings of
  // the rhombic dodecahedron. The fourth is tilted past half an edge, which the writer has to
  // reduce. Before the turn, b = (35, 30, 0) less a is (-5, 30, 0), and c = (-25, 52, 30) less
  // twice that is (-15, -8, 30), within the limits of 20 and 15.
  const M cells[] = {
      {{{d, 0, 0}, {d / 3, 2 * r2 * d / 3, 0}, {-d / 3, r2 * d / 3, r6 * d / 3}}},
      {{{d, 0, 0}, {d / 2, r3 * d / 2, 0}, {d / 2, r3 * d / 6, r6 * d / 3}}},
      {{{d, 0, 0}, {0, d, 0}, {d / 2, d / 2, r2 * d / 2}}},
      turn({{{40, 0, 0}, {35, 30, 0}, {-25, 52, 30}}}),
  };
  // The signed volume a . (b x c). The products are taken in double because BoxMatrix holds
  // floats, and the sign is kept so that a mirrored cell would show.
  const auto det = [](const auto& m) {
    return double(m[0][0]) * (double(m[1][1]) * m[2][2] - double(m[1][2]) * m[2][1]) -
           double(m[0][1]) * (double(m[1][0]) * m[2][2] - double(m[1][2]) * m[2][0]) +
           double(m[0][2]) * (double(m[1][0]) * m[2][1] - double(m[1][1]) * m[2][0]);
  };
  // The difference taken into the cell by its fractional coordinates,
  // then the shortest of the images within three cells.
  const auto nearest = [&det](const StructureData& s, const BoxMatrix& m, std::size_t i,
                              std::size_t j) {
    double v[3];
    for (int k = 0; k < 3; ++k) v[k] = double(s.atoms[i].coords[k]) - s.atoms[j].coords[k];
    const double vol = det(m);
    double f[3];
    for (int row = 0; row < 3; ++row) {
      // Cramer's rule: v = f0 a + f1 b + f2 c.
      BoxMatrix t = m;
      for (int k = 0; k < 3; ++k) t[row][k] = static_cast<float>(v[k]);
      // Replacing row k of the cell by v and dividing the determinants gives v's share along that
      // vector. Rounding it gives the whole number of cell vectors to take off.
      f[row] = std::round(det(t) / vol);
    }
    for (int row = 0; row < 3; ++row)
      for (int k = 0; k < 3; ++k) v[k] -= f[row] * m[row][k];
    double best = 1e300;
    // Rounded fractions leave v within about half of each cell vector, but in a tilted cell that
    // need not be the shortest image. Hence the 7 x 7 x 7 = 343 shifts tried around it. The
    // squared length is compared, and the root is taken once at the end.
    for (int a = -3; a <= 3; ++a)
      for (int b = -3; b <= 3; ++b)
        for (int c = -3; c <= 3; ++c) {
          double r = 0;
          for (int k = 0; k < 3; ++k) {
            const double w = v[k] + a * double(m[0][k]) + b * double(m[1][k]) + c * double(m[2][k]);
            r += w * w;
          }
          best = std::min(best, r);
        }
    return std::sqrt(best);
  };
  TempDir dir;
  const auto p = dir.file("cell.data");
  for (const M& cell : cells) {
    StructureData s;
    BoxMatrix m{};
    for (int v = 0; v < 3; ++v)
      for (int k = 0; k < 3; ++k) m[v][k] = static_cast<float>(cell[v][k]);
    s.box_matrix = m;
    for (int v = 0; v < 3; ++v) s.box[v] = std::hypot(m[v][0], m[v][1], m[v][2]);
    for (int i = 0; i < 12; ++i) {
      StructureAtom a;
      a.element = "Ar";
      // The fractions reach below 0 and above 1, so some atoms start outside the cell. For i = 2
      // they are 0.74 - 0.2 = 0.54, then 1.22, then 0.46 + 0.1 = 0.56, which lies past the end of
      // b.
      const double f[3] = {std::fmod(0.37 * i, 1.4) - 0.2, std::fmod(0.61 * i, 1.3), std::fmod(0.23 * i + 0.1, 1.1)};
      for (int k = 0; k < 3; ++k)
        a.coords[k] = static_cast<float>(f[0] * m[0][k] + f[1] * m[1][k] + f[2] * m[2][k]);
      s.atoms.push_back(a);
    }
    ASSERT_TRUE(structure_write_lammps_data(s, p, 1.0f, 0.0f));
    // The tilt line has to be present in the file, or the cell would be read as rectangular.
    EXPECT_NE(slurp(p).find(" xy xz yz\n"), std::string::npos);
    auto back = structure_read_lammps_data(p);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_TRUE(back->box_matrix);
    const BoxMatrix& r = *back->box_matrix;
    // The ratio has to be +1, so the cell keeps its handedness as well as its volume.
    EXPECT_NEAR(det(r) / det(m), 1.0, 1e-5);
    // LAMMPS's customary limit on tilt: xy and xz at most half of the x edge, yz at most half of
    // the y edge.
    EXPECT_LE(std::abs(r[1][0]), r[0][0] / 2);
    EXPECT_LE(std::abs(r[2][0]), r[0][0] / 2);
    EXPECT_LE(std::abs(r[2][1]), r[1][1] / 2);
    // Coordinates cannot be compared directly, since the written cell may be turned and its
    // vectors replaced by others of the same lattice. Distances to the nearest image do not change
    // with either. The difference &cell - cells is the index of the cell in a failure message.
    for (std::size_t i = 0; i < s.atoms.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_NEAR(nearest(*back, r, i, j), nearest(s, m, i, j), 1e-4) << &cell - cells << ": " << i << " " << j;
  }
}

// A template as LAMMPS write_data lays it out: header counts in its order,
// Masses without comments, coefficient sections with their styles, image
// flags and velocities.
constexpr const char* kButane =
    "LAMMPS data file via write_data\n\n4 atoms\n2 atom types\n3 bonds\n1 bond types\n"
    "2 angles\n1 angle types\n1 dihedrals\n1 dihedral types\n1 impropers\n2 improper types\n\n"
    "-20 20 xlo xhi\n-20 20 ylo yhi\n-20 20 zlo zhi\n\nMasses\n\n1 15.035\n2 14.027 # CH2\n\n"
    "Pair Coeffs # lj/cut\n\n1 0.195 3.75\n2 0.0914 3.95\n\nBond Coeffs # harmonic\n\n1 260 1.54\n\n"
    "Angle Coeffs # harmonic\n\n1 62.1 114\n\nDihedral Coeffs # opls\n\n1 1.411 -0.271 3.145 0\n\n"
    "Improper Coeffs # harmonic\n\n1 1 0\n2 2 0\n\n"
    "Atoms # full\n\n4 1 1 0 1.95 -0.32 -0.4 0 0 0\n1 1 1 0 -1.9 0.55 0.05 0 0 0\n"
    "2 1 2 0 -0.62 -0.3 0 0 0 0\n3 1 2 0 0.66 0.5 0.1 0 0 0\n\n"
    "Velocities\n\n1 0 0 0\n2 0 0 0\n3 0 0 0\n4 0 0 0\n\n"
    "Bonds\n\n1 1 1 2\n2 1 2 3\n3 1 3 4\n\nAngles\n\n1 1 1 2 3\n2 1 2 3 4\n\n"
    "Dihedrals\n\n1 1 1 2 3 4\n\nImpropers\n\n1 2 2 1 3 4\n";

TEST(LammpsTyping, ReadWrittenAndReadBack) {
  TempDir dir;
  auto s = structure_read_lammps_data(dir.file("b.data", kButane));
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(s->typed);
  const TypedTopology& t = *s->typed;
  // The file lists ids 4, 1, 2, 3 with types 1, 1, 2, 2. Sorted by id, the types are 1, 2, 2, 1.
  EXPECT_EQ(t.atom_type, (std::vector<std::int32_t>{1, 2, 2, 1}));  // in ID order
  EXPECT_EQ(t.bond_type, (std::vector<std::int32_t>{1, 1, 1}));
  // A term has room for four atoms, and an angle leaves the last slot at 0, which is filler and
  // not atom 0.
  EXPECT_EQ(t.angles, (std::vector<TypedTerm>{{1, {0, 1, 2, 0}}, {1, {1, 2, 3, 0}}}));
  EXPECT_EQ(t.dihedrals, (std::vector<TypedTerm>{{1, {0, 1, 2, 3}}}));
  // The line "1 2 2 1 3 4" is term 1 of type 2 on ids 2, 1, 3, 4. The order of the ids is kept, as
  // it carries meaning in an improper.
  EXPECT_EQ(t.impropers, (std::vector<TypedTerm>{{2, {1, 0, 2, 3}}}));
  // In the order atoms, bonds, angles, dihedrals, impropers. The counts are those declared: there
  // are 2 improper types although the single improper uses only type 2.
  EXPECT_EQ(t.type_counts, (std::array<std::int32_t, 5>{2, 1, 1, 1, 2}));
  ASSERT_EQ(t.sections.size(), 6u);
  // A line is kept as text behind its type number, comment included, which lets the writer repeat
  // the coefficients without knowing the style.
  EXPECT_EQ(t.sections[0], (TypeSection{"Masses", "", {{1, "15.035"}, {2, "14.027 # CH2"}}}));
  EXPECT_EQ(t.sections[1],
            (TypeSection{"Pair Coeffs", "lj/cut", {{1, "0.195 3.75"}, {2, "0.0914 3.95"}}}));
  EXPECT_EQ(t.sections[4], (TypeSection{"Dihedral Coeffs", "opls", {{1, "1.411 -0.271 3.145 0"}}}));
  // The atoms as before: the Masses comment names, the masses weigh.
  EXPECT_EQ(s->atoms[1].name, "CH2");
  EXPECT_EQ(s->atoms[0].mass, std::optional<float>(15.035f));

  // Written by its types: what LAMMPS reads back as the same system.
  s->box = {40, 40, 40};
  const auto p = dir.file("o.data");
  ASSERT_TRUE(structure_write_lammps_data(*s, p, 1.0f, 0.0f));
  // The file differs from the template in form: atoms go by id, the bounds start at 0, and image
  // flags and velocities are gone. Coordinates are not moved along with the bounds, so x = -1.9
  // stays negative.
  EXPECT_EQ(slurp(p),
            "kelm_pack lammps data\n\n4 atoms\n3 bonds\n2 angles\n1 dihedrals\n1 impropers\n"
            "2 atom types\n1 bond types\n1 angle types\n1 dihedral types\n2 improper types\n\n"
            "0.0 40.000000 xlo xhi\n0.0 40.000000 ylo yhi\n0.0 40.000000 zlo zhi\n\n"
            "Masses\n\n1 15.035\n2 14.027 # CH2\n\n"
            "Pair Coeffs # lj/cut\n\n1 0.195 3.75\n2 0.0914 3.95\n\n"
            "Bond Coeffs # harmonic\n\n1 260 1.54\n\nAngle Coeffs # harmonic\n\n1 62.1 114\n\n"
            "Dihedral Coeffs # opls\n\n1 1.411 -0.271 3.145 0\n\n"
            "Improper Coeffs # harmonic\n\n1 1 0\n2 2 0\n\n"
            "Atoms # full\n\n1 1 1 0.0000 -1.900000 0.550000 0.050000\n"
            "2 1 2 0.0000 -0.620000 -0.300000 0.000000\n3 1 2 0.0000 0.660000 0.500000 0.100000\n"
            "4 1 1 0.0000 1.950000 -0.320000 -0.400000\n\n"
            "Bonds\n\n1 1 1 2\n2 1 2 3\n3 1 3 4\n\nAngles\n\n1 1 1 2 3\n2 1 2 3 4\n\n"
            "Dihedrals\n\n1 1 1 2 3 4\n\nImpropers\n\n1 2 2 1 3 4\n");
  auto back = structure_read_lammps_data(p);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->typed, s->typed);

  // A typing that does not cover the atoms (an edit that left it behind) is
  // not used: the file is written by the elements, as without one.
  auto plain = *s;
  plain.typed.reset();
  s->typed->atom_type.pop_back();
  ASSERT_TRUE(structure_write_lammps_data(*s, p, 1.0f, 0.0f));
  const auto q = dir.file("plain.data");
  ASSERT_TRUE(structure_write_lammps_data(plain, q, 1.0f, 0.0f));
  EXPECT_EQ(slurp(p), slurp(q));
}

TEST(LammpsTyping, RefusalsAndFilesWithoutTypes) {
  TempDir dir;
  auto s = structure_read_lammps_data(dir.file("b.data", kButane));
  ASSERT_TRUE(s);
  const auto p = dir.file("o.data");
  struct Case {
    void (*edit)(StructureData&);
    const char* error;
  };
  // The edits are lambdas without captures, which convert to the plain function pointer in Case.
  // For the dihedral, 4 is the first position past the four atoms 0 to 3.
  const Case cases[] = {
      {[](StructureData& d) { d.typed->atom_type[2] = 0; },
       "invalid structure data: lammps atom type 0 of atom 2 is not 1 or more"},
      {[](StructureData& d) { d.typed->angles[1].type = -1; },
       "invalid structure data: lammps angle type -1 of angle 1 is not 1 or more"},
      {[](StructureData& d) { d.typed->dihedrals[0].atoms[3] = 4; },
       "invalid structure data: dihedral index outside structure atom count"},
      {[](StructureData& d) { d.typed->type_counts[0] = kLammpsMaxTypes + 1; },
       "invalid structure data: lammps atom types 1000001 exceed the 1000000 a data file is "
       "written with"},
      {[](StructureData& d) { d.atoms[3].charge = std::nanf(""); },
       "invalid structure data: lammps data charge nan of atom 3 is not a finite number"},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one edit from reaching the next.
    StructureData d = *s;
    c.edit(d);
    auto w = structure_write_lammps_data(d, p, 1.0f, 0.0f);
    ASSERT_FALSE(w) << c.error;
    EXPECT_EQ(w.error().to_string(), c.error);
    // No write in this test succeeds, so the file may not exist after any case: the checks have to
    // come before the file is opened.
    EXPECT_FALSE(fs::exists(p));
  }
  // Types below 1, or more than a file lists, make a file without a typing.
  for (const char* text : {"t\n\nAtoms # atomic\n\n1 0 0 0 0\n",
                           "t\n\n2000000 atom types\n\nAtoms # atomic\n\n1 1 0 0 0\n"}) {
    // The read itself succeeds and the atoms are kept. Type 0 is below the range, and 2000000
    // declared types exceed the limit of 1000000, so in both cases the typing alone is dropped.
    auto r = structure_read_lammps_data(dir.file("x.data", text));
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->typed) << text;
  }
}

TEST(LammpsTyping, TemplatesMergeIntoOneNumbering) {
  TempDir dir;
  auto a = structure_read_lammps_data(dir.file("a.data", kButane));
  auto b = structure_read_lammps_data(dir.file(
      "w.data",
      "w\n\n3 atoms\n2 atom types\n2 bonds\n1 bond types\n1 angles\n1 angle types\n\n"
      "Masses\n\n1 15.9994\n2 1.008\n\nPair Coeffs # lj/cut\n\n1 0.1553 3.166\n2 0 0\n\n"
      "Bond Coeffs # harmonic\n\n1 1000 1\n\nAngle Coeffs # harmonic\n\n1 100 109.47\n\n"
      "PairIJ Coeffs # lj/cut\n\n1 1 0.1553 3.166\n1 2 0 0\n2 2 0 0\n\n"
      "Atoms # full\n\n1 1 1 -0.8476 0 0 0\n2 1 2 0.4238 1 0 0\n3 1 2 0.4238 0 1 0\n\n"
      "Bonds\n\n1 1 1 2\n2 1 1 3\n\nAngles\n\n1 1 2 1 3\n"));
  ASSERT_TRUE(a && b);
  const TypedTopology* both[] = {&*a->typed, &*b->typed};
  auto m = lammps_merge_typings(both);
  ASSERT_TRUE(m);
  // The second template's offsets are the first one's type counts, so water's type 1 becomes atom
  // type 3. Water declares 2, 1, 1, 0, 0 types, which brings the sums to 4, 2, 2, 1, 2.
  EXPECT_EQ(m->offsets[1], (std::array<std::int32_t, 5>{2, 1, 1, 1, 2}));
  EXPECT_EQ(m->merged.type_counts, (std::array<std::int32_t, 5>{4, 2, 2, 1, 2}));
  // Finds a merged section by its heading, or gives null. The pointer leads into m and holds as
  // long as m is not changed.
  auto section = [&](std::string_view h) -> const TypeSection* {
    for (const auto& sec : m->merged.sections)
      if (sec.header == h) return &sec;
    return nullptr;
  };
  ASSERT_TRUE(section("Pair Coeffs"));
  EXPECT_EQ(section("Pair Coeffs")->lines,
            (std::vector<std::pair<std::int32_t, std::string>>{
                {1, "0.195 3.75"}, {2, "0.0914 3.95"}, {3, "0.1553 3.166"}, {4, "0 0"}}));
  EXPECT_EQ(section("Angle Coeffs")->lines.back(),
            (std::pair<std::int32_t, std::string>{2, "100 109.47"}));
  // Dihedral and improper types are the butane's alone; PairIJ pairs of two
  // templates never cover the pairs between them.
  EXPECT_TRUE(section("Dihedral Coeffs"));
  EXPECT_FALSE(section("PairIJ Coeffs"));
  const TypedTopology* water[] = {&*b->typed};
  auto one = lammps_merge_typings(water);
  ASSERT_TRUE(one);
  ASSERT_NE(std::find_if(one->merged.sections.begin(), one->merged.sections.end(),
                         [](const TypeSection& s) { return s.header == "PairIJ Coeffs"; }),
            one->merged.sections.end());

  // Appending a copy moves its atoms and types.
  TypedTopology out;
  // The offsets move the types and the 10 moves the atoms. Water's angle "1 1 2 1 3" is type 1 on
  // positions 1, 0, 2, which becomes type 2 on 11, 10, 12. The unused fourth slot stays 0 and is
  // not moved to 10.
  lammps_append_typing(out, *b->typed, m->offsets[1], 10, true);
  EXPECT_EQ(out.atom_type, (std::vector<std::int32_t>{3, 4, 4}));
  EXPECT_EQ(out.bond_type, (std::vector<std::int32_t>{2, 2}));
  EXPECT_EQ(out.angles, (std::vector<TypedTerm>{{2, {11, 10, 12, 0}}}));

  // Styles that differ, or a template without types, cannot share a file.
  auto c = *b->typed;
  // Entry 1 is Pair Coeffs, behind Masses. The copy now asks for a style other than the butane's
  // lj/cut.
  c.sections[1].style = "lj/cut/coul/long";
  const TypedTopology* styles[] = {&*a->typed, &c};
  EXPECT_FALSE(lammps_merge_typings(styles));
  // A null pointer stands for a template without a typing, and the merge has to fail on it.
  const TypedTopology* untyped[] = {&*a->typed, nullptr};
  EXPECT_FALSE(lammps_merge_typings(untyped));
  // A section one template lacks is left out; the others stay.
  c = *b->typed;
  c.sections.erase(c.sections.begin() + 1);
  const TypedTopology* lacking[] = {&*a->typed, &c};
  auto d = lammps_merge_typings(lacking);
  ASSERT_TRUE(d);
  for (const auto& sec : d->merged.sections) EXPECT_NE(sec.header, "Pair Coeffs");
  // Masses, Bond, Angle, Dihedral and Improper Coeffs remain. Water declares no dihedral or
  // improper types, so its having no such sections does not count as a lack, whereas its missing
  // Pair Coeffs does.
  EXPECT_EQ(d->merged.sections.size(), 5u);
}

TEST(LammpsWrite, EveryElementHasItsStandardMass) {
  TempDir dir;
  StructureData s;
  const auto table = sylo::core::element_table();
  for (const auto& e : table) {
    StructureAtom a;
    a.element = std::string(e.symbol);
    // Symbols are written in capitals, such as CL for Cl, so the writer has to find elements
    // whatever their case. The cast is needed because toupper is undefined for negative char
    // values.
    for (char& ch : a.element) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    s.atoms.push_back(a);
  }
  s.box = {10, 10, 10};
  auto p = dir.file("all.data");
  ASSERT_TRUE(structure_write_lammps_data(s, p, 1.0f, 0.0f));
  std::istringstream text(slurp(p));
  std::string line;
  while (std::getline(text, line) && line != "Masses") {
  }
  // Takes the blank line between the heading and the first mass.
  std::getline(text, line);
  for (const auto& e : table) {
    ASSERT_TRUE(std::getline(text, line));
    std::istringstream row(line);
    int type = 0;
    std::string mass;
    row >> type >> mass;
    // Types are numbered by first appearance and the atoms follow the table, so this holds as long
    // as the table lists the elements from 1 upwards without a gap.
    EXPECT_EQ(type, e.atomic_number);
    EXPECT_EQ(std::stof(mass), static_cast<float>(e.mass)) << e.symbol;
  }
}

namespace {

StructureAtom site(const char* name, const char* element, const char* resname, std::int32_t resid,
                   std::optional<float> mass = std::nullopt) {
  StructureAtom a;
  a.name = name;
  a.element = element;
  a.resname = resname;
  a.resid = resid;
  a.mass = mass;
  // The x coordinate is the residue number, so atoms of one residue share a place unless a test
  // moves them. A mass left out is no value, which is kept apart from a mass of 0.
  a.coords = {float(resid), 0.5f, 0.25f};
  return a;
}

}  // namespace

TEST(LammpsWrite, MasslessAtomsRefusedButWaterSites) {
  TempDir dir;
  const auto p = dir.file("o.data");
  struct Case {
    std::vector<StructureAtom> atoms;
    std::array<float, 3> box;
    const char* error;
  };
  const std::array<float, 3> box{10, 10, 10};
  // An expected text may be just a part of the message, as it is searched for and not compared
  // whole. In the second case, atom 0 has an element and is not counted, so the first atom named
  // is 1.
  const Case cases[] = {
      // Martini beads: no element, no mass.
      {{site("NC3", "", "DPPC", 1), site("GL1", "", "DPPC", 1), site("GL2", "", "DPPC", 1)},
       box,
       "invalid structure data: lammps data: 3 atoms have no mass and no element that gives one "
       "(NC3, GL1, GL2; first atom 0): LAMMPS needs the mass of every atom type, so give them a "
       "mass (a \"mass\" column) or an element"},
      // An element text that names no element; a site name outside water.
      {{site("C", "C", "RW", 1), site("C", "X", "RW", 2), site("MW", "", "LIG", 3)},
       box,
       "invalid structure data: lammps data: 2 atoms have no mass and no element that gives one "
       "(C of element 'X', MW; first atom 1): LAMMPS needs the mass of every atom type, so give "
       "them a mass (a \"mass\" column) or an element"},
      // A mass of 0 is none.
      {{site("C", "", "RW", 1, 0.0f)}, box, "1 atom has no mass"},
      {{}, box, "invalid structure data: lammps data: no atoms to write"},
      {{site("MW", "", "SOL", 1), site("EPW", "", "WAT", 2)},
       box,
       "lammps data: no atoms to write: the 2 atoms are massless water sites, left out"},
      {{site("C", "C", "RW", 1)},
       {0, 0, 0},
       "invalid structure data: lammps data: the structure has no box (0 x 0 x 0), which LAMMPS "
       "refuses: give the structure a box (its \"box\") or a margin (add_box_sides)"},
      {{site("C", "C", "RW", 1)}, {10, 0, 10}, "the box 10 x 0 x 10 has a side of no length"},
  };
  for (const auto& c : cases) {
    StructureData s;
    s.atoms = c.atoms;
    s.box = c.box;
    // The output file exists beforehand, so the check at the end of the loop shows that a refused
    // write leaves the old content in place. The margin of 0 in the call keeps a box without
    // extent as it is.
    std::ofstream(p) << "kept\n";
    auto w = structure_write_lammps_data(s, p, 1.0f, 0.0f);
    ASSERT_FALSE(w) << c.error;
    EXPECT_NE(w.error().to_string().find(c.error), std::string::npos) << w.error().to_string();
    EXPECT_EQ(slurp(p), "kept\n");
  }
  // A margin makes a box of a structure without one.
  StructureData one;
  one.atoms = {site("C", "C", "RW", 1)};
  EXPECT_TRUE(structure_write_lammps_data(one, p, 1.0f, 5.0f));
}

TEST(LammpsWrite, Tip4pWatersWrittenAsTheTip4pPairStylesReadThem) {
  TempDir dir;
  StructureData s;
  // A ligand whose O must not share the water oxygen's type, its bond, and
  // a GROMACS TIP4P water (M site last) without bonds, every atom in
  // molecule 1: the water's M site leaves its charge on the O atom, and the
  // water becomes a molecule of its own.
  s.atoms = {site("C1", "C", "LIG", 1), site("O1", "O", "LIG", 1), site("OW", "O", "SOL", 2),
             site("HW1", "H", "SOL", 2), site("HW2", "H", "SOL", 2), site("MW", "", "SOL", 2)};
  const float q[] = {0.25f, -0.25f, 0.0f, 0.5242f, 0.5242f, -1.0484f};
  for (std::size_t i = 0; i < 6; ++i) s.atoms[i].charge = q[i];
  // Moves the M site away from the oxygen, which stands at (2, 0.5, 0.25). The distance is 0.625 -
  // 0.5 = 0.125, the qdist expected in the warning.
  s.atoms[5].coords = {2.0f, 0.625f, 0.25f};
  s.bonds = {{0, 1}};
  s.box = {20, 20, 20};
  const auto p = dir.file("w.data");
  ASSERT_TRUE(structure_write_lammps_data(s, p, 1.0f, 0.0f));
  // The M site is gone and its -1.0484 stands on the oxygen, whose own charge was 0. That oxygen
  // has type 3 although it matches the ligand's type 2 in element and mass, because the pair style
  // treats a whole atom type as water oxygen.
  EXPECT_EQ(slurp(p),
            "kelm_pack lammps data\n\n5 atoms\n3 bonds\n1 angles\n4 atom types\n2 bond types\n"
            "1 angle types\n\n0.0 20.000000 xlo xhi\n0.0 20.000000 ylo yhi\n"
            "0.0 20.000000 zlo zhi\n\nMasses\n\n1 12.011 # C\n2 15.999 # O\n3 15.999 # O\n"
            "4 1.008 # H\n\nAtoms # full\n\n1 1 1 0.2500 1.000000 0.500000 0.250000\n"
            "2 1 2 -0.2500 1.000000 0.500000 0.250000\n3 2 3 -1.0484 2.000000 0.500000 0.250000\n"
            "4 2 4 0.5242 2.000000 0.500000 0.250000\n5 2 4 0.5242 2.000000 0.500000 0.250000\n\n"
            "Bonds\n\n1 1 1 2\n2 2 3 4\n3 2 3 5\n\nAngles\n\n1 1 4 3 5\n");
  // The four numbers after "types" are the O atom type, the H atom type, the O-H bond type and the
  // angle type, in the order the TIP4P pair styles take them.
  EXPECT_EQ(*lammps_virtual_sites_warning(s),
            "lammps data: 1 massless water site (MW) left out, as LAMMPS takes no mass of 0; 1 "
            "TIP4P water keeps O-H bonds (bond type 2) and an H-O-H angle (angle type 1), with O "
            "atom type 3 and H atom type 4, each its M site's charge on its O atom (as LAMMPS's "
            "TIP4P pair styles take the O atom's charge to the M site) and each a molecule of its "
            "own, so that pair_style lj/cut/tip4p/long (or lj/cut/tip4p/cut) with types 3 4 2 1 "
            "and qdist 0.1250, the O-M distance of the structure's M sites, places each water's "
            "M site and its charge (kspace_style pppm/tip4p)");
  // qdist in the file's unit.
  EXPECT_NE(lammps_virtual_sites_warning(s, 10.0f)->find("qdist 1.2500,"), std::string::npos);

  // The sites of AMBER, CHARMM and OpenMM's TIP4P; a water's own O-H bond
  // is kept once, in the water's type, the bond to its site left out; an H
  // written before the O moves after it (the pair styles take the two ids
  // after the O's for its H atoms); waters of their own molecule keep it.
  struct Model {
    std::vector<StructureAtom> atoms;
    std::vector<BondPair> bonds;
    const char* file_bonds;
    const char* names;
    const char* types = nullptr;
  };
  // In the first model, O-H1 is given, H-H is kept as bond type 1, and O-EPW is dropped with its
  // site. The missing O-H2 is added, and both O-H bonds get type 2. In the other two no other bond
  // exists, so O-H is type 1. In the third, H1 moves behind O, and its bond {0, 1} is written as
  // "2 1".
  const Model models[] = {
      {{site("O", "O", "WAT", 1), site("H1", "H", "WAT", 1), site("H2", "H", "WAT", 1),
        site("EPW", "", "WAT", 1, 0.0f)},
       {{0, 1}, {1, 2}, {0, 3}},  // AMBER's H-H bond is no O-H bond
       "Bonds\n\n1 2 1 2\n2 1 2 3\n3 2 1 3\n",
       "(EPW)",
       "types 1 2 2 1 and qdist"},
      {{site("OH2", "O", "TIP4", 1), site("OM", "", "TIP4", 1), site("H1", "H", "TIP4", 1),
        site("H2", "H", "TIP4", 1)},
       {},
       "Bonds\n\n1 1 1 2\n2 1 1 3\n",
       "(OM)",
       "types 1 2 1 1 and qdist"},
      {{site("H1", "H", "HOH", 1), site("O", "O", "HOH", 1), site("H2", "H", "HOH", 1),
        site("M", "", "HOH", 1)},
       {{0, 1}},
       "Bonds\n\n1 1 2 1\n2 1 1 3\n",
       "(M)",
       "types 1 2 1 1 and qdist"},
  };
  for (const auto& m : models) {
    StructureData w;
    w.atoms = m.atoms;
    // The one water has molecule 7 to itself, so the number has to survive in the file.
    for (auto& a : w.atoms) a.mol_id = 7;
    w.bonds = m.bonds;
    w.box = {20, 20, 20};
    ASSERT_TRUE(structure_write_lammps_data(w, p, 1.0f, 0.0f)) << m.names;
    const std::string text = slurp(p);
    EXPECT_NE(text.find("\n3 atoms\n"), std::string::npos) << m.names;
    EXPECT_NE(text.find(m.file_bonds), std::string::npos) << text;
    // Whatever the order of the input, O is written as id 1 and the H atoms as 2 and 3, so the
    // angle has the same text in each model.
    EXPECT_NE(text.find("\nAngles\n\n1 1 2 1 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Atoms # full\n\n1 7 1 "), std::string::npos) << text;
    const auto warning = lammps_virtual_sites_warning(w);
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find(m.names), std::string::npos) << *warning;
    EXPECT_NE(warning->find(m.types), std::string::npos) << *warning;
  }

  // Refused, the file left as it was: TIP5P's lone pairs, which no pair
  // style places, and a charged site with no water to carry its charge.
  const Model refused[] = {
      {{site("O", "O", "WAT", 1), site("H1", "H", "WAT", 1), site("H2", "H", "WAT", 1),
        site("EP1", "", "WAT", 1), site("EP2", "", "WAT", 1)},
       {},
       "lammps data: 2 massless sites of TIP5P waters (EP1, EP2; first atom 3): no LAMMPS pair "
       "style places TIP5P's lone pairs from the O and H atoms, as the TIP4P styles place the "
       "M site, and a lone pair without mass is no atom LAMMPS can integrate",
       nullptr},
      {{site("O", "O", "WAT", 1), site("MW", "", "WAT", 1)},
       {},
       "lammps data: 1 massless water site (MW; first atom 1) carries a charge but is in no "
       "water of one O and two H atoms to put it on",
       nullptr},
      // Two TIP4P waters that share one residue are no TIP5P water.
      {{site("OW", "O", "SOL", 1), site("HW1", "H", "SOL", 1), site("HW2", "H", "SOL", 1),
        site("MW", "", "SOL", 1), site("OW", "O", "SOL", 1), site("HW1", "H", "SOL", 1),
        site("HW2", "H", "SOL", 1), site("MW", "", "SOL", 1)},
       {},
       "lammps data: 1 massless water site (MW; first atom 7) carries a charge but is in no "
       "water of one O and two H atoms to put it on, and LAMMPS takes no atom without mass: "
       "give each water its own residue",
       nullptr},
  };
  for (const auto& m : refused) {
    StructureData w;
    w.atoms = m.atoms;
    // Only the last atom is charged. In the third case that is the second MW, so the message
    // counts one site, atom 7, and does not mention the uncharged MW at 3.
    w.atoms.back().charge = -1.0f;
    w.box = {20, 20, 20};
    std::ofstream(p) << "kept\n";
    auto r = structure_write_lammps_data(w, p, 1.0f, 0.0f);
    ASSERT_FALSE(r);
    // In the refused models, file_bonds holds the expected error text, and names is not used.
    EXPECT_NE(r.error().message().find(m.file_bonds), std::string::npos) << r.error().message();
    EXPECT_EQ(slurp(p), "kept\n");
  }
}

TEST(LammpsFixtures, TruncatedFilesFailCleanly) {
  const auto src = fixtures_dir() / "peer" / "lammps" / "a_lot_of_bond_types.data";
  if (!fs::exists(src)) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
  const std::string text = slurp(src.string());
  TempDir dir;
  // Steps of 13 characters make the cuts fall at varying places within lines, numbers and
  // headings. At cut 0 a single blank is written instead of an empty text.
  for (std::size_t cut = 0; cut < text.size(); cut += 13) {
    auto r = structure_read_lammps_data(dir.file("t.data", text.substr(0, cut) + (cut ? "" : " ")));
    // A cut may still leave a readable file, so success and error are both accepted. What is ruled
    // out is a success without atoms.
    if (r) {
      EXPECT_FALSE(r->atoms.empty());
    }
  }
}
}  // namespace lammps_test
