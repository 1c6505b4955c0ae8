// Moleculetype texts of the membrane build outputs and its coordinate
// output paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelm/cg/fit/molecule_types.hpp"
#include "kelm/cg/source/molecule_itp.hpp"

namespace fit_molecule_types_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

TEST(MoleculeTypes, IonsLibraryAndTemplates) {
  // Plus signs and bytes outside ASCII are dropped, while a minus is kept. An empty name becomes
  // MOL, and a name of 20 letters is cut to 16, ending at P. The literal for the accented letter
  // is split because a hex escape would otherwise take the 7 as another digit.
  const std::pair<const char*, const char*> names[] = {{"CA+", "CA"},
                                                       {"", "MOL"},
                                                       {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
                                                       {"\xc3\xa9"
                                                        "7",
                                                        "7"},
                                                       {"Cl-", "Cl-"},
                                                       {"+-+", "-"}};
  for (const auto& [in, out] : names) EXPECT_EQ(cg_moleculetype_name(in), out) << in;

  // The molecule and residue are named CL, while the bead type and atom name keep the form Cl-
  // with its sign.
  EXPECT_EQ(build_ion_moleculetype(*resolve_ion_species("Cl")),
            "[ moleculetype ]\n; name  nrexcl\nCL               1\n\n"
            "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n"
            "    1 Cl-        1 CL       Cl-        1   -1.000\n");
  // The newlines on both sides of the expected text pin down the complete atom line, including
  // column widths and the charge of plus one.
  const auto na = build_ion_moleculetype(*resolve_ion_species("Na"));
  EXPECT_NE(na.find("\n    1 Na         1 NA       Na         1    1.000\n"), std::string::npos)
      << na;

  // The lookup is made in lower case while the residue is written as WT4, so the entry must be
  // found regardless of that difference.
  const auto* wt4 = library_entry_lookup("wt4");
  ASSERT_NE(wt4, nullptr);
  const auto lib = build_library_residue_moleculetype("WT4", wt4->beads);
  EXPECT_NE(lib.find("[ bonds ]"), std::string::npos);
  EXPECT_NE(lib.find("\n    1     2     1    0.45000   4184.000"), std::string::npos) << lib;
  // An entry without bonds leaves the whole section out instead of printing an empty heading.
  EXPECT_EQ(build_library_residue_moleculetype("ALA", library_entry_lookup("ALA")->beads)
                .find("[ bonds ]"),
            std::string::npos);

  CgMoleculeTemplate oci{"OCI",
                         {{"A", {0, 0, 0}, 0.0f}, {"B", {1, 0, 0}, 0.5f}, {"C", {2, 0, 0}, -0.5f}}};
  const auto with_angle = build_template_moleculetype(oci);
  EXPECT_NE(with_angle.find("[ angles ]\n; i  j  k  funct  angle(deg)  force\n    1     2     3    "
                            " 2    150.000    100.000\n"),
            std::string::npos)
      << with_angle;
  // The same beads lose their angle once the name is in lower case, so the rule depends on the
  // exact residue name OCI.
  oci.residue_name = "oci";
  EXPECT_EQ(build_template_moleculetype(oci).find("[ angles ]"), std::string::npos);
  EXPECT_EQ(clone_bead_templates(oci.beads).size(), 3u);
  EXPECT_EQ(clone_bead_templates(oci.beads)[1].charge_e, 0.5f);
}

TEST(MoleculeTypes, CoordinateOutputs) {
  char tmpl[] = "/tmp/kelm_out_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  kelm::structure::StructureData data;
  kelm::structure::StructureAtom atom;
  atom.name = "W";
  atom.resname = "W";
  data.atoms.push_back(atom);
  data.box = {30.0f, 30.0f, 30.0f};
  // The folder sub does not exist yet, so the first write has to create it.
  const std::string gro = (dir / "sub" / "system.gro").string();
  ASSERT_TRUE(build_write_structure_output(data, gro, std::nullopt, false, false));
  EXPECT_TRUE(fs::exists(gro));
  // The file is there now and overwriting is off, so the write is refused with the path in the
  // message.
  const auto again = build_write_structure_output(data, gro, "gro", false, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "output path " + gro + " already exists and outputs.overwrite is false");
  ASSERT_TRUE(build_write_structure_output(data, gro, "gro", true, true));
  EXPECT_TRUE(fs::exists(dir / "sub" / "system.gro.bak1"));
  // A second overwrite with backups takes the next free number, 2, instead of replacing the first
  // backup.
  ASSERT_TRUE(build_write_structure_output(data, gro, "gro", true, true));
  EXPECT_TRUE(fs::exists(dir / "sub" / "system.gro.bak2"));
  fs::remove_all(dir);
}
}  // namespace fit_molecule_types_test
