#pragma once
// Request checks of the mapped-trajectory settings: a SASA block and a
// candidate-extraction block. Each returns the first problem as a message
// beginning with the block's JSON path.

#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::cg {

std::optional<std::string> cg_check_sasa_request(const common::JsonValue& sasa,
                                                 std::string_view path);
std::optional<std::string> cg_check_candidate_extraction(const common::JsonValue& block,
                                                         std::string_view path);

}  // namespace kelm::cg
