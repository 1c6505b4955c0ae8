// Record rules of the topology routes and charge averaging.
#include <gtest/gtest.h>

#include "kelm/build/bonded_terms.hpp"
#include "kelm/build/transfer_rules.hpp"

namespace transfer_rules_test {

using namespace kelm::build;

namespace {

// The other fields stay at their defaults. No charge table here lists the residue name OWN, so a
// lookup that falls back to the atom's own name is easy to tell from a template hit.
BuiltAtom atom(std::string name, std::int32_t resid, std::string resname = "OWN") {
  BuiltAtom a;
  a.name = std::move(name);
  a.resid = resid;
  a.resname = std::move(resname);
  return a;
}

}  // namespace

TEST(TransferRules, TypeIndicesLabelsNamesAndCharges) {
  std::vector<FfxmlAtomParams> typed(4);
  const char* names[] = {"CT", "HC", "CT", "OH"};
  for (int k = 0; k < 4; ++k) {
    typed[k].type = names[k];
    typed[k].sigma = static_cast<float>(k);
    typed[k].epsilon = 0.1f * static_cast<float>(k);
  }
  const auto ti = build_ffxml_type_indices(typed);
  // Indices start at 1 and follow the first appearance of a type name. Atoms 0 and 2 share index 1
  // although their sigmas are 0 and 2, so the name alone decides.
  EXPECT_EQ(ti.indices, (std::vector<std::uint64_t>{1, 2, 1, 3}));
  ASSERT_EQ(ti.sigma_epsilon.size(), 3u);
  // The table counts from 0, so index 3 reads slot 2.
  EXPECT_EQ(ti.sigma_epsilon[2].first, 3.0f);  // OH: the record that introduced it
  EXPECT_EQ(build_typed_atom_type_names(typed), (std::vector<std::string>{"CT", "HC", "CT", "OH"}));

  std::vector<UffAtomParams> uff(3);
  uff[0].label = "C_3";
  uff[1].label = "H_";
  uff[2].label = "C_3";
  const auto ui = build_uff_type_indices(uff);
  EXPECT_EQ(ui.indices, (std::vector<std::uint64_t>{1, 2, 1}));
  EXPECT_EQ(ui.distinct.size(), 2u);
  EXPECT_EQ(build_uff_type_labels(uff), (std::vector<std::string>{"C_3", "H_", "C_3"}));

  BuiltPolymer b;
  b.template_resnames = {"HEA", "TAI"};
  b.structure.atoms = {atom(" C1 ", 1), atom("C1", 0), atom("C1", 2), atom("C1", 3)};
  EXPECT_EQ(build_collect_atom_names(b.structure.atoms),
            (std::vector<std::string>{" C1 ", "C1", "C1", "C1"}));
  // resid 0 counts as residue 1; resid 3 is past the list and uses the atom's own name.
  const TemplateChargeTable q{{{"HEA", "C1"}, 0.5f}, {{"TAI", "C1"}, -0.25f}};
  // The lookup trims the atom name: " C1 " in residue 1 finds HEA/C1 and gets 0.5, while
  // build_collect_atom_names above keeps the blanks. A pair without an entry, here OWN/C1, gets 0.
  EXPECT_EQ(build_template_atom_charges(b, q), (std::vector<float>{0.5f, 0.5f, -0.25f, 0.0f}));
  EXPECT_EQ(build_atom_template_name(b, b.structure.atoms[3]), "OWN");
}

TEST(TransferRules, SourceColumnsBondsLabelsAndMeans) {
  kelm::structure::PrmtopTopology t;
  t.amber_atom_types = {"c3", "hc"};
  t.tree_chain_classification = {"M"};
  t.bonds = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  t.bond_types = {7, 8, 9};
  // The range is half open, so this asks for atoms 1 to 3. Atoms 2 and 3 lie past the two stored
  // types and read X, while a missing tree class reads M.
  EXPECT_EQ(build_source_amber_atom_types(t, 1, 4), (std::vector<std::string>{"hc", "X", "X"}));
  EXPECT_EQ(build_source_tree_chain_classes(t, 0, 2), (std::vector<std::string>{"M", "M"}));
  EXPECT_TRUE(build_source_amber_atom_types(t, 3, 3).empty());
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Bonds with both ends in atoms 2 to 4 are kept and shifted down by 2, so {2, 3} becomes {0, 1}.
  // Bond {1, 2} crosses the start and is dropped.
  EXPECT_EQ(build_template_local_bonds(t.bonds, 2, 5), (std::vector<P>{{0, 1}, {1, 2}}));
  // The same bonds are kept here, so both results line up. The fourth bond has no stored type and
  // gets 1.
  EXPECT_EQ(build_template_bond_type_indices(t.bonds, 2, 5, t), (std::vector<std::uint64_t>{9, 1}));

  // Names and types are trimmed first; a part that is blank or past its list becomes X.
  EXPECT_EQ(build_transfer_atom_labels({0, 1, 5}, {" C1", "  "}, {"c3 "}),
            (std::vector<std::string>{"C1:c3", "X:X", "X:X"}));
  EXPECT_EQ(build_manifest_charge_values({{7, 0.25f}, {0, -1.0f}}),
            (std::vector<float>{0.25f, -1.0f}));

  // The mean is sum over count, 3.0 / 2 = 1.5 for A. A count of 0 leaves B's sum undivided.
  const std::map<std::string, std::pair<float, std::uint64_t>> sums{{"A", {3.0f, 2}},
                                                                    {"B", {1.5f, 0}}};
  EXPECT_EQ(build_mean_value_map(sums), (std::map<std::string, float>{{"A", 1.5f}, {"B", 1.5f}}));
}

TEST(TransferRules, BestFfxmlMatchWalksFromHandedInBest) {
  FfxmlAtomParams ct, hc;
  ct.type = "CT", ct.atom_class = "C";
  hc.type = "HC", hc.atom_class = "H";
  const std::vector<FfxmlHarmonicBond> bonds{{{FfxmlClass{"C"}, FfxmlAny{}}, 1.0f, 1.0f},
                                             {{FfxmlClass{"H"}, FfxmlClass{"C"}}, 2.0f, 1.0f},
                                             {{FfxmlAny{}, FfxmlClass{"C"}}, 3.0f, 1.0f},
                                             {{FfxmlType{"HC"}, FfxmlAny{}}, 4.0f, 1.0f}};
  // Either order matches; score 2 of entry 1 beats 1, ties go to the later entry.
  auto best = build_best_ffxml_bond_match(bonds, ct, hc, {});
  // A type match adds 2, a class match 1 and a wildcard 0. Entry 3 scores 2 + 0 and so ties with
  // entry 1 at 1 + 1.
  ASSERT_TRUE(best.entry);
  EXPECT_EQ(best.entry->length, 4.0f);
  EXPECT_EQ(best.score, 2);
  // A handed-in best of score 3 survives every entry here.
  const FfxmlHarmonicBond prior{{FfxmlType{"CT"}, FfxmlClass{"H"}}, 9.0f, 1.0f};
  best = build_best_ffxml_bond_match(bonds, ct, hc, {&prior, 3});
  // The result points at the caller's own record, so that record must outlive it.
  EXPECT_EQ(best.entry, &prior);
  // The wildcard can take either atom, but the other end needs class C and both atoms have class
  // H.
  EXPECT_FALSE(build_best_ffxml_bond_match(std::span(bonds).first(1), hc, hc, {}).entry);
}

TEST(TransferRules, BondTypeIndicesByLabelThenType) {
  const std::vector<std::string> names{"C1", "C2", "H1"}, types{"c3", "c3", "hc"};
  const std::map<LabelKey, std::uint64_t> labels{{build_bond_type_key("C2:c3", "C1:c3"), 4}};
  // Type keys ignore order: the bond {2, 0} runs hc to c3 and still finds the c3-hc entry.
  const std::map<LabelKey, std::optional<std::uint64_t>> by_type{
      {build_bond_type_key("c3", "hc"), 7}, {build_bond_type_key("hc", "hc"), std::nullopt}};
  auto ok = build_transfer_bond_type_indices({{1, 0}, {2, 0}}, names, types, labels, by_type);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{4, 7}));
  // Same-type hydrogens whose source pairs disagree have no index.
  auto bad = build_transfer_bond_type_indices({{2, 0}, {2, 2}}, names, types, labels, by_type);
  // One unresolved bond fails the whole call, although {2, 0} alone would have given 7.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "source topology does not provide bond typing for transferred term H1:hc - H1:hc");
}
}  // namespace transfer_rules_test
