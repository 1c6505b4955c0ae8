#pragma once
// Internal helpers of the text trajectory formats.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"
#include "file_context.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/gro_traj.hpp"

namespace sylo::io::detail {

// A path with an interior NUL would silently name another file.
core::TrajResult<void> check_path(const std::string& path);
// A refusal of the shared open check as an Io error (the system's text, or
// the reason a file that exists was refused).
core::TrajError stream_refusal(const core::FileReadError& e);

// Digits with one optional leading '+', within the range of a size.
std::optional<std::size_t> parse_unsigned_text(std::string_view s);
// An MD step: digits with one optional leading sign, within 64 bits.
std::optional<std::int64_t> parse_step_text(std::string_view s);

// A 32-bit float from decimal text (the syntax of core::parse_f32_text),
// with a fast path for plain fixed-point fields.
std::optional<float> parse_f32(std::string_view t);

// The check of a text reader's file before a call (FrameStarts::revalidate):
// on growth the end of the file met before is looked for again; a changed
// file is read again by first() and pass(target). A FIFO is not checked.
template <class First, class Pass>
core::TrajResult<void> revalidate_text(TextLineReader& lines, FrameStarts& starts,
                                       std::size_t target, First&& first, Pass&& pass,
                                       std::string_view format, const std::string& path) {
  if (!lines.seekable()) return {};
  return placed(starts.revalidate(
                    io_file_identity(lines.fd()), lines.positional(), target,
                    [&] { return lines.seek(lines.mark()); }, first, pass),
                format, path);
}

// The check before a call of a text reader that scans its file when it
// opens (PDB, XYZ): a file that changed since is scanned again as it now is
// (reset() drops what the scan noted, scan() notes it again and sets
// n_atoms to the file's count); another atom count is refused, and refused
// by every call while the file stays so, and so is a cursor past the
// frames it now holds (frames()). The count stays the reader's. A FIFO is
// not checked.
template <class Reset, class Scan, class Frames>
core::TrajResult<void> rescan_changed(TextLineReader& lines, FileKey& key, std::size_t& n_atoms,
                                      std::size_t cursor, bool rewind, std::string_view label,
                                      std::string_view format, const std::string& path,
                                      Reset&& reset, Scan&& scan, Frames&& frames) {
  if (!lines.seekable()) return {};
  const auto now = io_file_identity(lines.fd());
  if (key.holds(now)) return {};
  const std::size_t expected = n_atoms;
  reset();
  key.take(now);
  auto scanned = placed(lines.rewind(), format, path);
  if (scanned) scanned = scan();
  const std::size_t found = n_atoms;
  n_atoms = expected;
  if (scanned && found != expected)
    scanned = core::traj_fail(atom_count_changed(label, format, path, found, expected, rewind));
  if (!scanned) {
    key.forget();
    return scanned;
  }
  if (cursor > frames()) return core::traj_fail(at_file(core::io_position_lost(), format, path));
  return {};
}

// The file of a reader that scans it when it opens (PDB, XYZ, LAMMPS dump),
// with its identity noted where it can be checked again (a FIFO cannot).
inline core::TrajResult<TextLineReader> open_scanned_lines(const std::string& path,
                                                           std::string_view format, FileKey& key) {
  auto lines = TextLineReader::open(path);
  if (!lines) return core::traj_fail(at_file(std::move(lines.error()), format, path));
  if (lines->seekable()) key.take(io_file_identity(lines->fd()));
  return std::move(*lines);
}

// Such a reader's frame count while its file is the one it scanned.
inline std::optional<std::size_t> scanned_frames_hint(const TextLineReader& lines, const FileKey& key,
                                                      std::size_t n_frames) {
  if (!lines.seekable() || key.holds(io_file_identity(lines.fd()))) return n_frames;
  return std::nullopt;
}

// The reads of a reader that gives frame f's atoms by frame_atoms(f) (none
// past the last frame; an error placed at f) and its box by box_of(f): up
// to max_frames frames (at least one) from `cursor` on, every atom or the
// listed ones in list order; the cursor moves past each frame delivered.
template <class Atoms, class Box>
core::TrajResult<std::size_t> deliver_frames(std::size_t max_frames, std::size_t n_atoms,
                                             std::optional<std::span<const std::uint32_t>> listed,
                                             core::FrameChunkBuilder& builder, std::size_t& cursor,
                                             Atoms&& frame_atoms, Box&& box_of) {
  try {
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    builder.reset(listed ? listed->size() : n_atoms, m);
    std::size_t done = 0;
    for (; done < m; ++done, ++cursor) {
      auto atoms = frame_atoms(cursor);
      if (!atoms) return core::traj_fail(std::move(atoms.error()));
      if (!*atoms) break;
      const std::span<const core::Float3> src = **atoms;
      const std::span<core::Float4> lanes = builder.begin_frame(box_of(cursor), std::nullopt);
      const auto put = [&](std::size_t k, const core::Float3& p) {
        lanes[k] = core::Float4{p.x, p.y, p.z, 1.0f};
      };
      if (listed) {
        for (std::size_t k = 0; k < listed->size(); ++k) put(k, src[(*listed)[k]]);
      } else {
        for (std::size_t a = 0; a < n_atoms; ++a) put(a, src[a]);
      }
    }
    return done;
  } catch (const std::bad_alloc&) {
    return core::traj_fail(core::TrajError::io("out of memory"));
  }
}

}  // namespace sylo::io::detail
