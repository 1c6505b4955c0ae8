#include "helpers.hpp"
#include "sylo/testing/support.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "kelm/structure/lammps.hpp"
#include "sylo/core/elements.hpp"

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

TEST(LammpsRead, StylesSectionsAndErrors) {
  TempDir dir;
  // Coefficient sections are not Masses: their lines must not rename types.
  auto p = dir.file("a.data",
                    "title\n\n2 atoms\n\nMasses\n\n1 12.011 # CA\n2 50.0\n\nPair Coeffs # "
                    "lj/cut\n\n1 0.1 3.4\n2 0.2 2.0\n\n"
                    "Bond Coeffs\n\n1 300 1.5\n\nAtoms # Full # second\n\n1 7 1 -0.5 1 2 3 0 0 "
                    "0\n2 7 2 0.5 4 5 6\n\n"
                    "Velocities\n\n1 0 0 0\n\nBonds\n\n1 1 1 2\n2 1 1 99\n");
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
  EXPECT_EQ(s->atoms[0].mol_id, 7);
  EXPECT_EQ(s->atoms[0].resid, 7);
  EXPECT_EQ(s->atoms[1].charge, 0.5f);
  EXPECT_EQ(s->bonds, (std::vector<BondPair>{{0, 1}}));  // the bond to id 99 is dropped
  EXPECT_FALSE(s->box_matrix);

  // Guessing the style from the token count, comments not counted.
  p = dir.file("b.data",
               "t\n\nMasses\n\n1 1.008\n\nAtoms\n\n1 1 0.0 0.0 0.0 # H\n2 3 1 1 2 3\n3 1 0.5 1 2 "
               "3\n4 1 1 0.0 0.0 0.0 0 0 0\n");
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
  EXPECT_EQ(s->atoms[1].element, "C");
  EXPECT_EQ(s->atoms[1].name, "CH2");
  EXPECT_EQ(s->atoms[1].mass, std::optional<float>(14.027f));
  EXPECT_EQ(s->atoms[2].element, "");
  EXPECT_EQ(s->atoms[2].name, "T3");
  EXPECT_EQ(s->atoms[2].mass, std::nullopt);

  // Atoms in ID order, bonds by ID; of two lines of one ID (which LAMMPS
  // refuses) both are kept and the later one is the bonds' atom.
  s = structure_read_lammps_data(dir.file(
      "d.data", "t\n\nAtoms # atomic\n\n7 1 7 0 0\n2 1 2 0 0\n5 1 5 0 0\n5 1 5.5 0 0\n\n"
                "Bonds\n\n1 1 7 2\n2 1 5 7\n"));
  ASSERT_TRUE(s) << s.error().to_string();
  std::vector<float> xs;
  for (const auto& a : s->atoms) xs.push_back(a.coords[0]);
  EXPECT_EQ(xs, (std::vector<float>{2, 5, 5.5f, 7}));
  EXPECT_EQ(s->bonds, (std::vector<BondPair>{{3, 0}, {2, 3}}));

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
  };
  for (const auto& c : cases) {
    auto r = structure_read_lammps_data(dir.file("e.data", c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), std::string(c.error).insert(13, dir.file("e.data") + ": "))
        << c.text;  // the file named after "parse error: "
  }
}

TEST(LammpsWrite, MassesBondsAndReadBack) {
  TempDir dir;
  StructureData s;
  // One type per element and mass: the atom's own mass where it has one,
  // else its element's weight, else 1.0.
  const std::pair<const char*, std::optional<float>> atoms[] = {
      {"C", std::nullopt}, {"H", std::nullopt}, {"C", 12.011f},     {"O", std::nullopt},
      {"Xx", std::nullopt}, {"C", 14.027f},     {"", 39.9f},        {"C", 14.027f},
  };
  for (int i = 0; i < 8; ++i) {
    StructureAtom a;
    a.element = atoms[i].first;
    a.mass = atoms[i].second;
    a.coords = {float(i), -0.0000001f, 2.5f};
    a.charge = 0.25f;
    a.mol_id = i == 0 ? -3 : 2;
    s.atoms.push_back(a);
  }
  s.bonds = {{0, 1}, {2, 3}};
  s.box = {10, 20, 30};
  auto p = dir.file("o.data");
  ASSERT_TRUE(structure_write_lammps_data(s, p, 1.0f, 1.0f));
  EXPECT_EQ(slurp(p),
            "kelm_pack lammps data\n\n8 atoms\n2 bonds\n6 atom types\n1 bond types\n\n"
            "0.0 11.000000 xlo xhi\n0.0 21.000000 ylo yhi\n0.0 31.000000 zlo zhi\n\n"
            "Masses\n\n1 12.011 # C\n2 1.008 # H\n3 15.999 # O\n4 1.0 # Xx\n5 14.027 # C\n"
            "6 39.9 # \n\n"
            "Atoms # full\n\n"
            "1 1 1 0.2500 0.000000 -0.000000 2.500000\n2 2 2 0.2500 1.000000 -0.000000 2.500000\n"
            "3 2 1 0.2500 2.000000 -0.000000 2.500000\n4 2 3 0.2500 3.000000 -0.000000 2.500000\n"
            "5 2 4 0.2500 4.000000 -0.000000 2.500000\n6 2 5 0.2500 5.000000 -0.000000 2.500000\n"
            "7 2 6 0.2500 6.000000 -0.000000 2.500000\n8 2 5 0.2500 7.000000 -0.000000 2.500000\n\n"
            "Bonds\n\n1 1 1 2\n2 1 3 4\n");
  auto back = structure_read_lammps_data(p);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->bonds, s.bonds);
  EXPECT_EQ(back->atoms[3].element, "O");
  EXPECT_EQ(back->atoms[4].coords[0], 4.0f);
  // 1.0, written for an atom of no mass and no known element, is no mass:
  // the atom reads back without an element, not as hydrogen.
  const std::tuple<std::size_t, const char*, float> read[] = {
      {0, "C", 12.011f}, {4, "", 1.0f}, {5, "C", 14.027f}, {6, "", 39.9f}};
  for (auto [i, element, mass] : read) {
    EXPECT_EQ(back->atoms[i].element, element) << i;
    EXPECT_EQ(back->atoms[i].mass, std::optional<float>(mass)) << i;
  }

  s.bonds = {{0, 9}};
  EXPECT_EQ(structure_write_lammps_data(s, p, 1.0f, 0.0f).error().kind(),
            StructureError::Kind::InvalidData);
}

TEST(LammpsWrite, EveryElementHasItsStandardMass) {
  TempDir dir;
  StructureData s;
  const auto table = sylo::core::element_table();
  for (const auto& e : table) {
    StructureAtom a;
    a.element = std::string(e.symbol);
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
  std::getline(text, line);
  for (const auto& e : table) {
    ASSERT_TRUE(std::getline(text, line));
    std::istringstream row(line);
    int type = 0;
    std::string mass;
    row >> type >> mass;
    EXPECT_EQ(type, e.atomic_number);
    EXPECT_EQ(std::stof(mass), static_cast<float>(e.mass)) << e.symbol;
  }
}

TEST(LammpsFixtures, TruncatedFilesFailCleanly) {
  const auto src = fixtures_dir() / "peer" / "lammps" / "a_lot_of_bond_types.data";
  if (!fs::exists(src)) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
  const std::string text = slurp(src.string());
  TempDir dir;
  for (std::size_t cut = 0; cut < text.size(); cut += 13) {
    auto r = structure_read_lammps_data(dir.file("t.data", text.substr(0, cut) + (cut ? "" : " ")));
    if (r) {
      EXPECT_FALSE(r->atoms.empty());
    }
  }
}
}  // namespace lammps_test
