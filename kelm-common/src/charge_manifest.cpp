// The charge-manifest document and charge arithmetic.

#include "kelm/common/charge_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include "kelm/common/json_record.hpp"
#include "sylo/core/file_read.hpp"

namespace kelm::common {

namespace {

constexpr std::string_view kCurrentId = "kelm-build.charge-manifest.v1";
// The order is part of the format: an entry's index is both its case number in read_field and its
// place in the list form of the manifest. Moving or inserting a name changes the meaning of
// existing lists and must be matched in read_field.
constexpr std::string_view kFields[] = {
    "schema_version",      "solute_path",     "topology_ref",      "source_topology_ref",
    "target_topology_ref", "forcefield_ref",  "charge_derivation", "net_charge_e",
    "atom_count",          "partial_charges", "atom_charges",      "head_charge_e",
    "repeat_charge_e",     "tail_charge_e",
};
constexpr std::size_t kFieldCount = std::size(kFields);

// A wrong-kind array or object points just before its bracket, a scalar at
// its last byte.
std::unexpected<JsonReadError> type_error(JsonTextReader& r, std::size_t at, const JsonValue& v,
                                          std::string_view expected) {
  std::string msg =
      fmt::format("invalid type: {}, expected {}", json_found_text(v), json_type_words(expected));
  if (v.is_array() || v.is_object()) return std::unexpected(r.error_after(at, std::move(msg)));
  return std::unexpected(r.error_consumed(std::move(msg)));
}

// A leaf value read whole, with the offset where it starts.
JsonReadResult<std::pair<JsonValue, std::size_t>> leaf(JsonTextReader& r) {
  r.peek();
  std::size_t at = r.offset();
  auto v = r.parse_value();
  if (!v) return std::unexpected(v.error());
  return std::make_pair(std::move(*v), at);
}

// Null gives an empty optional, the same result as a missing key. Other kinds are refused rather
// than converted, so a number is not taken as its text.
JsonReadResult<std::optional<std::string>> opt_string(JsonTextReader& r) {
  auto l = leaf(r);
  if (!l) return std::unexpected(l.error());
  auto& [v, at] = *l;
  if (v.is_null()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v.storage())) return std::move(*s);
  return type_error(r, at, v, "a string");
}

// Tries the three ways a JSON number is stored and returns nothing for other kinds, leaving the
// message to the caller. Large integers round to the nearest float: 16777217 becomes 16777216.
std::optional<float> as_f32(const JsonValue& v) {
  const auto& s = v.storage();
  if (auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<float>(*u);
  if (auto* i = std::get_if<JsonNegInt>(&s)) return static_cast<float>(i->value);
  if (auto* d = std::get_if<double>(&s)) return static_cast<float>(*d);
  return std::nullopt;
}

// With `required` set, null is not let through here; as_f32 finds no number in it and the call
// ends in a type error. A successful required read therefore holds a value, which read_charge_atom
// relies on when it dereferences twice.
JsonReadResult<std::optional<float>> opt_f32(JsonTextReader& r, bool required) {
  auto l = leaf(r);
  if (!l) return std::unexpected(l.error());
  auto& [v, at] = *l;
  if (v.is_null() && !required) return std::nullopt;
  if (auto f = as_f32(v)) return f;
  return type_error(r, at, v, "f32");
}

// Treats null as opt_f32 does. A negative integer is the right kind but out of range, so it gets
// an "invalid value" message, while a number stored as a double is a wrong type even when it is
// whole.
JsonReadResult<std::optional<std::uint64_t>> opt_usize(JsonTextReader& r, bool required) {
  auto l = leaf(r);
  if (!l) return std::unexpected(l.error());
  auto& [v, at] = *l;
  if (v.is_null() && !required) return std::nullopt;
  const auto& s = v.storage();
  if (auto* u = std::get_if<std::uint64_t>(&s)) return *u;
  if (auto* i = std::get_if<JsonNegInt>(&s))
    return std::unexpected(
        r.error_consumed(fmt::format("invalid value: integer `{}`, expected {}", i->value,
                                     kJsonWordsU64)));
  return type_error(r, at, v, "usize");
}

// Reads one atom in either of two forms: {"index": 3, "charge_e": -0.5} and [3, -0.5] give the
// same result. The object form takes its keys in either order and skips unknown ones; the list
// form needs exactly two elements in this order.
JsonReadResult<ChargeAtom> read_charge_atom(JsonTextReader& r) {
  auto c = r.peek();
  if (c == '{') {
    if (auto e = r.enter('{'); !e) return std::unexpected(e.error());
    std::optional<std::uint64_t> index;
    std::optional<float> charge;
    if (r.peek() == '}') {
      r.bump();
    } else {
      for (;;) {
        auto key = r.member_key();
        if (!key) return std::unexpected(key.error());
        if (*key == "index" || *key == "charge_e") {
          const bool is_index = *key == "index";
          // The optionals double as "seen" marks. That works because both values are read as
          // required, so a key that was read leaves its optional filled. The check comes before
          // the second value is read, and the error points at the end of the repeated key.
          if (is_index ? index.has_value() : charge.has_value())
            return std::unexpected(
                r.error_after(r.last_key_end(), fmt::format("duplicate field `{}`", *key)));
          if (is_index) {
            auto v = opt_usize(r, true);
            if (!v) return std::unexpected(v.error());
            index = *v;
          } else {
            auto v = opt_f32(r, true);
            if (!v) return std::unexpected(v.error());
            charge = *v;
          }
        } else if (auto s = r.skip_value(); !s) {
          return std::unexpected(s.error());
        }
        auto more = r.next_in('}', "EOF while parsing an object");
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    r.leave();
    // An empty object also arrives here and is reported as lacking `index`, since that field is
    // tested first.
    if (!index) return std::unexpected(r.error_consumed("missing field `index`"));
    if (!charge) return std::unexpected(r.error_consumed("missing field `charge_e`"));
    return ChargeAtom{*index, *charge};
  }
  if (c == '[') {
    if (auto e = r.enter('['); !e) return std::unexpected(e.error());
    ChargeAtom a;
    // `field` counts the elements read so far, so it is also the length to report when the list
    // closes early: [] gives "invalid length 0". A list that closes after its index, such as [3],
    // is caught below, where next_in finds no further element.
    for (int field = 0; field < 2; ++field) {
      if (r.peek() == ']') {
        r.bump();
        r.leave();
        return std::unexpected(r.error_consumed(
            fmt::format("invalid length {}, expected {}", field, json_array_words(2))));
      }
      if (field == 0) {
        auto v = opt_usize(r, true);
        if (!v) return std::unexpected(v.error());
        a.index = **v;
      } else {
        auto v = opt_f32(r, true);
        if (!v) return std::unexpected(v.error());
        a.charge_e = **v;
      }
      auto more = r.next_in(']', "EOF while parsing a list");
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (field == 0) {
          r.leave();
          return std::unexpected(
              r.error_consumed("invalid length 1, expected " + json_array_words(2)));
        }
        r.leave();
        return a;
      }
    }
    // Both fields are read and next_in still announced another element, as in [3, -0.5, 1].
    return std::unexpected(r.error_here("trailing characters"));
  }
  auto l = leaf(r);
  if (!l) return std::unexpected(l.error());
  return type_error(r, l->second, l->first, "struct ChargeAtom");
}

// Null and an empty list stay distinct: null gives no vector, [] gives an empty one.
// charge_manifest_to_json then leaves the member out or writes [], and charge_manifest_fields
// names atom_charges just for the second. The first bad atom ends the read.
JsonReadResult<std::optional<std::vector<ChargeAtom>>> read_atom_charges(JsonTextReader& r) {
  if (r.peek() != '[') {
    auto l = leaf(r);
    if (!l) return std::unexpected(l.error());
    if (l->first.is_null()) return std::nullopt;
    return type_error(r, l->second, l->first, "a sequence");
  }
  if (auto e = r.enter('['); !e) return std::unexpected(e.error());
  std::vector<ChargeAtom> out;
  auto c = r.peek();
  if (!c) return std::unexpected(r.error_here("EOF while parsing a list"));
  if (*c == ']') {
    r.bump();
  } else {
    for (;;) {
      auto a = read_charge_atom(r);
      if (!a) return std::unexpected(a.error());
      out.push_back(*a);
      auto more = r.next_in(']', "EOF while parsing a list");
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
  }
  r.leave();
  return out;
}

// Reads the next value into the member that kFields lists at index `field`. Both forms of the
// manifest come through here, so a field follows the same rules in each. Callers pass an index
// below kFieldCount; a repeated call for one field would overwrite it, so the object form checks
// for duplicates first.
JsonReadResult<void> read_field(JsonTextReader& r, ChargeManifest& m, std::size_t field) {
  auto str = [&](std::optional<std::string>& dst) -> JsonReadResult<void> {
    auto v = opt_string(r);
    if (!v) return std::unexpected(v.error());
    dst = std::move(*v);
    return {};
  };
  auto f32 = [&](std::optional<float>& dst) -> JsonReadResult<void> {
    auto v = opt_f32(r, false);
    if (!v) return std::unexpected(v.error());
    dst = *v;
    return {};
  };
  switch (field) {
    // Unlike the other texts, the version is not optional, so null is a type error here.
    case 0: {
      r.peek();
      std::size_t at = r.offset();
      auto v = r.parse_value();
      if (!v) return std::unexpected(v.error());
      auto* s = std::get_if<std::string>(&v->storage());
      if (!s) return type_error(r, at, *v, "a string");
      m.schema_version = std::move(*s);
      return {};
    }
    case 1:
      return str(m.solute_path);
    case 2:
      return str(m.topology_ref);
    case 3:
      return str(m.source_topology_ref);
    case 4:
      return str(m.target_topology_ref);
    case 5:
      return str(m.forcefield_ref);
    case 6:
      return str(m.charge_derivation);
    case 7:
      return f32(m.net_charge_e);
    case 8: {
      auto v = opt_usize(r, false);
      if (!v) return std::unexpected(v.error());
      m.atom_count = *v;
      return {};
    }
    // Kept as parsed JSON, whatever its shape; no element is checked here. Null counts as absent.
    case 9: {
      auto v = r.parse_value();
      if (!v) return std::unexpected(v.error());
      if (v->is_null())
        m.partial_charges.reset();
      else
        m.partial_charges = std::move(*v);
      return {};
    }
    case 10: {
      auto v = read_atom_charges(r);
      if (!v) return std::unexpected(v.error());
      m.atom_charges = std::move(*v);
      return {};
    }
    case 11:
      return f32(m.head_charge_e);
    case 12:
      return f32(m.repeat_charge_e);
    // Stands for index 13, tail_charge_e. A field appended to kFields needs a case of its own, or
    // its value would land in this member.
    default:
      return f32(m.tail_charge_e);
  }
}

}  // namespace

std::string default_charge_manifest_schema_version() { return std::string(kCurrentId); }

// Parses the manifest from an object, or from a list of values in kFields order. No field is
// required: what the text leaves out keeps the value that `m` started with. The version text is
// stored but not judged; read_charge_manifest_file does that with charge_manifest_check_version.
std::expected<ChargeManifest, JsonReadError> charge_manifest_from_json(std::string_view text) {
  JsonTextReader r(text);
  ChargeManifest m;
  auto c = r.peek();
  if (c == '{') {
    if (auto e = r.enter('{'); !e) return std::unexpected(e.error());
    bool seen[kFieldCount] = {};
    auto n = r.peek();
    if (!n) return std::unexpected(r.error_here("EOF while parsing an object"));
    if (*n == '}') {
      r.bump();
    } else {
      for (;;) {
        auto key = r.member_key();
        if (!key) return std::unexpected(key.error());
        std::size_t f = kFieldCount;
        for (std::size_t i = 0; i < kFieldCount; ++i)
          if (kFields[i] == *key) f = i;
        // Both spellings share one `seen` entry, so a text with "version" and "schema_version" is
        // refused as a duplicate, and the message names `schema_version` whichever came second.
        if (*key == "version") f = 0;  // older name of schema_version
        if (f == kFieldCount) {
          if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
        } else {
          if (seen[f])
            return std::unexpected(
                r.error_after(r.last_key_end(), fmt::format("duplicate field `{}`", kFields[f])));
          seen[f] = true;
          if (auto v = read_field(r, m, f); !v) return std::unexpected(v.error());
        }
        auto more = r.next_in('}', "EOF while parsing an object");
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    r.leave();
  } else if (c == '[') {
    if (auto e = r.enter('['); !e) return std::unexpected(e.error());
    std::size_t f = 0;
    auto n = r.peek();
    if (!n) return std::unexpected(r.error_here("EOF while parsing a list"));
    bool closed = false;
    if (*n == ']') {
      r.bump();
      closed = true;
    }
    while (!closed) {
      // Tested before reading, so a fifteenth element is refused without calling read_field with
      // an index past the table. A list of exactly 14 has already closed and does not get here.
      if (f == kFieldCount) return std::unexpected(r.error_here("trailing characters"));
      if (auto v = read_field(r, m, f); !v) return std::unexpected(v.error());
      ++f;
      auto more = r.next_in(']', "EOF while parsing a list");
      if (!more) return std::unexpected(more.error());
      closed = !*more;
    }
    r.leave();
    // Every field has a default, so any leading part of the list reads.
  } else {
    auto l = leaf(r);
    if (!l) return std::unexpected(l.error());
    return type_error(r, l->second, l->first, "struct ChargeManifest");
  }
  // Parsing a complete value is not enough: anything but white space after it makes the whole read
  // fail.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return m;
}

// Compares whole identifiers, so another version number or a difference in letter case is refused.
// Two identifiers are accepted, the current one and one with the kelm-pack prefix.
std::expected<void, std::string> charge_manifest_check_version(const ChargeManifest& m) {
  if (m.schema_version == kCurrentId || m.schema_version == "kelm-pack.charge-manifest.v1")
    return {};
  return std::unexpected(fmt::format("unsupported charge manifest version '{}'", m.schema_version));
}

// Reads, parses and then checks the version, stopping at the first failure. Read and parse errors
// are wrapped with the path; the version message is passed on as it is, without the path.
std::expected<ChargeManifest, std::string> read_charge_manifest_file(const std::string& path) {
  auto read = sylo::core::read_regular_file(path);
  if (!read)
    return std::unexpected(
        fmt::format("failed to read charge manifest '{}': {}", path, read.error().reason()));
  const std::string text = std::move(*read);
  auto m = charge_manifest_from_json(text);
  if (!m)
    return std::unexpected(
        fmt::format("failed to parse charge manifest '{}': {}", path, m.error().to_string()));
  if (auto v = charge_manifest_check_version(*m); !v) return std::unexpected(v.error());
  return std::move(*m);
}

namespace {
// The double whose shortest text is the float's shortest text, so that
// 0.1f is written as 0.1.
JsonValue f32_value(float v) {
  // Infinities and NaN skip the trip through text and are widened directly. For finite values a
  // plain cast would expose the float's rounding: 0.1f widens to about 0.10000000149.
  if (!std::isfinite(v)) return JsonValue(static_cast<double>(v));
  return JsonValue(std::strtod(format_f32_shortest(v).c_str(), nullptr));
}
}  // namespace

// Writes the object form in kFields order and omits absent fields instead of writing null. The
// version goes out under "schema_version" even if it was read from "version".
JsonValue charge_manifest_to_json(const ChargeManifest& m) {
  JsonObject o;
  auto str = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) o.emplace_back(std::string(k), JsonValue(*v));
  };
  auto num = [&](std::string_view k, const std::optional<float>& v) {
    if (v) o.emplace_back(std::string(k), f32_value(*v));
  };
  o.emplace_back("schema_version", JsonValue(m.schema_version));
  str("solute_path", m.solute_path);
  str("topology_ref", m.topology_ref);
  str("source_topology_ref", m.source_topology_ref);
  str("target_topology_ref", m.target_topology_ref);
  str("forcefield_ref", m.forcefield_ref);
  str("charge_derivation", m.charge_derivation);
  num("net_charge_e", m.net_charge_e);
  if (m.atom_count) o.emplace_back("atom_count", JsonValue(*m.atom_count));
  if (m.partial_charges) o.emplace_back("partial_charges", *m.partial_charges);
  if (m.atom_charges) {
    JsonArray arr;
    for (const auto& a : *m.atom_charges)
      arr.emplace_back(
          JsonObject{{"index", JsonValue(a.index)}, {"charge_e", f32_value(a.charge_e)}});
    o.emplace_back("atom_charges", JsonValue(std::move(arr)));
  }
  num("head_charge_e", m.head_charge_e);
  num("repeat_charge_e", m.repeat_charge_e);
  num("tail_charge_e", m.tail_charge_e);
  return JsonValue(std::move(o));
}

// An absent net charge gives no result, which differs from a stated charge of 0.
std::optional<NetChargeSource> charge_manifest_net_charge(const ChargeManifest& m) {
  if (!m.net_charge_e) return std::nullopt;
  return NetChargeSource{"charge_manifest.net_charge_e", *m.net_charge_e};
}

// Lists which kinds of charge data are present, not whether they are usable: an empty atom_charges
// list still counts, and one of the head, repeat and tail charges is enough for "repeat_scalars".
std::vector<std::string> charge_manifest_fields(const ChargeManifest& m) {
  std::vector<std::string> out;
  if (m.net_charge_e) out.emplace_back("net_charge_e");
  if (m.atom_charges) out.emplace_back("atom_charges");
  if (m.head_charge_e || m.repeat_charge_e || m.tail_charge_e) out.emplace_back("repeat_scalars");
  return out;
}

float sum_charges(std::span<const float> charges) {
  // Negative zero is the neutral start for float addition: -0.0f + q keeps the sign of q even when
  // q is -0.0f, whereas starting from +0.0f would turn that into +0.0f. An empty span therefore
  // sums to -0.0f.
  float sum = -0.0f;
  for (float q : charges) sum += q;
  return sum;
}

// Non-finite charges or a negative tolerance give false rather than an error. The bound is
// inclusive, so 0.25 and 0.25 match a net charge of 0.5 at tolerance 0. A NaN tolerance passes the
// first test but fails the final comparison, so it also gives false.
bool charges_match_net_charge(float net_charge, std::span<const float> charges, float tolerance) {
  if (!std::isfinite(net_charge) || tolerance < 0.0f) return false;
  for (float q : charges)
    if (!std::isfinite(q)) return false;
  return tolerance >= std::fabs(sum_charges(charges) - net_charge);
}

// Gives each atom the same share: -1 over 4 atoms is four times -0.25. The share is rounded to a
// float and no atom takes up the remainder, so the sum can differ slightly from net_charge. A
// count of 0 is refused before the division.
std::optional<std::vector<float>> distribute_net_charge(float net_charge, std::uint64_t count) {
  if (count == 0 || !std::isfinite(net_charge)) return std::nullopt;
  const float each = net_charge / static_cast<float>(count);
  return std::vector<float>(static_cast<std::size_t>(count), each);
}

std::optional<float> total_molecule_charge(std::span<const ComponentCharge> components) {
  float total = 0.0f;
  for (const auto& c : components) {
    if (!c.charge_per_copy) return std::nullopt;
    total += static_cast<float>(c.copies) * *c.charge_per_copy;
  }
  return total;
}

}  // namespace kelm::common
