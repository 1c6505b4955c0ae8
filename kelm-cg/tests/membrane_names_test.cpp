/*
 * Checks the two name parsers behind the molecule templates: tail codes that generate lipids bead
 * by bead, and the fixed solvent table with its bond presets. A tail code is either a known short
 * name or a prefix with chains written out, and both forms end in the same kind of template.
 * Chains are built by append_tail_chain_beads, which adds to a list the caller owns and reports an
 * unknown letter by returning false. Solvents are found by a long key, while their bonds are found
 * by the short residue code that the table returns.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelm/cg/membrane/solvents.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"

namespace kelm::cg::membrane_names_test {
namespace {

std::vector<std::string> bead_names(const CgMoleculeTemplate& t) {
  std::vector<std::string> out;
  for (const auto& b : t.beads) out.push_back(b.name);
  return out;
}

float total_charge(const CgMoleculeTemplate& t) {
  float q = 0.0f;
  for (const auto& b : t.beads) q += b.charge_e;
  return q;
}

TEST(TailCodes, GeneratedNames) {
  struct Case {
    const char* name;
    const char* residue;  // nullptr: no template
    std::size_t beads;
  };
  // Residue names are put together from the parts: sm:PC,TCCC,CDCC gives S, PC and the first
  // letters T and C, while dg keeps both chains whole. Bead counts follow from the chains: a
  // cardiolipin has 1 + 2 * (3 + two chains), 23 with four-bead chains and 19 for TMCL with
  // three-bead ones. Separators are not interchangeable, as fatty-acid_CDCC works and
  // fatty-acid-CDCC does not, and a trailing comma makes the list invalid.
  for (const Case& c : std::initializer_list<Case>{
           {"C16", "C16", 4},
           {"t-o", "TO", 15},  // built-in key wins over the prefixed reading
           {"PODG", "PODG", 11},
           {"dg:CDCC, CCCC", "DGCDCCCCCC", 11},
           {"DXDG", "DXDG", 14},
           {"TOCL", "TOCL", 23},
           {"TMCL", "TMCL", 19},
           {"cl:CDCC,CDCC,CDCC,CDCC", "LCCCC", 23},
           {"sm:PC,TCCC,CDCC", "SPCTC", 12},
           {"sm:p-c,TCCC,CCCC", "SPCTC", 12},
           {"PSM", "PSM", 12},
           {"hc:ccc", "HCccc", 3},
           {"FA:CDCC", "FACDCC", 5},
           {"fatty-acid_CDCC", "FACDCC", 5},
           {"dg:CDCC+CCCC", "DGCDCCCCCC", 11},
           {"fatty-acid-CDCC", nullptr, 0},
           {"fa:cdcc", nullptr, 0},
           {"dg:CDCC,CCCC,", nullptr, 0},
           {"sm:DG,TCCC,CCCC", nullptr, 0},
           {"ZSM", nullptr, 0},
           {"ZCER", nullptr, 0},
           {"hc:", nullptr, 0},
           {"   ", nullptr, 0},
           {"W", nullptr, 0},
       }) {
    const auto t = parse_lipid_tail_code(c.name);
    // A null residue marks a name that must be refused; the loop moves on because there is no
    // template to look into.
    if (!c.residue) {
      EXPECT_FALSE(t) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->residue_name, c.residue) << c.name;
    EXPECT_EQ(t->beads.size(), c.beads) << c.name;
    EXPECT_FLOAT_EQ(t->mapping_ratio, 1.0f);
    // These numbers are the same for every lipid in the list, so they say nothing about its real
    // mass or density.
    EXPECT_FLOAT_EQ(t->molar_mass_g_mol, 18.01528f);
    EXPECT_FLOAT_EQ(t->density_kg_m3, 996.69f);
  }
}

TEST(TailCodes, BeadLayout) {
  auto c16 = parse_lipid_tail_code("c16");
  ASSERT_TRUE(c16);
  EXPECT_EQ(bead_names(*c16), (std::vector<std::string>{"C1A", "C2A", "C3A", "C4A"}));
  EXPECT_FLOAT_EQ(c16->beads[3].offset_angstrom[2], -9.0f);

  // Chain A takes the second prefix letter's code; a prefixed list keeps its order.
  auto podg = parse_lipid_tail_code("PODG");
  auto dg = parse_lipid_tail_code("dg:CCCC,CDCC");
  ASSERT_TRUE(podg && dg);
  // Three head beads come first, so chain A takes 3 to 6 and chain B 7 to 10. In PODG the D at
  // index 4 belongs to O, the second letter; in the written-out list the second chain stays
  // second, which puts its D at index 8.
  EXPECT_EQ(podg->beads[3].name, "C1A");
  EXPECT_EQ(podg->beads[4].name, "D2A");
  EXPECT_EQ(dg->beads[4].name, "C2A");
  EXPECT_EQ(dg->beads[8].name, "D2B");
  EXPECT_FLOAT_EQ(dg->beads[8].offset_angstrom[0], 2.5f);

  auto cl = parse_lipid_tail_code("cl:CC,CC,CC,CC");
  ASSERT_TRUE(cl);
  // Both halves use the same bead names, and the last digit, 1 or 2, keeps them apart. Two-bead
  // chains give 1 + 2 * (3 + 2 + 2) = 15 beads.
  EXPECT_EQ(bead_names(*cl),
            (std::vector<std::string>{"GLC", "PO41", "GL11", "GL21", "C1A1", "C2A1", "C1B1", "C2B1",
                                      "PO42", "GL12", "GL22", "C1A2", "C2A2", "C1B2", "C2B2"}));
  EXPECT_FLOAT_EQ(total_charge(*cl), 0.0f);

  auto bmp = parse_lipid_tail_code("bmp2:CC,CC");
  ASSERT_TRUE(bmp);
  EXPECT_FLOAT_EQ(total_charge(*bmp), -1.0f);
  EXPECT_FLOAT_EQ(bmp->beads[3].offset_angstrom[2], -8.5f);

  // Lower-case t is a letter of its own; ten beads give two-digit indices.
  std::vector<BuildBeadTemplate> beads;
  // Letter case is handled per letter: t keeps its own name, c is read as C, and d is refused in
  // the call further down. The index counts from 1 and comes before the chain letter.
  ASSERT_TRUE(append_tail_chain_beads(beads, "tCcCCCCCCC", "A", {0, 0}, 0.0f));
  EXPECT_EQ(beads[0].name, "t1A");
  EXPECT_EQ(beads[2].name, "C3A");
  EXPECT_EQ(beads[9].name, "C10A");
  EXPECT_FALSE(append_tail_chain_beads(beads, "CdC", "A", {0, 0}, 0.0f));
}

TEST(TailCodes, SphingolipidHeads) {
  // The head name is cleaned before the lookup: blanks around it and the hyphen go, and p becomes
  // P. The residue is then S, the head P3, and the first letter of each chain.
  auto p3 = build_sphingolipid_template(" p-3 ", "TCCC", "CCCC");
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->residue_name, "SP3TC");
  EXPECT_NEAR(total_charge(*p3), -5.0f, 1e-6f);
  auto pi = build_sphingolipid_template("PI", "TCCC", "CCCC");
  ASSERT_TRUE(pi);
  EXPECT_FLOAT_EQ(total_charge(*pi), -1.0f);
  EXPECT_FLOAT_EQ(pi->beads[0].offset_angstrom[2], 19.0f / 3.0f);
  auto cer = build_sphingolipid_template("cer", "TCCC", "CCCC");
  ASSERT_TRUE(cer);
  // The ceramide head shortens to a single C, so this residue has four characters where P3 gives
  // five.
  EXPECT_EQ(cer->residue_name, "SCTC");
  EXPECT_FALSE(build_sphingolipid_template("P8", "TCCC", "CCCC"));
}

}  // namespace
}  // namespace kelm::cg::membrane_names_test

namespace kelm::cg::membrane_names_test {
namespace {

TEST(SolventTable, KeysAndRows) {
  const auto keys = solvent_table_keys();
  std::set<std::string> codes;
  for (auto k : keys) {
    const auto t = solvent_name_table(k);
    ASSERT_TRUE(t) << k;
    codes.insert(t->residue_name);
  }
  // Several keys may lead to one solvent, so distinct residue codes are counted here and not keys.
  EXPECT_EQ(codes.size(), 57u);
  struct Case {
    const char* key;
    const char* code;
  };
  for (const Case& c :
       {Case{"DMS", "DMSO"}, Case{"DMA", "DMAD"}, Case{"DMF", "DMFD"}, Case{"TFE", "TFEOL"},
        Case{"PROP", "PRO"}, Case{"HEPTA2ONE", "HPN"}, Case{"CARBONTETRACHLORIDE", "TCM"}})
    EXPECT_EQ(solvent_name_table(c.key)->residue_name, c.code) << c.key;
  // Keys must match in full and in case. W is refused although it is a molecule elsewhere, so
  // finding nothing here does not mean that no other table knows the name.
  for (const char* none : {"HEXANE", "W", "X", "CARBONTETRACHLORIDEX", "dmso"})
    EXPECT_FALSE(solvent_name_table(none));
  auto hd = solvent_name_table("HEXADECANE");
  ASSERT_TRUE(hd);
  ASSERT_EQ(hd->beads.size(), 4u);
  EXPECT_FLOAT_EQ(hd->beads[2].offset_angstrom[0], 2.325f);
  EXPECT_FLOAT_EQ(hd->molar_mass_g_mol, 226.44f);
  EXPECT_FLOAT_EQ(solvent_name_table("METHANOL")->mapping_ratio, 2.0f);
}

TEST(SolventTable, BondPresets) {
  // Bonds are looked up by the code HD, not by the key HEXADECANE. Its four beads in a chain have
  // three bonds, with indices from 0, so the last one joins 2 and 3. Lengths are in nm while bead
  // offsets are in Å, so they differ by a factor of ten.
  const auto hd = solvent_bond_presets("HD");
  ASSERT_EQ(hd.size(), 3u);
  EXPECT_FLOAT_EQ(*hd[1].length_nm, 0.47f);
  EXPECT_FLOAT_EQ(*hd[2].force_constant, 3800.0f);
  EXPECT_EQ(hd[2].bead_i, 2u);
  EXPECT_EQ(hd[2].bead_j, 3u);
  EXPECT_FLOAT_EQ(*solvent_bond_presets("IBA")[0].force_constant, 3500.0f);
  EXPECT_EQ(solvent_bond_presets("DOD").size(), 2u);
  // Like the table, this lookup neither folds case nor trims, and an unknown code gives an empty
  // list.
  EXPECT_TRUE(solvent_bond_presets("hd").empty());
  EXPECT_TRUE(solvent_bond_presets(" HD").empty());
  EXPECT_TRUE(solvent_bond_presets("W").empty());
}

}  // namespace
}  // namespace kelm::cg::membrane_names_test
