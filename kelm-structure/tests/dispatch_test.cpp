/*
 * Tests how a path, a format name and the first bytes of a file choose a reader or writer, and
 * what the writers leave on disk. Most tests write small texts into a ScratchDir, go through
 * structure_read_file or structure_write_file, and compare atoms, error texts or file bytes.
 * Writing tests start from the five-atom structure of sample(), changing one field where a refusal
 * is wanted. Some steps reuse files made earlier in the same test, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "helpers.hpp"
#include "kelm/structure/content.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/projection.hpp"

namespace dispatch_test {

namespace ks = kelm::structure;
using ks::testing::ScratchDir;
using ks::testing::slurp;

namespace {

// An alanine fragment, residue 7 of chain B, followed by a sodium ion, residue 8 of chain C, with
// a TER after atom 3 between them. The ion's name and residue name are both NA, which tests that
// sodium is told from nitrogen. Charges run from -0.5 to 0.5 in steps of 0.25, and the radius is
// set because PQR has a column for it.
ks::StructureData sample() {
  ks::StructureData s;
  const char* names[] = {"N", "CA", "C", "O", "NA"};
  const char* elements[] = {"N", "C", "C", "O", "Na"};
  for (int i = 0; i < 5; ++i) {
    ks::StructureAtom a;
    a.name = names[i];
    a.element = elements[i];
    a.resname = i < 4 ? "ALA" : "NA";
    a.resid = i < 4 ? 7 : 8;
    a.chain = i < 4 ? U'B' : U'C';
    a.segid = "PRO";
    a.charge = 0.25f * static_cast<float>(i) - 0.5f;
    a.coords = {1.5f * static_cast<float>(i), -2.25f, 3.125f + static_cast<float>(i)};
    a.pdb = ks::PdbAtomExtras{};
    a.pdb->radius = 1.5f;
    s.atoms.push_back(a);
  }
  s.bonds = {{0, 1}, {1, 2}, {2, 3}};
  s.ter_after = {3};
  return s;
}

}  // namespace

// A path with no extension means pdb, but a path ending in a dot gives an empty format instead of
// the default. A format given beats the extension and is lowercased without being trimmed: " Pdb "
// becomes " pdb ", which validation then refuses, blanks and all. In the fall-back path a byte
// that is not UTF-8 turns into the replacement character.
TEST(Dispatch, FormatNames) {
  EXPECT_EQ(ks::structure_format_from_path("dir.x/model.PDB"), "pdb");
  EXPECT_EQ(ks::structure_format_from_path("out"), "pdb");
  EXPECT_EQ(ks::structure_format_from_path(".hidden"), "pdb");
  EXPECT_EQ(ks::structure_format_from_path("out."), "");
  EXPECT_EQ(ks::structure_format_from_path("a/model.PDB.gz"), "pdb");  // the suffix passed over
  EXPECT_EQ(ks::structure_format_from_path("out.data"), "data");
  EXPECT_EQ(ks::structure_output_format({"out.GRO", "", {}}), "gro");
  EXPECT_EQ(ks::structure_output_format({"out.gro", " Pdb ", {}}), " pdb ");
  EXPECT_EQ(ks::structure_mmcif_fallback_path("a/out.pdb"), "a/out.cif");
  EXPECT_EQ(ks::structure_mmcif_fallback_path("out"), "out.cif");
  EXPECT_EQ(ks::structure_mmcif_fallback_path("out\xFF.pdb"), "out\xEF\xBF\xBD.cif");

  struct Case {
    ks::OutputSpec spec;
    const char* message;  // empty: valid
  } cases[] = {
      {{"out.pdb", "", {}}, ""},
      {{"  ", "", {}}, "invalid structure data: output path cannot be empty"},
      {{"out.pdb", " pdb ", {}}, "invalid structure data: unsupported output format:  pdb "},
      {{"out.pdbqt", "", {}}, "invalid structure data: unsupported output format: pdbqt"},
      {{"out", "tinker", {}}, "invalid structure data: unsupported output format: tinker"},
      {{"out", "amber", {}}, "invalid structure data: unsupported output format: amber"},
      {{"out.rst7", "", {}}, ""},
      {{"out.lmp", "", {}}, ""},
      {{"out.data", "", {}}, ""},
      {{"out.arc", "", {}}, "invalid structure data: unsupported output format: arc"},
      {{"out.pdb.xz", "pdb", {}},
       "invalid structure data: compressed output is not written: out.pdb.xz names xz "
       "compression; write out.pdb and compress that (xz out.pdb)"},
      {{"out.pdb", "", 0.0f}, "invalid structure data: output scale must be positive"},
      {{"out.pdb", "", -1.0f}, "invalid structure data: output scale must be positive"},
      {{"out.pdb", "", NAN}, "invalid structure data: output scale must be positive"},
  };
  // A valid spec is turned into an empty string, so one comparison serves both the accepted and
  // the refused rows.
  for (const auto& c : cases) {
    auto r = ks::output_spec_validate(c.spec);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.message)
        << c.spec.path << "|" << c.spec.format;
  }
}

TEST(Dispatch, ReadByNameOrExtension) {
  ScratchDir dir;
  std::string pdb =
      "ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n";
  auto r = ks::structure_read_file(dir.write("model.PDB", pdb));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->atoms.size(), 1u);
  ks::StructureReadOptions gro;
  // The file holds good PDB text and has a PDB name, yet the read must fail: the format given in
  // the options decides over both.
  gro.format = "GRO";
  auto bad = ks::structure_read_file(dir.file("model.PDB"), gro);
  EXPECT_FALSE(bad);
  // The text is a valid PDB atom line, but the content check tells no format from it, so neither
  // an unknown extension nor a missing one is rescued. With no extension the message ends in an
  // empty name.
  for (const char* name : {"model.xyz2", "model", "model.prmtop"}) {
    auto u = ks::structure_read_file(dir.write(name, pdb));
    ASSERT_FALSE(u);
    std::string ext = std::filesystem::path(name).has_extension()
                          ? std::filesystem::path(name).extension().string().substr(1)
                          : "";
    EXPECT_EQ(u.error().to_string(), "parse error: unsupported input format: " + ext);
  }
}

// What the first bytes tell, one case a row.
TEST(Dispatch, ContentOfFirstBytes) {
  using FC = ks::FileContent;
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The lengths are passed because a plain literal would end at its first zero byte. The
  // big-endian literal is split before CORD, since C is a hexadecimal digit and would be taken
  // into the \x54 escape.
  const std::string dcd_le = std::string("\x54\0\0\0CORD", 8) + std::string(80, '\0');
  const std::string dcd_be = std::string("\0\0\0\x54" "CORD", 8) + std::string(80, '\0');
  const std::pair<std::string, FC> cases[] = {
      {"", FC::Empty},
      {std::string("CDF\x02\0\0\0\0", 8), FC::Netcdf},
      {std::string("CDF\x01", 4), FC::Netcdf},
      {"\x89HDF\r\n\x1a\n....", FC::Hdf5},
      {std::string("\0\0\x07\xcb\0\0\0\x03", 8), FC::Xtc},
      {std::string("\0\0\x07\xc9\0\0\0\x0d", 8), FC::Trr},
      {std::string("\0\x02\x9f\x29", 4), FC::Cpt},
      {dcd_le, FC::Dcd},
      {dcd_be, FC::Dcd},
      {std::string(40, '\0') + "GENERAL INFO" + std::string(8, '\0'), FC::Tng},
      {std::string("\x01\x02\0x", 4), FC::Binary},
      {"%VERSION  VERSION_STAMP = V0001.000\n%FLAG TITLE\n", FC::Prmtop},
      {"%FLAG POINTERS\n", FC::Prmtop},
      {"%VERSION x\n%FLAG TITLE\n%FORMAT(a)\nt\n%FLAG ATOMIC_COORDS_NUM_LIST\n%FORMAT(i8)\n 1\n"
       "%FLAG ATOMIC_COORDS_LIST\n",
       FC::AmoebaRestart},
      {"PSF EXT\n\n       1 !NTITLE\n", FC::Psf},
      {"REST    37     1\n\n       1 !NTITLE\n* t\n", FC::CharmmRestart},
      {"* CHARMM title\n*\n    2  EXT\n", FC::CharmmCrd},
      {"# a comment\n@<TRIPOS>MOLECULE\nm\n", FC::Mol2},
      {"title\n    2  0.1000000E+01\n   1.0000000   2.0000000   3.0000000\n", FC::AmberRestart},
      {"title\n    2\n", FC::AmberRestart},
      {"title\n   1.000   2.000   3.000   4.000   5.000   6.000\n", FC::Mdcrd},
      {"title\nREMD  0 1 1 300.000\n   1.000   2.000   3.000\n", FC::Mdcrd},
      // An AMBER file's free-text title may begin as another format's first
      // line: the count line and the numbers after it decide.
      {"* no CHARMM\n    2  0.1000000E+01\n   1.0000000   2.0000000   3.0000000   4.0000000\n",
       FC::AmberRestart},
      {"REST of it\n    1\n   1.0000000   2.0000000   3.0000000\n", FC::AmberRestart},
      {"%FLAG TITLE\n    1\n   1.0000000   2.0000000   3.0000000\n", FC::AmberRestart},
      {"GENERAL INFO\n    1\n   1.0000000   2.0000000   3.0000000\n", FC::AmberRestart},
      {"PSF title\n   1.000   2.000   3.000\n   4.000\n", FC::Mdcrd},
      {"@<TRIPOS>MOLECULE\n   1.000   2.000   3.000\nREMD  0 1 1 300.000\n", FC::Mdcrd},
      {"@<TRIPOS>MOLECULE\n1\n 5 4 1 0 0\nSMALL\n", FC::Mol2},
      {"GENERAL INFO\nnothing more\n", FC::Text},
      // A GRO file's count line is no restart: its atom lines are not numbers.
      {"water\n    3\n    1SOL     OW    1   0.126   1.624   1.679\n", FC::Text},
      {"ATOM      1  N   ALA A   1       1.000   2.000   3.000\n", FC::Text},
      {"t\n" + std::string(12 * 6, ' ') + "\n", FC::Text},
      // The layout before %FLAG sections: thirty pointers of six columns,
      // a six-digit one touching its neighbour.
      {"title\n" + repeat("     1", 10) + "123456     7\n" + repeat("     0", 12) + "\n" +
           repeat("     2", 6) + "\n",
       FC::OldPrmtop},
      {"title\n" + repeat("     1", 11) + "\n" + repeat("     0", 12) + "\n", FC::Text},
  };
  for (const auto& [head, want] : cases)
    EXPECT_EQ(static_cast<int>(ks::structure_content_of(head)), static_cast<int>(want)) << head;
  // A file that cannot be opened has its own answer, distinct from Empty, which is what zero bytes
  // of content give.
  EXPECT_EQ(ks::structure_file_content("/nonexistent/x.001"), FC::Unreadable);
}

// A name that names no format reads what the content tells; CHARMM's .cor
// is its coordinates.
TEST(Dispatch, ReadByContentWhereTheNameTellsNothing) {
  ScratchDir dir;
  const std::string crd =
      "* title\n*\n    1\n    1    1 ALA  CA     1.00000   2.00000   3.00000 A    1      0.00000\n";
  // The same CHARMM text is read under three names that choose no reader by themselves. The file
  // a.001 stays in the directory and is used again below with a format given.
  for (const char* name : {"a.cor", "a.001", "a"}) {
    auto r = ks::structure_read_file(dir.write(name, crd));
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    EXPECT_EQ(r->atoms.at(0).name, "CA") << name;
  }
  EXPECT_FALSE(ks::structure_format_writable("cor"));
  // A format given is not second-guessed.
  ks::StructureReadOptions given;
  given.format = "zz";
  EXPECT_EQ(ks::structure_read_file(dir.file("a.001"), given).error().to_string(),
            "parse error: unsupported input format: zz");
}

// The registry reads a file as the System projection does: the first model of
// a multi-model PDB, and a truncated GRO refused.
TEST(Dispatch, OneReadingOnEveryRoute) {
  // Three models of four atoms would give 12 atoms if they were joined; both routes must give 4.
  // The GRO text announces 4 atoms, holds 2 and has no box line, and both routes must refuse it
  // with the same words, so a change to one reader's strictness shows here.
  ScratchDir dir;
  std::string model;
  for (int k = 0; k < 4; ++k)
    model += "ATOM      " + std::to_string(k + 1) +
             "  C   LIG A   1       1.000   2.000   3.000  1.00  0.00           C\n";
  std::string pdb;
  for (int m = 1; m <= 3; ++m) pdb += "MODEL     " + std::to_string(m) + "\n" + model + "ENDMDL\n";
  const std::string path = dir.write("models.pdb", pdb);
  auto r = ks::structure_read_file(path);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->atoms.size(), 4u);
  auto sys = ks::system_from_structure_file(path, std::nullopt);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->n_atoms(), r->atoms.size());

  const std::string gro = dir.write(
      "cut.gro", "cut\n    4\n    1LIG     C1    1   0.000   0.000   0.000\n"
                 "    1LIG     C2    2   0.150   0.000   0.000\n");
  auto g = ks::structure_read_file(gro);
  auto gs = ks::system_from_structure_file(gro, std::nullopt);
  ASSERT_FALSE(g);
  ASSERT_FALSE(gs);
  EXPECT_EQ(g.error().to_string(), gs.error().to_string());
}

TEST(Dispatch, WriteDefaultsAndScale) {
  ScratchDir dir;
  auto s = sample();
  auto out = ks::structure_write_file(s, {dir.file("out"), "", {}});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->format, "pdb");
  EXPECT_FALSE(out->fallback_applied);
  EXPECT_EQ(slurp(dir.file("out")).substr(0, 4), "ATOM");

  out = ks::structure_write_file(s, {dir.file("out.GRO"), "", {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, "gro");
  // The writer turns 1.5 Å into 0.150 nm and the reader multiplies back. No scale was given, so
  // the change of unit comes from the format.
  auto gro = ks::structure_read_file(dir.file("out.GRO"), {.format = "gro"});
  ASSERT_TRUE(gro);
  EXPECT_FLOAT_EQ(gro->atoms[1].coords[0], 1.5f);  // written in nm, read back in Å

  ks::StructureWriteOptions box;
  box.add_box_sides = true;
  box.box_sides_fix = 2.0f;
  s.box = {10, 20, 30};
  // The fix is added to the box before the scale is applied: (10 + 2) * 2 = 24, (20 + 2) * 2 = 44
  // and (30 + 2) * 2 = 64. Atom 1 at 1.5, -2.25, 4.125 becomes 3.000, -4.500, 8.250, without the
  // fix.
  ASSERT_TRUE(ks::structure_write_file(s, {dir.file("scaled.pdb"), "", 2.0f}, box));
  std::string text = slurp(dir.file("scaled.pdb"));
  EXPECT_EQ(text.substr(0, 33), "CRYST1   24.000   44.000   64.000");
  EXPECT_NE(text.find("   3.000  -4.500   8.250"), std::string::npos);
}

TEST(Dispatch, PdbFallsBackToMmcifWithoutClobbering) {
  ScratchDir dir;
  auto s = sample();
  // -1000 takes five characters where the PDB residue number has four columns. The refusal must
  // come before out.pdb is made, as the test then finds that no such file exists.
  s.atoms[0].resid = -1000;  // does not fit the PDB columns
  auto out = ks::structure_write_file(s, {dir.file("out.pdb"), "", {}});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->fallback_applied);
  EXPECT_EQ(out->format, "mmcif");
  EXPECT_EQ(out->path, dir.file("out.cif"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.pdb")));
  auto back = ks::structure_read_file(out->path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->atoms[0].resid, -1000);

  // A file already at the fall-back path is kept: the next free name is used.
  std::string mine = dir.write("mine.cif", "user data\n");
  dir.write("mine.1.cif", "more user data\n");
  // The path has no extension, so the fall-back name is mine.cif. That and mine.1.cif are taken,
  // which leaves mine.2.cif, and both older files must keep their text.
  out = ks::structure_write_file(s, {dir.file("mine"), "pdb-strict", {}});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->path, dir.file("mine.2.cif"));
  EXPECT_EQ(slurp(mine), "user data\n");
  EXPECT_EQ(slurp(dir.file("mine.1.cif")), "more user data\n");

  // A PDB error that is not a width refusal is returned as it is.
  auto io = ks::structure_write_file(sample(), {dir.file("missing/out.pdb"), "", {}});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), ks::StructureError::Kind::Io);
}

// Every writer's output reads back through its reader with the fields the
// format carries.
TEST(Dispatch, RoundTripEveryWriter) {
  ScratchDir dir;
  const auto s = sample();
  // The flags say which fields a format can carry, and tol follows its printed decimals. GRO has
  // three decimals in nm, so 3.125 Å is written as 0.312 or 0.313 and comes back up to 0.005 Å
  // off, within 1e-2.
  struct Case {
    const char* format;
    float tol;
    bool resinfo;  // residue names, numbers and atom names survive
    bool chain;
    bool charge;
  } cases[] = {
      {"pdb", 1e-3f, true, true, false},   {"pdb-strict", 1e-3f, true, true, false},
      {"pqr", 1e-3f, true, true, true},    {"xyz", 1e-6f, false, false, false},
      {"mmcif", 1e-3f, true, true, false}, {"mol2", 1e-4f, true, false, true},
      {"gro", 1e-2f, true, false, false},  {"g96", 1e-5f, true, false, false},
      {"crd", 1e-6f, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string path = dir.file(std::string("rt.") + c.format);
    // CONECT records are asked for because the PDB rows compare bonds below; PDB text carries
    // explicit bonds in those records.
    auto out = ks::structure_write_file(s, {path, c.format, {}}, {.write_conect = true});
    ASSERT_TRUE(out) << out.error().to_string();
    // pdb-strict names a way of writing; the text it makes is read with the pdb reader.
    std::string read_format = std::string(c.format) == "pdb-strict" ? "pdb" : c.format;
    auto back = ks::structure_read_file(path, {.format = read_format});
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->atoms.size(), s.atoms.size());
    for (std::size_t i = 0; i < s.atoms.size(); ++i) {
      const auto &a = s.atoms[i], &b = back->atoms[i];
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.coords[k], a.coords[k], c.tol);
      EXPECT_EQ(b.element, a.element) << i;
      if (c.resinfo) {
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.resname, a.resname);
        EXPECT_EQ(b.resid, a.resid);
      }
      if (c.chain) {
        EXPECT_EQ(b.chain, a.chain);
      }
      if (c.charge) {
        EXPECT_NEAR(b.charge, a.charge, 1e-2f);
      }
    }
    if (read_format == "pdb" || read_format == "mol2") {
      EXPECT_EQ(back->bonds, s.bonds);
    }
    if (read_format == "pdb" || read_format == "pqr") {
      EXPECT_EQ(back->ter_after, s.ter_after);
    }
  }
}
}  // namespace dispatch_test
