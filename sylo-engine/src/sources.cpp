#include "sylo/engine/sources.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace sylo::engine {

std::optional<std::size_t> BoundedFrameSource::n_frames_hint() const {
  if (auto h = reader_->n_frames_hint()) return std::min(*h, remaining_);
  return remaining_;
}

core::TrajResult<std::size_t> BoundedFrameSource::read_chunk(std::size_t max_frames,
                                                             core::FrameChunkBuilder& builder) {
  if (remaining_ == 0) return std::size_t{0};
  auto n = reader_->read_chunk(std::min(remaining_, std::max<std::size_t>(max_frames, 1)), builder);
  if (n) remaining_ -= std::min(*n, remaining_);
  return n;
}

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

CollectedFrame engine_chunk_frame(const core::FrameChunk& chunk, std::size_t i) {
  CollectedFrame f;
  auto src = chunk.frame_coords(i);
  f.coords.assign(src.begin(), src.end());
  f.box = i < chunk.boxes.size() ? chunk.boxes[i] : core::FrameBox{};
  if (chunk.time_ps && i < chunk.time_ps->size()) f.time = (*chunk.time_ps)[i];
  return f;
}

core::TrajResult<std::size_t> CollectedFrames::read_chunk(std::size_t max_frames,
                                                          core::FrameChunkBuilder& builder) {
  if (cursor_ >= order_.size()) return std::size_t{0};
  const std::size_t k = std::max<std::size_t>(max_frames, 1);
  builder.reset(n_atoms_, k);
  std::size_t copied = 0;
  while (copied < k && cursor_ < order_.size()) {
    const CollectedFrame& f = frames_[order_[cursor_]];
    auto dst = builder.begin_frame(f.box, f.time);
    std::memcpy(dst.data(), f.coords.data(), f.coords.size() * sizeof(core::Float4));
    ++cursor_;
    ++copied;
  }
  return copied;
}

FrameWalk::FrameWalk(core::FrameSource& reader, std::vector<std::size_t> wanted,
                     std::size_t chunk_frames)
    : reader_(&reader),
      wanted_(std::move(wanted)),
      chunk_(std::max<std::size_t>(chunk_frames, 1)) {}

core::TrajResult<std::size_t> FrameWalk::next(core::FrameChunkBuilder& builder,
                                              const std::vector<std::uint32_t>* selection) {
  if (ended_ || next_ >= wanted_.size()) return std::size_t{0};
  if (run_left_ == 0) {
    const std::size_t target = wanted_[next_];
    if (target > consumed_) {
      const std::size_t gap = target - consumed_;
      auto skipped = reader_->skip_frames(gap);
      if (!skipped) return core::traj_fail(skipped.error());
      consumed_ += *skipped;
      if (*skipped < gap) {
        ended_ = true;
        return std::size_t{0};
      }
    }
    std::size_t end = next_ + 1;
    while (end < wanted_.size() && wanted_[end] == wanted_[end - 1] + 1) ++end;
    run_left_ = end - next_;
  }
  const std::size_t ask = std::min(chunk_, run_left_);
  auto got = selection ? reader_->read_chunk_selected(ask, *selection, builder)
                       : reader_->read_chunk(ask, builder);
  if (!got) return core::traj_fail(got.error());
  // Readers return fewer frames than asked only at their end.
  if (*got < ask) ended_ = true;
  first_ = consumed_;
  consumed_ += *got;
  next_ += *got;
  run_left_ -= *got;
  return *got;
}

namespace {

std::vector<std::size_t> distinct_sorted(std::span<const std::size_t> indices) {
  std::vector<std::size_t> wanted(indices.begin(), indices.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return wanted;
}

}  // namespace

core::TrajResult<CollectedFrames> engine_collect_frames(core::FrameSource& reader,
                                                        std::span<const std::size_t> indices,
                                                        std::size_t chunk_frames, bool include_box,
                                                        bool include_time) {
  const std::size_t n_atoms = reader.n_atoms();
  if (indices.empty()) return CollectedFrames({}, {}, {}, n_atoms);
  const std::size_t chunk = std::max<std::size_t>(chunk_frames, 1);

  // Each distinct wanted frame is read and stored once.
  std::vector<std::size_t> wanted = distinct_sorted(indices);
  std::vector<CollectedFrame> stored;
  stored.reserve(std::min<std::size_t>(wanted.size(), 1024));
  auto builder = core::FrameChunkBuilder::with_capacity(n_atoms, chunk);
  builder.include_box = include_box;
  builder.include_time = include_time;
  FrameWalk walk(reader, wanted, chunk);
  for (;;) {
    auto got = walk.next(builder, nullptr);
    if (!got) return core::traj_fail(got.error());
    if (*got == 0) break;
    auto c = builder.finish();
    if (!c) return core::traj_fail(c.error());
    for (std::size_t i = 0; i < *got; ++i) stored.push_back(engine_chunk_frame(*c, i));
    builder.recycle(std::move(*c));
  }

  // Map each requested position to its stored frame; unread ones drop out.
  std::vector<std::size_t> order, sources;
  order.reserve(indices.size());
  sources.reserve(indices.size());
  for (std::size_t idx : indices) {
    auto it = std::lower_bound(wanted.begin(), wanted.end(), idx);
    const auto slot = static_cast<std::size_t>(it - wanted.begin());
    if (slot < stored.size()) {
      order.push_back(slot);
      sources.push_back(idx);
    }
  }
  return CollectedFrames(std::move(stored), std::move(order), std::move(sources), n_atoms);
}

// ---- IndexedFrameSource ----------------------------------------------------

namespace {

std::vector<std::pair<std::size_t, std::size_t>> sorted_requests(
    std::span<const std::size_t> indices) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k) pairs.emplace_back(indices[k], k);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::optional<std::size_t> requests_within(std::span<const std::size_t> indices,
                                           std::optional<std::size_t> count) {
  if (!count) return indices.size();
  return static_cast<std::size_t>(
      std::count_if(indices.begin(), indices.end(), [&](std::size_t i) { return i < *count; }));
}

std::vector<std::size_t> frames_of(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  std::vector<std::size_t> frames;
  frames.reserve(pairs.size());
  for (const auto& p : pairs)
    if (frames.empty() || frames.back() != p.first) frames.push_back(p.first);
  return frames;
}

// One frame's records, box and time into the builder, as a collected frame is served.
void emit_frame(core::FrameChunkBuilder& builder, std::span<const core::Float4> coords,
                const core::FrameBox& box, std::optional<float> time) {
  auto dst = builder.begin_frame_overwrite(box, time);
  std::memcpy(dst.data(), coords.data(), coords.size() * sizeof(core::Float4));
}

}  // namespace

IndexedFrameSource::IndexedFrameSource(core::FrameSource& reader,
                                       std::span<const std::size_t> indices,
                                       std::size_t chunk_frames)
    : reader_(&reader),
      indices_(indices),
      pairs_(sorted_requests(indices)),
      hint_(requests_within(indices, reader.n_frames_hint())),
      walk_(reader, frames_of(pairs_), chunk_frames) {}

core::TrajResult<std::size_t> IndexedFrameSource::read_chunk(std::size_t max_frames,
                                                             core::FrameChunkBuilder& builder) {
  if (mode_ == Mode::Unset) mode_ = Mode::Whole;
  if (mode_ != Mode::Whole)
    return core::traj_fail(core::TrajError::unsupported(
        "frames gathered for an atom selection cannot be read as whole frames"));
  return deliver(max_frames, builder);
}

core::TrajResult<std::size_t> IndexedFrameSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    core::FrameChunkBuilder& builder) {
  if (mode_ == Mode::Unset) {
    mode_ = Mode::Selected;
    selection_.assign(atom_indices.begin(), atom_indices.end());
  }
  if (mode_ != Mode::Selected || !std::ranges::equal(selection_, atom_indices))
    return core::traj_fail(core::TrajError::unsupported(
        "frames gathered for one atom selection cannot be read for another"));
  return deliver(max_frames, builder);
}

core::TrajResult<std::size_t> IndexedFrameSource::deliver(std::size_t max_frames,
                                                          core::FrameChunkBuilder& builder) {
  const std::size_t room = std::max<std::size_t>(max_frames, 1);
  builder.reset(mode_ == Mode::Selected ? selection_.size() : reader_->n_atoms(), room);
  std::size_t delivered = 0;
  while (delivered < room) {
    if (auto it = held_.find(next_pos_); it != held_.end()) {
      emit_frame(builder, it->second.coords, it->second.box, it->second.time);
      held_.erase(it);
      ++next_pos_;
      ++delivered;
      continue;
    }
    if (next_pos_ == indices_.size()) break;
    if (exhausted_) {
      ++next_pos_;  // its frame lies beyond the end of the file
      continue;
    }
    if (auto ok = advance(builder, delivered, room); !ok) return core::traj_fail(ok.error());
  }
  return delivered;
}

core::TrajResult<void> IndexedFrameSource::advance(core::FrameChunkBuilder& builder,
                                                   std::size_t& delivered, std::size_t room) {
  if (!chunk_ || chunk_at_ == chunk_->n_frames) {
    if (chunk_) {
      read_builder_.recycle(std::move(*chunk_));
      chunk_.reset();
    }
    read_builder_.include_box = builder.include_box;
    read_builder_.include_time = builder.include_time;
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
  for (; pair_ < pairs_.size() && pairs_[pair_].first == frame; ++pair_) {
    const std::size_t pos = pairs_[pair_].second;
    if (pos == next_pos_ && delivered < room) {
      std::optional<float> time;
      if (c.time_ps) time = (*c.time_ps)[chunk_at_];
      emit_frame(builder, c.frame_coords(chunk_at_), c.frame_box(chunk_at_), time);
      ++next_pos_;
      ++delivered;
    } else {
      held_.emplace(pos, engine_chunk_frame(c, chunk_at_));
    }
  }
  ++chunk_at_;
  return {};
}

core::TrajResult<CollectedFrames> engine_read_frame_range(core::FrameSource& reader,
                                                          std::size_t begin, std::size_t end,
                                                          std::size_t step,
                                                          std::size_t chunk_frames,
                                                          bool include_box, bool include_time) {
  const std::size_t n_atoms = reader.n_atoms();
  std::vector<CollectedFrame> stored;
  std::vector<std::size_t> sources;
  if (begin >= end || step == 0) return CollectedFrames({}, {}, {}, n_atoms);
  if (begin > 0) {
    auto s = reader.skip_frames(begin);
    if (!s) return core::traj_fail(s.error());
    if (*s < begin) return CollectedFrames({}, {}, {}, n_atoms);
  }
  const std::size_t chunk = step == 1 ? std::max<std::size_t>(chunk_frames, 1) : 1;
  auto builder = core::FrameChunkBuilder::with_capacity(n_atoms, chunk);
  builder.include_box = include_box;
  builder.include_time = include_time;
  std::size_t at = begin;  // index of the next frame the reader delivers
  while (at < end) {
    const std::size_t ask = std::min(chunk, end - at);
    auto got = reader.read_chunk(ask, builder);
    if (!got) return core::traj_fail(got.error());
    if (*got == 0) break;
    auto c = builder.finish();
    if (!c) return core::traj_fail(c.error());
    for (std::size_t i = 0; i < *got; ++i) {
      stored.push_back(engine_chunk_frame(*c, i));
      sources.push_back(at + i);
    }
    builder.recycle(std::move(*c));
    at += *got;
    if (*got < ask) break;
    if (step > 1 && at < end) {
      const std::size_t gap = std::min(step - 1, end - at);
      auto s = reader.skip_frames(gap);
      if (!s) return core::traj_fail(s.error());
      at += *s;
      if (*s < gap) break;
    }
  }
  std::vector<std::size_t> order(stored.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  return CollectedFrames(std::move(stored), std::move(order), std::move(sources), n_atoms);
}

}  // namespace sylo::engine
