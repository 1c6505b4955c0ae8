// Gromos96 single structures: POSITION / POSITIONRED and BOX blocks (nm on disk).

#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/io/g96_traj.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::structure {

namespace {

// Reads the first frame of a Gromos96 file into a StructureData and writes a structure back as one
// frame. The reader is a state machine over lines: a keyword line selects the current block, and
// any other line is parsed by that block's rules, adding an atom, setting the box or gathering
// GENBOX numbers. Reading turns nm into Å by a factor of 10, while the writer multiplies by the
// scale its caller gives. The writer makes its refusal checks before it builds text, and takes the
// box values for check and output from the same helper.
enum class Block { Ignore, Title, Position, PositionRed, Box, Genbox };

// The whole trimmed line must match. No match means a line of data for the current block, so an
// unknown block that follows an END is skipped, header and all, because END selects Ignore.
std::optional<Block> keyword(std::string_view t) {
  if (t == "TITLE") return Block::Title;
  if (t == "TIMESTEP" || t == "VELOCITY" || t == "VELOCITYRED" || t == "END") return Block::Ignore;
  if (t == "POSITION") return Block::Position;
  if (t == "POSITIONRED") return Block::PositionRed;
  if (t == "BOX") return Block::Box;
  if (t == "GENBOX") return Block::Genbox;
  return std::nullopt;
}

}  // namespace

StructResult<StructureData> structure_read_gromos96(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  StructureData data;
  // Runs parallel to data.atoms: 1 where the file gave a name to derive the element from, 0 where
  // the element is already set. Each atom pushed needs its entry pushed here too.
  std::vector<std::uint8_t> from_name;
  Block block = Block::Ignore;
  LineCursor cur(*bytes);
  static constexpr const char* coord_msgs[3] = {"bad gromos96 x", "bad gromos96 y",
                                                "bad gromos96 z"};
  // Errors name the file, and the line they were met on.
  const auto bad = [&](StructureError e) {
    return structure_fail(structure_error_in_file(path, at_line(cur, std::move(e))));
  };
  const auto bad_line = [&](std::string_view block, std::string_view text) {
    return bad(StructureError::parse(
        fmt::format("invalid gromos96 {} line: {}", block, sylo::core::capped_value(text))));
  };
  // A GENBOX block's numbers, turned into the box at its END.
  std::vector<double> genbox;
  // The error it returns has already been through `bad`, so callers pass it on as it is; wrapping
  // it again would name the file and line twice.
  const auto end_genbox = [&]() -> StructResult<void> {
    auto g = sylo::io::io_g96_genbox_box(genbox);
    // Emptied before the result is tested, so a later GENBOX block starts from nothing.
    genbox.clear();
    if (!g) return bad(StructureError::parse(g.error().message()));
    // A GENBOX block overrides an earlier BOX even when it yields neither shape: the structure
    // then has no box.
    data.box_matrix.reset();
    if (const auto* o = g->box.as_orthorhombic()) {
      BoxMatrix m{};
      m[0][0] = o->lx;
      m[1][1] = o->ly;
      m[2][2] = o->lz;
      data.box_matrix = m;
    } else if (const auto* tri = g->box.as_triclinic()) {
      BoxMatrix m{};
      // Row by row: k = 5 fills m[1][2].
      for (std::size_t k = 0; k < 9; ++k) m[k / 3][k % 3] = tri->m[k];
      data.box_matrix = m;
    }
    if (g->unread)
      sylo::core::read_notice(fmt::format(
          "Gromos96 file {}: its GENBOX block has {}: the structure is read without a box", path,
          *g->unread));
    return {};
  };
  // A block of values the file ends inside (before its END, or in a last
  // line without its line feed) is cut: no value is taken from it.
  std::string_view open;  // the block of values begun and not ended
  // Built without `bad`, since a cut belongs to the end of the file and not to one line.
  const auto cut_in = [&](std::string_view name) {
    return structure_fail(structure_error_in_file(
        path, StructureError::parse(fmt::format(
                  "the file ends in its {} block: its first frame is cut, and it holds no whole "
                  "frame",
                  name))));
  };
  const std::string_view text = *bytes;
  bool next_frame = false;
  for (;;) {
    auto next = cur.next();
    if (!next) return bad(next.error());
    if (!*next) break;
    std::string_view t = ws_trim(**next);
    if (t.empty()) continue;
    // A torn last line can still parse: 1.23456 cut to 1.23 is a valid but wrong number. END is
    // exempt because the block is whole once it is there, line feed or not.
    if (!open.empty() && t != "END" && cur.at_end() && text.back() != '\n' && text.back() != '\r')
      return cut_in(open);
    if (auto k = keyword(t)) {
      // Any keyword closes a GENBOX block, not END alone, and this must happen before `block` is
      // overwritten.
      if (block == Block::Genbox)
        if (auto ok = end_genbox(); !ok) return structure_fail(ok.error());
      // A trajectory's next frame starts with TITLE or TIMESTEP: the
      // structure is the first frame.
      if (!data.atoms.empty() && (t == "TITLE" || t == "TIMESTEP")) {
        // Leaving here can keep `open` set, as when a POSITION block runs straight into TITLE. The
        // flag stops the check after the loop from reporting that as a cut file.
        next_frame = true;
        break;
      }
      block = *k;
      const bool values = block == Block::Position || block == Block::PositionRed ||
                          block == Block::Box || block == Block::Genbox;
      // Stays empty for titles, velocities and END, so a file that stops inside a velocity block
      // is still read.
      open = values ? t : std::string_view();
      continue;
    }
    switch (block) {
      case Block::Ignore:
      case Block::Title:
        break;
      case Block::Position: {
        // Tokens: residue number, residue name, atom name, atom number, x, y, z.
        Tokens<7> tok(t);
        if (tok.count < 7) return bad_line("POSITION", t);
        // The atom number, tok[3], is not parsed: atoms are taken in line order, so a number that
        // wrapped round does no harm.
        auto resid = parse_i32(tok[0]);
        if (!resid) return bad(StructureError::parse("bad gromos96 residue id"));
        StructureAtom a;
        for (int k = 0; k < 3; ++k) {
          auto v = parse_f32(tok[4 + k]);
          if (!v) return bad(StructureError::parse(coord_msgs[k]));
          a.coords[k] = *v * 10.0f;
          // Tested after scaling, because a finite value can overflow on the way: 1e38 nm times 10
          // is past the largest float.
          if (auto refused = nonfinite_coordinate(cur, k, a.coords[k], tok[4 + k]))
            return structure_fail(structure_error_in_file(path, std::move(*refused)));
        }
        a.resid = *resid;
        a.resname = tok[1];
        a.name = tok[2];
        data.atoms.push_back(std::move(a));
        from_name.push_back(1);
        break;
      }
      case Block::PositionRed: {
        Tokens<3> tok(t);
        if (tok.count < 3) return bad_line("POSITIONRED", t);
        StructureAtom a;
        for (int k = 0; k < 3; ++k) {
          auto v = parse_f32(tok[k]);
          if (!v) return bad(StructureError::parse(coord_msgs[k]));
          a.coords[k] = *v * 10.0f;
          if (auto refused = nonfinite_coordinate(cur, k, a.coords[k], tok[k]))
            return structure_fail(structure_error_in_file(path, std::move(*refused)));
        }
        // The count is taken before the push, so the first atom is X1.
        a.name = fmt::format("X{}", data.atoms.size() + 1);
        a.element = "X";
        data.atoms.push_back(std::move(a));
        from_name.push_back(0);
        break;
      }
      case Block::Box: {
        // The same values twice: v in Å for the matrix, nm as read for the box test.
        float v[9], nm[9];
        std::size_t n = 0;
        WhitespaceSplitter s(t);
        while (auto tok = s.next()) {
          auto x = parse_f32(*tok);
          if (!x) return bad(StructureError::parse("bad gromos96 box value"));
          // Values past the ninth are not stored but still counted, so a line of ten is refused
          // below and not taken for nine.
          if (n < 9) nm[n] = *x, v[n] = *x * 10.0f;
          if (auto refused = nonfinite_value(cur, "gromos96 box value", n < 9 ? v[n] : *x, *tok))
            return structure_fail(structure_error_in_file(path, std::move(*refused)));
          ++n;
        }
        // Other counts skip this test and get the message about 3 or 9 values.
        if (n == 3 || n == 9)
          if (auto fault = sylo::core::gro_box_fault(std::span<const float>(nm, n), "gromos96 box"))
            return bad(StructureError::parse(std::move(*fault)));
        BoxMatrix m{};
        if (n == 9) {
          // The file gives the diagonal first, then a_y, a_z, b_x, b_z, c_x, c_y. Rows are the box
          // vectors, so v[3] is a_y and lands in m[0][1]. box_line_values writes the same order.
          m[0] = {v[0], v[3], v[4]};
          m[1] = {v[5], v[1], v[6]};
          m[2] = {v[7], v[8], v[2]};
        } else if (n == 3) {
          m[0][0] = v[0];
          m[1][1] = v[1];
          m[2][2] = v[2];
        } else {
          return bad(StructureError::parse("gromos96 BOX section must have 3 or 9 values"));
        }
        data.box_matrix = m;
        break;
      }
      case Block::Genbox:
        if (auto ok = sylo::io::io_g96_genbox_line(t, genbox); !ok)
          return bad(StructureError::parse(ok.error().message()));
        break;
    }
  }
  // Catches a file whose last line is complete but whose block has no END; the test inside the
  // loop catches only a torn last line.
  if (!open.empty() && !next_frame) return cut_in(open);
  if (block == Block::Genbox)
    if (auto ok = end_genbox(); !ok) return structure_fail(ok.error());
  if (data.atoms.empty())
    return structure_fail(
        structure_error_in_file(path, StructureError::parse("no atoms found in gromos96")));
  assign_elements_from_names(data.atoms, from_name, "X");
  return data;
}

namespace {

// The BOX line's values, scaled: a_x, b_y, c_z, and the six others after
// them when the box is triclinic.
std::span<const float> box_line_values(const StructureData& data, float scale, float d,
                                       std::array<float, 9>& vals) {
  // The returned span points into the caller's `vals`, which must outlive it. Widening by d comes
  // before scaling, so d is in the structure's own unit.
  BoxMatrix m = output_box_gromacs(data, d);
  for (auto& row : m)
    for (auto& v : row) v *= scale;
  // Compared after scaling, so the threshold is in the file's unit: an off-diagonal 5 at scale 0.1
  // becomes 0.5 and calls for nine values, while rounding residue leaves three.
  bool triclinic = std::fabs(m[0][1]) > 1e-8f || std::fabs(m[0][2]) > 1e-8f ||
                   std::fabs(m[1][0]) > 1e-8f || std::fabs(m[1][2]) > 1e-8f ||
                   std::fabs(m[2][0]) > 1e-8f || std::fabs(m[2][1]) > 1e-8f;
  vals = {m[0][0], m[1][1], m[2][2], m[0][1], m[0][2], m[1][0], m[1][2], m[2][0], m[2][1]};
  return std::span<const float>(vals).first(triclinic ? 9 : 3);
}

}  // namespace

void gromos96_write_box_block(std::string& out, const StructureData& data, float scale, float d) {
  out += "BOX\n";
  std::array<float, 9> vals;
  for (const float v : box_line_values(data, scale, d, vals)) put_fixed(out, v, 9, 15);
  out += "\nEND\n";
}

// Every refusal returns before write_file_atomic is reached, so a structure that does not fit
// leaves whatever is at `path` untouched.
StructResult<void> structure_write_gromos96(const StructureData& data, const std::string& path,
                                            float scale, float d) {
  // The atom number runs into the x column, and each column into the next:
  // a reader needs a blank before every value but a box line's first.
  namespace forms = sylo::io::forms;
  if (auto refused = structure_coordinates_refusal(data, forms::kG96Coordinate,
                                                   forms::kG96Coordinate, scale))
    return structure_fail(std::move(*refused));
  if (auto refused = structure_cell_refusal(data, d)) return structure_fail(std::move(*refused));
  std::array<float, 9> box;
  if (auto refused = sylo::io::io_line_refusal(forms::kG96BoxFirst, forms::kG96Box,
                                               box_line_values(data, scale, d, box),
                                               sylo::io::kGroBoxParts))
    return structure_fail(structure_refusal(*refused));
  if (auto refused = gromacs_resid_refusal(data, "Gromos96"))
    return structure_fail(std::move(*refused));
  std::string out;
  // An atom line is 5+1+5+1+5+7 columns, three of 15 and a line feed: 70 bytes. The rest covers
  // the headers and a three-value box.
  out.reserve(data.atoms.size() * 70 + 128);
  out += "TITLE\nkelm_pack\nEND\nPOSITION\n";
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    // The residue check above has ruled out numbers below -9999, and larger ones wrap: 123456 is
    // written as 23456.
    put_int(out, gromacs_resid_column(a.resid), 5);
    out += ' ';
    put_column(out, gromacs_name_kept(a.resname), 5, Align::Left);
    out += ' ';
    put_column(out, gromacs_name_kept(a.name), 5, Align::Left);
    // Wraps to stay within seven digits: atom 10000000 is written as 0.
    put_int(out, static_cast<std::int64_t>((i + 1) % 10000000), 7);
    for (int k = 0; k < 3; ++k) put_fixed(out, a.coords[k] * scale, 9, 15);
    out += '\n';
  }
  out += "END\n";
  gromos96_write_box_block(out, data, scale, d);
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
