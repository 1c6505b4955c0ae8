/*
 * Supplies fallback behaviour for frame readers, plus a wrapper that keeps track of the read
 * position. The base-class defaults either build on read_chunk through the io_default_ functions
 * or report that an operation is unsupported. In the wrapper, each read first calls settle, so the
 * wrapped source stands at position_, then forwards the call and hands the result and its frame
 * count to note. A failed rewind sets displaced_, and the next read repairs the position before it
 * touches any data. Functions that must land on an exact frame report io_position_lost when the
 * source yields too few frames.
 */
#include "sylo/core/source.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace sylo::core {

std::string io_system_atoms_mismatch_text(std::size_t trajectory_atoms, std::size_t system_atoms,
                                          std::string_view origin) {
  std::string text = fmt::format("trajectory atom count {} does not match system atom count {}",
                                 trajectory_atoms, system_atoms);
  if (!origin.empty()) text += fmt::format(": {}", origin);
  return text;
}

TrajResult<std::size_t> FrameSource::skip_frames(std::size_t n) {
  return io_default_skip_frames(*this, n);
}

TrajResult<std::size_t> FrameSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder) {
  return io_default_read_selected(*this, max_frames, atom_indices, builder);
}

TrajResult<void> FrameSource::rewind() {
  return traj_fail(TrajError::unsupported("this frame source cannot be rewound"));
}

TrajResult<std::optional<std::size_t>> FrameSource::read_into_buffer(
    std::size_t, std::span<const std::uint32_t>, std::span<float>) {
  // A success holding an empty optional means nothing was read this way, which callers can tell
  // apart from both an error and a count of zero.
  return std::optional<std::size_t>{};
}

TrajResult<std::optional<FrameRecord>> FrameSource::read_frame_record(const RecordInclude&) {
  return traj_fail(TrajError::unsupported("this frame source has no frame records"));
}

// ---- TrackedSource ---------------------------------------------------------

TrajResult<void> TrackedSource::settle() {
  // Repositions by rewinding and skipping position_ frames. With position_ at 7 and only 5 frames
  // skipped, it fails and leaves displaced_ set, so the next read tries again instead of
  // continuing from the wrong frame.
  if (!displaced_) return {};
  if (auto r = src_->rewind(); !r) return r;
  if (position_ > 0) {
    auto s = src_->skip_frames(position_);
    if (!s) return traj_fail(std::move(s.error()));
    if (*s != position_)
      return traj_fail(io_position_lost());
  }
  displaced_ = false;
  return {};
}

TrajResult<std::size_t> TrackedSource::read_chunk(std::size_t max_frames,
                                                  FrameChunkBuilder& builder) {
  if (auto ok = settle(); !ok) return traj_fail(std::move(ok.error()));
  auto n = src_->read_chunk(max_frames, builder);
  return note(std::move(n), n ? *n : 0);
}

TrajResult<std::size_t> TrackedSource::skip_frames(std::size_t n) {
  if (auto ok = settle(); !ok) return traj_fail(std::move(ok.error()));
  auto k = src_->skip_frames(n);
  return note(std::move(k), k ? *k : 0);
}

TrajResult<std::size_t> TrackedSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder) {
  if (auto ok = settle(); !ok) return traj_fail(std::move(ok.error()));
  auto n = src_->read_chunk_selected(max_frames, atom_indices, builder);
  return note(std::move(n), n ? *n : 0);
}

TrajResult<std::optional<std::size_t>> TrackedSource::read_into_buffer(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out) {
  if (auto ok = settle(); !ok) return traj_fail(std::move(ok.error()));
  auto n = src_->read_into_buffer(max_frames, atom_indices, out);
  // The result wraps an optional that wraps the count, hence two dereferences. An error or an
  // empty optional counts as zero frames.
  return note(std::move(n), n && *n ? **n : 0);
}

TrajResult<std::optional<FrameRecord>> TrackedSource::read_frame_record(
    const RecordInclude& include) {
  if (auto ok = settle(); !ok) return traj_fail(std::move(ok.error()));
  auto f = src_->read_frame_record(include);
  // A record is one frame; an empty optional does not count as a frame.
  return note(std::move(f), f && *f ? 1 : 0);
}

TrajResult<void> TrackedSource::rewind() {
  // Checked before the source is touched, so a source that cannot rewind keeps its position and is
  // not marked as displaced.
  if (auto ok = require_rewind(); !ok) return ok;
  auto r = src_->rewind();
  if (r) {
    position_ = 0;
    displaced_ = false;
  } else {
    // After a failed rewind the real position is unknown. position_ keeps its old value, because
    // settle uses it as the target to return to.
    displaced_ = true;
  }
  return r;
}

TrajResult<void> TrackedSource::require_rewind() {
  if (src_->can_rewind()) return {};
  // Calling rewind on a source that says it cannot do so passes on that source's own result rather
  // than a generic message made up here.
  return src_->rewind();
}

TrajResult<void> TrackedSource::to_first_frame() {
  if (auto ok = require_rewind(); !ok) return ok;
  if (position_ == 0 && !displaced_) return {};
  return rewind();
}

TrajResult<void> TrackedSource::to_frame(std::size_t n) {
  if (auto ok = require_rewind(); !ok) return ok;
  // Already at the target, so nothing is read. Otherwise even a forward move goes through the
  // start: from frame 3 to frame 5 means a rewind and then a skip of 5.
  if (position_ == n && !displaced_) return {};
  if (auto r = rewind(); !r) return r;
  if (n == 0) return {};
  auto s = skip_frames(n);
  if (!s) return traj_fail(std::move(s.error()));
  // A short skip means the trajectory ended before frame n, so the requested position was not
  // reached.
  if (*s != n) return traj_fail(io_position_lost());
  return {};
}

TrajError io_position_lost() {
  return TrajError::io(
      "trajectory changed while it was read: could not return to the read position");
}

// Must pass before indices are used to address atoms, since the copying loops do no checks of
// their own. With 10 atoms, index 9 passes and 10 fails; an empty selection passes.
TrajResult<void> io_check_selection_bounds(std::span<const std::uint32_t> indices,
                                           std::size_t n_atoms) {
  for (std::uint32_t i : indices) {
    if (i >= n_atoms)
      return traj_fail(TrajError::mismatch(fmt::format(
          "selection index {} out of bounds for trajectory with {} atoms", i, n_atoms)));
  }
  return {};
}

TrajResult<std::vector<std::size_t>> io_selection_to_indices(std::span<const std::uint32_t> indices,
                                                             std::size_t n_atoms) {
  if (auto ok = io_check_selection_bounds(indices, n_atoms); !ok)
    return traj_fail(std::move(ok.error()));
  // Order and duplicates are kept, so output atom j is the atom named by indices[j].
  return std::vector<std::size_t>(indices.begin(), indices.end());
}

// Skips by reading frames into a scratch builder and discarding them. For n = 600 the requests are
// 256, 256 and 88 if each is met in full, which bounds the scratch memory whatever n is. The
// return value is below n when the source runs out first.
TrajResult<std::size_t> io_default_skip_frames(FrameSource& source, std::size_t n) {
  if (n == 0) return std::size_t{0};
  constexpr std::size_t kMaxStep = 256;
  const std::size_t step = std::min(n, kMaxStep);
  auto scratch = FrameChunkBuilder::with_capacity(source.n_atoms(), step);
  scratch.include_box = false;
  scratch.include_time = false;

  std::size_t skipped = 0;
  while (skipped < n) {
    auto got = source.read_chunk(std::min(step, n - skipped), scratch);
    if (!got) return traj_fail(std::move(got.error()));
    // Zero frames means the end of the data; without this exit the loop would never finish on a
    // short trajectory.
    if (*got == 0) break;
    skipped += *got;
  }
  return skipped;
}

// Reads whole frames into a scratch chunk, then copies the chosen atoms into the caller's builder.
// The builder is not modified until the source has been read and the scratch chunk finished, so
// errors up to that point leave it as it was.
TrajResult<std::size_t> io_default_read_selected(FrameSource& source, std::size_t max_frames,
                                                 std::span<const std::uint32_t> atom_indices,
                                                 FrameChunkBuilder& builder) {
  const std::size_t n_atoms = source.n_atoms();
  auto sel = io_selection_to_indices(atom_indices, n_atoms);
  if (!sel) return traj_fail(std::move(sel.error()));
  const std::vector<std::size_t>& idx = *sel;
  const std::size_t k = idx.size();
  // A request for zero frames is raised to one.
  const std::size_t m = std::max<std::size_t>(max_frames, 1);

  auto scratch = FrameChunkBuilder::with_capacity(n_atoms, m);
  // The scratch builder takes over the caller's choices, so the source is asked for the same
  // optional data as in a direct read.
  scratch.include_box = builder.include_box;
  scratch.include_time = builder.include_time;
  scratch.include_velocities = builder.include_velocities;
  scratch.include_forces = builder.include_forces;
  scratch.include_lambda = builder.include_lambda;

  auto got = source.read_chunk(m, scratch);
  if (!got) return traj_fail(std::move(got.error()));
  if (*got == 0) {
    // Even with no frames left, the builder is given the shape of the selection, k atoms, and not
    // that of the full system.
    builder.reset(k, m);
    return std::size_t{0};
  }
  auto full_r = scratch.finish();
  if (!full_r) return traj_fail(std::move(full_r.error()));
  const FrameChunk& full = *full_r;

  builder.reset(k, m);
  std::vector<Float3> vel_sel(full.velocities ? k : 0);
  std::vector<Float3> frc_sel(full.forces ? k : 0);
  const std::size_t fa = full.n_atoms;

  for (std::size_t f = 0; f < full.n_frames; ++f) {
    std::optional<float> time = full.frame_time(f);
    std::optional<float> lambda;
    if (full.lambdas && f < full.lambdas->size()) lambda = (*full.lambdas)[f];
    const FrameBox box = full.frame_box(f);

    auto out = builder.begin_frame(box, time);
    // Frames lie one after another with fa atoms each. With fa = 100, selected atom 5 of frame 2
    // is element 205.
    const Float4* src = full.coords.data() + f * fa;
    for (std::size_t j = 0; j < k; ++j) out[j] = src[idx[j]];

    // Stays empty when the source gave no velocities, so that set_extras can tell missing data
    // from zeros.
    std::optional<std::span<const Float3>> vel;
    if (full.velocities) {
      const Float3* v = full.velocities->data() + f * fa;
      for (std::size_t j = 0; j < k; ++j) vel_sel[j] = v[idx[j]];
      vel = std::span<const Float3>(vel_sel);
    }
    std::optional<std::span<const Float3>> frc;
    if (full.forces) {
      const Float3* v = full.forces->data() + f * fa;
      for (std::size_t j = 0; j < k; ++j) frc_sel[j] = v[idx[j]];
      frc = std::span<const Float3>(frc_sel);
    }
    if (auto ok = builder.set_extras(vel, frc, lambda); !ok)
      return traj_fail(std::move(ok.error()));
  }
  return full.n_frames;
}

}  // namespace sylo::core
