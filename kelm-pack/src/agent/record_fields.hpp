#pragma once
// Field-table pieces shared by the request, registry and manifest records.

#include <string_view>

#include "kelm/common/error_detail.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/pack/agent.hpp"

namespace kelm::pack::agent::record_fields {

inline constexpr auto O = kelm::common::JsonPresence::Optional;
inline constexpr auto D = kelm::common::JsonPresence::Defaulted;

// Optional fields of a request: written as null, default null in schemas.
constexpr kelm::common::JsonFieldSpec opt(std::string_view key, const kelm::common::JsonType* t) {
  return {key, t, O, nullptr, true, true, false, true};
}

inline kelm::common::JsonValue empty_list() {
  return kelm::common::JsonValue(kelm::common::JsonArray{});
}

inline constexpr kelm::common::JsonType kSpeciesMap =
    kelm::common::json_map_type(kelm::common::kJsonUsize);
inline constexpr kelm::common::JsonType kErrorDetailT =
    kelm::common::json_record_type(kelm::common::kErrorDetail);
inline constexpr kelm::common::JsonType kErrorDetailList =
    kelm::common::json_list_type(kErrorDetailT);
inline constexpr kelm::common::JsonType kMorphologyT =
    kelm::common::json_record_type(kMorphologyRequest);

}  // namespace kelm::pack::agent::record_fields
