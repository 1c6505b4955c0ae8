#include <gtest/gtest.h>

#include <string_view>

#include "sylo/core/element_guess.hpp"
#include "sylo/core/residue_names.hpp"

namespace residue_names_test {

using namespace sylo::core;

// Names as files give them, in any case and padding, ask the one table.
TEST(ResidueNames, LookupsIgnoreCaseAndBlanks) {
  for (std::string_view w : {"HOH", "hoh", " Sol ", "tip4p", "SWM4", "TP3M"})
    EXPECT_TRUE(is_water_residue_name(w)) << w;
  EXPECT_FALSE(is_water_residue_name("HOHX"));
  for (std::string_view s : {"MW", "mw", "EPW", "OM", "M", "LP", "M1", "M2", "LP1", "lp2", "EP1", "EP2"})
    EXPECT_TRUE(is_water_site_name(s)) << s;
  for (std::string_view s : {"OW", "HW1", "DOH2", "MN1"}) EXPECT_FALSE(is_water_site_name(s)) << s;
  EXPECT_TRUE(is_water_site("OM", "SWM4"));
  EXPECT_FALSE(is_water_site("OM", "LIG"));
  EXPECT_TRUE(is_lone_pair_site_name("m1"));
  EXPECT_FALSE(is_lone_pair_site_name("MW"));
  for (std::string_view r : {"Na+", "na", "CLA", "Cl-", "MG2+", "ION"})
    EXPECT_TRUE(is_lone_ion_residue_name(r)) << r;
  EXPECT_FALSE(is_lone_ion_residue_name("ALA"));
  EXPECT_EQ(ion_name_element("sod"), std::optional<std::string_view>("Na"));
  EXPECT_FALSE(ion_name_element("NA"));
  // AMBER's 3' and free thymidines are nucleic; a ligand is neither.
  for (std::string_view r : {"DT3", "dt5", "DTN", "PSU", "A"}) EXPECT_TRUE(nucleic_residue(r)) << r;
  EXPECT_TRUE(amino_acid_residue("Mse"));
  EXPECT_TRUE(polymer_residue("dt3"));
  EXPECT_FALSE(polymer_residue("LIG"));
  EXPECT_TRUE(is_protein_residue("ala"));
  EXPECT_TRUE(is_protein_residue("NALA"));
  EXPECT_EQ(drude_host_name("DCA"), std::optional<std::string_view>("CA"));
  EXPECT_FALSE(drude_host_name("D"));
  EXPECT_FALSE(drude_host_name("CA"));
  // The residue tables by any case: an alanine's CA, a water's OH2 and OW.
  EXPECT_EQ(residue_kind_of("ala"), ResidueKind::Amino);
  EXPECT_EQ(residue_kind_of("Dt3"), ResidueKind::Nucleic);
  EXPECT_EQ(residue_kind_of("tip3"), ResidueKind::Water);
  EXPECT_TRUE(residue_table_names("Ala", "ca"));
  EXPECT_TRUE(residue_table_names("dt3", "c1*"));
  EXPECT_TRUE(residue_names_one_atom("hoh", "Oh2", "ow"));
  EXPECT_TRUE(residue_names_one_atom("ILE", "cd", "CD1"));
  EXPECT_FALSE(residue_names_one_atom("ILE", "CD", "CG1"));
}

// The guesser asks the same table: a water's site names read as no element
// there, as oxygen in a ligand; CHARMM's ion names spell their element.
TEST(ResidueNames, GuesserAsksTheTable) {
  EXPECT_EQ(guess_element("OM", "swm4", false), std::optional<std::string>(""));
  EXPECT_EQ(guess_element("OM", "LIG", false), std::optional<std::string>("O"));
  EXPECT_EQ(guess_element("LP1", "HOH", false), std::optional<std::string>(""));
  EXPECT_EQ(guess_element("Sod", "Sod", true), std::optional<std::string>("Na"));
  EXPECT_EQ(guess_element("CA", "dt3", true), std::optional<std::string>("C"));
}

}  // namespace residue_names_test
