// Reading the topology-graph document and its records.
#include <gtest/gtest.h>

#include <functional>

#include "kelm/topology/graph.hpp"

namespace graph_read_test {

using namespace kelm::topology;

namespace {

// Runs one reader over the text and reduces the outcome to a string. The reader's own error wins;
// finish() is consulted only after a successful read, and its message is returned when it fails,
// for instance over leftover text. Positions are left out, since only the message member is
// returned.
template <typename F>
std::string msg(std::string_view text, F read) {
  JsonTextReader r(text);
  auto v = read(r);
  if (!v) return v.error().message;
  if (auto f = r.finish(); !f) return f.error().message;
  return "ok";
}

// A small complete document: two residues joined by one bond.
const std::string kDoc = R"({
  "schema_version": "kelm-build.topology-graph.v5", "request_id": "req-1", "bundle_id": "b-1",
  "build_plan": {"target_mode": "linear_homopolymer", "realization_mode": "extended",
                 "resolved_sequence": ["A", "A"], "requested_termini": {"head": "H", "tail": "T"}},
  "atoms": [
    {"index": 0, "name": "C1", "element": "C", "resid": 1, "resname": "AAA", "charge_e": 0, "mass": 12.011,
     "atom_type_index": 0, "amber_atom_type": "c3", "lj_class": "C", "position": [0, 0, 0], "neighbors": [1]},
    [1, "C1", "C", 2, "AAA", 0.0, 12.011, 0, "c3", "C", [1.5, 0, 0], [0]]],
  "bonds": [[0, 1]], "angles": [], "dihedrals": [], "impropers": [],
  "exclusions": [{"atom_index": 0, "excluded_atoms": [1]}],
  "branch_points": [[4, 3]], "residue_connections": [{"a": 1, "b": 2}], "inter_residue_bonds": [[0, 1, 1, 2]],
  "connection_definitions": [], "nonbonded_typing": [[0], ["c3"], ["C"]],
  "residues": [{"resid": 1, "resname": "AAA", "token_kind": "unit", "atom_indices": [0],
                "ports": [{"name": "tail", "leaving_atoms": []}]},
               {"resid": 2, "resname": "AAA", "token_kind": "Unit", "atom_indices": [1]}],
  "sequence": ["A", "A"], "template_sequence_resnames": ["AAA"], "applied_residue_resnames": ["AAA", "AAA"],
  "open_ports": [["x3", null, 3, "p", "j"]],
  "port_policies": [{"node_id": "n", "resid": 1, "port_name": "p", "junction": "j", "allowed_caps": [["ACE"]]}],
  "conformer_edges": [{"edge_id": "e1", "layout_mode": "auto", "torsion_mode": "trans", "ring_mode": null}],
  "alignment_paths": [["terminal_path", [4, 2], ["n1", "n2"]]],
  "relax_metadata": {"mode": "graph_spring", "steps_requested": 10, "steps_executed": 3,
                     "initial_max_clash": 3, "final_max_clash": 0.5, "rms_displacement": 0.1},
  "comment": {"nested": [1, 2, {"x": null}]}, "comment": 7,
  "metadata": {"builder": "test"}
})";

}  // namespace

// The document mixes both record forms on purpose: atom 0 is an object, atom 1 an array whose
// values are matched by position. It also repeats the unknown member "comment", which must not
// count as a duplicate.
TEST(TopologyGraph, ReadsAHandWrittenDocument) {
  auto g = topo_read_topology_graph(kDoc);
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->schema_version, kTopologyGraphVersion);
  // Comes from the array-form atom, so it shows that the nested position array landed in the right
  // slot.
  EXPECT_EQ(g->atoms[1].position[0], 1.5f);
  // `known` holds the index of a recognised name and is empty for other texts; here the first name
  // gives 0.
  EXPECT_EQ(g->build_plan.target_mode.known, 0u);
  // The build plan in the document does not mention this member, so the value is the default.
  EXPECT_FALSE(g->build_plan.graph_has_cycle);
  EXPECT_EQ(g->residues[0].token_kind->known, 0u);
  // Matching is case-sensitive: "Unit" is not the known name "unit", yet the read succeeds and the
  // text is kept as written.
  EXPECT_FALSE(g->residues[1].token_kind->known);
  EXPECT_EQ(g->residues[1].token_kind->text, "Unit");
  EXPECT_TRUE(g->residues[1].ports.empty());
  // The array [4, 3] stops after two of the record's four positions, and the optional resid is
  // left empty.
  EXPECT_FALSE(g->branch_points[0].resid);
  // The null in the second position holds the place of an optional member, so 3 still lands in
  // resid.
  EXPECT_EQ(g->open_ports[0].resid, 3u);
  // A cap written as ["ACE"] is enough, because only its first position is required.
  EXPECT_EQ(g->port_policies[0].allowed_caps[0].token, "ACE");
  EXPECT_EQ(g->alignment_paths[0].residue_ids, (std::vector<std::uint64_t>{4, 2}));
  // The document gives no overlap_metric, so index 0 is the default metric and not something that
  // was read.
  EXPECT_EQ(g->relax_metadata->overlap_metric.known, 0u);
  // Written as the integer 3 in the document; float members accept integers.
  EXPECT_EQ(g->relax_metadata->initial_max_clash, 3.0f);
  EXPECT_TRUE(g->metadata.is_object());
  EXPECT_TRUE(g->motif_instances.empty());
}

TEST(TopologyGraph, DocumentMessages) {
  auto doc = [](std::string_view t) { return msg(t, topo_de_topology_graph_value); };
  EXPECT_EQ(doc("{}"), "missing field `request_id`");
  // The number is not the array's length but the position of the first required value that is
  // absent. Position 0 has a default, so an empty array is reported at 1.
  EXPECT_EQ(doc("[]"), "invalid length 1, expected an array of 28 values");
  EXPECT_EQ(doc("7"), "invalid type: integer `7`, expected an object");
  // "version" is a second name for the same member, so the pair counts as a duplicate, reported
  // under the main name.
  EXPECT_EQ(doc(R"({"version": "x", "schema_version": "y"})"), "duplicate field `schema_version`");
  EXPECT_EQ(doc(R"({"bonds": [], "bonds": []})"), "duplicate field `bonds`");
  // A null counts as a given value, so a second null is still a duplicate.
  EXPECT_EQ(doc(R"({"relax_metadata": null, "relax_metadata": null})"),
            "duplicate field `relax_metadata`");
  // Leaving this list out yields an empty one, but an explicit null is an error. It is raised
  // while the member is being read, before the absent build_plan can be reported.
  EXPECT_EQ(doc(R"({"request_id": "r", "bundle_id": "b", "motif_instances": null})"),
            "invalid type: null, expected an array");
  // An unknown member nested 100,000 levels is skipped; 128 levels of a read value are refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Reaching the complaint about bundle_id proves that the reader got past the deep value and read
  // request_id after it.
  EXPECT_EQ(doc(R"({"x": )" + deep + R"(, "request_id": "r"})"), "missing field `bundle_id`");
  // 127 arrays inside the document's own object make 128 levels.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(doc(R"({"metadata": )" + too_deep + "}"), "recursion limit exceeded");
}

TEST(TopologyGraph, RecordMessages) {
  using Read = std::function<std::string(std::string_view)>;
  // Each reader returns a different type; wrapping them all as text-to-message functions lets one
  // table hold them.
  auto of = [](auto f) -> Read { return [f](std::string_view t) { return msg(t, f); }; };
  // "Invalid length" again names the first absent required position: the residue arrays with 5 and
  // with 11 values both report 11, since the positions before it may be left out. Surplus values
  // give "trailing characters" instead. Integers are tested just past their limits, 2147483648 for
  // 32-bit signed and 256 for 8-bit, and report an invalid value, whereas 1.0 for an integer is an
  // invalid type.
  const std::vector<std::tuple<Read, std::string, std::string>> cases{
      {of(topo_de_residue), R"([1, "R", null, null, null, null, null, null, null, null, null])",
       "invalid length 11, expected an array of 13 values"},
      {of(topo_de_residue), R"([1, "R", null, null, null])",
       "invalid length 11, expected an array of 13 values"},
      {of(topo_de_residue), R"([1])", "invalid length 1, expected an array of 13 values"},
      {of(topo_de_residue), R"({"resid": 1, "atom_indices": []})", "missing field `resname`"},
      {of(topo_de_residue), R"({"resid": -1})", "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {of(topo_de_residue), R"({"resid": 1.0})",
       "invalid type: floating point `1.0`, expected an integer from 0 to 18446744073709551615"},
      {of(topo_de_residue), R"({"node_id": null, "node_id": "a"})", "duplicate field `node_id`"},
      {of(topo_de_residue), R"({"resid": 1, "resname": "R", "atom_indices": [], "ports": null})",
       "invalid type: null, expected an array"},
      {of(topo_de_residue), R"({"token_kind": 3})",
       "data matched none of the forms this field takes: a string or an object of one name whose value is null"},
      {of(topo_de_residue), "null", "invalid type: null, expected an object"},
      {of(topo_de_residue_port), R"(["p", ["a"]])", "invalid type: array, expected a string"},
      {of(topo_de_residue_port), R"(["p", null])",
       "invalid length 2, expected an array of 3 values"},
      {of(topo_de_atom), R"({"position": [1, 2]})",
       "invalid length 2, expected an array of length 3"},
      {of(topo_de_atom), R"({"position": [1, 2, 3, 4]})", "trailing characters"},
      {of(topo_de_exclusion), R"([1])",
       "invalid length 1, expected an array of 2 values"},
      {of(topo_de_nonbonded_typing), R"([[0, -1, 2147483648]])",
       "invalid value: integer `2147483648`, expected an integer from -2147483648 to 2147483647"},
      {of(topo_de_cap_binding), R"({})", "missing field `token`"},
      {of(topo_de_cap_binding), R"([])",
       "invalid length 0, expected an array of 3 values"},
      {of(pack_de_salt_request), R"({"species": []})", "invalid type: array, expected an object"},
      {of(topo_de_pair), R"([0, 1, 2])", "trailing characters"},
      {of(topo_de_connection_definition), "[]",
       "invalid length 1, expected an array of 12 values"},
      {of(topo_de_connection_definition),
       R"([null, 1, 2, "a", "b", "c", "d", "e", "f", [], [], 256])",
       "invalid value: integer `256`, expected an integer from 0 to 255"},
      {of(topo_de_branch_point), "[4]",
       "invalid length 1, expected an array of 4 values"},
      {of(topo_de_open_port), R"(["x3"])",
       "invalid length 2, expected an array of 6 values"},
      {of(topo_de_open_port), R"(["x3", 3, "p", "j"])",
       "invalid type: integer `3`, expected a string"},
      {of(topo_de_applied_cap), R"({"cap": null})",
       "invalid type: null, expected an object"},
      {of(topo_de_applied_cap), R"([1, 2, 3, 4, 5, 6, 7, 8])",
       "invalid type: integer `1`, expected a string"},
      {of(topo_de_motif_instance), R"({"expanded_resids": [1, -2]})",
       "invalid value: integer `-2`, expected an integer from 0 to 18446744073709551615"},
      {of(topo_de_termini_request), R"(["h"])",
       "invalid length 1, expected an array of 2 values"},
      {of(topo_de_build_plan), R"({"target_mode": 3})",
       "data matched none of the forms this field takes: a string or an object of one name whose value is null"},
      {of(topo_de_build_plan), R"({"arm_count": 2.0})",
       "invalid type: floating point `2.0`, expected an integer from 0 to 18446744073709551615"},
      {of(topo_de_build_plan),
       R"({"target_mode": "x", "realization_mode": "y", "resolved_sequence": []})",
       "missing field `requested_termini`"},
      {of(topo_de_relax_metadata), R"([1])",
       "data matched none of the forms this field takes: a string or an object of one name whose value is null"},
      {of(topo_de_relax_metadata), R"(["graph_spring", 1, 1, 0, 0, 0, 0])",
       "invalid length 8, expected an array of 10 values"},
      {of(topo_de_conformer_edge), R"({"torsion_window_deg": [10]})",
       "invalid length 1, expected an array of length 2"},
      {of(topo_de_conformer_edge), R"({"edge_id": "a", "edge_id": "b"})",
       "duplicate field `edge_id`"},
      {of(topo_de_alignment_path), R"(["terminal_path", []])",
       "invalid length 2, expected an array of 3 values"},
  };
  // The input text is attached to each check, so a failure shows which row of the table it came
  // from.
  for (const auto& [read, text, expect] : cases) EXPECT_EQ(read(text), expect) << text;
  // Positions are reported with the message.
  auto e = topo_read_topology_graph("{\n  \"request_id\": 5}");
  // Lines and columns count from 1: two spaces, twelve characters of quoted key, a colon and a
  // space put the 5 in column 17.
  EXPECT_EQ(e.error().to_string(),
            "invalid type: integer `5`, expected a string at line 2 column 17");
}

TEST(TopologyGraph, OpenEnumerations) {
  // Names match only in full and exactly: a capital letter or a leading space makes the text
  // unknown. Even an empty string is accepted and kept as text.
  EXPECT_EQ(topo_target_mode_from_str("polymer_graph").known, 6u);
  EXPECT_FALSE(topo_target_mode_from_str("Polymer_graph").known);
  EXPECT_FALSE(topo_target_mode_from_str(" polymer_graph").known);
  EXPECT_EQ(topo_target_mode_from_str("").text, "");
  EXPECT_EQ(topo_conformer_ring_mode_from_str("auto").known, 0u);
  // The one-member object form names a known value too.
  JsonTextReader r(
      R"({"resid": 1, "resname": "R", "atom_indices": [], "token_kind": {"unit": null}})");
  // An object with one member whose value is null stands for that member's name, so {"unit": null}
  // reads like "unit".
  EXPECT_EQ(topo_de_residue(r)->token_kind->known, 0u);
  EXPECT_EQ(topo_conformer_layout_mode_from_str("auto").known, 0u);
  EXPECT_FALSE(topo_conformer_layout_mode_from_str("planar").known);
  // A shared beginning is not enough: the known names are gauche_plus and gauche_minus.
  EXPECT_FALSE(topo_conformer_torsion_mode_from_str("gauche").known);
  EXPECT_EQ(topo_open_enum_display(topo_target_mode_from("block_copolymer")), "block_copolymer");
  EXPECT_EQ(kelm::common::json_write_compact(
                topo_relax_overlap_metric_to_json(topo_relax_overlap_metric_default())),
            "\"vdw_overlap_pairs_excluding_1_2_and_1_3\"");
}
// Bonds name atoms numbered from 1 up to the atom count.
TEST(TopologyGraph, BondsOutsideTheAtoms) {
  TopologyGraph g;
  // Default atoms will do, since the cases vary only the bonds against a count of three.
  g.atoms.resize(3);
  // The second part is the index of the first bad bond, or nullopt if there is none. With three
  // atoms, {3, 4} fails at index 1 because 4 exceeds the count, and {0, 1} fails at index 0
  // because numbering starts at 1.
  const std::vector<std::pair<std::vector<Pair>, std::optional<std::size_t>>> cases = {
      {{}, std::nullopt},
      {{{1, 2}, {2, 3}}, std::nullopt},
      {{{1, 2}, {3, 4}}, 1},
      {{{0, 1}}, 0},
      {{{1, 2}, {1000000000, 1}}, 1},
  };
  for (const auto& [bonds, first] : cases) {
    g.bonds = bonds;
    EXPECT_EQ(topo_first_bond_outside_atoms(g), first) << bonds.size();
  }
}

}  // namespace graph_read_test
