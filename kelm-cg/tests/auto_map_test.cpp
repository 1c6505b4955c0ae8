#include "kelm/cg/source/auto_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace auto_map_test {

using namespace kelm::cg;
using Atoms = std::vector<std::vector<std::uint64_t>>;
using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {

MoleculeGraph smiles(std::string_view text) {
  auto g = molecule_graph_from_smiles(text);
  EXPECT_TRUE(g) << text;
  return g ? std::move(*g) : MoleculeGraph{};
}

// Six carbons in ring order, atom 0's neighbours visited as 1 then 5.
MoleculeGraph six_ring(BondOrder order) {
  MoleculeGraph g;
  for (int i = 0; i < 6; ++i) g.add_atom({"C", 0, true, 6, 0});
  for (std::uint32_t i = 0; i < 6; ++i) g.add_bond(i, (i + 1) % 6, order);
  return g;
}

}  // namespace

TEST(AutoMap, SixRings) {
  auto aromatic = cg_auto_map_molecule(six_ring(BondOrder::Aromatic), 4);
  // Pairs of bonded atoms along the ring: a triangle of beads.
  EXPECT_EQ(aromatic.bead_atoms, (Atoms{{0, 1}, {2, 3}, {4, 5}}));
  EXPECT_EQ(aromatic.bead_names, (Strings{"TC5", "TC5", "TC5"}));
  EXPECT_EQ(aromatic.bead_features[2], Strings{"aromatic_ring"});
  EXPECT_EQ(aromatic.connections, (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  // The walk follows the first atom's first neighbour, whatever the numbering.
  MoleculeGraph shuffled;
  for (int i = 0; i < 6; ++i) shuffled.add_atom({"C", 0, true, 6, 0});
  for (auto [u, v] : Pairs{{0, 3}, {0, 5}, {3, 1}, {1, 4}, {4, 2}, {2, 5}})
    shuffled.add_bond(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v),
                      BondOrder::Aromatic);
  auto walked = cg_auto_map_molecule(shuffled, 4);
  // Ring order 0-5-2-4-1-3 when 5 is atom 0's first neighbour.
  ASSERT_EQ(shuffled.neighbors(0).front(), 5u);
  EXPECT_EQ(walked.bead_atoms, (Atoms{{0, 5}, {2, 4}, {1, 3}}));
  EXPECT_EQ(walked.connections, (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  for (auto order : {BondOrder::Single, BondOrder::Double}) {
    auto kekule = six_ring(order);
    kekule.bonds()[1].order = BondOrder::Single;
    auto m = cg_auto_map_molecule(kekule, 4);
    EXPECT_EQ(m.bead_atoms, (Atoms{{0, 1, 5}, {2, 4, 3}}));
    EXPECT_EQ(m.bead_names, (Strings{"SC3", "SC3"}));
    EXPECT_EQ(m.bead_features[0], Strings{"aliphatic_ring"});
  }
  EXPECT_EQ(cg_auto_map_molecule(smiles("C1CCCCC1"), 4).bead_names, (Strings{"SC3", "SC3"}));
  // a substituent is its own chain component joined only by a connection
  auto toluene = cg_auto_map_molecule(smiles("Cc1ccccc1"), 4);
  ASSERT_EQ(toluene.bead_names, (Strings{"TC5", "TC5", "TC5", "SC2"}));
  EXPECT_EQ(toluene.bead_atoms[3], std::vector<std::uint64_t>{0});
  EXPECT_NE(std::find(toluene.connections.begin(), toluene.connections.end(),
                      std::pair<std::uint64_t, std::uint64_t>{0, 3}),
            toluene.connections.end());
}

TEST(AutoMap, SeedsCutsTypesAndFeatures) {
  struct Case {
    const char* smiles;
    std::uint64_t target;
    Atoms atoms;
    Strings types;
    std::vector<Strings> features;
  };
  const Case cases[] = {
      {"CC(=O)O",
       4,
       {{1, 2, 3}, {0}},
       {"SP1", "SC2"},
       {{"carboxylate_or_carboxylic_acid", "polar"}, {"hydrocarbon"}}},
      {"CC(=O)N", 4, {{1, 2, 3}, {0}}, {"SP1", "SC2"}, {{"amide", "polar"}, {"hydrocarbon"}}},
      {"CCO", 4, {{0, 1, 2}}, {"SP1"}, {{"polar"}}},
      {"C1CCCC1", 4, {{0, 4, 1, 3}, {2}}, {"C1", "SC2"}, {{"ring"}, {"ring"}}},
      {"CCCCC",
       1,
       {{0}, {1}, {2, 3, 4}},
       {"SC2", "SC2", "C1"},
       {{"hydrocarbon"}, {"hydrocarbon"}, {"hydrocarbon"}}},
      {"CCCCCC", 5, {{0, 1, 2, 3, 4}, {5}}, {"C1", "SC2"}, {{"hydrocarbon"}, {"hydrocarbon"}}},
      {"C[N+](C)(C)CC(=O)[O-]",
       8,
       {{5, 6, 7}, {0, 1, 4, 3, 2}},
       {"SP1", "SN1"},
       {{"carboxylate_or_carboxylic_acid", "charged", "polar"}, {"charged", "polar"}}},
      {"CSC", 4, {{0, 1, 2}}, {"SQ1"}, {{"polar"}}},
      // breadth-first order 0 1 4 3 2 5 6 7: a fluorine rides with the oxygen bead
      {"FC(F)(F)CCCO",
       4,
       {{0, 1, 4, 3}, {2, 5, 6, 7}},
       {"C1", "P1"},
       {{"halogenated"}, {"halogenated", "polar"}}},
  };
  for (const auto& c : cases) {
    auto m = cg_auto_map_molecule(smiles(c.smiles), c.target);
    EXPECT_EQ(m.bead_atoms, c.atoms) << c.smiles;
    EXPECT_EQ(m.bead_names, c.types) << c.smiles;
    EXPECT_EQ(m.bead_features, c.features) << c.smiles;
  }
  // a charge pair inside one bead sums to 0 and keeps "charged"; the carbon
  // with an oxygen and a nitrogen reads as amide-like whatever the bond orders
  auto zwitter = cg_auto_map_molecule(smiles("[NH3+]C[O-]"), 4);
  EXPECT_EQ(zwitter.bead_charges, std::vector<std::int32_t>{0});
  EXPECT_EQ(zwitter.bead_features[0], (Strings{"amide", "charged", "polar"}));
  auto acid = cg_auto_map_molecule(smiles("CC(=O)O"), 4);
  EXPECT_EQ(acid.connections, (Pairs{{0, 1}}));
  EXPECT_EQ(acid.bead_charges, (std::vector<std::int32_t>{0, 0}));
}

TEST(AutoMap, GroupRecognition) {
  // urea: the first nitrogen in neighbour order joins the seed
  auto urea = smiles("NC(=O)N");
  auto seeds = cg_find_group_seeds(urea, {0, 1, 2, 3});
  ASSERT_EQ(seeds.size(), 1u);
  const auto nb = urea.neighbors(1);
  std::uint32_t first_n = 0;
  for (auto x : nb)
    if (urea.atoms()[x].element == 7) {
      first_n = x;
      break;
    }
  EXPECT_TRUE(seeds[0][0] == first_n || seeds[0][2] == first_n);
  // sulfonic acid: sulfur and its first two oxygens
  auto sulfonic = smiles("CS(=O)(=O)O");
  auto s = cg_find_group_seeds(sulfonic, {0, 1, 2, 3, 4});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][0], 1u);
  EXPECT_EQ(cg_detect_functional_groups(sulfonic, {1, 2, 3}),
            (Strings{"polar", "sulfone_or_sulfonate"}));
  EXPECT_EQ(cg_detect_functional_groups(smiles("OP(=O)(O)O"), {1, 0, 2}),
            (Strings{"phosphate", "polar"}));
  // an oxygen taken by an earlier seed blocks a later carbon's seed
  auto shared = smiles("OC(O)C(=O)");  // C1 takes O0, O2; C3 keeps one oxygen only
  EXPECT_EQ(cg_find_group_seeds(shared, {1, 0, 2, 3, 4}).size(), 1u);
  auto carbonate_like = smiles("OC(O)O");
  EXPECT_EQ(cg_find_group_seeds(carbonate_like, {0, 1, 2, 3}).size(), 1u);
  // the ether oxygen alone: carbons counted across the whole molecule
  auto ether = smiles("COC");
  EXPECT_EQ(cg_detect_functional_groups(ether, {1}), (Strings{"ether", "polar"}));
  EXPECT_EQ(cg_detect_functional_groups(ether, {0}), Strings{"hydrocarbon"});
  EXPECT_EQ(cg_detect_functional_groups(smiles("CBr"), {1}), Strings{"halogenated"});
  EXPECT_EQ(cg_auto_bead_type(ether, {0, 1, 2}), "SP1");
  auto four_o = smiles("OCCO");
  EXPECT_EQ(cg_auto_bead_type(four_o, {0, 1, 2, 3}), "P1");
}

TEST(AutoMap, LargeRingSystemsAndEmptyInput) {
  auto naphthalene = cg_auto_map_molecule(smiles("c1ccc2ccccc2c1"), 4);
  ASSERT_EQ(naphthalene.bead_atoms.size(), 3u);  // 4, 4, then a remainder of 2 kept whole
  EXPECT_EQ(naphthalene.bead_atoms[0].size(), 4u);
  EXPECT_EQ(naphthalene.bead_atoms[2].size(), 2u);
  EXPECT_EQ(naphthalene.bead_features[0], (Strings{"ring"}));
  auto biphenyl = cg_auto_map_molecule(smiles("c1ccccc1-c1ccccc1"), 4);
  EXPECT_EQ(biphenyl.bead_atoms.size(), 3u);
  for (const char* text : {"[H][H]", ""}) {
    MoleculeGraph g = *text ? smiles(text) : MoleculeGraph{};
    auto m = cg_auto_map_molecule(g, 0);
    EXPECT_TRUE(m.bead_names.empty() && m.bead_atoms.empty() && m.connections.empty() &&
                m.bead_features.empty() && m.bead_charges.empty());
  }
}
}  // namespace auto_map_test
