/*
 * Pins the exact text that build_write_molecule_itp emits and the cleanup that
 * cg_moleculetype_name applies to names. The expected strings are compared whole, so column
 * widths, header comments and blank lines between sections all count. Atom indices go in
 * zero-based and come out one-based.
 */
#include "kelm/cg/source/molecule_itp.hpp"

#include <gtest/gtest.h>

namespace molecule_itp_test {

using namespace kelm::cg;

TEST(MoleculeItp, Names) {
  EXPECT_EQ(cg_moleculetype_name(""), "MOL");
  EXPECT_EQ(cg_moleculetype_name("  ?!"), "MOL");
  // The 20 characters are cut to the first 16. Underscore and hyphen survive, while the space in
  // the next case is dropped, not replaced.
  EXPECT_EQ(cg_moleculetype_name("ABCDEFGHIJ_KLMN-OPQR"), "ABCDEFGHIJ_KLMN-");
  EXPECT_EQ(cg_moleculetype_name("C1 A"), "C1A");
}

TEST(MoleculeItp, Blocks) {
  EXPECT_EQ(build_write_molecule_itp("W", {{"W", 0.0f}}, {}, {}, {}),
            "[ moleculetype ]\n; name  nrexcl\nW                1\n\n"
            "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n"
            "    1 W          1 W        W          1    0.000\n");
  // With no beads the atoms header is still written, and the text ends without a blank line.
  EXPECT_EQ(build_write_molecule_itp("", {}, {}, {}, {}),
            "[ moleculetype ]\n; name  nrexcl\nMOL              1\n\n"
            "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n");
  // The nullopt entries take defaults: 0.47 nm and 1250 for the bond, 180 degrees and 25 for the
  // angle, phase 0, force 0 and multiplicity 1 for the dihedral.
  const std::string full = build_write_molecule_itp(
      "LongMoleculeName12", {{"Q1", -1.0f}, {"C1 A", 0.0f}, {"SC1", 0.5f}, {"SC2", 0.0f}},
      {{0, 1, std::nullopt, std::nullopt}, {1, 2, 0.33f, 5000.0f}},
      {{0, 1, 2, std::nullopt, std::nullopt}},
      {{0, 1, 2, 3, std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2, 3, -120.0f, 10.0f, 2}});
  EXPECT_EQ(full,
            "[ moleculetype ]\n; name  nrexcl\nLongMoleculeName 1\n\n"
            "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n"
            "    1 Q1         1 LongMoleculeName Q1         1   -1.000\n"
            "    2 C1A        1 LongMoleculeName C1A        2    0.000\n"
            "    3 SC1        1 LongMoleculeName SC1        3    0.500\n"
            "    4 SC2        1 LongMoleculeName SC2        4    0.000\n\n"
            "[ bonds ]\n; i  j  funct  length(nm)  force\n"
            "    1     2     1    0.47000   1250.000\n"
            "    2     3     1    0.33000   5000.000\n\n"
            "[ angles ]\n; i  j  k  funct  angle(deg)  force\n"
            "    1     2     3     2    180.000     25.000\n\n"
            "[ dihedrals ]\n; i  j  k  l  funct  phase(deg)  force  mult\n"
            "    1     2     3     4     1      0.000      0.000     1\n"
            "    1     2     3     4     1   -120.000     10.000     2\n");
  // angles without bonds
  const std::string angles_only = build_write_molecule_itp("M", {{"A", 0}, {"B", 0}, {"C", 0}}, {},
                                                           {{0, 1, 2, 120.0f, 5.0f}}, {});
  EXPECT_EQ(angles_only.find("[ bonds ]"), std::string::npos);
  // One blank line parts atoms from angles even when the bonds section between them is left out.
  EXPECT_NE(angles_only.find("0.000\n\n[ angles ]\n"), std::string::npos);
}
}  // namespace molecule_itp_test
