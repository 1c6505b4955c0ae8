#pragma once
// The draft-07 JSON Schema of the topology-graph document.

#include "kelm/common/json.hpp"

namespace kelm::topology {

// Root schema with its 41 definitions; every object lists its keys in
// ascending byte order.
kelm::common::JsonValue topo_topology_graph_schema();

}  // namespace kelm::topology
