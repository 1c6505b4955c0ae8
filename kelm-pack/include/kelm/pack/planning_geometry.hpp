#pragma once
// The planner's shared small computations used by input resolution and the
// validation report: element masses and template summaries of structure
// files, string-set collapsing and the dotted paths of input components.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/pack/component.hpp"
#include "kelm/pack/error.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::pack::agent {

// Dotted path of a field of input component `index` ("components[2].source",
// "polymer_build.source", "solute.source"); none without any input.
std::optional<std::string> pack_component_field_path(const kelm::common::JsonValue& request, std::uint64_t index,
                                                     std::string_view suffix);

// Mass of an element symbol (trimmed, any case); 12.011 for unlisted ones.
double pack_element_mass(std::string_view symbol);

struct TemplateSummary : StructureSummary {
    kelm::structure::StructureData structure;
};
// Reads a template structure (format from the extension) and summarises it.
PackResult<TemplateSummary> pack_template_summary(const std::string& path, const std::optional<std::string>& topology);

// Nothing, the single text, or the ascending list.
std::variant<std::monostate, std::string, std::vector<std::string>> pack_collapse_string_set(std::set<std::string> set);

}  // namespace kelm::pack::agent
