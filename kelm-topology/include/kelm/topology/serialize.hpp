#pragma once
// JSON value forms of the topology-graph records: one member per field, in
// field order, absent optionals as null.

#include "kelm/common/json.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::topology {

kelm::common::JsonValue topo_serialize_residue_port(const ResiduePort& v);
kelm::common::JsonValue topo_serialize_open_port(const OpenPort& v);
kelm::common::JsonValue topo_serialize_port_policy(const PortPolicy& v);
kelm::common::JsonValue topo_serialize_cap_binding(const CapBinding& v);
kelm::common::JsonValue topo_serialize_applied_cap(const AppliedCap& v);
kelm::common::JsonValue topo_serialize_motif_instance(const MotifInstance& v);
kelm::common::JsonValue topo_serialize_motif_port_binding(const MotifPortBinding& v);
kelm::common::JsonValue topo_serialize_cycle_record(const CycleRecord& v);
kelm::common::JsonValue topo_serialize_alignment_path(const AlignmentPath& v);
kelm::common::JsonValue topo_serialize_conformer_edge(const ConformerEdge& v);
kelm::common::JsonValue topo_serialize_relax_metadata(const RelaxMetadata& v);

}  // namespace kelm::topology

#include <expected>
#include <functional>
#include <string>

namespace kelm::topology {

// The whole document as a value tree (every object's keys in byte order).
// A non-finite number in a required float field (an atom's charge, mass or
// position, the relaxation record's clashes and displacement) is an error
// naming the field: the graph is stored and read back, and null there would
// not read.
[[nodiscard]] std::expected<kelm::common::JsonValue, std::string> topology_graph_to_value(
    const TopologyGraph& g);
// The stored text: the value tree's pretty text (two-space indentation, keys
// in byte order) and one line feed, streamed straight from the record.
[[nodiscard]] std::expected<std::string, std::string> topology_graph_stored_text(
    const TopologyGraph& g);

// Receives stored text piece by piece; false stops the writing.
using TextSink = std::function<bool(std::string_view)>;
// The same text handed to `sink` in pieces of about `chunk` bytes, so a
// large graph never sits in memory whole. A conversion failure is the error;
// otherwise false when the sink refused a piece.
[[nodiscard]] std::expected<bool, std::string> topology_graph_stream_text(
    const TopologyGraph& g, const TextSink& sink, std::size_t chunk = std::size_t{1} << 20);

}  // namespace kelm::topology
