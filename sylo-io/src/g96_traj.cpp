/*
 * Reads and writes Gromos96 text trajectories, whose frames are runs of keyword blocks closed by
 * END. read_frame_impl walks the lines as a state machine and hands them to the line parsers,
 * which scale nanometres to angstroms. A frame ends where a line begins the next, and that line is
 * carried over as pending. The reader parses the first frame on opening, keeps it for the first
 * read and holds later frames to its atom count; starts_ notes where frames begin, so skips can
 * jump. The writer checks a whole frame before printing it.
 */
#include "sylo/io/g96_traj.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <new>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "gro_text.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::io {

using core::Float3;
using core::Float4;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

// Takes the last word as the time: "500 1.0" gives 1.0, and the step is left to
// io_g96_timestep_step. A line without words gives no time and no error; a word that is not a
// finite number is an error.
TrajResult<std::optional<float>> io_g96_parse_time_line(std::string_view line) {
  std::optional<std::string_view> last;
  core::for_each_unicode_word(line, [&](std::string_view w) { last = w; });
  if (!last) return std::optional<float>();
  auto t = detail::parse_f32(*last);
  if (!t)
    return traj_fail(
        TrajError::parse(fmt::format("invalid Gromos96 time '{}'", core::capped_value(*last))));
  if (!std::isfinite(*t)) return traj_fail(core::value_not_finite("Gromos96 time", *last));
  return std::optional<float>(*t);
}

std::optional<std::int64_t> io_g96_timestep_step(std::string_view line) {
  std::optional<std::string_view> first;
  std::size_t words = 0;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    if (!first) first = w;
    ++words;
  });
  // A lone word is the time, so "500 1.0" gives step 500 and "1.0" gives none.
  if (words < 2) return std::nullopt;
  return detail::parse_step_text(*first);
}

TrajResult<Float3> io_g96_parse_vector_line(std::string_view line, std::string_view block) {
  // Only the last three tokens count; leading residue and atom fields are ignored.
  std::string_view a, b, c;
  std::size_t n = 0;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    // a, b and c slide along the words and end on the last three: "1 SOL OW 1 0.1 0.2 0.3" leaves
    // 0.1, 0.2 and 0.3. On a line with fewer words some stay empty, which the count n catches.
    a = b;
    b = c;
    c = w;
    ++n;
  });
  if (n < 3)
    return traj_fail(TrajError::parse(
        fmt::format("invalid Gromos96 {} line: {}", block, core::capped_value(line))));
  float v[3];
  std::string_view toks[3] = {a, b, c};
  for (int k = 0; k < 3; ++k) {
    auto x = detail::parse_f32(toks[k]);
    if (!x)
      return traj_fail(TrajError::parse(
          fmt::format("invalid Gromos96 {} value '{}'", block, core::capped_value(toks[k]))));
    // Nanometres to angstroms. The finite test follows the product because 1e38 is a valid float
    // that overflows once multiplied by 10.
    v[k] = *x * 10.0f;
    if (!std::isfinite(v[k]))
      return traj_fail(core::value_not_finite(
          fmt::format("Gromos96 {} {} value", block, "xyz"[k]), toks[k]));
  }
  return Float3{v[0], v[1], v[2]};
}

TrajResult<FrameBox> io_g96_parse_box_line(std::string_view line) {
  std::array<float, 9> v{};
  std::size_t count = 0;
  std::optional<std::string_view> bad, odd;
  std::size_t odd_at = 0;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    // The callback returns nothing and cannot end the walk, so the words after a bad one are
    // passed over and the first bad one is reported.
    if (bad) return;
    auto x = detail::parse_f32(w);
    if (!x) {
      bad = w;
      return;
    }
    // Storing stops at nine while counting goes on, so a line of ten numbers stays inside the
    // array and still fails the test for 3 or 9 values.
    if (count < 9) v[count] = *x;
    if (count < 9 && !odd && !std::isfinite(v[count] * 10.0f)) odd = w, odd_at = count;
    ++count;
  });
  if (bad)
    return traj_fail(
        TrajError::parse(fmt::format("invalid Gromos96 box value '{}'", core::capped_value(*bad))));
  if (odd)
    return traj_fail(
        core::value_not_finite(fmt::format("Gromos96 box {} value", kGroBoxParts[odd_at]), *odd));
  // Judged in the file's own unit, before the scaling below; any other count falls through to the
  // error at the end.
  if (count == 3 || count == 9)
    if (auto fault = core::gro_box_fault(std::span<const float>(v.data(), count), "Gromos96 box"))
      return traj_fail(TrajError::parse(std::move(*fault)));
  for (float& x : v) x *= 10.0f;
  // A box of zeros means no box, which is how the writer marks a frame without one among boxed
  // frames.
  if (count == 3) return FrameBox::orthorhombic(v[0], v[1], v[2]).zero_as_none();
  if (count == 9) return gro_box_from_nine(v).zero_as_none();
  return traj_fail(TrajError::parse("Gromos96 BOX section must contain 3 or 9 values"));
}

// Adds the line's numbers to those of earlier lines, since a GENBOX block may spread over several;
// io_g96_genbox_box judges them together at END.
TrajResult<void> io_g96_genbox_line(std::string_view line, std::vector<double>& values) {
  std::optional<std::string_view> bad;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    if (bad) return;
    if (auto x = detail::parse_f32(w))
      values.push_back(*x);
    else
      bad = w;
  });
  if (bad)
    return traj_fail(TrajError::parse(
        fmt::format("invalid Gromos96 GENBOX value '{}'", core::capped_value(*bad))));
  return {};
}

// Turns NTB, three lengths in nm and three angles in degrees into a box. There are three outcomes:
// an error for a broken block, a box (none for vacuum), or no box with `unread` saying why, in
// which case the frame itself is still read. Numbers after the seventh are ignored.
TrajResult<G96Genbox> io_g96_genbox_box(std::span<const double> v) {
  G96Genbox out;
  if (v.empty()) return traj_fail(TrajError::parse("Gromos96 GENBOX block holds no NTB"));
  const double ntb = v[0];
  // NaN fails the equality and infinity the bound, so the cast to int below is defined.
  if (!(ntb == std::trunc(ntb)) || std::fabs(ntb) > 1e6)
    return traj_fail(TrajError::parse(
        fmt::format("Gromos96 GENBOX NTB '{}' is not a boundary type (a whole number)", ntb)));
  const int n = static_cast<int>(ntb);
  if (n == 0) return out;  // vacuum
  if (n != 1 && n != 2 && n != -1) {
    out.unread = fmt::format(
        "NTB {}, which is none of the boundaries read (0 vacuum, 1 rectangular, 2 triclinic, -1 "
        "truncated octahedron)",
        n);
    return out;
  }
  if (v.size() < 7)
    return traj_fail(TrajError::parse(fmt::format(
        "Gromos96 GENBOX block of NTB {} holds {} numbers where NTB, three lengths and three "
        "angles take 7",
        n, v.size())));
  static constexpr std::string_view kParts[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
  // Tested as float, the type the box is built from; lengths are scaled by 10 first, angles taken
  // as they are.
  for (std::size_t k = 1; k < 7; ++k)
    if (!std::isfinite(static_cast<float>(v[k] * (k < 4 ? 10.0 : 1.0))))
      return traj_fail(core::value_not_finite(fmt::format("Gromos96 GENBOX {}", kParts[k - 1]),
                                              fmt::format("{}", v[k])));
  // 90 is exact in binary, so no tolerance is needed; 90.01 already makes a slanted cell.
  const bool right = v[4] == 90.0 && v[5] == 90.0 && v[6] == 90.0;
  if (n == -1 && right) {
    out.unread =
        "NTB -1 (a truncated octahedron) given by the edges of its cube and right angles, "
        "which this reader does not turn into the cell's vectors";
    return out;
  }
  // NTB 1 means right angles whatever the block lists, so its angles are replaced by 90 before the
  // check.
  const double cell[6] = {v[1], v[2], v[3], n == 1 ? 90.0 : v[4], n == 1 ? 90.0 : v[5],
                          n == 1 ? 90.0 : v[6]};
  if (auto fault = core::cell_lengths_fault(cell, "Gromos96 GENBOX cell", "nm", 1e-7))
    return traj_fail(TrajError::parse(std::move(*fault)));
  const double a = v[1] * 10.0, b = v[2] * 10.0, c = v[3] * 10.0;
  // NTB 2 with three right angles is rectangular as well and takes the same path.
  if (n == 1 || right) {
    out.box = core::FrameBox::orthorhombic(static_cast<float>(a), static_cast<float>(b),
                                           static_cast<float>(c))
                  .zero_as_none();
    return out;
  }
  // a along x, b in the xy plane; a right angle's cosine is 0 exactly.
  const auto cosd = [](double deg) { return deg == 90.0 ? 0.0 : std::cos(deg * std::numbers::pi / 180.0); };
  // For three angles of 109.4712 degrees each cosine is -1/3, so sg is 0.9428, cy is (-1/3 - 1/9)
  // / 0.9428 = -0.4714 and cz is 0.8165. Edges of 5 nm then give b = (-16.67, 47.14, 0) and c =
  // (-16.67, -23.57, 40.82) in angstroms.
  const double ca = cosd(v[4]), cb = cosd(v[5]), cg = cosd(v[6]);
  const double sg = std::sqrt(std::max(0.0, 1.0 - cg * cg));
  const double cy = (ca - cb * cg) / sg;
  // Rounding can push the radicand slightly below zero; the clamp keeps the root from becoming
  // NaN.
  const double cz = std::sqrt(std::max(0.0, 1.0 - cb * cb - cy * cy));
  const auto f = [](double x) { return static_cast<float>(x); };
  out.box = core::FrameBox::triclinic(
      {f(a), 0.0f, 0.0f, f(b * cg), f(b * sg), 0.0f, f(c * cb), f(c * cy), f(c * cz)});
  return out;
}

TrajResult<std::optional<TextFrame>> io_g96_finish_frame(TextFrame frame,
                                                         const std::optional<std::string>& title) {
  // Without positions, a title or a time shows that a frame was begun, which is an error; with
  // neither, whatever was read counts as no frame.
  if (frame.positions.empty()) {
    if (title || frame.time)
      return traj_fail(TrajError::parse("Gromos96 frame missing POSITION/POSITIONRED section"));
    return std::optional<TextFrame>();
  }
  // A TIMESTEP block wins; the title is asked for time and step only where the block gave none.
  if (!frame.time && title) frame.time = io_gro_title_time(*title);
  // Times from TIMESTEP were tested when they were parsed, so a value that fails here came from
  // the title.
  if (frame.time && !std::isfinite(*frame.time))
    return traj_fail(core::value_not_finite("Gromos96 title time", fmt::format("{}", *frame.time)));
  if (!frame.step && title) frame.step = io_gro_title_step(*title);
  // A velocity block without rows counts as 0 velocities and is refused too.
  if (frame.velocities && frame.velocities->size() != frame.positions.size())
    return traj_fail(TrajError::parse(
        fmt::format("Gromos96 velocity count {} does not match coordinate count {}",
                    frame.velocities->size(), frame.positions.size())));
  return std::optional<TextFrame>(std::move(frame));
}

namespace {

enum class Block {
  Outside,
  Title,
  Timestep,
  Position,
  PositionRed,
  Velocity,
  VelocityRed,
  Box,
  Genbox
};

std::string_view block_name(Block b) {
  switch (b) {
    case Block::Position:
      return "POSITION";
    case Block::PositionRed:
      return "POSITIONRED";
    case Block::Velocity:
      return "VELOCITY";
    case Block::VelocityRed:
      return "VELOCITYRED";
    default:
      return "";
  }
}

std::string_view keyword(Block b) {
  switch (b) {
    case Block::Title:
      return "TITLE";
    case Block::Timestep:
      return "TIMESTEP";
    case Block::Box:
      return "BOX";
    case Block::Genbox:
      return "GENBOX";
    default:
      return block_name(b);
  }
}


// How a frame is taken in: its values parsed, or only its lines counted
// (positions and velocities then read as zeros, the time as 0 when its line
// holds a word, the box as none).
// The start of a block keyword (a keyword line a writer stopped inside),
// of one that begins a frame or of any.
bool keyword_prefix(std::string_view t, bool starting_a_frame = false) {
  // POSITION and VELOCITY need no entry, being the start of POSITIONRED and VELOCITYRED. "PO" may
  // begin a frame; "VEL" and "B" point to blocks of a frame already under way, so they do not
  // match when starting_a_frame is set.
  for (std::string_view k : {"TITLE", "TIMESTEP", "POSITIONRED", "VELOCITYRED", "BOX"})
    if (k.starts_with(t) && (!starting_a_frame || k[0] == 'T' || k[0] == 'P')) return true;
  return false;
}

// A frame the file ends inside is no frame: the file ends inside one of
// its blocks (before END), inside a block keyword, or before its POSITION
// block. Ending after a block's END, it is a frame of the blocks it has,
// unless every frame before it holds a block it lacks (the reader's
// test, by `blocks`): a writer stopped before that block.
constexpr unsigned kVelocityBlock = 1, kBoxBlock = 2;

// One Scan serves one frame: the caller sets `values` and `later` beforehand, and the pass fills
// in the rest.
struct Scan {
  unsigned blocks = 0;             // kVelocityBlock, kBoxBlock: the blocks the frame holds
  bool values = true;
  std::optional<FrameStart> next;  // where the line that began the next frame starts
  bool at_end = false;             // the frame ended with the file
  bool later = false;              // a frame after the first
  std::string cut;                 // how the file ends inside the frame; empty while whole
  std::optional<std::string> genbox_unread;  // why the frame's GENBOX gave no box
};

// No frame: the file ends inside this one, as `why` says.
TrajResult<std::optional<TextFrame>> cut_frame(Scan& scan, std::string why) {
  // The result is a success without a frame, just like a clean end of file, so a caller must look
  // at scan.cut to tell the two apart.
  scan.cut = std::move(why);
  return std::optional<TextFrame>();
}

// Enters a block at its keyword and leaves it at END. Nothing in the file marks the end of a
// frame: it is finished by the first TITLE, TIMESTEP or position keyword after its positions, or
// by the end of the file. That keyword line has already been taken from `lines`, so it goes into
// `pending`, and the next call must be given the same `pending` or the new frame loses its first
// block.
[[nodiscard]] TrajResult<std::optional<TextFrame>> read_frame_impl(
    TextLineReader& lines, std::optional<std::string>& pending, Scan& scan) {
  TextFrame frame;
  std::optional<std::string> title;
  Block state = Block::Outside;
  bool seen = false;
  std::string held;  // keeps a pending line alive while it is examined
  std::vector<double> genbox;  // the numbers of a GENBOX block so far
  for (;;) {
    std::string_view raw;
    // Taken before the line is read, so it marks the line's start. For a pending line it lies past
    // that line, but a pending line is the call's first, and scan.next is set only once the frame
    // has positions.
    const FrameStart here = lines.mark();
    const bool pending_raw = pending.has_value();
    if (pending) {
      held = std::move(*pending);
      pending.reset();
      raw = held;
    } else {
      auto line = io_read_text_line(lines);
      if (!line) return traj_fail(line.error());
      if (!*line) {
        scan.at_end = true;
        // Blank lines and text outside the known blocks do not begin a frame, so a file may end in
        // them.
        if (!seen) return std::optional<TextFrame>();
        if (state != Block::Outside)
          return cut_frame(scan, fmt::format("the file ends in its {} block", keyword(state)));
        // For the first frame io_g96_finish_frame decides instead, so a file with a title but no
        // positions is an error.
        if (frame.positions.empty() && scan.later)
          return cut_frame(scan, "the file ends before its POSITION block");
        return io_g96_finish_frame(std::move(frame), title);
      }
      raw = **line;
    }
    std::string_view t = core::unicode_trim(raw);
    if (t.empty()) continue;

    if (state == Block::Outside) {
      Block next = Block::Outside;
      if (t == "TITLE")
        next = Block::Title;
      else if (t == "TIMESTEP")
        next = Block::Timestep;
      else if (t == "POSITION")
        next = Block::Position;
      else if (t == "POSITIONRED")
        next = Block::PositionRed;
      else if (t == "VELOCITY")
        next = Block::Velocity;
      else if (t == "VELOCITYRED")
        next = Block::VelocityRed;
      else if (t == "BOX")
        next = Block::Box;
      else if (t == "GENBOX")
        next = Block::Genbox;
      // A block of another kind is passed over here line by line, its END included, as long as
      // none of its lines equals a known keyword.
      if (next == Block::Outside) {
        // The file's last line, cut inside a block's keyword: the next frame's start.
        if (!lines.last_line_ended() && keyword_prefix(t)) {
          // Say the file ends in "TIT" after a whole frame: the frame is finished with the piece
          // left in `pending`, and the next call, having no positions yet, reports the cut. A
          // piece such as "VEL" belongs to the current frame, so that frame itself is cut.
          if (frame.positions.empty() || !keyword_prefix(t, true))
            return cut_frame(scan, fmt::format("the file ends in its keyword line '{}'", t));
          pending = std::string(raw);
          scan.next = here;
          return io_g96_finish_frame(std::move(frame), title);
        }
        continue;
      }
      // TITLE and TIMESTEP ahead of the positions belong to the same frame, hence the test for
      // positions. Velocity and box blocks do not end a frame.
      if ((next == Block::Title || next == Block::Timestep || next == Block::Position ||
           next == Block::PositionRed) &&
          !frame.positions.empty()) {
        pending = std::string(raw);
        scan.next = here;
        return io_g96_finish_frame(std::move(frame), title);
      }
      // Created at the keyword, so that an empty block still counts as present; a second velocity
      // block adds its rows to the first one's.
      if ((next == Block::Velocity || next == Block::VelocityRed) && !frame.velocities)
        frame.velocities.emplace();
      if (next == Block::Velocity || next == Block::VelocityRed) scan.blocks |= kVelocityBlock;
      if (next == Block::Box) scan.blocks |= kBoxBlock;
      state = next;
      seen = true;
      continue;
    }

    if (t == "END") {
      // The box is built at END, when the numbers of all the block's lines are in. It replaces one
      // from an earlier BOX block, and clearing the list lets another GENBOX start empty.
      if (state == Block::Genbox && scan.values) {
        auto g = io_g96_genbox_box(genbox);
        genbox.clear();
        if (!g) return traj_fail(std::move(g.error()));
        frame.box = g->box;
        if (g->unread) scan.genbox_unread = std::move(g->unread);
      }
      state = Block::Outside;
      continue;
    }
    // Counting keeps the sizes right, so atom and velocity counts are still compared. Title lines
    // go on to the switch because io_g96_finish_frame consults the title.
    if (!scan.values && state != Block::Title) {
      if (state == Block::Timestep)
        frame.time = 0.0f;  // a trimmed line that is not empty holds a word
      else if (state == Block::Position || state == Block::PositionRed)
        frame.positions.emplace_back();
      else if (state == Block::Velocity || state == Block::VelocityRed)
        frame.velocities->emplace_back();
      continue;
    }
    // A line the file ends in without its line feed, inside a block: cut.
    const auto failed = [&](TrajError e) -> TrajResult<std::optional<TextFrame>> {
      // A file ending in "0.1 0.2" lacks a third number, and that is a cut, not a bad row. Should
      // the broken line happen to parse, the frame is cut all the same: the next read meets the
      // end of the file inside the block.
      if (!pending_raw && !lines.last_line_ended())
        return cut_frame(scan, fmt::format("the file ends in its {} block", keyword(state)));
      return traj_fail(std::move(e));
    };
    switch (state) {
      case Block::Title:
        // The first line that is not blank stands for the whole title.
        if (!title) title = std::string(t);
        break;
      case Block::Timestep: {
        auto time = io_g96_parse_time_line(t);
        if (!time) return failed(time.error());
        // Time and step are set together, so with several lines in the block both come from the
        // last one.
        frame.time = *time;
        frame.step = io_g96_timestep_step(t);
        break;
      }
      case Block::Position:
      case Block::PositionRed: {
        auto v = io_g96_parse_vector_line(t, block_name(state));
        if (!v) return failed(v.error());
        frame.positions.push_back(*v);
        break;
      }
      case Block::Velocity:
      case Block::VelocityRed: {
        auto v = io_g96_parse_vector_line(t, block_name(state));
        if (!v) return failed(v.error());
        frame.velocities->push_back(*v);
        break;
      }
      case Block::Box: {
        auto b = io_g96_parse_box_line(t);
        if (!b) return failed(b.error());
        frame.box = *b;
        break;
      }
      case Block::Genbox:
        if (auto ok = io_g96_genbox_line(t, genbox); !ok) return failed(ok.error());
        break;
      case Block::Outside:
        break;
    }
  }
}

[[nodiscard]] TrajResult<std::optional<TextFrame>> read_g96_frame(
    TextLineReader& lines, std::optional<std::string>& pending_line, Scan& scan) {
  // Growing the vectors and strings can throw; callers get that as an ordinary error result.
  try {
    return read_frame_impl(lines, pending_line, scan);
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace

TrajResult<std::optional<TextFrame>> io_g96_read_frame(TextLineReader& lines,
                                                       std::optional<std::string>& pending_line) {
  Scan scan;
  return read_g96_frame(lines, pending_line, scan);
}

namespace {

// The lines already stand behind pending_line, so the two have to move into the reader together.
struct OpenedG96 {
  TextLineReader lines;
  std::optional<std::string> pending_line;
  TextFrame first;
  Scan scan;
};

// Errors name the file, and the first frame when it is being parsed.
[[nodiscard]] TrajResult<TextFrame> read_first_g96_frame(TextLineReader& lines,
                                                         std::optional<std::string>& pending,
                                                         const std::string& path, Scan& scan) {
  const auto fail = [&](TrajError e, std::optional<std::size_t> frame = std::nullopt) {
    return traj_fail(detail::at_file(std::move(e), "g96", path, frame));
  };
  auto frame = read_g96_frame(lines, pending, scan);
  if (!frame) return fail(frame.error(), 0);
  // Tested before the missing frame, since a cut leaves none as well. In the first frame a cut is
  // an error; in a later one read_frames ends with a notice.
  if (!scan.cut.empty())
    return fail(TrajError::parse(fmt::format("truncated Gromos96 frame: {}", scan.cut)), 0);
  if (!*frame) return fail(TrajError::parse("no frames found in Gromos96 trajectory"));
  return std::move(**frame);
}

[[nodiscard]] TrajResult<OpenedG96> open_first_g96_frame(const std::string& path) {
  auto lines = TextLineReader::open(path);
  if (!lines) return traj_fail(detail::at_file(std::move(lines.error()), "g96", path));
  std::optional<std::string> pending;
  Scan scan;
  auto frame = read_first_g96_frame(*lines, pending, path, scan);
  if (!frame) return traj_fail(std::move(frame.error()));
  return OpenedG96{std::move(*lines), std::move(pending), std::move(*frame), scan};
}

}  // namespace

TrajResult<Gromos96Reader> io_g96_open(const std::string& path) {
  auto opened = open_first_g96_frame(path);
  if (!opened) return traj_fail(opened.error());
  Gromos96Reader r;
  r.path_ = path;
  // The first frame sets the atom count that later ones must match. It stays in pending_frame_, so
  // the first read gets it without parsing it again.
  r.n_atoms_ = opened->first.positions.size();
  r.pending_frame_ = std::move(opened->first);
  r.pending_genbox_ = std::move(opened->scan.genbox_unread);
  r.pending_line_ = std::move(opened->pending_line);
  r.lines_ = std::move(opened->lines);
  r.held_blocks_ = opened->scan.blocks;
  if (r.lines_.seekable()) r.starts_.key(io_file_identity(r.lines_.fd()));
  r.starts_.note(0, {});
  // `next` is unset when the first frame ran to the end of the file.
  if (opened->scan.next) r.starts_.note(1, *opened->scan.next);
  return r;
}

TrajResult<void> Gromos96Reader::rewind() { return io_g96_rewind(*this); }

TrajResult<void> io_g96_rewind(Gromos96Reader& reader) {
  // Refused before any state changes, so reading can go on where it was.
  if (!reader.lines_.seekable()) return traj_fail(io_text_rewind_refusal("g96", reader.path_));
  // What was known of a changed file goes.
  (void)reader.starts_.check(io_file_identity(reader.lines_.fd()), reader.lines_.positional());
  return reader.read_first_frame(true);
}

// Starts over at frame 0, for a rewind or, through revalidate, for a file that changed. The
// pending frame and line are cleared before parsing, so a failure leaves neither from the old
// pass, and the new ones are stored only once the atom count is known to match.
TrajResult<void> Gromos96Reader::read_first_frame(bool rewind) {
  if (auto ok = lines_.rewind(); !ok)
    return traj_fail(detail::at_file(std::move(ok.error()), "g96", path_));
  pending_frame_.reset();
  pending_line_.reset();
  next_frame_ = 0;
  std::optional<std::string> pending;
  Scan scan;
  auto frame = read_first_g96_frame(lines_, pending, path_, scan);
  if (!frame) return traj_fail(std::move(frame.error()));
  std::size_t n = frame->positions.size();
  if (n != n_atoms_) {
    starts_.key(std::nullopt);  // refused again by every call while it stays so
    return traj_fail(detail::atom_count_changed("Gromos96", "g96", path_, n, n_atoms_, rewind));
  }
  pending_frame_ = std::move(*frame);
  pending_genbox_ = std::move(scan.genbox_unread);
  pending_line_ = std::move(pending);
  // A file that changed is judged afresh; a rewind keeps what earlier
  // frames showed, as the frame starts it passes by are kept.
  if (!rewind) held_blocks_ = scan.blocks;
  starts_.note(0, {});
  if (scan.next) starts_.note(1, *scan.next);
  return {};
}

// Hands revalidate_text two moves: parse the first frame again, and pass over n frames. The second
// uses skip_frames_checked because skip_frames goes through call(), which could lead back into
// this function.
TrajResult<void> Gromos96Reader::revalidate(std::size_t target) {
  return detail::revalidate_text(
      lines_, starts_, target, [&] { return read_first_frame(false); },
      [&](std::size_t n) { return skip_frames_checked(n); }, "g96", path_);
}

template <class Body>
auto Gromos96Reader::call(Body&& body) -> decltype(body()) {
  // Public reads and skips run their body under starts_.around, which is also given the way to
  // revalidate at the current frame.
  return starts_.around(lines_.positional(), [&] { return revalidate(next_frame_); }, body);
}

TrajResult<std::size_t> Gromos96Reader::read_chunk(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) {
  return call([&] {
    auto n = read_frames(max_frames, builder);  // moves next_frame_ on to the failing frame
    return detail::placed(std::move(n), "g96", path_, next_frame_);
  });
}

TrajResult<std::size_t> Gromos96Reader::read_frames(std::size_t max_frames,
                                                    FrameChunkBuilder& builder) {
  try {
    // A request for 0 frames reads one.
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    builder.reset(n_atoms_, m);
    for (std::size_t i = 0; i < m; ++i) {
      std::optional<TextFrame> f;
      if (pending_frame_) {
        f = std::move(pending_frame_);
        // Moving from an optional leaves it engaged, so the reset is what marks the frame as used.
        pending_frame_.reset();
        if (pending_genbox_) tell_genbox(*std::exchange(pending_genbox_, std::nullopt));
      } else {
        Scan scan;
        scan.later = true;
        auto r = read_g96_frame(lines_, pending_line_, scan);
        if (!r) return traj_fail(r.error());
        // held_blocks_ keeps the blocks common to the frames so far. With 3 held and only
        // velocities (1) in this frame, 3 & ~1 is 2, the box, so the frame is dropped as cut. Only
        // a frame that ended with the file is tested: a frame following it would show that the
        // block was left out, not lost.
        if (*r && scan.at_end && (held_blocks_ & ~scan.blocks) != 0) {
          scan.cut = (held_blocks_ & ~scan.blocks & kVelocityBlock) != 0
                         ? "the file ends before its velocity block"
                         : "the file ends before its BOX block";
          r->reset();
        }
        // A cut gives a notice and no error: the frames before it are returned, and their count i
        // is less than asked for.
        if (!scan.cut.empty()) cut_.tell(path_, next_frame_, scan.cut);
        if (!*r) return i;
        // A block this frame lacks is no longer expected of later ones.
        held_blocks_ &= scan.blocks;
        f = std::move(*r);
        if (scan.genbox_unread) tell_genbox(*scan.genbox_unread);
        // The next frame's start is known only past a frame that fits.
        if (scan.next && f->positions.size() == n_atoms_)
          starts_.note(next_frame_ + 1, *scan.next);
      }
      if (f->positions.size() != n_atoms_)
        return traj_fail(TrajError::mismatch(
            fmt::format("Gromos96 frame atom count {} does not match first frame {}",
                        f->positions.size(), n_atoms_)));
      auto lanes = builder.begin_frame(builder.include_box ? f->box : FrameBox::none(),
                                       builder.include_time ? f->time : std::nullopt);
      for (std::size_t a = 0; a < n_atoms_; ++a)
        lanes[a] = Float4{f->positions[a].x, f->positions[a].y, f->positions[a].z, 1.0f};
      if (f->step) builder.set_step(*f->step);
      std::optional<std::span<const Float3>> vel;
      if (builder.include_velocities && f->velocities)
        vel = std::span<const Float3>(*f->velocities);
      if (auto ok = builder.set_extras(vel, std::nullopt, std::nullopt); !ok)
        return traj_fail(ok.error());
      // Moved on only after the frame is stored in full, so a failure above leaves next_frame_ at
      // the frame the error names.
      ++next_frame_;
    }
    return m;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::size_t> Gromos96Reader::skip_frames(std::size_t n) {
  // Jumping to a known start and the second pass in pass_frame need seeking; other streams take
  // the general way.
  if (!lines_.seekable()) return core::io_default_skip_frames(*this, n);
  return call([&] { return skip_frames_checked(n); });
}

TrajResult<std::size_t> Gromos96Reader::skip_frames_checked(std::size_t n) {
  auto k = skip_by_lines(n);  // moves next_frame_ on to the failing frame
  return detail::placed(std::move(k), "g96", path_, next_frame_);
}

TrajResult<std::size_t> Gromos96Reader::skip_by_lines(std::size_t n) {
  std::size_t done = 0;
  // Saturates, since next_frame_ + n would wrap around for a huge n.
  const std::size_t target = n > SIZE_MAX - next_frame_ ? SIZE_MAX : next_frame_ + n;
  if (auto known = starts_.nearest(next_frame_, target)) {
    // From frame 2 with n = 10 the target is 12. If the nearest known start is that of frame 9,
    // `done` becomes 7 and three frames are left to pass. The pending frame and line belong to the
    // old position and would otherwise be counted at the new one.
    if (auto ok = lines_.seek(known->start); !ok) return traj_fail(ok.error());
    pending_frame_.reset();
    pending_line_.reset();
    done = known->frame - next_frame_;
    next_frame_ = known->frame;
  }
  for (; done < n; ++done) {
    // This frame's lines are already taken, so dropping it is the whole skip.
    if (pending_frame_) {
      pending_frame_.reset();
      ++next_frame_;
      continue;
    }
    auto got = pass_frame();
    if (!got) return traj_fail(got.error());
    // The end of the file gives a smaller count, not an error.
    if (!*got) break;
  }
  return done;
}

void Gromos96Reader::tell_genbox(const std::string& why) {
  // Told once per reader, as the text speaks for later frames too.
  if (std::exchange(genbox_told_, true)) return;
  core::read_notice(fmt::format(
      "Gromos96 file {}: frame {}: its GENBOX block has {}: the frame is read without a box, as "
      "is every later frame whose GENBOX block is so",
      path_, next_frame_, why));
}

// Passes one frame, if it can by counting its lines without parsing the numbers. In doubtful cases
// it goes back and reads the frame in full, so errors and notices come out as they do in a read.
// False means that the file has no further whole frame.
TrajResult<bool> Gromos96Reader::pass_frame() {
  const std::optional<FrameStart> start = starts_.at(next_frame_);
  // The start must be known, because the count may have to be undone by seeking back to it.
  if (start) {
    Scan scan;
    scan.values = false;
    scan.later = true;
    auto r = read_g96_frame(lines_, pending_line_, scan);
    if (r && !*r && scan.cut.empty()) return false;
    // A frame that fits the first and is followed by another needs no more.
    if (r && *r && !scan.at_end && (*r)->positions.size() == n_atoms_) {
      held_blocks_ &= scan.blocks;
      if (scan.next) starts_.note(next_frame_ + 1, *scan.next);
      ++next_frame_;
      return true;
    }
    if (auto ok = lines_.seek(*start); !ok) return traj_fail(ok.error());
    // After the count this can hold the next frame's first line; left in place, it would be taken
    // as the start of the frame about to be read again.
    pending_line_.reset();
  }
  // Anything else is read whole, as a read would.
  auto got = read_frames(1, skip_scratch_);
  if (!got) return traj_fail(got.error());
  return *got == 1;
}

// ---------------------------------------------------------------------------
// Writer

TrajResult<Gromos96Writer> io_g96_create_writer(const std::string& path, std::size_t n_atoms) {
  if (n_atoms == 0)
    return traj_fail(TrajError::invalid("Gromos96 trajectory writer requires at least one atom"));
  if (auto refused = detail::atom_count_refusal("Gromos96 trajectory writer atom count", n_atoms))
    return traj_fail(std::move(*refused));
  auto out = detail::placed(TextFileWriter::create(path), "g96", path);
  if (!out) return traj_fail(out.error());
  Gromos96Writer w;
  w.out_ = std::move(*out);
  w.path_ = path;
  w.n_atoms_ = n_atoms;
  return w;
}

std::vector<float> io_g96_box_values(const FrameBox& box) {
  // Stays empty when the box has no values to write, which io_g96_write_frame takes as a frame
  // without a box.
  std::vector<float> v = gro_box_write_values(box);
  for (float& x : v) x *= 0.1f;
  return v;
}

namespace {
// `box`: the BOX block's values, none for no block.
TrajResult<void> write_g96_text(TextFileWriter& file, std::span<const Float3> coords,
                                std::span<const float> box, std::uint64_t step, float t,
                                std::optional<std::span<const Float3>> velocities);
}  // namespace

TrajResult<void> io_g96_write_frame(Gromos96Writer& writer, std::span<const Float3> coords,
                                    const FrameBox& box, std::uint64_t step,
                                    std::optional<float> time,
                                    std::optional<std::span<const Float3>> velocities) {
  const std::size_t n = writer.n_atoms_;
  // The whole frame is judged before any of it is printed, so a refused frame adds nothing to the
  // file.
  if (auto refused = io_text_frame_refusal(kG96FrameForms, n, coords, box, step, time, velocities))
    return traj_fail(std::move(*refused));
  // The step stands in for a missing time: step 500 is written with time 500.
  const float t = time ? *time : static_cast<float>(step);
  // After frames that all have a box, a frame without one gets a BOX of
  // zeros (read as no box): a last frame without the block reads as cut.
  static constexpr float kZeros[3] = {};
  const std::vector<float> values = io_g96_box_values(box);
  const bool boxed = !values.empty();
  // After a boxed first frame, a boxless one gets three zeros. If the first frame had no box,
  // later boxless frames get no block at all.
  const bool zero_box = !boxed && writer.frames_ > 0 && writer.every_frame_boxed_;
  auto ok = write_g96_text(writer.out_, coords,
                           zero_box ? std::span<const float>(kZeros) : std::span<const float>(values),
                           step, t, velocities);
  if (!ok) return traj_fail(detail::at_file(std::move(ok.error()), "g96", writer.path_));
  // Settled by the first frame. It may stay true past a boxless frame because that frame still got
  // a block, of zeros.
  writer.every_frame_boxed_ = writer.frames_ == 0 ? boxed : writer.every_frame_boxed_;
  ++writer.frames_;
  return {};
}

namespace {

TrajResult<void> write_g96_text(TextFileWriter& file, std::span<const Float3> coords,
                                std::span<const float> box, std::uint64_t step, float t,
                                std::optional<std::span<const Float3>> velocities) {
  try {
    std::string& buf = file.buffer();
    auto out = std::back_inserter(buf);
    // A time that fills its 15 columns (from 1e7 ps) would run into the
    // step and read as one number: a blank keeps them apart.
    const std::string time_text = fmt::format("{:15.6f}", t);
    // Time and step go into the title as well, where io_g96_finish_frame looks when a frame has no
    // TIMESTEP. In the TIMESTEP line the step comes first and the time last, the order the parsers
    // above rely on. A time of 1e7 prints as 10000000.000000, 15 characters without a leading
    // blank, so one is added.
    fmt::format_to(
        out, "TITLE\nGenerated by kelm_md t={:10.5f} step= {}\nEND\nTIMESTEP\n{:15}{}{}\nEND\n", t,
        step, step, time_text.front() == ' ' ? "" : " ", time_text);
    auto vectors = [&](std::string_view keyword, std::span<const Float3> rows) -> TrajResult<void> {
      buf += keyword;
      buf.push_back('\n');
      for (const Float3& r : rows) {
        // A coordinate of 10 angstroms prints as 1.000000000 in 15 columns. Nothing separates the
        // columns but their padding, which is why widths are checked beforehand in
        // io_rows_refusal.
        fmt::format_to(out, "{:15.9f}{:15.9f}{:15.9f}\n", r.x * 0.1f, r.y * 0.1f, r.z * 0.1f);
        if (auto ok = file.commit(); !ok) return ok;
      }
      buf += "END\n";
      return {};
    };
    // The RED blocks hold bare rows of three numbers, without residue and atom fields.
    if (auto ok = vectors("POSITIONRED", coords); !ok) return ok;
    if (velocities)
      if (auto ok = vectors("VELOCITYRED", *velocities); !ok) return ok;
    if (!box.empty()) {
      buf += "BOX\n";
      // The values share one line because io_g96_parse_box_line takes each line as a complete box
      // of 3 or 9 numbers.
      for (float x : box) fmt::format_to(out, "{:15.9f}", x);
      buf += "\nEND\n";
    }
    return file.commit();
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace

TrajResult<void> io_g96_flush(Gromos96Writer& writer) {
  return detail::placed(writer.out_.flush(), "g96", writer.path_);
}

// The result matters even after good writes, as a failure to store the data may first show when
// the file is closed.
TrajResult<void> io_g96_close_writer(Gromos96Writer& writer) {
  return detail::placed(writer.out_.close(), "g96", writer.path_);
}

}  // namespace sylo::io
