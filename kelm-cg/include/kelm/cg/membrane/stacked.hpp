#pragma once
// Periodic stacks of membranes turned into ordinary membranes with computed
// heights, one solvent zone per gap, and a box tall enough for the stack.

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

// How far a layer's membrane reaches above (first) and below (second) its centre.
std::array<float, 2> stacked_layer_extents(const common::JsonValue& request,
                                           const common::JsonValue& membrane);

// Where an expanded membrane or solvent zone comes from: its JSON pointer in
// the expanded request, and that of the stack layer's entry it copies.
struct StackedOrigin {
  std::string expanded;
  std::string source;
};

// The request with every stack expanded; unchanged without stacks. With
// `origins`, each membrane and zone the stacks add is listed there.
std::expected<common::JsonValue, std::string> build_expand_stacked_membranes(
    common::JsonValue request, std::vector<StackedOrigin>* origins = nullptr);

// `text` with each pointer into an added membrane or zone turned into one
// into the stack layer it copies, so a refusal names a field the request has.
std::string stacked_source_pointers(std::string_view text, std::span<const StackedOrigin> origins);

}  // namespace kelm::cg
