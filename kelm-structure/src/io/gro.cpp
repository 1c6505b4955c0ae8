// GROMACS GRO: single-frame reading and writing (nm on disk, Å in memory).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace kelm::structure {

using sylo::core::TrajError;
using sylo::core::TrajResult;

namespace {

// Copies one fixed-column field out of the line, so the result does not depend on the text's
// lifetime. A field that is absent or that cuts through a multi-byte character is an error; name
// just labels the message.
[[nodiscard]] TrajResult<std::string> gro_text(std::string_view line, std::size_t start,
                                               std::size_t end, std::string_view name) {
  Field f = fixed_column_field(line, start, end);
  if (f.state == FieldState::Absent)
    return sylo::core::traj_fail(TrajError::parse("line too short"));
  if (f.state == FieldState::Split)
    return sylo::core::traj_fail(
        TrajError::parse(fmt::format("{} field splits a multi-byte character", name)));
  return std::string(f.text);
}

}  // namespace

// Reads a title, an atom count, that many atom lines and a box line, and leaves coordinates and
// box in nm. With strict, a missing or refused atom line or a missing box line is an error;
// without it, such atom lines are skipped. A count or coordinate that does not parse, or a result
// without atoms, fails in both modes.
TrajResult<GroStructure> structure_parse_gro(std::string_view text, bool strict) {
  // Terminators are kept because the box-line test further down has to see whether the file's last
  // line was finished by a line feed.
  LineCursor cur(text, /*keep_terminator=*/true);
  // Errors of a line name it; past the end of the text there is none to name.
  bool past_end = false;
  auto on_line = [&](const TrajError& e) {
    if (past_end) return e;
    return sylo::core::error_at_line(e, cur.line_number());
  };
  auto line_or_empty = [&]() -> TrajResult<std::string_view> {
    // Must be set before next() moves the cursor, so that it tells whether this very line exists.
    // The box-line checks below read it again.
    past_end = cur.at_end();
    auto l = cur.next();
    if (!l) return sylo::core::traj_fail(on_line(TrajError::io(l.error().message())));
    return l->value_or(std::string_view{});
  };
  auto fail = [&](const TrajError& e) { return sylo::core::traj_fail(on_line(e)); };
  auto title = line_or_empty();
  if (!title) return sylo::core::traj_fail(title.error());
  auto count_line = line_or_empty();
  if (!count_line) return sylo::core::traj_fail(count_line.error());
  std::string_view count_text = ws_trim(*count_line);
  auto count = parse_count(count_text);
  if (!count)
    return fail(TrajError::parse(
        fmt::format("invalid atom count '{}'", sylo::core::capped_value(count_text))));

  GroStructure out;
  std::vector<std::optional<std::int32_t>> raw_resids;
  // The count is just a number in the file, so the reservation is bounded by the bytes that are
  // left: with 2000 bytes remaining and a count of 900000000, room for 101 atoms is reserved.
  out.atoms.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(*count, cur.remaining_bytes() / 20 + 1)));
  for (std::uint64_t k = 0; k < *count; ++k) {
    if (cur.at_end() && !strict) break;  // missing lines read as empty and are skipped
    const bool missing = cur.at_end();
    auto line = line_or_empty();
    if (!line) return sylo::core::traj_fail(line.error());
    std::string_view l = *line;
    if (missing && strict) return fail(TrajError::parse("GRO atom line too short"));
    // A skipped line adds neither an atom nor an entry to raw_resids. The two vectors must stay in
    // step, since the wrap loop uses one index for both.
    if (auto refused = sylo::core::gro_atom_line_refusal(l, k, *count)) {
      if (strict) return fail(*refused);
      continue;
    }
    GroAtom a;
    if (sylo::core::gro_whitespace_form(l)) {
      // Tokens: residue number, residue name, atom name, x, y, z.
      Tokens<6> t(l);
      const auto rid = parse_i32(t[0]);
      // Keeps an unreadable number as nullopt although the atom gets 1, so that the wrap loop can
      // tell a number that was read from the default.
      raw_resids.push_back(rid);
      a.resid = rid.value_or(1);
      a.resname = t[1];
      a.name = t[2];
      static constexpr const char* msgs[3] = {"bad gro x", "bad gro y", "bad gro z"};
      static constexpr std::string_view axes[3] = {"x", "y", "z"};
      float v[3];
      for (int j = 0; j < 3; ++j) {
        auto x = parse_f32(t[3 + j]);
        if (!x) return fail(TrajError::parse(msgs[j]));
        // Finite in nm and in Å, as it is handed out.
        if (!std::isfinite(*x * 10.0f))
          return fail(sylo::core::coordinate_not_finite(axes[j], t[3 + j]));
        v[j] = *x;
      }
      a.x = v[0];
      a.y = v[1];
      a.z = v[2];
    } else {
      Field rid = fixed_column_field(l, 0, 5);
      const auto raw = rid.present() ? parse_i32(rid.text) : std::nullopt;
      raw_resids.push_back(raw);
      a.resid = raw.value_or(1);
      auto resname = gro_text(l, 5, 10, "resname");
      if (!resname) return fail(resname.error());
      auto name = gro_text(l, 10, 15, "name");
      if (!name) return fail(name.error());
      a.resname = std::move(*resname);
      a.name = std::move(*name);
      // The coordinates as the trajectory reader takes them: white-space
      // numbers, or columns as wide as the file's precision makes them.
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      auto numbers = sylo::core::parse_gro_atom_numbers(l);
      if (!numbers) return fail(numbers.error());
      static constexpr std::string_view axes[3] = {"x", "y", "z"};
      // 1e38 nm is finite but ten times that overflows a float, and structure_atom_from_gro_line
      // would then hand out infinity. The white-space form and the box are tested the same way.
      for (int j = 0; j < 3; ++j)
        if (const float v = numbers->values[j]; !std::isfinite(v * 10.0f))
          return fail(sylo::core::coordinate_not_finite(axes[j], fmt::format("{}", v)));
      a.x = numbers->values[0];
      a.y = numbers->values[1];
      a.z = numbers->values[2];
    }
    out.atoms.push_back(std::move(a));
  }
  auto box_line = line_or_empty();
  if (!box_line) return sylo::core::traj_fail(box_line.error());
  if (past_end && strict) return fail(TrajError::parse("GRO missing box line"));
  // A missing line does not count as blank, so the notice in structure_read_gro_atoms is for a
  // line that is there. The flag also guards b.back() below, which needs a non-empty line.
  out.box_blank = !past_end && sylo::core::unicode_trim(*box_line).empty();
  // A box line the file ends in without its line feed is held as the
  // trajectory reader holds a one-frame file's.
  if (const std::string_view b = *box_line; !out.box_blank && !past_end && b.back() != '\n' &&
                                            b.back() != '\r' && !sylo::io::GroBoxLines().whole(b))
    return fail(TrajError::parse(
        "the file ends in its GRO box line: its first frame is cut, and it holds no whole frame"));
  auto box = sylo::core::parse_gro_box_line(*box_line, strict);
  if (!box) return fail(box.error());
  if (*box)
    for (std::size_t k = 0; k < 9; ++k)
      if (const float v = (**box)[k / 3][k % 3]; !std::isfinite(v * 10.0f))
        return fail(sylo::core::value_not_finite(fmt::format("GRO box {}", sylo::io::kMatrixParts[k]),
                                                 fmt::format("{}", v)));
  out.box_matrix = *box;
  if (out.atoms.empty()) return sylo::core::traj_fail(TrajError::parse("no atoms found in GRO"));

  // Five-column residue numbers wrap from 99999 to 0 in large systems: the
  // count goes on by 100000 at each wrap.
  std::int64_t offset = 0;
  // Raw numbers 99999, 0, 1 become 99999, 100000, 100001. Further atoms of residue 0 follow a 0,
  // not 99999, so a wrap is counted once. Atoms whose number was not read keep 1, and the sum is
  // capped at INT32_MAX.
  for (std::size_t i = 1; i < out.atoms.size(); ++i) {
    if (raw_resids[i] == 0 && raw_resids[i - 1] == 99999) offset += 100000;
    if (offset != 0 && raw_resids[i])
      out.atoms[i].resid = static_cast<std::int32_t>(
          std::min<std::int64_t>(*raw_resids[i] + offset, INT32_MAX));
  }

  // Elements from atom names, one residue being a run of atoms that share
  // residue number and name.
  const std::vector<std::uint8_t> all(out.atoms.size(), 1);
  assign_elements_from_names(out.atoms, all, "");
  return out;
}

std::string_view gro_atom_element(const GroAtom& g) noexcept {
  // A name without a letter is an unknown atom, X; one whose letters name no
  // element (a virtual site, MW) has none.
  return g.element.empty() && !has_ascii_letter(g.name) ? std::string_view("X")
                                                        : std::string_view(g.element);
}

StructureAtom structure_atom_from_gro_line(GroAtom g) {
  StructureAtom a;
  a.coords = {g.x * 10.0f, g.y * 10.0f, g.z * 10.0f};
  // Has to come before the name is moved out, because gro_atom_element looks at g.name for
  // letters.
  a.element = std::string(gro_atom_element(g));
  a.name = std::move(g.name);
  // A blank residue name stays blank, as the PDB reader (and MDAnalysis)
  // read one.
  a.resname = std::move(g.resname);
  a.resid = g.resid;
  return a;
}

// Mind the units of the result: the atoms stay in nm, and structure_atom_from_gro_line converts
// them later, while box_matrix is already in Å.
StructResult<GroFile> structure_read_gro_atoms(const std::string& path, bool strict) {
  GroStructure parsed;
  {
    // The text lives only as long as the parse: the atoms outlive it.
    auto bytes = read_file_bytes(path);
    if (!bytes) return structure_fail(bytes.error());
    auto p = structure_parse_gro(*bytes, strict);
    if (!p) return structure_fail(structure_error_in_file(path, p.error()));
    parsed = std::move(*p);
  }
  GroFile out;
  out.atoms = std::move(parsed.atoms);
  if (parsed.box_blank)
    sylo::core::read_notice(fmt::format(
        "GRO file {}: its box line is blank: the structure is read without a box", path));
  if (parsed.box_matrix) {
    BoxMatrix m = *parsed.box_matrix;
    for (auto& row : m)
      for (auto& v : row) v *= 10.0f;
    // A zero edge beside others (a two-dimensional run) is an open axis: no box.
    const auto box = sylo::core::FrameBox::triclinic(
        {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]});
    if (sylo::core::box_open_axis(box))
      sylo::core::read_notice(sylo::core::open_axis_notice(
          fmt::format("GRO file {}", path),
          fmt::format("its box line of {}", sylo::core::box_cell_text(box)), "the structure is"));
    else
      out.box_matrix = m;
  }
  return out;
}

StructResult<StructureData> structure_read_gro(const std::string& path, bool strict) {
  auto read = structure_read_gro_atoms(path, strict);
  if (!read) return structure_fail(std::move(read.error()));
  StructureData data;
  data.atoms.reserve(read->atoms.size());
  for (auto& g : read->atoms) data.atoms.push_back(structure_atom_from_gro_line(std::move(g)));
  data.box_matrix = read->box_matrix;
  return data;
}

// The margin d is in Å and widens just the diagonal of a box without skew; a skewed matrix is
// returned as it is. For an unskewed matrix, off-diagonal values up to 1e-8 are dropped to 0.
BoxMatrix output_box_gromacs(const StructureData& data, float d) {
  BoxMatrix m{};
  if (data.box_matrix) {
    const BoxMatrix& b = *data.box_matrix;
    bool ortho = std::fabs(b[0][1]) <= 1e-8f && std::fabs(b[0][2]) <= 1e-8f &&
                 std::fabs(b[1][0]) <= 1e-8f && std::fabs(b[1][2]) <= 1e-8f &&
                 std::fabs(b[2][0]) <= 1e-8f && std::fabs(b[2][1]) <= 1e-8f;
    if (!ortho) return b;
    m[0][0] = b[0][0] + d;
    m[1][1] = b[1][1] + d;
    m[2][2] = b[2][2] + d;
    return m;
  }
  m[0][0] = data.box[0] + d;
  m[1][1] = data.box[1] + d;
  m[2][2] = data.box[2] + d;
  return m;
}

// The whole text is rendered first, so a refused structure never gets as far as opening the target
// file.
StructResult<void> structure_write_gro(const StructureData& data, const std::string& path,
                                       float scale, float d) {
  auto text = structure_render_gro(data, scale, d);
  if (!text) return structure_fail(std::move(text.error()));
  return write_file_atomic(path, *text);
}

namespace {

// Writes the first 15 columns of an atom line, which structure_parse_gro reads back as 0-5, 5-10
// and 10-15. structure_gro_name_columns uses it too, so both give the same bytes.
void put_gro_name_columns(std::string& out, const StructureAtom& a) {
  put_int(out, gromacs_resid_column(a.resid), 5);
  put_column(out, gromacs_name_kept(a.resname), 5, Align::Left);
  put_column(out, gromacs_name_kept(a.name), 5, Align::Right);
}

}  // namespace

// The result has no separators: atom i starts at byte 15 * i.
StructResult<std::string> structure_gro_name_columns(const StructureData& data) {
  if (auto refused = gromacs_resid_refusal(data, "GRO")) return structure_fail(std::move(*refused));
  std::string out;
  out.reserve(data.atoms.size() * 15);
  for (const StructureAtom& a : data.atoms) put_gro_name_columns(out, a);
  return out;
}

StructResult<std::string> structure_render_gro(const StructureData& data, float scale, float d) {
  TextOut to;
  if (auto ok = gro_render_to(to, data, data.atoms, scale, d); !ok)
    return structure_fail(std::move(ok.error()));
  return std::move(to.text);
}

// All refusals come before the first byte is added, so a spilling caller has received nothing when
// a structure is refused. A failure of the spill itself can still come after some pieces have gone
// out.
StructResult<void> gro_render_to(TextOut& to, const StructureData& data, AtomRange atoms,
                                 float scale, float d) {
  // Readers take the atom lines by columns; the box line's values stand apart.
  namespace forms = sylo::io::forms;
  if (auto refused = structure_coordinates_refusal(atoms, forms::kGroCoordinate,
                                                   forms::kGroCoordinate, scale))
    return structure_fail(std::move(*refused));
  if (auto refused = gromacs_resid_refusal(atoms, "GRO")) return structure_fail(std::move(*refused));
  if (auto refused = structure_cell_refusal(data, d)) return structure_fail(std::move(*refused));
  // The box line, held before a byte to the columns the GRO trajectory
  // writer gives it (ten, five decimals), as GROMACS reads them.
  BoxMatrix m = output_box_gromacs(data, d);
  // Scaling follows the margin, so d counts in Å: an edge of 50 with d = 2 and scale 0.1 is
  // written as 5.2.
  for (auto& row : m)
    for (auto& v : row) v *= scale;
  const bool triclinic = std::fabs(m[0][1]) > 1e-8f || std::fabs(m[0][2]) > 1e-8f ||
                         std::fabs(m[1][0]) > 1e-8f || std::fabs(m[1][2]) > 1e-8f ||
                         std::fabs(m[2][0]) > 1e-8f || std::fabs(m[2][1]) > 1e-8f;
  // GRO order: the three diagonal values first, then the off-diagonal ones. A box without skew
  // writes just the first three.
  const float vals[9] = {m[0][0], m[1][1], m[2][2], m[0][1], m[0][2],
                         m[1][0], m[1][2], m[2][0], m[2][1]};
  const std::span<const float> line(vals, triclinic ? 9 : 3);
  if (auto refused = sylo::io::io_line_refusal(forms::kGroBoxFirst, forms::kGroBox, line,
                                               sylo::io::kGroBoxParts))
    return structure_fail(structure_refusal(*refused));
  std::string& out = to.text;
  // An atom line takes 45 bytes: 15 of names, 5 of atom number, 3 times 8 of coordinates and the
  // line feed. When spilling, room for about one piece is enough.
  out.reserve(to.spill ? TextOut::kPiece + 256 : atoms.size() * 45 + 64);
  out += "kelm_pack\n";
  put_int(out, static_cast<std::int64_t>(atoms.size()), 5);
  out += '\n';
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const StructureAtom& a = atoms[i];
    put_gro_name_columns(out, a);
    // Atom numbers wrap to stay within five columns: the 99999th atom is written as 99999 and the
    // next one as 0.
    put_int(out, static_cast<std::int64_t>((i + 1) % 100000), 5);
    for (int k = 0; k < 3; ++k) put_fixed(out, a.coords[k] * scale, 3, 8);
    out += '\n';
    if (auto ok = to.due(); !ok) return ok;
  }
  for (std::size_t k = 0; k < line.size(); ++k) {
    if (k) out += ' ';
    put_fixed(out, line[k], 5);
  }
  out += '\n';
  return to.flush();
}

}  // namespace kelm::structure
