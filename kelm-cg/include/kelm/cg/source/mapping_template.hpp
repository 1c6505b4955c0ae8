#pragma once
// Loading a mapping template document ("kelm-cg.mapping_template.v1"); only
// its schema version is checked here, the replay judges the rest.

#include <expected>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::cg {

inline constexpr std::string_view kMappingTemplateSchema = "kelm-cg.mapping_template.v1";

std::expected<common::JsonValue, std::string> cg_load_mapping_template(const std::string& path);

}  // namespace kelm::cg
