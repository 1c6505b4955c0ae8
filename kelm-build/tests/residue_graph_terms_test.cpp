// Training-oligomer split, graph tree, and analogy typing of bonded terms.
#include <gtest/gtest.h>

#include "kelm/build/bonded_terms.hpp"
#include "kelm/build/residue_graph.hpp"

namespace residue_graph_terms_test {

using namespace kelm::build;

namespace {

BuiltAtom atom(const char* name, const char* element, const char* resname, int resid, float x,
               char32_t chain = U'A') {
  BuiltAtom a;
  a.name = name;
  a.element = element;
  a.resname = resname;
  a.resid = resid;
  a.chain = chain;
  a.coords = {x, 0.0f, 0.0f};
  a.charge = 0.7f;
  a.mol_id = 4;
  return a;
}

EdgeBuildSpec edge(std::uint64_t p, std::uint64_t c) {
  EdgeBuildSpec e;
  e.parent_index = p;
  e.child_index = c;
  return e;
}

}  // namespace

TEST(BuildResidueGraph, SplitsTrainingOligomer) {
  kelm::structure::StructureData s;
  s.atoms = {atom("C1", "C", "AAA", 1, 0.0f, U' '), atom("C2", "C", "AAA", 1, 1.5f, U' '),
             atom("C1", "C", " ", 2, 5.0f),         atom("C2", "C", " ", 2, 6.5f),
             atom("C1", "C", "AAA", 3, 10.0f),      atom("C3", "C", "AAA", 1, 3.0f, U' ')};
  s.bonds = {{0, 1}, {1, 2}};  // one intra bond in template 0; one across templates
  auto t = build_split_training_oligomer(s);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].name, "AAA");
  EXPECT_EQ((*t)[1].name, "MOL");
  EXPECT_EQ((*t)[0].atoms.size(), 3u);  // the late atom of residue 1 joins it, in file order
  EXPECT_EQ((*t)[0].atoms[2].name, "C3");
  EXPECT_EQ((*t)[0].atoms[0].chain, U'A');
  EXPECT_EQ((*t)[0].atoms[0].charge, 0.0f);
  EXPECT_EQ((*t)[0].atoms[0].mol_id, 1);
  EXPECT_EQ((*t)[0].bonds, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
  EXPECT_EQ((*t)[1].bonds,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));  // inferred
  EXPECT_FLOAT_EQ((*t)[0].centroid[0], 1.5f);

  kelm::structure::StructureData two;
  two.atoms = {atom("C", "C", "A", 1, 0), atom("C", "C", "B", 2, 3)};
  auto e = build_split_training_oligomer(two);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "invalid config: training oligomer must contain at least 3 residues");
}

TEST(BuildResidueGraph, InfersBondsAndEnvelope) {
  std::vector<BuiltAtom> a{atom("C", "C", "R", 1, 0.0f), atom("C", "C", "R", 1, 1.9f),
                           atom("C", "C", "R", 1, 1.6f), atom("H", "H", "R", 1, 5.0f)};
  // 0-1 at 1.9 Å bonds (cutoff 1.97); 1-2 at 0.3 Å never bonds.
  const auto b = build_infer_residue_bonds(a);
  EXPECT_EQ(b, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 2}}));
  ResidueTemplate tpl{
      "R", {atom("H", "H", "R", 1, 0), atom("H", "H", "R", 1, 9)}, {}, {4.5f, 0, 0}};
  EXPECT_FLOAT_EQ(build_residue_envelope_radius(tpl), 0.65f);
  tpl.atoms.push_back(atom("C", "C", "R", 1, 10.5f));
  EXPECT_FLOAT_EQ(build_residue_envelope_radius(tpl), 4.0f);
  EXPECT_FLOAT_EQ(build_residue_envelope_radius(ResidueTemplate{}), 0.65f);
}

TEST(BuildResidueGraph, BreadthFirstTreeAndErrors) {
  auto one = build_check_polymer_graph(1, {}, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->visit_order, std::vector<std::uint64_t>{0});
  EXPECT_FALSE(one->parent[0]);

  // 0-1, 0-2, 1-3, 2-3: node 3 is reached from 1 (first in visit order).
  const std::vector<EdgeBuildSpec> edges{edge(0, 1), edge(2, 0), edge(1, 3), edge(2, 3)};
  auto t = build_check_polymer_graph(4, edges, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->visit_order, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(t->parent[3], 1u);
  EXPECT_EQ(t->parent_edge[3], 2u);
  EXPECT_EQ(t->parent[2], 0u);
  EXPECT_TRUE(build_is_in_subtree(t->parent, 3, 1));
  EXPECT_TRUE(build_is_in_subtree(t->parent, 3, 3));
  EXPECT_FALSE(build_is_in_subtree(t->parent, 3, 2));

  const std::pair<std::vector<EdgeBuildSpec>, const char*> bad[] = {
      {{edge(0, 7)}, "invalid config: polymer graph edge references invalid node"},
      {{edge(0, 1)}, "invalid config: polymer graph must be connected"},
  };
  for (const auto& [e, msg] : bad)
    EXPECT_EQ(build_check_polymer_graph(3, e, 0).error().to_string(), msg);
  EXPECT_EQ(build_check_polymer_graph(2, {edge(0, 1)}, 5).error().to_string(),
            "invalid config: polymer graph root references invalid node");
}

namespace {

// Source: ethane-like C1-C2 with one hydrogen on each carbon, named and typed.
kelm::structure::PrmtopTopology source() {
  kelm::structure::PrmtopTopology s;
  s.atom_names = {"C1", "C2", "H1", "H2", "C3"};
  s.amber_atom_types = {"c3", "c3", "hc", "hc", "c3"};
  s.bonds = {{0, 1}, {0, 2}, {1, 3}, {1, 4}};
  s.bond_types = {1, 2, 2, 1};
  s.angles = {{2, 0, 1}, {0, 1, 3}, {0, 1, 4}, {3, 1, 4}};
  s.angle_types = {1, 3, 2, 1};
  s.dihedrals = {{2, 0, 1, 3}, {2, 0, 1, 3}, {2, 0, 1, 3}, {2, 0, 1, 4}};
  s.dihedral_types = {1, 2, 3, 4};
  s.impropers = {{0, 1, 3, 4}};
  s.improper_types = {5};
  return s;
}

}  // namespace

TEST(BuildBondedTerms, EnumerationOrder) {
  // A triangle gives no dihedral across its bonds; a 4-neighbour centre gives four impropers.
  const BondList tri{{0, 1}, {1, 2}, {2, 0}};
  EXPECT_TRUE(build_enumerate_proper_dihedrals(build_adjacency_lists(3, tri), tri).empty());
  const BondList chain{{0, 1}, {1, 2}, {2, 3}, {1, 2}};
  EXPECT_EQ(build_enumerate_proper_dihedrals(build_adjacency_lists(4, chain), chain),
            (std::vector<Quad>{{0, 1, 2, 3}}));
  const BondList star{{0, 1}, {0, 2}, {0, 3}, {0, 4}};
  EXPECT_EQ(build_enumerate_impropers(build_adjacency_lists(5, star)),
            (std::vector<Quad>{{1, 0, 2, 3}, {1, 0, 2, 4}, {1, 0, 3, 4}, {2, 0, 3, 4}}));
  EXPECT_EQ(build_improper_type_key("d", "c", "b", "a"), (LabelKey{"c", "a", "b", "d"}));
  EXPECT_EQ(build_angle_type_key("z", "m", "a"), build_angle_type_key("a", "m", "z"));
}

TEST(BuildBondedTerms, TypesByNameThenByType) {
  const auto src = source();
  // Same chemistry built under the source's names: named matches everywhere.
  const std::vector<std::string> names{"C1", "C2", "H1", "H2", "C3"};
  const std::vector<std::string> types{"c3", "c3", "hc", "hc", "c3"};
  const std::vector<std::array<std::uint64_t, 2>> bonds{{0, 1}, {0, 2}, {1, 3}, {1, 4}, {1, 4}};
  auto t = build_generate_bonded_terms(src, names, 5, types, bonds);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->bonds.size(), 5u);  // the repeated bond is kept
  EXPECT_EQ(t->bond_types, (std::vector<std::uint64_t>{1, 2, 2, 1, 1}));
  EXPECT_EQ(t->angles.size(), 4u);
  // The H1-C1-C2-H2 quartet carries three Fourier terms, each its own entry.
  std::vector<std::uint64_t> h1h2;
  for (std::size_t k = 0; k < t->dihedrals.size(); ++k)
    if (t->dihedrals[k] == Quad{2, 0, 1, 3} || t->dihedrals[k] == Quad{3, 1, 0, 2})
      h1h2.push_back(t->dihedral_types[k]);
  EXPECT_EQ(h1h2, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(t->impropers, (std::vector<Quad>{{0, 1, 3, 4}}));
  EXPECT_EQ(t->improper_types, std::vector<std::uint64_t>{5});

  // Renamed atoms fall back to types; c3-c3 bonds carry indices 1 and 1, c3-hc 2 and 2.
  const std::vector<std::string> renamed{"CA", "CB", "HA", "HB", "CC"};
  // A source without angles, dihedrals or impropers generates none.
  auto bonds_only = src;
  bonds_only.angles.clear();
  bonds_only.dihedrals.clear();
  bonds_only.impropers.clear();
  auto byt =
      build_generate_bonded_terms(bonds_only, renamed, 5, types, {{0, 1}, {0, 2}, {1, 3}, {1, 4}});
  ASSERT_TRUE(byt);
  EXPECT_EQ(byt->bond_types, (std::vector<std::uint64_t>{1, 2, 2, 1}));
  EXPECT_TRUE(byt->angles.empty() && byt->dihedrals.empty() && byt->impropers.empty());
  // c3-c3-hc angles carry 1 and 2 in the source: ambiguous by type.
  auto amb = build_generate_bonded_terms(src, renamed, 5, types, {{0, 1}, {1, 3}, {1, 4}});
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().to_string(),
            "invalid config: source topology does not provide angle typing for transferred term "
            "CA:c3 - CB:c3 - HB:hc");
  // An unknown atom type has no bond typing; a blank name and type read X:X.
  auto miss = build_generate_bonded_terms(src, {"C1", " "}, 2, {"c3"}, {{0, 1}});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(),
            "source topology does not provide bond typing for transferred term C1:c3 - X:X");
}
}  // namespace residue_graph_terms_test
