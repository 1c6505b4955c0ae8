/*
 * Looks up values inside a JSON tree by key or pointer, formats numbers, and writes trees back to
 * text. The compact writer chooses by the stored type and adds line breaks when opts.indent is
 * positive; the pretty writer lays out containers itself at two spaces per level and hands scalars
 * to the compact one. Both append to a single string passed down the recursion. The number
 * formatters can also be called on their own.
 */
#include "kelm/common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kelm::common {

// Scans in stored order, so the first of several equal keys wins. A value that is not an object
// gives null, just like a missing key. The result points into this value's own storage.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (auto* o = std::get_if<JsonObject>(&v_))
    for (const auto& [k, val] : *o)
      if (k == key) return &val;
  return nullptr;
}

// Walks down one token at a time. The empty pointer names the root; any other must start with '/'.
// For "/a~1b/0" the tokens are "a/b" and "0". A trailing '/' yields a last, empty token, which can
// match an empty key but no array index.
const JsonValue* json_pointer_get(const JsonValue& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const JsonValue* cur = &root;
  std::size_t pos = 1;
  while (cur) {
    // After the last separator find returns npos, which min turns into the end of the text.
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
        continue;
      }
      // An escape must lie wholly inside its token, so "/a~" and "/a~2" name nothing.
      if (i + 1 >= end || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return nullptr;
      token += pointer[++i] == '0' ? '~' : '/';
    }
    if (const auto* a = std::get_if<JsonArray>(&cur->storage())) {
      // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull cannot
      // throw here. Refusing leading zeros leaves each index a single spelling.
      if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0') ||
          token.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
      const auto index = std::stoull(token);
      cur = index < a->size() ? &(*a)[index] : nullptr;
    } else {
      // For a scalar find also returns null, so a pointer that goes on below one ends as null.
      cur = cur->find(token);
    }
    if (end == pointer.size()) return cur;
    pos = end + 1;
  }
  return nullptr;
}

namespace {
// With keep_plus "1e+20" stays as it is; otherwise it becomes "1e20". A text with neither exponent
// nor point, such as "3", gains ".0".
std::string finish_float(std::string s, bool keep_plus = false) {
  // fmt gives the shortest round-trip digits; make sure a float always reads
  // as a float, and write the exponent bare: no '+' sign, no leading zeros
  // ("1.5e-7", "1e20").
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    std::size_t digits = e + 1;
    if (digits < s.size() && s[digits] == '+') {
      if (keep_plus)
        ++digits;
      else
        s.erase(digits, 1);
    }
    // The minus sign stays. The loop below stops before the last character, so "e-07" becomes
    // "e-7" and the exponent keeps at least one digit.
    if (digits < s.size() && s[digits] == '-') ++digits;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    // fmt switches to an exponent below 1e-4; plain text reaches down to 1e-5.
    if (s.compare(e, std::string::npos, "e-5") == 0) {
      // For "1.5e-5" the mantissa without its point is "15", giving "0.000015"; the sign is set
      // aside so that it lands before the zeros.
      const bool negative = s[0] == '-';
      std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
      mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
      return (negative ? "-0.0000" : "0.0000") + mantissa;
    }
    return s;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string json_u128_text(unsigned __int128 v) {
  // A 128-bit value has at most 39 decimal digits. They are filled in from the back, lowest first,
  // and the do-while makes zero come out as "0".
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string format_f64_shortest(double v) { return finish_float(fmt::format("{}", v)); }
std::string format_f32_shortest(float v) { return finish_float(fmt::format("{}", v)); }
std::string format_f64_document(double v) { return finish_float(fmt::format("{}", v), true); }

// Gives the same text as format_f64_document, but avoids the temporary strings when fmt's output
// is already final.
void append_f64_document(std::string& out, double v) {
  char buf[64];
  const char* end = fmt::format_to_n(buf, sizeof buf, "{}", v).out;
  // format_to_n stops at the end of the buffer, so a text filling all 64 bytes may be cut short;
  // the size test below sends it to the full formatter.
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // Plain decimals with a point need no rewriting.
  if (text.find_first_of("eE") == std::string_view::npos &&
      text.find('.') != std::string_view::npos && text.size() < sizeof buf)
    out += text;
  else
    out += format_f64_document(v);
}

// Takes the shortest round-trip digits from the scientific form and places the point itself: plain
// decimals for exponents -6 to 12, an exponent outside that band.
std::string format_f32_shortest_banded(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a '-' but not a '+', so a plus sign is stepped over first.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (digits == "0") exp = 0;
  if (exp >= -6 && exp <= 12) {
    // For 1.5e-06 the digits are "15" and exp is -6: five zeros follow "0.", giving "0.0000015".
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // The number of digits before the point. For 1.5e+03 it is 4, so "15" is padded to "1500.0";
      // for 1.25e+01 it is 2, so "125" splits into "12.5".
      const auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
    return out;
  }
  // The sign of the exponent is written out but its padding zeros are not: 1e-07 becomes "1e-7"
  // and 2.5e+20 stays "2.5e+20".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

namespace {

void write_string(std::string& out, std::string_view s) {
  out += '"';
  // Runs needing no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, the bytes of non-ASCII UTF-8 characters would be negative where char is
    // signed, and would be escaped as control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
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
  // Sorting pointers leaves the object itself in its stored order and copies no values. The stable
  // sort keeps members with equal keys in that order too.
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
        } else if constexpr (std::is_same_v<T, JsonBigUint>) {
          out += json_u128_text(x.value);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no token for NaN or infinity, so they are written as null and do not read
          // back as numbers.
          if (std::isfinite(x))
            if (opts.signed_exponent)
              append_f64_document(out, x);
            else
              out += format_f64_shortest(x);
          else
            out += "null";
        } else if constexpr (std::is_same_v<T, JsonNumberText>) {
          // Copied verbatim, so the text must already be a valid JSON number.
          out += x.text;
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
      std::stable_sort(
          members.begin(), members.end(),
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
  // Only scalars get here, so neither opts.indent nor depth affects the output.
  write_value(out, v, opts, depth);
}

}  // namespace

void json_append_string(std::string& out, std::string_view s) { write_string(out, s); }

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
