// Record rules of the chain builder, the build QC and request validation.
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/build/graph_rules.hpp"

namespace graph_rules_test {

using namespace kelm::build;

namespace {

// Sets the name and position and leaves every other BuiltAtom field at its default. Without p the
// atom sits at the origin, so a second atom at {d, 0, 0} is exactly d away.
BuiltAtom atom(std::string name, std::array<float, 3> p = {0, 0, 0}) {
  BuiltAtom a;
  a.name = std::move(name);
  a.coords = p;
  return a;
}

}  // namespace

TEST(GraphRules, NamesIndicesAndRadii) {
  // The member pointer picks which field is collected, so one helper serves tokens and residue
  // names alike; the output follows node order.
  EXPECT_TRUE(build_collect_node_names({}, &ResidueBuildSpec::token).empty());
  const std::vector<ResidueBuildSpec> nodes{{"a", "UNK", "AAA"}, {"b", "unk", "BBB"}};
  EXPECT_EQ(build_collect_node_names(nodes, &ResidueBuildSpec::applied_resname),
            (std::vector<std::string>{"AAA", "BBB"}));

  // Two templates share the token "UNK" but differ in size, which lets the index check tell which
  // of them was kept.
  const std::vector<ResidueTemplate> residues{
      {"UNK", {atom("C1")}, {}, {}},
      {"MID", {atom("C1"), atom("C2", {4, 0, 0})}, {}, {2, 0, 0}},
      {"UNK", {atom("C1"), atom("C2", {2, 0, 0})}, {}, {1, 0, 0}}};
  // The index holds pointers into residues, so that vector must outlive it and must not
  // reallocate. On a duplicate token the last template wins, leaving two entries for three
  // templates.
  const auto index = build_training_residue_index(residues);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("UNK"), &residues[2]);
  // "unk" is not "UNK": the middle residue stands in.
  const auto radii = build_residue_placement_radii(nodes, index, residues[1]);
  EXPECT_FLOAT_EQ(radii[0], build_residue_envelope_radius(residues[2]));
  EXPECT_FLOAT_EQ(radii[1], build_residue_envelope_radius(residues[1]));
  EXPECT_TRUE(build_residue_placement_radii({}, index, residues[1]).empty());

  // Names are trimmed before they become keys: " H1" at 0 and "H1 " at 2 collide and the later
  // index stays, while the blank name is kept under "".
  const auto names = build_residue_atom_index({atom(" H1"), atom("C"), atom("H1 "), atom(" ")});
  EXPECT_EQ(names, (std::map<std::string, std::size_t>{{"", 3}, {"C", 1}, {"H1", 2}}));
  // The list form drops blank names, unlike the index form above.
  EXPECT_EQ(build_template_atom_names({atom(" H1"), atom("  "), atom("C2 ")}),
            (std::vector<std::string>{"H1", "C2"}));
}

TEST(GraphRules, AttachAtomsSubtreesAndJunctionRecords) {
  // Edge k joins residue k to k + 1 through atoms Pk and Ck, so an expected name shows both which
  // edge and which end of it was read.
  std::vector<EdgeBuildSpec> edges(5);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    edges[k].edge_id = "e" + std::to_string(k);
    edges[k].parent_attach_atom = "P" + std::to_string(k);
    edges[k].child_attach_atom = "C" + std::to_string(k);
    edges[k].parent_index = k;
    edges[k].child_index = k + 1;
  }
  // Index 7 is beyond the five edges and is skipped; the repeated 3 in the outgoing call below is
  // kept and yields its atom twice.
  EXPECT_EQ(build_incoming_attach_atoms({0, 7}, edges), (std::vector<std::string>{"C0"}));
  EXPECT_EQ(build_outgoing_attach_atoms({3, 3}, edges), (std::vector<std::string>{"P3", "P3"}));

  // Residue 0 is the root, 1 hangs from 0 and 2 from 1. The subtree of 1 therefore gathers atom 2
  // and then atoms 3 and 4.
  const std::vector<std::optional<std::uint64_t>> parent{std::nullopt, 0, 1};
  const std::vector<std::vector<std::uint64_t>> atoms{{0, 1}, {2}, {3, 4}};
  EXPECT_EQ(build_subtree_atom_indices(1, parent, atoms, 3), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(build_subtree_atom_indices(0, parent, atoms, 3),
            (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(build_subtree_atom_indices(3, parent, atoms, 3).empty());

  // Edge 1 lacks its child atom, edge 3 points past the chain; edge 4 has no expected length.
  const std::vector<BuiltAtom> chain{atom("A", {0, 0, 0}), atom("B", {1.5f, 0, 0}),
                                     atom("C", {5.01f, 0, 0}), atom("D", {8.0f, 0, 0})};
  // One entry per edge, each an index into chain. Just four expected lengths are passed for five
  // edges, so the last edge has to fall back.
  const std::vector<std::optional<std::uint64_t>> pa{0, 1, 1, 2, 2}, ca{1, std::nullopt, 2, 9, 3};
  const auto bonds = build_inter_residue_bonds(edges, pa, ca, chain, {1.5f, 1.5f, 1.5f, 1.5f});
  ASSERT_EQ(bonds.size(), 3u);
  EXPECT_EQ(bonds[0].edge_id, "e0");
  EXPECT_EQ(bonds[1].edge_id, "e2");
  EXPECT_EQ(bonds[1].parent_atom, "B");
  // Edge 2 has child_index 3, and the resid is that index plus one.
  EXPECT_EQ(bonds[1].child_resid, 4u);
  // This is edge 4: its atoms lie 2.99 apart, so 1.5 is the fallback length and not the measured
  // one.
  EXPECT_FLOAT_EQ(bonds[2].expected_distance_angstrom, 1.5f);

  // Thresholds: 3.5 Å for 1.5 (3.5 passes, 3.51 fails), 5.4 Å for 3.0, 4.5 Å for 2.5; NaN never fails.
  struct Case {
    float d, expected;
    bool violation;
  };
  // At 2.5 and 3.0 the limit is 1.8 times the expected length; at 1.5 that would give 2.7, and the
  // limit stays at 3.5 instead.
  for (const auto& c : std::vector<Case>{{3.5f, 1.5f, false},
                                         {3.51f, 1.5f, true},
                                         {5.39f, 3.0f, false},
                                         {5.41f, 3.0f, true},
                                         {4.6f, 2.5f, true},
                                         {9.0f, NAN, false}}) {
    const std::vector<BuiltAtom> two{atom("X"), atom("Y", {c.d, 0, 0})};
    const auto v = build_bond_qc_violations({{"j", "X", "Y", 1, 2, 0, 1, c.expected}}, two);
    EXPECT_EQ(v.size(), c.violation ? 1u : 0u) << c.d << " " << c.expected;
    if (!v.empty()) {
      EXPECT_FLOAT_EQ(v[0].measured_distance_angstrom, c.d);
    }
  }
}

TEST(GraphRules, ValidationSets) {
  // B stands on both sides of "R". Such a token is dropped from the head and the tail candidates
  // alike, so A is the one head left and no tail remains.
  const std::vector<std::pair<std::string, std::string>> pairs{{"A", "R"}, {"R", "B"}, {"B", "R"}};
  EXPECT_EQ(build_head_candidate_tokens(pairs, "R"), (std::set<std::string>{"A"}));
  EXPECT_TRUE(build_tail_candidate_tokens(pairs, "R").empty());
  EXPECT_EQ(build_tail_candidate_tokens({{"R", "T"}, {"H", "R"}}, "R"),
            (std::set<std::string>{"T"}));

  // The key is node and port together: two ports on one node count as two, and the repeated cap
  // adds nothing.
  AppliedCap a, b;
  a.node_id = b.node_id = "n1";
  a.port_name = "head";
  b.port_name = "tail";
  EXPECT_EQ(build_capped_port_set({a, b, a}).size(), 2u);

  // The node without a motif token yields no pair, though it shares its request id with the other
  // two.
  ExpandedNode m1, m2, plain;
  m1.request_node_id = m2.request_node_id = plain.request_node_id = "r";
  m1.motif_token = "Z";
  m2.motif_token = "Y";
  EXPECT_EQ(build_motif_request_pairs({m1, plain, m2}),
            (std::set<std::pair<std::string, std::string>>{{"r", "Y"}, {"r", "Z"}}));

  // Both atoms of each overlap become seeds; atom 4 occurs in two records and is stored once.
  EXPECT_EQ(build_overlap_seed_atoms({{4, 9, 1.0f, 0.1f}, {2, 4, 1.0f, 0.1f}}),
            (std::set<std::uint64_t>{2, 4, 9}));
  ExpandedEdge e1, e2;
  e1.edge_id = "b";
  e2.edge_id = "a";
  EXPECT_EQ(build_compiled_edge_id_set({e1, e2, e1}), (std::set<std::string>{"a", "b"}));
}
}  // namespace graph_rules_test
