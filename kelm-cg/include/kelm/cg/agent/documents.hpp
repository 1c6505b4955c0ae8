#pragma once
// The CG agent's fixed documents (example request, example catalogue,
// capabilities) and its validation report. Every object of these documents
// holds its keys in ascending byte order.

#include <string_view>
#include <utility>

#include "kelm/common/json.hpp"

namespace kelm::cg {

// A deep copy; a float that is not finite becomes null.
common::JsonValue cg_json_value_copy(const common::JsonValue& value);

// The one runnable example: benzene from SMILES, optimisation present but off.
common::JsonValue cg_agent_example_request();
// Fourteen named example requests, the example above among them.
common::JsonValue cg_agent_example_catalogue();
// What the agent accepts, does and writes.
common::JsonValue cg_agent_capabilities_document();

// Exit code 0 and the report when the request reads, passes the gate and
// its readiness checks list no error; 2 otherwise. Never fails.
std::pair<int, common::JsonValue> cg_agent_validate_document(std::string_view request_text);

}  // namespace kelm::cg
