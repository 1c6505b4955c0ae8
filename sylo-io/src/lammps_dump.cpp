/*
 * Reads LAMMPS text dumps by scanning the whole file once and parsing most atom lines only when
 * their frame is asked for. scan notes each frame's step, box, column layout and the place of its
 * atom lines; frame_atoms later goes back to that place and runs parse_atoms. The first frame, or
 * every frame where the input cannot seek, is parsed during the scan and kept in held_. Reads call
 * revalidate first, which scans again if the file has changed, and deliver then copies frames from
 * cursor_ on. A fault in the first frame fails the scan, while a later one leaves the frames
 * before it readable.
 */
#include "sylo/io/lammps_dump.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "file_context.hpp"
#include "gro_text.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

constexpr std::string_view kFormat = "lammpstrj";

TrajError dump_error(std::string msg) { return TrajError::parse(std::move(msg)); }

// A decimal number, as LAMMPS prints them (%g and friends).
std::optional<double> dump_f64(std::string_view t) {
  // std::from_chars takes a minus sign but no plus sign.
  if (t.starts_with('+')) t.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole word must be the number, so '1.5x' is refused, and so is a value outside the range
  // of a double. Words such as 'nan' and 'inf' do pass, which is why callers test for finite
  // values themselves.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The words of a line, up to `max`; the count of all of them.
template <std::size_t N>
std::size_t words_of(std::string_view line, std::array<std::string_view, N>& out) {
  std::size_t k = 0;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    // Words past N are counted but not stored, so the count may be larger than the array.
    if (k < N) out[k] = w;
    ++k;
  });
  return k;
}

// "ITEM: WHAT" without the prefix, none for a line that is no item.
std::optional<std::string_view> item_of(std::string_view line) {
  line = core::unicode_trim(line);
  if (!line.starts_with("ITEM:")) return std::nullopt;
  return core::unicode_trim(line.substr(5));
}

// Coordinate sets in the order they win: plain, scaled, unwrapped, scaled
// unwrapped.
constexpr std::array<std::array<std::string_view, 3>, 4> kSets = {
    {{"x", "y", "z"}, {"xs", "ys", "zs"}, {"xu", "yu", "zu"}, {"xsu", "ysu", "zsu"}}};
constexpr std::string_view kVel[3] = {"vx", "vy", "vz"}, kForce[3] = {"fx", "fy", "fz"};

// The columns an ATOMS item names.
TrajResult<LammpsDumpReader::Columns> columns_of(std::string_view names) {
  LammpsDumpReader::Columns c;
  const auto& sets = kSets;
  // -1 stands for a column that is not named. If a name comes twice, the later column wins.
  int found[4][3] = {{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}};
  int k = 0;
  core::for_each_unicode_word(names, [&](std::string_view w) {
    if (w == "id") c.id = k;
    for (std::size_t s = 0; s < sets.size(); ++s)
      for (int a = 0; a < 3; ++a)
        if (w == sets[s][a]) found[s][a] = k;
    for (int a = 0; a < 3; ++a) {
      if (w == kVel[a]) c.vel[a] = k;
      if (w == kForce[a]) c.force[a] = k;
    }
    ++k;
  });
  c.count = static_cast<std::size_t>(k);
  // The first set with all three names is taken, and a partly named one is passed over. 'id type
  // xs ys zs vx vy vz' gives id 0, positions 2, 3 and 4, set 1 (scaled), velocities 5, 6 and 7,
  // and a count of 8.
  for (std::size_t s = 0; s < sets.size(); ++s) {
    if (found[s][0] < 0 || found[s][1] < 0 || found[s][2] < 0) continue;
    std::copy(std::begin(found[s]), std::end(found[s]), c.pos);
    c.scaled = s == 1 || s == 3;
    c.set = static_cast<std::uint8_t>(s);
    return c;
  }
  return traj_fail(dump_error(fmt::format(
      "ATOMS item '{}' names no x y z, xs ys zs, xu yu zu or xsu ysu zsu columns",
      core::capped_value(names))));
}

// Two components out of three count as none, so a dump with only vx and vy delivers no velocities.
bool all_given(const int (&cols)[3]) { return cols[0] >= 0 && cols[1] >= 0 && cols[2] >= 0; }

// A BOX BOUNDS item's three lines: bounds, and with "xy xz yz" in the item
// the tilt factors, from which the cell is the bounding box taken back.
TrajResult<LammpsDumpReader::Cell> cell_of(bool tilted, const std::string_view (&lines)[3]) {
  LammpsDumpReader::Cell c;
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    std::array<std::string_view, 3> w;
    const std::size_t n = words_of(lines[a], w);
    // Only too few values are an error; words after the expected ones are ignored.
    if (n < (tilted ? 3u : 2u))
      return traj_fail(dump_error(fmt::format("BOX BOUNDS line {} has {} values, {} expected",
                                              a + 1, n, tilted ? 3 : 2)));
    double v[3] = {0, 0, 0};
    for (std::size_t i = 0; i < (tilted ? 3u : 2u); ++i) {
      auto x = dump_f64(w[i]);
      if (!x || !std::isfinite(*x))
        return traj_fail(dump_error(fmt::format("bad BOX BOUNDS value '{}' on line {}",
                                                core::capped_value(w[i]), a + 1)));
      v[i] = *x;
    }
    lo[a] = v[0], hi[a] = v[1], c.tilt[a] = v[2];
  }
  // The third value of the lines is xy, xz and yz in turn. The bounds enclose the tilted cell, so
  // what the tilt adds on each side is taken off. With x bounds 0 to 12, xy 2 and xz 0, the lower
  // bound stays 0 and the upper one becomes 10, an edge of 10. With bounds -2 to 10 and xy -2 the
  // lower bound moves to 0, and the edge is 10 again.
  const double xy = c.tilt[0], xz = c.tilt[1], yz = c.tilt[2];
  lo[0] -= std::min({0.0, xy, xz, xy + xz});
  hi[0] -= std::max({0.0, xy, xz, xy + xz});
  lo[1] -= std::min(0.0, yz);
  hi[1] -= std::max(0.0, yz);
  for (int a = 0; a < 3; ++a) c.lo[a] = lo[a], c.len[a] = hi[a] - lo[a];
  // The cell is handed out in 32-bit floats: each number of it must be one.
  for (int a = 0; a < 3; ++a)
    for (const auto& [what, x] : {std::pair{"a lower bound", c.lo[a]},
                                  std::pair{"an edge length", c.len[a]},
                                  std::pair{"a tilt factor", c.tilt[a]}})
      if (!std::isfinite(static_cast<float>(x)))
        return traj_fail(dump_error(fmt::format(
            "BOX BOUNDS line {} gives {} of {}, which is no finite 32-bit number", a + 1, what, x)));
  // box_of treats a cell without this mark as no box.
  c.given = true;
  return c;
}

// The cell of the bounds (edges upper less lower); bounds of no extent are
// no box. LAMMPS keeps each upper bound above its lower one, so bounds that
// make no cell otherwise are a damaged frame's.
TrajResult<FrameBox> box_of(const LammpsDumpReader::Cell& c) {
  const auto f = [](double x) { return static_cast<float>(x); };
  const bool tilted = c.tilt[0] != 0 || c.tilt[1] != 0 || c.tilt[2] != 0;
  // The nine numbers are the three cell vectors one after the other: (lx, 0, 0), (xy, ly, 0) and
  // (xz, yz, lz).
  const FrameBox box =
      tilted ? FrameBox::triclinic({f(c.len[0]), 0.0f, 0.0f, f(c.tilt[0]), f(c.len[1]), 0.0f,
                                    f(c.tilt[1]), f(c.tilt[2]), f(c.len[2])})
             : FrameBox::orthorhombic(f(c.len[0]), f(c.len[1]), f(c.len[2]));
  if (!c.given || box.zero_as_none().is_none()) return FrameBox::none();
  // A zero extent beside others is an open axis: the reader tells it and drops it.
  if (core::box_open_axis(box)) return box;
  if (auto fault = core::box_cell_fault(box, "BOX BOUNDS"))
    return traj_fail(dump_error(std::move(*fault)));
  return box;
}

}  // namespace

TrajError LammpsDumpReader::placed(TrajError e, std::size_t frame) const {
  return detail::at_file(std::move(e), kFormat, path_, frame);
}

// Reads n_atoms_ lines from where lines_ stands, so the caller must have it at e.atoms. Everything
// goes into scratch_ first and reaches out only after the last check, so a failure leaves out as
// it was. If given, shapes collects the lines that end in a line feed, and unfed receives a line
// that does not.
TrajResult<void> LammpsDumpReader::parse_atoms(const FrameEntry& e, Atoms& out,
                                               LineShapes* shapes, std::string* unfed) {
  const Columns& c = columns_[e.columns];
  const bool vel = all_given(c.vel), frc = all_given(c.force);
  const std::size_t n = n_atoms_;
  // Room as the lines arrive: the count is the file's claim (a pipe's
  // length is not known before it is read).
  const auto make_room = [&](std::size_t size) {
    // Velocities and forces stay empty when their columns are missing, and deliver reads empty as
    // not present.
    scratch_.pos.resize(size);
    scratch_.vel.resize(vel ? size : 0);
    scratch_.force.resize(frc ? size : 0);
  };
  // Starts with at most 65536 rows and doubles as lines really arrive. For 100000 atoms the sizes
  // are 65536 and then 100000, so a false count does not claim memory for all its rows at once.
  make_room(std::min<std::size_t>(n, 1 << 16));
  order_.clear();
  std::vector<std::string_view> w;
  w.reserve(c.count);
  // A value of a column; it must be finite as a 32-bit number.
  const auto number = [&](int col, std::string_view name, std::size_t line) -> TrajResult<double> {
    const std::string_view t = w[static_cast<std::size_t>(col)];
    auto x = dump_f64(t);
    if (!x)
      return traj_fail(dump_error(
          fmt::format("bad value '{}' on atom line {}", core::capped_value(t), line)));
    // A value such as 1e39 fits a double but becomes infinite as a float, so the test is made
    // after the cast. The double is returned, which lets scaled positions be worked out before
    // rounding.
    if (!std::isfinite(static_cast<float>(*x)))
      return traj_fail(dump_error(fmt::format("atom line {}: {} value '{}' is not a finite number",
                                              line, name, core::capped_value(t))));
    return *x;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i == scratch_.pos.size()) make_room(std::min(n, 2 * i));
    auto line = lines_.next_raw_line();
    if (!line) return traj_fail(std::move(line.error()));
    if (!*line)
      return traj_fail(dump_error(fmt::format("unexpected EOF reading atom line {}/{}", i + 1, n)));
    // A line without its line feed may be cut short, so it must not serve as a pattern for whole
    // lines. It goes to the caller to be judged.
    if (lines_.last_line_ended()) {
      if (shapes) shapes->add(**line);
    } else if (unfed) {
      unfed->assign(**line);
    }
    w.clear();
    core::for_each_unicode_word(**line, [&](std::string_view t) { w.push_back(t); });
    // The exact match also keeps w[col] in range, since every column number is below c.count.
    if (w.size() != c.count)
      return traj_fail(dump_error(fmt::format(
          "atom line {} has {} values where the ATOMS item names {}", i + 1, w.size(), c.count)));
    double p[3];
    for (int a = 0; a < 3; ++a) {
      auto x = number(c.pos[a], kSets[c.set][a], i + 1);
      if (!x) return traj_fail(std::move(x.error()));
      p[a] = *x;
    }
    // Scaled positions are fractions of the cell edges, and a tilted edge also shifts the axes
    // before it. With a lower x bound of 0, an x edge of 10 and xy 2, the fractions 0.5, 0.5, 0
    // give x = 0 + 5 + 1 = 6.
    if (c.scaled) {
      const Cell& k = e.cell;
      const double sx = p[0], sy = p[1], sz = p[2];
      p[0] = k.lo[0] + sx * k.len[0] + sy * k.tilt[0] + sz * k.tilt[1];
      p[1] = k.lo[1] + sy * k.len[1] + sz * k.tilt[2];
      p[2] = k.lo[2] + sz * k.len[2];
    }
    Float3& at = scratch_.pos[i];
    at = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
    // Plain values were checked one by one in number, but finite fractions can still overflow once
    // multiplied by the edges.
    if (c.scaled && !(std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z)))
      return traj_fail(dump_error(fmt::format(
          "atom line {}: its scaled position lies outside the 32-bit range", i + 1)));
    const auto vector = [&](const int (&cols)[3], const std::string_view (&names)[3],
                            std::vector<Float3>& dst) -> TrajResult<void> {
      float v[3];
      for (int a = 0; a < 3; ++a) {
        auto x = number(cols[a], names[a], i + 1);
        if (!x) return traj_fail(std::move(x.error()));
        v[a] = static_cast<float>(*x);
      }
      dst[i] = {v[0], v[1], v[2]};
      return {};
    };
    if (vel)
      if (auto ok = vector(c.vel, kVel, scratch_.vel); !ok) return ok;
    if (frc)
      if (auto ok = vector(c.force, kForce, scratch_.force); !ok) return ok;
    if (c.id >= 0) {
      auto id = detail::parse_step_text(w[static_cast<std::size_t>(c.id)]);
      if (!id)
        return traj_fail(dump_error(fmt::format(
            "bad atom id '{}' on atom line {}",
            core::capped_value(w[static_cast<std::size_t>(c.id)]), i + 1)));
      // LAMMPS numbers its atoms from 1.
      if (*id < 1)
        return traj_fail(dump_error(
            fmt::format("atom id {} on atom line {} is not positive", *id, i + 1)));
      // Pairs the id with its row in the file. Sorting the pairs then puts atoms in id order and
      // remembers where each one came from.
      order_.emplace_back(*id, static_cast<std::uint32_t>(i));
    }
  }
  // Rows may come in a different order from frame to frame, and id order makes atom k the same
  // atom in each of them. It also puts equal ids side by side, so comparing neighbours finds every
  // duplicate.
  const bool sorted = std::ranges::is_sorted(order_);
  if (!sorted) std::ranges::sort(order_);
  for (std::size_t i = 1; i < order_.size(); ++i)
    if (order_[i].first == order_[i - 1].first)
      return traj_fail(dump_error(fmt::format("atom id {} appears twice", order_[i].first)));
  // With no ids, or with ids already rising, the rows are right as they stand. Swapping avoids a
  // copy and leaves the old buffers of out in scratch_ for the next frame.
  if (order_.empty() || sorted) {
    std::swap(out.pos, scratch_.pos);
    std::swap(out.vel, scratch_.vel);
    std::swap(out.force, scratch_.force);
    return {};
  }
  // Ids 3, 1, 2 in rows 0, 1, 2 sort to rows 1, 2, 0, so dst takes src[1], src[2] and src[0]. An
  // empty src gives an empty dst, as missing velocities or forces need.
  const auto permute = [&](std::vector<Float3>& src, std::vector<Float3>& dst) {
    dst.resize(src.size());
    for (std::size_t k = 0; k < src.size(); ++k) dst[k] = src[order_[k].second];
  };
  permute(scratch_.pos, out.pos);
  permute(scratch_.vel, out.vel);
  permute(scratch_.force, out.force);
  return {};
}

// Reads from the current place to the end of the file and fills frames_, columns_ and held_, which
// must be empty when it starts. It returns an error only when there is no good frame at all.
TrajResult<void> LammpsDumpReader::scan() {
  // Input that cannot seek gives its atom lines only once, so every frame must be parsed and kept
  // now.
  const bool hold_all = !lines_.seekable();
  std::optional<TrajError> first_fault;
  // Where the frame that failed reached the file's end (its end met, or its
  // last line read without a line feed): the file ends inside it.
  bool at_end = false, in_atoms = false;
  // Sorts a failure by where it happened. Before any good frame it is the error of the whole scan.
  // When the file ran out inside a later frame, the loss is noted in cut_ and reading ends
  // normally after the good frames. Any other damage goes to broken_ and is told when a reader
  // reaches that frame.
  const auto fault = [&](TrajError e) {
    if (frames_.empty()) {
      first_fault = std::move(e);
    } else if (at_end || !lines_.last_line_ended()) {
      cut_.found(frames_.size(), in_atoms ? "the file ends in its atom lines"
                                          : "the file ends in its header");
    } else {
      broken_ = std::move(e);
    }
  };
  LineShapes first_shapes;  // the first frame's whole atom lines
  std::uint32_t first_columns = 0;  // and their columns: a frame of others has other fields
  std::string held;  // an ITEM line met while passing an item's lines
  bool line_held = false;
  // Gives back the line read ahead by the previous frame, if there is one, before reading on. The
  // header code must take its lines through here, or the next frame's TIMESTEP line would be lost.
  const auto next = [&]() -> TrajResult<std::optional<std::string_view>> {
    if (line_held) {
      line_held = false;
      return std::optional<std::string_view>(held);
    }
    auto line = lines_.next_raw_line();
    if (line && !*line) at_end = true;
    return line;
  };
  // One frame, from its TIMESTEP item on; false at the end of the file.
  const auto frame = [&]() -> TrajResult<bool> {
    // Cleared for each frame, because fault looks at them after a failure and must not see what
    // the frame before left.
    in_atoms = at_end = false;
    std::optional<std::string_view> line;
    std::optional<std::string_view> item;
    // UNITS and TIME (dump_modify units, time) come before TIMESTEP; a dump's
    // time is in the run's units, which it need not name, so it is passed over.
    // A file that ends after such items ends inside a frame's header: that
    // frame is cut short, as one that ends inside its atom lines.
    std::string begun;
    for (bool value_next = false;;) {
      auto got = next();
      if (!got) return traj_fail(std::move(got.error()));
      if (!*got) {
        // With nothing begun, the end of the file here is the normal end of the dump.
        if (begun.empty()) return false;
        return traj_fail(dump_error(fmt::format(
            "the file ends after 'ITEM: {}' with no 'ITEM: TIMESTEP': a frame cut short", begun)));
      }
      line = *got;
      if (core::unicode_trim(*line).empty()) continue;
      // The line after UNITS or TIME is dropped whatever it says. Blank lines are skipped before
      // this test, so they do not count as the value.
      if (std::exchange(value_next, false)) continue;
      item = item_of(*line);
      if (item && (*item == "UNITS" || *item == "TIME")) {
        begun = std::string(*item);
        value_next = true;
        continue;
      }
      break;
    }
    if (!item || *item != "TIMESTEP")
      return traj_fail(dump_error(fmt::format("line {}: expected 'ITEM: TIMESTEP', found '{}'",
                                              lines_.line_number(),
                                              core::capped_value(core::unicode_trim(*line)))));
    FrameEntry e;
    std::optional<std::size_t> count;
    bool have_step = false, have_box = false;
    // Where a line of the header is, for the messages.
    const auto at_line = [&](std::string text) {
      return dump_error(fmt::format("line {}: {}", lines_.line_number(), text));
    };
    // The items after TIMESTEP may come in any order, except that ATOMS must be last: it ends the
    // header, and it needs the count and the box.
    while (true) {
      auto got = next();
      if (!got) return traj_fail(std::move(got.error()));
      if (!*got) return traj_fail(dump_error("unexpected EOF before the ATOMS item"));
      const std::string_view text = core::unicode_trim(**got);
      if (text.empty()) continue;
      auto it = item_of(text);
      if (!it) {
        // One plain line is allowed in this loop, the step value directly after TIMESTEP. Any
        // later one means that the lines are out of step with the items.
        if (have_step)
          return traj_fail(at_line(fmt::format("'{}' where an ITEM line was expected",
                                               core::capped_value(text))));
        // The value line of TIMESTEP.
        std::array<std::string_view, 1> w;
        words_of(text, w);
        auto step = detail::parse_step_text(w[0]);
        if (!step)
          return traj_fail(dump_error(fmt::format("bad TIMESTEP '{}'", core::capped_value(text))));
        e.step = *step;
        have_step = true;
        continue;
      }
      if (!have_step) return traj_fail(at_line("the TIMESTEP item has no value line"));
      const auto twice = [&](bool seen) -> TrajResult<void> {
        if (!seen) return {};
        return traj_fail(at_line(fmt::format("a second '{}' item in one frame",
                                             core::capped_value(*it))));
      };
      if (*it == "NUMBER OF ATOMS") {
        if (auto ok = twice(count.has_value()); !ok) return traj_fail(std::move(ok.error()));
        auto v = next();
        if (!v) return traj_fail(std::move(v.error()));
        if (!*v) return traj_fail(dump_error("unexpected EOF reading NUMBER OF ATOMS"));
        count = detail::parse_unsigned_text(core::unicode_trim(**v));
        if (!count)
          return traj_fail(dump_error(fmt::format("bad NUMBER OF ATOMS '{}'",
                                                  core::capped_value(core::unicode_trim(**v)))));
      } else if (it->starts_with("BOX BOUNDS")) {
        if (auto ok = twice(have_box); !ok) return traj_fail(std::move(ok.error()));
        // Kept now, because reading the three bounds lines moves the line number on, and a box
        // error should point at the item.
        const std::size_t item_line = lines_.line_number();
        if (it->find("abc") != std::string_view::npos)
          return traj_fail(dump_error(
              "BOX BOUNDS of a general triclinic box (abc origin) are not read: dump with "
              "'dump_modify triclinic/general no'"));
        std::string keep[3];
        std::string_view views[3];
        for (int a = 0; a < 3; ++a) {
          auto v = next();
          if (!v) return traj_fail(std::move(v.error()));
          if (!*v) return traj_fail(dump_error("unexpected EOF reading BOX BOUNDS"));
          // Copied, so that the earlier lines stay readable while the later ones are read; cell_of
          // needs all three together.
          keep[a] = **v;
          views[a] = keep[a];
        }
        // 'xy' in the item text announces a third value on each line.
        auto cell = cell_of(it->find("xy") != std::string_view::npos, views);
        if (!cell) return traj_fail(std::move(cell.error()));
        e.cell = *cell;
        auto box = box_of(*cell);
        if (!box)
          return traj_fail(dump_error(fmt::format("line {}: {}", item_line, box.error().message())));
        e.box = *box;
        have_box = true;
      } else if (it->starts_with("ATOMS")) {
        auto cols = columns_of(it->substr(5));
        if (!cols) return traj_fail(std::move(cols.error()));
        if (!count) return traj_fail(dump_error("ATOMS item before NUMBER OF ATOMS"));
        // LAMMPS writes the box of every frame; one without it is damaged.
        if (!have_box)
          return traj_fail(at_line("ATOMS item of a frame without a BOX BOUNDS item"));
        // The atom lines must fit in what is left of the file: each holds
        // its values, one character and a separator each at least. (Later
        // frames must hold the first frame's count.)
        if (struct stat st {}; frames_.empty() && lines_.seekable() && ::fstat(lines_.fd(), &st) == 0) {
          const auto size = static_cast<std::uint64_t>(st.st_size);
          // The min keeps the unsigned difference from wrapping if the place read lies beyond the
          // size reported.
          const std::uint64_t left = size - std::min<std::uint64_t>(size, lines_.mark().offset);
          // A line of c values takes at least 2c bytes: c characters and c separators, the line
          // feed being one of them. The added 1 allows for a last line without its line feed. With
          // 59 bytes left and 5 columns, at most 60 / 10 = 6 atoms fit.
          const std::uint64_t fit = (left + 1) / (2 * std::max<std::size_t>(cols->count, 1));
          if (*count > fit)
            return traj_fail(dump_error(fmt::format(
                "NUMBER OF ATOMS {} is more than the {} bytes after it hold (atom lines of {} "
                "values: {} at most)",
                *count, left, cols->count, fit)));
        }
        const auto same = [&](const Columns& o) {
          return o.id == cols->id && std::ranges::equal(o.pos, cols->pos) &&
                 o.scaled == cols->scaled && o.set == cols->set && std::ranges::equal(o.vel, cols->vel) &&
                 std::ranges::equal(o.force, cols->force) && o.count == cols->count;
        };
        // Frames in a row with the same layout share one entry. Only the last entry is compared,
        // so a dump that returns to an earlier layout gets a new entry and a new index.
        if (columns_.empty() || !same(columns_.back())) columns_.push_back(*cols);
        e.columns = static_cast<std::uint32_t>(columns_.size() - 1);
        break;
      } else if (*it == "TIMESTEP") {
        return traj_fail(dump_error("TIMESTEP item inside a frame"));
      } else {
        return traj_fail(at_line(fmt::format(
            "unknown item 'ITEM: {}' (a frame holds TIMESTEP, NUMBER OF ATOMS, BOX BOUNDS and "
            "ATOMS)",
            core::capped_value(*it))));
      }
    }
    // The number of frames already accepted is also the index of this one.
    const std::size_t f = frames_.size();
    if (f == 0) {
      if (*count == 0) return traj_fail(dump_error("no atoms in the first frame"));
      n_atoms_ = *count;
    } else if (*count != n_atoms_) {
      return traj_fail(TrajError::mismatch(fmt::format(
          "frame {} holds {} atoms where the frames before it hold {}: a dump whose atom count "
          "changes is not read",
          f, *count, n_atoms_)));
    }
    // Taken before any atom line is read, since frame_atoms comes back here to parse the frame.
    e.atoms = lines_.mark();
    if (line_held) return traj_fail(dump_error("ITEM line where atom lines were expected"));
    // A last atom line without its line feed (LAMMPS ends every line, a
    // hand-written dump need not) is whole where it is written as the
    // whole atom lines of the first frame and of its own are (LineShapes):
    // a cut leaves fewer values, or a number cut short.
    // A last line the lines before it cannot tell whole or cut is read whole, and said.
    const auto judged = [&](LineShapes::Verdict v) {
      if (v == LineShapes::Verdict::Unsure) io_tell_unsure_last_line(path_);
      return v != LineShapes::Verdict::Cut;
    };
    const auto cut_short = [&] {
      return traj_fail(f == 0 ? io_first_frame_cut("the file ends in its atom lines")
                              : dump_error("the last atom line is cut"));
    };
    // The first frame is parsed at once, so its bad values fail the scan. In a file that can seek,
    // later frames are only passed over here.
    if (f == 0 || hold_all) {
      Atoms a;
      in_atoms = true;
      // The first frame's lines can vouch for this one only if both have the same columns.
      // Otherwise the frame's own lines have to do.
      LineShapes shapes = f > 0 && e.columns == first_columns ? first_shapes : LineShapes();
      std::string unfed;
      auto ok = parse_atoms(e, a, &shapes, &unfed);
      // A line the file ends in that does not read is cut there too.
      if (!lines_.last_line_ended() && (!ok || !judged(shapes.judge(unfed)))) return cut_short();
      if (!ok) return traj_fail(std::move(ok.error()));
      if (f == 0) {
        first_shapes = std::move(shapes);
        first_columns = e.columns;
      }
      // held_ gets either the first frame alone or every frame, so held_[f] is always frame f.
      // frame_atoms relies on that.
      held_.push_back(std::move(a));
    } else {
      in_atoms = true;
      // Counts lines without looking at their values. A bad number in such a frame therefore shows
      // when the frame is read, not during the scan.
      for (std::size_t i = 0; i < n_atoms_; ++i) {
        auto l = lines_.next_raw_line();
        if (!l) return traj_fail(std::move(l.error()));
        if (!*l) {
          at_end = true;
          return traj_fail(dump_error(
              fmt::format("unexpected EOF reading atom line {}/{}", i + 1, n_atoms_)));
        }
        if (lines_.last_line_ended()) continue;
        // A line without its line feed is the last of the file, so atoms are missing if more were
        // due.
        if (i + 1 < n_atoms_) return cut_short();
        // The file's last line: its frame's lines are read again for it.
        const std::string kept(**l);
        LineShapes shapes = e.columns == first_columns ? first_shapes : LineShapes();
        // The lines passed over were not kept, so the frame is read a second time to learn what
        // its whole lines look like. This happens at most once in a scan, at the end of the file.
        if (auto ok = lines_.go_to(e.atoms); !ok) return traj_fail(std::move(ok.error()));
        for (std::size_t k = 0; k + 1 < n_atoms_; ++k) {
          auto again = lines_.next_raw_line();
          if (!again) return traj_fail(std::move(again.error()));
          if (*again) shapes.add(**again);
        }
        // Reads the last line once more, which leaves lines_ at the end of the file, where it
        // stood before going back.
        if (auto again = lines_.next_raw_line(); !again) return traj_fail(std::move(again.error()));
        std::size_t values = 0;
        core::for_each_unicode_word(kept, [&](std::string_view) { ++values; });
        // Too few or too many values settle it without looking at the shape of the line.
        if (values != columns_[e.columns].count || !judged(shapes.judge(kept))) return cut_short();
      }
    }
    // Added only after the atom lines have passed, so a frame that fails is not counted.
    frames_.push_back(e);
    // The next frame's first line, kept for the next call.
    auto after = next();
    // The frame is already in frames_, so a read error here leaves it readable and counts against
    // what follows.
    if (!after) return traj_fail(std::move(after.error()));
    if (*after) {
      held = **after;
      line_held = true;
    }
    return true;
  };
  while (true) {
    auto more = frame();
    if (!more) {
      fault(std::move(more.error()));
      break;
    }
    // The end of the file between two frames, which is no fault.
    if (!*more) break;
  }
  if (first_fault) return traj_fail(detail::at_file(std::move(*first_fault), kFormat, path_, 0, false));
  if (frames_.empty())
    return traj_fail(detail::at_file(dump_error("no frames in LAMMPS dump"), kFormat, path_));
  return {};
}

// The whole file is scanned here, so opening takes longer the larger the dump is, and a damaged
// first frame is told now and not at the first read.
TrajResult<LammpsDumpReader> io_lammps_dump_open(const std::string& path) {
  try {
    LammpsDumpReader r;
    auto lines = detail::open_scanned_lines(path, kFormat, r.key_);
    if (!lines) return traj_fail(std::move(lines.error()));
    // Must be set before scan, whose errors and notices name the path.
    r.path_ = path;
    r.lines_ = std::move(*lines);
    if (auto ok = r.scan(); !ok) return traj_fail(std::move(ok.error()));
    r.cursor_ = 0;
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

std::optional<std::size_t> LammpsDumpReader::n_frames_hint() const {
  // No count for a dump with damage after its good frames, since reading on past them gives an
  // error.
  if (broken_) return std::nullopt;
  auto n = detail::scanned_frames_hint(lines_, key_, n_frames());
  if (n) cut_.tell_found(path_);
  return n;
}

TrajResult<void> LammpsDumpReader::rewind() {
  // Set before the check, so the cursor is at the start whether or not the file has to be scanned
  // again.
  cursor_ = 0;
  return revalidate(true);
}

TrajResult<void> LammpsDumpReader::revalidate(bool rewind) {
  // The first callback empties everything that scan fills. The lists must be cleared together,
  // because frames_ holds indexes into columns_ and shares its numbering with held_.
  return detail::rescan_changed(
      lines_, key_, n_atoms_, cursor_, rewind, "LAMMPS dump", kFormat, path_,
      [&] {
        frames_.clear();
        columns_.clear();
        held_.clear();
        broken_.reset();
        cut_.found(std::nullopt);
      },
      [&] { return scan(); }, [&] { return n_frames(); });
}

// A null pointer means the end of the dump, and an error means damage at frame f. The atoms belong
// to the reader: for a frame that is not held they lie in current_, which the next such call
// overwrites.
TrajResult<const LammpsDumpReader::Atoms*> LammpsDumpReader::frame_atoms(std::size_t f) {
  if (f >= n_frames()) {
    if (broken_ && f == n_frames()) return traj_fail(placed(*broken_, f));
    if (f == n_frames()) cut_.tell_found(path_);
    return static_cast<const Atoms*>(nullptr);
  }
  // Held frames are served without moving lines_, which is what makes input that cannot seek
  // readable after the scan.
  if (f < held_.size()) return &held_[f];
  auto ok = lines_.go_to(frames_[f].atoms);
  // No shapes are passed, as scan has already judged whether a last line without its line feed is
  // whole.
  if (ok) ok = parse_atoms(frames_[f], current_);
  if (!ok) return traj_fail(placed(std::move(ok.error()), f));
  return &current_;
}

TrajResult<std::size_t> LammpsDumpReader::deliver(
    std::size_t max_frames, std::optional<std::span<const std::uint32_t>> listed,
    FrameChunkBuilder& builder) {
  try {
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    const std::size_t width = listed ? listed->size() : n_atoms_;
    builder.reset(width, m);
    // One buffer each, because the velocity and force spans are both in use when set_extras is
    // called.
    std::vector<Float3> picked_vel, picked_force;
    std::size_t done = 0;
    // The cursor moves with done, after the frame is complete, so an error leaves it on the frame
    // that failed.
    for (; done < m; ++done, ++cursor_) {
      auto atoms = frame_atoms(cursor_);
      if (!atoms) return traj_fail(std::move(atoms.error()));
      // Fewer frames than asked for, or 0, tell the caller that the dump has ended.
      if (!*atoms) break;
      const Atoms& a = **atoms;
      // No time is passed on, since the scan skips the TIME item; the frame carries its step
      // instead.
      const auto lanes = builder.begin_frame(
          open_axis_.take(frames_[cursor_].box, fmt::format("LAMMPS dump file {}", path_), cursor_),
          std::nullopt);
      builder.set_step(frames_[cursor_].step);
      const auto pick = [&](const std::vector<Float3>& src,
                            std::vector<Float3>& dst) -> std::optional<std::span<const Float3>> {
        // Empty means that the dump has no such columns, which is passed on as absent and not as
        // zeros.
        if (src.empty()) return std::nullopt;
        if (!listed) return std::span<const Float3>(src);
        dst.resize(listed->size());
        for (std::size_t k = 0; k < listed->size(); ++k) dst[k] = src[(*listed)[k]];
        return std::span<const Float3>(dst);
      };
      for (std::size_t k = 0; k < width; ++k) {
        const Float3& p = a.pos[listed ? (*listed)[k] : k];
        lanes[k] = core::Float4{p.x, p.y, p.z, 1.0f};
      }
      auto ok = builder.set_extras(pick(a.vel, picked_vel), pick(a.force, picked_force),
                                   std::nullopt);
      if (!ok) return traj_fail(std::move(ok.error()));
    }
    return done;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::size_t> LammpsDumpReader::read_chunk(std::size_t max_frames,
                                                     FrameChunkBuilder& builder) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  return deliver(max_frames, std::nullopt, builder);
}

TrajResult<std::size_t> LammpsDumpReader::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder) {
  // deliver uses the indices unchecked, so a list that reaches past the atom count has to be
  // refused here, before any frame is read.
  if (auto ok = core::io_check_selection_bounds(atom_indices, n_atoms_); !ok)
    return traj_fail(ok.error());
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  return deliver(max_frames, atom_indices, builder);
}

TrajResult<std::size_t> LammpsDumpReader::skip_frames(std::size_t n) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  const std::size_t left = n_frames() - cursor_;
  // Stopping short is normal at the plain end of a dump. With the cursor at 3 of 5 frames,
  // skipping 4 moves by 2 and returns 2.
  if (n <= left || !broken_) {
    if (n > left) cut_.tell_found(path_);
    const std::size_t k = std::min(n, left);
    cursor_ += k;
    return k;
  }
  // The skip would run into the damage. The cursor stops just after the last good frame, so the
  // next read reports the same fault.
  cursor_ = n_frames();
  return traj_fail(placed(*broken_, cursor_));
}

}  // namespace sylo::io
