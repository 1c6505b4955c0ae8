#pragma once
// The rule check every membrane build request passes before any layout: the
// first failing rule ends it with that rule's message. Works on the request
// as read by `cg_read_build_request` (defaults filled, stacks expanded).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace kelm::cg {

std::expected<common::JsonValue, std::string> build_validate_request(common::JsonValue request);

// Per-entry rules, each with the path prefix of its messages.
std::optional<std::string> validate_solvent_species(std::string_view prefix,
                                                    const common::JsonValue& species);
std::optional<std::string> validate_generated_solvent_name(std::string_view prefix,
                                                           std::string_view name);
// A name the build places as a solvent: one the molecule library resolves.
std::optional<std::string> validate_known_solvent(std::string_view at, std::string_view name);
std::optional<std::string> validate_component_charge_fields(std::string_view list, std::size_t i,
                                                            const common::JsonValue& component);
std::optional<std::string> validate_component_beads(std::string_view list, std::size_t i,
                                                    const common::JsonValue& component);
std::optional<std::string> validate_component_placement(std::string_view list, std::size_t i,
                                                        const common::JsonValue& component);
std::optional<std::string> validate_component_seeded_orientation(std::string_view list,
                                                                 std::size_t i,
                                                                 const common::JsonValue& component,
                                                                 const common::JsonValue& request);

}  // namespace kelm::cg
