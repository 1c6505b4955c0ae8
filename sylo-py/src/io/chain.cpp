#include "io/chain.hpp"

namespace sylo::py {

ChainedSource::ChainedSource(std::vector<TrajectoryReader*> members)
    : members_(std::move(members)) {}

std::size_t ChainedSource::n_atoms() const {
  return members_.empty() ? 0 : members_.front()->n_atoms();
}

std::optional<std::size_t> ChainedSource::n_frames_hint() const {
  std::size_t total = 0;
  for (const TrajectoryReader* m : members_) {
    auto h = m->n_frames_hint();
    if (!h) return std::nullopt;
    total += *h;
  }
  return total;
}

core::TrajResult<TrajectoryReader*> ChainedSource::current() {
  if (at_ >= members_.size()) return nullptr;
  if (!started_) {
    if (auto r = members_[at_]->to_first_frame(); !r) return core::traj_fail(r.error());
    started_ = true;
  }
  return members_[at_];
}

template <class Read>
core::TrajResult<std::size_t> ChainedSource::read_on(Read&& read) {
  for (;;) {
    auto m = current();
    if (!m) return core::traj_fail(m.error());
    if (!*m) return std::size_t{0};
    auto got = read(**m);
    if (!got || *got > 0) return got;
    ++at_;
    started_ = false;
  }
}

core::TrajResult<std::size_t> ChainedSource::read_chunk(std::size_t max_frames,
                                                        core::FrameChunkBuilder& builder) {
  return read_on([&](TrajectoryReader& m) { return m.read_chunk(max_frames, builder); });
}

core::TrajResult<std::size_t> ChainedSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    core::FrameChunkBuilder& builder) {
  return read_on([&](TrajectoryReader& m) {
    return m.read_chunk_selected(max_frames, atom_indices, builder);
  });
}

core::TrajResult<std::size_t> ChainedSource::skip_frames(std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = read_on([&](TrajectoryReader& m) { return m.skip_frames(n - done); });
    if (!got) return got;
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

core::TrajResult<std::optional<core::FrameRecord>> ChainedSource::read_frame_record(
    const core::RecordInclude& include) {
  for (;;) {
    auto m = current();
    if (!m) return core::traj_fail(m.error());
    if (!*m) return std::optional<core::FrameRecord>{};
    auto rec = (*m)->read_frame_record(include);
    if (!rec || *rec) return rec;
    ++at_;
    started_ = false;
  }
}

core::TrajResult<void> ChainedSource::rewind() {
  at_ = 0;
  started_ = false;
  return {};
}

bool ChainedSource::can_rewind() const {
  for (const TrajectoryReader* m : members_)
    if (!m->can_rewind()) return false;
  return true;
}

}  // namespace sylo::py
