// The four JSON Schema documents of the analysis contract (request, result,
// event, plot manifest), built afresh on each call.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"

namespace sylo::contract {

// `kind` is trimmed of Unicode white space and its ASCII letters lower-cased;
// "request" (the analysis names become the enum of an analysis's `name`),
// "result", "event", "plot-manifest" or "plot_manifest". Anything else is the
// error text.
[[nodiscard]] std::expected<kelm::common::JsonValue, std::string> contract_schema_document(
    std::string_view kind, std::span<const std::string> analysis_names);

}  // namespace sylo::contract
