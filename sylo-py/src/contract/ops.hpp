// Contract operations behind the module's kelm_md_agent_* functions: the
// validation report, event and result validation, the catalog and entry
// documents and the capabilities document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace sylo::contract {

using kelm::common::JsonValue;

// Mutable member of an object value (first match); nullptr when absent or
// not an object.
JsonValue* contract_member(JsonValue& v, std::string_view key);

JsonValue contract_issue_new(std::string_view code, std::string_view path, std::string message);
JsonValue contract_validation_report(std::vector<JsonValue> errors,
                                     std::vector<std::string> warnings,
                                     std::string_view normalized_key,
                                     std::optional<JsonValue> normalized);
JsonValue contract_schema_error_report(std::string_view normalized_key, std::string_view path,
                                       std::string message);

// Reads the payload's compact text with the record's reader and writes the
// record back: the normalised payload, or one E_SCHEMA_VALIDATION issue.
[[nodiscard]] std::expected<JsonValue, JsonValue> contract_validate_typed(
    const kelm::common::JsonRecordSpec& spec, const JsonValue& payload);

JsonValue contract_validate_event(const JsonValue& payload);
JsonValue contract_validate_result(const JsonValue& payload);

JsonValue contract_capabilities();
// The 25 error codes the capabilities document lists.
std::vector<std::string> contract_capability_error_codes();

}  // namespace sylo::contract
