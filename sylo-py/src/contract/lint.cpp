// Selection linting: text checks, then (with a structure file) parsing and
// evaluating the expression on the loaded system.
#include <algorithm>

#include <fmt/format.h>

#include "contract/agent_ops.hpp"
#include "contract/ops.hpp"
#include "kelm/structure/projection.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using kelm::common::JsonObject;

// All seven keys are written on each call, already in ascending order, so a caller can look up any
// of them without testing for presence. An absent count becomes a default JsonValue rather than 0,
// which keeps "not counted" apart from "matched nothing".
JsonValue contract_lint_result(bool valid, std::string_view expression, std::string_view field_type,
                               std::optional<std::uint64_t> matched_atoms,
                               std::optional<std::uint64_t> total_atoms,
                               std::optional<std::string> error,
                               std::vector<std::string> warnings) {
  auto count = [](std::optional<std::uint64_t> n) { return n ? JsonValue(*n) : JsonValue(); };
  JsonArray w;
  for (auto& s : warnings) w.emplace_back(std::move(s));
  return JsonValue(JsonObject{{"error", error ? JsonValue(std::move(*error)) : JsonValue()},
                              {"expression", JsonValue(expression)},
                              {"field_type", JsonValue(field_type)},
                              {"matched_atoms", count(matched_atoms)},
                              {"total_atoms", count(total_atoms)},
                              {"valid", JsonValue(valid)},
                              {"warnings", JsonValue(std::move(w))}});
}

namespace {

// A loaded system, or the display of the error that loading raised.
using LoadedSystem = std::expected<sylo::core::System, std::string>;

// Rebuilds the structure error as a core error of the matching kind, so that the text reads as the
// core's own wording; a kind other than Io or Parse falls to invalid. The failure comes back as a
// string because lint_with only quotes it in a warning.
LoadedSystem load_system(const std::string& path) {
  auto sys = kelm::structure::system_from_structure_file(path);
  if (sys) return std::move(*sys);
  using Kind = kelm::structure::StructureError::Kind;
  const auto& e = sys.error();
  sylo::core::TrajError core = e.kind() == Kind::Io ? sylo::core::TrajError::io(e.message())
                               : e.kind() == Kind::Parse
                                   ? sylo::core::TrajError::parse(e.message())
                                   : sylo::core::TrajError::invalid(e.message());
  // What the module raises for a core error: RuntimeError with its text.
  return std::unexpected(fmt::format("RuntimeError: {}", core.to_string()));
}

// Returns the first problem found, or nothing. Quotes are judged by parity alone, so `name 'CA`
// with its single quote mark is refused before the parser sees it.
std::optional<std::string> text_finding(std::string_view t) {
  if (t.empty()) return "Selection expression cannot be empty";
  if (std::ranges::count(t, '\'') % 2) return "Unbalanced single quotes in selection";
  if (std::ranges::count(t, '"') % 2) return "Unbalanced double quotes in selection";
  long depth = 0;
  std::size_t index = 0;
  // The reported position is a zero-based character index, not a byte offset. In "é)" the second
  // byte of é is skipped, so the parenthesis is reported at position 1 although it is byte 2. A
  // closing parenthesis too many stops at once, which refuses ")(" even though its counts match;
  // one left open shows only after the loop.
  for (unsigned char c : t) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: same character
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return fmt::format("Unbalanced parentheses at position {}", index);
    ++index;
  }
  if (depth != 0) return "Unbalanced parentheses in selection";
  return std::nullopt;
}

// loaded has three states: null when no structure was asked for, an error when loading failed, or
// a system to count on. Checks run on the trimmed text, while the result echoes expr as the caller
// wrote it.
JsonValue lint_with(std::string_view expr, std::string_view field_type, LoadedSystem* loaded) {
  const std::string_view t = sylo::core::unicode_trim(expr);
  if (auto finding = text_finding(t))
    return contract_lint_result(false, expr, field_type, std::nullopt, std::nullopt,
                                std::move(finding), {});
  // Without a system to count on, the expression is still parsed: what the
  // selection language refuses is refused whether or not a structure loads.
  if (!loaded || !*loaded) {
    // A syntax error outranks a load failure: it is returned with no warnings, so the load error
    // is mentioned only for an expression that parses.
    if (auto parsed = sylo::core::selection_parse_expr(t); !parsed)
      return contract_lint_result(false, expr, field_type, std::nullopt, std::nullopt,
                                  "Selection syntax error: " + parsed.error().to_string(), {});
    std::vector<std::string> warnings;
    // A structure that fails to load does not make the selection invalid; the result stays valid,
    // without counts and with this warning.
    if (loaded) warnings.push_back("Could not load topology for atom count: " + loaded->error());
    return contract_lint_result(true, expr, field_type, std::nullopt, std::nullopt, std::nullopt,
                                std::move(warnings));
  }
  sylo::core::System& sys = **loaded;
  const std::uint64_t total = sys.atoms.name.size();
  auto sel = sylo::core::system_select(sys, t);
  // The total is known by now and is reported even when the selection is refused; only the matched
  // count stays absent.
  if (!sel)
    return contract_lint_result(false, expr, field_type, std::nullopt, total,
                                "Selection syntax error: " + sel.error().to_string(), {});
  std::vector<std::string> warnings;
  // An empty match is valid, since the expression itself is well formed, and yields a warning next
  // to a matched count of 0.
  if (sel->empty()) warnings.emplace_back("Selection matched zero atoms");
  return contract_lint_result(true, expr, field_type, sel->size(), total, std::nullopt,
                              std::move(warnings));
}

}  // namespace

JsonValue contract_lint_selection(std::string_view expr, std::string_view field_type,
                                  std::optional<std::string_view> system_path) {
  if (!system_path) return lint_with(expr, field_type, nullptr);
  LoadedSystem loaded = load_system(std::string(*system_path));
  return lint_with(expr, field_type, &loaded);
}

std::optional<std::string> contract_request_system_path(const JsonValue& request);

// Appends to errors and warnings and leaves what they already hold. Elements that are not objects,
// have no string name or name no catalog analysis are passed over without an issue, as are
// selection fields whose value is not a string.
void contract_lint_request_selections(const JsonValue& request, std::vector<JsonValue>& errors,
                                      std::vector<std::string>& warnings) {
  const auto path = contract_request_system_path(request);
  std::optional<LoadedSystem> loaded;  // the structure file is read once, on first need
  const auto* list = request.find("analyses");
  const auto* items = list ? std::get_if<JsonArray>(&list->storage()) : nullptr;
  if (!items) return;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const JsonValue& element = (*items)[i];
    const JsonValue* name = element.is_object() ? element.find("name") : nullptr;
    if (!name || !name->is_string()) continue;
    auto entry = catalog_lookup_entry(std::get<std::string>(name->storage()));
    if (!entry) continue;
    for (const auto& [pname, spec] : entry->fields) {
      if (spec.semantic_type != "selection" && spec.semantic_type != "mask") continue;
      const JsonValue* v = element.find(pname);
      if (!v || !v->is_string()) continue;
      // A failed load is kept too, so the file is not tried again for the next field, and each
      // selection that parses then carries the load warning. A request with no selection fields
      // never opens the file.
      if (path && !loaded) loaded = load_system(*path);
      JsonValue r = lint_with(std::get<std::string>(v->storage()), spec.semantic_type,
                              path ? &*loaded : nullptr);
      // Names the field by its place in the request: a field `selection` of the third analysis
      // gives /analyses/2/selection.
      const std::string field =
          fmt::format("/analyses/{}/{}", i, kelm::common::json_pointer_escape(pname));
      // The result of find is used without a null check because contract_lint_result always writes
      // "valid" and "warnings".
      if (r.find("valid")->storage() == JsonValue::Storage(true)) {
        for (const auto& w : std::get<JsonArray>(r.find("warnings")->storage()))
          if (w.is_string())
            warnings.push_back(fmt::format("{}: {}", field, std::get<std::string>(w.storage())));
      } else {
        const JsonValue* err = r.find("error");
        errors.push_back(contract_issue_new("E_SELECTION_INVALID", field,
                                            err && err->is_string()
                                                ? std::get<std::string>(err->storage())
                                                : "Selection syntax error"));
      }
    }
  }
}

}  // namespace sylo::contract
