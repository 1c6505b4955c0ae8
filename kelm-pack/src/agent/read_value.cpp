// Reading the agent's request records from a parsed JSON value. Failures carry
// the path of the innermost failing step; inside a buffered value (the body of
// a component source, the neutralisation setting) no deeper step is recorded.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/pack/agent.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

namespace {

using R = std::expected<JsonValue, std::string>;

// Checks a parsed JSON value against a JsonType description and builds a new value from it, with
// defaults filled in, unknown record keys dropped and numbers range-checked. ValueReader walks
// type and value together: type() picks a reader by kind, and containers recurse through below(),
// which keeps the current path. Errors travel up as plain text, while the place of the first
// recorded failure stays in the reader, so one reader serves one read. The free functions at the
// end choose the root type, start a reader and shape its failure for their callers.
std::unexpected<std::string> type_error(const JsonValue& found, std::string_view expected) {
  return std::unexpected(
      fmt::format("invalid type: {}, expected {}", json_found_text(found),
                  kelm::common::json_type_words(expected)));
}


// Helpers such as type_error and the number readers return a message without recording a place;
// the nearest enclosing below(), or read() at the root, records it for them. Code that fails
// through fail_here() records at once. Nothing resets the recorded state, so use a new reader for
// each value.
class ValueReader {
 public:
  // Reads `v` as `t`; on failure `path()` is where it happened.
  R read(const JsonType& t, const JsonValue& v) {
    auto r = type(t, v);
    // Catches a failure at the root itself, where no below() ran. The recorded path is then empty.
    if (!r && !recorded_) record();
    return r;
  }
  const JsonPath& path() const { return failed_; }

 private:
  // The first call wins. A failure passes through every enclosing below() on its way out, and
  // without this guard each one would overwrite the deep path with a shorter one.
  void record() {
    if (!recorded_) {
      failed_ = path_;
      recorded_ = true;
    }
  }
  // Records the current path, which is that of the container being read. A missing or duplicate
  // field is therefore reported at its record, with the field named in the message alone.
  template <typename T>
  R fail_here(T&& msg) {
    record();
    return std::unexpected(std::string(std::forward<T>(msg)));
  }
  // Runs `f` one step below the current place (no step inside buffered values).
  template <typename F>
  R below(JsonPathSegment seg, F&& f) {
    // While buffered, no segment is pushed, so a failure deep in a component's source is still
    // placed at the source.
    if (buffered_) return f();
    path_.push_back(std::move(seg));
    R r = f();
    // Must come before the pop, or the failing step itself would be lost from the path.
    if (!r) record();
    path_.pop_back();
    return r;
  }

  // Takes integers only: a double such as 1.0 is a type error, even though it is whole. A negative
  // integer gets an "invalid value" message instead, since its type is right and its range is not.
  // For u8, 255 passes and 256 is refused.
  R unsigned_value(const JsonValue& v, std::string_view type, std::uint64_t max) {
    const std::string_view name = kelm::common::json_type_words(type);
    const auto& s = v.storage();
    if (const auto* u = std::get_if<std::uint64_t>(&s)) {
      if (*u > max)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *u, name));
      return JsonValue(*u);
    }
    if (const auto* i = std::get_if<JsonNegInt>(&s))
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected {}", i->value, name));
    return type_error(v, name);
  }

  // Each storage form needs one bound: an unsigned value can only exceed `hi`, a negative one can
  // only fall below `lo`. For i32, 2147483648 fails the first check and -2147483649 the second.
  R signed_value(const JsonValue& v, std::string_view type, std::int64_t lo, std::int64_t hi) {
    const std::string_view name = kelm::common::json_type_words(type);
    const auto& s = v.storage();
    if (const auto* u = std::get_if<std::uint64_t>(&s)) {
      // `hi` must not be negative, since the cast would turn it into a huge limit. Passing this
      // check also makes the cast to int64 below lossless.
      if (*u > static_cast<std::uint64_t>(hi))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *u, name));
      return JsonValue(static_cast<std::int64_t>(*u));
    }
    if (const auto* i = std::get_if<JsonNegInt>(&s)) {
      if (i->value < lo)
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", i->value, name));
      return JsonValue(i->value);
    }
    return type_error(v, name);
  }

  // Integers are accepted as well as doubles, and the result is a double in either case. Integers
  // beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
  R float_value(const JsonValue& v, bool single) {
    const auto& s = v.storage();
    double d;
    if (const auto* x = std::get_if<double>(&s))
      d = *x;
    else if (const auto* u = std::get_if<std::uint64_t>(&s))
      d = static_cast<double>(*u);
    else if (const auto* i = std::get_if<JsonNegInt>(&s))
      d = static_cast<double>(i->value);
    else
      return type_error(v, single ? "f32" : "f64");
    // Going through float keeps f32 precision in the stored double, so 0.1 becomes about
    // 0.10000000149. Later code then sees the value an f32 field can hold, not the digits in the
    // input.
    if (single) d = static_cast<double>(static_cast<float>(d));
    return JsonValue(d);
  }

  // Dispatches on the kind and returns a fresh value or a bare message. Null gets no special
  // treatment here; field() deals with it beforehand for optional members.
  R type(const JsonType& t, const JsonValue& v) {
    switch (t.kind) {
      case JsonKind::String:
        if (!v.is_string()) return type_error(v, "a string");
        return v;
      case JsonKind::Bool:
        if (!std::holds_alternative<bool>(v.storage())) return type_error(v, "a boolean");
        return v;
      case JsonKind::Usize:
        // Uses the full 64-bit range whatever the width of size_t on the platform.
        return unsigned_value(v, "usize", UINT64_MAX);
      case JsonKind::U64:
        return unsigned_value(v, "u64", UINT64_MAX);
      case JsonKind::U32:
        return unsigned_value(v, "u32", UINT32_MAX);
      case JsonKind::U8:
        return unsigned_value(v, "u8", UINT8_MAX);
      case JsonKind::I32:
        return signed_value(v, "i32", INT32_MIN, INT32_MAX);
      case JsonKind::I64:
        return signed_value(v, "i64", INT64_MIN, INT64_MAX);
      case JsonKind::F32:
        return float_value(v, true);
      case JsonKind::F64:
        return float_value(v, false);
      case JsonKind::Any:
        // Passed through unchecked, so users of such a field must check its shape themselves.
        return v;
      case JsonKind::List: {
        const auto* a = std::get_if<JsonArray>(&v.storage());
        if (!a) return type_error(v, "a sequence");
        JsonArray out;
        for (std::size_t i = 0; i < a->size(); ++i) {
          // Stops at the first bad element; the index becomes the path step.
          auto e = below(i, [&] { return type(*t.item, (*a)[i]); });
          if (!e) return e;
          out.push_back(std::move(*e));
        }
        return JsonValue(std::move(out));
      }
      case JsonKind::Map: {
        const auto* o = std::get_if<JsonObject>(&v.storage());
        if (!o) return type_error(v, "a map");
        JsonObject out;
        for (const auto& [k, e] : *o) {
          // Keys are data here, not field names, so each is kept and only its value is checked
          // against the item type.
          auto r = below(k, [&] { return type(*t.item, e); });
          if (!r) return r;
          out.emplace_back(k, std::move(*r));
        }
        return JsonValue(std::move(out));
      }
      case JsonKind::Record:
        return record(*t.record, v);
      case JsonKind::Union:
        return untagged(*t.union_type, v);
      case JsonKind::Tagged:
        return tagged(*t.tagged, v);
      default:
        return std::unexpected(std::string("unsupported field kind"));
    }
  }

  // The version field's second name.
  static std::optional<std::size_t> alias_of(const JsonRecordSpec& spec, std::string_view key) {
    // Matched by the address of the spec, so a copy of kBuildRequest would not get the alias. The
    // 0 is the position of `schema_version` in its field table, which must stay first.
    if (&spec == &kBuildRequest && key == "version") return 0;
    return std::nullopt;
  }

  // Null counts as absent only for optional fields. A defaulted field given as null goes on to
  // type(): `"count": null` is a type error and does not become 1.
  R field(const JsonFieldSpec& f, const JsonValue& v) {
    if (f.presence == JsonPresence::Optional && v.is_null()) return JsonValue(nullptr);
    return type(*f.type, v);
  }

  // Turns the collected slots into an object in field-table order, whatever the input order was.
  // An empty slot means the member was not given: required fields fail, defaulted ones get their
  // default, and optional ones are left out. It runs after the given members were read, so a bad
  // member is reported before a missing one.
  R finish(const JsonRecordSpec& spec, std::vector<std::optional<JsonValue>>& values,
           bool array_form, std::size_t given) {
    JsonObject out;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const auto& f = spec.fields[i];
      if (!values[i]) {
        if (f.presence == JsonPresence::Required) {
          // The number is the index of the first absent required field, not the array's size. An
          // empty array for a build request reports 5, because the five fields before
          // `environment` may be absent.
          if (array_form)
            return fail_here(fmt::format("invalid length {}, expected {}", i,
                                         json_array_words(spec.fields.size())));
          return fail_here(fmt::format("missing field `{}`", f.key));
        }
        // The default goes in as it is, without a pass through type(), so it must already be a
        // complete value.
        if (f.presence == JsonPresence::Defaulted)
          out.emplace_back(std::string(f.key), f.default_value());
        continue;
      }
      // An explicit null filled the slot so that a repeated key could be noticed; it is dropped
      // here, which makes null and absent look the same in the result.
      if (values[i]->is_null() && f.presence == JsonPresence::Optional) continue;
      out.emplace_back(std::string(f.key), std::move(*values[i]));
    }
    (void)given;
    return JsonValue(std::move(out));
  }

  // Accepts an object, matched by key, or an array, matched by position in the field table. Both
  // fill the same slots, and finish() completes them.
  R record(const JsonRecordSpec& spec, const JsonValue& v) {
    const std::size_t n = spec.fields.size();
    std::vector<std::optional<JsonValue>> values(n);
    if (const auto* o = std::get_if<JsonObject>(&v.storage())) {
      for (const auto& [key, member] : *o) {
        std::optional<std::size_t> idx = alias_of(spec, key);
        for (std::size_t i = 0; !idx && i < n; ++i)
          if (spec.fields[i].key == key) idx = i;
        // Unknown keys are skipped whatever key policy the spec names.
        if (!idx) continue;
        // Slots are shared by a field and its alias, so giving both `version` and `schema_version`
        // is a duplicate too. The check comes before the second value is read.
        if (values[*idx])
          return fail_here(fmt::format("duplicate field `{}`", spec.fields[*idx].key));
        // Uses the key as written, so a bad aliased version is placed at `version`;
        // pack_request_read_issue relies on this.
        auto r = below(key, [&] { return field(spec.fields[*idx], member); });
        if (!r) return r;
        values[*idx] = std::move(*r);
      }
      return finish(spec, values, false, 0);
    }
    if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
      for (std::size_t i = 0; i < a->size() && i < n; ++i) {
        auto r = below(i, [&] { return field(spec.fields[i], (*a)[i]); });
        if (!r) return r;
        values[i] = std::move(*r);
      }
      // Checked after the first n elements were read, so a bad early element is reported instead
      // of the excess length.
      if (a->size() > n) {
        if (buffered_)
          return fail_here(
              fmt::format("invalid length {}, expected {}", a->size(), json_array_words(n)));
        return fail_here(
            fmt::format("invalid length {}, expected fewer elements in array", a->size()));
      }
      return finish(spec, values, true, a->size());
    }
    record_type_fail_ = true;
    return fail_here(
        fmt::format("invalid type: {}, expected an object", json_found_text(v)));
  }

  // A boolean or the config record, tried in order on the buffered value.
  R untagged(const JsonUnionSpec& spec, const JsonValue& v) {
    // Each alternative gets its own reader, so a failed attempt leaves no recorded path in this
    // one. The attempts' messages are dropped, and if none fits, a single refusal for the whole
    // union is given at the current place.
    for (const JsonType* alt : spec.alternatives) {
      ValueReader inner;
      inner.buffered_ = true;
      auto r = inner.type(*alt, v);
      if (!r) continue;
      if (alt->kind == JsonKind::Record) {
        // Every member present, so the value writes back whole.
        JsonObject full;
        // finish() leaves absent optional members out; they are put back as null here. For the
        // neutralisation setting, {} becomes `enabled` true and `with` null.
        for (const auto& f : alt->record->fields) {
          const JsonValue* m = r->find(f.key);
          full.emplace_back(std::string(f.key), m ? *m : JsonValue(nullptr));
        }
        return JsonValue(std::move(full));
      }
      return r;
    }
    return fail_here(json_union_refusal(spec));
  }

  // Sets `variant` on success only. Its errors record no place, so callers run it inside below()
  // to have them placed at the tag.
  R tag_name(const JsonTaggedSpec& spec, const JsonValue& tag, std::size_t& variant) {
    const auto* s = std::get_if<std::string>(&tag.storage());
    if (!s) return type_error(tag, "the name of a variant");
    for (std::size_t i = 0; i < spec.variants.size(); ++i)
      if (spec.variants[i].name == *s) {
        variant = i;
        return tag;
      }
    std::vector<std::string_view> names;
    for (const auto& var : spec.variants) names.push_back(var.name);
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected {}",
                    sylo::core::capped_value(*s), json_name_list(names)));
  }

  // The variant's single field from the buffered rest of the source.
  R variant_body(const JsonTaggedSpec& spec, std::size_t variant, const JsonValue* members,
                 const JsonArray* elements_after_tag) {
    const auto& var = spec.variants[variant];
    const auto& f = var.body->fields[0];
    const JsonValue* value = nullptr;
    if (members) {
      value = members->find(f.key);
      if (!value) return fail_here(fmt::format("missing field `{}`", f.key));
    } else {
      if (elements_after_tag->empty())
        return fail_here(
            fmt::format("invalid length 0, expected {}", json_array_words(1)));
      if (elements_after_tag->size() > 1)
        return fail_here(fmt::format("invalid length {}, expected {}",
                                     elements_after_tag->size(), json_array_words(1)));
      value = &elements_after_tag->front();
    }
    // The old state must be restored, as the same reader goes on to later components. Left on, a
    // bad count in the second component would be placed at `components`, without its index or
    // field.
    const bool was = buffered_;
    buffered_ = true;
    auto r = type(*f.type, *value);
    buffered_ = was;
    // Records the source's place if the failure came from a helper that records nothing; otherwise
    // the earlier record stands.
    if (!r) return fail_here(r.error());
    return JsonValue(JsonObject{{std::string(spec.tag_key), JsonValue(std::string(var.name))},
                                {std::string(f.key), std::move(*r)}});
  }

  // The tag is checked before the body, wherever it stands in the object, so a wrong tag hides
  // errors in the rest. The array form needs the tag first and then one body element: a lone tag
  // fails with length 0, since the tag is not counted.
  R tagged(const JsonTaggedSpec& spec, const JsonValue& v) {
    std::size_t variant = 0;
    if (const auto* o = std::get_if<JsonObject>(&v.storage())) {
      const JsonValue* tag = nullptr;
      JsonObject rest;
      for (const auto& [k, m] : *o) {
        if (k == spec.tag_key)
          tag = &m;
        else
          rest.emplace_back(k, m);
      }
      if (!tag) return fail_here(fmt::format("missing field `{}`", spec.tag_key));
      auto t = below(std::string(spec.tag_key), [&] { return tag_name(spec, *tag, variant); });
      if (!t) return t;
      JsonValue members(std::move(rest));
      return variant_body(spec, variant, &members, nullptr);
    }
    if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
      if (a->empty()) return fail_here(fmt::format("missing field `{}`", spec.tag_key));
      auto t = below(std::size_t{0}, [&] { return tag_name(spec, a->front(), variant); });
      if (!t) return t;
      JsonArray rest(a->begin() + 1, a->end());
      return variant_body(spec, variant, nullptr, &rest);
    }
    return fail_here(fmt::format("invalid type: {}, expected an object", json_found_text(v)));
  }

  JsonPath path_;
  JsonPath failed_;
  bool recorded_ = false;
  bool buffered_ = false;
  bool record_type_fail_ = false;
};

}  // namespace

std::expected<JsonValue, RequestReadError> pack_read_value(const JsonType& type,
                                                           const JsonValue& value) {
  ValueReader reader;
  // Members are read in stored order and reading stops at the first failure, so this order decides
  // which of several errors is reported.
  const JsonValue sorted = json_sorted(value);
  auto r = reader.read(type, sorted);
  if (!r) return std::unexpected(RequestReadError{r.error(), reader.path()});
  return std::move(*r);
}

std::expected<JsonValue, RequestReadError> pack_read_request_from_value(const JsonValue& value) {
  return pack_read_value(json_record_type(kBuildRequest), value);
}

// Keeps the message and drops the path.
std::expected<JsonValue, std::string> pack_de_neutralize_request(const JsonValue& value) {
  auto r = pack_read_value(json_union_type(kNeutralizeRequest), value);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

// Malformed text and a well-formed value of the wrong shape both come back as a plain message.
std::expected<JsonValue, std::string> pack_de_neutralize_request(std::string_view text) {
  auto v = json_parse(text);
  if (!v) return std::unexpected(v.error().to_string());
  return pack_de_neutralize_request(*v);
}

ErrorDetail pack_request_read_issue(const RequestReadError& e) {
  const std::string where = json_error_path_display(e.path);
  // Compares the whole path, so a nested field of the same name does not count. Both spellings are
  // needed because the path holds the key the input used. A missing version takes the default and
  // never gets here.
  const bool version = where == "schema_version" || where == "version";
  return agent_error_detail(version ? "E_CONFIG_VERSION" : "E_CONFIG_VALIDATION", where, e.message);
}

}  // namespace kelm::pack::agent
