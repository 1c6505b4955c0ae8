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
