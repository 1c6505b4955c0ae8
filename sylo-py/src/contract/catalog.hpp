// The analysis catalog: 58 analyses with their parameters, outputs, tags and
// example requests; the command-line names and the name index; the entry and
// catalog documents (JSON value and compact text) and the catalog digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json.hpp"

namespace sylo::contract {

using kelm::common::JsonValue;

struct CatalogFieldSpec {
  std::string type;
  std::string semantic_type;
  std::optional<std::string> description{};
  std::optional<JsonValue> default_value{};
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  // A lower bound the value must exceed (a cutoff of 0 finds nothing).
  std::optional<double> exclusive_minimum{};
  // An upper bound the value must stay below (2^63 for a signed 64-bit count).
  std::optional<double> exclusive_maximum{};
  // How many items an array holds (three for a vector, two for a pair of bounds).
  std::optional<std::uint64_t> min_items{};
  std::optional<std::uint64_t> max_items{};
  // "integer": every item of the array is a whole number.
  std::optional<std::string> item_type{};
  // The items of the array rise strictly (a lower and an upper bound).
  bool increasing = false;
  // The plan class takes the value times class_scale (10: nm to Å) as a
  // "float32" or "float64": it must stay finite there, and above an
  // exclusive minimum once rounded.
  std::optional<std::string> class_float{};
  std::optional<double> class_scale{};
  std::optional<std::string> unit{};
  std::optional<std::vector<std::string>> choices{};
  // Choices match as the class reads them: trimmed of white space and
  // lower-cased in the ASCII range (" Z" is "z").
  bool choices_folded = false;
  // Other spellings the class takes for a choice ("multi-tau"), accepted
  // as the choice itself; the catalog document lists only the choices.
  std::vector<std::string> choice_aliases{};
};

struct CatalogOutputSpec {
  std::string kind;
  std::string format;
  std::vector<std::string> fields;
  std::optional<std::string> description;
};

struct CatalogEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::string description;
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  std::vector<std::pair<std::string, CatalogFieldSpec>> fields;  // ascending name order
  std::vector<CatalogOutputSpec> outputs;
  std::vector<std::string> tags;
  std::vector<JsonValue> examples;
};

struct AnalysisCatalog {
  std::string schema_version;
  std::vector<std::string> analysis_shared_fields;
  std::vector<std::pair<std::string, std::string>> cli_to_analysis;  // ascending key order
  std::vector<CatalogEntry> analyses;                                // catalog order
};

struct InputRequirements {
  std::vector<std::string> required;
  std::vector<std::string> optional;
  bool requires_box = false;
  bool requires_velocities = false;
  bool requires_charges = false;
  bool requires_selections = false;
  bool supports_no_trajectory = false;
  std::vector<std::string> selection_fields;
};

struct CatalogCompanionSpec {
  std::string format;
  std::string role;
  std::vector<std::string> fields;
};

// The process-wide catalog, built once on first use (thread-safe).
const AnalysisCatalog& catalog_init_once();
// Canonical name for a requested name (trimmed of Unicode white space, then
// matched exactly), or nothing.
std::optional<std::string> catalog_resolve_name(std::string_view name);
std::optional<CatalogEntry> catalog_lookup_entry(std::string_view name);
// Number of keys of the name index.
std::size_t catalog_name_index_size();
std::vector<std::string> catalog_analysis_names();

InputRequirements catalog_input_requirements(const CatalogEntry& entry);
std::vector<CatalogCompanionSpec> catalog_output_companions(const CatalogOutputSpec& output);
// PlotRecommendation records derived from an output's kind and fields.
std::vector<JsonValue> catalog_output_plot_recommendations(const CatalogOutputSpec& output);
// A PlotAxisSpec record: the field, units guessed from its name, the source.
JsonValue plot_axis_from_field(std::string_view field,
                               const std::optional<std::string>& source = std::nullopt);
std::string contract_humanize_field(std::string_view field);

// Documents in declaration order; json_sorted() gives the value form.
JsonValue catalog_field_spec_document(const CatalogFieldSpec& spec);
JsonValue catalog_output_document(const CatalogOutputSpec& output);
JsonValue catalog_entry_document(const CatalogEntry& entry);
JsonValue catalog_document(const AnalysisCatalog& catalog);

JsonValue catalog_entry_to_value(const CatalogEntry& entry);
void catalog_entry_write(const CatalogEntry& entry, std::string& out);
JsonValue catalog_serialize(const AnalysisCatalog& catalog);
// Compact text of the whole catalog in declaration order (what is hashed).
std::string catalog_write(const AnalysisCatalog& catalog);
// First 16 hex digits of the SHA-256 of catalog_write().
std::string catalog_hash(const AnalysisCatalog& catalog);

}  // namespace sylo::contract
