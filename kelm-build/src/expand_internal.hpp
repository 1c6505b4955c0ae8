#pragma once
// Shared by the expansion sources only.

#include <cstddef>
#include <optional>
#include <string_view>

#include "kelm/build/agent.hpp"
#include "kelm/build/expand.hpp"

namespace kelm::build::detail {

// One residue node resolved against the unit library; refuses the node that
// would take the graph past the residue limit.
IssueResult<ExpandedNode> make_node(const JsonValue& bundle, std::size_t node_count,
                                    std::string_view token, TokenNodeContext context,
                                    std::optional<std::string_view> resname);

}  // namespace kelm::build::detail
