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

core::TrajResult<CollectedFrames> engine_collect_frames(core::FrameSource& reader,
                                                        std::span<const std::size_t> indices,
                                                        std::size_t chunk_frames, bool include_box,
                                                        bool include_time, bool read_to_skip) {
  const std::size_t n_atoms = reader.n_atoms();
  if (indices.empty()) return CollectedFrames({}, {}, {}, n_atoms);
  const std::size_t chunk = std::max<std::size_t>(chunk_frames, 1);

  // Distinct wanted frames in ascending order; each is read and stored once.
  std::vector<std::size_t> wanted(indices.begin(), indices.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  std::vector<CollectedFrame> stored;
  stored.reserve(std::min<std::size_t>(wanted.size(), 1024));
  auto builder = core::FrameChunkBuilder::with_capacity(n_atoms, chunk);
  builder.include_box = include_box;
  builder.include_time = include_time;

  std::size_t consumed = 0;
  std::size_t w = 0;
  bool ended = false;
  while (w < wanted.size() && !ended) {
    const std::size_t target = wanted[w];
    if (target > consumed) {
      const std::size_t gap = target - consumed;
      auto skipped =
          read_to_skip ? core::io_default_skip_frames(reader, gap) : reader.skip_frames(gap);
      if (!skipped) return core::traj_fail(skipped.error());
      consumed += *skipped;
      if (*skipped < gap) break;
    }
    // The run: consecutive wanted frames starting at `target`.
    std::size_t run_end = w + 1;
    while (run_end < wanted.size() && wanted[run_end] == wanted[run_end - 1] + 1) ++run_end;
    std::size_t left = run_end - w;
    while (left > 0) {
      const std::size_t ask = std::min(chunk, left);
      auto got = reader.read_chunk(ask, builder);
      if (!got) return core::traj_fail(got.error());
      if (*got == 0) {
        ended = true;
        break;
      }
      auto c = builder.finish();
      if (!c) return core::traj_fail(c.error());
      for (std::size_t i = 0; i < *got; ++i) stored.push_back(engine_chunk_frame(*c, i));
      builder.recycle(std::move(*c));
      consumed += *got;
      w += *got;
      left -= *got;
      if (*got < ask) {
        ended = true;
        break;
      }
    }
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

core::TrajResult<CollectedFrames> engine_read_frame_range(
    core::FrameSource& reader, std::size_t begin, std::size_t end, std::size_t step,
    std::size_t chunk_frames, bool include_box, bool include_time, bool read_to_skip) {
  const std::size_t n_atoms = reader.n_atoms();
  std::vector<CollectedFrame> stored;
  std::vector<std::size_t> sources;
  if (begin >= end || step == 0) return CollectedFrames({}, {}, {}, n_atoms);
  auto skip = [&](std::size_t n) {
    return read_to_skip ? core::io_default_skip_frames(reader, n) : reader.skip_frames(n);
  };
  if (begin > 0) {
    auto s = skip(begin);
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
      auto s = skip(gap);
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
