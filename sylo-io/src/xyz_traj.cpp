#include "sylo/io/xyz_traj.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/last_frame_cut.hpp"
#include "gro_text.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/core/xyz_text.hpp"
#include "sylo/io/pdb_traj.hpp"

namespace sylo::io {

using core::Float3;
using core::Float4;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

TrajError parse_error(std::string msg) { return TrajError::parse(std::move(msg)); }


// The frame's box from a Tinker cell line; lengths of zero leave the frame
// without one. A value that is no finite number, or a cell that makes
// none, is refused.
TrajResult<FrameBox> tinker_box(std::string_view line) {
  static constexpr std::string_view kNames[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
  float cell[6] = {};
  std::size_t k = 0;
  std::optional<TrajError> odd;
  core::for_each_unicode_word(line, [&](std::string_view w) {
    if (k < 6) cell[k] = detail::parse_f32(w).value_or(0.0f);
    if (k < 6 && !odd && !std::isfinite(cell[k]))
      odd = core::value_not_finite(fmt::format("Tinker cell {}", kNames[k]), w);
    ++k;
  });
  if (odd) return traj_fail(std::move(*odd));
  return io_cell_box(cell, "Tinker cell");
}

// Lines the first frame's layout was told from, handed out again before the
// file's own.
struct Pending {
  std::array<std::string, 3> lines;
  std::array<bool, 3> ended{};  // each line ended in its line feed
  std::size_t n = 0, next = 0;
  std::optional<TrajError> error;  // met reading the line after them
};

// Extended XYZ Properties that tell no layout, each named once with the
// frames that give it; their atom lines read as "element x y z", as
// chemfiles reads them.
struct PassedOver {
  struct Entry {
    std::string text, why;
    std::size_t first = 0, frames = 0;
  };
  std::vector<Entry> entries;

  void note(std::size_t frame, const std::string& text, const std::string& why) {
    for (Entry& e : entries)
      if (e.text == text) {
        ++e.frames;
        return;
      }
    if (entries.size() < 8) entries.push_back({text, why, frame, 1});
  }
  void tell(std::vector<std::string>& out, const std::string& path) const {
    for (const Entry& e : entries) {
      const std::string frames =
          e.frames == 1 ? fmt::format("frame {}", e.first)
                        : fmt::format("frame {} and {} frames after it", e.first, e.frames - 1);
      out.push_back(detail::at_file(
                        parse_error(fmt::format(
                            "{}: extended XYZ Properties '{}' passed over ({}): atoms read as "
                            "'element x y z'",
                            frames, core::capped_value(e.text), e.why)),
                        "xyz", path)
                        .message());
    }
  }
};

}  // namespace

TrajError XyzTrajReader::placed(TrajError e, std::size_t frame) const {
  return detail::at_file(std::move(e), "xyz", path_, frame);
}

template <class Next>
TrajResult<void> XyzTrajReader::parse_atoms_from(std::size_t count, std::uint32_t layout,
                                                 std::vector<std::string>* labels, Next&& next) {
  static constexpr const char* axes[3] = {"x", "y", "z"};
  // Tinker lines read "index name x y z type [partners...]"; an extended
  // XYZ frame's lines hold the columns its Properties declare.
  const core::XyzProperties* props = layout ? &layouts_[layout - 1] : nullptr;
  const std::size_t label_at = tinker_ ? 1 : 0;
  const std::size_t want = props ? props->width : label_at + 4;
  std::vector<std::string_view> tok;
  tok.reserve(want);
  for (std::size_t i = 1; i <= count; ++i) {
    auto line = next();
    if (!line) return traj_fail(std::move(line.error()));
    if (!*line)
      return traj_fail(
          parse_error(fmt::format("unexpected EOF reading atom coordinate line {}/{}", i, count)));
    tok.clear();
    core::for_each_unicode_word_while(**line, [&](std::string_view w) {
      tok.push_back(w);
      return tok.size() < want;
    });
    const std::size_t k = tok.size();
    if (props) {
      if (auto why = core::xyz_properties_refusal(*props, tok))
        return traj_fail(parse_error(fmt::format("atom line {}: {}", i, *why)));
    } else if (k <= label_at) {
      return traj_fail(parse_error(fmt::format("missing atom {} on coordinate line {}",
                                               tinker_ ? "name" : "element", i)));
    }
    const std::size_t pos_at = props ? props->pos : label_at + 1;
    float v[3];
    for (std::size_t a = 0; a < 3; ++a) {
      if (k < pos_at + a + 1)
        return traj_fail(
            parse_error(fmt::format("missing {} coordinate on line {}", axes[a], i)));
      auto x = detail::parse_f32(tok[pos_at + a]);
      if (!x)
        return traj_fail(
            parse_error(fmt::format("invalid {} coordinate on line {}", axes[a], i)));
      if (!std::isfinite(*x))
        return traj_fail(parse_error(fmt::format("atom line {}: {} coordinate '{}' is not a finite number",
                                                 i, axes[a], tok[pos_at + a])));
      v[a] = *x;
    }
    atoms_.push_back(Float3{v[0], v[1], v[2]});
    if (labels) {
      if (!props)
        labels->emplace_back(tok[label_at]);
      else if (props->label)
        labels->emplace_back(tok[*props->label]);
      else
        labels->emplace_back("X");
    }
  }
  return {};
}

TrajResult<void> XyzTrajReader::parse_atoms(std::size_t count, std::uint32_t layout,
                                            std::vector<std::string>* labels) {
  return parse_atoms_from(count, layout, labels, [this] { return lines_.next_raw_line(); });
}

TrajResult<void> XyzTrajReader::scan() {
  const bool hold_all = !lines_.seekable();
  // The first lines tell the layout.
  Pending pending;
  std::string_view views[3];
  while (pending.n < 3) {
    auto line = lines_.next_raw_line();
    if (!line) {
      pending.error = std::move(line.error());
      break;
    }
    if (!*line) break;
    pending.lines[pending.n] = **line;
    pending.ended[pending.n] = lines_.last_line_ended();
    views[pending.n] = pending.lines[pending.n];
    ++pending.n;
  }
  tinker_ = force_tinker_ ||
            core::xyz_lines_hold_tinker(std::span<const std::string_view>(views, pending.n));
  std::string held_line;  // the Tinker line after a header that is no cell line
  bool line_held = false, held_ended = false;
  bool line_ended = false;  // the line next_line gave ended in its line feed
  const auto next_line = [&]() -> TrajResult<std::optional<std::string_view>> {
    using Line = std::optional<std::string_view>;
    if (line_held) {
      line_held = false;
      line_ended = held_ended;
      return Line(held_line);
    }
    if (pending.next < pending.n) {
      line_ended = pending.ended[pending.next];
      return Line(pending.lines[pending.next++]);
    }
    if (pending.error) {
      TrajError e = std::move(*pending.error);
      pending.error.reset();
      return traj_fail(std::move(e));
    }
    auto line = lines_.next_raw_line();
    line_ended = lines_.last_line_ended();
    return line;
  };
  // A frame the file ends inside is cut: the file ends before its last
  // line, or in a line that needs more after it (one without its line feed
  // is the file's last). A last atom line without one is whole where it is
  // written as the whole atom lines of the first frame and of its own are
  // (LineShapes): a writer stopped inside it leaves fewer fields, or a
  // shorter number, which reads as another value. Frames read whole gather
  // those lines as they go; a frame passed over is read again for them,
  // only where the file ends in it without its line feed.
  bool ended = false;
  // Tinker lines end in a list of partners as long as the atom has bonds.
  const std::size_t compared = tinker_ ? 6 : std::string_view::npos;
  LineShapes first_shapes(compared);  // the first frame's atom lines
  std::uint32_t first_layout = 0;     // and their layout: a frame of another has other fields
  LineShapes shapes(compared);        // those and this frame's, while gathered
  bool gather = false;
  std::string_view last;  // the last line read
  const auto next = [&]() -> TrajResult<std::optional<std::string_view>> {
    auto line = next_line();
    if (line && !*line) ended = true;
    if (line && *line) {
      last = **line;
      if (gather && line_ended) shapes.add(last);
    }
    return line;
  };
  const auto cut_off = [&] { return ended || !lines_.last_line_ended(); };
  const auto own_shapes = [&](std::uint32_t layout) {
    return layout == first_layout ? first_shapes : LineShapes(compared);
  };
  // A last line the lines before it cannot tell whole or cut is read whole, and said.
  const auto judged = [&](LineShapes::Verdict v) {
    if (v == LineShapes::Verdict::Unsure) io_tell_unsure_last_line(path_);
    return v != LineShapes::Verdict::Cut;
  };
  // `begun`: where a frame passed over begins its atom lines, to read them again.
  const auto last_atom_whole = [&](std::size_t count, std::uint32_t layout,
                                   std::optional<FrameStart> begun) -> TrajResult<bool> {
    if (ended) return false;
    if (lines_.last_line_ended()) return true;
    if (begun) {
      const std::string kept(last);
      shapes = own_shapes(layout);
      if (auto ok = lines_.go_to(*begun); !ok) return traj_fail(std::move(ok.error()));
      for (std::size_t i = 0; i + 1 < count; ++i) {
        auto line = lines_.next_raw_line();
        if (!line) return traj_fail(std::move(line.error()));
        if (!*line || !lines_.last_line_ended()) return false;
        shapes.add(**line);
      }
      auto again = lines_.next_raw_line();  // the last line, to leave the file at its end
      if (!again) return traj_fail(std::move(again.error()));
      return judged(shapes.judge(kept));
    }
    // A Tinker line holds its type after its coordinates.
    if (shapes.empty() && tinker_) {
      std::size_t n = 0;
      core::for_each_unicode_word(last, [&](std::string_view) { ++n; });
      if (n < 6) return false;
    }
    return judged(shapes.judge(last));
  };
  std::string cut;  // how the file ends inside the frame not taken
  // Where the next line begins; frame 0's marks are never used (it is held).
  const auto mark = [&] { return lines_.mark(); };
  const char* kind = tinker_ ? "Tinker XYZ" : "XYZ";

  PassedOver passed;
  // A frame that does not read: the open fails on the first one; a later
  // one ends the frames and fails the reads that reach it.
  std::optional<TrajError> first_fault;
  const auto fault = [&](TrajError e) {
    if (frames_.empty()) {
      first_fault = std::move(e);
    } else {
      broken_ = std::move(e);
    }
  };

  while (!first_fault && !broken_ && cut.empty()) {
    auto line = next();
    if (!line) {
      fault(std::move(line.error()));
      break;
    }
    if (!*line) break;
    const std::string_view count_line = core::unicode_trim(**line);
    if (count_line.empty()) continue;
    std::optional<std::uint64_t> count;
    if (tinker_) {
      std::string_view first;
      core::for_each_unicode_word_while(count_line, [&](std::string_view w) {
        first = w;
        return false;
      });
      count = core::parse_count_text(first);
    } else if (auto n = detail::parse_unsigned_text(count_line)) {
      count = *n;
    }
    if (!frames_.empty() && !lines_.last_line_ended()) {
      cut = "the file ends in its atom count line";
      break;
    }
    if (!count) {
      fault(parse_error(
          fmt::format("invalid atom count in {}: {}", kind, core::capped_value(count_line))));
      break;
    }
    FrameEntry entry{mark(), FrameBox::none()};
    if (tinker_) {
      auto after = next();
      if (!after) {
        fault(std::move(after.error()));
        break;
      }
      if (*after && core::tinker_cell_line(**after)) {
        auto box = tinker_box(**after);
        if (!box) {
          fault(std::move(box.error()));
          break;
        }
        entry.box = *box;
        entry.atoms = mark();
      } else if (*after) {
        held_line = **after;
        held_ended = line_ended;
        line_held = true;
      }
    } else {
      auto comment = next();
      if (!comment) {
        fault(std::move(comment.error()));
        break;
      }
      if (!frames_.empty() && cut_off()) {
        cut = "the file ends in its comment line";
        break;
      }
      if (!*comment) {
        fault(parse_error("unexpected EOF reading XYZ comment line"));
        break;
      }
      entry.atoms = mark();
      auto told = core::xyz_comment_properties(**comment);
      if (told.properties) {
        auto same = std::ranges::find_if(
            layouts_, [&](const core::XyzProperties& p) { return p.text == told.properties->text; });
        if (same == layouts_.end()) {
          layouts_.push_back(std::move(*told.properties));
          same = layouts_.end() - 1;
        }
        entry.layout = static_cast<std::uint32_t>(same - layouts_.begin() + 1);
      } else if (told.passed_over) {
        passed.note(frames_.size(), told.passed_over->first, told.passed_over->second);
      }
    }
    const std::size_t f = frames_.size();
    if (f == 0 && *count == 0) break;  // no atoms: refused below
    if (f > 0 && *count != n_atoms_) {
      fault(parse_error(fmt::format("frame {} atom count mismatch in {} (expected {}, found {})",
                                    f, kind, n_atoms_, *count)));
      break;
    }
    if (f == 0 || hold_all) {
      atoms_.clear();
      shapes = f == 0 ? LineShapes(compared) : own_shapes(entry.layout);
      gather = true;
      auto ok = parse_atoms_from(static_cast<std::size_t>(*count), entry.layout,
                                 f == 0 ? &labels_ : nullptr, next);
      gather = false;
      // A first frame that does not read keeps its fault, whole or cut.
      TrajResult<bool> whole =
          ok ? last_atom_whole(static_cast<std::size_t>(*count), entry.layout, std::nullopt)
             : TrajResult<bool>(!(f > 0 && cut_off()));
      if (!whole) {
        fault(std::move(whole.error()));
        break;
      }
      if (!*whole) {
        cut = "the file ends in its atom lines";
        if (f == 0) fault(io_first_frame_cut(cut));
        break;
      }
      if (!ok) {
        fault(std::move(ok.error()));
        break;
      }
      if (f == 0) {
        n_atoms_ = atoms_.size();
        first_shapes = shapes;
        first_layout = entry.layout;
      }
      held_.insert(held_.end(), atoms_.begin(), atoms_.end());
      ++n_held_;
    } else {
      // Later frames are passed: their lines must be there.
      std::optional<TrajError> missing;
      for (std::uint64_t i = 1; i <= *count; ++i) {
        auto atom = next();
        if (!atom) {
          missing = std::move(atom.error());
          break;
        }
        if (!*atom) break;
      }
      if (missing) {
        fault(std::move(*missing));
        break;
      }
      auto whole = last_atom_whole(static_cast<std::size_t>(*count), entry.layout, entry.atoms);
      if (!whole) {
        fault(std::move(whole.error()));
        break;
      }
      if (!*whole) {
        cut = "the file ends in its atom lines";
        break;
      }
    }
    frames_.push_back(entry);
  }
  atoms_.clear();
  if (!cut.empty() && !first_fault) cut_.tell(path_, frames_.size(), cut);
  if (first_fault)
    return traj_fail(detail::at_file(std::move(*first_fault), "xyz", path_, 0, false));
  passed.tell(notices_, path_);
  if (frames_.empty())
    return traj_fail(detail::at_file(parse_error("no atoms found in XYZ"), "xyz", path_));
  held_.shrink_to_fit();
  return {};
}

TrajResult<XyzTrajReader> io_xyz_traj_open(const std::string& path, XyzLayout layout) {
  try {
    XyzTrajReader r;
    auto lines = detail::open_scanned_lines(path, "xyz", r.key_);
    if (!lines) return traj_fail(std::move(lines.error()));
    r.path_ = path;
    r.force_tinker_ = layout == XyzLayout::Tinker;
    r.lines_ = std::move(*lines);
    if (auto ok = r.scan(); !ok) return traj_fail(std::move(ok.error()));
    r.cursor_ = 0;
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

std::optional<std::size_t> XyzTrajReader::n_frames_hint() const {
  if (broken_) return std::nullopt;
  return detail::scanned_frames_hint(lines_, key_, n_frames());
}

TrajResult<void> XyzTrajReader::rewind() {
  cursor_ = 0;
  return revalidate(true);
}

TrajResult<void> XyzTrajReader::revalidate(bool rewind) {
  return detail::rescan_changed(
      lines_, key_, n_atoms_, cursor_, rewind, "XYZ", "xyz", path_,
      [&] {
        frames_.clear();
        held_.clear();
        n_held_ = 0;
        broken_.reset();
        atoms_.clear();
        labels_.clear();
        layouts_.clear();
        notices_.clear();  // only open's are told
      },
      [&] { return scan(); }, [&] { return n_frames(); });
}

TrajResult<std::optional<std::span<const Float3>>> XyzTrajReader::frame_atoms(std::size_t f) {
  using Atoms = std::optional<std::span<const Float3>>;
  if (f >= n_frames()) {
    if (broken_ && f == n_frames()) return traj_fail(placed(*broken_, f));
    return Atoms();
  }
  if (f < n_held_) return Atoms(std::span<const Float3>(held_).subspan(f * n_atoms_, n_atoms_));
  atoms_.clear();
  auto ok = lines_.go_to(frames_[f].atoms);
  if (ok) ok = parse_atoms(n_atoms_, frames_[f].layout, nullptr);
  if (!ok) return traj_fail(placed(std::move(ok.error()), f));
  return Atoms(std::span<const Float3>(atoms_));
}

TrajResult<std::size_t> XyzTrajReader::read_chunk(std::size_t max_frames,
                                                  FrameChunkBuilder& builder) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  return detail::deliver_frames(
      max_frames, n_atoms_, std::nullopt, builder, cursor_,
      [&](std::size_t f) { return frame_atoms(f); }, [&](std::size_t f) { return frames_[f].box; });
}

TrajResult<std::size_t> XyzTrajReader::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder) {
  if (auto ok = core::io_check_selection_bounds(atom_indices, n_atoms_); !ok)
    return traj_fail(ok.error());
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  return detail::deliver_frames(
      max_frames, n_atoms_, atom_indices, builder, cursor_,
      [&](std::size_t f) { return frame_atoms(f); }, [&](std::size_t f) { return frames_[f].box; });
}

TrajResult<std::size_t> XyzTrajReader::skip_frames(std::size_t n) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  const std::size_t left = n_frames() - cursor_;
  if (n <= left || !broken_) {
    const std::size_t k = std::min(n, left);
    cursor_ += k;
    return k;
  }
  cursor_ = n_frames();
  return traj_fail(placed(*broken_, cursor_));
}

// ---------------------------------------------------------------- writer

TrajResult<XyzTrajWriter> io_xyz_create_writer(const std::string& path,
                                               std::vector<std::string> labels) {
  if (labels.empty())
    return traj_fail(TrajError::invalid("XYZ trajectory writer requires at least one atom"));
  if (auto refused = detail::atom_count_refusal("XYZ trajectory writer atom count", labels.size()))
    return traj_fail(std::move(*refused));
  // One word a label, or the line would read as other columns.
  for (std::string& l : labels) {
    if (l.empty()) l = "X";
    for (char& c : l)
      if (c == ' ' || (c >= '\t' && c <= '\r')) c = '_';
  }
  auto out = detail::placed(TextFileWriter::create(path), "xyz", path);
  if (!out) return traj_fail(out.error());
  XyzTrajWriter w;
  w.out_ = std::move(*out);
  w.path_ = path;
  w.labels_ = std::move(labels);
  return w;
}

TrajResult<void> io_xyz_write_frame(XyzTrajWriter& writer, std::span<const Float3> coords,
                                    std::uint64_t step, std::optional<float> time,
                                    const FrameBox& box) {
  const std::size_t n = writer.labels_.size();
  if (coords.size() != n)
    return traj_fail(TrajError::mismatch(
        fmt::format("XYZ frame has {} atoms, the writer {}", coords.size(), n)));
  if (auto refused = io_time_refusal(time)) return traj_fail(std::move(*refused));
  if (auto refused = io_values_refusal(coords, box)) return traj_fail(std::move(*refused));
  if (auto refused = io_cell_refusal(box, fmt::format("frame {} box", writer.frames_)))
    return traj_fail(std::move(*refused));
  auto written = [&]() -> TrajResult<void> {
    std::string& buf = writer.out_.buffer();
    auto out = std::back_inserter(buf);
    fmt::format_to(out, "{}\nframe {} step {}", n, writer.frames_, step);
    if (time) fmt::format_to(out, " time_ps {}", *time);
    buf += '\n';
    for (std::size_t a = 0; a < n; ++a) {
      fmt::format_to(out, "{:<4} {:14.6f} {:14.6f} {:14.6f}\n", writer.labels_[a], coords[a].x,
                     coords[a].y, coords[a].z);
      if (auto ok = writer.out_.commit(); !ok) return ok;
    }
    return writer.out_.commit();
  };
  try {
    if (auto ok = written(); !ok) return traj_fail(detail::at_file(ok.error(), "xyz", writer.path_));
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
  ++writer.frames_;
  return {};
}

TrajResult<void> io_xyz_flush(XyzTrajWriter& writer) {
  return detail::placed(writer.out_.flush(), "xyz", writer.path_);
}

TrajResult<void> io_xyz_close_writer(XyzTrajWriter& writer) {
  return detail::placed(writer.out_.close(), "xyz", writer.path_);
}

}  // namespace sylo::io
