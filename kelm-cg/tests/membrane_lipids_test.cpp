/*
 * Pins down how lipid names turn into coarse-grained bead templates and how a lipid's charge is
 * settled on its beads. Names are checked first, as a full table and as head and tail codes;
 * lipid_template is then run over a list of lipid families for bead count, net charge and, for
 * some, geometry. The last test takes beads from lipid_component_beads, with or without a
 * template, and hands them to resolve_lipid_bead_charges, which returns either charged beads with
 * the source of the charge or an error text. Exact counts make an added or dropped name fail here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kelm/cg/membrane/lipids.hpp"

namespace kelm::cg::membrane_lipids_test {
namespace {

std::vector<std::string> names_of(const std::vector<BuildBeadTemplate>& beads) {
  std::vector<std::string> out;
  for (const auto& b : beads) out.push_back(b.name);
  return out;
}

TEST(LipidNames, TableAndCodes) {
  const auto codes = phospholipid_tail_code_names();
  EXPECT_EQ(codes.size(), 412u);
  EXPECT_EQ(codes.front(), "AB");
  EXPECT_EQ(codes.back(), "YX");
  const auto sm = sphingolipid_tail_code_names();
  // ASSERT rather than EXPECT, because begin() + 6 below would run past the end of a shorter list.
  ASSERT_EQ(sm.size(), 60u);
  EXPECT_EQ((std::vector<std::string>(sm.begin(), sm.begin() + 6)),
            (std::vector<std::string>{"CP", "TP", "LP", "MP", "DP", "BP"}));
  const auto table = lipid_name_table();
  ASSERT_EQ(table.size(), 16648u);
  // The table may hold a name more than once: 16648 entries with 16605 distinct names leave 43
  // repeats, so a caller cannot treat it as a set.
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), 16605u);
  // Order matters here: a tail and head pair is followed by its .GL and .ET forms before the next
  // head comes, ABPA to ABPC.
  EXPECT_EQ((std::vector<std::string>(table.begin(), table.begin() + 4)),
            (std::vector<std::string>{"ABPA", "ABPA.GL", "ABPA.ET", "ABPC"}));
  EXPECT_EQ((std::vector<std::string>(table.end() - 3, table.end())),
            (std::vector<std::string>{"PA", "SA", "CHOL"}));
  EXPECT_EQ(std::count(table.begin(), table.end(), "DPDG.ET"), 0);
  // Every advertised name resolves to a template.
  for (const auto& n : table) EXPECT_TRUE(lipid_template(n, "martini3")) << n;
}

TEST(LipidNames, Grammar) {
  const auto popc = lipid_head_group_codes("POPC");
  ASSERT_TRUE(popc);
  EXPECT_EQ(popc->head_code, "PC");
  EXPECT_EQ(popc->tail_code, "PO");
  EXPECT_FALSE(lipid_head_group_codes("DPDG.ET"));
  // This lookup is case-sensitive, so "popc" finds nothing, although lipid_template below accepts
  // "dmpc".
  for (const char* none : {"DHPC", "PC", "POPX", "popc"})
    EXPECT_FALSE(lipid_head_group_codes(none)) << none;
  EXPECT_TRUE(lipid_head_group_codes("PSPC"));
  // The result is indexed by fixed slots, not by a running bead count. C1A at 8 and C6B at 19 fit
  // two runs of six slots, 8 to 13 for chain A and 14 to 19 for chain B, so code that reads it
  // must expect slots without a bead.
  const auto xy = phospholipid_bead_names("PC", "XY", Linkage::Ester);
  EXPECT_EQ(xy[8], "C1A");
  EXPECT_EQ(xy[9], "D2A");
  EXPECT_EQ(xy[11], "");
  EXPECT_EQ(xy[19], "C6B");
  // The pair holds the name's last letter first and its first letter second: APLE gives E, then A.
  // A fifth character makes the name invalid.
  EXPECT_EQ(parse_plasmalogen_name("APLE"), (std::pair<char, char>{'E', 'A'}));
  EXPECT_FALSE(parse_plasmalogen_name("OPLCX"));
}

TEST(LipidTemplates, Families) {
  struct Case {
    const char* name;
    const char* residue;
    const char* id_suffix;
    float charge;
    std::size_t beads;
  };
  // The residue can differ from the name asked for: dmpc comes back as DLPC. DPDG and DPDG.GL
  // agree in charge and bead count, so the template id is what shows that they come from different
  // builders' families, ltf-diglyceride for the plain name and diacyl for the .GL form.
  for (const Case& c : std::initializer_list<Case>{
           {"POPC", "POPC", "diacyl.v1", 0.0f, 12},
           {"POPC.ET", "POPC.ET", "ether.v1", 0.0f, 12},
           {"POPA", "POPA", "diacyl.v1", -1.0f, 11},
           {"POPI", "POPI", "diacyl.v1", -1.0f, 15},
           {"POP3", "POP3", "inositol.v1", -5.0f, 18},
           {"dmpc", "DLPC", "diacyl.v1", 0.0f, 12},
           {"PA", "PA", "fatty-acid.v1", -1.0f, 5},
           {"IC4", "IC4", "hydrocarbon.v1", 0.0f, 5},
           {"DPDG", "DPDG", "ltf-diglyceride.v1", 0.0f, 11},
           {"DPDG.GL", "DPDG.GL", "diacyl.v1", 0.0f, 11},
           {"TO", "TO", "triglyceride.v1", 0.0f, 15},
           {"GMO", "GMO", "monoacyl.v1", 0.0f, 7},
           {"CHOL", "CHOL", "sterol.v1", 0.0f, 9},
           {"PSM", "PSM", "ltf-sphingolipid.v1", 0.0f, 12},
           {"DPSM", "DPSM", "generated-sphingomyelin.v1", 0.0f, 11},
           {"NBSM", "NBSM", "generated-sphingomyelin.v1", 0.0f, 14},
           {"DO2B", "DO2B", "ltf-bmp.v1", -1.0f, 13},
           {"TOCL", "TOCL", "cardiolipin.v1", 0.0f, 23},
           {"DPLE", "DPLE", "plasmalogen.v1", 0.0f, 13},
       }) {
    const auto t = lipid_template(c.name, "Martini3");
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->name, c.residue) << c.name;
    EXPECT_TRUE(t->template_id.ends_with(c.id_suffix)) << c.name << " " << t->template_id;
    EXPECT_FLOAT_EQ(t->net_charge_e, c.charge) << c.name;
    // The declared net charge and the charges on the beads are separate data, so both are compared
    // with the table. The sum adds up float rounding and gets a tolerance.
    EXPECT_NEAR(bead_charge_sum(t->beads), c.charge, 1e-5f) << c.name;
    EXPECT_EQ(t->beads.size(), c.beads) << c.name;
  }
  // An unknown force field gives no template instead of falling back to Martini 3, while the name
  // DEFAULT is accepted.
  EXPECT_FALSE(lipid_template("POPC", "charmm36"));
  EXPECT_TRUE(lipid_template("POPC", "DEFAULT"));
  // The sum over no beads is negative zero. A comparison with 0.0f cannot see this, since -0.0f ==
  // 0.0f, so the sign bit is read. Negative zero is the start value that leaves any first addend
  // unchanged, its sign included.
  EXPECT_TRUE(std::signbit(bead_charge_sum({})));

  const auto popc = lipid_template("POPC", "martini3");
  EXPECT_EQ(names_of(popc->beads),
            (std::vector<std::string>{"NC3", "PO4", "GL1", "GL2", "C1A", "D2A", "C3A", "C4A", "C1B",
                                      "C2B", "C3B", "C4B"}));
  // Beads spaced as Martini 3 bonds them (Å), the chain end 2.35 Å short of
  // the membrane's middle, 15 Å below the reference point.
  const auto gap = [&](std::size_t i, std::size_t j) {
    float s = 0.0f;
    for (int k = 0; k < 3; ++k) {
      const float d = popc->beads[i].offset_angstrom[k] - popc->beads[j].offset_angstrom[k];
      s += d * d;
    }
    return std::sqrt(s);
  };
  // Indices follow the name list above: 4 to 7 are chain A, which hangs from GL1 at 2, and 8 to 11
  // are chain B, which hangs from GL2 at 3. That is why 2-4 and 3-8 are listed and 7-8 is not.
  for (const auto& [i, j, length] : std::vector<std::tuple<std::size_t, std::size_t, float>>{
           {0, 1, 4.0f}, {1, 2, 4.2f}, {2, 3, 3.12f}, {2, 4, 4.7f}, {4, 5, 4.7f}, {5, 6, 4.7f},
           {6, 7, 4.7f}, {3, 8, 4.7f}, {8, 9, 4.7f}, {9, 10, 4.7f}, {10, 11, 4.7f}})
    EXPECT_NEAR(gap(i, j), length, 1e-3f) << i << "-" << j;
  // The height follows from the two distances above: 2.35 - 15 = -12.65. With the 17.8 checked
  // next, PO4 sits at 5.15.
  EXPECT_NEAR(popc->beads[7].offset_angstrom[2], -12.65f, 1e-5f);
  EXPECT_NEAR(popc->beads[1].offset_angstrom[2] - popc->beads[7].offset_angstrom[2], 17.8f, 1e-4f);
  const auto dpsm = lipid_template("DPSM", "martini3");
  EXPECT_EQ(names_of(dpsm->beads),
            (std::vector<std::string>{"NC3", "PO4", "AM1", "AM2", "T1A", "C2A", "C3A", "C1B", "C2B",
                                      "C3B", "C4B"}));
  const auto nbsm = lipid_template("NBSM", "martini3");
  // Chain lengths can differ within one lipid. D4B at index 11 puts the first bead of chain B at
  // 8, and C6B at 13 ends it, which gives 4 head and linker beads + 4 + 6 = 14, the count in the
  // table above.
  EXPECT_EQ(nbsm->beads.back().name, "C6B");
  EXPECT_EQ(nbsm->beads[11].name, "D4B");
  const auto hc = lipid_template("C16", "martini3");
  EXPECT_FLOAT_EQ(hc->beads[0].offset_angstrom[2], -0.47f);
  const auto pi = lipid_template("POP3", "martini3");
  EXPECT_FLOAT_EQ(pi->beads[1].offset_angstrom[2], 9.1f - 5.0f);
  const auto psm = lipid_template("PSM", "martini3");
  EXPECT_FLOAT_EQ(psm->beads[4].offset_angstrom[0], -2.25f);  // the fifth bead restarts the x cycle
}

}  // namespace
}  // namespace kelm::cg::membrane_lipids_test

namespace kelm::cg::membrane_lipids_test {
namespace {

TEST(LipidBeads, ListsAndCharges) {
  // With no template the bead takes its name from the lipid: upper case, cut to five characters,
  // so cholesterol becomes CHOLE.
  EXPECT_EQ(lipid_component_beads({"popc"}, nullptr)[0].name, "POPC");
  EXPECT_EQ(lipid_component_beads({"cholesterol"}, nullptr)[0].name, "CHOLE");
  EXPECT_EQ(lipid_component_beads({""}, nullptr)[0].name, "B");

  LipidComponentFields fallback{"X1", -1.0f};
  // The second argument is the template's net charge and the third says whether there is a
  // template. With false, the charge has to come from the request or from its beads.
  auto r =
      resolve_lipid_bead_charges(fallback, 0.0f, false, lipid_component_beads(fallback, nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "request_lipid.charge_e");
  EXPECT_FLOAT_EQ(r->beads[0].charge_e, -1.0f);

  LipidComponentFields own{"L", 1.0f, {{"A", {0, 0, 0}, 0.5f}, {"B", {0, 0, 1}, 0.5f}}};
  EXPECT_TRUE(resolve_lipid_bead_charges(own, 0, false, own.beads));
  // A requested charge is checked against explicit beads and not spread over them: 0.5 + 0.5 = 1
  // does not match 1.1, so the call fails. Once the charge is reset, the bead sum is used and
  // named as the source.
  own.charge_e = 1.1f;
  EXPECT_EQ(resolve_lipid_bead_charges(own, 0, false, own.beads).error(),
            "lipid L charge_e (1.1) does not match explicit bead charge sum (1)");
  own.charge_e.reset();
  EXPECT_EQ(resolve_lipid_bead_charges(own, 0, false, own.beads)->source,
            "request_lipid.beads.charge_e");

  const auto popc = lipid_template("POPC", "martini3");
  LipidComponentFields charged{"POPC", -1.0f};
  r = resolve_lipid_bead_charges(charged, popc->net_charge_e, true,
                                 lipid_component_beads(charged, &*popc));
  ASSERT_TRUE(r);
  // A requested charge replaces the template's bead charges by equal shares, -1 / 12 = -0.0833 for
  // the 12 beads of POPC, so the template's own charge pattern is lost.
  for (const auto& b : r->beads) EXPECT_EQ(b.charge_e, -0.083333336f);
  LipidComponentFields plain{"POPC"};
  // The 7.0 is deliberately unlike the sum of the POPC beads, which is 0. Getting 7 back shows
  // that the net charge reported is the argument and not a new sum.
  r = resolve_lipid_bead_charges(plain, 7.0f, true, lipid_component_beads(plain, &*popc));
  EXPECT_EQ(r->source, "lipid_template.net_charge_e");
  EXPECT_FLOAT_EQ(r->net_charge_e, 7.0f);
  EXPECT_EQ(resolve_lipid_bead_charges(plain, 0, false, {}).error(),
            "lipid POPC resolved to zero beads; provide at least one bead");
  LipidComponentFields inf{"Q", INFINITY};
  // The beads are built from the infinite charge before the resolver runs, so the resolver is
  // where it is turned down.
  EXPECT_EQ(resolve_lipid_bead_charges(inf, 0, false, lipid_component_beads(inf, nullptr)).error(),
            "lipid Q charge_e must be finite");
}

}  // namespace
}  // namespace kelm::cg::membrane_lipids_test
