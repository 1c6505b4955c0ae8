// Residue-graph analysis of the topology graph, element symbols and the
// hand-off classification of a finished run.
#include <gtest/gtest.h>

#include "kelm/build/run.hpp"
#include "kelm/build/topology_graph_doc.hpp"

namespace kelm::build::run_graph_test {
namespace {

// Builds the fixture by position: node i is "n" plus i from zero, while edge k is "e" plus k + 1,
// so the third edge listed is "e3". The root is n0 until a test replaces it. The cycle flag is
// taken from the caller and not worked out from the edges, so a ring has to be passed with true.
ExpandedGraph graph(std::size_t n,
                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
                    bool cycle = false) {
  ExpandedGraph g;
  for (std::size_t i = 0; i < n; ++i)
    g.nodes.push_back(ExpandedNode{.node_id = "n" + std::to_string(i)});
  for (std::size_t k = 0; k < edges.size(); ++k)
    g.edges.push_back(ExpandedEdge{.edge_id = "e" + std::to_string(k + 1),
                                   .parent_index = edges[k].first,
                                   .child_index = edges[k].second});
  g.expanded_root_node_id = "n0";
  g.graph_has_cycle = cycle;
  return g;
}

// Residue ids are node indices plus one. From n0 the spanning tree takes 0-1, 3-0 and 1-2, which
// leaves 2-3, the third edge, to close the ring and name it cycle.3. The walk starts at that
// edge's parent, node 2 (residue 3), climbs to the root (2, 1) and descends to node 3 (residue 4).
// Edge ids follow the same walk, with the closing edge last.
TEST(TopologyGraphAnalysis, FourRingHasOneCycleClosedByItsThirdEdge) {
  const auto basis = build_topology_cycle_basis(graph(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, true));
  ASSERT_EQ(basis.size(), 1u);
  EXPECT_EQ(basis[0].cycle_id, "cycle.3");
  EXPECT_EQ(basis[0].residue_ids, (std::vector<std::uint64_t>{3, 2, 1, 4}));
  EXPECT_EQ(basis[0].edge_ids, (std::vector<std::string>{"e2", "e1", "e4", "e3"}));
  EXPECT_TRUE(build_topology_cycle_basis(graph(3, {{0, 1}, {1, 2}})).empty());
}

TEST(TopologyGraphAnalysis, DisconnectedRingStaysInsideItsComponent) {
  // Two separate triangles: the second, unreachable from the root, gets a
  // spanning tree of its own rather than paths through the root's parents.
  const auto basis =
      build_topology_cycle_basis(graph(6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}}, true));
  // Edge 1-2 closes the first triangle and edge 4-5 the second, so the ids cycle.2 and cycle.5
  // come from positions in the whole edge list, not from a count of rings.
  ASSERT_EQ(basis.size(), 2u);
  EXPECT_EQ(basis[0].cycle_id, "cycle.2");
  EXPECT_EQ(basis[0].residue_ids, (std::vector<std::uint64_t>{2, 1, 3}));
  EXPECT_EQ(basis[1].cycle_id, "cycle.5");
  EXPECT_EQ(basis[1].residue_ids, (std::vector<std::uint64_t>{5, 4, 6}));
  EXPECT_EQ(basis[1].edge_ids, (std::vector<std::string>{"e4", "e6", "e5"}));
}

// The three arms of the star end at nodes 2, 4 and 6, and each pair of tips is five residues
// apart. The tie goes to the highest indices, 6 and 4, and the path runs from the higher one: 7,
// 6, 1, 4, 5. A lone node has no path.
TEST(TopologyGraphAnalysis, AlignmentPathPrefersHighestIndexedTips) {
  const auto star =
      build_alignment_paths(graph(7, {{0, 1}, {1, 2}, {0, 3}, {3, 4}, {0, 5}, {5, 6}}));
  ASSERT_EQ(star.size(), 1u);
  EXPECT_EQ(star[0].residue_ids, (std::vector<std::uint64_t>{7, 6, 1, 4, 5}));
  EXPECT_EQ(star[0].kind.text, "terminal_path");
  const auto chain = build_alignment_paths(graph(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  EXPECT_EQ(chain[0].residue_ids, (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(build_alignment_paths(graph(1, {})).empty());
}

// For polymer_graph the shape and the root decide: the root must exist and sit at an end of the
// path. For the other two modes the name decides, so linear_homopolymer passes even with an
// unknown root and star_polymer fails on a plain path.
TEST(TopologyGraphAnalysis, LinearChainTest) {
  auto path = graph(3, {{0, 1}, {1, 2}});
  EXPECT_TRUE(build_is_linear_chain("polymer_graph", path));
  path.expanded_root_node_id = "n1";
  EXPECT_FALSE(build_is_linear_chain("polymer_graph", path));
  path.expanded_root_node_id = "missing";
  EXPECT_FALSE(build_is_linear_chain("polymer_graph", path));
  EXPECT_TRUE(build_is_linear_chain("linear_homopolymer", path));
  EXPECT_FALSE(build_is_linear_chain("star_polymer", graph(3, {{0, 1}, {1, 2}})));
}

// Case is normalised and blanks are trimmed, a digit after the letter is dropped, and text without
// letters comes back unchanged. CA gives Ca, so an atom name passed in place of an element would
// read as calcium.
TEST(TopologyGraphAnalysis, ElementSymbols) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"CL", "Cl"}, {"cl", "Cl"}, {" Cl ", "Cl"}, {"CA", "Ca"}, {"C1", "C"}, {"12", "12"}})
    EXPECT_EQ(build_element_symbol(in), out) << in;
}

TEST(HandoffClassification, LevelsAndLimitations) {
  HandoffInputs in{.topology_kind = "synthetic_uff_like",
                   .forcefield_ref_output = true,
                   .charges_available = false,
                   .salvaged = false,
                   .training_quality = "risky",
                   .conformation_mode = "extended",
                   .target_mode = "linear_homopolymer",
                   .qc_min_nonbonded_distance = 1.2f};
  auto c = build_handoff_classification(in);
  EXPECT_EQ(c.handoff_level, "openmm_ffxml_ready");
  EXPECT_EQ(c.limitations, (std::vector<std::string>{"synthetic_topology", "training_source_risky",
                                                     "charge_unavailable"}));
  // The distance limit is inclusive: 1.2 keeps the force-field level, while 1.19 lowers it to
  // graph_bonded_only and appends the conformer limitation after the earlier ones.
  in.qc_min_nonbonded_distance = 1.19f;
  c = build_handoff_classification(in);
  EXPECT_EQ(c.handoff_level, "graph_bonded_only");
  EXPECT_EQ(c.limitations.back(), "conformer_not_production_minimized");
  HandoffInputs none{.topology_kind = "none",
                     .charges_available = true,
                     .salvaged = true,
                     .training_quality = "trusted"};
  c = build_handoff_classification(none);
  EXPECT_EQ(c.acceptance_state, "salvaged");
  EXPECT_EQ(c.limitations,
            (std::vector<std::string>{"topology_unavailable", "salvaged_qc_failure"}));
  // The quality word is matched by case: "Risky" adds no limitation, whereas "risky" above did.
  HandoffInputs prm{.topology_kind = "residue_filtered_with_bonds",
                    .charges_available = true,
                    .training_quality = "Risky"};
  c = build_handoff_classification(prm);
  EXPECT_EQ(c.handoff_level, "md_ready");
  EXPECT_TRUE(c.limitations.empty());
}

}  // namespace
}  // namespace kelm::build::run_graph_test
