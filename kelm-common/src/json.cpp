#include "kelm/common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kelm::common {

const JsonValue* JsonValue::find(std::string_view key) const {
  if (auto* o = std::get_if<JsonObject>(&v_))
    for (const auto& [k, val] : *o)
      if (k == key) return &val;
  return nullptr;
}

namespace {
std::string finish_float(std::string s) {
  // fmt gives the shortest round-trip digits; make sure a float always reads
  // as a float and drop the exponent's '+' sign.
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    if (e + 1 < s.size() && s[e + 1] == '+') s.erase(e + 1, 1);
    return s;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string format_f64_shortest(double v) { return finish_float(fmt::format("{}", v)); }
std::string format_f32_shortest(float v) { return finish_float(fmt::format("{}", v)); }

namespace {

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write_value(std::string& out, const JsonValue& v, const JsonWriteOptions& opts, int depth);

// With an indent, each member or element on its own line; empty containers
// stay "[]" and "{}".
void newline(std::string& out, const JsonWriteOptions& opts, int depth) {
  if (opts.indent <= 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(opts.indent * depth), ' ');
}

void write_object(std::string& out, const JsonObject& o, const JsonWriteOptions& opts, int depth) {
  out += '{';
  if (o.empty()) {
    out += '}';
    return;
  }
  std::vector<const JsonMember*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  if (opts.sort_keys)
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->first < b->first; });
  bool first = true;
  for (const JsonMember* m : members) {
    if (!first) out += ',';
    first = false;
    newline(out, opts, depth + 1);
    write_string(out, m->first);
    out += opts.indent > 0 ? ": " : ":";
    write_value(out, m->second, opts, depth + 1);
  }
  newline(out, opts, depth);
  out += '}';
}

void write_value(std::string& out, const JsonValue& v, const JsonWriteOptions& opts, int depth) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, JsonNull>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, JsonNegInt>) {
          fmt::format_to(std::back_inserter(out), "{}", x.value);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x))
            out += format_f64_shortest(x);
          else
            out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            newline(out, opts, depth + 1);
            write_value(out, x[i], opts, depth + 1);
          }
          if (!x.empty()) newline(out, opts, depth);
          out += ']';
        } else {
          write_object(out, x, opts, depth);
        }
      },
      v.storage());
}

void write_pretty(std::string& out, const JsonValue& v, const JsonWriteOptions& opts, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(2 * d), ' '); };
  if (const auto* a = std::get_if<JsonArray>(&v.storage())) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ",\n";
      indent(depth + 1);
      write_pretty(out, (*a)[i], opts, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
    return;
  }
  if (const auto* o = std::get_if<JsonObject>(&v.storage())) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    std::vector<const JsonMember*> members;
    for (const auto& m : *o) members.push_back(&m);
    if (opts.sort_keys)
      std::stable_sort(members.begin(), members.end(),
                       [](const JsonMember* a, const JsonMember* b) { return a->first < b->first; });
    out += "{\n";
    bool first = true;
    for (const JsonMember* m : members) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      write_string(out, m->first);
      out += ": ";
      write_pretty(out, m->second, opts, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
    return;
  }
  write_value(out, v, opts, depth);
}

}  // namespace

std::string json_write_pretty(const JsonValue& v, JsonWriteOptions opts) {
  std::string out;
  write_pretty(out, v, opts, 0);
  return out;
}

std::string json_write_compact(const JsonValue& v, JsonWriteOptions opts) {
  std::string out;
  out.reserve(128);
  write_value(out, v, opts, 0);
  return out;
}

}  // namespace kelm::common
