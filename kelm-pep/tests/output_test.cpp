/*
 * Checks the way a peptide structure leaves memory and returns: the choice of format, the
 * conversion to flat atom records and back, and the writing to a file or to standard output. Tests
 * build a small peptide or a handful of atoms, pass it through one of these steps, and compare
 * atoms, bytes or exact error text. Files go into a temporary directory made for the test. The
 * stdout writer is judged against the file writer, so its test writes the reference file first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "helpers.hpp"
#include "kelm/pep/build.hpp"
#include "kelm/pep/mutate.hpp"
#include "kelm/pep/output.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/testing/support.hpp"

namespace output_test {

using namespace kelm::pep;
using K = ResidueKind;
namespace st = kelm::structure;

namespace {

// Binary mode keeps line endings as written, so two results can be compared byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What fd 1 receives while `f` runs.
template <typename F>
std::string capture_stdout(F&& f) {
  sylo::testing::TempDir dir("pep_stdout");
  const std::string path = dir.file("out.txt");
  // Text that stdio still holds from earlier output would otherwise land in the capture file.
  std::fflush(stdout);
  int saved = ::dup(1);
  FILE* sink = std::fopen(path.c_str(), "wb");
  ::dup2(::fileno(sink), 1);
  f();
  // Must come before descriptor 1 is pointed back, or buffered output of `f` would reach the real
  // stdout and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(sink);
  return slurp(path);
}

// The element is the first letter of the name, so "CA" becomes carbon "C".
st::StructureAtom atom(const char* name, const char* resname, int resid, char32_t chain) {
  st::StructureAtom a;
  a.name = name;
  a.element = std::string(1, name[0]);
  a.resname = resname;
  a.resid = resid;
  a.chain = chain;
  return a;
}

}  // namespace

// The answer is the lower-cased last extension when it is a known format, and "pdb" otherwise.
// Aliases are not merged: "ent" stays "ent". ".rst" expects "pdb" because a leading dot starts a
// file name, not an extension.
TEST(PepOutput, FormatFromExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"out.PDB", "pdb"},     {"out.ent", "ent"},   {"out", "pdb"},        {"model.MMCIF", "mmcif"},
      {"x.rst7", "rst7"},     {".rst", "pdb"},      {"x.lammps", "lammps"}, {"x.data", "data"},
      {"a.gro", "gro"},       {"b.g96", "g96"},     {"c.mol2", "mol2"},    {"d.crd", "crd"},
      {"e.xyz", "xyz"},       {"f.pqr", "pqr"},     {"g.cif", "cif"},      {"h.LMP", "lmp"},
      {"out.pdbx", "pdbx"},   {"o.gromos96", "gromos96"}, {"o.pdbqt", "pdbqt"}, {"o.txt", "pdb"},
      {"o.", "pdb"},          {"x.arc", "arc"},     {"x.PDB.gz", "pdb"},   {"x.gz", "pdb"},
  };
  for (const Case& c : cases) EXPECT_EQ(pep_format_from_extension(c.path), c.want) << c.path;
}

TEST(PepOutput, ToStructure) {
  auto s = pep_build_residues(*pep_parse_three_letter("HID-CYX-MSE"));
  ASSERT_TRUE(s);
  st::StructureData d = pep_to_structure(*s);
  // Heavy atoms only: HID has 10, CYX 6 and MSE 8, so the residues start at indices 0, 10 and 16.
  ASSERT_EQ(d.atoms.size(), 10u + 6 + 8);
  EXPECT_EQ(d.atoms[0].resname, "HID");
  EXPECT_EQ(d.atoms[10].resname, "CYX");
  EXPECT_EQ(d.atoms[16].resname, "MSE");
  for (const auto& a : d.atoms) {
    EXPECT_EQ(a.record_kind, st::RecordKind::ATOM);
    EXPECT_EQ(a.mol_id, 0);
    EXPECT_EQ(a.segid, "");
    EXPECT_FALSE(a.pdb);
  }
  // Indices count from zero, so the single chain of 24 atoms ends at 23.
  EXPECT_EQ(d.ter_after, (std::vector<std::uint64_t>{23}));
  // A CYX residue name alone makes no bond.
  EXPECT_TRUE(d.bonds.empty());

  // Two chains of 10 atoms each.
  PepStructure two;
  // Atom indices run on across chains, which puts the two chain ends at 9 and 19.
  for (char32_t id : {U'A', U'B'}) {
    PepResidue r;
    for (int i = 0; i < 10; ++i)
      r.atoms.push_back(pep_new_atom("C" + std::to_string(i), "C", {double(i), 0, 0}));
    two.chains.push_back(PepChain{{r}, id});
  }
  two.disulfides.push_back({U'A', U'B', 1, 1});  // no SG: no bond, no message
  st::StructureData t = pep_to_structure(two);
  EXPECT_EQ(t.ter_after, (std::vector<std::uint64_t>{9, 19}));
  EXPECT_TRUE(t.bonds.empty());
}

TEST(PepOutput, FromStructure) {
  st::StructureData d;
  // Chain A returns after B has begun, yet two chains are expected: atoms are gathered by chain
  // id, not by unbroken runs. Lower and mixed case names must be recognised too.
  d.atoms = {atom("N", "ala", 1, U'A'), atom("CA", "ala", 1, U'A'), atom("N", "gly", 5, U'B'),
             atom("N", "Cyx", 2, U'A'), atom("CA", "MSE", 2, U'A'), atom("N", "pca", 1, U'A'),
             atom("N", "ACE", 6, U'B')};
  auto s = pep_from_structure(d);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->chains.size(), 2u);
  EXPECT_EQ(s->chains[0].id, U'A');
  const auto& a = s->chains[0].residues;
  ASSERT_EQ(a.size(), 3u);  // 1, 2, 1: a number that comes back opens a new residue
  EXPECT_EQ(a[0].kind, K::ALA);
  EXPECT_EQ(a[0].atoms.size(), 2u);
  EXPECT_EQ(a[1].kind, K::CYS);
  EXPECT_EQ(a[1].variant, ResidueVariant::CYX);
  EXPECT_EQ(a[1].atoms.size(), 2u);  // only the first atom names the residue
  EXPECT_EQ(a[2].special, SpecialForm::PCA);
  EXPECT_EQ(s->chains[1].residues[0].kind, K::GLY);
  EXPECT_EQ(s->chains[1].residues[1].kind, K::ACE);

  // One unknown residue name fails the whole conversion, even after seven good atoms.
  d.atoms.push_back(atom("O", "HOH", 101, U'A'));
  EXPECT_EQ(pep_from_structure(d).error(), "unknown residue name 'HOH' at resid 101");
  EXPECT_EQ(pep_from_structure(st::StructureData{}).error(), "no atoms in input file");
}

TEST(PepOutput, WriteFileAndReadBack) {
  sylo::testing::TempDir dir("pep_out");
  auto s = pep_build_sequence("ACDEFGHIKLMNPQRSTVWY");
  ASSERT_TRUE(s);
  // Added before writing, so that OXT is the last atom of the twentieth residue when read back.
  pep_add_oxt(*s);
  const std::string pdb = dir.file("p.pdb");
  ASSERT_TRUE(pep_write_structure_file(*s, pdb, std::nullopt));
  auto back = pep_read_structure(pdb);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->chains[0].residues.size(), 20u);
  EXPECT_EQ(back->chains[0].residues[19].atoms.back().name, "OXT");
  // PDB keeps three decimals, so rounding moves a coordinate by up to 0.0005, within the
  // tolerance.
  EXPECT_NEAR(back->chains[0].residues[5].atoms[1].position[0],
              s->chains[0].residues[5].atoms[1].position[0], 1e-3);

  // An explicit format wins over the extension; an empty one counts as absent.
  const std::string gro = dir.file("q.pdb");
  ASSERT_TRUE(pep_write_structure_file(*s, gro, "gro"));
  EXPECT_NE(slurp(gro).find("ALA"), std::string::npos);
  EXPECT_EQ(slurp(gro).substr(0, 4).find("ATOM"), std::string::npos);
  const std::string empty = dir.file("r.gro");
  ASSERT_TRUE(pep_write_structure_file(*s, empty, ""));
  EXPECT_EQ(slurp(empty), slurp(gro));

  auto bad = pep_write_structure_file(*s, dir.file("x.pdb"), "nope");
  EXPECT_EQ(
      bad.error(),
      fmt::format("failed to write '{}': invalid structure data: unsupported output format: nope",
                  dir.file("x.pdb")));
  // A file-system error names the path itself: the path is given once.
  auto no_dir = pep_write_structure_file(*s, dir.file("no/such/dir.pdb"), std::nullopt);
  ASSERT_FALSE(no_dir);
  // Searching backwards from position 0 matches only at the start, which leaves the system's own
  // wording after the prefix open.
  EXPECT_EQ(no_dir.error().rfind("failed to write: io error: ", 0), 0u) << no_dir.error();
  const std::string quoted = dir.file("no/such/dir.pdb");
  // Equal first and last positions mean that the path does not occur twice.
  EXPECT_EQ(no_dir.error().find(quoted), no_dir.error().rfind(quoted)) << no_dir.error();
  auto missing = pep_read_structure(dir.file("none.pdb"));
  EXPECT_EQ(missing.error().rfind(
                fmt::format("failed to read '{}': io error: ", dir.file("none.pdb")), 0),
            0u);
}

TEST(PepOutput, PdbThatCannotHoldFailsAndWritesNothing) {
  sylo::testing::TempDir dir("pep_big");
  auto s = pep_build_sequence("GG");
  ASSERT_TRUE(s);
  // The PDB residue number has four columns; "-1000" needs five, while "-999" would still fit.
  s->chains[0].residues[1].resid = -1000;
  const std::string path = dir.file("big.pdb");
  auto r = pep_write_structure_file(*s, path, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      fmt::format("failed to write '{}': invalid structure data: pdb residue id '-1000' exceeds "
                  "fixed-column width; use mmcif",
                  path));
  // The refusal may leave neither a partial target nor a temporary file beside it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  EXPECT_EQ(pep_write_structure_text(*s, "pdb").error().rfind(
                "write failed: invalid structure data: ", 0),
            0u);
}

TEST(PepOutput, TextGoesToStdoutAsAFileWriteGivesIt) {
  sylo::testing::TempDir dir("pep_text");
  auto s = pep_build_sequence("CC");
  ASSERT_TRUE(s);
  // Index 5 is the sulfur of a cysteine. Placing the second on the first and then shifting it by
  // 2.0 along x gives a disulfide distance.
  s->chains[0].residues[1].atoms[5].position = s->chains[0].residues[0].atoms[5].position;
  s->chains[0].residues[1].atoms[5].position[0] += 2.0;
  // Has to run before the write: the CONECT record and the CYX names checked below come from the
  // bond it finds.
  pep_detect_disulfides(*s);
  const std::string path = dir.file("ref.pdb");
  ASSERT_TRUE(pep_write_structure_file(*s, path, std::nullopt));
  const std::string file = slurp(path);
  EXPECT_NE(file.find("CONECT"), std::string::npos);
  EXPECT_NE(file.find("CYX"), std::string::npos);

  // A symlink planted at the old predictable name is neither followed nor touched.
  const std::string planted =
      (std::filesystem::temp_directory_path() / fmt::format("kelm_pep_stdout_{}.tmp", ::getpid()))
          .string();
  const std::string victim = dir.file("victim.txt", "keep me");
  // Creating a symlink throws if the name already exists, so a leftover is cleared first.
  std::filesystem::remove(planted);
  std::filesystem::create_symlink(victim, planted);
  bool ok = false;
  std::string printed =
      capture_stdout([&] { ok = pep_write_structure_text(*s, "pdb").has_value(); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(printed, file);
  EXPECT_EQ(slurp(victim), "keep me");
  // The link must also survive as a link, neither deleted nor replaced by a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  std::filesystem::remove(planted);

  std::string gro = capture_stdout([&] { ok = pep_write_structure_text(*s, "gro").has_value(); });
  EXPECT_TRUE(ok);
  ASSERT_TRUE(pep_write_structure_file(*s, dir.file("ref.gro"), std::nullopt));
  EXPECT_EQ(gro, slurp(dir.file("ref.gro")));
  // An empty format means PDB here, as there is no path whose extension could decide.
  std::string dflt = capture_stdout([&] { ok = pep_write_structure_text(*s, "").has_value(); });
  EXPECT_EQ(dflt, file);

  auto bad = pep_write_structure_text(*s, "nope");
  EXPECT_EQ(bad.error(), "write failed: invalid structure data: unsupported output format: nope");
}
}  // namespace output_test
