// The stored topology-graph text: key order, number and null forms, the
// refusal of non-finite required numbers, and agreement with the value tree.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/common/json.hpp"
#include "kelm/topology/serialize.hpp"

namespace graph_write_test {

namespace {

using namespace kelm::topology;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

// The shared fixture: a few members are set to values with a distinctive written form, and the
// rest stay at their defaults so that the tests also see how empty and unset members are written.
// Tests change their own copy.
TopologyGraph small_graph() {
  TopologyGraph g;
  g.request_id = "r\n1";
  g.bundle_id = "b\xc3\xa9";
  g.build_plan.target_mode = TargetMode::from_str("");
  g.build_plan.realization_mode = RealizationMode::from_str("extended");
  Atom a;
  a.index = 0;
  a.name = "C1";
  a.element = "C";
  a.resid = -3;
  // 0.1f is not exactly 0.1; widened to a double it prints as 0.10000000149011612, the text
  // expected below.
  a.charge_e = 0.1f;
  a.mass = 12.0f;
  // Powers of two are exact in a float: 2^60 prints as 1.152921504606847e+18 and 2^-20 as
  // 9.5367431640625e-7, one exponent of each sign.
  a.position = {std::ldexp(1.0f, 60), std::ldexp(1.0f, -20), 0.0f};
  a.neighbors = {1};
  // Two atoms, so that the refusal test can spoil the second and see index 1 in the message.
  g.atoms = {a, a};
  g.bonds = {{0, 1}};
  ConnectionDefinition c;
  c.bond_order = 255;
  g.connection_definitions = {c};
  Residue r;
  r.resid = 1;
  g.residues = {r};
  BranchPoint bp;
  g.branch_points = {bp};
  ConformerEdge e;
  e.edge_id = "e";
  // A NaN here is accepted and written as null, unlike one in a required number such as an atom's
  // mass.
  e.torsion_window_deg = std::array<float, 2>{std::numeric_limits<float>::quiet_NaN(), 50.0f};
  g.conformer_edges = {e};
  // Given in reverse alphabetical order, so the expected text holds only if the keys are sorted.
  g.metadata = JsonValue(
      JsonObject{{"token_junction_count", JsonValue(2)}, {"motif_library_size", JsonValue(1)}});
  return g;
}

TEST(TopologyGraphWrite, StoredTextMatchesTheValueTree) {
  const TopologyGraph g = small_graph();
  auto text = topology_graph_stored_text(g);
  ASSERT_TRUE(text) << text.error();
  auto tree = topology_graph_to_value(g);
  ASSERT_TRUE(tree);
  EXPECT_EQ(
      *text,
      kelm::common::json_write_pretty(*tree, {.sort_keys = true, .signed_exponent = true}) + "\n");
  // Counts the top-level keys, so adding or dropping one in the tree means changing this number.
  EXPECT_EQ(std::get<JsonObject>(tree->storage()).size(), 28u);
  // Literal fragments pin the format itself; the comparison above would still pass if both writers
  // changed in the same way.
  for (const char* part : {
           "\n  \"alignment_paths\": [],\n  \"angles\": [],",
           "\"charge_e\": 0.10000000149011612,",
           "\"mass\": 12.0,",
           "\"position\": [\n        1.152921504606847e+18,\n        9.5367431640625e-7,\n        "
           "0.0\n      ],",
           "\"resid\": -3,",
           "\"bond_order\": 255,",
           "\"token_kind\": null\n",
           "\"relax_metadata\": null,",
           "\"torsion_window_deg\": [\n        null,\n        50.0\n      ]",
           "\"metadata\": {\n    \"motif_library_size\": 1,\n    \"token_junction_count\": 2\n  },",
           "\"request_id\": \"r\\n1\",",
           "\"bundle_id\": \"b\xc3\xa9\",",
           "\"target_mode\": \"\"",
       })
    EXPECT_NE(text->find(part), std::string::npos) << part;
  EXPECT_TRUE(text->ends_with("\n}\n"));
  // Sorting reaches nested objects too, and default members are written out, not skipped.
  EXPECT_NE(
      text->find(
          "{\n      \"amber_atom_type\": \"\",\n      \"atom_type_index\": 0,\n      \"charge_e\""),
      std::string::npos);
}

TEST(TopologyGraphWrite, NonFiniteRequiredNumbersAreRefused) {
  TopologyGraph g = small_graph();
  g.atoms[1].position[2] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(topology_graph_stored_text(g).error(),
            "topology graph: `atoms[1].position[2]` is not a finite number");
  EXPECT_FALSE(topology_graph_to_value(g));
  // Starts afresh so that the infinity is gone and the NaN below is the only bad number.
  g = small_graph();
  g.relax_metadata = RelaxMetadata{};
  g.relax_metadata->rms_displacement = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(topology_graph_stored_text(g).error(),
            "topology graph: `relax_metadata.rms_displacement` is not a finite number");
}

TEST(TopologyGraphWrite, LargeGraphStreamsLikeTheTree) {
  TopologyGraph g = small_graph();
  g.atoms.resize(100000, g.atoms[0]);
  // Distinct indices make a lost, repeated or reordered atom show up in the comparison.
  for (std::size_t i = 0; i < g.atoms.size(); ++i) g.atoms[i].index = i;
  auto text = topology_graph_stored_text(g);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kelm::common::json_write_pretty(*topology_graph_to_value(g),
                                                   {.sort_keys = true, .signed_exponent = true}) +
                       "\n");
}

TEST(TopologyGraphWrite, PiecesJoinToTheStoredText) {
  TopologyGraph g = small_graph();
  g.atoms.resize(3000, g.atoms[0]);
  for (std::size_t i = 0; i < g.atoms.size(); ++i) g.atoms[i].index = i;
  const std::string whole = *topology_graph_stored_text(g);
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{100}, std::size_t{65536}, std::size_t{1} << 30}) {
    std::string joined;
    std::size_t pieces = 0;
    auto r = topology_graph_stream_text(
        g,
        [&](std::string_view p) {
          joined += p;
          ++pieces;
          return true;
        },
        chunk);
    // The outer result says that no error occurred, the inner one that the callback accepted every
    // piece.
    ASSERT_TRUE(r && *r) << chunk;
    EXPECT_EQ(joined, whole) << chunk;
    // More than one piece exactly when the text is longer than the chunk: 1 << 30 exceeds this
    // text, so it arrives whole.
    EXPECT_EQ(pieces > 1, chunk < whole.size()) << chunk;
  }
  // A refused piece stops the stream and is reported; a non-finite number sends nothing.
  std::size_t calls = 0;
  // Accepts calls 1 and 2 and refuses the third; a count of exactly 3 shows that nothing is sent
  // after a refusal.
  auto refused = topology_graph_stream_text(
      g, [&](std::string_view) { return ++calls > 2 ? false : true; }, 100);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(calls, 3u);
  g.atoms[7].mass = std::numeric_limits<float>::quiet_NaN();
  calls = 0;
  // The callback would accept every piece, so zero calls mean the numbers are checked before the
  // first piece goes out.
  EXPECT_EQ(topology_graph_stream_text(g, [&](std::string_view) { return ++calls > 0; }).error(),
            "topology graph: `atoms[7].mass` is not a finite number");
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace graph_write_test
