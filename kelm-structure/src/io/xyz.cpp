// Plain XYZ (read and write) and Tinker XYZ (read).

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/element_guess.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/xyz_text.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace kelm::structure {

namespace {

StructureAtom xyz_atom(std::string_view symbol, float x, float y, float z) {
  StructureAtom a;
  a.coords = {x, y, z};
  a.name = symbol;
  a.element = symbol;
  return a;
}

// Drops the repeats of a pair, keeping the list in order of first appearance.
void keep_first_of_each(std::vector<BondPair>& pairs) {
  std::vector<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pairs[a] < pairs[b]; });
  std::vector<char> repeat(pairs.size(), 0);
  for (std::size_t k = 1; k < order.size(); ++k)
    if (pairs[order[k]] == pairs[order[k - 1]]) repeat[order[k]] = 1;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (!repeat[i]) pairs[kept++] = pairs[i];
  pairs.resize(kept);
}

// Element of a Tinker atom, which has a name and a force-field type but no
// mass: a name written as a symbol is one (Cl, Br); else the one name
// guesser's, an atom without partners read as alone in its residue, so
// that its letters spell an ion (CA, NA, K+) and a bonded CA, CH3 or HN is
// C, C and H. A name without a letter is none.
std::string tinker_element(std::string_view name, bool bonded) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (name.size() == 2 && !lower(name[0]) && lower(name[1]))
    if (const auto* e = sylo::core::element_by_symbol(name)) return std::string(e->symbol);
  return sylo::core::guess_element(name, {}, !bonded).value_or(std::string());
}

// Room to reserve for a count read from a header: never more than the
// remaining text can hold.
std::size_t reserve_for(std::uint64_t count, std::size_t remaining_bytes, std::size_t min_line) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining_bytes / min_line + 1));
}

// Whether the text ends in the line just read, without its line feed.
bool ends_unfed(const LineCursor& cur, std::string_view text) {
  return cur.at_end() && !text.empty() && text.back() != '\n' && text.back() != '\r';
}

// A file that ends in its last atom line without its line feed, the line
// not whole as the trajectory reader holds it (sylo::io::LineShapes).
StructureError first_frame_cut() {
  return StructureError::parse(
      "the file ends in its atom lines: its first frame is cut, and it holds no whole frame");
}

// After a frame's atom lines only blank lines, the file's end or the next
// frame's count line may stand (the trajectory reader's rule): another atom
// line means the count disagrees with the atom lines. (A Tinker atom line
// begins with a number, as its count line does: there the two cannot be
// told apart.)
StructResult<void> next_frame_or_end(LineCursor& cur, std::uint64_t count) {
  for (;;) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) return {};
    const std::string_view line = ws_trim(**next);
    if (line.empty()) continue;
    if (parse_count(line)) return {};
    return structure_fail(at_line(
        cur, StructureError::parse(fmt::format(
                 "xyz count line gives {} atoms, but more atom lines follow them ('{}'): the count "
                 "disagrees with the atom lines",
                 count, sylo::core::capped_value(line)))));
  }
}

// Whether a last atom line without its line feed is whole; one the lines
// before it cannot tell is read whole, and said.
bool unfed_whole(sylo::io::LineShapes::Verdict v, std::string_view path) {
  if (v == sylo::io::LineShapes::Verdict::Unsure) sylo::io::io_tell_unsure_last_line(path);
  return v != sylo::io::LineShapes::Verdict::Cut;
}

StructResult<StructureData> parse_xyz(std::string_view text, std::string_view path) {
  LineCursor cur(text);
  auto first = cur.next();
  if (!first) return structure_fail(first.error());
  if (!*first) return structure_fail(StructureError::parse("xyz missing atom count"));
  auto count = parse_count(ws_trim(**first));
  if (!count) return structure_fail(at_line(cur, StructureError::parse("invalid xyz count")));
  StructureData data;
  data.atoms.reserve(reserve_for(*count, cur.remaining_bytes(), 8));
  // The comment line: an extended XYZ one declares the atom lines' columns.
  auto comment = cur.next();
  std::optional<sylo::core::XyzProperties> props;
  if (comment && *comment) props = sylo::core::xyz_comment_properties(**comment).properties;
  std::vector<std::string_view> words;
  // The atom lines before the last, which a last line without its line
  // feed is held to.
  sylo::io::LineShapes shapes;
  std::string_view last_atom;
  bool stopped_short = false;
  // The header's count of atom lines is the structure: what follows is the
  // next frame of a trajectory.
  while (data.atoms.size() < *count) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    Tokens<4> t(**next);
    if (t.count == 0) continue;
    if (!last_atom.empty()) shapes.add(last_atom);
    last_atom = **next;
    std::optional<std::size_t> label = 0;
    std::size_t pos = 1;
    if (props) {
      words.clear();
      WhitespaceSplitter split(**next);
      while (auto w = split.next()) words.push_back(*w);
      if (auto why = sylo::core::xyz_properties_refusal(*props, words))
        return structure_fail(at_line(cur, StructureError::parse("xyz atom line: " + *why)));
      pos = props->pos;
      label = props->label;
    } else if (t.count < 4) {
      stopped_short = true;
      break;  // the next frame's count line: this one is short
    }
    static constexpr const char* msgs[3] = {"bad xyz x", "bad xyz y", "bad xyz z"};
    float v[3];
    for (int k = 0; k < 3; ++k) {
      const std::string_view w = props ? words[pos + k] : t[1 + k];
      auto x = parse_f32(w);
      if (!x) return structure_fail(at_line(cur, StructureError::parse(msgs[k])));
      if (auto refused = nonfinite_coordinate(cur, k, *x, w))
        return structure_fail(std::move(*refused));
      v[k] = *x;
    }
    const std::string_view name = !props ? t[0] : label ? words[*label] : "X";
    data.atoms.push_back(xyz_atom(name, v[0], v[1], v[2]));
  }
  if (data.atoms.empty()) return structure_fail(StructureError::parse("no atoms found in xyz"));
  // A short frame is the count line's fault: line 1.
  if (data.atoms.size() < *count)
    return structure_fail(sylo::core::error_at_line(
        StructureError::parse(
            fmt::format("xyz expected {} atoms, found {}", *count, data.atoms.size())),
        1));
  if (ends_unfed(cur, text) && !unfed_whole(shapes.judge(last_atom), path))
    return structure_fail(at_line(cur, first_frame_cut()));
  if (!stopped_short)
    if (auto ok = next_frame_or_end(cur, *count); !ok)
      return structure_fail(std::move(ok.error()));
  return data;
}

StructResult<StructureData> parse_tinker_xyz(std::string_view text, std::string_view path) {
  LineCursor cur(text);
  auto header = cur.next();
  if (!header) return structure_fail(header.error());
  if (!*header) return structure_fail(StructureError::parse("tinker xyz missing header"));
  WhitespaceSplitter hs(**header);
  auto first = hs.next();
  if (!first)
    return structure_fail(at_line(cur, StructureError::parse("tinker xyz missing atom count")));
  auto count = parse_count(*first);
  if (!count)
    return structure_fail(at_line(cur, StructureError::parse("invalid tinker xyz count")));
  StructureData data;
  data.atoms.reserve(reserve_for(*count, cur.remaining_bytes(), 10));
  auto fail_at = [&](std::string message) {
    return structure_fail(at_line(cur, StructureError::parse(std::move(message))));
  };
  bool second_line = true;
  // Only the first six fields count: the partners are as many as the bonds.
  sylo::io::LineShapes shapes(6);
  std::string_view last_atom;
  while (data.atoms.size() < *count) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    Tokens<6> t(**next);
    // Periodic files (and every frame of an archive) give the cell as a, b,
    // c, alpha, beta, gamma after the header; an atom line's second token is
    // its name.
    if (std::exchange(second_line, false) && t.count >= 2 && parse_f32(t[1])) {
      float cell[6];
      for (std::size_t k = 0; k < 6; ++k) {
        auto v = k < t.count ? parse_f32(t[k]) : std::nullopt;
        if (!v)
          return fail_at("tinker xyz box line needs six numbers: a, b, c, alpha, beta, gamma");
        static constexpr const char* kNames[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
        if (auto refused = nonfinite_value(cur, fmt::format("tinker xyz cell {}", kNames[k]), *v, t[k]))
          return structure_fail(std::move(*refused));
        cell[k] = *v;
      }
      const double lengths_angles[6] = {cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]};
      if (auto fault = sylo::core::cell_lengths_fault(lengths_angles, "tinker xyz cell"))
        return fail_at(*fault);
      data.box_matrix = box_from_cell(cell);
      continue;
    }
    if (t.count < 5) continue;
    if (!last_atom.empty()) shapes.add(last_atom);
    last_atom = **next;
    static constexpr const char* msgs[3] = {"bad tinker x", "bad tinker y", "bad tinker z"};
    float v[3];
    for (int k = 0; k < 3; ++k) {
      auto x = parse_f32(t[2 + k]);
      if (!x) return structure_fail(at_line(cur, StructureError::parse(msgs[k])));
      if (auto refused = nonfinite_coordinate(cur, k, *x, t[2 + k]))
        return structure_fail(std::move(*refused));
      v[k] = *x;
    }
    // Bonded partners, after the atom type, by their 1-based place in the file.
    const std::uint64_t self = data.atoms.size() + 1;
    WhitespaceSplitter rest(**next);
    for (int k = 0; k < 6; ++k) (void)rest.next();
    while (auto tok = rest.next()) {
      auto partner = parse_count(*tok);
      if (!partner) return fail_at(fmt::format("bad tinker bonded partner '{}'", *tok));
      if (*partner == 0 || *partner > *count)
        return fail_at(fmt::format("tinker bonded partner {} outside atoms 1 to {}", *partner,
                                   *count));
      if (*partner == self)
        return fail_at(fmt::format("tinker atom {} lists itself as a bonded partner", self));
      data.bonds.emplace_back(std::min(self, *partner) - 1, std::max(self, *partner) - 1);
    }
    data.atoms.push_back(xyz_atom(t[1], v[0], v[1], v[2]));
    if (t.count > 5) data.atoms.back().type = t[5];
  }
  if (data.atoms.size() != *count)
    return structure_fail(sylo::core::error_at_line(
        StructureError::parse(
            fmt::format("tinker xyz expected {} atoms, found {}", *count, data.atoms.size())),
        1));
  // A Tinker line holds its type after its coordinates.
  if (ends_unfed(cur, text) && ((shapes.empty() && Tokens<6>(last_atom).count < 6) ||
                                !unfed_whole(shapes.judge(last_atom), path)))
    return structure_fail(at_line(cur, first_frame_cut()));
  keep_first_of_each(data.bonds);  // each bond is listed at both of its atoms
  std::vector<std::uint8_t> bonded(data.atoms.size(), 0);
  for (auto [i, j] : data.bonds) bonded[i] = bonded[j] = 1;
  for (std::size_t i = 0; i < data.atoms.size(); ++i)
    data.atoms[i].element = tinker_element(data.atoms[i].name, bonded[i] != 0);
  return data;
}


// A Tinker file named .xyz, told by its first lines (the rule the XYZ
// trajectory reader shares).
bool holds_tinker_xyz(std::string_view text) {
  LineCursor cur(text);
  std::array<std::string_view, 3> lines;
  std::size_t n = 0;
  while (n < lines.size()) {
    auto line = cur.next();
    if (!line || !*line) break;
    lines[n++] = **line;
  }
  return sylo::core::xyz_lines_hold_tinker(std::span<const std::string_view>(lines.data(), n));
}

}  // namespace

StructResult<StructureData> structure_read_xyz(const std::string& path) {
  return read_then_parse(path, [&](std::string_view text) {
    return holds_tinker_xyz(text) ? parse_tinker_xyz(text, path) : parse_xyz(text, path);
  });
}

StructResult<StructureData> structure_read_tinker_xyz(const std::string& path) {
  return read_then_parse(path, [&](std::string_view text) { return parse_tinker_xyz(text, path); });
}

StructResult<void> structure_write_xyz(const StructureData& data, const std::string& path,
                                       float scale) {
  // The box is left out: only the coordinates are written.
  if (auto refused = structure_scaled_refusal(data, scale, 0.0f, false))
    return structure_fail(std::move(*refused));
  std::string out;
  out.reserve(data.atoms.size() * 40 + 32);
  put_int(out, static_cast<std::int64_t>(data.atoms.size()));
  out += "\nkelm_pack";
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    out += '\n';
    // Never a blank symbol, which would shift the columns: the name's
    // element, else the dummy X.
    const std::string symbol = written_element(data.atoms, i);
    out += symbol.empty() ? std::string_view("X") : std::string_view(symbol);
    for (int k = 0; k < 3; ++k) {
      out += ' ';
      put_fixed(out, a.coords[k] * scale, 6);
    }
  }
  out += '\n';
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
