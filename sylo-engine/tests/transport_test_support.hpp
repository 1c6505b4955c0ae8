/*
 * Runs a plan over trajectories held in memory. run_plan wraps the caller's frames in a fresh
 * TimedSource, sets the executor's chunk size and hands both to the engine loop, which pulls
 * frames through read_chunk. The source reads forward once, so a second run needs a new source,
 * while the plan is taken by reference and stays open to inspection afterwards.
 */
#pragma once
// In-memory trajectories with optional times and a frame-count hint, for
// the transport and correlation plan tests.

#include <optional>
#include <vector>

#include "sylo/core/selection.hpp"
#include "sylo/core/source.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/executor.hpp"

namespace transporttest {

using sylo::core::Float4;
using sylo::core::FrameBox;

struct TFrame {
  std::vector<Float4> coords;
  FrameBox box;
  std::optional<float> time;
};

class TimedSource final : public sylo::core::FrameSource {
 public:
  TimedSource(std::vector<TFrame> frames, std::size_t atoms, bool hint = true)
      : frames_(std::move(frames)), atoms_(atoms), hint_(hint) {}
  std::size_t n_atoms() const override { return atoms_; }
  // With hint off the length is unknown to the caller. With it on, the value is the whole
  // trajectory, not what is left after earlier reads.
  std::optional<std::size_t> n_frames_hint() const override {
    return hint_ ? std::optional<std::size_t>(frames_.size()) : std::nullopt;
  }
  sylo::core::TrajResult<std::size_t> read_chunk(std::size_t max,
                                                 sylo::core::FrameChunkBuilder& b) override {
    // A request for 0 frames is raised to 1, so a return of 0 can only mean the frames have run
    // out.
    const std::size_t k = std::max<std::size_t>(max, 1);
    b.reset(atoms_, k);
    std::size_t n = 0;
    while (n < k && pos_ < frames_.size()) {
      auto recs = b.begin_frame(frames_[pos_].box, frames_[pos_].time);
      // Each frame needs at least atoms_ coordinates, since the copy does not check the vector's
      // length. Extra ones are ignored.
      for (std::size_t a = 0; a < atoms_; ++a) recs[a] = frames_[pos_].coords[a];
      ++pos_;
      ++n;
    }
    return n;
  }

 private:
  std::vector<TFrame> frames_;
  std::size_t atoms_;
  bool hint_;
  std::size_t pos_ = 0;
};

inline sylo::core::Selection sel(std::vector<std::uint32_t> idx) {
  return sylo::core::selection_from_indices("t", std::move(idx));
}

// n atoms, residue ids and masses as given (unit masses, one residue each
// when left empty).
inline sylo::core::System make_system(std::size_t n, std::vector<std::int32_t> resid = {},
                                      std::vector<float> mass = {}) {
  sylo::core::System s;
  s.atoms.name.assign(n, 0);
  s.atoms.resname.assign(n, 0);
  s.atoms.chain.assign(n, 0);
  s.atoms.element.assign(n, 0);
  // Residue ids default to 1..n. A non-empty resid or mass is used as is, so it should hold n
  // entries.
  if (resid.empty())
    for (std::size_t i = 0; i < n; ++i) resid.push_back(static_cast<std::int32_t>(i + 1));
  s.atoms.resid = std::move(resid);
  s.atoms.mass = mass.empty() ? std::vector<float>(n, 1.0f) : std::move(mass);
  return s;
}

template <class P>
sylo::core::TrajResult<sylo::engine::PlanOutput> run_plan(P& plan, const sylo::core::System& sys,
                                                          std::vector<TFrame> frames,
                                                          std::size_t chunk = 3, bool hint = true) {
  sylo::engine::Executor exec =
      sylo::engine::engine_executor_with_chunk_frames(sylo::engine::Executor(sys), chunk);
  TimedSource src(std::move(frames), sys.n_atoms(), hint);
  return sylo::engine::engine_plan_loop(exec, plan, src);
}

}  // namespace transporttest
