/*
 * Hands out a file's frames in order as chunks, single records or plain float buffers, on top of
 * loads that fetch one frame by its index. The reads and skips first go through revalidate, which
 * takes the file in again when its identity has changed. load_next then fills scratch_ with the
 * frame at cursor_, and the caller moves cursor_ on only once that frame has been handed over.
 * Damage found past the last good frame waits in broken_ and is told when the cursor gets there.
 */
#include "sylo/io/indexed_source.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "file_context.hpp"
#include "stream_store.hpp"

namespace sylo::io {

using core::Float4;
using core::FrameBox;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

TrajError IndexedSource::placed(TrajError e, std::optional<std::size_t> frame) const {
  return detail::at_file(std::move(e), format_, path_, frame);
}

TrajResult<void> IndexedSource::open_file() {
  // The identity is taken before the contents, so a change made while take_in reads shows at the
  // next check.
  if (watched()) key_.take(identity_now());
  if (auto ok = take_in(); !ok) return ok;
  if (n_atoms_ == 0)
    return traj_fail(placed(TrajError::parse(label_ + " file holds no atoms"), {}));
  return {};
}

std::optional<std::size_t> IndexedSource::n_frames_hint() const {
  // A damaged file gets no count, because reading it to the end gives an error and not just
  // n_frames_ frames.
  if (broken_) return std::nullopt;
  if (watched() && !key_.holds(identity_now())) return std::nullopt;
  cut_.tell_found(path_);
  return n_frames_;
}

TrajResult<void> IndexedSource::revalidate(bool rewind) {
  if (!watched()) return {};
  const auto now = identity_now();
  if (key_.holds(now)) return {};
  // take_in sets n_atoms_ anew. The old count is put back whatever the outcome, since callers have
  // sized their buffers and selections by it.
  const std::size_t expected = n_atoms_;
  key_.take(now);
  n_frames_ = 0;
  broken_.reset();
  cut_.found(std::nullopt);
  auto ok = take_in();
  const std::size_t found = n_atoms_;
  n_atoms_ = expected;
  if (ok && found != expected)
    ok = traj_fail(detail::atom_count_changed(label_, format_, path_, found, expected, rewind));
  if (!ok) {
    // Without this the next call would find the key still holding and report success for a source
    // that was not taken in.
    key_.forget();
    n_frames_ = 0;
    return ok;
  }
  // A cursor equal to the new count is simply at the end. With the cursor at 8, a file that now
  // has 8 frames passes and one with 7 fails.
  if (cursor_ > n_frames_) return traj_fail(placed(core::io_position_lost(), {}));
  return {};
}

TrajResult<bool> IndexedSource::load_next(Wants wants) {
  // False means the end and leaves cursor_ alone. The stored damage is told only at exactly
  // n_frames_, after the last good frame.
  if (cursor_ >= n_frames_) {
    if (broken_ && cursor_ == n_frames_) return traj_fail(placed(*broken_, cursor_));
    if (cursor_ == n_frames_) cut_.tell_found(path_);
    return false;
  }
  // An empty vector means that the frame has no such rows, so rows left from the frame before must
  // not stay here.
  scratch_.velocities.clear();
  scratch_.forces.clear();
  if (auto ok = load(cursor_, scratch_, wants); !ok)
    return traj_fail(placed(std::move(ok.error()), cursor_));
  return true;
}

TrajResult<std::size_t> IndexedSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    core::FrameChunkBuilder& builder) {
  // deliver indexes by these numbers unchecked. The check still holds after its revalidate, which
  // either keeps n_atoms_ or fails.
  if (auto ok = core::io_check_selection_bounds(atom_indices, n_atoms_); !ok)
    return traj_fail(ok.error());
  return deliver(max_frames, atom_indices, builder);
}

TrajResult<std::size_t> IndexedSource::read_chunk(std::size_t max_frames,
                                                  core::FrameChunkBuilder& builder) {
  return deliver(max_frames, std::nullopt, builder);
}

TrajResult<std::optional<std::size_t>> IndexedSource::read_into_buffer(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out) {
  // An empty result, unlike a count of 0, says this route cannot serve the request. The room is
  // found by division so that no product can overflow: 3000 floats at 100 atoms hold 3000 / 3 /
  // 100 = 10 frames.
  const std::size_t m = std::max<std::size_t>(max_frames, 1);
  if (!coords_direct() || !atom_indices.empty() || n_atoms_ == 0 ||
      out.size() / 3 / n_atoms_ < m)
    return std::optional<std::size_t>();
  into_.include_box = into_.include_time = false;
  into_.include_velocities = into_.include_forces = into_.include_lambda = false;
  into_.target_triples(out.data(), n_atoms_, m);
  auto n = deliver(m, std::nullopt, into_);
  // The caller's buffer is let go before the result is looked at, so into_ does not keep its
  // address after an error either.
  into_.target_triples(nullptr, 0, 0);
  if (!n) return traj_fail(std::move(n.error()));
  return std::optional<std::size_t>(*n);
}

TrajResult<std::size_t> IndexedSource::deliver(std::size_t max_frames,
                                               std::optional<std::span<const std::uint32_t>> listed,
                                               core::FrameChunkBuilder& builder) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  try {
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    const std::size_t k = listed ? listed->size() : n_atoms_;
    builder.reset(k, m);
    const bool direct = !listed && coords_direct();
    const Wants wants{builder.include_velocities, builder.include_forces, !direct};
    float* const triples = direct ? builder.triples_for(m) : nullptr;
    std::size_t target_bytes = 0;
    // A packed row takes 12 bytes, so 10 frames of 1000 atoms make 120000. A size that overflows
    // counts as not worth streaming.
    stream_coords_ = triples && !__builtin_mul_overflow(m, 12 * k, &target_bytes) &&
                     detail::worth_streaming(target_bytes);
    // The rows of the atoms delivered, in their order.
    const auto picked = [&](std::vector<core::Float3>& rows,
                            std::vector<core::Float3>& held) -> std::span<const core::Float3> {
      if (!listed) return rows;
      held.resize(k);
      for (std::size_t j = 0; j < k; ++j) held[j] = rows[(*listed)[j]];
      return held;
    };
    // Two buffers, because the velocity and force spans are both in use when set_extras is called.
    std::vector<core::Float3> vel_held, frc_held;
    std::size_t done = 0;
    for (; done < m; ++done) {
      auto more = load_next(wants);
      if (!more) return traj_fail(std::move(more.error()));
      if (!*more) break;
      const FrameBox box = builder.include_box ? scratch_.box : FrameBox::none();
      const std::optional<float> time = builder.include_time ? scratch_.time : std::nullopt;
      if (triples) {
        if (auto ok = load_coords(cursor_, builder.begin_frame_triples(box, time), false); !ok)
          return traj_fail(placed(std::move(ok.error()), cursor_));
      } else if (direct) {
        if (auto ok = load_coords(cursor_, &builder.begin_frame_overwrite(box, time)[0].x, true); !ok)
          return traj_fail(placed(std::move(ok.error()), cursor_));
      } else {
        // Every lane of every record is written: nothing to zero first.
        auto lanes = builder.begin_frame_overwrite(box, time);
        for (std::size_t j = 0; j < k; ++j) {
          const auto& p = scratch_.xyz[listed ? (*listed)[j] : j];
          lanes[j] = Float4{p.x, p.y, p.z, 1.0f};
        }
      }
      using Rows = std::optional<std::span<const core::Float3>>;
      const Rows vel = wants.velocities && !scratch_.velocities.empty()
                           ? Rows(picked(scratch_.velocities, vel_held))
                           : std::nullopt;
      const Rows frc = wants.forces && !scratch_.forces.empty()
                           ? Rows(picked(scratch_.forces, frc_held))
                           : std::nullopt;
      if (auto ok = builder.set_extras(vel, frc, std::nullopt); !ok) return traj_fail(ok.error());
      // Moved only after the whole frame is in the builder, so a frame that fails is still the one
      // at the cursor.
      ++cursor_;
    }
    return done;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::optional<core::FrameRecord>> IndexedSource::read_frame_record(
    const core::RecordInclude& include) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  try {
    auto more = load_next({include.velocities, include.forces});
    if (!more) return traj_fail(std::move(more.error()));
    if (!*more) return std::optional<core::FrameRecord>();
    core::FrameRecord rec;
    rec.coords.resize(n_atoms_);
    for (std::size_t a = 0; a < n_atoms_; ++a)
      rec.coords[a] = Float4{scratch_.xyz[a].x, scratch_.xyz[a].y, scratch_.xyz[a].z, 1.0f};
    // Rows not asked for give nothing, and rows asked for but missing from the frame give zeros.
    // Moving them out of scratch_ is fine, as load_next clears both vectors before the next load.
    const auto rows = [&](bool asked, std::vector<core::Float3>& held) {
      std::optional<std::vector<core::Float3>> out;
      if (!asked) return out;
      if (held.empty()) return std::optional(std::vector<core::Float3>(n_atoms_));
      return std::optional(std::move(held));
    };
    rec.velocities = rows(include.velocities, scratch_.velocities);
    rec.forces = rows(include.forces, scratch_.forces);
    if (include.time && scratch_.time) {
      rec.has_time = true;
      rec.time = *scratch_.time;
    }
    if (include.box) rec.box = scratch_.box;
    ++cursor_;
    return std::optional(std::move(rec));
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::size_t> IndexedSource::skip_frames(std::size_t n) {
  if (auto ok = revalidate(false); !ok) return traj_fail(std::move(ok.error()));
  // The min keeps the unsigned difference from wrapping when the cursor lies past the end.
  const std::size_t left = n_frames_ - std::min(cursor_, n_frames_);
  // With the cursor at 8 of 10 frames, skipping 5 moves by 2 and returns 2. If damage follows
  // frame 9, the same call puts the cursor at 10 and returns the error.
  if (n <= left || !broken_) {
    if (n > left) cut_.tell_found(path_);
    const std::size_t k = std::min(n, left);
    cursor_ += k;
    return k;
  }
  cursor_ = n_frames_;
  return traj_fail(placed(*broken_, cursor_));
}

TrajResult<void> IndexedSource::rewind() {
  // Set first, so that the cursor check in revalidate cannot fail on a file that has become
  // shorter.
  cursor_ = 0;
  return revalidate(true);
}

}  // namespace sylo::io
