// CHARMM coordinate files: read normal and extended layouts, write extended.

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/io/last_frame_cut.hpp"
#include "internal.hpp"

namespace kelm::structure {

namespace {

enum class CrdContent : std::uint8_t { Charmm, AmberRestart, AmberTrajectory };

// What a `.crd` holds. CHARMM's opens with "*" title lines; AMBER's
// restarts (traditionally named .crd too) open with a title and then the
// atom count (and time), its mdcrd trajectories with a title and then rows
// of 8-column numbers.
CrdContent crd_content(std::string_view text) {
  LineCursor cur(text);
  auto first = cur.next();
  if (!first || !*first || ws_trim(**first).starts_with('*')) return CrdContent::Charmm;
  auto second = cur.next();
  if (!second || !*second) return CrdContent::Charmm;
  const std::string_view line = **second;
  Tokens<3> t(line);
  if ((t.count == 1 || t.count == 2) && parse_count(t[0]) && (t.count == 1 || parse_f32(t[1])))
    return CrdContent::AmberRestart;
  std::string_view rest = line;
  while (!rest.empty() && ws_len_at(rest, rest.size() - 1) == 1) rest.remove_suffix(1);
  std::size_t fields = 0;
  for (; !rest.empty(); ++fields) {
    const std::string_view field = first_chars(rest, 8);
    rest.remove_prefix(field.size());
    if (!parse_f32(ws_trim(field))) return CrdContent::Charmm;
  }
  return fields >= 3 ? CrdContent::AmberTrajectory : CrdContent::Charmm;
}

// CHARMM's atom-line columns, [begin, end) in bytes, field by field: atom
// number, residue number, residue name, atom name, x, y, z, segment id,
// residue id, weighting. The normal layout is (2I5,1X,A4,1X,A4,3F10.5,1X,A4,
// 1X,A4,F10.5), the extended one (2I10,2X,A8,2X,A8,3F20.10,2X,A8,2X,A8,F20.10).
using CrdColumns = std::array<std::pair<std::uint8_t, std::uint8_t>, 10>;
constexpr CrdColumns kCrdNormal{{{0, 5}, {5, 10}, {11, 15}, {16, 20}, {20, 30},
                                 {30, 40}, {40, 50}, {51, 55}, {56, 60}, {60, 70}}};
constexpr CrdColumns kCrdExtended{{{0, 10}, {10, 20}, {22, 30}, {32, 40}, {40, 60},
                                   {60, 80}, {80, 100}, {102, 110}, {112, 120}, {120, 140}}};

using CrdFields = std::array<std::string_view, 10>;
// A line's fields as cut at the columns, with its numbers read.
struct CrdColumnLine {
  CrdFields field;
  std::array<float, 3> xyz{};
  float weight = 0.0f;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fields of an atom line cut at the layout's columns, where a split at
// blanks cannot hold it: numbers that fill their columns run together
// ("4248210000" is atom 42482 of residue 10000, "-69.06399-137.70795" two
// coordinates), and a blank name or segment shifts the fields after it. Only
// a line laid out in the columns is cut there: printable ASCII, the numbers
// and blank-free texts in their fields, blanks between the fields that have
// them, nothing past the last. `tokens` is the line's count of blank-split
// tokens: equal to its fields through the last non-blank one, the split
// holds the line and it is read by its tokens.
std::optional<CrdColumnLine> crd_fields_by_column(std::string_view line, std::size_t tokens,
                                                  const CrdColumns& cols) {
  if (line.size() < cols[6].second || line.size() > cols[9].second) return std::nullopt;
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; }))
    return std::nullopt;
  CrdColumnLine out;
  CrdFields& f = out.field;
  std::size_t gap = 0, through = 0;
  for (std::size_t k = 0; k < cols.size() && cols[k].first < line.size(); ++k) {
    const auto [begin, end] = cols[k];
    if (line.substr(gap, begin - gap).find_first_not_of(' ') != std::string_view::npos)
      return std::nullopt;
    f[k] = ws_trim(line.substr(begin, end - begin));
    if (f[k].find(' ') != std::string_view::npos) return std::nullopt;
    if (!f[k].empty()) through = k + 1;
    gap = end;
  }
  if (gap < line.size()) return std::nullopt;  // a gap's blank (the line has no trailing blank)
  if (tokens == through) return std::nullopt;
  if (!all_digits(f[0]) || !parse_i32(f[1])) return std::nullopt;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto v = parse_f32(f[4 + k]);
    if (!v) return std::nullopt;
    out.xyz[k] = *v;
  }
  if (!f[9].empty()) {
    const auto w = parse_f32(f[9]);
    if (!w) return std::nullopt;
    out.weight = *w;
  }
  return out;
}

StructResult<StructureData> parse_charmm_crd(std::string_view text) {
  StructureData data;
  std::vector<std::uint8_t> from_name;
  bool count_seen = false, extended = false;
  std::uint64_t declared = 0;
  LineCursor cur(text);
  static constexpr const char* msgs[3] = {"bad crd x", "bad crd y", "bad crd z"};
  // The whole atom lines, which a last one without its line feed is held
  // to: written as they write their fields and, where they are all of one
  // length (a fixed-column writer), of that length, as a cut in a word or
  // an integer (a residue id) shows only there.
  sylo::io::LineShapes shapes;
  std::optional<std::size_t> width;
  bool widths_agree = true;
  for (;;) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    std::string_view t = ws_trim(**next);
    if (t.empty() || t.front() == '*') continue;
    if (!count_seen) {
      WhitespaceSplitter s(t);
      auto first = s.next();
      if (first && parse_count(*first) && Tokens<9>(t).count >= 7) {
        // No count line: the first atom line stands where it would be.
        return structure_fail(at_line(
            cur, StructureError::parse(fmt::format(
                     "crd count line is an atom line, not an atom count: '{}' (the line after "
                     "the titles gives the count)",
                     sylo::core::capped_value(t)))));
      } else if (first && parse_count(*first)) {
        count_seen = true;
        declared = *parse_count(*first);
        // "EXT" after the count: the extended layout's columns.
        const auto marker = s.next();
        extended = marker && sylo::core::ascii_iequals(*marker, "EXT");
        data.atoms.reserve(std::min<std::uint64_t>(declared, cur.remaining_bytes() / 40 + 1));
      } else if (first && all_digits(*first)) {
        return structure_fail(at_line(cur, StructureError::parse(fmt::format(
                                               "crd atom count {} is too large",
                                               sylo::core::capped_value(*first)))));
      } else {
        // The line after the titles is the count: passed over, the first
        // atom line would be taken for it and lost.
        return structure_fail(at_line(
            cur, StructureError::parse(fmt::format("crd count line holds no atom count: '{}'",
                                                   sylo::core::capped_value(t)))));
      }
      continue;
    }
    // Tokens: atom number, residue number (running through the file),
    // residue name, atom name, x, y, z, segment id, residue id (within the
    // segment, perhaps with an insertion code: 27A), weighting.
    Tokens<9> tok(t);
    // Ten tokens are the ten fields: the split holds the line.
    const std::string_view line = (**next).substr(0, t.data() + t.size() - (**next).data());
    if (cur.at_end() && text.back() != '\n' && text.back() != '\r') {
      if (!shapes.whole(line) || (width && widths_agree && line.size() != *width))
        return structure_fail(at_line(
            cur, StructureError::parse("the file ends in its atom lines: its first frame is cut, "
                                       "and it holds no whole frame")));
    } else {
      shapes.add(line);
      widths_agree = widths_agree && (!width || *width == line.size());
      width = line.size();
    }
    const auto cut = tok.count >= 10 ? std::nullopt
                                     : crd_fields_by_column(line, tok.count,
                                                            extended ? kCrdExtended : kCrdNormal);
    if (!cut && tok.count < 7) continue;
    // By tokens: the segment id only when present, and the last token,
    // whichever it is, as the weighting.
    const CrdFields f = cut ? cut->field
                            : CrdFields{tok[0], tok[1], tok[2], tok[3], tok[4], tok[5], tok[6],
                                        tok.count > 7 ? tok[7] : std::string_view{},
                                        tok.count > 8 ? tok[8] : std::string_view{}, tok.last};
    StructureAtom a;
    for (int k = 0; k < 3; ++k) {
      const auto v = cut ? std::optional(cut->xyz[k]) : parse_f32(f[4 + k]);
      if (!v) return structure_fail(StructureError::parse(msgs[k]));
      if (auto refused = nonfinite_coordinate(cur, k, *v, f[4 + k]))
        return structure_fail(std::move(*refused));
      a.coords[k] = *v;
    }
    const auto resid = parse_residue_number(f[8]);
    a.resid = resid ? resid->number : parse_i32(f[1]).value_or(1);
    if (resid && resid->insertion_code) {
      a.pdb.emplace();
      a.pdb->insertion_code = resid->insertion_code;
    }
    a.resname = f[2];
    a.name = f[3];
    a.segid = f[7];
    a.charge = cut ? cut->weight : parse_f32(f[9]).value_or(0.0f);
    // The weighting is the tenth column; a shorter line's last word is another.
    if (cut ? !f[9].empty() : tok.count >= 10)
      if (auto refused = nonfinite_value(cur, "weighting", a.charge, f[9]))
        return structure_fail(std::move(*refused));
    data.atoms.push_back(std::move(a));
    from_name.push_back(1);
  }
  if (data.atoms.empty()) return structure_fail(StructureError::parse("no atoms found in crd"));
  // A file cut short is refused, not read in part.
  if (count_seen && declared > data.atoms.size())
    return structure_fail(StructureError::parse(fmt::format(
        "crd declares {} atoms but holds only {}", declared, data.atoms.size())));
  // So is one holding more: which of its atoms are the structure's?
  if (count_seen && declared < data.atoms.size())
    return structure_fail(StructureError::parse(fmt::format(
        "crd declares {} atoms but holds {}", declared, data.atoms.size())));
  assign_elements_from_names(data.atoms, from_name, "X");
  return data;
}

}  // namespace

bool crd_text_is_amber_restart(std::string_view text) {
  return crd_content(text) == CrdContent::AmberRestart;
}

StructResult<StructureData> structure_read_charmm_crd(
    const std::string& path, const std::optional<std::string>& prmtop_path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  switch (crd_content(*bytes)) {
    case CrdContent::AmberRestart:
      return structure_parse_inpcrd(*bytes, path, prmtop_path);
    case CrdContent::AmberTrajectory:
      return structure_fail(structure_error_in_file(
          path, StructureError::parse(
                    "an AMBER mdcrd trajectory, which holds no topology: read the system from "
                    "its .prmtop and open this file as a trajectory beside it "
                    "(open_trajectory_auto(path, system) or PyTrajectory.open_mdcrd)")));
    case CrdContent::Charmm:
      break;
  }
  auto data = parse_charmm_crd(*bytes);
  if (!data) return structure_fail(structure_error_in_file(path, data.error()));
  return data;
}

namespace {

bool same_crd_residue(const StructureAtom& a, const StructureAtom& b) {
  return a.segid == b.segid && a.resid == b.resid && a.resname == b.resname &&
         insertion_code_of(a) == insertion_code_of(b);
}

}  // namespace

std::string crd_text_field(std::string_view text) {
  return std::string(first_bytes_whole(ws_trim(text), 8));
}

StructResult<void> structure_write_charmm_crd(const StructureData& data, const std::string& path,
                                              float scale) {
  // Twenty columns a number, each after a field that may fill its own: a
  // reader splitting at blanks needs one before it.
  namespace forms = sylo::io::forms;
  if (auto refused = structure_coordinates_refusal(data, forms::kCrdCoordinate,
                                                   forms::kCrdCoordinate, scale))
    return structure_fail(std::move(*refused));
  const sylo::io::ValueCheck weighting(forms::kCrdWeighting);
  for (std::size_t i = 0; i < data.atoms.size(); ++i)
    if (const float q = data.atoms[i].charge; !weighting.holds(q))
      return structure_fail(structure_refusal(weighting.refusal(q, {}, i)));
  std::string out;
  out.reserve(data.atoms.size() * 150 + 128);
  out += "* TITLE kelm-pack\n* Packmol-style CHARMM CRD export\n*\n";
  put_int(out, static_cast<std::int64_t>(data.atoms.size()), 10);
  out += " EXT\n";
  // Column 2 numbers the residues through the file; column 9 holds the
  // residue's own id, which restarts by segment.
  std::int64_t resno = 0;
  std::string resid;
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    if (i == 0 || !same_crd_residue(data.atoms[i - 1], a)) ++resno;
    put_int(out, static_cast<std::int64_t>(i + 1), 10);
    put_int(out, resno, 10);
    out += "  ";
    put_column(out, crd_text_field(a.resname), 8, Align::Left);
    out += "  ";
    put_column(out, crd_text_field(a.name), 8, Align::Left);
    for (int k = 0; k < 3; ++k) put_fixed(out, a.coords[k] * scale, 10, 20);
    out += "  ";
    std::string seg = crd_text_field(a.segid);
    put_column(out, seg.empty() ? crd_text_field(a.resname) : seg, 8, Align::Left);
    out += "  ";
    // The number alone: MDAnalysis reads the column as an integer, and a
    // digit code would read back as one of the number's (the writer's
    // warning names the codes left out; column 2 keeps such residues apart).
    resid = fmt::format("{}", a.resid);
    put_column(out, crd_text_field(resid), 8, Align::Left);
    put_fixed(out, a.charge, 10, 20);
    out += '\n';
  }
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
