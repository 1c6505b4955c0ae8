/*
 * Reads numbers, coordinates and charges out of plain text, and adds small helpers for file names,
 * issue records and atom matching. The collectors split text with qm_split_lines; the table
 * readers then cut each line into words and pass the numeric columns to qm_parse_number. A line
 * that does not fit the expected shape is skipped without a report, so results can be shorter than
 * the input. Functions returning string views point into the caller's text, which must outlive
 * them, while parsed rows copy the element text. Nothing is remembered between calls.
 */
#include "kelm/qm/text.hpp"

#include "kelm/common/json_record.hpp"
#include "kelm/qm/contract.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "sylo/core/interner.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::qm {
namespace {

// The words are views into line, so they are valid only as long as its text is.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  sylo::core::for_each_unicode_word(line, [&](std::string_view w) { out.push_back(w); });
  return out;
}

using sylo::core::ascii_iequals;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the whole token against a decimal grammar before converting it, so a number with trailing
// characters is refused, not cut short. "-1.5e-3" and ".5" are accepted; "1e", "0x10", "12abc" and
// "1.0D-3" are not.
std::optional<double> qm_parse_number(std::string_view token) {
  std::string_view body = token;
  bool negative = false;
  // The sign is removed by hand because std::from_chars does not accept a leading plus. Only one
  // is removed, so "+-1" fails the digit check below.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  const std::string lower = sylo::core::ascii_lower(body);
  // Infinity and NaN are accepted in any letter case, so callers can receive values that are not
  // finite.
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, n = body.size(), digits = 0;
  while (i < n && is_digit(body[i])) ++i, ++digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && is_digit(body[i])) ++i, ++digits;
  }
  // Refuses tokens without a digit in the mantissa, such as "." or "e5".
  if (digits == 0) return std::nullopt;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_start = i;
    while (i < n && is_digit(body[i])) ++i;
    // An exponent mark must be followed by at least one digit, so "1e+" is refused.
    if (i == exp_start) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, v, std::chars_format::general);
  if (ptr != body.data() + n) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // strtod rounds overflow to infinity and underflow towards zero.
    const std::string copy(body);
    // from_chars leaves v unchanged when the value is out of range, so strtod supplies the result:
    // 1e999 becomes infinity. It needs the NUL-terminated copy, since a view has no terminator.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// A final newline adds no empty line, but blank lines in between are kept: "a\r\n\nb\n" gives "a",
// "" and "b". A carriage return is removed only in front of a newline, so one at the very end of
// the text stays.
std::vector<std::string_view> qm_split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

// Values that are not strings are skipped, so positions in the result need not match those in the
// array.
std::vector<std::string> json_array_collect_strings(const kelm::common::JsonArray& items) {
  std::vector<std::string> out;
  for (const auto& v : items)
    if (const auto* s = std::get_if<std::string>(&v.storage())) out.push_back(*s);
  return out;
}

std::vector<std::string_view> qm_collect_nonblank_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : qm_split_lines(text)) {
    auto t = sylo::core::unicode_trim(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::vector<std::string> qm_collect_leading_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : qm_split_lines(text)) {
    auto toks = tokens_of(line);
    if (!toks.empty()) out.emplace_back(toks.front());
  }
  return out;
}

// Takes the last word of each line if it is a number. Other lines add nothing, so an entry's
// position is not its line number.
std::vector<double> qm_collect_trailing_numbers(std::string_view text) {
  std::vector<double> out;
  for (auto line : qm_split_lines(text)) {
    auto toks = tokens_of(line);
    if (toks.empty()) continue;
    if (auto v = qm_parse_number(toks.back())) out.push_back(*v);
  }
  return out;
}

// Expects a label and three numbers and ignores further columns. The label itself is not checked
// against any list of elements.
std::optional<QmXyzRow> qm_parse_xyz_row(std::string_view line) {
  auto toks = tokens_of(line);
  if (toks.size() < 4) return std::nullopt;
  auto x = qm_parse_number(toks[1]), y = qm_parse_number(toks[2]), z = qm_parse_number(toks[3]);
  if (!x || !y || !z) return std::nullopt;
  return QmXyzRow{std::string(toks[0]), *x, *y, *z};
}

// The budget counts lines read, not rows found: with a budget of 5 and two header lines that do
// not parse, at most three rows come back.
std::vector<QmXyzRow> qm_collect_xyz_rows(std::string_view text, std::size_t line_budget) {
  std::vector<QmXyzRow> out;
  auto lines = qm_split_lines(text);
  for (std::size_t i = 0; i < lines.size() && i < line_budget; ++i)
    if (auto row = qm_parse_xyz_row(lines[i])) out.push_back(std::move(*row));
  return out;
}

// Like qm_parse_xyz_row, but a fifth word is required and must be a number, the charge.
std::optional<QmChargeTableRow> qm_parse_charge_table_row(std::string_view line) {
  auto toks = tokens_of(line);
  if (toks.size() < 5) return std::nullopt;
  auto x = qm_parse_number(toks[1]), y = qm_parse_number(toks[2]), z = qm_parse_number(toks[3]);
  auto q = qm_parse_number(toks[4]);
  if (!x || !y || !z || !q) return std::nullopt;
  return QmChargeTableRow{std::string(toks[0]), *x, *y, *z, *q};
}

std::vector<QmChargeTableRow> qm_collect_charge_table_rows(std::string_view text) {
  std::vector<QmChargeTableRow> out;
  for (auto line : qm_split_lines(text))
    if (auto row = qm_parse_charge_table_row(line)) out.push_back(std::move(*row));
  return out;
}

std::vector<std::string> qm_charge_atom_elements(const std::vector<QmChargeTableRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.element);
  return out;
}

// Mixes two charge tables row by row, pairing atoms by position alone, and stops at the shorter
// table. Element and coordinates come from gas. With delta 0.5, charges of -0.8 in gas and -1.0 in
// solvent give -0.9; delta 0 keeps the gas charge and delta 1 the solvent charge.
std::vector<QmChargeTableRow> qm_resp2_mix_atoms(const std::vector<QmChargeTableRow>& gas,
                                                 const std::vector<QmChargeTableRow>& solvent,
                                                 double delta) {
  std::vector<QmChargeTableRow> out;
  const std::size_t n = std::min(gas.size(), solvent.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    QmChargeTableRow row = gas[i];
    const double from_solvent = delta * solvent[i].charge;
    const double from_gas = (1.0 - delta) * gas[i].charge;
    row.charge = from_solvent + from_gas;
    out.push_back(std::move(row));
  }
  return out;
}

// Numbers the atoms from zero in the order of the charges.
std::vector<KelmBuildChargeAtom> qm_kelm_build_charge_atoms(std::vector<double> charges) {
  std::vector<KelmBuildChargeAtom> out;
  out.reserve(charges.size());
  for (std::size_t i = 0; i < charges.size(); ++i) out.push_back({i, charges[i]});
  return out;
}

std::vector<std::string> qm_collect_missing_outputs(const std::string& work_dir,
                                                    const std::vector<std::string>& expected) {
  std::vector<std::string> missing;
  for (const auto& name : expected) {
    const std::string path = (std::filesystem::path(work_dir) / name).string();
    struct stat st {};
    // Any stat failure counts as missing, including a link whose target does not exist. Only
    // presence is tested, so an empty file or a directory passes.
    if (::stat(path.c_str(), &st) != 0) missing.push_back(name);
  }
  return missing;
}

// Keeps ASCII letters, digits, "-" and "_" and replaces every other character with "_", so "Cα 1"
// becomes "C__1". Different labels can give the same result, and an empty label stays empty.
std::string qm_sanitize_identifier(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        is_digit(static_cast<char>(c)) || c == '-' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character, whatever its encoded length; a stray byte
    // counts as one character.
    std::size_t len = sylo::core::utf8_lead_len(c);
    // Stops at the first byte that is not a continuation byte, so a cut-off sequence does not
    // swallow what follows: the bytes E2 82 41 become "_A".
    std::size_t j = i + 1;
    while (j < label.size() && j < i + len && (static_cast<unsigned char>(label[j]) & 0xC0) == 0x80)
      ++j;
    out.push_back('_');
    // j is at least i + 1, so the loop advances even on a stray byte.
    i = j;
  }
  return out;
}

std::vector<std::string> qm_output_format_names(const std::vector<QmOutputFormat>& formats) {
  std::vector<std::string> out;
  for (auto f : formats) out.emplace_back(f == QmOutputFormat::Json ? "json" : "yaml");
  return out;
}

std::vector<std::string> qm_charge_format_names(const std::vector<QmChargeFormat>& formats) {
  std::vector<std::string> out;
  for (auto f : formats)
    out.emplace_back(f == QmChargeFormat::KelmQm ? "kelm-qm" : "kelm-build-charge");
  return out;
}

// Returns an error for an absolute path or one with a ".." component, and nullopt otherwise. It
// looks only at the text: "a/../b" is refused although it would end up inside, while "a..b" passes
// because components are compared whole.
std::optional<std::string> qm_work_dir_escape_error(std::string_view what, std::string_view value) {
  bool escapes = !value.empty() && value.front() == '/';
  std::size_t start = 0;
  // The bound includes value.size() so that the empty piece after a trailing slash is still a
  // valid start; after the last component start is one past it and the loop ends.
  while (!escapes && start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    escapes = value.substr(start, end - start) == "..";
    start = end + 1;
  }
  if (!escapes) return std::nullopt;
  return std::string(what) + " must stay inside runtime.work_dir: '" +
         sylo::core::capped_value(value) + "'";
}

// The order decides the message: "../x" and a bare ".." are reported as leaving the work
// directory, while "a/b" is reported as a path where a file name is needed.
std::optional<std::string> qm_basename_error(std::string_view basename) {
  if (basename.find('\0') != std::string_view::npos)
    return std::string("engine.settings.basename must not contain a NUL byte");
  if (auto e = qm_work_dir_escape_error("engine.settings.basename", basename)) return e;
  if (basename.find('/') == std::string_view::npos) return std::nullopt;
  return "engine.settings.basename must be a file name, not a path: '" +
         sylo::core::capped_value(basename) + "'";
}

kelm::common::JsonValue qm_issue_new(std::string code, std::string path, std::string message) {
  // Issues name their field by its JSON pointer ("/molecule/source/path");
  // the checks write the request's fields as dotted paths, converted here.
  if (path == ".") {
    // A lone dot stands for the whole request, whose JSON pointer is the empty string. A dotted
    // path that cannot be converted ends up empty as well.
    path.clear();
  } else if (!path.empty() && path.front() != '/') {
    path = kelm::common::agent_json_pointer(std::string_view(path)).value_or(std::string());
  }
  // The prose names the request's fields by pointer too.
  message = kelm::common::json_prose_pointers(std::move(message), kQmRequest);
  kelm::common::JsonObject o;
  o.emplace_back("code", kelm::common::JsonValue(std::move(code)));
  o.emplace_back("message", kelm::common::JsonValue(std::move(message)));
  o.emplace_back("path", kelm::common::JsonValue(std::move(path)));
  return kelm::common::JsonValue(std::move(o));
}

// The range is half open: from 2 to 6 with 3 taken gives 2, 4 and 5. If start is not below end,
// the result is empty.
std::vector<std::size_t> qm_indices_not_in_set(std::size_t start, std::size_t end,
                                               const std::set<std::size_t>& taken) {
  std::vector<std::size_t> out;
  for (std::size_t i = start; i < end; ++i)
    if (!taken.contains(i)) out.push_back(i);
  return out;
}

// Returns indices into reference in ascending order. An atom with a blank element matches
// everything; otherwise elements compare without regard to case, so "CL" matches "Cl".
std::vector<std::size_t> qm_element_candidates(
    const std::vector<kelm::structure::StructureAtom>& reference,
    const kelm::structure::StructureAtom& atom) {
  std::vector<std::size_t> out;
  const bool blank = sylo::core::unicode_trim(atom.element).empty();
  for (std::size_t i = 0; i < reference.size(); ++i)
    if (blank || ascii_iequals(reference[i].element, atom.element)) out.push_back(i);
  return out;
}

// false sorts before true, so the negated comparison puts atoms with the same name first, and the
// index settles the rest. An index outside reference throws from at().
std::pair<bool, std::size_t> qm_candidate_order_key(
    const std::vector<kelm::structure::StructureAtom>& reference,
    const kelm::structure::StructureAtom& atom, std::size_t index) {
  return {!ascii_iequals(reference.at(index).name, atom.name), index};
}

// Gives each atom its own list of reference indices, best match first. A list can be empty, and
// one reference atom can appear in several lists, as nothing is assigned here.
std::vector<std::vector<std::size_t>> qm_mol2_atom_candidates(
    const std::vector<kelm::structure::StructureAtom>& atoms,
    const std::vector<kelm::structure::StructureAtom>& reference) {
  std::vector<std::vector<std::size_t>> out;
  out.reserve(atoms.size());
  for (const auto& atom : atoms) {
    auto candidates = qm_element_candidates(reference, atom);
    if (candidates.size() >= 2)
      std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        // The index makes every key distinct, so the order is fully determined although std::sort
        // is not stable. For reference names C1, C2 and C3 of one element and an atom named C2,
        // the result is 1, 0, 2.
        return qm_candidate_order_key(reference, atom, a) <
               qm_candidate_order_key(reference, atom, b);
      });
    out.push_back(std::move(candidates));
  }
  return out;
}

}  // namespace kelm::qm
