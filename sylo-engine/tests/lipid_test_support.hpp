/*
 * Turns plain coordinates into in-memory frames and drives a plan over them through the engine's
 * own plan loop, giving back the plan's output or its error as text.
 */
#pragma once
// Frames and runs for the membrane plan tests.
#include <array>
#include <vector>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"

namespace liptest {

using pairtest::Frame;

inline sylo::core::Selection sel(std::vector<std::uint32_t> idx) {
  return sylo::core::selection_from_indices("t", std::move(idx));
}

inline Frame frame(std::vector<std::array<float, 3>> pts,
                   sylo::core::FrameBox box = sylo::core::FrameBox::orthorhombic(10, 10, 10)) {
  Frame f;
  f.box = box;
  for (auto& p : pts) f.coords.push_back(sylo::core::Float4{p[0], p[1], p[2], 1.0f});
  return f;
}

// The plan's loop over in-memory frames, `chunk` frames per read.
template <class P>
sylo::core::TrajResult<sylo::engine::PlanOutput> run(P& plan, const sylo::core::System& sys,
                                                     std::vector<Frame> frames,
                                                     std::uint64_t chunk = 2) {
  sylo::engine::Executor exec =
      sylo::engine::engine_executor_with_chunk_frames(sylo::engine::Executor(sys), chunk);
  // The atom count comes from the system and not from the frames, so each frame should hold
  // sys.n_atoms() points.
  pairtest::MemSource src(std::move(frames), sys.n_atoms());
  return sylo::engine::engine_plan_loop(exec, plan, src);
}

template <class P>
std::string run_error(P& plan, const sylo::core::System& sys, std::vector<Frame> frames) {
  auto r = run(plan, sys, std::move(frames));
  // A run that succeeds yields "no error", so a test expecting a message fails on a readable
  // comparison.
  return r ? std::string("no error") : r.error().to_string();
}

}  // namespace liptest
