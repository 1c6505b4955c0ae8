// JSON value forms of the topology-graph records: examples and read-back.
#include <gtest/gtest.h>

#include "kelm/topology/graph.hpp"
#include "kelm/topology/serialize.hpp"

namespace graph_serialize_test {

using namespace kelm::topology;
using kelm::common::json_write_compact;
using kelm::common::JsonArray;
using kelm::common::JsonValue;

namespace {

// The list members of a hand-written document holding every record kind.
const std::string kDoc = R"({
  "request_id": "r", "bundle_id": "b",
  "build_plan": {"target_mode": "polymer_graph", "realization_mode": "aligned", "resolved_sequence": [],
                 "requested_termini": {"head": "H", "tail": "T"}},
  "atoms": [], "bonds": [], "angles": [], "dihedrals": [], "impropers": [], "exclusions": [],
  "branch_points": [], "residue_connections": [], "inter_residue_bonds": [], "connection_definitions": [],
  "nonbonded_typing": [[], [], []],
  "residues": [{"resid": 1, "resname": "AAA", "atom_indices": [],
                "ports": [{"name": "head", "attach_atom": "C1", "leaving_atoms": ["H1", "H2"]},
                          ["tail", null, []]]}],
  "sequence": [], "template_sequence_resnames": [], "applied_residue_resnames": [],
  "motif_instances": [{"motif_instance_id": "m1", "motif_token": "star", "request_node_id": "n0",
                       "expanded_node_ids": ["n0.a", "n0.b"], "expanded_resids": [1, 2],
                       "exposed_ports": [["tail", "n0.b", "j1"]]}],
  "cycle_basis": [["c0", ["a", "b", "c"], [1, 2, 3], ["e0", "e1", "e2"]]],
  "open_ports": [{"node_id": "n1", "resid": 4, "port_name": "tail", "junction": "j"}],
  "port_policies": [{"node_id": "n1", "request_node_id": "q1", "resid": 4, "port_name": "tail", "junction": "j",
                     "port_class": "end", "default_cap": {"token": "ACE", "port": "p"},
                     "allowed_caps": [{"token": "ACE"}, ["NME", "x", "y"]]}],
  "applied_caps": [{"node_id": "n1", "resid": 4, "port_name": "tail", "junction": "j", "cap": {"token": "NME"},
                    "application_source": "default", "cap_node_id": "cap1", "cap_resid": 5}],
  "conformer_edges": [{"edge_id": "e1", "layout_mode": "cycle_planar", "torsion_mode": "sample_window",
                       "torsion_deg": 12.5, "torsion_window_deg": [-30.25, 45.1], "ring_mode": "boat"},
                      {"edge_id": "e2", "layout_mode": "my_layout", "torsion_mode": "trans"}],
  "alignment_paths": [{"kind": "longest_residue_path", "residue_ids": [1, 4], "node_ids": ["n0", "n1"]}],
  "relax_metadata": {"mode": "targeted_steric", "steps_requested": 50, "steps_executed": 12,
                     "initial_max_clash": 1.7, "final_max_clash": 0.1, "final_overlap_pairs": 3,
                     "overlap_metric": "custom_metric", "rms_displacement": 0.33, "raw_coordinates": "raw.xyz"}
})";

// Every covered record of the graph, serialised, one array per list.
JsonValue records(const TopologyGraph& g) {
  // The order of the calls below fixes the indexes used by the round-trip test: 0 is the ports, 6
  // the conformer edges, 8 the relax metadata. A list added in the middle would shift them all.
  JsonArray out;
  auto add = [&](const auto& v, auto f) {
    JsonArray a;
    for (const auto& x : v) a.push_back(f(x));
    out.emplace_back(std::move(a));
  };
  // Needs at least one residue, and the dereference at the end needs relax_metadata to be present;
  // kDoc supplies both. Only the first residue's ports are covered.
  add(g.residues[0].ports, topo_serialize_residue_port);
  add(g.motif_instances, topo_serialize_motif_instance);
  add(g.cycle_basis, topo_serialize_cycle_record);
  add(g.open_ports, topo_serialize_open_port);
  add(g.port_policies, topo_serialize_port_policy);
  add(g.applied_caps, topo_serialize_applied_cap);
  add(g.conformer_edges, topo_serialize_conformer_edge);
  add(g.alignment_paths, topo_serialize_alignment_path);
  // Added as a single object, not wrapped in an array like the lists before it.
  out.push_back(topo_serialize_relax_metadata(*g.relax_metadata));
  return out;
}

// Read each serialised record back with its own reader and serialise again.
template <typename Read, typename Ser>
std::string again(const JsonValue& v, Read read, Ser ser) {
  std::string text = json_write_compact(v);
  JsonTextReader r(text);
  auto back = read(r);
  // A failed read is recorded with its text, and the empty string returned next cannot equal the
  // record's text, so the caller's comparison fails as well.
  EXPECT_TRUE(back) << text;
  if (!back) return {};
  // Some readers may return a result whose content has a value() of its own, as std::optional
  // does. Such a result is unwrapped one level further before it is serialised.
  if constexpr (requires { back->value(); })
    return json_write_compact(ser(back->value()));
  else
    return json_write_compact(ser(*back));
}

}  // namespace

// Single records print their members in the order shown here, not sorted by key: token comes
// before port and junction. Unset optional members appear as null and are not left out.
TEST(TopologySerialize, Examples) {
  EXPECT_EQ(json_write_compact(topo_serialize_cap_binding({"ACE", {}, {}})),
            R"({"token":"ACE","port":null,"junction":null})");
  OpenPort p;
  p.node_id = "n";
  p.resid = 2;
  p.port_name = "tail";
  p.junction = "j";
  EXPECT_EQ(
      json_write_compact(topo_serialize_open_port(p)),
      R"({"node_id":"n","request_node_id":null,"resid":2,"port_name":"tail","junction":"j","port_class":null})");
  // Filled by position, so the three empty braces are the torsion angle, the torsion window and
  // the ring mode.
  ConformerEdge e{
      "e", ConformerLayoutMode::from_str("auto"), ConformerTorsionMode::from_str("cis"), {}, {},
      {}};
  EXPECT_EQ(json_write_compact(topo_serialize_conformer_edge(e)),
            R"({"edge_id":"e","layout_mode":"auto","torsion_mode":"cis","torsion_deg":null,)"
            R"("torsion_window_deg":null,"ring_mode":null})");
  // Only the mode is set, so the values checked below come from the record's own defaults.
  RelaxMetadata m;
  m.mode = RelaxMode::from_str("graph_spring");
  auto mj = topo_serialize_relax_metadata(m);
  EXPECT_EQ(*mj.find("overlap_metric"), JsonValue("vdw_overlap_pairs_excluding_1_2_and_1_3"));
  // Compared with an unsigned 64-bit value, the type in which the count is stored as JSON.
  EXPECT_EQ(*mj.find("initial_overlap_pairs"), JsonValue(std::uint64_t{0}));
  EXPECT_TRUE(mj.find("raw_coordinates")->is_null());
}

// Two round trips: first each record alone through its own reader, then all of them together
// inside a rebuilt document.
TEST(TopologySerialize, HandWrittenDocumentReadsBackEqual) {
  auto g = topo_read_topology_graph(kDoc);
  ASSERT_TRUE(g) << g.error().to_string();
  JsonValue first = records(*g);
  // Refers into `first`, which must stay alive and unchanged until the end of the test.
  const auto& lists = std::get<JsonArray>(first.storage());

  // Custom enumeration texts survive; floats come back as the same f32.
  const auto& edges = std::get<JsonArray>(lists[6].storage());
  // These literals tie the result to the text of kDoc itself; the comparisons further down set one
  // serialised form against another.
  EXPECT_EQ(*edges[0].find("ring_mode"), JsonValue("boat"));
  EXPECT_EQ(*edges[1].find("layout_mode"), JsonValue("my_layout"));
  EXPECT_EQ(*lists[8].find("overlap_metric"), JsonValue("custom_metric"));

  // Serialises, reads and serialises again, expecting identical text. This also covers floats:
  // 45.1 has no exact float form, but the printed value must read back to the same float and so
  // print the same.
  auto each = [&](std::size_t i, auto read, auto ser) {
    for (const auto& rec : std::get<JsonArray>(lists[i].storage()))
      EXPECT_EQ(again(rec, read, ser), json_write_compact(rec));
  };
  // The index, the reader and the serialiser must all belong to the same list in records().
  each(0, topo_de_residue_port, topo_serialize_residue_port);
  each(1, topo_de_motif_instance, topo_serialize_motif_instance);
  each(2, topo_de_cycle_record, topo_serialize_cycle_record);
  each(3, topo_de_open_port, topo_serialize_open_port);
  each(4, topo_de_port_policy, topo_serialize_port_policy);
  each(5, topo_de_applied_cap, topo_serialize_applied_cap);
  each(6, topo_de_conformer_edge, topo_serialize_conformer_edge);
  each(7, topo_de_alignment_path, topo_serialize_alignment_path);
  // Handled outside `each` because this entry is one object and not an array of records.
  EXPECT_EQ(again(lists[8], topo_de_relax_metadata, topo_serialize_relax_metadata),
            json_write_compact(lists[8]));

  // A document written from the serialised lists reads to the same records.
  auto w = [&](std::size_t i) { return json_write_compact(lists[i]); };
  // Keeps everything before the residues, including the comma. The quotes in the search text
  // matter: without them, a longer key containing the word could match first.
  std::string doc2 = kDoc.substr(0, kDoc.find("\"residues\""));
  // The first list holds the ports, so it goes back inside a residue and not at the top level.
  doc2 += R"("residues": [{"resid": 1, "resname": "AAA", "atom_indices": [], "ports": )" + w(0) +
          "}], ";
  doc2 += R"("sequence": [], "template_sequence_resnames": [], "applied_residue_resnames": [], )";
  // Name i belongs to list i + 1, because list 0 has already been used for the ports.
  // "motif_instances" thus takes list 1 and "relax_metadata" list 8.
  const char* keys[] = {"motif_instances", "cycle_basis",     "open_ports",      "port_policies",
                        "applied_caps",    "conformer_edges", "alignment_paths", "relax_metadata"};
  // The first name gets no comma in front, since the text added just before already ends with one.
  for (std::size_t i = 0; i < 8; ++i)
    doc2 += std::string(i ? ", \"" : "\"") + keys[i] + "\": " + w(i + 1);
  doc2 += "}";
  auto g2 = topo_read_topology_graph(doc2);
  ASSERT_TRUE(g2) << g2.error().to_string();
  // Compares all nine entries at once, so a record that moved to another list or changed its order
  // would show up too.
  EXPECT_EQ(json_write_compact(records(*g2)), json_write_compact(first));
}
}  // namespace graph_serialize_test
