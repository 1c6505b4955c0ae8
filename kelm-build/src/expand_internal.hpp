#pragma once
// Shared by the expansion sources (and the target modes by the request checks).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kelm/build/agent.hpp"
#include "kelm/build/expand.hpp"
#include "kelm/build/issues.hpp"

namespace kelm::build::detail {

// One residue node resolved against the unit library; refuses the node that
// would take the graph past the residue limit.
IssueResult<ExpandedNode> make_node(const JsonValue& bundle, std::size_t node_count,
                                    std::string_view token, TokenNodeContext context,
                                    std::optional<std::string_view> resname);

}  // namespace kelm::build::detail

namespace kelm::build {

// The target modes a request may name, in the order messages list them.
inline constexpr std::string_view kTargetModes[] = {
    "linear_homopolymer", "linear_sequence_polymer", "block_copolymer", "random_copolymer",
    "star_polymer",       "branched_polymer",        "polymer_graph"};

// An expansion's refusal at `path`.
inline std::unexpected<ErrorDetail> expand_fail(std::string_view code,
                                                std::optional<std::string> path,
                                                std::string message) {
  return std::unexpected(build_error_detail(code, std::move(path), std::move(message)));
}

inline std::unexpected<ErrorDetail> expand_too_many(std::string path) {
  return expand_fail("E_INVALID_TARGET", std::move(path),
                     fmt::format("target expands to more than {} residues", kMaxExpandedResidues));
}

}  // namespace kelm::build
