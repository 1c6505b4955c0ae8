// Contract operations on run requests and results: parameter checks, request
// validation and normalisation, templates, selection linting, analysis
// suggestions and the SVG plot renderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/catalog.hpp"
#include "kelm/common/json.hpp"

namespace sylo::contract {

using kelm::common::JsonValue;

// Checks one analysis object against its catalog entry; issues go to errors.
void contract_check_analysis_params(const JsonValue& element, const CatalogEntry& entry,
                                    std::string_view base_path, bool strict,
                                    const std::vector<std::string>& shared_names,
                                    std::vector<JsonValue>& errors);

// A path text becomes {"path": trimmed}; a non-empty object is kept.
[[nodiscard]] std::expected<JsonValue, std::string> contract_normalize_io_spec(
    const JsonValue& value, std::string_view field_name);

JsonValue contract_validate_request(const JsonValue& payload, bool strict, bool check_selections);
JsonValue contract_normalize_request(JsonValue payload, bool strip_unknown);
// Nothing when the catalog does not know the name.
std::optional<JsonValue> contract_generate_template(std::string_view analysis_name,
                                                    bool fill_defaults);

JsonValue contract_lint_result(bool valid, std::string_view expression, std::string_view field_type,
                               std::optional<std::uint64_t> matched_atoms,
                               std::optional<std::uint64_t> total_atoms,
                               std::optional<std::string> error, std::vector<std::string> warnings);
JsonValue contract_lint_selection(std::string_view expr, std::string_view field_type,
                                  std::optional<std::string_view> system_path);

std::set<std::string> suggest_word_set(std::string_view text);

// One ranked suggestion before its catalog entry is looked at.
struct SuggestionCandidate {
  std::string name;
  double score = 0.0;
  std::string reason;
};
using CatalogLookup = std::function<std::optional<CatalogEntry>(std::string_view)>;

// The suggestion objects of the first `top_n` candidates, in order: keys
// "missing_fields" (required fields not in `provided`, exact match, entry
// order), "name", "reason", "score" (null when not finite). A candidate the
// lookup does not know yields nothing but still counts toward `top_n`.
std::vector<JsonValue> suggestion_entries_build(std::vector<SuggestionCandidate> candidates,
                                                std::uint64_t top_n,
                                                const std::set<std::string>& provided,
                                                const CatalogLookup& lookup);
JsonValue contract_suggest_analyses(std::string_view goal, const std::set<std::string>& provided,
                                    std::uint64_t top_n);

// Numeric column for `field` from the artifact's first readable CSV companion.
std::optional<std::vector<double>> contract_artifact_companions(const JsonValue& artifact,
                                                                std::string_view field);
// The plot manifest, or the error text.
[[nodiscard]] std::expected<JsonValue, std::string> contract_render_plots(
    JsonValue envelope, std::optional<std::string> out_dir);

}  // namespace sylo::contract
