#pragma once
// Periodic stacks of membranes turned into ordinary membranes with computed
// heights, one solvent zone per gap, and a box tall enough for the stack.

#include <array>
#include <expected>
#include <string>

#include "kelm/common/json.hpp"

namespace kelm::cg {

// How far a layer's membrane reaches above (first) and below (second) its centre.
std::array<float, 2> stacked_layer_extents(const common::JsonValue& request,
                                           const common::JsonValue& membrane);

// The request with every stack expanded; unchanged without stacks.
std::expected<common::JsonValue, std::string> build_expand_stacked_membranes(
    common::JsonValue request);

}  // namespace kelm::cg
