/*
 * Turns JSON text compiled into the program into a catalog of analyses, answers name lookups on
 * it, and writes it back out as JSON. The first use parses the text through catalog_build and
 * entry_from into one static catalog; a second static, the name index, is built from that. Lookups
 * go from any accepted spelling to the canonical name and then to the entry. The writers build
 * documents that add facts worked out here, such as input requirements, units and plot
 * recommendations, and catalog_hash is taken over that enlarged text.
 */
#include "contract/catalog.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "kelm/common/digest.hpp"
#include "kelm/common/json_access.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::contract {

extern const std::string_view kCatalogData;

using kelm::common::JsonArray;
using kelm::common::JsonObject;

namespace {

// A missing key yields a shared null, so the readers below can be chained without pointer checks.
// The reference otherwise points into `v` and lives no longer than it does.
const JsonValue& at(const JsonValue& v, std::string_view key) {
  static const JsonValue null;
  const JsonValue* m = v.find(key);
  return m ? *m : null;
}
std::string text(const JsonValue& v) { return kelm::common::json_str_or(&v); }
// A value that is not an array gives an empty list, so a missing key and [] read the same.
std::vector<std::string> texts(const JsonValue& v) {
  std::vector<std::string> out;
  if (const auto* a = std::get_if<JsonArray>(&v.storage()))
    for (const auto& e : *a) out.push_back(text(e));
  return out;
}
// Null or a missing key gives nullopt, which keeps "not stated" apart from an empty text.
std::optional<std::string> opt_text(const JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}
// Only a JSON true counts; a missing key, a number or a text reads as false.
bool flag(const JsonValue& v) {
  const auto* b = std::get_if<bool>(&v.storage());
  return b && *b;
}
// Accepts the two number forms tested here, so a limit written as 5 or as 5.0 gives the same
// double. A value stored as anything else counts as not stated.
std::optional<double> opt_number(const JsonValue& v) {
  const auto& s = v.storage();
  if (const auto* d = std::get_if<double>(&s)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*u);
  return std::nullopt;
}

// Reads one element of "analyses". Missing parts become empty texts, empty lists or nullopt
// instead of errors, so a misspelt key in the catalog data passes silently.
CatalogEntry entry_from(const JsonValue& e) {
  CatalogEntry out;
  out.name = text(at(e, "name"));
  out.aliases = texts(at(e, "aliases"));
  out.description = text(at(e, "description"));
  out.required_fields = texts(at(e, "required_fields"));
  out.optional_fields = texts(at(e, "optional_fields"));
  if (const auto* f = std::get_if<JsonObject>(&at(e, "fields").storage()))
    for (const auto& [name, s] : *f) {
      CatalogFieldSpec spec;
      spec.type = text(at(s, "type"));
      spec.semantic_type = text(at(s, "semantic_type"));
      spec.description = opt_text(at(s, "description"));
      // A default of null is the same as no default, so the catalog cannot express null as a
      // default value.
      if (!at(s, "default").is_null())
        spec.default_value = kelm::common::json_sorted(at(s, "default"));
      spec.minimum = opt_number(at(s, "minimum"));
      spec.maximum = opt_number(at(s, "maximum"));
      spec.exclusive_minimum = opt_number(at(s, "exclusive_minimum"));
      // Item counts are taken only from unsigned integers; a count written as 3.0 and stored as a
      // double would leave the limit unset.
      if (const auto* n = std::get_if<std::uint64_t>(&at(s, "min_items").storage()))
        spec.min_items = *n;
      if (const auto* n = std::get_if<std::uint64_t>(&at(s, "max_items").storage()))
        spec.max_items = *n;
      spec.exclusive_maximum = opt_number(at(s, "exclusive_maximum"));
      spec.item_type = opt_text(at(s, "item_type"));
      spec.increasing = flag(at(s, "increasing"));
      spec.class_float = opt_text(at(s, "class_float"));
      spec.class_scale = opt_number(at(s, "class_scale"));
      spec.unit = opt_text(at(s, "unit"));
      // Stays unset when the key is missing or null, while an empty array gives a present but
      // empty list. The two are written out differently, as null and [].
      if (!at(s, "choices").is_null()) spec.choices = texts(at(s, "choices"));
      spec.choices_folded = flag(at(s, "choices_folded"));
      spec.choice_aliases = texts(at(s, "choice_aliases"));
      out.fields.emplace_back(name, std::move(spec));
    }
  // Puts fields in byte order of their names, whatever their order in the data. Selection fields
  // and the written documents follow this order; fields with equal names keep their relative
  // order.
  std::stable_sort(out.fields.begin(), out.fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (const auto* o = std::get_if<JsonArray>(&at(e, "outputs").storage()))
    for (const auto& s : *o)
      out.outputs.push_back({text(at(s, "kind")), text(at(s, "format")), texts(at(s, "fields")),
                             opt_text(at(s, "description"))});
  out.tags = texts(at(e, "tags"));
  if (const auto* x = std::get_if<JsonArray>(&at(e, "examples").storage()))
    for (const auto& ex : *x) out.examples.push_back(kelm::common::json_sorted(ex));
  return out;
}

AnalysisCatalog catalog_build() {
  auto doc = kelm::common::json_parse(kCatalogData);
  if (!doc) std::abort();  // constant data compiled in; a fault here is a build defect
  AnalysisCatalog c;
  c.schema_version = text(at(*doc, "schema_version"));
  c.analysis_shared_fields = texts(at(*doc, "analysis_shared_fields"));
  // The map sorts the command names and keeps the last value of a repeated key before the pairs
  // are copied to the catalog.
  std::map<std::string, std::string> cli;
  if (const auto* m = std::get_if<JsonObject>(&at(*doc, "cli_to_analysis").storage()))
    for (const auto& [k, v] : *m) cli[k] = text(v);
  c.cli_to_analysis.assign(cli.begin(), cli.end());
  if (const auto* a = std::get_if<JsonArray>(&at(*doc, "analyses").storage()))
    for (const auto& e : *a) c.analyses.push_back(entry_from(e));
  return c;
}

std::string replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Maps each accepted spelling to a name. The static is filled on first call and depends on
// catalog_init_once, which therefore must not call back into this index.
const std::map<std::string, std::string>& name_index() {
  static const std::map<std::string, std::string> index = [] {
    const AnalysisCatalog& c = catalog_init_once();
    std::map<std::string, std::string> m;
    // Stores the key as given and with its hyphens turned into underscores, so an alias "a-b" also
    // answers to "a_b". An alias "a_b" gets no hyphen form. A later put replaces an earlier one
    // with the same key.
    auto put = [&](const std::string& key, const std::string& name) {
      m[key] = name;
      m[replaced(key, '-', '_')] = name;
    };
    for (const auto& e : c.analyses) {
      put(e.name, e.name);
      // Canonical names also get a hyphen form: an entry "water_count" is found as "water-count"
      // too.
      put(replaced(e.name, '_', '-'), e.name);
      for (const auto& a : e.aliases) put(a, e.name);
    }
    // Added last, so a command name wins over an equal entry name or alias.
    for (const auto& [k, v] : c.cli_to_analysis) put(k, v);
    return m;
  }();
  return index;
}

JsonValue strings(const std::vector<std::string>& v) {
  JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  return JsonValue(std::move(a));
}

JsonValue opt_value(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

// The reference stays valid until static destruction, and callers share the one catalog, which is
// not changed after it is built.
const AnalysisCatalog& catalog_init_once() {
  static const AnalysisCatalog catalog = catalog_build();  // thread-safe one-time build
  return catalog;
}

// Trims the ends, then needs an exact match that respects case: " water-count " finds an entry
// "water_count", while "Water_Count" does not unless it is itself a listed spelling.
std::optional<std::string> catalog_resolve_name(std::string_view name) {
  const auto& index = name_index();
  auto it = index.find(std::string(sylo::core::unicode_trim(name)));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Returns a copy of the entry, so the caller may change it without touching the shared catalog.
std::optional<CatalogEntry> catalog_lookup_entry(std::string_view name) {
  auto canonical = catalog_resolve_name(name);
  if (!canonical) return std::nullopt;
  for (const auto& e : catalog_init_once().analyses)
    if (e.name == *canonical) return e;
  // Reached when a command name maps to a text that is no entry's name, since the index does not
  // check its targets.
  return std::nullopt;
}

// Counts spellings, not analyses: an entry "water_count" without aliases adds two keys.
std::size_t catalog_name_index_size() { return name_index().size(); }

std::vector<std::string> catalog_analysis_names() {
  std::vector<std::string> out;
  for (const auto& e : catalog_init_once().analyses) out.push_back(e.name);
  return out;
}

// Derives the needs from the entry instead of reading them from the catalog data. `optional` and
// `supports_no_trajectory` are not set here and keep the defaults of InputRequirements.
InputRequirements catalog_input_requirements(const CatalogEntry& entry) {
  static constexpr std::string_view kNeedsBox[] = {
      "rdf",        "gist",        "volmap",      "density",      "bondi_ffv",       "dielectric",
      "watershell", "free_volume", "water_count", "conductivity", "structure_factor"};
  InputRequirements r;
  // Set for every analysis, whatever its entry says.
  r.required = {"topology", "trajectory"};
  // Compared with the canonical name, so an analysis that is renamed, or a new one that needs a
  // box, has to be changed in kNeedsBox as well. The same holds for the velocity test below.
  r.requires_box =
      std::find(std::begin(kNeedsBox), std::end(kNeedsBox), entry.name) != std::end(kNeedsBox);
  r.requires_velocities = entry.name == "equipartition";
  // Charges count only as a required field; an entry listing them as optional reports false.
  r.requires_charges = std::find(entry.required_fields.begin(), entry.required_fields.end(),
                                 "charges") != entry.required_fields.end();
  for (const auto& [name, spec] : entry.fields)
    if (spec.semantic_type == "selection" || spec.semantic_type == "mask")
      r.selection_fields.push_back(name);
  r.requires_selections = !r.selection_fields.empty();
  return r;
}

std::vector<CatalogCompanionSpec> catalog_output_companions(const CatalogOutputSpec& output) {
  // Companions exist only for npz outputs, and both carry the same field list as the output
  // itself.
  if (output.format != "npz") return {};
  return {{"json", "npz_companion_manifest", output.fields}, {"csv", "array_table", output.fields}};
}

// Infers units from the field's name alone. The tests respect case and the first match wins:
// "rmsd_nm" gives "nm", "msd_nm2" gives "nm^2", "gr" gives "dimensionless". For a name that
// matches nothing the "units" key is left out, not written as null. Renaming a catalog field can
// therefore change its axis.
JsonValue plot_axis_from_field(std::string_view field, const std::optional<std::string>& source) {
  std::optional<std::string> units;
  static constexpr std::string_view kDimensionless[] = {
      "gr", "acf", "q_value", "cos_theta", "probability", "correlation", "structure_factor"};
  if (field.empty()) {
  } else if (ends_with(field, "_ps")) {
    units = "ps";
  } else if (ends_with(field, "_nm2") || ends_with(field, "_nm_2")) {
    units = "nm^2";
  } else if (ends_with(field, "_nm") || field == "position") {
    units = "nm";
  } else if (ends_with(field, "_a3")) {
    units = "angstrom^3";
  } else if (ends_with(field, "_hz")) {
    units = "Hz";
  } else if (ends_with(field, "_kJ_per_mol")) {
    units = "kJ/mol";
  } else if (ends_with(field, "_S_per_cm")) {
    units = "S/cm";
  } else if (ends_with(field, "_g_cm3")) {
    units = "g/cm^3";
  } else if (std::find(std::begin(kDimensionless), std::end(kDimensionless), field) !=
             std::end(kDimensionless)) {
    units = "dimensionless";
  }
  JsonObject axis{{"field", JsonValue(std::string(field))}};
  if (units) axis.emplace_back("units", JsonValue(*units));
  if (source) axis.emplace_back("source", JsonValue(*source));
  return JsonValue(std::move(axis));
}

// Words split at white space (underscores count as spaces), first letter
// upper-cased. The catalog's field names are ASCII; other first letters are
// kept as they are.
std::string contract_humanize_field(std::string_view field) {
  // "cos_theta" becomes "Cos Theta". Letters after the first are kept, so "q_nm2" becomes "Q Nm2".
  std::string spaced = replaced(std::string(field), '_', ' ');
  std::string out;
  sylo::core::for_each_unicode_word(spaced, [&](std::string_view w) {
    if (!out.empty()) out += ' ';
    std::string word(w);
    if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    out += word;
  });
  return out;
}

// Chooses plots by the output's kind and the order of its fields, the first being the x axis
// except for a grid. Other kinds, or too few fields, give an empty list.
std::vector<JsonValue> catalog_output_plot_recommendations(const CatalogOutputSpec& output) {
  const auto& f = output.fields;
  auto rec = [&](std::string_view type, std::optional<std::string> x, std::optional<std::string> y,
                 std::optional<std::string> z, const std::string& titled) {
    JsonObject r{{"plot_type", JsonValue(std::string(type))}};
    if (x) r.emplace_back("x", plot_axis_from_field(*x));
    if (y) r.emplace_back("y", plot_axis_from_field(*y));
    if (z) r.emplace_back("z", plot_axis_from_field(*z));
    // A description, when present, is the title of each plot of the output, so several lines then
    // share one title; otherwise the plotted field names it.
    r.emplace_back("title", JsonValue(output.description ? *output.description
                                                         : contract_humanize_field(titled)));
    return JsonValue(std::move(r));
  };
  std::vector<JsonValue> out;
  if (output.kind == "grid" && !f.empty()) {
    // A grid has one value field, which goes on z, so a single field is enough here.
    out.push_back(rec("volume_grid", std::nullopt, std::nullopt, f[0], f[0]));
  } else if (output.kind == "table" && f.size() >= 2) {
    out.push_back(rec("bar", f[0], f[1], std::nullopt, f[1]));
  } else if (output.kind == "artifact" && f.size() >= 2) {
    out.push_back(rec("line", f[0], f[1], std::nullopt, f[1]));
  } else if ((output.kind == "profile" || output.kind == "histogram" ||
              output.kind == "timeseries") &&
             f.size() >= 2) {
    // One line plot per later field against the first: {"time_ps", "a", "b"} gives a and b over
    // time_ps. The entry "..." is a placeholder in the field list, not a column, and is skipped.
    for (std::size_t i = 1; i < f.size(); ++i)
      if (f[i] != "...") out.push_back(rec("line", f[0], f[i], std::nullopt, f[i]));
  }
  return out;
}

// Writes each of its keys even when the value is absent, as null, so readers find the same keys
// for every field. `choice_aliases` is not part of the document.
JsonValue catalog_field_spec_document(const CatalogFieldSpec& s) {
  auto number = [](const std::optional<double>& d) { return d ? JsonValue(*d) : JsonValue(); };
  JsonObject o;
  o.emplace_back("type", JsonValue(s.type));
  o.emplace_back("semantic_type", JsonValue(s.semantic_type));
  o.emplace_back("description", opt_value(s.description));
  o.emplace_back("default",
                 s.default_value ? kelm::common::json_sorted(*s.default_value) : JsonValue());
  o.emplace_back("minimum", number(s.minimum));
  o.emplace_back("maximum", number(s.maximum));
  o.emplace_back("exclusive_minimum", number(s.exclusive_minimum));
  o.emplace_back("exclusive_maximum", number(s.exclusive_maximum));
  o.emplace_back("min_items", s.min_items ? JsonValue(*s.min_items) : JsonValue());
  o.emplace_back("max_items", s.max_items ? JsonValue(*s.max_items) : JsonValue());
  o.emplace_back("item_type", opt_value(s.item_type));
  o.emplace_back("increasing", JsonValue(s.increasing));
  o.emplace_back("class_float", opt_value(s.class_float));
  o.emplace_back("class_scale", number(s.class_scale));
  o.emplace_back("unit", opt_value(s.unit));
  o.emplace_back("choices", s.choices ? strings(*s.choices) : JsonValue());
  o.emplace_back("choices_folded", JsonValue(s.choices_folded));
  return JsonValue(std::move(o));
}

// Unlike a field's document, this one leaves out empty parts, so readers must expect "fields",
// "description", "plot_recommendations" and "companions" to be missing.
JsonValue catalog_output_document(const CatalogOutputSpec& output) {
  JsonObject o{{"kind", JsonValue(output.kind)}, {"format", JsonValue(output.format)}};
  if (!output.fields.empty()) o.emplace_back("fields", strings(output.fields));
  if (output.description) o.emplace_back("description", JsonValue(*output.description));
  auto recs = catalog_output_plot_recommendations(output);
  if (!recs.empty())
    o.emplace_back("plot_recommendations", JsonValue(JsonArray(recs.begin(), recs.end())));
  auto companions = catalog_output_companions(output);
  if (!companions.empty()) {
    JsonArray a;
    for (const auto& c : companions) {
      JsonObject co{{"format", JsonValue(c.format)}, {"role", JsonValue(c.role)}};
      if (!c.fields.empty()) co.emplace_back("fields", strings(c.fields));
      a.emplace_back(std::move(co));
    }
    o.emplace_back("companions", JsonValue(std::move(a)));
  }
  return JsonValue(std::move(o));
}

// Requirements are worked out afresh on each call and the output documents add plots and
// companions, so the result holds more than the catalog data does.
JsonValue catalog_entry_document(const CatalogEntry& e) {
  JsonObject fields;
  for (const auto& [name, spec] : e.fields)
    fields.emplace_back(name, catalog_field_spec_document(spec));
  JsonArray outputs;
  for (const auto& o : e.outputs) outputs.push_back(catalog_output_document(o));
  const InputRequirements r = catalog_input_requirements(e);
  JsonObject req{{"required", strings(r.required)},
                 {"optional", strings(r.optional)},
                 {"requires_box", JsonValue(r.requires_box)},
                 {"requires_velocities", JsonValue(r.requires_velocities)},
                 {"requires_charges", JsonValue(r.requires_charges)},
                 {"requires_selections", JsonValue(r.requires_selections)},
                 {"supports_no_trajectory", JsonValue(r.supports_no_trajectory)},
                 {"selection_fields", strings(r.selection_fields)}};
  JsonArray examples;
  for (const auto& x : e.examples) examples.push_back(kelm::common::json_sorted(x));
  JsonObject o;
  o.emplace_back("name", JsonValue(e.name));
  o.emplace_back("aliases", strings(e.aliases));
  o.emplace_back("description", JsonValue(e.description));
  o.emplace_back("required_fields", strings(e.required_fields));
  o.emplace_back("optional_fields", strings(e.optional_fields));
  o.emplace_back("fields", JsonValue(std::move(fields)));
  o.emplace_back("outputs", JsonValue(std::move(outputs)));
  o.emplace_back("input_requirements", JsonValue(std::move(req)));
  o.emplace_back("tags", strings(e.tags));
  o.emplace_back("examples", JsonValue(std::move(examples)));
  return JsonValue(std::move(o));
}

JsonValue catalog_document(const AnalysisCatalog& c) {
  JsonObject cli;
  for (const auto& [k, v] : c.cli_to_analysis) cli.emplace_back(k, JsonValue(v));
  JsonArray analyses;
  for (const auto& e : c.analyses) analyses.push_back(catalog_entry_document(e));
  return JsonValue(JsonObject{{"schema_version", JsonValue(c.schema_version)},
                              {"analysis_shared_fields", strings(c.analysis_shared_fields)},
                              {"cli_to_analysis", JsonValue(std::move(cli))},
                              {"analyses", JsonValue(std::move(analyses))}});
}

// Passes the document through json_sorted, while catalog_entry_write serialises it as built.
JsonValue catalog_entry_to_value(const CatalogEntry& entry) {
  return kelm::common::json_sorted(catalog_entry_document(entry));
}

// Appends to `out` without clearing it, so a caller can collect several pieces in one string.
void catalog_entry_write(const CatalogEntry& entry, std::string& out) {
  out += kelm::common::json_write_compact(catalog_entry_document(entry));
}

JsonValue catalog_serialize(const AnalysisCatalog& catalog) {
  return kelm::common::json_sorted(catalog_document(catalog));
}

std::string catalog_write(const AnalysisCatalog& catalog) {
  return kelm::common::json_write_compact(catalog_document(catalog));
}

// The text includes derived parts, so a change to kNeedsBox, the unit suffixes or the plot rules
// can alter the hash even when the catalog data and its schema_version stay the same.
std::string catalog_hash(const AnalysisCatalog& catalog) {
  // The first 8 bytes of the SHA-256 of the compact text.
  return kelm::common::sha256_hex(catalog_write(catalog)).substr(0, 16);
}

}  // namespace sylo::contract
