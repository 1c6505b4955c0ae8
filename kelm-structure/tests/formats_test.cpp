/*
 * Tests the readers and writers of the single formats: XYZ and Tinker, mol2, PQR, GRO, GROMOS96,
 * CHARMM CRD and mmCIF. Reader tests put short texts in a ScratchDir and compare atoms, bonds and
 * boxes, or the exact refusal with the file's name taken out. Writer tests compare file bytes and
 * often read the result back. Tables of cases hold the rules and the loops below them apply one
 * reader to the rows, while fixture tests check whole files by atom counts, element counts and a
 * few chosen values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "helpers.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/formats.hpp"

namespace formats_test {

namespace ks = kelm::structure;
using ks::testing::ScratchDir;
using ks::testing::slurp;

namespace {

// Gives a fixed word for success, so an unexpected success fails as a readable difference in text
// and error() is not called on a good result. The second overload does the same for writers, which
// return no value.
std::string error_of(const ks::StructResult<ks::StructureData>& r) {
  return r ? "<ok>" : r.error().to_string();
}
std::string error_of(const ks::StructResult<void>& r) { return r ? "<ok>" : r.error().to_string(); }

// The error of a read of `path` with the file's name, which must follow the
// kind ("parse error: <path>: ..."), taken out; "<ok>" for a success.
std::string unnamed_error(const std::string& path,
                          const ks::StructResult<ks::StructureData>& r) {
  if (r) return "<ok>";
  std::string e = r.error().to_string();
  const std::string named = path + ": ";
  const auto at = e.find(": ");
  if (at == std::string::npos || e.compare(at + 2, named.size(), named) != 0)
    return "file not named: " + e;
  return e.erase(at + 2, named.size());
}

// Comparing the whole map also catches an element that should not occur. Atoms with no element are
// counted under the empty string.
std::map<std::string, int> element_counts(const ks::StructureData& s) {
  std::map<std::string, int> m;
  for (const auto& a : s.atoms) ++m[a.element];
  return m;
}

}  // namespace

TEST(Xyz, ReadWrite) {
  ScratchDir dir;
  using Reader = ks::StructResult<ks::StructureData> (*)(const std::string&);
  // Rows for the plain reader and the Tinker reader stand in one table, so the reader is a field.
  // A good read is reduced to its atom count: "+2" before two atoms gives "2", and a count of 5
  // before three atoms gives the refusal. "4 atoms" is refused by the plain reader, while the
  // Tinker reader takes a title after the count, as in "3 t".
  struct Case {
    Reader read;
    std::string text;
    std::string result;  // atom count or error text
  } cases[] = {
      // The count is the structure: later lines are further frames, each
      // opened by its count line; atom lines past the count disagree with it.
      {ks::structure_read_xyz, "3\nc\nC 0 0 0\nO 1 0 0\nH 0 1 0\nH 0 0 1\nH 1 1 1\n",
       "parse error: line 6: xyz count line gives 3 atoms, but more atom lines follow them ('H 0 0 "
       "1'): the count disagrees with the atom lines"},
      {ks::structure_read_xyz, "3\nc\nC 0 0 0\nO 1 0 0\nH 0 1 0\n\n2\nnext\nH 0 0 1\nH 1 1 1\n", "3"},
      {ks::structure_read_xyz, "2\nc\nC 0 0 0\n\nO 1 0 0\n2\nnext frame\nC 1 1 1\nO 2 2 2\n", "2"},
      {ks::structure_read_xyz, "+2\n\nC 0 0 0\nO 1 1 1\n", "2"},
      {ks::structure_read_xyz, "1\n\xFF comment\nC 0 0 0\n", "1"},
      {ks::structure_read_xyz, "5\nc\nC 0 0 0\nO 1 0 0\nH 0 1 0\n",
       "parse error: line 1: xyz expected 5 atoms, found 3"},
      {ks::structure_read_xyz, "2\nc\nC 0 0 0\n2\nnext frame\nC 1 1 1\nO 2 2 2\n",
       "parse error: line 1: xyz expected 2 atoms, found 1"},
      {ks::structure_read_xyz, "-4\nc\nC 0 0 0\n", "parse error: line 1: invalid xyz count"},
      {ks::structure_read_xyz, "4 atoms\n", "parse error: line 1: invalid xyz count"},
      {ks::structure_read_xyz, "", "parse error: xyz missing atom count"},
      {ks::structure_read_xyz, "1\ncomment\n", "parse error: no atoms found in xyz"},
      {ks::structure_read_xyz, "1\nc\nC 0 y z\n", "parse error: line 3: bad xyz y"},
      // Tinker atoms in a .xyz ("1 name x y z type ..."), after a cell line
      // or not, read as Tinker; a comment that only starts like one does not.
      {ks::structure_read_xyz, "2 t\n1 C 0 0 0 1 2\n2 O 1 0 0 5 1\n", "2"},
      {ks::structure_read_xyz, "1 t\n 9 9 9 90 90 90\n1 Na+ 0 0 0 7\n", "1"},
      {ks::structure_read_xyz, "2\n1 C 0 0 0\nC 0 0 0\nO 1 1 1\n", "2"},
      {ks::structure_read_xyz, "2\n1 2 0 0 0 1\nC 0 0 0\nO 1 1 1\n", "2"},
      {ks::structure_read_xyz, "3 t\n1 C 0 0 0 1\n",
       "parse error: line 1: tinker xyz expected 3 atoms, found 1"},
      {ks::structure_read_tinker_xyz, "0 empty\n", "0"},
      {ks::structure_read_tinker_xyz, "3 t\n1 C 0 0 0 1\n2 H 1 0 0 5 1\n",
       "parse error: line 1: tinker xyz expected 3 atoms, found 2"},
      {ks::structure_read_tinker_xyz, "1 t\n1 C 0 q 0 1\n", "parse error: line 2: bad tinker y"},
      {ks::structure_read_tinker_xyz, "", "parse error: tinker xyz missing header"},
      {ks::structure_read_tinker_xyz, " \n", "parse error: line 1: tinker xyz missing atom count"},
      {ks::structure_read_tinker_xyz, "x\n", "parse error: line 1: invalid tinker xyz count"},
      {ks::structure_read_tinker_xyz, "99999999999 t\n1 C 0 0 0 1\n",
       "parse error: line 1: tinker xyz expected 99999999999 atoms, found 1"},
  };
  // The same file is written again for every row. The path in the error is therefore constant, and
  // unnamed_error both checks it and takes it out before the comparison.
  for (const auto& c : cases) {
    const std::string path = dir.write("in.xyz", c.text);
    auto r = c.read(path);
    std::string got = r ? std::to_string(r->atoms.size()) : unnamed_error(path, r);
    EXPECT_EQ(got, c.result) << c.text;
  }

  ks::StructureData s;
  s.atoms.resize(2);
  s.atoms[0].element = "C";
  s.atoms[0].coords = {12.5f, 0, 0};
  s.atoms[1].element = "O";
  s.atoms[1].coords = {-1, 2, 3};
  // The scale multiplies the coordinates before they are printed with six decimals: 12.5 * 0.1 =
  // 1.25 and -1 * 0.1 = -0.1. The line after the count is the fixed title.
  ASSERT_TRUE(ks::structure_write_xyz(s, dir.file("o.xyz"), 0.1f));
  EXPECT_EQ(slurp(dir.file("o.xyz")),
            "2\nkelm_pack\nC 1.250000 0.000000 0.000000\nO -0.100000 0.200000 0.300000\n");
  // No text stands for a value that is not finite: refused, nothing written.
  s.atoms[1].coords[2] = NAN;
  // The message counts atoms from zero, so the second atom is atom 1, and it names the axis, the
  // value and the scale. That n.xyz does not exist afterwards shows that the check runs before the
  // file is opened.
  auto refused = ks::structure_write_xyz(s, dir.file("n.xyz"), 0.1f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid structure data: atom 1 z coordinate nan Å times the output scale 0.1 is not a "
            "finite number");
  EXPECT_FALSE(std::filesystem::exists(dir.file("n.xyz")));
}

TEST(Xyz, TinkerFixture) {
  KS_FIXTURE(path, "peer/coordinates/test.txyz");
  // Read through the dispatcher, so the .txyz extension must lead to the Tinker reader. The
  // archive below goes to that reader directly, and both must give the same bonds and exactly
  // equal coordinates.
  auto s = ks::structure_read_file(path);
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_EQ(s->atoms.size(), 9u);
  EXPECT_EQ(s->atoms[3].name, "O");
  EXPECT_EQ(s->atoms[3].element, "O");
  EXPECT_FLOAT_EQ(s->atoms[3].coords[1], -3.202592f);
  EXPECT_FLOAT_EQ(s->atoms[8].coords[0], -4.972980f);
  // The format has no residue names, so the reader fills in MOL.
  EXPECT_EQ(s->atoms[8].resname, "MOL");
  // The bonds MDAnalysis 2.11 reads, each once, in the order the file lists them.
  const std::vector<ks::BondPair> bonds{{0, 1}, {0, 2}, {0, 3}, {0, 5},
                                        {3, 4}, {5, 6}, {5, 8}, {5, 7}};
  EXPECT_EQ(s->bonds, bonds);
  EXPECT_FALSE(s->box_matrix);

  // An archive's first frame is the structure.
  KS_FIXTURE(arc, "peer/coordinates/test.arc");
  auto a = ks::structure_read_tinker_xyz(arc);
  ASSERT_TRUE(a) << error_of(a);
  ASSERT_EQ(a->atoms.size(), 9u);
  EXPECT_EQ(a->bonds, bonds);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(a->atoms[i].coords, s->atoms[i].coords);
}

TEST(Xyz, TinkerBoxLineAndBondedPartners) {
  ScratchDir dir;
  const std::string water =
      " 1 OW 0.0 0.0 0.0 1 2 3\n 2 HW 0.9572 0.0 0.0 2 1\n 3 HW -0.24 0.927 0.0 2 1\n";
  // The two texts differ in the box line alone, so atoms, names and bonds must be the same for
  // both. The water's bonds are listed at both ends, 1 to 2 and 2 to 1, and must come out once
  // each as 0-1 and 0-2, counted from zero.
  auto plain = ks::structure_read_tinker_xyz(dir.write("a.txyz", "3 water\n" + water));
  auto boxed = ks::structure_read_tinker_xyz(
      dir.write("b.txyz", "3 water\n 18.643 18.643 20.0 90.0 90.0 120.0\n" + water));
  for (const auto* r : {&plain, &boxed}) {
    ASSERT_TRUE(*r) << error_of(*r);
    ASSERT_EQ((*r)->atoms.size(), 3u);  // the box line is no atom
    EXPECT_EQ((*r)->atoms[0].name, "OW");
    EXPECT_EQ((*r)->atoms[2].name, "HW");
    EXPECT_FLOAT_EQ((*r)->atoms[2].coords[1], 0.927f);
    EXPECT_EQ((*r)->bonds, (std::vector<ks::BondPair>{{0, 1}, {0, 2}}));
  }
  EXPECT_FALSE(plain->box_matrix);
  ASSERT_TRUE(boxed->box_matrix);
  // Each row is one box vector. With a = b = 18.643 and gamma = 120 degrees, b is 18.643 * cos 120
  // = -9.3215 along x and 18.643 * sin 120 = 16.14531 along y. The x part of c is compared
  // exactly: a right angle must give a true zero and not the small remainder of a floating-point
  // cosine.
  const auto& m = *boxed->box_matrix;
  EXPECT_FLOAT_EQ(m[0][0], 18.643f);
  EXPECT_NEAR(m[1][0], -9.3215f, 1e-4);
  EXPECT_NEAR(m[1][1], 16.14531f, 1e-4);
  EXPECT_FLOAT_EQ(m[2][2], 20.0f);
  EXPECT_EQ(m[2][0], 0.0f);
  auto cubic = ks::structure_read_tinker_xyz(
      dir.write("c.txyz", "1 ion\n 30 30 30 90 90 90\n 1 Na+ 1 2 3 7\n"));
  ASSERT_TRUE(cubic) << error_of(cubic);
  // An exact comparison: three right angles must give a diagonal matrix with zeros everywhere
  // else, and no rounding remainder.
  EXPECT_EQ(cubic->box_matrix,
            (std::optional<ks::BoxMatrix>{{{{30, 0, 0}, {0, 30, 0}, {0, 0, 30}}}}));
  EXPECT_TRUE(cubic->bonds.empty());
  EXPECT_EQ(cubic->atoms[0].element, "Na");
  // Bonded names read as every reader reads them: BR and CL are halogens,
  // CA carbon; a name no table knows is element X.
  auto halo = ks::structure_read_tinker_xyz(dir.write(
      "h.txyz", "4 t\n1 CA 0 0 0 1 2 3 4\n2 BR 1.9 0 0 2 1\n3 CL 0 1.8 0 3 1\n4 QZ 0 0 1.5 4 1\n"));
  ASSERT_TRUE(halo) << error_of(halo);
  std::vector<std::string> elements;
  for (const auto& a : halo->atoms) elements.push_back(a.element);
  EXPECT_EQ(elements, (std::vector<std::string>{"C", "Br", "Cl", "X"}));

  // Bonds are shown as "first-second" with blanks between them. A partner listed at one end, or
  // twice on one line, still gives a single "0-1". Partner numbers count from 1, so in a file of
  // two atoms both 0 and 3 are outside the range, and an atom may not name itself.
  struct Case {
    std::string text;
    std::string result;  // the bonds, or the error
  } cases[] = {
      {"2 t\n1 C 0 0 0 1 2\n2 O 1 0 0 5\n", "0-1"},  // listed at one end only
      {"2 t\n1 C 0 0 0 1 2 2\n2 O 1 0 0 5 1\n", "0-1"},
      {"2 t\n1 C 0 0 0 1 3\n2 O 1 0 0 5 1\n",
       "parse error: line 2: tinker bonded partner 3 outside atoms 1 to 2"},
      {"2 t\n1 C 0 0 0 1 2\n2 O 1 0 0 5 0\n",
       "parse error: line 3: tinker bonded partner 0 outside atoms 1 to 2"},
      {"1 t\n1 C 0 0 0 1 x\n", "parse error: line 2: bad tinker bonded partner 'x'"},
      {"2 t\n1 C 0 0 0 1 2\n2 O 1 0 0 5 2\n",
       "parse error: line 3: tinker atom 2 lists itself as a bonded partner"},
      {"1 t\n 10 10 10 90 90\n1 C 0 0 0 1\n",
       "parse error: line 2: tinker xyz box line needs six numbers: a, b, c, alpha, beta, gamma"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("d.txyz", c.text);
    auto r = ks::structure_read_tinker_xyz(path);
    std::string got;
    if (!r) got = unnamed_error(path, r);
    // The loop condition tests r first, so a refused read leaves got as the error text and its
    // missing bonds are not touched.
    for (std::size_t k = 0; r && k < r->bonds.size(); ++k)
      got += fmt::format("{}{}-{}", k ? " " : "", r->bonds[k].first, r->bonds[k].second);
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(Mol2, ReadRules) {
  ScratchDir dir;
  // One bond declared: the 3-token BOND line below is no bond.
  auto head_of = [](int atoms) {
    // The count line declares the given number of atoms and one bond. The atom count has to be
    // right, because the reader compares it with the ATOM section and refuses a difference, as the
    // last cases of this test show.
    return fmt::format("# comment\n@<TRIPOS>MOLECULE\nm\n{} 1\n@<TRIPOS>ATOM\n", atoms);
  };
  const std::string head = head_of(1);
  // The four atoms lack more and more of the usual fields. Atom 1 ends at its type and gets
  // residue 1 and MOL. Atom 2 has an unreadable residue number and charge, which become 1 and 0
  // instead of errors. Atom 3 has 7 as its residue number. Atom 4 has no letter in its name or its
  // type, so its element is X.
  auto r = ks::structure_read_mol2(dir.write("a.mol2", head_of(4) + "1 C1 0 0 0 C.ar\n"
                                                              "2 N2 1 0 0 N.am x LIG q\n"
                                                              "3 CX1 1 1 0 1 7\n"
                                                              "4 99 1 1 1 .\n"
                                                              "@<TRIPOS>SUBSTRUCTURE\n1 LIG 1\n"
                                                              "@<TRIPOS>BOND\n1 1 2 ar\n2 2 3\n"));
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->atoms.size(), 4u);
  EXPECT_EQ(r->atoms[0].element, "C");  // "C.ar" is carbon
  EXPECT_EQ(r->atoms[0].resid, 1);
  EXPECT_EQ(r->atoms[0].resname, "MOL");
  EXPECT_EQ(r->atoms[1].element, "N");
  EXPECT_EQ(r->atoms[1].resid, 1);  // unreadable resid
  EXPECT_EQ(r->atoms[1].charge, 0.0f);
  EXPECT_EQ(r->atoms[2].element, "C");  // type without letters: the name's first letter
  EXPECT_EQ(r->atoms[2].resid, 7);
  EXPECT_EQ(r->atoms[3].element, "X");
  EXPECT_EQ(r->bonds, (std::vector<ks::BondPair>{{0, 1}}));  // the 3-token BOND line is skipped

  // These bodies follow a head that declares one atom. Broken bonds and coordinates are refused,
  // in contrast to the residue number and charge above, which fall back to defaults.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"1 C 0 0 0 C\n@<TRIPOS>BOND\n1 0 1 1\n", "parse error: mol2 bond atom ids must be >= 1"},
      {"1 C 0 0 0 C\n@<TRIPOS>BOND\n1 1 5 1\n",
       "parse error: mol2 bond references atom outside atom table"},
      {"1 C 0 0 0 C\n@<TRIPOS>BOND\n1 1 x 1\n", "parse error: bad mol2 bond atom id"},
      {"1 C 0 z 0 C\n", "parse error: bad mol2 y"},
      {"", "parse error: no atoms found in mol2"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("b.mol2", head + c.body);
    EXPECT_EQ(unnamed_error(path, ks::structure_read_mol2(path)), c.message) << c.body;
  }

  // The second MOLECULE record ends the structure (nothing of it is read);
  // atoms before any MOLECULE record are refused, and so is a count the
  // ATOM section does not hold.
  const std::string molecule = "@<TRIPOS>ATOM\n1 C1 0 0 0 C.3\n2 O1 1 0 0 O.3\n"
                               "@<TRIPOS>BOND\n1 1 2 1\n";
  // head_of already ends with the ATOM heading, so substr(14) drops that heading, 14 characters
  // with its line feed, from the text added. What follows the second MOLECULE record could not
  // pass if it were read: "1 C9 9 9 9 C.3" has no atom number where a bond needs one, and a bond
  // to atom 7 has no such atom.
  auto two = ks::structure_read_mol2(dir.write(
      "c.mol2", head_of(2) + molecule.substr(14) + "@<TRIPOS>MOLECULE\nm2\n" + molecule +
                    "1 C9 9 9 9 C.3\n3 1 7 1\n"));
  ASSERT_TRUE(two) << error_of(two);
  EXPECT_EQ(two->atoms.size(), 2u);
  EXPECT_EQ(two->bonds, (std::vector<ks::BondPair>{{0, 1}}));
  // The first text starts with its ATOM section, with no MOLECULE before it. The second declares
  // one atom through head and then lists two, which is refused instead of being cut to one.
  for (const auto& [text, message] :
       {std::pair{molecule, "parse error: line 1: mol2 ATOM section stands before any MOLECULE "
                            "section"},
        std::pair{head + molecule.substr(14),
                  "parse error: mol2 MOLECULE section declares 1 atoms but its ATOM section "
                  "holds 2"}}) {
    const std::string path = dir.write("c.mol2", text);
    EXPECT_EQ(unnamed_error(path, ks::structure_read_mol2(path)), message) << text;
  }
}

TEST(Mol2, WriterLayout) {
  ks::StructureData s;
  s.atoms.resize(1);
  auto& a = s.atoms[0];
  a.name = "CA1", a.resid = 12, a.resname = "LIG", a.element = "C", a.charge = -0.25f,
  a.coords = {1, 2, 3};
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_mol2(s, dir.file("a.mol2"), 1.0f));
  // The count line gives 1 atom, 0 bonds and 1 substructure. The atom line has the running
  // substructure number 1 and not residue 12; the real number stands in the last field of the
  // SUBSTRUCTURE line as resid=12, from where the reader takes it back.
  EXPECT_EQ(slurp(dir.file("a.mol2")),
            "@<TRIPOS>MOLECULE\nkelm_pack\n1 0 1 0 0\nSMALL\nUSER_CHARGES\n@<TRIPOS>ATOM\n"
            "      1 CA1      1.0000     2.0000     3.0000 C.3       1 LIG    -0.2500\n"
            "@<TRIPOS>BOND\n@<TRIPOS>SUBSTRUCTURE\n"
            "     1 LIG         1 RESIDUE    1 A    LIG       0 **** resid=12\n");

  // Types a SYBYL reader maps to the element, by bonded partners where the
  // structure has its hydrogens; Du for an atom of no element, whatever its
  // name spells (coarse-grained beads PO4, BB, W), read back as none.
  struct Case {
    const char* name;
    const char* element;
    const char* without_bonds;
    const char* with_bonds;
  } cases[] = {{"C1", "C", "C.3", "C.2"}, {"N1", "N", "N.3", "N.1"}, {"O1", "O", "O.3", "O.2"},
               {"H1", "H", "H", "H"},     {"CA", "CA", "Ca", "Ca"},  {"AL", "AL", "Al", "Al"},
               {"AG", "Ag", "Ag", "Ag"},  {"MW", "", "Du", "Du"},   {"SG", "s", "S.3", "S.3"},
               {"PO4", "", "Du", "Du"},   {"BB", "", "Du", "Du"},   {"W", "", "Du", "Du"},
               {"CB", "", "Du", "Du"}};
  ks::StructureData m;
  for (const auto& c : cases) {
    m.atoms.emplace_back();
    m.atoms.back().name = c.name, m.atoms.back().element = c.element;
    // Apart: no bond by distance among them where none is listed.
    m.atoms.back().coords = {10.0f * static_cast<float>(m.atoms.size()), 0.0f, 0.0f};
  }
  for (bool bonded : {false, true}) {
    // Atom 0 is joined to atoms 1, 2 and 3. Three partners make the carbon C.2, one partner makes
    // the nitrogen N.1 and the oxygen O.2; without bonds the same atoms are written as C.3, N.3
    // and O.3. The other rows must not change between the two passes.
    if (bonded) m.bonds = {{0, 1}, {0, 2}, {0, 3}};  // C with three partners, N and O with one
    ASSERT_TRUE(ks::structure_write_mol2(m, dir.file("m.mol2"), 1.0f));
    const std::string text = slurp(dir.file("m.mol2"));
    auto back = ks::structure_read_mol2(dir.file("m.mol2"));
    ASSERT_TRUE(back) << error_of(back);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string type = bonded ? cases[i].with_bonds : cases[i].without_bonds;
      // The type is looked for padded to six columns with a blank on both sides, so a short type
      // such as Ca does not match the start of a longer word. This search covers the whole text;
      // that the right atom has the type is checked by reading the element back.
      EXPECT_NE(text.find(fmt::format(" {:<6} ", type)), std::string::npos) << type;
      // The element is the part before the dot, or the whole type where there is none: S.3 gives
      // S, Ag gives Ag. Du stands for no element and must come back empty.
      const std::string want = type == "Du" ? "" : type.substr(0, type.find('.'));
      EXPECT_EQ(back->atoms[i].element, want) << cases[i].name;
    }
    EXPECT_NE(text.find("@<TRIPOS>BOND\n"), std::string::npos);
  }
}

// Bonds a partial list (a PDB's CONECT records) leaves out are written
// with it, as a mol2 reader takes its BOND section for every bond: two
// glycines' by their names, each chain on its own (a TER record between),
// and the listed one kept; a complete list is written as it stands.
TEST(Mol2, WriterAddsTheImpliedBondsToAPartialList) {
  ks::StructureData s;
  const char* names[] = {"N", "CA", "C", "O"};
  // The second residue repeats the first, moved 3.8 Å along x, so the first C lies at 2.0 and the
  // next N at 3.8. The oxygen is lifted 1.2 Å in y. The expected bonds follow from names and the
  // chain break, not from these distances.
  const float x[] = {0.0f, 1.46f, 2.0f, 1.3f};
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 4; ++k) {
      auto& a = s.atoms.emplace_back();
      a.name = names[k], a.element = std::string(1, names[k][0]), a.resname = "GLY",
      a.resid = r + 1, a.coords = {x[k] + 3.8f * static_cast<float>(r), k == 3 ? 1.2f : 0.0f, 0};
    }
  s.ter_after = {3};
  s.bonds = {{7, 0}};  // a link the names do not give
  s.bonds_partial = true;
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_mol2(s, dir.file("p.mol2"), 1.0f));
  auto back = ks::structure_read_mol2(dir.file("p.mol2"));
  ASSERT_TRUE(back) << error_of(back);
  // The names give 0-1, 1-2 and 2-3 in the first glycine and 4-5, 5-6 and 6-7 in the second. No
  // 2-4 appears, because the TER after atom 3 parts the chains. The listed link 7-0 is merged in
  // as 0-7, with the lower atom first and in sorted order.
  EXPECT_EQ(back->bonds, (std::vector<ks::BondPair>{{0, 1}, {0, 7}, {1, 2}, {2, 3}, {4, 5}, {5, 6},
                                                    {6, 7}}));
  // The same single bond, now declared complete, is written with nothing added and keeps its own
  // order, 7 before 0. The flag alone makes the difference.
  s.bonds_partial = false;
  ASSERT_TRUE(ks::structure_write_mol2(s, dir.file("c.mol2"), 1.0f));
  back = ks::structure_read_mol2(dir.file("c.mol2"));
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->bonds, (std::vector<ks::BondPair>{{7, 0}}));
}

// Residues stay apart whatever they share (subst_id numbers them in
// order), each with its name, number, insertion code, chain and segment,
// which the reader takes back from SUBSTRUCTURE.
TEST(Mol2, ResiduesRoundTrip) {
  // The rows are chosen to collide. ALA 1 occurs in chains A and B, and three residues are SER 60
  // of chain B, told apart by an insertion code or a segment alone. A negative number, a blank
  // chain and a chain letter outside ASCII are there as well.
  struct Res {
    const char* name;
    std::int32_t resid;
    char32_t chain;
    char32_t code;  // 0: none
    const char* segid;
  } residues[] = {{"ALA", 1, U'A', 0, ""},  {"GLY", 2, U'A', 0, ""},   {"ALA", 1, U'B', 0, ""},
                  {"SER", 60, U'B', 0, ""}, {"SER", 60, U'B', U'A', ""}, {"SER", 60, U'B', 0, "S2"},
                  {"HOH", -3, U' ', 0, ""}, {"ION", 7, U'\u00e9', 0, ""}};
  ks::StructureData s;
  for (const auto& r : residues)
    for (int k = 0; k < 2; ++k) {
      auto& a = s.atoms.emplace_back();
      a.name = k ? "CA" : "N", a.element = k ? "C" : "N", a.resname = r.name, a.resid = r.resid;
      a.chain = r.chain, a.segid = r.segid;
      // The extras are made just for residues with a code, so the others also test a writer given
      // atoms without extras.
      if (r.code) a.pdb.emplace().insertion_code = r.code;
    }
  s.bonds = {{0, 1}, {1, 2}, {3, 4}};
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_mol2(s, dir.file("r.mol2"), 1.0f));
  const std::string text = slurp(dir.file("r.mol2"));
  // Sixteen atoms, three bonds and eight substructures: two atoms for each of the eight rows, none
  // of them merged.
  EXPECT_NE(text.find("kelm_pack\n16 3 8 0 0\n"), std::string::npos);
  const auto sub = text.substr(text.find("@<TRIPOS>SUBSTRUCTURE\n"));
  // The third column is the residue's first atom, counted from 1, and the number before "****"
  // counts bonds to other residues. Bond 1-2 joins residues 1 and 2, and bond 3-4 joins residues 2
  // and 3, so the counts are 1, 2 and 1. Bond 0-1 lies inside residue 1 and is not counted. The
  // blank chain of HOH is written as "****".
  EXPECT_EQ(sub,
            "@<TRIPOS>SUBSTRUCTURE\n"
            "     1 ALA         1 RESIDUE    1 A    ALA       1 **** resid=1\n"
            "     2 GLY         3 RESIDUE    1 A    GLY       2 **** resid=2\n"
            "     3 ALA         5 RESIDUE    1 B    ALA       1 **** resid=1\n"
            "     4 SER         7 RESIDUE    1 B    SER       0 **** resid=60\n"
            "     5 SER         9 RESIDUE    1 B    SER       0 **** resid=60 icode=A\n"
            "     6 SER        11 RESIDUE    1 B    SER       0 **** resid=60 segid=S2\n"
            "     7 HOH        13 RESIDUE    1 **** HOH       0 **** resid=-3\n"
            "     8 ION        15 RESIDUE    1 \u00e9    ION       0 **** resid=7\n");
  auto back = ks::structure_read_mol2(dir.file("r.mol2"));
  ASSERT_TRUE(back) << error_of(back);
  ASSERT_EQ(back->atoms.size(), s.atoms.size());
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    const auto& a = back->atoms[i];
    const auto& r = residues[i / 2];
    EXPECT_EQ(a.resname, r.name) << i;
    EXPECT_EQ(a.resid, r.resid) << i;
    EXPECT_EQ(a.chain, r.chain) << i;
    // Missing extras and missing codes both become 0, the value the table uses for none, so the
    // reader may leave out either.
    EXPECT_EQ(a.pdb && a.pdb->insertion_code ? *a.pdb->insertion_code : 0, r.code) << i;
    EXPECT_EQ(a.segid, r.segid) << i;
  }
  EXPECT_EQ(back->bonds, s.bonds);
  EXPECT_FALSE(back->box_matrix);

  // Other programs' SUBSTRUCTURE lines give their chain where it is one
  // character; their residue numbers stay the subst_id, and "****" leaves
  // the chain as before.
  const std::string head = "@<TRIPOS>MOLECULE\nm\n3 0 3\nPROTEIN\nUSER_CHARGES\n@<TRIPOS>ATOM\n"
                           "1 N 0 0 0 N.3 5 ALA5 0.1\n2 N 1 0 0 N.3 6 GLY 0.1\n"
                           "3 N 2 0 0 N.3 7 HOH 0.1\n@<TRIPOS>SUBSTRUCTURE\n";
  auto foreign = ks::structure_read_mol2(
      dir.write("f.mol2", head + "5 ALA5 1 RESIDUE 4 B ALA 0 ROOT\n6 GLY 2 RESIDUE 4 **** GLY\n"
                                 "7 WAT 3 RESIDUE 4 C\n"));
  ASSERT_TRUE(foreign) << error_of(foreign);
  std::string got;
  for (const auto& a : foreign->atoms) got += fmt::format("{}{} ", a.resid, static_cast<char>(a.chain));
  EXPECT_EQ(got, "5B 6A 7A ");  // the third line names another residue
  // The key=value words at the end of the line are held to strict rules once they are present: a
  // number that does not parse, or a code of two characters, fails the read instead of being
  // passed over.
  for (const auto& [line, message] :
       {std::pair{"5 ALA5 1 RESIDUE 4 B ALA 0 **** resid=x1\n",
                  "parse error: bad mol2 substructure residue number 'x1'"},
        std::pair{"5 ALA5 1 RESIDUE 4 B ALA 0 **** resid=1 icode=AB\n",
                  "parse error: bad mol2 substructure insertion code 'AB'"}}) {
    const std::string path = dir.write("g.mol2", head + line);
    EXPECT_EQ(unnamed_error(path, ks::structure_read_mol2(path)), message);
  }
}

// A box writes CRYSIN (lengths and angles), read back as the same vectors;
// a cell no reader takes is refused before anything is written.
TEST(Mol2, Box) {
  ks::StructureData s;
  s.atoms.resize(1);
  s.atoms[0].name = "C", s.atoms[0].element = "C";
  ScratchDir dir;
  const std::string path = dir.file("b.mol2");
  const float third = 1.0f / 3.0f, root = std::sqrt(2.0f) / 3.0f;
  const float oct = 30.0f;  // truncated octahedron of edge 30 (109.4712206 degrees)
  // The same box is given as three row vectors and as the lengths and angles expected in the file.
  // For the second row, b = (5, 40, 0) has length sqrt(25 + 1600) = 40.3113, and gamma is the arc
  // cosine of 5 / 40.3113, which is 82.8750 degrees. For the octahedron, the cosine of the angles
  // is -1/3.
  struct Case {
    ks::BoxMatrix m;
    const char* line;
  } cases[] = {
      {{{{10, 0, 0}, {0, 20, 0}, {0, 0, 30}}},
       "   10.0000    20.0000    30.0000    90.0000    90.0000    90.0000 1 1"},
      {{{{30, 0, 0}, {5, 40, 0}, {-3, 4, 50}}},
       "   30.0000    40.3113    50.2494    85.8951    93.4227    82.8750 1 1"},
      {{{{oct, 0, 0}, {-oct * third, oct * 2 * root, 0}, {-oct * third, -oct * root, oct * std::sqrt(2.0f / 3.0f)}}},
       "   30.0000    30.0000    30.0000   109.4712   109.4712   109.4712 1 1"},
  };
  for (const auto& c : cases) {
    s.box_matrix = c.m;
    ASSERT_TRUE(ks::structure_write_mol2(s, path, 1.0f));
    const std::string text = slurp(path);
    EXPECT_NE(text.find(std::string("USER_CHARGES\n@<TRIPOS>CRYSIN\n") + c.line + "\n@<TRIPOS>ATOM\n"),
              std::string::npos)
        << text;
    auto back = ks::structure_read_mol2(path);
    ASSERT_TRUE(back) << error_of(back);
    ASSERT_TRUE(back->box_matrix);
    // The vectors pass through lengths and angles of four decimals, so they come back close to,
    // but not equal to, those written. Hence the tolerance of 2e-3 Å.
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((*back->box_matrix)[r][k], c.m[r][k], 2e-3) << r << k;
  }
  // Edge lengths (widened by the box sides fix, scaled with the atoms);
  // no box, or one of zeros, writes none.
  s.box_matrix.reset();
  s.box = {10, 20, 30};
  // The fix is added before scaling: (10 + 2) * 0.1 = 1.2, (20 + 2) * 0.1 = 2.2 and (30 + 2) * 0.1
  // = 3.2. Edge lengths without a matrix mean right angles.
  ASSERT_TRUE(ks::structure_write_mol2(s, path, 0.1f, 2.0f));
  EXPECT_NE(slurp(path).find("CRYSIN\n    1.2000     2.2000     3.2000    90.0000"), std::string::npos);
  // A matrix of zeros and no matrix at all are two different values in memory, and both must lead
  // to a file without CRYSIN.
  for (auto none : {std::optional<ks::BoxMatrix>(), std::optional(ks::BoxMatrix{})}) {
    s.box = {0, 0, 0};
    s.box_matrix = none;
    ASSERT_TRUE(ks::structure_write_mol2(s, path, 1.0f));
    EXPECT_EQ(slurp(path).find("CRYSIN"), std::string::npos);
  }

  const float nan = std::nanf("");
  // Rows give either edge lengths or a matrix, the other being empty. In the second matrix a and b
  // are the same vector, so the cell has no volume although its edges are positive. The messages
  // are checked by a part of their text, since the full ones go on with numbers.
  struct Bad {
    std::array<float, 3> box;
    std::optional<ks::BoxMatrix> m;
    const char* message;
  } bad[] = {
      {{10, -5, 10}, {}, "mol2 box edge b -5 Å is negative"},
      {{10, 0, 10}, {}, "mol2 box is singular (a 10.0000, b 0.0000, c 10.0000 Å, alpha 90.0000"},
      {{}, ks::BoxMatrix{{{10, 0, 0}, {10, 0, 0}, {0, 0, 10}}}, "mol2 box is singular"},
      {{}, ks::BoxMatrix{{{10, 0, 0}, {0, 10, 0}, {0, 0, -10}}}, "mol2 box edge c -10 Å is negative"},
      {{}, ks::BoxMatrix{{{nan, 0, 0}, {0, 10, 0}, {0, 0, 10}}}, "mol2 box edge a nan Å is not a finite"},
  };
  // This is the file path already points to. It is filled with known text first, so a writer that
  // opened its output before checking the box would be caught by the empty or partial file it
  // left.
  dir.write("b.mol2", "kept\n");
  for (const auto& b : bad) {
    s.box = b.box;
    s.box_matrix = b.m;
    auto r = ks::structure_write_mol2(s, path, 1.0f);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().kind(), ks::StructureError::Kind::InvalidData);
    EXPECT_NE(r.error().message().find(b.message), std::string::npos) << r.error().message();
    EXPECT_EQ(slurp(path), "kept\n");
  }

  // What the reader takes: zeros are no box, anything else must make a cell.
  const std::string atom = "@<TRIPOS>MOLECULE\nm\n1\n@<TRIPOS>ATOM\n1 C 0 0 0 C.3\n";
  // CRYSIN stands before MOLECULE here and is still taken. The two numbers after the angles may be
  // missing, but six values are needed. Angles of 120, 120 and 120 degrees add up to 360, so the
  // three vectors lie in one plane and span no volume; gamma = 180 folds b onto the line of a.
  for (const auto& [crysin, result] :
       {std::pair{"0 0 0 90 90 90 1 1", "no box"},
        std::pair{"10 20 30 90 90 120", "box"},
        std::pair{"10 20 x 90 90 90 1 1",
                  "parse error: bad mol2 CRYSIN: it needs six numbers, a, b, c, alpha, beta, gamma"},
        std::pair{"10 20 30 90 90", "parse error: bad mol2 CRYSIN: it needs six numbers, a, b, c, "
                                    "alpha, beta, gamma"},
        std::pair{"10 20 30 90 90 180 1 1",
                  "parse error: mol2 CRYSIN 10 20 30 90 90 180 makes no cell: edges must be finite "
                  "and above 0 and span a volume"},
        std::pair{"10 -20 30 90 90 90 1 1",
                  "parse error: mol2 CRYSIN 10 -20 30 90 90 90 makes no cell: edges must be finite "
                  "and above 0 and span a volume"},
        std::pair{"30 30 30 120 120 120 1 1",
                  "parse error: mol2 CRYSIN 30 30 30 120 120 120 makes no cell: edges must be "
                  "finite and above 0 and span a volume"}}) {
    const std::string p = dir.write("c.mol2", std::string("@<TRIPOS>CRYSIN\n") + crysin + "\n" + atom);
    auto r = ks::structure_read_mol2(p);
    const std::string got = r ? (r->box_matrix ? "box" : "no box") : unnamed_error(p, r);
    EXPECT_EQ(got, result) << crysin;
  }
}

TEST(Mol2, Fixtures) {
  KS_FIXTURE(one, "peer/mol2/Molecule.mol2");
  auto s = ks::structure_read_file(one);
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_EQ(s->atoms.size(), 49u);
  EXPECT_EQ(s->bonds.size(), 51u);
  EXPECT_EQ(element_counts(*s),
            (std::map<std::string, int>{
                {"C", 19}, {"Cl", 1}, {"F", 1}, {"H", 19}, {"N", 3}, {"O", 4}, {"S", 2}}));
  EXPECT_EQ(s->atoms[0].name, "N1");
  EXPECT_EQ(s->atoms[0].resname, "Q101");
  EXPECT_FLOAT_EQ(s->atoms[0].charge, -0.896f);
  EXPECT_FLOAT_EQ(s->atoms[48].coords[1], 10.821f);
  EXPECT_EQ(s->bonds[2], (ks::BondPair{0, 48}));

  // A library of molecules gives its first one.
  KS_FIXTURE(many, "peer/mol2/Molecules.mol2");
  // The same numbers as for the single-molecule file: were later molecules added, both the atom
  // and the bond count would grow.
  auto m = ks::structure_read_file(many);
  ASSERT_TRUE(m) << error_of(m);
  EXPECT_EQ(m->atoms.size(), 49u);
  EXPECT_EQ(m->bonds.size(), 51u);
  EXPECT_EQ(m->atoms[0].name, "N1");
  EXPECT_FLOAT_EQ(m->atoms[48].coords[1], 10.821f);

  KS_FIXTURE(broken, "peer/mol2/BrokenMolecule.mol2");
  EXPECT_EQ(unnamed_error(broken, ks::structure_read_file(broken)),
            "parse error: no atoms found in mol2");
}

TEST(Pqr, ReadRules) {
  ScratchDir dir;
  // The first atom line has no chain and gets A. NA in a residue named NA is read as sodium. The
  // two TER lines in a row leave one entry, for atom 1, and not two. Charge and radius stand where
  // a PDB line has occupancy and B factor, so occupancy must stay unset.
  auto r = ks::structure_read_pqr(
      dir.write("a.pqr",
                "REMARK x\n"
                "CRYST1   10.000   20.000   30.000  90.00  90.00  90.00 P 1           1\n"
                "ATOM      1  N   MET     1     -11.921   26.307   10.410 -0.3000 1.8500\n"
                "HETATM    2  NA   NA B   2       1.000    2.000    3.000  1.0000 1.2000\n"
                "TER\nTER\n"));
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->atoms.size(), 2u);
  EXPECT_EQ(r->atoms[0].chain, U'A');
  EXPECT_EQ(r->atoms[0].element, "N");
  EXPECT_FLOAT_EQ(r->atoms[0].charge, -0.3f);
  EXPECT_FLOAT_EQ(r->atoms[0].pdb->radius.value(), 1.85f);
  EXPECT_FALSE(r->atoms[0].pdb->occupancy);
  EXPECT_EQ(r->atoms[1].chain, U'B');
  EXPECT_EQ(r->atoms[1].element, "Na");
  EXPECT_EQ(r->atoms[1].record_kind, ks::RecordKind::HETATM);
  EXPECT_EQ(r->ter_after, (std::vector<std::uint64_t>{1}));
  ASSERT_TRUE(r->box_matrix);
  EXPECT_NEAR((*r->box_matrix)[1][1], 20.0f, 1e-5);
  EXPECT_NEAR((*r->box_matrix)[1][0], 0.0f, 1e-5);
  EXPECT_NEAR((*r->box_matrix)[2][2], 30.0f, 1e-5);

  // An element column after the radius, with a chain or without: it decides.
  r = ks::structure_read_pqr(dir.write("e.pqr",
                                       "ATOM 1 CA CA 1 -5.019 0 0 2 1.7 CA\n"
                                       "ATOM 2 CA ALA B 2 0 0 0 0.1 1.9 C\n"
                                       "ATOM 3 MW SOL 3 0 0 0 0 0 X\n"));
  ASSERT_TRUE(r) << error_of(r);
  // An atom line of eleven tokens can mean a chain without an element, or an element without a
  // chain, so the count alone does not settle it. The column makes the first CA calcium and the
  // second carbon, whatever their names suggest, and X is read as no element.
  EXPECT_EQ(element_counts(*r), (std::map<std::string, int>{{"", 1}, {"C", 1}, {"Ca", 1}}));
  EXPECT_FLOAT_EQ(r->atoms[0].coords[0], -5.019f);
  EXPECT_FLOAT_EQ(r->atoms[1].pdb->radius.value(), 1.9f);
  EXPECT_EQ(r->atoms[1].chain, U'B');

  // A radius not finite is none, which the writer writes as 0.0000.
  r = ks::structure_read_pqr(dir.write("n.pqr", "ATOM 1 C MOL 1 0 0 0 0.5 inf\n"));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(r->atoms[0].pdb->radius);
  ASSERT_TRUE(ks::structure_write_pqr(*r, dir.file("n2.pqr"), 1.0f, false, 0.0f));
  EXPECT_NE(slurp(dir.file("n2.pqr")).find(" 0.5000 0.0000"), std::string::npos)
      << slurp(dir.file("n2.pqr"));


  struct Case {
    std::string line;
    const char* message;
  } cases[] = {
      {"ATOM 1 N MET 1 0 0 0 0\n", "line 1: invalid pqr atom line: ATOM 1 N MET 1 0 0 0 0"},
      {"ATOM 1 N MET A 1 0 0 0 0 1.8x\n", "line 1: invalid pqr radius '1.8x'"},
      {"ATOM 1 N MET A 1 0 0 0 0 0 9\n",
       "line 1: unsupported pqr atom layout: ATOM 1 N MET A 1 0 0 0 0 0 9"},
      {"ATOM1 1 N MET 1 0 0 0 0 0\n", "line 1: unsupported pqr record type: ATOM1"},
      {"ATOM x N MET 1 0 0 0 0 0\n", "line 1: invalid pqr serial 'x'"},
      {"REMARK\nATOM 1 N MET q 0 0 0 0 0\n", "line 2: invalid pqr residue id 'q'"},
      {"ATOM 1 N MET 1 0 0 0 c 0\n", "line 1: invalid pqr charge 'c'"},
      {"CRYST1   10.000   20.000   30.000  90.00  90.00\n", "line 1: invalid CRYST1 gamma field"},
      {"REMARK\n", "no atoms found in pqr"},
  };
  // Errors name the file once, and the line.
  const std::string b = dir.file("b.pqr");
  for (const auto& c : cases)
    EXPECT_EQ(error_of(ks::structure_read_pqr(dir.write("b.pqr", c.line))),
              "parse error: " + b + ": " + c.message);
}

TEST(Pqr, InsertionCodes) {
  // pdb2pqr writes an insertion code after the residue number; the writer
  // puts it back there, so 36 and 36A stay apart.
  ScratchDir dir;
  auto r = ks::structure_read_pqr(
      dir.write("i.pqr",
                "ATOM      1  N   GLY A  36      -1.000    2.000    3.000 -0.3000 1.8240\n"
                "ATOM      2  N   ALA A  36A      1.000    2.000    3.000 -0.3000 1.8240\n"
                "ATOM      3  N   SER    -2B      1.000    2.000    3.000 -0.3000 1.8240\n"));
  ASSERT_TRUE(r) << error_of(r);
  std::vector<std::pair<std::int32_t, std::optional<char32_t>>> got;
  for (const auto& a : r->atoms) got.emplace_back(a.resid, a.pdb->insertion_code);
  // The code is split from the number: 36 has none, 36A gives 36 and A, and -2B without a chain
  // column gives -2 and B.
  EXPECT_EQ(got, (decltype(got){{36, std::nullopt}, {36, U'A'}, {-2, U'B'}}));
  ASSERT_TRUE(ks::structure_write_pqr(*r, dir.file("o.pqr"), 1.0f, false, 0.0f));
  const std::string text = slurp(dir.file("o.pqr"));
  EXPECT_NE(text.find(" ALA A   36A "), std::string::npos) << text;
  auto back = ks::structure_read_pqr(dir.file("o.pqr"));
  ASSERT_TRUE(back) << error_of(back);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->atoms[i].resid, r->atoms[i].resid);
    EXPECT_EQ(back->atoms[i].pdb->insertion_code, r->atoms[i].pdb->insertion_code);
  }
  // A residue id is a whole number followed by at most one letter. Two letters, a letter without a
  // number and a letter between digits are each refused with the whole token quoted.
  for (const char* bad : {"36AB", "A", "3A6"})
    EXPECT_EQ(error_of(ks::structure_read_pqr(dir.write(
                  "b.pqr", fmt::format("ATOM 1 N MET {} 0 0 0 0 0\n", bad)))),
              fmt::format("parse error: {}: line 1: invalid pqr residue id '{}'", dir.file("b.pqr"),
                          bad));
}

TEST(Pqr, WriterSeparatesFieldsAndWraps) {
  ks::StructureData s;
  s.atoms.resize(2);
  s.atoms[0].name = "HD21", s.atoms[0].resname = "ASN", s.atoms[0].resid = 1000,
  s.atoms[0].chain = U'B';
  s.atoms[0].charge = 0.43f, s.atoms[0].pdb = ks::PdbAtomExtras{}, s.atoms[0].pdb->radius = 1.2f;
  s.atoms[1].name = "CL", s.atoms[1].resname = "CLA", s.atoms[1].resid = 10001;
  s.atoms[1].record_kind = ks::RecordKind::HETATM;
  s.ter_after = {1};
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_pqr(s, dir.file("a.pqr"), 1.0f, false, 0.0f));
  // Atom 1 has no extras and no charge set, so 0.0000 is written for both charge and radius, and
  // its chain is the default A. The five-digit residue 10001 takes one column more and pushes
  // nothing into its neighbour. TER takes a serial of its own, 3, and repeats the residue of the
  // atom before it.
  EXPECT_EQ(slurp(dir.file("a.pqr")),
            "ATOM      1 HD21  ASN B 1000       0.000    0.000    0.000  0.4300 1.2000\n"
            "HETATM    2 CL    CLA A 10001       0.000    0.000    0.000  0.0000 0.0000\n"
            "TER       3       CLA A 10001\n"
            "END\n");
  auto back = ks::structure_read_pqr(dir.file("a.pqr"));
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->atoms[0].resname, "ASN");
  EXPECT_EQ(back->atoms[0].chain, U'B');
  EXPECT_EQ(back->atoms[0].resid, 1000);
  EXPECT_EQ(back->atoms[1].resid, 10001);

  // Serial 100000 wraps to 0 and a five-digit HETATM serial stays a separate token.
  s.atoms.resize(100000);
  for (auto& a : s.atoms)
    if (a.name.empty()) a.name = "O", a.resname = "HOH", a.record_kind = ks::RecordKind::HETATM;
  s.ter_after.clear();
  ASSERT_TRUE(ks::structure_write_pqr(s, dir.file("big.pqr"), 1.0f, false, 0.0f));
  std::string text = slurp(dir.file("big.pqr"));
  EXPECT_NE(text.find("\nHETATM 99999 O "), std::string::npos);
  EXPECT_NE(text.find("\nHETATM    0 O "), std::string::npos);
  auto big = ks::structure_read_pqr(dir.file("big.pqr"));
  ASSERT_TRUE(big) << error_of(big);
  EXPECT_EQ(big->atoms.size(), 100000u);
}

TEST(Pqr, AdkFixture) {
  KS_FIXTURE(path, "peer/adk_open.pqr");
  auto s = ks::structure_read_file(path);
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_EQ(s->atoms.size(), 3341u);
  // Summed in double, as thousands of float additions could drift past the tolerance. The net
  // charge of the protein is a whole number, so one misread charge would most likely show.
  double charge = 0;
  for (const auto& a : s->atoms) charge += a.charge;
  EXPECT_NEAR(charge, -4.0, 1e-4);
  EXPECT_EQ(s->atoms.back().name, "OXT");
  EXPECT_EQ(s->atoms.back().resid, 214);
  EXPECT_FLOAT_EQ(s->atoms[0].pdb->radius.value(), 1.85f);
  EXPECT_FLOAT_EQ(s->atoms[1].pdb->radius.value(), 0.2245f);
  EXPECT_EQ(element_counts(*s), (std::map<std::string, int>{
                                    {"C", 1040}, {"H", 1685}, {"N", 289}, {"O", 320}, {"S", 7}}));
}

// Martini beads read no element from a C++ caller of the readers alone: a
// bead is told by its residue's molecule, and an all-atom residue of the
// same name (NA of NA beside waters) keeps its element.
TEST(Gro, MartiniBeadsReadNoElement) {
  // Lays out one GRO atom line in its fixed columns: four fields of five characters, then three
  // coordinates of eight with three decimals. The residue name is left-aligned and the atom name
  // right-aligned.
  const auto line = [](int resid, const char* resname, const char* name, int n) {
    return fmt::format("{:>5}{:<5}{:>5}{:>5}{:>8.3f}{:>8.3f}{:>8.3f}\n", resid, resname, name, n,
                       0.1 * n, 0.2, 0.3);
  };
  // Counts the atoms for the second line and numbers them from 1, so a case needs to list residues
  // and names alone and the count always agrees with the lines.
  const auto gro = [&](std::vector<std::tuple<int, const char*, const char*>> atoms) {
    std::string t = "t\n" + std::to_string(atoms.size()) + "\n";
    int n = 0;
    for (const auto& [r, res, name] : atoms) t += line(r, res, name, ++n);
    return t + "   5.0   5.0   5.0\n";
  };
  ScratchDir dir;
  // NA in residue NA and CL in residue CL read as beads here, in the company of lipid beads and W,
  // and must get no element. The all-atom file below has the same NA of NA beside a water with OW
  // and HW1, and there it must be sodium.
  auto cg = ks::structure_read_gro(
      dir.write("cg.gro", gro({{1, "POPC", "NC3"}, {1, "POPC", "PO4"}, {1, "POPC", "C1A"},
                               {2, "CHOL", "ROH"}, {3, "W", "W"}, {4, "NA", "NA"}, {5, "CL", "CL"}})),
      true);
  ASSERT_TRUE(cg) << error_of(cg);
  for (const auto& a : cg->atoms) EXPECT_EQ(a.element, "") << a.resname << " " << a.name;
  // All-atom residues: an ion beside water, a POPC of atoms.
  auto aa = ks::structure_read_gro(
      dir.write("aa.gro", gro({{1, "SOL", "OW"}, {1, "SOL", "HW1"}, {2, "NA", "NA"},
                               {3, "POPC", "N"}, {3, "POPC", "C12"}})),
      true);
  ASSERT_TRUE(aa) << error_of(aa);
  const std::vector<std::string> want{"O", "H", "Na", "N", "C"};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(aa->atoms[i].element, want[i]) << aa->atoms[i].resname << " " << aa->atoms[i].name;
}

TEST(Gro, ParseRules) {
  // Columns at 44 bytes; white-space form below (1SOL is not a number).
  std::string fixed =
      "t\n2\n    1SOL     OW    1   0.126   1.624   1.679\n    1SOL    HW1    2   0.190   1.661   "
      "1.747\n"
      "   1.86206   1.86206   1.86206\n";
  // structure_parse_gro keeps the file's nanometres, as 1.747 and 1.86206 show. The change to Å
  // happens in structure_read_gro, which the ion case below goes through.
  auto p = ks::structure_parse_gro(fixed, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->atoms[0].name, "OW");
  EXPECT_EQ(p->atoms[0].element, "O");
  EXPECT_EQ(p->atoms[1].element, "H");
  EXPECT_FLOAT_EQ(p->atoms[1].z, 1.747f);
  EXPECT_FLOAT_EQ((*p->box_matrix)[2][2], 1.86206f);

  std::string atom = "1SOL   OW     1  0.12  1.62  1.67";
  atom.resize(41, ' ');  // 42 bytes with the line feed
  // A line this short is split at blanks. The fields are taken in order, so "OW" lands in the
  // residue name and "1" in the atom name, and the last three tokens are the coordinates. The
  // padding sets the exact length, so trimming it would test another case.
  p = ks::structure_parse_gro("t\n1\n" + atom + "\n1 1 1\n", true);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->atoms[0].resid, 1);
  EXPECT_EQ(p->atoms[0].resname, "OW");
  EXPECT_EQ(p->atoms[0].name, "1");
  EXPECT_FLOAT_EQ(p->atoms[0].x, 0.12f);
  EXPECT_FLOAT_EQ(p->atoms[0].z, 1.67f);

  // Ions alone in their residue keep two-letter symbols; names without letters give X.
  auto line = [](int resid, const char* resname, const char* name, int n, float v) {
    return fmt::format("{:>5}{:<5}{:>5}{:>5}{:>8.3f}{:>8.3f}{:>8.3f}\n", resid, resname, name, n, v,
                       v, v);
  };
  std::string ions = "t\n3\n" + line(1, "NA", "NA", 1, 0.1f) + line(2, "CL", "CL", 2, 0.2f) +
                     line(3, "LIG", "1", 3, 0.3f) + " 1 1 1\n";
  ScratchDir dir;
  // Read from a file, the values are in Å: 0.2 nm becomes 2.0 and the box edge of 1 nm becomes 10.
  // The box goes into the matrix, and the plain edge lengths stay zero.
  auto s = ks::structure_read_gro(dir.write("i.gro", ions), true);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_EQ(s->atoms[0].element, "Na");
  EXPECT_EQ(s->atoms[1].element, "Cl");
  EXPECT_EQ(s->atoms[2].element, "X");
  EXPECT_FLOAT_EQ(s->atoms[1].coords[0], 2.0f);
  EXPECT_FLOAT_EQ((*s->box_matrix)[0][0], 10.0f);
  EXPECT_EQ(s->box, (std::array<float, 3>{0, 0, 0}));

  // The strict flag decides what a short file means. With a count of 3 and one atom line, the
  // lenient read gives one atom and the strict one fails. A count that is too low is caught in
  // both ways, as the next atom line is then taken for the box and "2SOL" is no number.
  struct Case {
    std::string text;
    bool strict;
    std::string result;  // atoms or error
  } cases[] = {
      {"t\nx\n", false, "parse error: line 2: invalid atom count 'x'"},
      {"t\n0\n1 1 1\n", true, "parse error: no atoms found in GRO"},
      {"t\n0\nabc\n", true, "parse error: line 3: invalid GRO box value 'abc'"},
      {"t\n3\n    1SOL     OW    1   0.126   1.624   1.679\n", false, "1"},
      {"t\n3\n    1SOL     OW    1   0.126   1.624   1.679\n", true,
       "parse error: GRO atom line too short"},
      {"t\n1\n    1SOL     OW    1   0.126   1.624   1.679\n    2SOL     OW    2   0.1   0.1   "
       "0.1\n",
       false, "parse error: line 4: invalid GRO box value '2SOL'"},
      {"t\n1\n    1SOL     OW    1   abc     1.624   1.679\n1 1 1\n", false,
       "parse error: line 3: invalid GRO numeric field 'abc'"},
      {"t\n1\n    1SOL     OW    1     nan   1.624   1.679\n1 1 1\n", false,
       "parse error: line 3: x coordinate 'nan' is not a finite number"},
      {"t\n1\n1 S O 0.5 inf 3.000000\n1 1 1\n", false,
       "parse error: line 3: y coordinate 'inf' is not a finite number"},
      {"t\n1\n    1SOL     OW    1   0.126   1.624   1.679\n1 1\n", true,
       "parse error: line 4: GRO box line must contain 3 or 9 values"},
      {"t\n1\n    1SOL     OW    1   0.126   1.624   1.679\n", true,
       "parse error: GRO missing box line"},
      {"t\n1\n1 S O 1 q 3 aaaaaaaa\n1 1 1\n", false, "parse error: line 3: bad gro y"},
  };
  for (const auto& c : cases) {
    auto r = ks::structure_parse_gro(c.text, c.strict);
    EXPECT_EQ(r ? std::to_string(r->atoms.size()) : r.error().to_string(), c.result) << c.text;
  }
  // The file's error names it once.
  const std::string b = dir.write("b.gro", cases[6].text);
  EXPECT_EQ(error_of(ks::structure_read_gro(b, false)),
            "parse error: " + b + ": line 3: invalid GRO numeric field 'abc'");

  // Coordinates written with more decimals than three (gmx -ndec) are read
  // at the file's own width, residue and atom names as before.
  for (const char* xyz : {"   0.807324108   0.604168236   0.014593663",
                          "   0.807324   0.604168   0.014594", "   0.807   0.604   0.015"}) {
    // The spacing of the decimal points gives the field width, which is the number of decimals
    // plus five: 14, 11 and 8 for nine, six and three decimals. The tolerance of 5e-4 covers the
    // shortest form, where 0.014594 is written as 0.015.
    auto r = ks::structure_parse_gro(std::string("t\n1\n    7SOL    HW1    2") + xyz + "\n1 1 1\n",
                                     true);
    ASSERT_TRUE(r) << xyz << ": " << r.error().to_string();
    EXPECT_NEAR(r->atoms[0].x, 0.807324108f, 5e-4f) << xyz;
    EXPECT_NEAR(r->atoms[0].y, 0.604168236f, 5e-4f) << xyz;
    EXPECT_NEAR(r->atoms[0].z, 0.014593663f, 5e-4f) << xyz;
    EXPECT_EQ(r->atoms[0].resid, 7);
    EXPECT_EQ(r->atoms[0].resname, "SOL");
    EXPECT_EQ(r->atoms[0].name, "HW1");
  }
}

TEST(Gro, WriterLayoutAndBoxes) {
  ks::StructureData s;
  s.atoms.resize(2);
  s.atoms[0].resid = 100000, s.atoms[0].resname = "LONGRES", s.atoms[0].name = "LONGNAME";
  s.atoms[0].coords = {12.5f, -1.0f, 0.0f};
  s.atoms[1].resid = -1, s.atoms[1].resname = "SOL", s.atoms[1].name = "OW";
  s.box = {30, 40, 50};
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_gro(s, dir.file("a.gro"), 0.1f, 2.0f));
  // Residue 100000 wraps to 0 and long names are cut to five characters, LONGR and LONGN. The
  // coordinate 12.5 * 0.1 gives 1.250, and the box edge is (30 + 2) * 0.1 = 3.2.
  EXPECT_EQ(slurp(dir.file("a.gro")),
            "kelm_pack\n    2\n    0LONGRLONGN    1   1.250  -0.100   0.000\n   -1SOL     OW    2  "
            " 0.000   0.000   0.000\n"
            "3.20000 4.20000 5.20000\n");

  // Residue numbers as they are from -9999 to 99999, larger ones wrapped as
  // GROMACS wraps them; below -9999 the five columns cannot hold them.
  for (auto [resid, text] : {std::pair{-9999, "-9999"}, {99999, "99999"}, {123456, "23456"}}) {
    s.atoms[1].resid = resid;
    ASSERT_TRUE(ks::structure_write_gro(s, dir.file("r.gro"), 0.1f, 0.0f));
    EXPECT_NE(slurp(dir.file("r.gro")).find(fmt::format("\n{}SOL     OW    2", text)),
              std::string::npos);
  }
  s.atoms[1].resid = -10000;
  EXPECT_EQ(error_of(ks::structure_write_gro(s, dir.file("r.gro"), 0.1f, 0.0f)),
            "invalid structure data: GRO residue number -10000 of atom 1 is outside the range GRO holds, "
            "-9999 to 99999 (larger numbers wrap as GROMACS writes them)");
  // Set back to a number that fits, or the box checks below would fail on the residue number.
  s.atoms[1].resid = -1;

  // An off-diagonal of 1e-9 counts as zero, so the box is written as three lengths, with the fix
  // added: (20 + 2) * 0.1 = 2.2. With 0.1 in its place the box is triclinic and nine values are
  // written without the fix, 20 * 0.1 = 2.0. The x part of the second vector is the sixth value,
  // 0.1 * 0.1 = 0.01.
  ks::BoxMatrix m{};
  m[0][0] = 20, m[1][1] = 20, m[2][2] = 20, m[1][0] = 1e-9f;
  s.box_matrix = m;
  ASSERT_TRUE(ks::structure_write_gro(s, dir.file("b.gro"), 0.1f, 2.0f));
  EXPECT_NE(slurp(dir.file("b.gro")).find("\n2.20000 2.20000 2.20000\n"), std::string::npos);
  m[1][0] = 0.1f;
  s.box_matrix = m;
  ASSERT_TRUE(ks::structure_write_gro(s, dir.file("c.gro"), 0.1f, 2.0f));
  EXPECT_NE(
      slurp(dir.file("c.gro"))
          .find("\n2.00000 2.00000 2.00000 0.00000 0.00000 0.01000 0.00000 0.00000 0.00000\n"),
      std::string::npos);
}

TEST(Gro, BoxFixture) {
  KS_FIXTURE(path, "engine/box.gro");
  auto s = ks::structure_read_file(path);
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_EQ(s->atoms.size(), 1044u);
  // Two hydrogens for each of the 348 oxygens, and the last residue number is 348: water with
  // three atoms a residue.
  EXPECT_EQ(element_counts(*s), (std::map<std::string, int>{{"H", 696}, {"O", 348}}));
  EXPECT_EQ(s->atoms.back().resid, 348);
  EXPECT_FLOAT_EQ(s->atoms.back().coords[2], 21.58f);
  ASSERT_TRUE(s->box_matrix);
  EXPECT_FLOAT_EQ((*s->box_matrix)[0][0], 22.0f);
  EXPECT_FLOAT_EQ((*s->box_matrix)[2][2], 22.0f);
}

TEST(Gromos96, ReadRules) {
  ScratchDir dir;
  // The block name is accepted with blanks around it. The POSITIONRED block adds to the same
  // structure: its atom has no name in the file and is called X4, after the three already read,
  // with element X. Its z of 3.0 nm becomes 30 Å.
  auto r = ks::structure_read_gromos96(
      dir.write("a.g96",
                "TITLE\nt\nEND\n  POSITION  \n"
                "    1 SOL   OW         1    0.1   0.2   0.3\n"
                "    1 SOL   HW1        2    0.1   0.2   0.3\n"
                "    2 NA    NA         3    0.1   0.2   0.3\n"
                "END\nPOSITIONRED\n 1.0 2.0 3.0\nEND\nBOX\n 1 1 1\n 2 2 2\nEND\n"));
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->atoms.size(), 4u);
  EXPECT_EQ(r->atoms[0].element, "O");
  EXPECT_EQ(r->atoms[2].element, "Na");
  EXPECT_EQ(r->atoms[3].name, "X4");
  EXPECT_EQ(r->atoms[3].element, "X");
  EXPECT_FLOAT_EQ(r->atoms[3].coords[2], 30.0f);
  EXPECT_FLOAT_EQ((*r->box_matrix)[1][1], 20.0f);  // the later box line wins

  // Inside an open block each line must be data or END. A lowercase "position" or a comment line
  // is therefore an atom line that does not parse, and not something to skip. Box values are
  // counted over three or nine, so six are refused.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"POSITION\nposition\n", "line 2: invalid gromos96 POSITION line: position"},
      {"POSITION\n# a comment\n", "line 2: invalid gromos96 POSITION line: # a comment"},
      {"POSITION\n x S O 1 0 0 0\n", "line 2: bad gromos96 residue id"},
      {"POSITIONRED\n0 0\n", "line 2: invalid gromos96 POSITIONRED line: 0 0"},
      {"POSITIONRED\n0 q 0\n", "line 2: bad gromos96 y"},
      {"POSITIONRED\n0 0 0\nEND\nBOX\n1 2 3 4 5 6\n",
       "line 5: gromos96 BOX section must have 3 or 9 values"},
      {"POSITIONRED\n0 0 0\nEND\nBOX\n1 2 w\n", "line 5: bad gromos96 box value"},
      {"TITLE\nt\nEND\nBOX\n1 1 1\nEND\n", "no atoms found in gromos96"},
      {"POSITIONRED\n" + std::string(300, 'q') + "\n",
       "line 2: invalid gromos96 POSITIONRED line: " + std::string(200, 'q') +
           "\u2026 (300 bytes)"},
  };
  // Errors name the file once, and the line; a long line is quoted cut.
  const std::string b = dir.file("b.g96");
  for (const auto& c : cases)
    EXPECT_EQ(error_of(ks::structure_read_gromos96(dir.write("b.g96", c.text))),
              "parse error: " + b + ": " + c.message);
}

// A GENBOX block gives the box: NTB 1 its lengths, NTB 2 the cell of its
// lengths and angles, NTB 0 none; a block too short for its NTB is refused.
TEST(Gromos96, GenboxGivesTheBox) {
  ScratchDir dir;
  const std::string atoms = "POSITION\n    1 SOL   OW         1    0.1   0.2   0.3\nEND\n";
  // NTB is the first number of the block. With 1, the three lengths 3, 4 and 5 nm become a
  // diagonal box of 30, 40 and 50 Å.
  auto r = ks::structure_read_gromos96(
      dir.write("a.g96", atoms + "GENBOX\n 1\n 3 4 5\n 90 90 90\n 0 0 0\n 0 0 0\nEND\n"));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r->box_matrix, (ks::BoxMatrix{{{30, 0, 0}, {0, 40, 0}, {0, 0, 50}}}));
  r = ks::structure_read_gromos96(
      dir.write("a.g96", atoms + "GENBOX\n 2\n 3 3 3\n 60 60 90\n 0 0 0\n 0 0 0\nEND\n"));
  ASSERT_TRUE(r) << error_of(r);
  // With alpha = beta = 60 and gamma = 90 degrees, the x and y parts of c are both 30 * cos 60 =
  // 15, and z is sqrt(900 - 225 - 225) = 21.2132. The second vector is compared exactly, so its x
  // part must be a true zero.
  EXPECT_FLOAT_EQ((*r->box_matrix)[2][0], 15.0f);
  EXPECT_FLOAT_EQ((*r->box_matrix)[2][1], 15.0f);
  EXPECT_FLOAT_EQ((*r->box_matrix)[2][2], 21.213203f);
  EXPECT_EQ((*r->box_matrix)[1], (std::array<float, 3>{0, 30, 0}));
  r = ks::structure_read_gromos96(dir.write("a.g96", atoms + "GENBOX\n 0\n 0 0 0\n 0 0 0\nEND\n"));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(r->box_matrix);
  // The block holds 2, 3 and 3, three numbers where seven are needed. The line named is 7, the END
  // where the block closes, since the shortage is not known before that.
  EXPECT_EQ(error_of(ks::structure_read_gromos96(dir.write("a.g96", atoms + "GENBOX\n 2\n 3 3\nEND\n"))),
            "parse error: " + dir.file("a.g96") +
                ": line 7: Gromos96 GENBOX block of NTB 2 holds 3 numbers where NTB, three lengths "
                "and three angles take 7");
}

TEST(Gromos96, WriterLayout) {
  ks::StructureData s;
  s.atoms.resize(1);
  s.atoms[0].resid = -5, s.atoms[0].resname = "SOL", s.atoms[0].name = "OW",
  s.atoms[0].coords = {1, 2, 3};
  s.box = {10, 10, 10};
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_gromos96(s, dir.file("a.g96"), 0.1f, 0.0f));
  // Nine decimals show the rounding of a float: 1 * 0.1f prints as 0.100000001. The expected text
  // depends on the product being made in single precision.
  EXPECT_EQ(slurp(dir.file("a.g96")),
            "TITLE\nkelm_pack\nEND\nPOSITION\n   -5 SOL   OW         1    0.100000001    "
            "0.200000003    0.300000012\n"
            "END\nBOX\n    1.000000000    1.000000000    1.000000000\nEND\n");
  // 100001 wraps to 1, while -12345 below needs six characters in a field of five and is refused,
  // as a cut number would name another residue.
  s.atoms[0].resid = 100001;
  ASSERT_TRUE(ks::structure_write_gromos96(s, dir.file("b.g96"), 0.1f, 0.0f));
  EXPECT_NE(slurp(dir.file("b.g96")).find("\n    1 SOL   OW"), std::string::npos);
  s.atoms[0].resid = -12345;
  EXPECT_EQ(error_of(ks::structure_write_gromos96(s, dir.file("b.g96"), 0.1f, 0.0f)),
            "invalid structure data: Gromos96 residue number -12345 of atom 0 is outside the range Gromos96 "
            "holds, -9999 to 99999 (larger numbers wrap as GROMACS writes them)");
}

TEST(Gromos96, TrajectoryFixtureGivesFirstFrame) {
  KS_FIXTURE(path, "engine/md.g96");
  auto s = ks::structure_read_file(path);
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_EQ(s->atoms.size(), 1044u);
  // The frames give bare positions, so names are made up from the running number, starting with
  // X1. The expected values are the file's nanometres times ten.
  EXPECT_EQ(s->atoms[0].name, "X1");
  EXPECT_FLOAT_EQ(s->atoms[0].coords[0], 0.230026856f * 10.0f);
  EXPECT_FLOAT_EQ(s->atoms[2].coords[2], 0.020988101f * 10.0f);
  ASSERT_TRUE(s->box_matrix);
  EXPECT_FLOAT_EQ((*s->box_matrix)[0][0], 2.200000048f * 10.0f);
}

TEST(Crd, ReadRulesAndWriter) {
  ScratchDir dir;
  // The count of 3 ends the atoms, so "short line" after them is not looked at. In the second row
  // the running number x cannot be read, which does no harm because the residue id 1 is there. In
  // the third row the weighting w is no number and the charge becomes 0.
  auto r = ks::structure_read_charmm_crd(dir.write("a.crd",
                                                   "* title\n*\n    3  EXT\n"
                                                   "1 1 MET N 1.0 2.0 3.0\n"
                                                   "2 x MET CA 1.0 2.0 3.0 SEG 1\n"
                                                   "3 2 NA NA 1 2 3 ION 5 w\n"
                                                   "short line\n"));
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->atoms.size(), 3u);
  EXPECT_EQ(r->atoms[0].segid, "");
  EXPECT_EQ(r->atoms[0].resid, 1);            // no residue id: the running number
  EXPECT_FLOAT_EQ(r->atoms[0].charge, 3.0f);  // seven tokens: z is also the last token
  EXPECT_EQ(r->atoms[1].resid, 1);
  EXPECT_FLOAT_EQ(r->atoms[1].charge, 1.0f);  // nine tokens: the residue id is the last token
  EXPECT_EQ(r->atoms[1].element, "C");
  EXPECT_EQ(r->atoms[2].resid, 5);  // the residue id, not the running number 2
  EXPECT_EQ(r->atoms[2].element, "Na");
  EXPECT_EQ(r->atoms[2].charge, 0.0f);
  for (auto [text, message] : {std::pair{"* t\n*\n", "parse error: no atoms found in crd"},
                               {"* t\nno count\n",
                                "parse error: line 2: crd count line holds no atom count: 'no count'"},
                               {"1\n1 1 A B 0 0 z\n", "parse error: bad crd z"}}) {
    const std::string path = dir.write("b.crd", text);
    EXPECT_EQ(unnamed_error(path, ks::structure_read_charmm_crd(path)), message) << text;
  }

  // AMBER's .crd: a restart reads as one (with its topology when given),
  // an mdcrd trajectory is refused naming the trajectory route.
  auto amber =
      ks::structure_read_charmm_crd(dir.write("r.crd", "\n    2  0.0e+00\n1 2 3 4 5 6\n"));
  ASSERT_TRUE(amber) << error_of(amber);
  EXPECT_EQ(amber->atoms.size(), 2u);
  EXPECT_FLOAT_EQ(amber->atoms[1].coords[2], 6.0f);
  // A topology reduced to the sections used here: atom count, names and atomic numbers. The
  // restart holds bare coordinates, so the name OW and the element H can come from nowhere else.
  const std::string top =
      dir.write("r.prmtop",
                "%FLAG POINTERS\n2\n%FLAG ATOM_NAME\nOW  HW\n%FLAG ATOMIC_NUMBER\n8 1\n");
  ks::StructureReadOptions with_top;
  with_top.prmtop_path = top;
  amber = ks::structure_read_file(dir.file("r.crd"), with_top);
  ASSERT_TRUE(amber) << error_of(amber);
  EXPECT_EQ(amber->atoms[0].name, "OW");
  EXPECT_EQ(amber->atoms[1].element, "H");
  const std::string mdcrd =
      dir.write("t.crd", "traj\n   0.000   1.000   2.000   3.000   4.000   5.000\n");
  EXPECT_TRUE(unnamed_error(mdcrd, ks::structure_read_charmm_crd(mdcrd))
                  .starts_with("parse error: an AMBER mdcrd trajectory, which holds no topology: "
                               "read the system from its .prmtop and open this file as a "
                               "trajectory beside it (open_trajectory_auto(path, system)"));

  ks::StructureData s;
  s.atoms.resize(1);
  s.atoms[0].resid = -7, s.atoms[0].resname = "LIG", s.atoms[0].name = "ABCDEFGHIJ",
  s.atoms[0].charge = -0.5f;
  s.atoms[0].coords = {1, 2, 3};
  ASSERT_TRUE(ks::structure_write_charmm_crd(s, dir.file("o.crd"), 1.0f));
  // The ten-letter atom name is cut to its first eight. Both numbers at the front are running
  // numbers, and residue -7 stands in the column after the segment, with the charge last.
  EXPECT_EQ(slurp(dir.file("o.crd")),
            "* TITLE kelm-pack\n* Packmol-style CHARMM CRD export\n*\n         1 EXT\n"
            "         1         1  LIG       ABCDEFGH        1.0000000000        2.0000000000      "
            "  3.0000000000"
            "  LIG       -7             -0.5000000000\n");

  // Two segments, each numbering its residues from 1 (27A: residue 27,
  // insertion code A): column 9 is the residue id, column 2 the running
  // number. Written back, the code is left out of column 9 (MDAnalysis reads
  // it as an integer), with the warning naming it; column 2 keeps the
  // residues apart.
  struct Row {
    int resno;
    const char* resname;
    const char* name;
    const char* segid;
    const char* resid;
  } rows[] = {{1, "ALA", "CA", "PROA", "26"},  {2, "GLY", "CA", "PROA", "27"},
              {3, "GLY", "CA", "PROA", "27A"}, {4, "TIP3", "OH2", "WAT", "1"},
              {4, "TIP3", "H1", "WAT", "1"},   {5, "TIP3", "OH2", "WAT", "2"}};
  std::string text = fmt::format(
      "* TITLE kelm-pack\n* Packmol-style CHARMM CRD export\n*\n{:>10} EXT\n", std::size(rows));
  // Builds the text in the writer's own column layout, so that it can be compared byte for byte
  // with the file written back.
  for (std::size_t i = 0; i < std::size(rows); ++i)
    text += fmt::format(
        "{:>10}{:>10}  {:<8}  {:<8}{:>20.10f}{:>20.10f}{:>20.10f}  {:<8}  {:<8}{:>20.10f}\n", i + 1,
        rows[i].resno, rows[i].resname, rows[i].name, 1.5 * i, -2.25, 0.0, rows[i].segid,
        rows[i].resid, 0.125 * i);
  auto two = ks::structure_read_charmm_crd(dir.write("two.crd", text));
  ASSERT_TRUE(two) << error_of(two);
  std::vector<std::int32_t> resids;
  for (const auto& a : two->atoms) resids.push_back(a.resid);
  // Residue 27A is read as number 27 and insertion code A, which is why 27 appears twice. Atom 1,
  // plain 27, has no code and gets no extras.
  EXPECT_EQ(resids, (std::vector<std::int32_t>{26, 27, 27, 1, 1, 2}));
  EXPECT_EQ(two->atoms[3].segid, "WAT");
  ASSERT_TRUE(two->atoms[2].pdb);
  EXPECT_EQ(two->atoms[2].pdb->insertion_code, U'A');
  EXPECT_FALSE(two->atoms[1].pdb);
  ASSERT_TRUE(ks::structure_write_charmm_crd(*two, dir.file("back.crd"), 1.0f));
  std::string back = text;
  // Eight characters are replaced by eight, so the columns after them do not move: the file
  // written back must differ from the one read in this one letter.
  back.replace(back.find("27A     "), 8, "27      ");
  EXPECT_EQ(slurp(dir.file("back.crd")), back);
  EXPECT_EQ(ks::structure_names_cut(*two, "crd"),
            "CRD output left out 1 insertion code (MDAnalysis reads the residue-id column as a "
            "number, and a digit code would read back as one of its digits): 'A' of residue 27 "
            "(atom 2); write mmcif to keep every insertion code whole");
}

// Where numbers fill their columns and run together, or a blank field would
// shift the fields after it, an atom line is read at CHARMM's columns; lines
// a split at blanks holds read by their tokens as before.
TEST(Crd, FieldsThatFillTheirColumns) {
  ScratchDir dir;
  // In "4248210000" the first five digits are serial 42482 and the next five are running residue
  // number 10000; the three coordinates after it are ten columns each with no blank between them.
  // In "999A-100.00000" the id 999A gives residue 999 and code A, and the rest is the weighting.
  // With EXT on the count line the columns are wider, twenty for a coordinate.
  struct Case {
    const char* count;
    std::string line;
    std::int32_t resid;
    char32_t code;
    const char *resname, *name;
    std::array<float, 3> xyz;
    const char* segid;
    float charge;
  } cases[] = {
      {"    1", "    1    1 SOL  OW    41.08850 -69.06399-137.70795 SYST 1      0.00000", 1, 0,
       "SOL", "OW", {41.0885f, -69.06399f, -137.70795f}, "SYST", 0.0f},
      {"    1", "4248210000 POPC C210-123.45670-200.00000-999.98999 MEMB 999A-100.00000", 999, U'A',
       "POPC", "C210", {-123.4567f, -200.0f, -999.98999f}, "MEMB", -100.0f},
      // Ending at z (five tokens): read, its residue the running number.
      {"    1", "    3   12 SOL  OW    41.08850 -69.06399-137.70795", 12, 0, "SOL", "OW",
       {41.0885f, -69.06399f, -137.70795f}, "", 0.0f},
      {"1 EXT",
       fmt::format("{:>10}{:>10}  {:<8}  {:<8}{:>20.10f}{:>20.10f}{:>20.10f}  {:<8}  {:<8}"
                   "{:>20.10f}",
                   1234567890, 2000000000, "LONGRES1", "LONGNAME", -12345678.125, -23456789.25,
                   99999999.5, "SEGMENTA", "12345678", -12345678.5),
       12345678, 0, "LONGRES1", "LONGNAME", {-12345678.125f, -23456789.25f, 99999999.5f},
       "SEGMENTA", -12345678.5f},
      // Held by the split: tabs, and nine tokens whose last, the residue id,
      // is also the weighting.
      {"    1", "1\t1\tALA\tCA\t1.5\t2.5\t3.5\tPROA\t4\t0.25", 4, 0, "ALA", "CA",
       {1.5f, 2.5f, 3.5f}, "PROA", 0.25f},
      {"    1", "    1    5 ALA  CA    1.00000   2.00000   3.00000 PROA 7", 7, 0, "ALA", "CA",
       {1.0f, 2.0f, 3.0f}, "PROA", 7.0f},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("c.crd", fmt::format("* t\n*\n{}\n{}\n", c.count, c.line));
    auto r = ks::structure_read_charmm_crd(path);
    ASSERT_TRUE(r) << error_of(r) << c.line;
    ASSERT_EQ(r->atoms.size(), 1u) << c.line;
    const ks::StructureAtom& a = r->atoms[0];
    EXPECT_EQ(a.resid, c.resid) << c.line;
    EXPECT_EQ(a.pdb && a.pdb->insertion_code ? *a.pdb->insertion_code : 0, c.code) << c.line;
    EXPECT_EQ(a.resname, c.resname) << c.line;
    EXPECT_EQ(a.name, c.name) << c.line;
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(a.coords[k], c.xyz[k]) << c.line;
    EXPECT_EQ(a.segid, c.segid) << c.line;
    EXPECT_FLOAT_EQ(a.charge, c.charge) << c.line;
  }
  // A coordinate read at its columns is held to the same rules.
  const std::string nan = dir.write(
      "n.crd",
      "* t\n*\n    1\n4248210000 SOL  OW         nan  20.59000  28.45000 SYST 0      0.00000\n");
  // The message is checked for its line number and the quoted value, not word for word. The front
  // of the line has two numbers run together, so this goes through the column reading and not the
  // split.
  const std::string said = unnamed_error(nan, ks::structure_read_charmm_crd(nan));
  EXPECT_TRUE(said.find("line 4") != std::string::npos && said.find("'nan'") != std::string::npos)
      << said;
  // So is a weighting read at its columns.
  const std::string weight = dir.write(
      "w.crd",
      "* t\n*\n    1\n4248210000 SOL  OW    78.63000  20.59000  28.45000 SYST 0          nan\n");
  const std::string told = unnamed_error(weight, ks::structure_read_charmm_crd(weight));
  EXPECT_TRUE(told.find("line 4") != std::string::npos && told.find("weighting") != std::string::npos)
      << told;
}

TEST(Crd, AdkFixture) {
  KS_FIXTURE(path, "peer/adk_open.crd");
  auto s = ks::structure_read_file(path);
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_EQ(s->atoms.size(), 3341u);
  EXPECT_EQ(s->atoms[1].name, "HT1");
  EXPECT_EQ(s->atoms[1].segid, "4AKE");
  EXPECT_EQ(s->atoms.back().resid, 214);
  EXPECT_FLOAT_EQ(s->atoms.back().coords[0], -12.417f);
  // The same atom and element counts as in the PQR test of this protein, although the elements
  // here must be guessed from names.
  EXPECT_EQ(element_counts(*s), (std::map<std::string, int>{
                                    {"C", 1040}, {"H", 1685}, {"N", 289}, {"O", 320}, {"S", 7}}));
}

TEST(Mmcif, ReaderRules) {
  ScratchDir dir;
  // The first loop is of another category and must be passed over. Rows need not match lines: the
  // second atom runs over three lines and the third has its name in a text field between
  // semicolons. Where both residue columns have a number, 4 and 5, the author's 5 is taken.
  auto r = ks::structure_read_mmcif(dir.write(
      "a.cif",
      "data_x\n_cell.length_a 10\nloop_\n_other.a\n_other.b\n1 2 3 4\n"
      "loop_\n_atom_site.group_PDB\n_atom_site.auth_atom_id\n_atom_site.label_seq_id\n"
      "_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
      "HETATM \"O5'\" . 7 1 2 3\n"
      "ATOM 'C A' 4\n5 1.5 2.5\n3.5\n"
      "ATOM\n;\nlong name\n;\n9 9 4 5 6\n"));
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->atoms.size(), 3u);
  EXPECT_EQ(r->atoms[0].name, "O5'");
  EXPECT_EQ(r->atoms[0].element, "O");  // no type_symbol: guessed from the name
  EXPECT_EQ(r->atoms[0].resid, 7);      // the author number beside a label "."
  EXPECT_EQ(r->atoms[0].record_kind, ks::RecordKind::HETATM);
  EXPECT_EQ(r->atoms[0].resname, "MOL");
  EXPECT_EQ(r->atoms[1].name, "C A");
  EXPECT_EQ(r->atoms[1].resid, 5);
  EXPECT_FLOAT_EQ(r->atoms[1].coords[2], 3.5f);
  EXPECT_EQ(r->atoms[2].name, "long name");
  EXPECT_FLOAT_EQ(r->atoms[2].coords[0], 4.0f);
  EXPECT_FALSE(r->box_matrix);  // a cell of one item is none

  // The six items, after a loop they end: a along x, b in the xy plane.
  auto cell = ks::structure_read_mmcif(dir.write(
      "c.cif",
      "data_x\nloop_\n_other.a\n1\n_cell.length_a 10.0(2)\n_cell.length_b '20'\n"
      "_cell.length_c 30\n_cell.angle_alpha 90\n_cell.angle_beta 90\n_cell.angle_gamma 60\n"
      "loop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n1 2 3\n"));
  ASSERT_TRUE(cell) << error_of(cell);
  ASSERT_TRUE(cell->box_matrix);
  // 10.0(2) carries its uncertainty in brackets, which is dropped, and the quoted '20' is still a
  // number. With gamma = 60 degrees, b is 20 * cos 60 = 10 along x and 20 * sin 60 = 17.3205 along
  // y.
  EXPECT_FLOAT_EQ((*cell->box_matrix)[0][0], 10.0f);
  EXPECT_FLOAT_EQ((*cell->box_matrix)[1][0], 10.0f);
  EXPECT_NEAR((*cell->box_matrix)[1][1], 17.320508f, 1e-4f);
  EXPECT_FLOAT_EQ((*cell->box_matrix)[2][2], 30.0f);
  // A cell item that is no number is refused at its line, whereas a cell with items missing is
  // taken as none, as the first text shows.
  const std::string bad = dir.write("b.cif", "data_x\n_cell.angle_beta 9x\n");
  EXPECT_EQ(unnamed_error(bad, ks::structure_read_mmcif(bad)),
            "parse error: line 2: _cell.angle_beta '9x' is not a number");

  for (const char* text : {"", "data_x\nloop_\n_a.b\n1\n"}) {
    const std::string path = dir.write("e.cif", text);
    EXPECT_EQ(unnamed_error(path, ks::structure_read_mmcif(path)),
              "parse error: no atoms found in pdbx");
  }

  // A row without a coordinate, or a table without a coordinate column, is
  // refused: no atom is passed over.
  const std::string head =
      "data_x\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
      "_atom_site.Cartn_z\n1 1 2 3\n";
  for (const auto& [row, told] : std::initializer_list<std::pair<const char*, const char*>>{
           {"2 ? 0 0", "_atom_site.Cartn_x '?'"},
           {"2 0 . 0", "_atom_site.Cartn_y '.'"},
           {"2 0 0 1.0.0", "_atom_site.Cartn_z '1.0.0'"},
           {"2 --1 0 0", "_atom_site.Cartn_x '--1'"},
           {"2 abc 0 0", "_atom_site.Cartn_x 'abc'"}}) {
    const std::string path = dir.write("r.cif", head + row + "\n");
    EXPECT_EQ(unnamed_error(path, ks::structure_read_mmcif(path)),
              fmt::format("parse error: line 8: _atom_site row 2: {} is not a number: an atom "
                          "without coordinates cannot be placed",
                          told));
  }
  const std::string no_z = dir.write(
      "z.cif", "data_x\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n1 2 3\n");
  EXPECT_EQ(unnamed_error(no_z, ks::structure_read_mmcif(no_z)),
            "parse error: the _atom_site table has no _atom_site.Cartn_z column: its atoms cannot "
            "be placed");
}

// A loop's values fill whole rows of its tags, each tag once, in every loop
// of the file: rows one value longer or shorter than the tags, or a column
// named twice, would take their neighbours' values. A loop ends at the next
// loop_, at an item or a data_ heading after its values, and at the file's
// end; blank lines, comments and text fields (a loop_ line in one included)
// are what they are.
TEST(Mmcif, LoopsHoldWholeRowsOfTheirTags) {
  const std::string atoms =
      "loop_\n_atom_site.id\n_atom_site.label_atom_id\n_atom_site.Cartn_x\n"
      "_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  // Twelve values for five tags make two rows with two left over, and nine make one row with four
  // over; the messages give both numbers. Tags are compared without regard to case, so
  // _ATOM_SITE.CARTN_X repeats the third tag. Line numbers in the messages refer to the loop_
  // line, or to the line of the second tag where a name is repeated.
  struct Case {
    std::string text;
    std::string got;  // atom names, or the refusal
  } cases[] = {
      {"data_x\n" + atoms + "1 N 0 0 0\n\n# a comment\n2 CA\n\n1 0 0\n", "N CA"},
      {"data_x\n" + atoms + "1 N 0 0 0 x\n2 CA 1 0 0 x\n",
       "parse error: line 2: the _atom_site loop holds 12 values for its 5 tags, no whole "
       "number of rows (2 rows and 2 values over): a tag is left out or one too many, or a "
       "value lacks its quotes, and its rows would take each other's values"},
      {"data_x\n" + atoms + "1 N 0 0 0\n2 CA 1 0\n",
       "parse error: line 2: the _atom_site loop holds 9 values for its 5 tags, no whole "
       "number of rows (1 rows and 4 values over): a tag is left out or one too many, or a "
       "value lacks its quotes, and its rows would take each other's values"},
      // The count is told before the rows it shifts, whose coordinates read as names.
      {"data_x\n" + atoms + "1 N 0 0 0 x\n2 CA 1 0 0 x\nloop_\n_a.b\n1\n",
       "parse error: line 2: the _atom_site loop holds 12 values for its 5 tags, no whole "
       "number of rows (2 rows and 2 values over): a tag is left out or one too many, or a "
       "value lacks its quotes, and its rows would take each other's values"},
      {"data_x\n" + atoms + "_ATOM_SITE.CARTN_X\n1 N 0 0 0 0\n",
       "parse error: line 8: the _atom_site loop (line 2) names _ATOM_SITE.CARTN_X twice (tags "
       "3 and 6): its rows would take one column for two"},
      // Every loop, and one of no tags.
      {"data_x\nloop_\n_struct_conn.id\n_struct_conn.conn_type_id\ndisulf1 disulf\ncovale1\n" +
           atoms + "1 N 0 0 0\n",
       "parse error: line 2: the _struct_conn loop holds 3 values for its 2 tags, no whole "
       "number of rows (1 rows and 1 values over): a tag is left out or one too many, or a "
       "value lacks its quotes, and its rows would take each other's values"},
      {"data_x\n" + atoms + "1 N 0 0 0\nloop_\n_a.b\n_a.b\n", 
       "parse error: line 11: the _a loop (line 9) names _a.b twice (tags 1 and 2): its rows "
       "would take one column for two"},
      {"data_x\nloop_\n1 2\n" + atoms + "1 N 0 0 0\n",
       "parse error: line 2: a loop holds 2 values and names no tags"},
      // An item after the values, or a new block, ends the loop; its value and
      // a text field are no rows. Atoms in two blocks are no one structure.
      {"data_x\n" + atoms + "1 N 0 0 0\n_atom_sites.entry_id 4X8U\n_struct.title\n;\nloop_\n"
       "_x.y\n1 2\n;\n_struct.pdbx_descriptor 'A B'\n",
       "N"},
      {"data_x\n" + atoms + "1 N 0 0 0\n_struct.title\n'a title'\ndata_y\n" + atoms +
           "2 CA 1 0 0\n",
       "parse error: line 11: atoms stand in two data blocks, data_x (line 1) and data_y: one "
       "structure is read from one block; write each block to a file of its own"},
      {"data_x\n_struct.title\n'a title'\ndata_y\n" + atoms + "2 CA 1 0 0\n", "CA"},
      {"data_x\nloop_\n_other.text\n_other.n\n;\nline one\nline 'two'\n;\n3\n" + atoms +
           "1 N 0 0 0\n",
       "N"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.write("l.cif", c.text);
    auto r = ks::structure_read_mmcif(path);
    std::string got;
    // Names are joined with single blanks, so one string shows which atoms were read and in what
    // order, or else the refusal.
    if (r)
      for (const auto& a : r->atoms) got += (got.empty() ? "" : " ") + a.name;
    else
      got = unnamed_error(path, r);
    EXPECT_EQ(got, c.got) << c.text;
  }
}

// A quote opens a value only where one begins and closes it only before
// white space or the line's end: primes in names are part of them, in
// quotes or not. A file of no atom_site tag holds no atoms, whatever its
// loops hold; small-molecule and chemical-component CIFs say what they are
// before any loop is read.
TEST(Mmcif, QuotesInsideValuesAndFilesOfNoModel) {
  const std::string atoms =
      "loop_\n_atom_site.id\n_atom_site.label_atom_id\n_atom_site.Cartn_x\n"
      "_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  // In 'B'"' the quote after B is followed by another quote and not by a blank, so the value goes
  // on to the last one. A reader that closed at the first would split it, and the loop would have
  // values that fill no row.
  const std::string turns =
      "loop_\n_struct_conf.conf_type_id\n_struct_conf.id\n_struct_conf.beg_label_asym_id\n"
      "TURN_P 'A'\"' A\nTURN_P 'B'\"' A\n";
  const std::string no_model =
      "no atoms found in pdbx";
  const std::string small =
      "parse error: a small-molecule CIF (a unit cell and its atom sites, no atom_site model), "
      "which is not read: gemmi (gemmi.read_small_structure) and chemfiles read it";
  const std::string component =
      "parse error: a chemical-component CIF (a chem_comp_atom table, no atom_site model), which "
      "is not read: gemmi reads it";
  // In the first row 'it''s' keeps both inner quotes, since doubling is no escape here, and "" is
  // an empty name, which shows as two bars in a row. The files without a model have loops with
  // broken rows on purpose: the refusal must name the kind of file and not its row count.
  struct Case {
    std::string text;
    std::string got;  // atom names joined by |, or the refusal's start
  } cases[] = {
      {"data_x\n" + turns + atoms +
           "1 C1' 0 0 0\n2 O5' 1 0 0\n3 \"O3'\" 2 0 0\n4 'A'\"' 3 0 0\n5 x'y'z 4 0 0\n"
           "6 'it''s' 5 0 0\n7 'a b' 6 0 0\n8 \"\" 7 0 0\n9 'a' 8 0 0\n",
       "C1'|O5'|O3'|A'\"|x'y'z|it''s|a b||a"},
      // Of no atom_site tag: no atoms, a loop whose values fill no rows aside.
      {"data_x\nloop_\n_x.a\n_x.b\n1 2 3\nloop_\n1\n_y.a\n_y.a\n", "parse error: " + no_model},
      {"data_1544173\n_cell_length_a 5.6\nloop_\n_atom_site_label\n_atom_site_fract_x\n"
       "O7' 0.1\nO8 0.2\n'O9 0.3\nloop_\n_x.a\n_x.b\n1\n",
       small},
      {"data_HEM\nloop_\n_chem_comp_atom.comp_id\n_chem_comp_atom.atom_id\nHEM C1'\nHEM "
       "\"C2'\"\nHEM C3 HEM\n",
       component},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.write("q.cif", c.text);
    auto r = ks::structure_read_mmcif(path);
    std::string got;
    if (r) {
      for (const auto& a : r->atoms) got += (got.empty() ? "" : "|") + a.name;
      EXPECT_EQ(got, c.got) << c.text;
    } else {
      got = unnamed_error(path, r);
      // Only the start of the message is compared in this branch, so a refusal may go on with more
      // detail.
      EXPECT_TRUE(got.starts_with(c.got)) << got << "\n" << c.text;
    }
  }
}

// Rows: label_atom_id label_alt_id label_comp_id label_asym_id auth_asym_id
// auth_seq_id occupancy B_iso_or_equiv pdbx_PDB_model_num (x, y, z added);
// each atom read back as name/resname/chain/resid/alt/occupancy/B.
TEST(Mmcif, ModelsAlternateLocationsAndOccupancies) {
  const std::string tags =
      "data_t\nloop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n_atom_site.label_alt_id\n"
      "_atom_site.label_comp_id\n_atom_site.label_asym_id\n_atom_site.auth_asym_id\n"
      "_atom_site.auth_seq_id\n_atom_site.occupancy\n_atom_site.B_iso_or_equiv\n";
  // Each text in rows holds the values between the group and the coordinates, and must have a
  // model number at its end exactly when models is true. In the row on microheterogeneity, atom N
  // has GLY at location B and SER at A. A is kept, so the residue is SER, and the GLY atoms go
  // with it, CA included.
  struct Case {
    const char* what;
    bool models;  // with a pdbx_PDB_model_num column
    std::vector<std::string> rows;
    std::string atoms;
  } cases[] = {
      {"the first model, whatever its number",
       true,
       {"N . ALA A A 1 1 5 3", "CA . ALA A A 1 1 6 3", "N . ALA A A 1 1 7 1", "CA . ALA A A 1 1 8 1",
        "N . ALA A A 1 1 9 2"},
       "N/ALA/A/1/-/1/5 CA/ALA/A/1/-/1/6"},
      {"a loop without the column is one model",
       false,
       {"N . ALA A A 1 1 5", "N . ALA A A 1 1 6"},
       "N/ALA/A/1/-/1/5 N/ALA/A/1/-/1/6"},
      {"location A of each atom, its values kept",
       true,
       {"N . LYS A A 7 ? . 1", "CA A LYS A A 7 0.60 22.28 1", "CA B LYS A A 7 0.40 21.12 1",
        "CB B LYS A A 7 0.40 30.5 1", "CB A LYS A A 7 0.60 31.5 1"},
       "N/LYS/A/7/-/1/0 CA/LYS/A/7/A/0.6/22.28 CB/LYS/A/7/A/0.6/31.5"},
      {"without A, the first location",
       true,
       {"O C HOH W W 9 0.3 40 1", "O B HOH W W 9 0.7 41 1", "O . HOH W W 10 1 42 1"},
       "O/HOH/W/9/C/0.3/40 O/HOH/W/10/-/1/42"},
      {"atoms without a location are all kept",
       true,
       {"O . HOH W W 9 1 1 1", "O ? HOH W W 9 1 2 1"},
       "O/HOH/W/9/-/1/1 O/HOH/W/9/-/1/2"},
      {"microheterogeneity: the residue of the first atom's kept location, whole",
       true,
       {"N . ALA A A 1 1 0 1", "N B GLY A A 2 0.4 0 1", "CA B GLY A A 2 0.4 0 1",
        "N A SER A A 2 0.6 0 1", "CA A SER A A 2 0.6 0 1", "OG A SER A A 2 0.6 0 1"},
       "N/ALA/A/1/-/1/0 N/SER/A/2/A/0.6/0 CA/SER/A/2/A/0.6/0 OG/SER/A/2/A/0.6/0"},
      {"two label chains of one author chain are two sets of atoms",
       true,
       {"CA A ALA X X 1 0.5 0 1", "CA B ALA X X 1 0.5 0 1", "CA A GLY X2 X 1 0.5 0 1",
        "CA B GLY X2 X 1 0.5 0 1"},
       "CA/ALA/X/1/A/0.5/0 CA/GLY/X/1/A/0.5/0"},
      {"unreadable values as the PDB reader's: occupancy 1, B 0",
       true,
       {"N . ALA A A 1 x y 1"},
       "N/ALA/A/1/-/1/0"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    // The tags must stand in the order of the values: the optional model column comes after the B
    // factor and the coordinates last. The row's index serves as x, so the atoms lie at different
    // places.
    std::string text = tags + (c.models ? "_atom_site.pdbx_PDB_model_num\n" : "") +
                       "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      text += fmt::format("ATOM {} {} 0 0\n", c.rows[i], i);
    auto r = ks::structure_read_mmcif(dir.write("m.cif", text));
    ASSERT_TRUE(r) << c.what << ": " << error_of(r);
    std::string got;
    for (const auto& a : r->atoms) {
      ASSERT_TRUE(a.pdb) << c.what;
      // A missing alternate location is shown as "-". Occupancy and B factor are dereferenced
      // without a check in the line below, as the reader must fill them with 1 and 0 when the file
      // has none.
      std::string alt = a.pdb->alt_loc ? std::string(1, static_cast<char>(*a.pdb->alt_loc)) : "-";
      got += fmt::format("{}{}/{}/{}/{}/{}/{}/{}", got.empty() ? "" : " ", a.name, a.resname,
                         static_cast<char>(a.chain), a.resid, alt, *a.pdb->occupancy,
                         *a.pdb->b_factor);
    }
    EXPECT_EQ(got, c.atoms) << c.what;
  }
}

TEST(Mmcif, WriterQuotesAndCell) {
  ks::StructureData s;
  // Three atoms with a difficulty each: a prime in the name, a blank in the name with no element
  // and a blank chain, and both kinds of quote with a residue name that starts like a tag. The
  // third has a blank insertion code and alternate location, which must be written as not given.
  s.atoms.resize(3);
  s.atoms[0].name = "O5'", s.atoms[0].element = "O", s.atoms[0].resname = "DA",
  s.atoms[0].coords = {1, 2, 3};
  s.atoms[1].name = "C 1", s.atoms[1].element = "", s.atoms[1].resname = "LIG",
  s.atoms[1].chain = U' ';
  s.atoms[2].name = "a'b\"c", s.atoms[2].element = "X", s.atoms[2].resname = "_Z",
  s.atoms[2].resid = -3;
  auto& x = s.atoms[0].pdb.emplace();
  x.insertion_code = U'A', x.occupancy = 0.5f, x.b_factor = 12.25f, x.alt_loc = U'B';
  s.atoms[2].pdb.emplace().insertion_code = U' ';
  s.atoms[2].pdb->alt_loc = U' ';
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_mmcif(s, dir.file("a.cif"), 1.0f, 0.0f));
  std::string text = slurp(dir.file("a.cif"));
  // Without a box, no cell.
  EXPECT_EQ(text.substr(0, text.find("loop_")),
            "data_kelm_pack\n_symmetry.space_group_name_H-M 'P 1'\n");
  // The label columns, then the author ones as a PDB file numbers residues.
  EXPECT_NE(text.find("_atom_site.label_alt_id\n_atom_site.pdbx_PDB_ins_code\n"
                      "_atom_site.occupancy\n_atom_site.B_iso_or_equiv\n_atom_site.auth_seq_id\n"
                      "_atom_site.auth_comp_id\n_atom_site.auth_asym_id\n_atom_site.auth_atom_id\n"
                      "_atom_site.pdbx_PDB_model_num\n_atom_site.label_entity_id\nATOM 1 "),
            std::string::npos);
  // After the coordinates come alternate location B, insertion code A, occupancy and B factor,
  // then the author's number, residue, chain and name, and last the model and entity numbers.
  // Unquoted, the name O5' would be legal, but the writer puts it in double quotes.
  EXPECT_NE(text.find("ATOM 1 O \"O5'\" DA A 1 1.000 2.000 3.000 B "
                      "A 0.50 12.25 1 DA A \"O5'\" 1 1\n"),
            std::string::npos);
  // No element (a virtual site): an unknown type symbol.
  EXPECT_NE(text.find("ATOM 2 ? 'C 1' LIG ' ' 1 0.000 0.000 0.000 . "
                      "? 1.00 0.00 1 LIG ' ' 'C 1' 1 2\n"),
            std::string::npos);
  // Chain A again: a segment and entity of its own, in author chain A. A
  // quote of each kind, neither before a blank: in quotes all the same.
  EXPECT_NE(text.find("ATOM 3 X 'a'b\"c' '_Z' A2 -3 "), std::string::npos);
  EXPECT_NE(text.find(" . ? 1.00 0.00 -3 '_Z' A 'a'b\"c' 1 3\n"), std::string::npos);

  auto back = ks::structure_read_mmcif(dir.file("a.cif"));
  ASSERT_TRUE(back) << error_of(back);
  ASSERT_EQ(back->atoms.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->atoms[i].name, s.atoms[i].name);
    // The written "?" of atom 1 must come back as an empty element, and not as one guessed from
    // its name, C 1.
    EXPECT_EQ(back->atoms[i].element, s.atoms[i].element);  // ?: no element
    EXPECT_EQ(back->atoms[i].resname, s.atoms[i].resname);
    EXPECT_EQ(back->atoms[i].chain, s.atoms[i].chain);
    EXPECT_EQ(back->atoms[i].resid, s.atoms[i].resid);
  }
  ASSERT_TRUE(back->atoms[0].pdb && back->atoms[1].pdb);
  EXPECT_EQ(back->atoms[0].pdb->insertion_code, U'A');
  EXPECT_EQ(back->atoms[0].pdb->alt_loc, U'B');
  EXPECT_EQ(back->atoms[0].pdb->occupancy, 0.5f);
  EXPECT_EQ(back->atoms[0].pdb->b_factor, 12.25f);
  EXPECT_FALSE(back->atoms[1].pdb->insertion_code);
  // Atom 1 had no extras, and the writer put 1.00 and 0.00 for it. Reading back therefore gives
  // set values, while the insertion code stays unset.
  EXPECT_EQ(back->atoms[1].pdb->occupancy, 1.0f);
  EXPECT_EQ(back->atoms[1].pdb->b_factor, 0.0f);

  ks::StructureData boxed = s;
  boxed.box = {10, 20, 30};
  // The fix comes before the scale: (10 + 2) * 0.5 = 6, (20 + 2) * 0.5 = 11 and (30 + 2) * 0.5 =
  // 16.
  ASSERT_TRUE(ks::structure_write_mmcif(boxed, dir.file("c.cif"), 0.5f, 2.0f));
  text = slurp(dir.file("c.cif"));
  EXPECT_EQ(text.substr(0, text.find("loop_")),
            "data_kelm_pack\n_cell.length_a 6.000000\n_cell.length_b 11.000000\n"
            "_cell.length_c 16.000000\n_cell.angle_alpha 90.000000\n_cell.angle_beta 90.000000\n"
            "_cell.angle_gamma 90.000000\n"
            "_symmetry.space_group_name_H-M 'P 1'\n");

  // Quotes inside, before a blank or not: each name reads back whole.
  ks::StructureData q;
  // A quote followed by a blank would close a value quoted with the same sign. In a' b that rules
  // out single quotes, and in x" y' z it rules out both kinds, so the writer needs another form
  // for it. Names and residue names are both set, since they go through different columns.
  for (const char* name : {"a' b", "a' \"b", "x\" y' z", "'", "\"", "ab'", "'A'\"'", "O5'",
                           "a\"b' c\""}) {
    auto& a = q.atoms.emplace_back();
    a.name = name, a.element = "C", a.resname = name;
  }
  ASSERT_TRUE(ks::structure_write_mmcif(q, dir.file("q.cif"), 1.0f, 0.0f));
  auto quoted = ks::structure_read_mmcif(dir.file("q.cif"));
  ASSERT_TRUE(quoted) << error_of(quoted);
  ASSERT_EQ(quoted->atoms.size(), q.atoms.size());
  for (std::size_t i = 0; i < q.atoms.size(); ++i) {
    EXPECT_EQ(quoted->atoms[i].name, q.atoms[i].name);
    EXPECT_EQ(quoted->atoms[i].resname, q.atoms[i].resname);
  }

  // Coordinates are not the sole numbers checked: a B factor that is not finite is refused too,
  // and the message names the atom, counted from zero, and the field.
  s.atoms[1].pdb.emplace().b_factor = NAN;
  EXPECT_EQ(ks::structure_write_mmcif(s, dir.file("b.cif"), 1.0f, 0.0f).error().to_string(),
            "invalid structure data: atom 1 b_factor nan is not a finite number");
}

TEST(Mmcif, SegmentsTakeAnAuthorChainOfTheirOwnOnlyWhereTheyRepeatAResidue) {
  // Chain A's protein 1-2, its waters 101-102 (a segment of their own), then
  // a segment of 1B and 2, whose 2 only an author chain of its own keeps
  // apart from the protein's; chain B's two segments share no residue.
  struct Row {
    char32_t chain;
    const char* segid;
    int resid;
    char32_t code;
    const char* label;
    // The label counts the segments within a chain: A, A2, A3. The author chain follows it only in
    // the PRB rows, whose residue 2 would otherwise be the protein's residue 2. Residue 2A of
    // chain B is another residue than 2, and its segment stays in author chain B.
    const char* author;
  } rows[] = {{U'A', "PRO", 1, U' ', "A", "A"},     {U'A', "PRO", 2, U' ', "A", "A"},
              {U'A', "WAT", 101, U' ', "A2", "A"},  {U'A', "WAT", 102, U' ', "A2", "A"},
              {U'A', "PRB", 1, U'B', "A3", "A3"},   {U'A', "PRB", 2, U' ', "A3", "A3"},
              {U'B', "PRO", 5, U' ', "B", "B"},     {U'B', "PRO", 2, U'A', "B2", "B"}};
  ks::StructureData s;
  for (const auto& r : rows) {
    auto& a = s.atoms.emplace_back();
    a.name = "CA", a.element = "C", a.resname = "ALA", a.chain = r.chain, a.segid = r.segid;
    a.resid = r.resid;
    a.pdb.emplace().insertion_code = r.code;
  }
  ScratchDir dir;
  ASSERT_TRUE(ks::structure_write_mmcif(s, dir.file("s.cif"), 1.0f, 0.0f));
  const std::string text = slurp(dir.file("s.cif"));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    // A blank code in the table stands for no insertion code and is written as a question mark.
    const char code = r.code == U' ' ? '?' : static_cast<char>(r.code);
    // The label part and the author part of the row are searched for apart, with the coordinates
    // between them left out. The running atom number makes the first search specific to its row.
    EXPECT_NE(text.find(fmt::format("ATOM {} C CA ALA {} {} ", i + 1, r.label, r.resid)),
              std::string::npos)
        << i;
    EXPECT_NE(text.find(fmt::format(" . {} 1.00 0.00 {} ALA {} CA 1 ", code, r.resid, r.author)),
              std::string::npos)
        << i;
  }
  auto back = ks::structure_read_mmcif(dir.file("s.cif"));
  ASSERT_TRUE(back) << error_of(back);
  ASSERT_EQ(back->atoms.size(), std::size(rows));
  // Read whole, the segment that repeats a residue comes back as chain A3.
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(ks::structure_atom_chain(back->atoms[i]), rows[i].author) << i;
}

TEST(Mmcif, Fixture4x8u) {
  KS_FIXTURE(path, "peer/4x8u.pdbx");
  auto s = ks::structure_read_file(path);
  ASSERT_TRUE(s) << error_of(s);
  ASSERT_EQ(s->atoms.size(), 60u);
  EXPECT_EQ(s->atoms[0].name, "N");
  EXPECT_EQ(s->atoms[0].element, "N");
  EXPECT_EQ(s->atoms[0].resname, "PHE");
  // Residues and chains as the entry's PDB file numbers them: author
  // number 59 (label 43), chain H (label A), insertion codes 60A-60D.
  EXPECT_EQ(s->atoms[0].chain, U'H');
  EXPECT_EQ(s->atoms[0].resid, 59);
  ASSERT_TRUE(s->atoms[0].pdb);
  EXPECT_FALSE(s->atoms[0].pdb->insertion_code);
  EXPECT_EQ(s->atoms[0].pdb->occupancy, 1.0f);
  EXPECT_EQ(s->atoms[0].pdb->b_factor, 16.93f);
  EXPECT_FLOAT_EQ(s->atoms[0].coords[0], 6.537f);
  // Collects the insertion codes with repeats in a row taken as one, since several atoms share a
  // residue. ABCD therefore also shows that the residues come in order and that no code returns
  // later.
  std::u32string codes;
  for (const auto& a : s->atoms)
    if (a.pdb && a.pdb->insertion_code && (codes.empty() || codes.back() != *a.pdb->insertion_code))
      codes += *a.pdb->insertion_code;
  EXPECT_EQ(codes, U"ABCD");
  EXPECT_EQ(s->atoms.back().name, "CH2");
  EXPECT_EQ(s->atoms.back().resid, 61);
  EXPECT_FLOAT_EQ(s->atoms.back().coords[2], 8.837f);
}
}  // namespace formats_test
