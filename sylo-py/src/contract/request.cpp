// Run requests: parameter checks against the catalog, validation,
// normalisation and templates.
#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "contract/agent_ops.hpp"
#include "contract/ops.hpp"
#include "contract/types.hpp"
#include "kelm/common/json_record.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"
#include "kelm/common/json_access.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using sylo::core::capped_value;
using kelm::common::JsonNegInt;
using kelm::common::JsonObject;

namespace {

// Objects are kept as a sequence of pairs, so this is a linear search; a member whose value is
// null still counts as present.
bool has_member(const JsonObject& o, std::string_view key) {
  return std::ranges::any_of(o, [&](const auto& m) { return m.first == key; });
}

using kelm::common::json_set_member;

// Removes each member with this key, so duplicates go too; an absent key leaves the object as it
// was.
void erase_member(JsonObject& o, std::string_view key) {
  std::erase_if(o, [&](const auto& m) { return m.first == key; });
}

// Accepts a null pointer so that the result of find can be passed straight in; an absent member
// and one that is not a string both give null.
const std::string* as_text(const JsonValue* v) {
  return v ? std::get_if<std::string>(&v->storage()) : nullptr;
}

// Goes by how the number is stored: 3 is an integer but 3.0, held as a double, is not. A
// JsonBigUint does not count either, which keeps the values accepted here within what
// compare_to_bound can hold.
bool is_int(const JsonValue& v) {
  return std::holds_alternative<std::uint64_t>(v.storage()) ||
         std::holds_alternative<JsonNegInt>(v.storage());
}

// Integers beyond 2^53 may be rounded here, which is why bounds are tested with compare_to_bound
// on the JSON value itself. A JsonBigUint gives nothing, like any value that is not a number.
std::optional<double> as_number(const JsonValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return static_cast<double>(*u);
  if (const auto* i = std::get_if<JsonNegInt>(&v.storage())) return static_cast<double>(i->value);
  if (const auto* d = std::get_if<double>(&v.storage())) return *d;
  return std::nullopt;
}

// The word used after "got" in type issues. The three integer forms share "int", so a message does
// not show how the number is stored.
std::string_view kind_name(const JsonValue& v) {
  return std::visit(
      [](const auto& x) -> std::string_view {
        using T = std::decay_t<decltype(x)>;
        // The chain is resolved at compile time for each stored type; a type with no branch of its
        // own falls to "null", so a new one added to JsonValue needs a branch here.
        if constexpr (std::is_same_v<T, bool>)
          return "bool";
        else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, JsonNegInt> ||
                           std::is_same_v<T, kelm::common::JsonBigUint>)
          return "int";
        else if constexpr (std::is_same_v<T, double>)
          return "float";
        else if constexpr (std::is_same_v<T, std::string>)
          return "str";
        else if constexpr (std::is_same_v<T, JsonArray>)
          return "array";
        else if constexpr (std::is_same_v<T, JsonObject>)
          return "object";
        else
          return "null";
      },
      v.storage());
}

// -1, 0 or 1 as the JSON number v lies below, at or above the bound b, exactly:
// a 64-bit integer is not rounded to a double first (2^63 - 1 is below 2^63).
int compare_to_bound(const JsonValue& v, double b) {
  // The caller must pass a number that as_number accepts; anything else would be compared as if it
  // were 0.
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (const auto* d = std::get_if<double>(&v.storage())) return sign(*d, b);
  __int128 x = 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage()))
    x = *u;
  else if (const auto* i = std::get_if<JsonNegInt>(&v.storage()))
    x = i->value;
  constexpr double kTwo64 = 18446744073709551616.0;
  // These two tests come before the cast below, because converting a double outside the range of
  // __int128 is undefined. A 64-bit integer lies strictly between -2^64 and 2^64, so the answer is
  // already known for such bounds.
  if (b >= kTwo64) return -1;
  if (b < -kTwo64) return 1;
  // Comparing with the floor keeps the integer exact. For b = 2.5 the floor is 2: 3 is above it
  // and gives 1, while 2 equals it and gives -1, because the dropped half puts 2 below the bound.
  // For b = -2.5 the floor is -3, so -3 gives -1.
  const double whole = std::floor(b);
  if (const int c = sign(x, static_cast<__int128>(whole)); c != 0) return c;
  return whole < b ? -1 : 0;
}

// The value times the class's scale in the class's float: why the class
// refuses it, or nothing.
std::optional<std::string> class_float_fault(const CatalogFieldSpec& spec, double v) {
  // Fields without class_float have no such limit. Any value other than "float32" is treated as a
  // 64-bit float.
  if (!spec.class_float) return std::nullopt;
  const bool single = *spec.class_float == "float32";
  const double scale = spec.class_scale.value_or(1.0);
  // The product is tested rather than the JSON value, since a value can fit by itself and overflow
  // once scaled: 1e38 with a scale of 10 becomes 1e39, beyond a 32-bit float.
  const double x = v * scale;
  const std::string bits = single ? "32-bit" : "64-bit";
  const std::string times = scale == 1.0 ? "" : fmt::format(" once multiplied by {}", scale);
  // The class's cast rounds to the nearest float: values from halfway
  // between FLT_MAX and 2^128 on (a tie goes to the even, infinite, side)
  // overflow, those below it are FLT_MAX.
  constexpr double kFloatOverflow = 0x1p128 - 0x1p103;
  // The comparison is negated rather than turned round so that a NaN product, for which every
  // ordering test is false, also counts as overflow.
  const bool overflows = single ? !(std::abs(x) < kFloatOverflow)
                                 : !(std::abs(x) <= std::numeric_limits<double>::max());
  if (overflows) return fmt::format("overflows a {} float{}", bits, times);
  // A field that must be above 0 can pass that bound in JSON and still reach the class as 0: 1e-46
  // is positive but becomes 0 in a 32-bit float. The v > 0.0 test leaves 0 and negative values to
  // the bound check, so they get one issue instead of two.
  if (spec.exclusive_minimum && *spec.exclusive_minimum == 0.0 && v > 0.0 &&
      (single ? static_cast<float>(x) == 0.0f : x == 0.0))
    return fmt::format("rounds to 0 in a {} float{}", bits, times);
  return std::nullopt;
}

// A choice as the class reads it: trimmed and ASCII lower-cased when the
// field says so, else byte for byte; or another spelling the class takes.
bool is_choice(const CatalogFieldSpec& spec, const std::string& text) {
  // Aliases are matched exactly as written, even for a folded field, so " Alias " does not match
  // "alias" here.
  if (std::ranges::find(spec.choice_aliases, text) != spec.choice_aliases.end()) return true;
  if (!spec.choices_folded) return std::ranges::find(*spec.choices, text) != spec.choices->end();
  // Only the request's text is folded, so the listed choices of such a field must themselves be
  // trimmed and lower-case, or nothing can match them. " Foo " matches a listed "foo".
  const std::string folded = sylo::core::ascii_lower(sylo::core::unicode_trim(text));
  return std::ranges::find(*spec.choices, folded) != spec.choices->end();
}

// Shortest round-trip decimal, never with an exponent ("3", "0.5").
std::string plain_number(double v) {
  // Fixed notation can run to hundreds of characters: 5e-324 takes 326 and the largest double 309.
  // The buffer leaves ample room, and to_chars reports an error rather than writing past its end.
  char buf[1100];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : fmt::format("{}", v);
}

// Writes the choices as a JSON-like list for a message: a and b give ["a", "b"], and no choices
// give []. Quotes, backslashes, tabs and line ends are escaped so that a choice cannot break the
// quoting or the line.
std::string choice_list(const std::vector<std::string>& choices) {
  std::string out = "[";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : choices[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

// The pointer leads into entry, so it may be used only while that entry is alive and its fields
// are unchanged; null means the catalog does not describe the name.
const CatalogFieldSpec* field_spec(const CatalogEntry& entry, std::string_view name) {
  for (const auto& [k, spec] : entry.fields)
    if (k == name) return &spec;
  return nullptr;
}

// Only text can be blank, so for a required field "  " counts as missing while 0, false and an
// empty array count as given.
bool is_blank_text(const JsonValue& v) {
  const auto* s = std::get_if<std::string>(&v.storage());
  return s && sylo::core::unicode_trim(*s).empty();
}

// Starts from 0 or the minimum, whichever is higher, rounded up: a minimum of 2.5 gives 3 and one
// of -4 gives 0. The result is not below 0, which the casts to an unsigned integer in the template
// code rely on. Upper bounds are not consulted.
double placeholder_number(const CatalogFieldSpec& spec) {
  double v = std::ceil(std::max(0.0, spec.minimum.value_or(0.0)));
  // An exclusive bound must be passed, not met: a bound of 0 turns 0 into 1, and one of 1.5 gives
  // 2.
  if (spec.exclusive_minimum && !(v > *spec.exclusive_minimum))
    v = std::floor(*spec.exclusive_minimum) + 1.0;
  return v;
}

JsonValue issue(std::string_view code, std::string path, std::string message) {
  return contract_issue_new(code, path, std::move(message));
}

}  // namespace

void contract_check_analysis_params(const JsonValue& element, const CatalogEntry& entry,
                                    std::string_view base_path, bool strict,
                                    const std::vector<std::string>& shared_names,
                                    std::vector<JsonValue>& errors) {
  // A member's JSON pointer under the analysis's ("/analyses/0/bins").
  auto path_of = [&](std::string_view name) {
    // The name is escaped because a member may contain "/" or "~", which have a meaning of their
    // own in a JSON pointer.
    return fmt::format("{}/{}", base_path, kelm::common::json_pointer_escape(name));
  };
  // Missing fields are reported first, in catalog order. A required member that is present but
  // null gets this issue and, where its type does not allow null, a type issue from the loop below
  // as well.
  for (const auto& name : entry.required_fields) {
    const JsonValue* v = element.find(name);
    if (!v || v->is_null() || is_blank_text(*v))
      errors.push_back(issue("E_REQUIRED_FIELD", path_of(name),
                             fmt::format("{} requires field '{}'", entry.name, name)));
  }
  const auto* obj = std::get_if<JsonObject>(&element.storage());
  if (!obj) return;
  // Members are visited by name so that the order of the issues does not depend on how the request
  // was written. Pointers are sorted to avoid copying values, and the stable sort keeps duplicate
  // names in their written order.
  std::vector<const kelm::common::JsonMember*> members;
  for (const auto& m : *obj) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* m : members) {
    const auto& [name, value] = *m;
    // The analysis name and the fields shared by all analyses are not parameters of this entry, so
    // they are passed over before the lookup; otherwise strict mode would report them as unknown.
    if (name == "name" || std::ranges::find(shared_names, name) != shared_names.end()) continue;
    const CatalogFieldSpec* spec = field_spec(entry, name);
    if (!spec) {
      // Without strict an unknown member is passed over silently; in neither mode is there a spec
      // to check it against.
      if (strict)
        errors.push_back(issue("E_UNKNOWN_FIELD", path_of(name),
                               fmt::format("Unknown field for {}: {}",
                                           entry.name, capped_value(name))));
      continue;
    }
    const std::string& type = spec->type;
    const auto number = as_number(value);
    // accepted says whether the value's type fits, ranged whether the value itself is a number to
    // be held to the bounds. A type not named below stays accepted, and is ranged only if a number
    // was given.
    bool accepted = true, ranged = false;
    if (type == "float")
      accepted = ranged = number.has_value();
    else if (type == "integer")
      accepted = ranged = is_int(value);
    else if (type == "boolean")
      accepted = std::holds_alternative<bool>(value.storage());
    else if (type == "array")
      accepted = value.is_array();
    else if (type == "string" || type == "path")
      accepted = std::holds_alternative<std::string>(value.storage());
    else
      ranged = number.has_value();
    // A value of the wrong type gets this one issue and no further checks, so the range and choice
    // messages below are not added on top of it.
    if (!accepted) {
      errors.push_back(issue("E_FIELD_TYPE", path_of(name),
                             fmt::format("Expected {}, got {}", type, kind_name(value))));
      continue;
    }
    // The bounds of a number, or of each item of an array that has them.
    auto check_range = [&](const JsonValue& item, const std::string& path) {
      // The dereference has no test of its own: callers must have made sure that the item is a
      // number. Each failed bound adds its own issue, so one value can yield several.
      const double v = *as_number(item);
      const std::string text = plain_number(v);
      auto range_issue = [&](std::string message) {
        errors.push_back(issue("E_VALUE_RANGE", path, fmt::format("Value {} {}", text, message)));
      };
      // A length the class takes scaled is compared as the class compares
      // it: both sides scaled, in doubles.
      const bool scaled = spec->class_float && spec->class_scale && *spec->class_scale != 1.0;
      auto compare = [&](double b) {
        if (!scaled) return compare_to_bound(item, b);
        const double x = v * *spec->class_scale, y = b * *spec->class_scale;
        return x < y ? -1 : (y < x ? 1 : 0);
      };
      if (spec->minimum && compare(*spec->minimum) < 0)
        range_issue(fmt::format("below minimum {}", plain_number(*spec->minimum)));
      if (spec->exclusive_minimum && compare(*spec->exclusive_minimum) <= 0)
        range_issue(fmt::format("must be above {}", plain_number(*spec->exclusive_minimum)));
      if (spec->maximum && compare(*spec->maximum) > 0)
        range_issue(fmt::format("above maximum {}", plain_number(*spec->maximum)));
      if (spec->exclusive_maximum && compare_to_bound(item, *spec->exclusive_maximum) >= 0)
        range_issue(fmt::format("must be below {}", plain_number(*spec->exclusive_maximum)));
      if (auto fault = class_float_fault(*spec, v)) range_issue(std::move(*fault));
    };
    if (ranged) check_range(value, path_of(name));
    // The type is tested as well as the value, because an array given to a field of a type unknown
    // to the chain above is accepted but has no item rules.
    if (const auto* items = std::get_if<JsonArray>(&value.storage()); items && type == "array") {
      const std::size_t n = items->size();
      const auto lo = spec->min_items, hi = spec->max_items;
      // The wording follows the limits: with both at 2, three items give "Expected 2 values, got
      // 3"; with a minimum of 1 and a larger or no maximum, an empty array gives "Expected at
      // least 1 values, got 0". The items are still checked afterwards, so one reply can name both
      // a wrong count and a wrong item.
      if ((lo && n < *lo) || (hi && n > *hi))
        errors.push_back(issue(
            "E_VALUE_RANGE", path_of(name),
            lo && hi && *lo == *hi ? fmt::format("Expected {} values, got {}", *lo, n)
            : lo && n < *lo        ? fmt::format("Expected at least {} values, got {}", *lo, n)
                                   : fmt::format("Expected at most {} values, got {}", *hi, n)));
      const bool whole = spec->item_type == "integer";
      bool numbers = true;
      // Items are looked at only when the spec gives a reason to expect numbers; without one, an
      // array may hold values of any type.
      if (lo || hi || spec->minimum || spec->maximum || spec->exclusive_minimum ||
          spec->exclusive_maximum || spec->class_float || spec->increasing || whole)
        for (std::size_t k = 0; k < items->size(); ++k) {
          const JsonValue& item = (*items)[k];
          const std::string at = fmt::format("{}/{}", path_of(name), k);
          if (whole ? is_int(item) : as_number(item).has_value()) {
            check_range(item, at);
            continue;
          }
          // One item that is not a number switches off the order check below, which dereferences
          // as_number for every neighbouring pair.
          numbers = false;
          errors.push_back(issue("E_FIELD_TYPE", at,
                                 fmt::format("Expected {}, got {}", whole ? "integer" : "number",
                                             kind_name(item))));
        }
      // A lower and an upper bound: each item above the one before.
      if (spec->increasing && numbers)
        for (std::size_t k = 1; k < items->size(); ++k)
          if (!(*as_number((*items)[k]) > *as_number((*items)[k - 1]))) {
            // Equal neighbours fail too: [2, 2] gives "Expected increasing values, got 2 then 2".
            // The issue stands at the array, since it concerns a pair rather than one item.
            errors.push_back(issue(
                "E_VALUE_RANGE", path_of(name),
                fmt::format("Expected increasing values, got {} then {}",
                            plain_number(*as_number((*items)[k - 1])),
                            plain_number(*as_number((*items)[k])))));
            // Only the first pair out of order is reported.
            break;
          }
    }
    // Runs for any accepted type: a value that is not text cannot be a choice and gets the issue
    // as well. The value is written with sorted keys so that equal objects give equal messages,
    // then capped, as it can be large.
    if (spec->choices) {
      const auto* text = std::get_if<std::string>(&value.storage());
      if (!text || !is_choice(*spec, *text))
        errors.push_back(
            issue("E_INVALID_CHOICE", path_of(name),
                  fmt::format("Invalid choice: {}. Must be one of {}",
                              capped_value(kelm::common::json_write_compact(
                                  value, {.sort_keys = true})),
                              choice_list(*spec->choices))));
    }
  }
}

// Brings a file reference to object form: " a.pdb " becomes {"path": "a.pdb"}. An object with at
// least one member is returned as it stands, without a look at its members. field_name only serves
// the messages.
std::expected<JsonValue, std::string> contract_normalize_io_spec(const JsonValue& value,
                                                                 std::string_view field_name) {
  if (const auto* s = std::get_if<std::string>(&value.storage())) {
    auto t = sylo::core::unicode_trim(*s);
    if (t.empty()) return std::unexpected(fmt::format("{} path cannot be empty", field_name));
    return JsonValue(JsonObject{{"path", JsonValue(t)}});
  }
  if (const auto* o = std::get_if<JsonObject>(&value.storage())) {
    if (o->empty()) return std::unexpected(fmt::format("{} spec cannot be empty", field_name));
    return value;
  }
  return std::unexpected(fmt::format("{} must be a path string or object", field_name));
}

namespace {

// One input pair (system/topology, trajectory/traj): the normalised
// reference, or nothing after adding its issue.
std::optional<JsonValue> input_reference(const JsonValue& payload, std::string_view main,
                                         std::string_view alias, std::vector<JsonValue>& errors) {
  // Presence is what counts, not content: giving both names is refused even when they agree,
  // because neither has precedence during validation.
  const JsonValue* a = payload.find(main);
  const JsonValue* b = payload.find(alias);
  if (a && b) {
    errors.push_back(issue("E_SCHEMA_VALIDATION", "root",
                           fmt::format("specify only one of `{}` or `{}`", main, alias)));
    return std::nullopt;
  }
  if (!a && !b) {
    errors.push_back(issue("E_SCHEMA_VALIDATION", "root",
                           fmt::format("one of `{}` or `{}` is required", main, alias)));
    return std::nullopt;
  }
  // Issues use the name the request actually has, so a blank "topology" is reported at "topology"
  // and not at "system".
  const std::string_view name = a ? main : alias;
  auto r = contract_normalize_io_spec(a ? *a : *b, name);
  if (!r) {
    errors.push_back(issue("E_SCHEMA_VALIDATION", std::string(name), std::move(r.error())));
    return std::nullopt;
  }
  return std::move(*r);
}

// Takes both forms of a reference, plain text or an object with a text "path", so it works before
// and after normalisation. Blank text gives nothing, just like an absent reference.
std::optional<std::string> reference_path(const JsonValue* v) {
  if (!v) return std::nullopt;
  const std::string* text = as_text(v);
  if (!text && v->is_object()) text = as_text(v->find("path"));
  if (!text) return std::nullopt;
  auto t = sylo::core::unicode_trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// The selection checks of a request: lints every text selection or mask
// parameter against one load of the structure file.
void contract_lint_request_selections(const JsonValue& request, std::vector<JsonValue>& errors,
                                      std::vector<std::string>& warnings);

namespace {

struct NonFinite {
  std::string path;
  double value;
};

// Must build paths in the same form as contract_check_analysis_params does, since
// contract_validate_request matches the two as text. A key "a/b" becomes "a~1b".
std::string member_path(const std::string& parent, std::string_view key) {
  return fmt::format("{}/{}", parent, kelm::common::json_pointer_escape(key));
}

// Takes the non-finite numbers out of v (members dropped, array items made
// null), noting where each stood by its JSON pointer: "" for v itself,
// else "/analyses/0/bins".
void take_non_finite(JsonValue& v, const std::string& path, std::vector<NonFinite>& found) {
  // Only objects and arrays are entered; a non-finite number passed as v itself is left in place,
  // so the caller has to test the top-level value.
  if (auto* o = std::get_if<JsonObject>(&v.storage())) {
    std::erase_if(*o, [&](auto& m) {
      const std::string at = member_path(path, m.first);
      if (const auto* d = std::get_if<double>(&m.second.storage()); d && !std::isfinite(*d)) {
        found.push_back({at, *d});
        return true;
      }
      take_non_finite(m.second, at, found);
      return false;
    });
  } else if (auto* a = std::get_if<JsonArray>(&v.storage())) {
    // An array item is replaced rather than removed so that the items after it keep their indexes:
    // [1, NaN, 3] becomes [1, null, 3], and an issue about the 3 still points at index 2.
    for (std::size_t k = 0; k < a->size(); ++k) {
      const std::string at = fmt::format("{}/{}", path, k);
      JsonValue& item = (*a)[k];
      if (const auto* d = std::get_if<double>(&item.storage()); d && !std::isfinite(*d)) {
        found.push_back({at, *d});
        item = JsonValue(nullptr);
      } else {
        take_non_finite(item, at, found);
      }
    }
  }
}

JsonValue validate_finite_request(const JsonValue& payload, bool strict, bool check_selections);

}  // namespace

// NaN, Infinity and -Infinity (read as tokens by the caller's parse) are
// issues at their paths; the rest of the request is checked without them,
// leaving out what their absence alone causes (an issue at the same path).
JsonValue contract_validate_request(const JsonValue& payload, bool strict, bool check_selections) {
  constexpr std::string_view key = "normalized_request";
  std::vector<NonFinite> found;
  // The numbers are taken out of a copy, because payload is const and is passed on untouched when
  // nothing is found.
  JsonValue rest = payload;
  if (const auto* d = std::get_if<double>(&payload.storage()); d && !std::isfinite(*d))
    found.push_back({"", *d});
  else
    take_non_finite(rest, "", found);
  if (found.empty()) return validate_finite_request(payload, strict, check_selections);
  std::vector<JsonValue> errors;
  for (const auto& f : found)
    errors.push_back(issue("E_FIELD_TYPE", f.path,
                           fmt::format("Expected a finite number, got {}",
                                       std::isnan(f.value) ? "NaN"
                                       : f.value > 0       ? "Infinity"
                                                           : "-Infinity")));
  std::vector<std::string> warnings;
  // An empty path arises only when the whole payload is a non-finite number; nothing is then left
  // to validate. Every other path starts with "/".
  if (!found.front().path.empty()) {
    const JsonValue report = validate_finite_request(rest, strict, check_selections);
    if (const auto* list = std::get_if<JsonArray>(&report.find("errors")->storage()))
      for (const auto& e : *list) {
        const std::string* at = as_text(e.find("path"));
        // If a required "cutoff" is NaN, its removal makes the inner check report it as missing at
        // the same path; that issue is dropped, as the non-finite one already explains it.
        // Likewise the type issue for an array item turned into null. An issue without a text path
        // cannot be matched and is kept.
        if (!at || std::ranges::none_of(found, [&](const auto& f) { return f.path == *at; }))
          errors.push_back(e);
      }
    if (const auto* list = std::get_if<JsonArray>(&report.find("warnings")->storage()))
      for (const auto& w : *list)
        if (const std::string* text = as_text(&w)) warnings.push_back(*text);
  }
  // errors holds at least one issue here, so no normalised request is given, whatever the inner
  // report contained.
  return contract_validation_report(std::move(errors), std::move(warnings), key, std::nullopt);
}

namespace {

// Expects a payload without non-finite numbers. The first two checks concern the overall shape and
// return at once with one issue; from there on issues are collected, so that a single call reports
// as many as possible.
JsonValue validate_finite_request(const JsonValue& payload, bool strict, bool check_selections) {
  constexpr std::string_view key = "normalized_request";
  if (!payload.is_object())
    return contract_schema_error_report(key, "root", "request payload must be an object");
  if (auto typed = contract_validate_typed(kRunRequest, payload); !typed) {
    std::vector<JsonValue> errors;
    errors.push_back(std::move(typed.error()));
    return contract_validation_report(std::move(errors), {}, key, std::nullopt);
  }
  std::vector<JsonValue> errors;
  std::vector<std::string> warnings;

  std::string version(kContractVersion);
  // A request without a version is taken as the current one. A different version is an issue, but
  // the checks go on.
  if (const std::string* v = as_text(payload.find("version"))) {
    version = *v;
    if (*v != kContractVersion)
      errors.push_back(issue(
          "E_SCHEMA_VALIDATION", "version",
          fmt::format("unsupported run config version: {}; expected {}", capped_value(*v),
                      kContractVersion)));
  }
  auto system = input_reference(payload, "system", "topology", errors);
  auto trajectory = input_reference(payload, "trajectory", "traj", errors);

  // Changes go into the copy n while payload is read in its original form, so the checks see what
  // the caller wrote and pointers into payload stay valid.
  JsonValue n = payload;
  auto& obj = std::get<JsonObject>(n.storage());
  json_set_member(obj, "version", JsonValue(version));
  // Only a usable reference is rewritten under its main name; after a fault the members stay as
  // given, and the issue already added keeps the request from being normalised.
  if (system) {
    json_set_member(obj, "system", std::move(*system));
    erase_member(obj, "topology");
  }
  if (trajectory) {
    json_set_member(obj, "trajectory", std::move(*trajectory));
    erase_member(obj, "traj");
  }

  const AnalysisCatalog& catalog = catalog_init_once();
  JsonArray analyses;
  // The result of find is used without a null test, so the typed check above must have refused any
  // request that lacks "analyses".
  if (const auto* list = std::get_if<JsonArray>(&payload.find("analyses")->storage())) {
    if (list->empty())
      errors.push_back(
          issue("E_SCHEMA_VALIDATION", "analyses", "analyses must contain at least one item"));
    for (std::size_t i = 0; i < list->size(); ++i) {
      // element is checked as written, while its copy e takes the catalog's spelling of the name
      // and goes into the rebuilt list.
      const JsonValue& element = (*list)[i];
      JsonValue e = element;
      const std::string base = fmt::format("/analyses/{}", i);
      const std::string* given = as_text(element.find("name"));
      auto trimmed = given ? sylo::core::unicode_trim(*given) : std::string_view();
      if (trimmed.empty()) {
        errors.push_back(
            issue("E_SCHEMA_VALIDATION", base + "/name", "analysis name cannot be empty"));
      } else if (auto entry = catalog_lookup_entry(trimmed); !entry) {
        // The lookup uses the trimmed name, so spaces around a known name are accepted; the
        // message shows the trimmed text, capped.
        errors.push_back(issue("E_SCHEMA_VALIDATION", base + "/name",
                               fmt::format("unknown analysis: {}", capped_value(trimmed))));
      } else {
        if (auto* eo = std::get_if<JsonObject>(&e.storage()))
          json_set_member(*eo, "name", JsonValue(entry->name));
        contract_check_analysis_params(element, *entry, base, strict,
                                       catalog.analysis_shared_fields, errors);
      }
      // Faulty analyses are kept too, so that positions in n match those in the request when the
      // selection lint reads it.
      analyses.push_back(std::move(e));
    }
  }
  json_set_member(obj, "analyses", JsonValue(std::move(analyses)));

  // Runs after system and trajectory have been rewritten in n, and even when there are issues
  // already. What it adds to errors also blocks normalisation below; warnings do not.
  if (check_selections) contract_lint_request_selections(n, errors, warnings);

  std::optional<JsonValue> normalized;
  // Normalisation happens only for a request without errors. Passing false keeps unknown members,
  // which validation without strict lets through.
  if (errors.empty()) normalized = contract_normalize_request(std::move(n), false);
  return contract_validation_report(std::move(errors), std::move(warnings), key,
                                    std::move(normalized));
}

}  // namespace

namespace {

// The top-level members that survive strip_unknown. A new request member has to be added here, or
// stripping will remove it.
constexpr std::string_view kRequestMembers[] = {
    "version", "run_id", "system",       "topology",   "trajectory", "traj",      "inputs",
    "device",  "stream", "chunk_frames", "output_dir", "checkpoint", "fail_fast", "analyses"};

// Renames the alias in place when the main name is absent; otherwise the alias is dropped and the
// main member wins. Unlike validation, this raises no issue when both are given.
void fold_alias(JsonObject& o, std::string_view main, std::string_view alias) {
  auto a = std::ranges::find_if(o, [&](const auto& m) { return m.first == alias; });
  if (a == o.end()) return;
  if (!has_member(o, main))
    a->first = main;
  else
    o.erase(a);
}

}  // namespace

JsonValue contract_normalize_request(JsonValue payload, bool strip_unknown) {
  auto* obj = std::get_if<JsonObject>(&payload.storage());
  // A payload that is not an object comes back unchanged; this function reports no faults, which
  // is the validator's part.
  if (!obj) return payload;
  fold_alias(*obj, "system", "topology");
  fold_alias(*obj, "trajectory", "traj");
  if (strip_unknown)
    std::erase_if(*obj, [](const auto& m) {
      return std::ranges::find(kRequestMembers, m.first) == std::end(kRequestMembers);
    });
  const AnalysisCatalog& catalog = catalog_init_once();
  const auto& shared = catalog.analysis_shared_fields;
  if (auto* list = contract_member(payload, "analyses"); list && list->is_array()) {
    for (auto& element : std::get<JsonArray>(list->storage())) {
      auto* eo = std::get_if<JsonObject>(&element.storage());
      // An element that is not an object, has no text name or names an unknown analysis is passed
      // over: without a catalog entry there is neither a list of known members nor a set of
      // defaults to apply.
      if (!eo) continue;
      const std::string* name = as_text(element.find("name"));
      if (!name) continue;
      auto entry = catalog_lookup_entry(*name);
      if (!entry) continue;
      // The lookup is finished before this write, since name points at text inside the element
      // being changed and should not be read after it.
      json_set_member(*eo, "name", JsonValue(entry->name));
      if (strip_unknown)
        std::erase_if(*eo, [&](const auto& m) {
          // Kept are the name, the shared fields and the members the catalog describes for this
          // analysis. The name must be listed separately, as it need not be a field of the entry.
          return m.first != "name" && std::ranges::find(shared, m.first) == shared.end() &&
                 !field_spec(*entry, m.first);
        });
      // A default fills only an absent member; one given as null counts as present and stays null.
      // Filling after the strip is harmless, because defaults come from the fields the strip
      // keeps.
      for (const auto& [pname, spec] : entry->fields)  // ascending name order
        if (spec.default_value && !has_member(*eo, pname))
          eo->emplace_back(pname, *spec.default_value);
    }
  }
  return kelm::common::json_sorted(payload);
}

// Builds a minimal request for one analysis; an unknown name gives nothing, which the caller must
// test for.
std::optional<JsonValue> contract_generate_template(std::string_view analysis_name,
                                                    bool fill_defaults) {
  auto entry = catalog_lookup_entry(analysis_name);
  if (!entry) return std::nullopt;
  JsonObject analysis{{"name", JsonValue(entry->name)}};
  for (const auto& name : entry->required_fields) {
    // A required name that the catalog does not describe is left out, since there is no type from
    // which to choose a placeholder.
    const CatalogFieldSpec* spec = field_spec(*entry, name);
    if (!spec) continue;
    // Only the number and boolean cases below use the catalog's default; text and array fields get
    // placeholders even if they have one.
    auto copy_default = [&](JsonValue fallback) {
      return spec->default_value ? *spec->default_value : fallback;
    };
    // The semantic type is tested before the plain type, so a required text field named "sel" with
    // the meaning "selection" gets "<sel_expression>" rather than "<sel>".
    JsonValue v;
    if (spec->semantic_type == "charges")
      v = JsonValue("topology");
    else if (spec->semantic_type == "selection" || spec->semantic_type == "mask")
      v = JsonValue(fmt::format("<{}_expression>", name));
    // An array holds as many placeholder numbers as it must hold (none
    // where it may be empty), rising by one where its items must rise.
    else if (spec->type == "array") {
      // With min_items 2, rising items and an exclusive minimum of 0, the array is [1, 2]; without
      // the rising rule it is [1, 1].
      JsonArray items;
      const double first = placeholder_number(*spec);
      for (std::uint64_t k = 0; k < spec->min_items.value_or(0); ++k) {
        const double x = first + (spec->increasing ? static_cast<double>(k) : 0.0);
        if (spec->item_type == "integer")
          items.emplace_back(static_cast<std::uint64_t>(x));
        else
          items.emplace_back(x);
      }
      v = JsonValue(std::move(items));
    }
    // A number with no default is the smallest whole number its bounds
    // admit from 0 up, so that the template validates.
    else if (spec->type == "float")
      v = copy_default(JsonValue(placeholder_number(*spec)));
    else if (spec->type == "integer")
      v = copy_default(JsonValue(static_cast<std::uint64_t>(placeholder_number(*spec))));
    else if (spec->type == "boolean")
      v = copy_default(JsonValue(false));
    else
      v = JsonValue(fmt::format("<{}>", name));
    json_set_member(analysis, name, std::move(v));
  }
  // Optional fields appear only when defaults are asked for, and then only those that have one, so
  // no placeholder has to be invented for a field the user may leave out.
  if (fill_defaults)
    for (const auto& name : entry->optional_fields)
      if (const CatalogFieldSpec* spec = field_spec(*entry, name); spec && spec->default_value)
        json_set_member(analysis, name, *spec->default_value);
  // The paths in angle brackets are for the user to replace; the references already have the
  // object form that normalisation produces.
  JsonObject doc{{"analyses", JsonValue(JsonArray{JsonValue(std::move(analysis))})},
                 {"system", JsonValue(JsonObject{{"path", JsonValue("<topology-path>")}})},
                 {"trajectory", JsonValue(JsonObject{{"path", JsonValue("<trajectory-path>")}})},
                 {"version", JsonValue(std::string(kContractVersion))}};
  return kelm::common::json_sorted(JsonValue(std::move(doc)));
}

// Used by the lint of a request (lint.cpp).
std::optional<std::string> contract_request_system_path(const JsonValue& request) {
  // "system" is tried first; if it is absent, blank or has no text path, "topology" is used, so a
  // request that has not been normalised works too.
  if (auto p = reference_path(request.find("system"))) return p;
  return reference_path(request.find("topology"));
}

}  // namespace sylo::contract
