/*
 * Presents a list of borrowed readers as a single frame source. Each read goes through current(),
 * which puts a member at its first frame when it is reached, and next_member() moves on once that
 * member runs out. The position (at_, started_) is shared by chunk reads, skips and record reads,
 * so these can be mixed and each continues where the last one stopped.
 */
#include "io/chain.hpp"

#include <algorithm>

#include "sylo/engine/sources.hpp"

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
    // One member without a hint leaves the whole sum unknown; an empty chain gives 0.
    if (!h) return std::nullopt;
    total += *h;
  }
  return total;
}

core::TrajResult<TrajectoryReader*> ChainedSource::current() {
  // Past the last member this stays null on every call until rewind().
  if (at_ >= members_.size()) return nullptr;
  if (!started_) {
    if (auto r = members_[at_]->to_first_frame(); !r) return core::traj_fail(r.error());
    // Set only after the move succeeded, so a failed one is tried again by the next call.
    started_ = true;
  }
  return members_[at_];
}

template <class Read>
core::TrajResult<std::size_t> ChainedSource::fill(std::size_t max_frames,
                                                  core::FrameChunkBuilder& builder, Read&& read) {
  // A request for 0 frames reads 1, so a result of 0 can only mean the end of the chain.
  max_frames = std::max<std::size_t>(max_frames, 1);
  std::size_t have = 0;
  std::optional<core::FrameChunkBuilder> scratch;
  while (have < max_frames) {
    auto m = current();
    if (!m) return core::traj_fail(m.error());
    if (!*m) break;
    const std::size_t ask = max_frames - have;
    core::FrameChunkBuilder* into = &builder;
    if (have > 0) {
      // The builder holds frames of the members before: this member's go to
      // a scratch chunk and are appended.
      if (!scratch) {
        scratch = core::FrameChunkBuilder::with_capacity(0, 0);
        scratch->include_box = builder.include_box;
        scratch->include_time = builder.include_time;
        scratch->include_velocities = builder.include_velocities;
        scratch->include_forces = builder.include_forces;
        scratch->include_lambda = builder.include_lambda;
      }
      into = &*scratch;
    }
    auto got = read(**m, ask, *into);
    if (!got) return core::traj_fail(got.error());
    // With 10 frames asked and 4 got, the next member is asked for 6. A member that ends exactly
    // on the request stays current; the next call gets 0 from it and moves on.
    if (*got < ask) next_member();  // it has ended
    if (*got == 0) continue;
    if (into != &builder) {
      auto chunk = into->finish();
      if (!chunk) return core::traj_fail(chunk.error());
      if (auto r = engine::engine_append_frames(builder, *chunk); !r)
        return core::traj_fail(r.error());
      // Its frames are in the builder by now, so the chunk can go back to scratch for the next
      // member.
      into->recycle(std::move(*chunk));
    }
    have += *got;
  }
  return have;
}

core::TrajResult<std::size_t> ChainedSource::read_chunk(std::size_t max_frames,
                                                        core::FrameChunkBuilder& builder) {
  return fill(max_frames, builder, [](TrajectoryReader& m, std::size_t n,
                                      core::FrameChunkBuilder& b) { return m.read_chunk(n, b); });
}

core::TrajResult<std::size_t> ChainedSource::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    core::FrameChunkBuilder& builder) {
  return fill(max_frames, builder,
              [&](TrajectoryReader& m, std::size_t n, core::FrameChunkBuilder& b) {
                return m.read_chunk_selected(n, atom_indices, b);
              });
}

core::TrajResult<std::size_t> ChainedSource::skip_frames(std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto m = current();
    if (!m) return core::traj_fail(m.error());
    if (!*m) break;
    auto got = (*m)->skip_frames(n - done);
    if (!got) return got;
    // Compared before done grows, since n - done is still the amount asked for here.
    if (*got < n - done) next_member();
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
    // An error or a frame goes to the caller; only an empty record moves on to the next member.
    if (!rec || *rec) return rec;
    next_member();
  }
}

core::TrajResult<void> ChainedSource::rewind() {
  // No reader is touched here: current() returns each one to its first frame when reached, so a
  // failure to do so shows up at that later read.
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
