/*
 * Serves frames from a reader to a chunk builder in three ways: a bounded source stops after a
 * fixed number of frames, a walk reads wanted frames in ascending order and skips the gaps, and an
 * indexed source returns frames in the order they were requested. The indexed source sits on top
 * of the walk: it sorts the requests by frame, reads forward once, and parks frames that come up
 * before their turn. Whole or selected atoms is settled by its first read and holds from then on.
 * Frames reach the caller's builder through one shared helper, which copies coordinates, box, time
 * and optional columns.
 */
#include "sylo/engine/sources.hpp"

#include <algorithm>
#include <cstring>

namespace sylo::engine {

// The answer is an upper bound that shrinks as frames are consumed. A reader that gives no hint
// leaves the remaining allowance as the best estimate.
std::optional<std::size_t> BoundedFrameSource::n_frames_hint() const {
  if (auto h = reader_->n_frames_hint()) return std::min(*h, remaining_);
  return remaining_;
}

core::TrajResult<std::size_t> BoundedFrameSource::read_chunk(std::size_t max_frames,
                                                             core::FrameChunkBuilder& builder) {
  if (remaining_ == 0) return std::size_t{0};
  // A request for zero frames is raised to one, so that a return of 0 means the end and not an
  // empty request.
  auto n = reader_->read_chunk(std::min(remaining_, std::max<std::size_t>(max_frames, 1)), builder);
  // The count is unsigned, so the subtraction is clamped: a reader that returned more than it was
  // asked for would otherwise wrap the allowance to a huge value.
  if (n) remaining_ -= std::min(*n, remaining_);
  return n;
}

// Skipped frames use up the allowance just as read ones do: with 10 left, skipping 4 leaves 6 to
// read.
core::TrajResult<std::size_t> BoundedFrameSource::skip_frames(std::size_t n) {
  if (remaining_ == 0) return std::size_t{0};
  auto s = reader_->skip_frames(std::min(remaining_, n));
  if (s) remaining_ -= std::min(*s, remaining_);
  return s;
}

core::TrajResult<std::size_t> BoundedFrameSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    core::FrameChunkBuilder& builder) {
  if (remaining_ == 0) return std::size_t{0};
  auto n = reader_->read_chunk_selected(std::min(remaining_, std::max<std::size_t>(max_frames, 1)),
                                        atom_indices, builder);
  if (n) remaining_ -= std::min(*n, remaining_);
  return n;
}

namespace {

// Velocity or force rows of frame f of a chunk; none when the chunk holds
// none for it.
std::optional<std::span<const core::Float3>> frame_rows(
    const std::optional<std::vector<core::Float3>>& column, std::size_t f, std::size_t n) {
  // Frame f needs the column to reach row (f + 1) * n. With n = 5, frame 1 needs at least 10 rows
  // and takes rows 5 to 9; a shorter column counts as having none.
  if (!column || column->size() < (f + 1) * n) return std::nullopt;
  auto rows = std::span<const core::Float3>(*column).subspan(f * n, n);
  if (core::rows_missing(rows)) return std::nullopt;
  return rows;
}

// Copies borrowed rows into a vector, so that they can outlive the chunk they came from; view is
// the way back.
std::optional<std::vector<core::Float3>> owned(std::optional<std::span<const core::Float3>> r) {
  if (!r) return std::nullopt;
  return std::vector<core::Float3>(r->begin(), r->end());
}

std::optional<std::span<const core::Float3>> view(
    const std::optional<std::vector<core::Float3>>& v) {
  if (!v) return std::nullopt;
  return std::span<const core::Float3>(*v);
}

// One frame into the builder: records, box, time and the extras the builder takes.
core::TrajResult<void> emit_frame(core::FrameChunkBuilder& builder,
                                  std::span<const core::Float4> coords, const core::FrameBox& box,
                                  std::optional<float> time,
                                  std::optional<std::span<const core::Float3>> velocities,
                                  std::optional<std::span<const core::Float3>> forces,
                                  std::optional<float> lambda, std::optional<std::int64_t> step) {
  // The frame must be begun first, since this yields the destination and the later setters apply
  // to the frame just begun. The copy length comes from coords, so the builder has to be set up
  // for that same number of atoms.
  auto dst = builder.begin_frame_overwrite(box, time);
  std::memcpy(dst.data(), coords.data(), coords.size() * sizeof(core::Float4));
  if (step) builder.set_step(*step);
  // The extras are handed over only if the builder wants at least one of them; a failure there is
  // the only error this helper returns.
  if (builder.include_velocities || builder.include_forces || builder.include_lambda)
    return builder.set_extras(velocities, forces, lambda);
  return {};
}

}  // namespace

// Makes a copy that owns all its data. IndexedFrameSource parks such copies while the chunk they
// came from is recycled for the next read.
CollectedFrame engine_chunk_frame(const core::FrameChunk& chunk, std::size_t i) {
  CollectedFrame f;
  auto src = chunk.frame_coords(i);
  f.coords.assign(src.begin(), src.end());
  f.box = chunk.frame_box(i);
  f.time = chunk.frame_time(i);
  f.velocities = owned(frame_rows(chunk.velocities, i, chunk.n_atoms));
  f.forces = owned(frame_rows(chunk.forces, i, chunk.n_atoms));
  // The optional columns may be shorter than the chunk, so the index is checked before use; a
  // frame past the end simply has no value.
  if (chunk.lambdas && i < chunk.lambdas->size()) f.lambda = (*chunk.lambdas)[i];
  if (chunk.steps && i < chunk.steps->size()) f.step = (*chunk.steps)[i];
  return f;
}

// Appends after whatever the builder already holds, since nothing is reset here. It stops at the
// first failure, with the earlier frames already in the builder.
core::TrajResult<void> engine_append_frames(core::FrameChunkBuilder& builder,
                                            const core::FrameChunk& chunk) {
  for (std::size_t i = 0; i < chunk.n_frames; ++i) {
    std::optional<float> time, lambda;
    std::optional<std::int64_t> step;
    time = chunk.frame_time(i);
    if (chunk.lambdas && i < chunk.lambdas->size()) lambda = (*chunk.lambdas)[i];
    if (chunk.steps && i < chunk.steps->size()) step = (*chunk.steps)[i];
    if (auto r = emit_frame(builder, chunk.frame_coords(i), chunk.frame_box(i), time,
                            frame_rows(chunk.velocities, i, chunk.n_atoms),
                            frame_rows(chunk.forces, i, chunk.n_atoms), lambda, step);
        !r)
      return r;
  }
  return {};
}

// The wanted frames must be ascending and free of duplicates, because next only moves forward. The
// count is read from the member and not from the moved parameter, so wanted_ has to be declared
// before count_.
FrameWalk::FrameWalk(core::FrameSource& reader, std::vector<std::size_t> wanted,
                     std::size_t chunk_frames)
    : reader_(&reader),
      list_(true),
      wanted_(std::move(wanted)),
      count_(wanted_.size()),
      chunk_(std::max<std::size_t>(chunk_frames, 1)) {}

FrameWalk::FrameWalk(core::FrameSource& reader, const FrameRange& range, std::size_t count,
                     std::size_t chunk_frames)
    : reader_(&reader),
      list_(false),
      begin_(range.begin),
      step_(std::max<std::size_t>(range.step, 1)),
      count_(count),
      chunk_(std::max<std::size_t>(chunk_frames, 1)) {}

// Length of the stretch of adjacent frames that starts at request i. For the list {3, 4, 5, 9} it
// is 3 at i = 0 and 1 at i = 3. A range with a step above 1 has no adjacent frames, so each run is
// one frame.
std::size_t FrameWalk::run_from(std::size_t i) const {
  if (!list_) return step_ == 1 ? count_ - i : 1;
  std::size_t end = i + 1;
  while (end < count_ && wanted_[end] == wanted_[end - 1] + 1) ++end;
  return end - i;
}

// Reads one chunk from the current run, first skipping to it if a new run starts. For wanted {3,
// 4, 5, 9} and chunks of 2, it skips 3 frames and reads 3 and 4, then reads 5, then skips 6 to 8
// and reads 9. A null selection reads whole frames.
core::TrajResult<std::size_t> FrameWalk::next(core::FrameChunkBuilder& builder,
                                              const std::vector<std::uint32_t>* selection) {
  if (ended_ || next_ >= count_) return std::size_t{0};
  if (run_left_ == 0) {
    const std::size_t target = frame(next_);
    if (target > consumed_) {
      const std::size_t gap = target - consumed_;
      auto skipped = reader_->skip_frames(gap);
      if (!skipped) return core::traj_fail(skipped.error());
      consumed_ += *skipped;
      // A short skip means the file ends before the target, so no later wanted frame exists
      // either.
      if (*skipped < gap) {
        ended_ = true;
        return std::size_t{0};
      }
    }
    run_left_ = run_from(next_);
  }
  // A read never crosses the end of a run, so the frames of a chunk are consecutive and can be
  // numbered from first_ alone.
  const std::size_t ask = std::min(chunk_, run_left_);
  auto got = selection ? reader_->read_chunk_selected(ask, *selection, builder)
                       : reader_->read_chunk(ask, builder);
  if (!got) return core::traj_fail(got.error());
  // Readers return fewer frames than asked only at their end.
  if (*got < ask) ended_ = true;
  // Must be taken before consumed_ moves on, as it is the file number of the first frame in this
  // chunk.
  first_ = consumed_;
  consumed_ += *got;
  next_ += *got;
  run_left_ -= *got;
  return *got;
}

// ---- IndexedFrameSource ----------------------------------------------------

namespace {

// Pairs each frame with its place in the request and sorts by frame, then place. {7, 2, 7} becomes
// (2, 1), (7, 0), (7, 2).
std::vector<std::pair<std::size_t, std::size_t>> sorted_requests(
    std::span<const std::size_t> indices) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k) pairs.emplace_back(indices[k], k);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Counts the requests that the file can satisfy, repeats included. With no known frame count, all
// are assumed to exist.
std::optional<std::size_t> requests_within(std::span<const std::size_t> indices,
                                           std::optional<std::size_t> count) {
  if (!count) return indices.size();
  return static_cast<std::size_t>(
      std::count_if(indices.begin(), indices.end(), [&](std::size_t i) { return i < *count; }));
}

// Drops repeats by comparing with the last frame kept, which works only because the pairs are
// sorted: (2, 1), (7, 0), (7, 2) gives {2, 7}.
std::vector<std::size_t> frames_of(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  std::vector<std::size_t> frames;
  frames.reserve(pairs.size());
  for (const auto& p : pairs)
    if (frames.empty() || frames.back() != p.first) frames.push_back(p.first);
  return frames;
}

// Frames of a range below `limit`.
std::size_t range_count(const FrameRange& r, std::size_t limit) {
  // This test also protects the unsigned subtraction below. For begin 2, step 3 and limit 10, the
  // result is (10 - 2 - 1) / 3 + 1 = 3, for frames 2, 5 and 8.
  if (limit <= r.begin) return 0;
  return (limit - r.begin - 1) / std::max<std::size_t>(r.step, 1) + 1;
}

std::optional<std::size_t> range_within(const FrameRange& r, std::optional<std::size_t> count) {
  if (!r.end && !count) return std::nullopt;
  return range_count(r, std::min(r.end.value_or(SIZE_MAX), count.value_or(SIZE_MAX)));
}

}  // namespace

// The walk is built from pairs_, so pairs_ has to be declared before walk_ in the class.
IndexedFrameSource::IndexedFrameSource(core::FrameSource& reader,
                                       std::span<const std::size_t> indices,
                                       std::size_t chunk_frames)
    : reader_(&reader),
      list_(true),
      indices_(indices),
      requests_(indices.size()),
      pairs_(sorted_requests(indices)),
      hint_(requests_within(indices, reader.n_frames_hint())),
      chunk_frames_(std::max<std::size_t>(chunk_frames, 1)),
      walk_(reader, frames_of(pairs_), chunk_frames) {
  read_builder_.adopt_coords(core::frame_storage_take());
}

// An open range has SIZE_MAX requests, so its delivery ends when the walk runs dry and not by
// count. The other members use range_ with its step already raised to at least 1.
IndexedFrameSource::IndexedFrameSource(core::FrameSource& reader, const FrameRange& range,
                                       std::size_t chunk_frames)
    : reader_(&reader),
      list_(false),
      range_{range.begin, range.end, std::max<std::size_t>(range.step, 1)},
      requests_(range.end ? range_count(range_, *range.end) : SIZE_MAX),
      hint_(range_within(range_, reader.n_frames_hint())),
      chunk_frames_(std::max<std::size_t>(chunk_frames, 1)),
      walk_(reader, range_, requests_, chunk_frames) {
  read_builder_.adopt_coords(core::frame_storage_take());
}

IndexedFrameSource::~IndexedFrameSource() {
  // The coordinate storage is taken from the loaded chunk if there is one, else from the builder,
  // and kept for a later source.
  core::frame_storage_keep(std::move(chunk_ ? chunk_->coords : read_builder_.coords));
}

core::TrajResult<std::size_t> IndexedFrameSource::read_chunk(std::size_t max_frames,
                                                             core::FrameChunkBuilder& builder) {
  // The first read fixes the mode. Parked frames hold either all atoms or one selection's atoms,
  // so a later switch could not be served from them.
  if (mode_ == Mode::Unset) mode_ = Mode::Whole;
  if (mode_ != Mode::Whole)
    return core::traj_fail(core::TrajError::unsupported(
        "frames gathered for an atom selection cannot be read as whole frames"));
  const std::size_t room = std::max<std::size_t>(max_frames, 1);
  return deliver(room, room, builder);
}

core::TrajResult<std::size_t> IndexedFrameSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    core::FrameChunkBuilder& builder) {
  if (mode_ == Mode::Unset) {
    mode_ = Mode::Selected;
    selection_.assign(atom_indices.begin(), atom_indices.end());
  }
  // The selection must match in order as well as in content, since parked coordinates are laid out
  // in that order.
  if (mode_ != Mode::Selected || !std::ranges::equal(selection_, atom_indices))
    return core::traj_fail(core::TrajError::unsupported(
        "frames gathered for one atom selection cannot be read for another"));
  const std::size_t room = std::max<std::size_t>(max_frames, 1);
  return deliver(room, room, builder);
}

core::TrajResult<std::size_t> IndexedFrameSource::read_all(core::FrameChunkBuilder& builder) {
  if (mode_ == Mode::Unset) mode_ = Mode::Whole;
  if (mode_ != Mode::Whole)
    return core::traj_fail(core::TrajError::unsupported(
        "frames gathered for an atom selection cannot be read as whole frames"));
  // Room for the frames asked for that the file is known to hold, else for
  // one chunk: the columns grow as frames come.
  const std::size_t reserve = reader_->n_frames_hint() ? hint_.value_or(1) : chunk_frames_;
  return deliver(SIZE_MAX, reserve, builder);
}

core::TrajResult<void> IndexedFrameSource::emit(core::FrameChunkBuilder& builder,
                                                const CollectedFrame& f, std::size_t frame) {
  sources_.push_back(frame);
  return emit_frame(builder, f.coords, f.box, f.time, view(f.velocities), view(f.forces),
                    f.lambda, f.step);
}

// Fills the builder in request order. For requests {7, 2}, frame 2 is read first and parked under
// position 1, frame 7 goes straight out as position 0, and the next turn of the loop finds
// position 1 parked.
core::TrajResult<std::size_t> IndexedFrameSource::deliver(std::size_t room, std::size_t reserve,
                                                          core::FrameChunkBuilder& builder) {
  builder.reset(mode_ == Mode::Selected ? selection_.size() : reader_->n_atoms(),
                std::min(room, reserve));
  std::size_t delivered = 0;
  while (delivered < room) {
    // Parked frames are looked up before the end checks, so that they still come out after the
    // file is exhausted.
    if (auto it = held_.find(next_pos_); it != held_.end()) {
      if (auto ok = emit(builder, it->second, request_frame(next_pos_)); !ok)
        return core::traj_fail(ok.error());
      held_.erase(it);
      ++next_pos_;
      ++delivered;
      continue;
    }
    if (next_pos_ >= requests_) break;
    if (exhausted_) {
      // The requests before the next held frame lie beyond the end of the file.
      if (held_.empty()) {
        next_pos_ = requests_;
        break;
      }
      // Jumps over requests that the file cannot satisfy. For {50, 3} on a file of 10 frames,
      // position 0 never arrives, so delivery moves on to frame 3 at position 1.
      next_pos_ = held_.begin()->first;
      continue;
    }
    if (auto ok = advance(builder, delivered, room); !ok) return core::traj_fail(ok.error());
  }
  return delivered;
}

// Does one step per call: it either loads the next chunk or handles one frame of the loaded one.
// The loop in deliver calls it again until the next request is ready or the walk ends.
core::TrajResult<void> IndexedFrameSource::advance(core::FrameChunkBuilder& builder,
                                                   std::size_t& delivered, std::size_t room) {
  if (!chunk_ || chunk_at_ == chunk_->n_frames) {
    if (chunk_) {
      read_builder_.recycle(std::move(*chunk_));
      chunk_.reset();
    }
    // Copied at each load, so that the reader fetches the columns the caller's builder takes at
    // that moment.
    read_builder_.include_box = builder.include_box;
    read_builder_.include_time = builder.include_time;
    read_builder_.include_velocities = builder.include_velocities;
    read_builder_.include_forces = builder.include_forces;
    read_builder_.include_lambda = builder.include_lambda;
    auto got = walk_.next(read_builder_, mode_ == Mode::Selected ? &selection_ : nullptr);
    if (!got) return core::traj_fail(got.error());
    if (*got == 0) {
      exhausted_ = true;
      return {};
    }
    auto c = read_builder_.finish();
    if (!c) return core::traj_fail(c.error());
    chunk_ = std::move(*c);
    chunk_first_ = walk_.first();
    chunk_at_ = 0;
    return {};
  }
  const core::FrameChunk& c = *chunk_;
  const std::size_t frame = chunk_first_ + chunk_at_;
  const std::size_t n = c.n_atoms;
  // One frame may answer several requests, which stand next to each other in the sorted pairs.
  for (; pair_ < requests_ && pair_frame(pair_) == frame; ++pair_) {
    const std::size_t pos = pair_pos(pair_);
    // Only the request whose turn it is, with room left, is written directly; any other gets its
    // own copy. For {4, 4, 4} and room 2, two go out now and the third waits under position 2 for
    // the next call.
    if (pos == next_pos_ && delivered < room) {
      std::optional<float> time, lambda;
      time = c.frame_time(chunk_at_);
      if (c.lambdas) lambda = (*c.lambdas)[chunk_at_];
      sources_.push_back(frame);
      auto ok = emit_frame(builder, c.frame_coords(chunk_at_), c.frame_box(chunk_at_), time,
                           frame_rows(c.velocities, chunk_at_, n),
                           frame_rows(c.forces, chunk_at_, n), lambda,
                           c.steps ? std::optional((*c.steps)[chunk_at_]) : std::nullopt);
      if (!ok) return ok;
      ++next_pos_;
      ++delivered;
    } else {
      held_.emplace(pos, engine_chunk_frame(c, chunk_at_));
    }
  }
  ++chunk_at_;
  return {};
}

}  // namespace sylo::engine
