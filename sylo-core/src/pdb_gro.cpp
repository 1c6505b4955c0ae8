/*
 * Reads the text lines of PDB and GRO files into numbers, box matrices, bond pairs and error
 * messages, and decides which atoms count where a PDB lists alternate locations or repeats blocks.
 * Field readers cut byte columns first, then trim, then hand the text to shared number parsers
 * that accept or refuse it as a whole. GRO numbers are first split at whitespace and, when that
 * fails, by the spacing of their decimal points. The two PDB collectors are stateful: lines are
 * added in file order, and the answers depend on everything added so far.
 */
#include "sylo/core/pdb_gro.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "sylo/core/ascii.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_continuation(char c) { return utf8_is_continuation(static_cast<unsigned char>(c)); }

// Short means the line ends before the field begins, and Split that a field edge falls inside a
// UTF-8 character. Ok may still come with empty text.
enum class Cut { Ok, Short, Split };

// Cuts [start, min(end, size)) out of the line, untrimmed.
Cut cut_field(std::string_view line, std::size_t start, std::size_t end, std::string_view& out) {
  // A field that begins exactly at the line's end is present but empty: with 12 bytes, start 12
  // gives Ok and start 13 gives Short.
  if (line.size() < start) return Cut::Short;
  // Raising end to at least start keeps stop - start from wrapping around when a caller passes a
  // reversed range.
  std::size_t stop = std::min(std::max(end, start), line.size());
  // A continuation byte at start means the character began before the field; one at stop, the
  // first byte after the field, means the field's last character runs past it.
  if ((start < line.size() && is_continuation(line[start])) ||
      (stop < line.size() && is_continuation(line[stop])))
    return Cut::Split;
  out = line.substr(start, stop - start);
  return Cut::Ok;
}

TrajError parse_err(std::string msg) { return TrajError::parse(std::move(msg)); }

}  // namespace

// Takes an optional sign and decimal digits, nothing else; blanks are refused, so callers trim
// first. The magnitude is built in 64 bits and the sign applied last.
std::optional<std::int32_t> parse_i32_text(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Catches both empty text and a sign with no digits after it.
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // One past the maximum is let through because -2147483648 has that magnitude; without a minus
    // it is refused after the loop. Checking at each digit also keeps the 64-bit sum from
    // overflowing, however long the text is.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Checks the spelling by hand before std::from_chars converts it, since from_chars takes no
// leading '+' and would stop quietly at trailing text. Infinity and NaN are valid results here, so
// callers that need finite values must test for them.
std::optional<float> parse_f32_text(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (ascii_iequals(body, "nan"))
    return neg ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();

  // digits [. digits] | . digits, then [e|E [sign] digits]
  std::size_t i = 0, n = body.size(), mant_digits = 0;
  while (i < n && is_digit(body[i])) ++i, ++mant_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && is_digit(body[i])) ++i, ++mant_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e5" do
  // not.
  if (mant_digits == 0) return std::nullopt;
  // Remembers a minus in the exponent, which later tells an underflow from an overflow when even a
  // double cannot hold the value.
  bool tiny_exponent = false;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) tiny_exponent = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < n && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  float v = 0.0f;
  auto [p, ec] = std::from_chars(body.data(), body.data() + n, v, std::chars_format::general);
  // On this error from_chars leaves v unchanged, so the value has to come from elsewhere. 1e39
  // fits a double and becomes infinity as a float; 1e400 fits neither and becomes infinity through
  // the exponent's sign, while 1e-400 becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: rounds to infinity, or to zero when tiny.
    double d = 0.0;
    auto [p2, ec2] = std::from_chars(body.data(), body.data() + n, d, std::chars_format::general);
    if (ec2 == std::errc{})
      v = static_cast<float>(d);
    else
      v = tiny_exponent ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc{} || p != body.data() + n) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Text that the quick reader turns down goes to the full parser, so a refusal is decided there
// alone.
std::optional<float> parse_f32_text_fast(std::string_view t) {
  if (float v; plain_decimal_f32(t.data(), t.data() + t.size(), v)) return v;
  return parse_f32_text(t);
}

// Too short a line and a split character both give nullopt, while a blank field gives empty text.
// The result is a view, so the line's storage must outlive it.
std::optional<std::string_view> fixed_column_field(std::string_view line, std::size_t start,
                                                   std::size_t end) {
  std::string_view raw;
  if (cut_field(line, start, end, raw) != Cut::Ok) return std::nullopt;
  return unicode_trim(raw);
}

// Unlike fixed_column_field, this returns an owned copy and tells the two failures apart in its
// message.
TrajResult<std::string> fixed_column_text_strict(std::string_view line, std::size_t start,
                                                 std::size_t end) {
  std::string_view raw;
  switch (cut_field(line, start, end, raw)) {
    case Cut::Short:
      return std::unexpected(parse_err("line too short"));
    case Cut::Split:
      return std::unexpected(parse_err(
          fmt::format("field at columns {}-{} splits a multi-byte character", start, end)));
    case Cut::Ok:
      break;
  }
  return std::string(unicode_trim(raw));
}

// The required flag matters only for a line that ends before the field. A split character is an
// error even in an optional field, and a blank field that the line does reach comes back as an
// empty string even when required.
TrajResult<std::string> fixed_column_named_text(std::string_view line, std::size_t start,
                                                std::size_t end, std::string_view field,
                                                bool required) {
  std::string_view raw;
  switch (cut_field(line, start, end, raw)) {
    case Cut::Short:
      if (required) return std::unexpected(parse_err(fmt::format("missing {} field", field)));
      return std::string();
    case Cut::Split:
      return std::unexpected(
          parse_err(fmt::format("{} field splits a multi-byte character", field)));
    case Cut::Ok:
      break;
  }
  return std::string(unicode_trim(raw));
}

// A missing, split, blank or unreadable field all give nullopt, so the caller cannot tell which it
// was.
std::optional<std::int32_t> fixed_column_int(std::string_view line, std::size_t start,
                                             std::size_t end) {
  auto f = fixed_column_field(line, start, end);
  if (!f) return std::nullopt;
  return parse_i32_text(*f);
}

// Text that is present but empty is reported as invalid, not missing. The text is parsed
// untrimmed, so surrounding blanks make it invalid too.
TrajResult<float> parse_required_f32_field(std::optional<std::string_view> text,
                                           std::string_view field) {
  if (!text) return std::unexpected(parse_err(fmt::format("missing {} field", field)));
  auto v = parse_f32_text(*text);
  if (!v)
    return std::unexpected(
        parse_err(fmt::format("invalid {} '{}'", field, capped_value(*text))));
  return *v;
}

// Here empty text counts as missing. When the field is not required, unreadable text is no error
// either: the result is a success that holds no number.
TrajResult<std::optional<std::int32_t>> parse_i32_field(std::optional<std::string_view> text,
                                                        std::string_view field, bool required) {
  if (!text || text->empty()) {
    if (required) return std::unexpected(parse_err(fmt::format("missing {} field", field)));
    return std::optional<std::int32_t>{};
  }
  auto v = parse_i32_text(*text);
  if (!v && required)
    return std::unexpected(
        parse_err(fmt::format("invalid {} '{}'", field, capped_value(*text))));
  return v;
}

// Does its own trimming, and gives nullopt for absent, blank and unreadable text alike.
std::optional<float> parse_optional_f32_field(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = unicode_trim(*text);
  if (t.empty()) return std::nullopt;
  return parse_f32_text(t);
}

// Counts characters from zero, not bytes, and returns the whole sequence of the one found. A
// two-byte character earlier in the line moves each later character one byte to the right, which a
// plain byte column would miss.
std::optional<std::string_view> nth_char_of_line(std::string_view line, std::size_t n) {
  // Lines of ASCII up to the character (nearly all) count bytes.
  if (n < line.size() &&
      std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n + 1),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return line.substr(n, 1);
  // The count restarts from the line's beginning, because a non-ASCII byte at or before position n
  // makes byte offsets unusable.
  std::size_t pos = 0, index = 0;
  while (pos < line.size()) {
    std::size_t len = 1;
    auto lead = static_cast<unsigned char>(line[pos]);
    std::size_t want = utf8_lead_len(lead);
    // Take the whole sequence only when its continuation bytes are there;
    // a stray byte counts as one character.
    if (want > 1 && pos + want <= line.size()) {
      bool ok = true;
      for (std::size_t k = 1; k < want; ++k) ok = ok && is_continuation(line[pos + k]);
      if (ok) len = want;
    }
    if (index == n) return line.substr(pos, len);
    pos += len;
    ++index;
  }
  return std::nullopt;
}

// Separates numbers that run together, relying on each having exactly five decimals. In
// "10.0000012.00000" the first point is at 2, so the first number ends after byte 7 and the next
// starts at 8. Any other spelling gives nullopt; a blank line gives an empty list.
std::optional<std::vector<float>> split_gro_box_decimals(std::string_view line) {
  std::vector<float> v;
  const auto digit = [&](std::size_t k) { return k < line.size() && line[k] >= '0' && line[k] <= '9'; };
  for (std::size_t at = 0;;) {
    while (at < line.size() && (line[at] == ' ' || (line[at] >= '\t' && line[at] <= '\r'))) ++at;
    if (at == line.size()) break;
    std::size_t k = at;
    if (line[k] == '-' || line[k] == '+') ++k;
    const std::size_t int_begin = k;
    while (digit(k)) ++k;
    // The point must follow at least one digit, so ".50000" is refused.
    if (k == int_begin || k >= line.size() || line[k] != '.') return std::nullopt;
    for (int d = 1; d <= 5; ++d)
      if (!digit(k + d)) return std::nullopt;
    // The length runs from the sign through the point and its five decimals: k is at the point,
    // and k + 6 is just past the number.
    auto x = parse_f32_text(line.substr(at, k + 6 - at));
    if (!x) return std::nullopt;
    v.push_back(*x);
    at = k + 6;
  }
  return v;
}

// A nine-value GRO box lists the diagonal first and then the off-diagonal terms, so the values are
// reordered into rows for the check. For any count other than 3 or 9 nothing is checked and
// nullopt is returned.
std::optional<std::string> gro_box_fault(std::span<const float> nm, std::string_view subject) {
  // Edges above 1e-7 nm: the 1e-6 Å of every cell.
  constexpr double kShortest = 1e-7;
  if (nm.size() == 3)
    return box_cell_fault(FrameBox::orthorhombic(nm[0], nm[1], nm[2]), subject, "nm", kShortest);
  if (nm.size() == 9)
    return box_cell_fault(
        FrameBox::triclinic({nm[0], nm[3], nm[4], nm[5], nm[1], nm[6], nm[7], nm[8], nm[2]}),
        subject, "nm", kShortest);
  return std::nullopt;
}

// Uses the same row order as gro_box_fault; the two must stay in step, as parse_gro_box_line puts
// the same values through both.
bool gro_box_open_axis(std::span<const float> nm) {
  if (nm.size() == 3) return box_open_axis(FrameBox::orthorhombic(nm[0], nm[1], nm[2]));
  if (nm.size() == 9)
    return box_open_axis(
        FrameBox::triclinic({nm[0], nm[3], nm[4], nm[5], nm[1], nm[6], nm[7], nm[8], nm[2]}));
  return false;
}

// There are three outcomes: a matrix, an error, or success without a box. A blank line is the last
// of these even when strict.
TrajResult<std::optional<GroBoxMatrix>> parse_gro_box_line(std::string_view line, bool strict) {
  std::string_view t = unicode_trim(line);
  if (t.empty()) return std::optional<GroBoxMatrix>{};
  std::vector<float> v;
  std::optional<TrajError> bad;
  // The walk over the words cannot be stopped from inside, so later words are skipped once one has
  // failed; this keeps the first bad value for the message.
  for_each_unicode_word(t, [&](std::string_view piece) {
    if (bad) return;
    if (auto x = parse_f32_text(piece))
      v.push_back(*x);
    else
      bad = parse_err(fmt::format("invalid GRO box value '{}'", capped_value(piece)));
  });
  // The second reading replaces the first only if it yields 3 or 9 values. Otherwise the earlier
  // values and error stand, so the message still names the word that failed.
  if (bad || (v.size() != 3 && v.size() != 9)) {
    auto run = split_gro_box_decimals(t);
    if (run && (run->size() == 3 || run->size() == 9)) {
      v = std::move(*run);
      bad.reset();
    }
  }
  if (bad) return std::unexpected(std::move(*bad));
  // A box with an open axis skips the cell check and still returns its matrix.
  if ((v.size() == 9 || v.size() == 3) && !gro_box_open_axis(v)) {
    if (auto fault = gro_box_fault(v)) return std::unexpected(parse_err(std::move(*fault)));
  }
  // The matrix is filled row by row from the diagonal-first order. The values 5 5 5 0 0 2 0 0 0
  // give the rows (5, 0, 0), (2, 5, 0) and (0, 0, 5), because the sixth value is the first entry
  // of the second row.
  GroBoxMatrix m{};
  if (v.size() == 9) {
    m[0] = {v[0], v[3], v[4]};
    m[1] = {v[5], v[1], v[6]};
    m[2] = {v[7], v[8], v[2]};
    return std::optional<GroBoxMatrix>{m};
  }
  if (v.size() == 3) {
    m[0] = {v[0], 0.0f, 0.0f};
    m[1] = {0.0f, v[1], 0.0f};
    m[2] = {0.0f, 0.0f, v[2]};
    return std::optional<GroBoxMatrix>{m};
  }
  // Strictness decides just this case, readable values in the wrong number; an unreadable value
  // has already been returned as an error in both modes.
  if (strict) return std::unexpected(parse_err("GRO box line must contain 3 or 9 values"));
  return std::optional<GroBoxMatrix>{};
}

namespace {

std::string_view ascii_trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The text after the first n words.
std::string_view after_words(std::string_view line, std::size_t n) {
  // Tracks the offset just past the latest word, so a line with fewer than n words yields what
  // follows its last one.
  std::size_t end = 0, seen = 0;
  for_each_unicode_word_while(line, [&](std::string_view w) {
    end = static_cast<std::size_t>(w.data() + w.size() - line.data());
    return ++seen < n;
  });
  return line.substr(end);
}

// Bytes 21 on; the whole line when it is shorter or byte 21 is inside a character.
std::string_view gro_data_part(std::string_view line) {
  if (line.size() < 20) return line;
  if (line.size() > 20 && is_continuation(line[20])) return line;
  return line.substr(20);
}

// Fields as wide as the distance between the first two decimal points
// (a coordinate of -100 nm or less fills its columns and touches the one
// before); 0 when the data do not read that way.
std::size_t gro_fixed_fields(std::string_view data, GroAtomNumbers& out,
                             std::array<std::string_view, 3>& texts) {
  // In "   1.000-100.000   2.000" the points are at 4 and 12, so the width is 8 and the fields
  // start at 0, 8 and 16. That recovers -100.000 although no blank precedes it.
  std::size_t p1 = data.find('.');
  if (p1 == std::string_view::npos) return 0;
  std::size_t p2 = data.find('.', p1 + 1);
  if (p2 == std::string_view::npos) return 0;
  std::size_t w = p2 - p1;
  // Three full fields must fit, or the later substr calls would go past the data or cut a number
  // short.
  if (w < 2 || data.size() < 3 * w) return 0;
  auto field = [&](std::size_t k) {
    std::string_view f = ascii_trim(data.substr(k * w, w));
    auto x = parse_f32_text_fast(f);
    if (!x) return false;
    out.values[k] = *x;
    if (k < 3) texts[k] = f;
    return true;
  };
  for (std::size_t k = 0; k < 3; ++k)
    if (!field(k)) return 0;
  // Only blanks after the third field means coordinates alone. Anything else must be exactly three
  // more fields of the same width, or the whole reading is rejected.
  if (ascii_trim(data.substr(3 * w)).empty()) return 3;
  if (data.size() < 6 * w || !ascii_trim(data.substr(6 * w)).empty()) return 0;
  for (std::size_t k = 3; k < 6; ++k)
    if (!field(k)) return 0;
  return 6;
}

}  // namespace

// Reads three coordinates and, where present, three velocities. The whitespace reading goes first;
// the fixed-width one is tried only after a word fails to parse, and it overwrites the values
// stored so far.
TrajResult<GroAtomNumbers> parse_gro_atom_numbers(std::string_view line, bool whitespace_form) {
  if (ascii_trim(line).empty())
    return std::unexpected(parse_err(
        "blank GRO atom line: a GRO file holds one atom on each line its atom count names"));
  // In whitespace form the numbers follow three leading words; otherwise they follow the first 20
  // bytes.
  std::string_view data = whitespace_form ? after_words(line, 3) : gro_data_part(line);
  GroAtomNumbers out;
  std::array<std::string_view, 3> texts;
  std::size_t count = 0;
  std::string_view bad;
  bool failed = false;
  for_each_unicode_word_while(data, [&](std::string_view tok) {
    auto x = parse_f32_text_fast(tok);
    if (!x) {
      failed = true;
      bad = tok;
      return false;
    }
    // Words past the sixth are not stored but still have to parse, so a stray label at the end of
    // the line makes this reading fail.
    if (count < 6) out.values[count] = *x;
    if (count < 3) texts[count] = tok;
    ++count;
    return true;
  });
  if (failed) {
    count = gro_fixed_fields(data, out, texts);
    if (count == 0)
      return std::unexpected(
          parse_err(fmt::format("invalid GRO numeric field '{}'", capped_value(bad))));
  }
  if (count < 3)
    return std::unexpected(
        parse_err(fmt::format("invalid GRO atom line: {}", capped_value(line))));
  static constexpr std::string_view axes[3] = {"x", "y", "z"};
  // Needed because the number parser accepts "nan" and "inf". Only the coordinates are tested, not
  // the velocities, and the original text is kept so that the message can quote it.
  for (std::size_t k = 0; k < 3; ++k)
    if (!std::isfinite(out.values[k]))
      return std::unexpected(coordinate_not_finite(axes[k], texts[k]));
  // Four or five numbers are reported as three, so an incomplete velocity is not counted.
  out.count = count >= 6 ? 6 : 3;
  return out;
}

bool gro_whitespace_form(std::string_view line) { return line.size() >= 20 && line.size() <= 43; }

// A returned error means the line is refused; nullopt means it passed these checks, not that its
// numbers parse. The index is zero-based and is shown one higher in the message.
std::optional<TrajError> gro_atom_line_refusal(std::string_view line, std::size_t index,
                                               std::size_t count) {
  if (line.size() < 20) {
    if (ascii_trim(line).empty())
      return parse_err(fmt::format(
          "GRO atom line {} of {} is blank: a GRO file holds one atom on each line its atom "
          "count names",
          index + 1, count));
    return parse_err("GRO atom line too short");
  }
  if (!gro_whitespace_form(line)) return std::nullopt;
  // Six words are the three leading ones that parse_gro_atom_numbers skips plus x, y and z.
  // Counting stops at the sixth, since more make no difference.
  std::size_t words = 0;
  for_each_unicode_word_while(line, [&](std::string_view) { return ++words < 6; });
  if (words < 6) return parse_err("GRO atom line too short");
  return std::nullopt;
}

TrajError value_not_finite(std::string_view what, std::string_view text) {
  return parse_err(fmt::format("{} '{}' is not a finite number", what, capped_value(text)));
}

TrajError coordinate_not_finite(std::string_view axis, std::string_view text) {
  return value_not_finite(fmt::format("{} coordinate", axis), text);
}

namespace {

// Turns each record into pairs of atom indices, smaller index first. A bond listed from both of
// its atoms thus gives the same pair twice, and the final sort and unique leave one.
template <typename Line>
std::vector<std::pair<std::size_t, std::size_t>> conect_bonds(
    std::span<const Line> lines, const std::unordered_map<std::int32_t, std::size_t>& map,
    bool fixed_columns) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<std::optional<std::int32_t>> serials;
  for (const auto& line_text : lines) {
    std::string_view line(line_text);
    serials.clear();
    if (fixed_columns) {
      // The six fields start at columns 6, 11, 16, 21, 26 and 31, counted from zero; the first
      // names the atom and the others its partners. Column cutting separates five-digit serials
      // that touch, and fields beyond the line's end become empty entries that are skipped below.
      for (std::size_t start = 6; start <= 31; start += 5)
        serials.push_back(fixed_column_int(line, start, start + 5));
    } else {
      bool first = true;
      for_each_unicode_word(line, [&](std::string_view tok) {
        if (first) {
          first = false;  // record name
          return;
        }
        if (auto v = parse_i32_text(tok)) serials.push_back(v);
      });
    }
    if (serials.empty() || !serials[0]) continue;
    auto self = map.find(*serials[0]);
    // Serials without an entry in the map are dropped quietly, here for the atom itself and below
    // for its partners, where a bond from an atom to itself is dropped too.
    if (self == map.end()) continue;
    for (std::size_t k = 1; k < serials.size(); ++k) {
      if (!serials[k]) continue;
      auto other = map.find(*serials[k]);
      if (other == map.end() || other->second == self->second) continue;
      pairs.emplace_back(std::min(self->second, other->second),
                         std::max(self->second, other->second));
    }
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> parse_conect_bonds(
    std::span<const std::string> lines,
    const std::unordered_map<std::int32_t, std::size_t>& serial_to_index, bool fixed_columns) {
  return conect_bonds(lines, serial_to_index, fixed_columns);
}

std::vector<std::pair<std::size_t, std::size_t>> parse_conect_bonds(
    std::span<const std::string_view> lines,
    const std::unordered_map<std::int32_t, std::size_t>& serial_to_index, bool fixed_columns) {
  return conect_bonds(lines, serial_to_index, fixed_columns);
}

// Recognises the two placeholder cells: all edges zero, whatever the angles, or a unit cube with
// right angles. The zeros are compared exactly, the unit cube to within 0.001.
bool pdb_cryst1_means_no_cell(float a, float b, float c, float alpha, float beta, float gamma) {
  if (a == 0.0f && b == 0.0f && c == 0.0f) return true;
  auto near = [](float v, float want) { return std::fabs(v - want) < 1e-3f; };
  return near(a, 1.0f) && near(b, 1.0f) && near(c, 1.0f) && near(alpha, 90.0f) &&
         near(beta, 90.0f) && near(gamma, 90.0f);
}

// The record name fills six columns, so columns 4 to 6 must be blank where they exist: "END" and
// "END   " match, while "ENDMDL" fails at its 'M'.
bool pdb_is_end_record(std::string_view line) noexcept {
  if (!line.starts_with("END")) return false;
  const std::size_t end = std::min<std::size_t>(line.size(), 6);
  for (std::size_t i = 3; i < end; ++i)
    if (line[i] != ' ') return false;
  return true;
}

void PdbAltLocs::add(std::string_view line, std::size_t model) {
  // The name trimmed (writers align it differently); columns 18-27 padded
  // with blanks where the line is shorter.
  std::string_view name = line.size() > 12 ? line.substr(12, 4) : std::string_view{};
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // The padding makes a line that stops early give the same key as one written out with trailing
  // blanks. The first 4 bytes go in as the residue name and the other 6 as the rest of the
  // residue's identity.
  std::array<char, 10> cols;
  cols.fill(' ');
  for (std::size_t k = 0; k < cols.size() && 17 + k < line.size(); ++k) cols[k] = line[17 + k];
  // The location is found by character while the other fields are cut by byte. A blank or absent
  // one is passed on as empty text.
  auto alt = nth_char_of_line(line, 16);
  std::string_view fields(cols.data(), cols.size());
  add(name, fields.substr(0, 4), fields.substr(4), !alt || *alt == " " ? std::string_view{} : *alt,
      model);
}

void PdbAltLocs::add(std::string_view name, std::string_view resname, std::string_view residue,
                     std::string_view alt, std::size_t model) {
  // A value longer than 4 GiB is told apart by its first 4 GiB.
  auto len = [](std::string_view& v) {
    v = v.substr(0, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(v.size());
  };
  // The offset is taken before the three texts are appended, so they start there and lie back to
  // back. A line with no location or with location A is primary; located is set for any location,
  // A included.
  Line l{keys_.size(), len(name), len(resname), len(residue), model, alt.empty() || alt == "A",
         !alt.empty()};
  keys_.append(name).append(resname).append(residue);
  any_other_ = any_other_ || !l.primary;
  lines_.push_back(l);
}

// With primary lines only, nothing can be dropped and the count needs no mask.
std::size_t PdbAltLocs::kept() const {
  if (!any_other_) return lines_.size();
  const auto k = keep();
  return static_cast<std::size_t>(std::count(k.begin(), k.end(), std::uint8_t{1}));
}

// Returns one flag per line, in the order added. The first pass settles repeats of the same atom
// under the same residue name; the second handles residues whose locations carry different residue
// names and keeps one of those names.
std::vector<std::uint8_t> PdbAltLocs::keep() const {
  std::vector<std::uint8_t> out(lines_.size(), 1);
  if (!any_other_) return out;
  auto name = [&](const Line& l) { return std::string_view(keys_).substr(l.at, l.name_len); };
  auto resname = [&](const Line& l) {
    return std::string_view(keys_).substr(l.at + l.name_len, l.resname_len);
  };
  auto residue = [&](const Line& l) {
    return std::string_view(keys_).substr(l.at + l.name_len + l.resname_len, l.residue_len);
  };
  // Keys of fields joined, each after its length, so that no two differ only
  // in where one field ends.
  auto join = [](std::string& k, std::string_view v) {
    const auto n = static_cast<std::uint32_t>(v.size());
    k.append(reinterpret_cast<const char*>(&n), sizeof n).append(v);
  };
  // The model is part of the key, so equal residues in different models do not affect each other.
  auto residue_key = [&](const Line& l) {
    std::string k(reinterpret_cast<const char*>(&l.model), sizeof l.model);
    join(k, residue(l));
    return k;
  };
  // Leaves out the residue name, so the CA of a SER and the CA of a THR at one position share this
  // key but not atom_key. The second pass needs that to match them.
  auto named_key = [&](const Line& l) {
    std::string k = residue_key(l);
    join(k, name(l));
    return k;
  };
  auto atom_key = [&](const Line& l) {
    std::string k = named_key(l);
    join(k, resname(l));
    return k;
  };
  // All primary atoms are collected before any other line is judged, so an A that comes after its
  // B still wins.
  std::unordered_set<std::string> primary, taken;
  for (const Line& l : lines_)
    if (l.primary) primary.insert(atom_key(l));
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].primary) continue;
    std::string k = atom_key(lines_[i]);
    // A non-primary line stays only if its atom has no primary line and it is the first such line.
    // With just B and C for an atom, B is kept and C dropped, because the second insert fails.
    out[i] = !primary.contains(k) && taken.insert(std::move(k)).second;
  }

  // Residues whose locations name different residues: the first located
  // atom of each, and whether another residue name follows.
  struct Residue {
    std::size_t first;
    bool mixed = false;
  };
  std::unordered_map<std::string, Residue> residues;
  bool any_mixed = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].located) continue;
    auto [it, fresh] = residues.try_emplace(residue_key(lines_[i]), Residue{i});
    if (!fresh && resname(lines_[i]) != resname(lines_[it->second.first]))
      any_mixed = it->second.mixed = true;
  }
  if (!any_mixed) return out;
  // The location kept for the first located atom of such a residue (by
  // name, whatever residue each location names): A where it has one, else
  // its first.
  std::unordered_map<std::string, std::size_t> at_a;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].located && lines_[i].primary) at_a.try_emplace(named_key(lines_[i]), i);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].located) continue;
    const Residue& r = residues.at(residue_key(lines_[i]));
    if (!r.mixed) continue;
    auto chosen = at_a.find(named_key(lines_[r.first]));
    // If a residue starts with CA at B as THR and has CA at A as SER, the keeper is the SER line,
    // and every located THR line of that residue is dropped, even atoms that SER lacks.
    const Line& keeper = lines_[chosen == at_a.end() ? r.first : chosen->second];
    // This pass only clears flags, so a line dropped earlier stays dropped, and lines without a
    // location are left as they were.
    if (resname(lines_[i]) != resname(keeper)) out[i] = 0;
  }
  return out;
}

namespace {

// Bytes [start, end) of a PDB line, blanks trimmed.
std::string_view joined_block_field(std::string_view line, std::size_t start, std::size_t end) {
  if (line.size() <= start) return {};
  std::string_view v = line.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

}  // namespace

// While a later block repeats the first, its keys are compared but not stored; they are written
// out to open_ only at the first difference.
void PdbJoinedBlocks::add(std::string_view line) {
  const std::string_view name = joined_block_field(line, 12, 16);
  const std::string_view resname = joined_block_field(line, 17, 21);
  // What the alternate-location rule reads of the line: columns 18-27
  // padded with blanks, and the location, kept only where there is one.
  const std::size_t at = residues_.size();
  // Each line adds exactly 10 bytes, however short it is, because kept_open finds line i at offset
  // 10 * i.
  residues_.append(10, ' ');
  for (std::size_t k = 0; k < 10 && 17 + k < line.size(); ++k) residues_[at + k] = line[17 + k];
  const auto alt = nth_char_of_line(line, 16);
  if (alt && *alt != " ") {
    // Entries go in by rising line index, which lets kept_open walk them once alongside the lines.
    located_.emplace_back(n_open_, std::string(*alt));
    other_ = other_ || *alt != "A";
  }
  const std::size_t i = n_open_++;
  if (blocks_ > 0 && !joined_ && matching_) {
    // Compared as it comes: its keys are the first block's until one differs.
    if (i < first_.size()) {
      const std::string_view want = first_[i];
      // Compares against the stored "name, tab, residue name" without building a string: for CA
      // and ALA the size must be 2 + 1 + 3 = 6, with the tab at index 2.
      if (want.size() == name.size() + 1 + resname.size() && want.starts_with(name) &&
          want[name.size()] == '\t' && want.ends_with(resname))
        return;
    }
    // The i lines before this one all matched, so their keys are the first i keys of the first
    // block. Copying them completes open_ before the differing line is added.
    open_.assign(first_.begin(), first_.begin() + static_cast<std::ptrdiff_t>(i));
    matching_ = false;
  }
  std::string key(name);
  key += '\t';
  key += resname;
  open_.push_back(std::move(key));
}

std::vector<std::string> PdbJoinedBlocks::kept_open() const {
  // Must be the same condition as in add: while it holds, open_ is empty and the keys have to be
  // read from first_.
  const bool streamed = blocks_ > 0 && !joined_ && matching_;
  const auto key = [&](std::size_t i) -> const std::string& { return streamed ? first_[i] : open_[i]; };
  std::vector<std::uint8_t> keep(n_open_, 1);
  // Without a location other than A every line is kept, so the alternate-location rule need not
  // run.
  if (other_) {
    PdbAltLocs locs;
    std::size_t next = 0;  // into located_
    for (std::size_t i = 0; i < n_open_; ++i) {
      const std::string_view k = key(i), cols = std::string_view(residues_).substr(10 * i, 10);
      std::string_view alt;
      if (next < located_.size() && located_[next].first == i) alt = located_[next++].second;
      locs.add(k.substr(0, k.find('\t')), cols.substr(0, 4), cols.substr(4), alt);
    }
    keep = locs.keep();
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n_open_; ++i)
    if (keep[i]) out.push_back(key(i));
  return out;
}

void PdbJoinedBlocks::close() {
  // A block that matched so far may still be shorter than the first, hence the size test. A block
  // with other locations takes the long way, since the first block's keys are those left after its
  // alternates were dropped.
  const bool whole_repeat =
      blocks_ > 0 && !joined_ && matching_ && !other_ && n_open_ == first_.size();
  // The kept keys must be taken before the clearing below, which empties the state they are
  // computed from.
  auto kept = whole_repeat ? std::vector<std::string>{} : kept_open();
  open_.clear();
  residues_.clear();
  located_.clear();
  n_open_ = 0;
  other_ = false;
  matching_ = true;
  if (whole_repeat || (blocks_ > 0 && !joined_ && kept == first_)) {
    ++repeats_;
  } else if (blocks_ == 0) {
    first_ = std::move(kept);
    repeats_ = 1;
  } else {
    // Once one block differs, joined_ stays set and later blocks go to rest_, even ones equal to
    // the first, so the order of atoms is preserved.
    joined_ = true;
    rest_.insert(rest_.end(), std::make_move_iterator(kept.begin()),
                 std::make_move_iterator(kept.end()));
  }
  ++blocks_;
}

// Tests whether the open block agrees with the start of the structure; a shorter or empty block
// also passes. It changes nothing, so it can be asked while lines are still coming in.
bool PdbJoinedBlocks::open_is_frame() const {
  if (blocks_ == 0) return false;
  const auto kept = kept_open();
  if (kept.size() > structure_atoms()) return false;
  // The structure is the first block `repeats_` times, then rest_.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // With a first block of 3 atoms repeated twice this is 6: atom 4 is compared with first_[1]
    // and atom 7 with rest_[1]. If the first block was empty it is 0, and the modulo by its size
    // is not reached.
    const std::size_t in_first = first_.size() * repeats_;
    const std::string& want = i < in_first ? first_[i % first_.size()] : rest_[i - in_first];
    if (kept[i] != want) return false;
  }
  return true;
}

}  // namespace sylo::core
