#include "sylo/io/pdb_traj.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "gro_text.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/pdb_gro.hpp"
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

using core::utf8_is_boundary;

std::string_view pdb_traj_column(std::string_view line, std::size_t start, std::size_t end) {
  if (end > line.size() || start > end || !utf8_is_boundary(line, start) ||
      !utf8_is_boundary(line, end))
    return {};
  return core::unicode_trim(line.substr(start, end - start));
}

TrajResult<float> pdb_traj_parse_coord(std::string_view text, std::string_view name) {
  if (auto v = core::parse_f32_text_fast(text)) return *v;
  return traj_fail(TrajError::parse(fmt::format("invalid {} coordinate: {}", name,
                                                core::capped_value(core::unicode_trim(text)))));
}

namespace {

// The six CRYST1 fields, each read as far as the line goes (some writers
// stop at column 53), and the refusal of the first that is not finite.
struct Cryst1 {
  std::array<float, 6> v;
  std::optional<TrajError> not_finite;
};

TrajResult<Cryst1> cryst1_values(std::string_view line) {
  struct Field {
    std::size_t start, end;
    const char* name;
  };
  static constexpr Field fields[6] = {{6, 15, "CRYST1 a"},     {15, 24, "CRYST1 b"},
                                      {24, 33, "CRYST1 c"},    {33, 40, "CRYST1 alpha"},
                                      {40, 47, "CRYST1 beta"}, {47, 54, "CRYST1 gamma"}};
  Cryst1 c;
  for (std::size_t k = 0; k < 6; ++k) {
    const std::size_t end = std::min(fields[k].end, std::max(line.size(), fields[k].start));
    const std::string_view text = pdb_traj_column(line, fields[k].start, end);
    auto x = pdb_traj_parse_coord(text, fields[k].name);
    if (!x) return traj_fail(x.error());
    c.v[k] = *x;
    if (!std::isfinite(*x) && !c.not_finite)
      c.not_finite = core::value_not_finite(fields[k].name, text);
  }
  return c;
}

TrajResult<FrameBox> cryst1_box(const Cryst1& c) {
  if (c.not_finite) return traj_fail(*c.not_finite);
  const auto& v = c.v;
  if (core::pdb_cryst1_means_no_cell(v[0], v[1], v[2], v[3], v[4], v[5])) return FrameBox::none();
  // An open axis is given as its edges, for the reader to tell and drop.
  if (core::lengths_open_axis(v[0], v[1], v[2])) return FrameBox::orthorhombic(v[0], v[1], v[2]);
  const float cell[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
  return io_cell_box(cell, "CRYST1 cell");
}

}  // namespace

TrajResult<FrameBox> pdb_traj_parse_cryst1(std::string_view line) {
  auto v = cryst1_values(line);
  if (!v) return traj_fail(std::move(v.error()));
  return cryst1_box(*v);
}

TrajResult<FrameBox> io_cell_box(const float (&v)[6], std::string_view subject) {
  const double cell[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
  if (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f) return FrameBox::none();
  if (auto fault = core::cell_lengths_fault(cell, subject))
    return traj_fail(TrajError::parse(std::move(*fault)));
  const double alpha = v[3], beta = v[4], gamma = v[5];
  if (std::fabs(alpha - 90.0) < 1e-3 && std::fabs(beta - 90.0) < 1e-3 &&
      std::fabs(gamma - 90.0) < 1e-3)
    return FrameBox::orthorhombic(v[0], v[1], v[2]);
  constexpr double deg = std::numbers::pi / 180.0;
  const double ca = std::cos(alpha * deg), cb = std::cos(beta * deg);
  const double cg = std::cos(gamma * deg), sg = std::sin(gamma * deg);
  const double a = v[0], b = v[1], c = v[2];
  const double cx = c * cb;
  const double cy = std::fabs(sg) < 1e-8 ? 0.0 : c * (ca - cb * cg) / sg;
  const double cz = std::sqrt(std::max(c * c - cx * cx - cy * cy, 0.0));
  const FrameBox box = FrameBox::triclinic(
      {static_cast<float>(a), 0.0f, 0.0f, static_cast<float>(b * cg), static_cast<float>(b * sg),
       0.0f, static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(cz)});
  // Cells at the edge of the angles' test may still round to vectors of no volume.
  if (auto fault = core::box_cell_fault(box, subject))
    return traj_fail(TrajError::parse(std::move(*fault)));
  return box;
}

namespace {

// An atom's coordinate field: a number, and a finite one. A line that ends
// inside the field gives the part that is there, as the structure readers
// take it.
TrajResult<float> atom_coord(std::string_view line, std::size_t start, std::size_t end,
                             std::string_view name) {
  const std::string_view text = core::fixed_column_field(line, start, end).value_or("");
  auto v = pdb_traj_parse_coord(text, name);
  if (v && !std::isfinite(*v)) return traj_fail(core::coordinate_not_finite(name, text));
  return v;
}

enum class Record : std::uint8_t { Atom, Cryst1, Model, EndModel, End, Other };

Record record_of(std::string_view line) {
  if (line.starts_with("ATOM") || line.starts_with("HETATM")) return Record::Atom;
  if (line.starts_with("CRYST1")) return Record::Cryst1;
  if (line.starts_with("MODEL")) return Record::Model;
  if (line.starts_with("ENDMDL")) return Record::EndModel;
  if (core::pdb_is_end_record(line)) return Record::End;
  return Record::Other;
}

// Whether a record closes the frame being read, once it holds atoms.
bool closes_frame(Record r) {
  return r == Record::Model || r == Record::EndModel || r == Record::End;
}

std::optional<std::string_view> alt_loc_of(std::string_view line) {
  return core::nth_char_of_line(line, 16);
}

bool primary_loc(std::optional<std::string_view> alt) {
  return !alt || *alt == "A" || *alt == " ";
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void clear_atoms(PdbFrameAtoms& f) {
  f.positions.clear();
  f.alt_locs.clear();
  f.deferred.clear();
}

// An ATOM or HETATM line. A coordinate that does not read fails at once on a
// line at location A or blank; on another location only once that line is
// kept.
// `block` tells apart the files of a frame joined with `cat`.
[[nodiscard]] TrajResult<void> add_atom(PdbFrameAtoms& f, std::string_view line,
                                        std::size_t line_number, std::size_t block = 0) {
  const bool primary = primary_loc(alt_loc_of(line));
  auto x = atom_coord(line, 30, 38, "x");
  auto y = x ? atom_coord(line, 38, 46, "y") : TrajResult<float>(0);
  auto z = y ? atom_coord(line, 46, 54, "z") : TrajResult<float>(0);
  for (auto* r : {&x, &y, &z}) {
    if (*r) continue;
    TrajError e = core::error_at_line(r->error(), line_number);
    if (primary) return traj_fail(std::move(e));
    f.deferred.emplace_back(f.alt_locs.size(), std::move(e));
    break;
  }
  f.alt_locs.add(line, block);
  f.positions.push_back(Float3{x.value_or(0), y.value_or(0), z.value_or(0)});
  return {};
}

// Keeps each atom once; the frame's lines are done.
[[nodiscard]] TrajResult<void> settle_atoms(PdbFrameAtoms& f) {
  if (f.alt_locs.any_other()) {
    const auto keep = f.alt_locs.keep();
    for (auto& [i, e] : f.deferred)
      if (keep[i]) return traj_fail(std::move(e));
    std::size_t n = 0;
    for (std::size_t i = 0; i < keep.size(); ++i)
      if (keep[i]) f.positions[n++] = f.positions[i];
    f.positions.resize(n);
  }
  f.alt_locs.clear();
  f.deferred.clear();
  return {};
}

TrajError count_mismatch(std::size_t frame, std::size_t atoms, std::size_t first) {
  return TrajError::parse(
      fmt::format("frame {} atom count mismatch in PDB/PDBQT: {} atom{} where frame 0 has {}",
                  frame, atoms, atoms == 1 ? "" : "s", first));
}

}  // namespace

TrajError PdbTrajReader::placed(TrajError e, std::size_t frame) const {
  return detail::at_file(std::move(e), "pdb", path_, frame);
}

// One pass over the file: where each frame begins, its box and its count of
// atom lines; the first frame (every frame of a FIFO) is read on the way.
TrajResult<void> PdbTrajReader::scan() {
  const bool hold_all = !lines_.seekable();
  // A CRYST1 whose fields do not read gives no box; one that reads but
  // makes no cell is the fault of the frames that take it.
  struct Cell {
    FrameBox box;
    std::optional<TrajError> fault;
  };
  Cell current;
  // Every CRYST1 in file order: as many as there are frames give each frame
  // its own, wherever it stands (before its MODEL, inside it or after its
  // ENDMDL); otherwise a frame takes the record in force when it closes.
  std::vector<Cell> cells;
  FrameEntry open;
  bool has_atoms = false;
  bool reading = true;  // the frame being passed is read into held_
  // Until the first model has ended, the blocks closed are compared
  // (core::PdbJoinedBlocks): frames, or one frame of files joined with
  // `cat`. `in_first_model`: the open block is the first model's.
  bool pending = true, in_first_model = false;
  core::PdbJoinedBlocks joined;
  bool reparse_first = false;  // frame 0 joins blocks: read again once found
  // A frame found not to read ends the reading of frames on the way.
  const auto mark_broken = [&](std::size_t f, TrajError e) {
    if (!broken_) broken_.emplace(f, std::move(e));
    reading = false;
    clear_atoms(atoms_);
  };
  // A CRYST1 read since the last frame closed: where every frame has its
  // own, the next frame's.
  bool cell_open = false;
  const auto close_frame = [&] {
    cell_open = false;
    open.box = current.box;
    open.cell_fault = current.fault;
    const std::size_t f = frames_.size();
    if (reading) {
      if (auto ok = settle_atoms(atoms_); !ok) {
        mark_broken(f, std::move(ok.error()));
      } else if (f > 0 && !pending && atoms_.positions.size() != n_atoms_) {
        mark_broken(f, count_mismatch(f, atoms_.positions.size(), n_atoms_));
      } else {
        if (f == 0) n_atoms_ = atoms_.positions.size();
        held_.insert(held_.end(), atoms_.positions.begin(), atoms_.positions.end());
        ++n_held_;
        reading = hold_all;
        clear_atoms(atoms_);
      }
    }
    frames_.push_back(open);
    open = FrameEntry{};
    has_atoms = false;
  };
  // Frames [0, k) are the blocks of one structure: one frame of them.
  const auto join_leading = [&](std::size_t k) {
    pending = false;
    if (k < 2) return;
    FrameEntry first = frames_[0];
    first.box = frames_[k - 1].box;
    first.cell_fault = frames_[k - 1].cell_fault;
    first.blocks = k;
    for (std::size_t f = 1; f < k; ++f) {
      first.atom_lines += frames_[f].atom_lines;
      first.read_to_pass = first.read_to_pass || frames_[f].read_to_pass;
    }
    frames_.erase(frames_.begin() + 1, frames_.begin() + static_cast<std::ptrdiff_t>(k));
    frames_[0] = first;
    n_atoms_ = joined.structure_atoms();
    if (broken_) broken_->first = broken_->first < k ? 0 : broken_->first - (k - 1);
    if (hold_all) {
      n_held_ = n_held_ >= k ? n_held_ - (k - 1) : std::min<std::size_t>(n_held_, 1);
    } else {
      held_.clear();
      n_held_ = 0;
      reparse_first = true;
    }
  };
  const auto settle = [&] {
    if (pending) join_leading(joined.structure_blocks());
  };
  const auto close_block = [&] {
    close_frame();
    if (!pending) return;
    joined.close();
    if (in_first_model) settle();
  };

  // The file's last line, where the file ends in it (no line feed after it)
  // short of what its record needs: an atom line before column 54 (its z
  // field's end), the start of an ATOM, HETATM or MODEL record, a CRYST1
  // record before column 54 (gamma's end).
  enum class Cut : std::uint8_t { None, Atom, AtomStart, Model, Cryst1 };
  Cut last_cut = Cut::None;
  std::size_t cells_before_cut = 0;  // CRYST1 records before a cut one
  bool model_open = false;  // a MODEL record no atom has followed yet
  for (;;) {
    const FrameStart at = lines_.mark();
    const std::size_t before = lines_.line_number();
    auto next = lines_.next_raw_line();
    if (!next) {
      // A line that is not text is passed over: a frame holding it fails
      // when it is read (that read meets the line again), one between
      // frames fails the frame after it. Any other failure ends the pass.
      const bool passed = lines_.line_number() > before;
      open.read_to_pass = true;
      if (!has_atoms || reading || !passed) mark_broken(frames_.size(), std::move(next.error()));
      if (passed) continue;
      break;
    }
    if (!*next) break;
    const std::string_view line = without_cr(**next);
    const Record record = record_of(line);
    if (!lines_.last_line_ended() && !line.empty()) {
      const auto begins = [&](std::string_view k) { return k.starts_with(line); };
      if (record == Record::Atom)
        last_cut = line.size() < 54 ? Cut::Atom : Cut::None;
      else if (record == Record::Cryst1 ? line.size() < 54 : begins("CRYST1"))
        last_cut = Cut::Cryst1;
      else if (begins("ATOM") || begins("HETATM"))
        last_cut = Cut::AtomStart;
      else if (begins("MODEL"))
        last_cut = Cut::Model;
      if (last_cut == Cut::Cryst1) {
        cells_before_cut = cells.size();
        break;  // its values are none of the file's
      }
    }
    model_open = record == Record::Model || (model_open && record != Record::Atom &&
                                             record != Record::EndModel && record != Record::End);
    switch (record) {
      case Record::Cryst1: {
        current = Cell{};
        if (auto v = cryst1_values(line)) {
          auto box = cryst1_box(*v);
          if (box)
            current.box = *box;
          else
            current.fault = core::error_at_line(box.error(), lines_.line_number());
        }
        cells.push_back(current);
        cell_open = true;
        break;
      }
      case Record::Model:
        if (has_atoms) close_block();
        in_first_model = pending;
        break;
      case Record::EndModel:
        // Without MODEL records too: VMD separates frames so.
      case Record::End:
        if (has_atoms) close_block();
        break;
      case Record::Atom: {
        // Atoms after an ENDMDL that no MODEL opens are a frame of their own.
        if (!has_atoms) {
          open.start = at;
          has_atoms = true;
        }
        ++open.atom_lines;
        open.read_to_pass = open.read_to_pass || !primary_loc(alt_loc_of(line));
        if (pending && last_cut != Cut::Atom) joined.add(line);  // a cut line's names may be cut too
        if (!reading) break;
        if (auto ok = add_atom(atoms_, line, lines_.line_number()); !ok)
          mark_broken(frames_.size(), std::move(ok.error()));
        break;
      }
      case Record::Other:
        break;
    }
    // A first frame that does not read fails the open at once.
    if (broken_ && broken_->first == 0) break;
  }
  // A last frame the file ends inside (a writer stopped mid-frame): fewer
  // atom lines than the frames before it, a last line cut short, or a MODEL
  // record begun and no atom after it. Its whole frames are the file; the
  // cut is told once. A file cut in its first frame holds none: refused.
  const auto why_cut = [&]() -> std::string {
    if (last_cut == Cut::AtomStart || (has_atoms && last_cut == Cut::Atom))
      return "the file ends in its atom lines";
    if (last_cut == Cut::Cryst1) return "the file ends in its CRYST1 record";
    if (!has_atoms && (model_open || last_cut == Cut::Model))
      return "the file ends in its MODEL record";
    if (!has_atoms && cell_open && cells.size() == frames_.size() + 1)
      return "the file ends after its CRYST1 record";
    if (has_atoms && !open.read_to_pass && open.atom_lines < n_atoms_)
      return "the file ends in its atom lines";
    return {};
  };
  const auto drop_cut = [&](std::string why) {
    // A CRYST1 after its frame's ENDMDL (one a frame, each after it): the
    // last frame lacks its own.
    if (last_cut == Cut::Cryst1 && !has_atoms && cells_before_cut > 0 &&
        cells_before_cut + 1 == frames_.size()) {
      frames_.pop_back();
      if (n_held_ > frames_.size()) {
        n_held_ = frames_.size();
        held_.resize(n_held_ * n_atoms_);
      }
    }
    cut_.found(frames_.size(), std::move(why));
    if (broken_ && broken_->first >= frames_.size()) broken_.reset();
    has_atoms = false;
    clear_atoms(atoms_);
  };
  if (!(broken_ && broken_->first == 0) && last_cut != Cut::None && frames_.empty() &&
      (has_atoms || last_cut == Cut::Cryst1 || last_cut == Cut::AtomStart)) {
    // Nothing closed: the cut is the first frame's.
    if (has_atoms) {
      const std::string why = why_cut();
      broken_.emplace(0, io_first_frame_cut(why.empty() ? "the file ends in its atom lines" : why));
    }
  } else if (pending && !frames_.empty() && !(broken_ && broken_->first < frames_.size()) &&
             joined.frames() && (!has_atoms || joined.open_is_frame())) {
    // Blocks closed by END, each a frame so far: a cut one after them.
    if (std::string why = why_cut(); !why.empty()) {
      settle();
      drop_cut(std::move(why));
    }
  } else if (pending && !frames_.empty() && has_atoms && last_cut != Cut::None &&
             !(broken_ && broken_->first < frames_.size())) {
    // Blocks of one structure, its last cut short.
    broken_.emplace(0, io_first_frame_cut("the file ends in its atom lines"));
  } else if (!pending && !frames_.empty() && !(broken_ && broken_->first < frames_.size())) {
    if (std::string why = why_cut(); !why.empty()) drop_cut(std::move(why));
  }
  if (!(broken_ && broken_->first == 0)) {
    // Atoms that nothing closes: a frame where they repeat the structure's
    // first atoms, else the last of the joined files.
    if (has_atoms && pending && joined.open_is_frame()) settle();
    if (has_atoms && !(broken_ && broken_->first == 0)) close_block();
    settle();
  }
  if (reparse_first && !(broken_ && broken_->first == 0)) {
    if (auto ok = parse_frame(0); !ok) {
      broken_.emplace(0, std::move(ok.error()));
    } else {
      held_ = atoms_.positions;
      n_held_ = 1;
      clear_atoms(atoms_);
    }
  }
  if (broken_ && broken_->first == 0)
    return traj_fail(detail::at_file(std::move(broken_->second), "pdb", path_, 0, false));
  if (frames_.empty())
    return traj_fail(
        detail::at_file(TrajError::parse("no atoms found in PDB/PDBQT"), "pdb", path_));
  if (cells.size() == frames_.size())
    for (std::size_t k = 0; k < cells.size(); ++k) {
      frames_[k].box = cells[k].box;
      frames_[k].cell_fault = cells[k].fault;
    }
  // The first frame whose CRYST1 makes no cell does not read, as a damaged
  // frame does not.
  for (std::size_t f = 0; f < frames_.size() && (!broken_ || f < broken_->first); ++f)
    if (frames_[f].cell_fault) {
      broken_.emplace(f, *frames_[f].cell_fault);
      break;
    }
  if (broken_ && broken_->first == 0)
    return traj_fail(detail::at_file(std::move(broken_->second), "pdb", path_, 0, false));
  counts_differ_ = std::any_of(frames_.begin() + 1, frames_.end(), [&](const FrameEntry& e) {
    return e.atom_lines < n_atoms_ || (!e.read_to_pass && e.atom_lines != n_atoms_);
  });
  held_.shrink_to_fit();
  return {};
}

TrajResult<PdbTrajReader> io_pdb_traj_open(const std::string& path) {
  try {
    PdbTrajReader reader;
    auto lines = detail::open_scanned_lines(path, "pdb", reader.key_);
    if (!lines) return traj_fail(std::move(lines.error()));
    reader.path_ = path;
    reader.lines_ = std::move(*lines);
    if (auto ok = reader.scan(); !ok) return traj_fail(ok.error());
    reader.cursor = 0;
    return reader;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

std::optional<std::size_t> PdbTrajReader::n_frames_hint() const {
  if (counts_differ_) return std::nullopt;
  auto n = detail::scanned_frames_hint(lines_, key_, n_frames());
  if (n) cut_.tell_found(path_);
  return n;
}

TrajResult<void> PdbTrajReader::rewind() {
  cursor = 0;
  return revalidate(true);
}

TrajResult<void> PdbTrajReader::revalidate(bool rewind) {
  return detail::rescan_changed(
      lines_, key_, n_atoms_, cursor, rewind, "PDB", "pdb", path_,
      [&] {
        frames_.clear();
        held_.clear();
        n_held_ = 0;
        broken_.reset();
        cut_.found(std::nullopt);
        counts_differ_ = false;
        clear_atoms(atoms_);
      },
      [&] { return scan(); }, [&] { return n_frames(); });
}

TrajResult<void> PdbTrajReader::parse_frame(std::size_t f, bool check) {
  clear_atoms(atoms_);
  if (auto ok = lines_.go_to(frames_[f].start); !ok) return ok;
  // A frame of joined files reads on over the END records between them.
  std::size_t block = 0;
  bool block_atoms = false;
  for (;;) {
    auto next = lines_.next_raw_line();
    if (!next) return traj_fail(std::move(next.error()));
    if (!*next) break;
    const std::string_view line = without_cr(**next);
    const Record r = record_of(line);
    if (closes_frame(r)) {
      if (block_atoms && ++block == frames_[f].blocks) break;
      block_atoms = false;
      continue;
    }
    if (r != Record::Atom) continue;
    if (auto ok = add_atom(atoms_, line, lines_.line_number(), block); !ok) return ok;
    block_atoms = true;
  }
  if (auto ok = settle_atoms(atoms_); !ok) return ok;
  if (check && atoms_.positions.size() != n_atoms_)
    return traj_fail(count_mismatch(f, atoms_.positions.size(), n_atoms_));
  return {};
}

TrajResult<std::optional<std::span<const Float3>>> PdbTrajReader::frame_atoms(std::size_t f) {
  using Atoms = std::optional<std::span<const Float3>>;
  if (broken_ && broken_->first == f) return traj_fail(placed(broken_->second, f));
  if (f == n_frames()) cut_.tell_found(path_);
  if (f >= n_frames()) return Atoms();
  if (f < n_held_)
    return Atoms(std::span<const Float3>(held_).subspan(f * n_atoms_, n_atoms_));
  if (auto ok = parse_frame(f); !ok) return traj_fail(placed(std::move(ok.error()), f));
  return Atoms(std::span<const Float3>(atoms_.positions));
}

FrameBox PdbTrajReader::delivered_box(std::size_t f) {
  return open_axis_.take(frames_[f].box, fmt::format("PDB file {}", path_), f);
}

TrajResult<std::size_t> PdbTrajReader::read_chunk(std::size_t max_frames,
                                                  FrameChunkBuilder& builder) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  return detail::deliver_frames(
      max_frames, n_atoms_, std::nullopt, builder, cursor,
      [&](std::size_t f) { return frame_atoms(f); }, [&](std::size_t f) { return delivered_box(f); });
}

TrajResult<std::size_t> PdbTrajReader::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder) {
  if (auto ok = core::io_check_selection_bounds(atom_indices, n_atoms_); !ok)
    return traj_fail(ok.error());
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  return detail::deliver_frames(
      max_frames, n_atoms_, atom_indices, builder, cursor,
      [&](std::size_t f) { return frame_atoms(f); }, [&](std::size_t f) { return delivered_box(f); });
}

TrajResult<std::size_t> PdbTrajReader::skip_frames(std::size_t n) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  try {
    std::size_t done = 0;
    for (; done < n; ++done, ++cursor) {
      if (broken_ && broken_->first == cursor) return traj_fail(placed(broken_->second, cursor));
      if (cursor == n_frames()) cut_.tell_found(path_);
      if (cursor >= n_frames()) break;
      const FrameEntry& e = frames_[cursor];
      if (cursor < n_held_ || (!e.read_to_pass && e.atom_lines == n_atoms_)) continue;
      if (auto ok = parse_frame(cursor); !ok)
        return traj_fail(placed(std::move(ok.error()), cursor));
    }
    return done;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace sylo::io
