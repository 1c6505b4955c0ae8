/*
 * Works on words of XYZ text lines: it tells a Tinker header from other text, and turns the
 * Properties value of a comment line into typed columns that an atom line's words are checked
 * against. The two Tinker tests share LineTokens and the number parsers. xyz_comment_properties
 * builds the XyzProperties that xyz_properties_refusal later takes, so width and typed must agree
 * between them. No function keeps state between calls.
 */
#include "sylo/core/xyz_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::core {

namespace {

// Up to seven tokens of a line and how many it holds.
struct LineTokens {
  std::array<std::string_view, 7> tok{};
  // Goes on counting past seven, so an exact test such as count == 6 stays true to the line; only
  // the first seven words can be read from tok.
  std::size_t count = 0;

  explicit LineTokens(std::string_view line) {
    for_each_unicode_word(line, [&](std::string_view w) {
      if (count < tok.size()) tok[count] = w;
      ++count;
    });
  }
  bool number(std::size_t i) const { return i < count && parse_f32_text(tok[i]).has_value(); }
};

}  // namespace

// from_chars takes no leading plus, so one is stripped here, and the digit test then refuses what
// is left of "+-5" or a lone "+". "+12" gives 12; "-1" gives none.
std::optional<std::uint64_t> parse_count_text(std::string_view t) noexcept {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // An overflowing number sets ec, and trailing text such as "12a" leaves ptr short of the end;
  // both give none.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool tinker_cell_line(std::string_view line) {
  const LineTokens t(line);
  return t.count == 6 && t.number(0) && t.number(1) && t.number(2) && t.number(3) &&
         t.number(4) && t.number(5);
}

bool xyz_lines_hold_tinker(std::span<const std::string_view> lines) {
  if (lines.empty()) return false;
  const LineTokens header(lines[0]);
  if (header.count == 0 || !parse_count_text(header.tok[0])) return false;
  for (std::size_t k = 1; k < 3 && k < lines.size(); ++k) {
    // A cell line may stand between the header and the first atom, and only there. The first line
    // that is not skipped decides, so the loop looks at two lines at most.
    if (k == 1 && tinker_cell_line(lines[k])) continue;
    const LineTokens t(lines[k]);
    // The first atom must carry serial 1, a name that is no number, three coordinates and a
    // whole-number type: "1 O 0.0 0.1 0.2 5" passes. The count test comes first, since it
    // guarantees that tok[5] was filled.
    return t.count >= 6 && parse_count_text(t.tok[0]) == 1u && !t.number(1) && t.number(2) &&
           t.number(3) && t.number(4) && parse_count_text(t.tok[5]);
  }
  return false;
}

namespace {

// The value of the comment's Properties key: unquoted up to white space, or
// between double quotes; none without the key.
std::optional<std::string_view> properties_value(std::string_view c, bool& unclosed) {
  static constexpr std::string_view key = "Properties=";
  for (std::size_t at = c.find(key); at != std::string_view::npos; at = c.find(key, at + 1)) {
    // The key must begin a word: a match inside "MyProperties=" is passed over and the search goes
    // on one character later.
    if (at > 0 && c[at - 1] != ' ' && c[at - 1] != '\t') continue;
    std::string_view v = c.substr(at + key.size());
    if (v.starts_with('"')) {
      v.remove_prefix(1);
      const std::size_t end = v.find('"');
      // Without a closing quote the rest of the comment is returned, so that the caller can show
      // it beside its reason.
      unclosed = end == std::string_view::npos;
      return unclosed ? v : v.substr(0, end);
    }
    // Stopping at a carriage return keeps it off the last count, which parse_count_text would
    // otherwise refuse.
    return v.substr(0, std::min(v.find_first_of(" \t\r"), v.size()));
  }
  return std::nullopt;
}

bool logical_text(std::string_view t) {
  for (std::string_view w : {"T", "F", "t", "f", "True", "False", "true", "false", "TRUE", "FALSE"})
    if (t == w) return true;
  return false;
}

}  // namespace

// There are three outcomes: neither member set when the key is absent, passed_over with the text
// and a reason when the value is unusable, or properties.
XyzComment xyz_comment_properties(std::string_view comment) {
  XyzComment out;
  bool unclosed = false;
  const auto value = properties_value(comment, unclosed);
  if (!value) return out;
  const std::string text(*value);
  const auto passed = [&](std::string why) {
    out.passed_over = std::pair{text, std::move(why)};
    return out;
  };
  if (unclosed) return passed("its quote is not closed");
  std::vector<std::string_view> f;
  // Empty fields are kept, so an empty value yields one field and fails the multiple-of-three test
  // below. "species:S:1:pos:R:3" yields six.
  for (std::size_t b = 0;;) {
    const std::size_t e = value->find(':', b);
    f.push_back(value->substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  if (f.size() % 3 != 0) return passed("each property is a name, a type and a count");
  XyzProperties p;
  p.text = text;
  std::optional<std::size_t> species, first_text;
  bool have_pos = false;
  for (std::size_t k = 0; k < f.size(); k += 3) {
    const std::string_view name = f[k], type = f[k + 1];
    if (name.empty()) return passed("a property without a name");
    // The length is tested first because type[0] needs a character to read.
    if (type.size() != 1 || std::string_view("SRIL").find(type[0]) == std::string_view::npos)
      return passed("the type of '" + std::string(name) + "' is none of S, R, I and L");
    const auto count = parse_count_text(f[k + 2]);
    if (!count || *count == 0 || *count > 1000)
      return passed("the count of '" + std::string(name) + "' is no number from 1 to 1000");
    if (name == "pos" && type == "R" && *count == 3 && !have_pos) {
      // width still counts only the columns before this property, so it is this one's first
      // column: in "species:S:1:pos:R:3" pos is 1 and width ends at 4.
      p.pos = p.width;
      have_pos = true;
    } else if (name == "species" && type == "S" && *count == 1 && !species) {
      species = p.width;
    } else if (type == "S" && !first_text) {
      first_text = p.width;
    }
    // Text columns are not recorded, as any word will do there; they still count towards width.
    if (type[0] != 'S')
      for (std::uint64_t i = 0; i < *count; ++i) p.typed.emplace_back(p.width + i, type[0]);
    p.width += *count;
  }
  if (!have_pos) return passed("they declare no pos:R:3 column");
  // A species:S:1 column wins over an earlier text column; with no text column at all the label
  // stays empty.
  p.label = species ? species : first_text;
  out.properties = std::move(p);
  return out;
}

std::optional<std::string> xyz_properties_refusal(const XyzProperties& p,
                                                  std::span<const std::string_view> words) {
  // Must precede the loop, which indexes words by columns below width. Extra words on the line are
  // accepted.
  if (words.size() < p.width)
    return "it holds " + std::to_string(words.size()) + " values where Properties '" + capped_value(p.text) +
           "' declare " + std::to_string(p.width);
  for (const auto& [col, type] : p.typed) {
    const std::string_view w = words[col];
    // An integer column is taken as any number (chemfiles reads 1.5 there).
    const bool ok = type == 'L' ? logical_text(w) : parse_f32_text(w).has_value();
    if (!ok)
      return "value '" + capped_value(w) + "' of column " + std::to_string(col + 1) + " is not " +
             (type == 'L' ? "a logical (T or F)" : "a number") + " as Properties '" +
             capped_value(p.text) + "' declare";
  }
  return std::nullopt;
}

}  // namespace sylo::core
