#pragma once
// Running one plan over in-memory frames, for the profile, solvent, grid
// and scattering plan tests.

#include <cstdint>
#include <utility>
#include <vector>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"
#include "test_systems.hpp"

namespace plantest {

using pairtest::Float4;
using pairtest::Frame;

inline sylo::core::Selection sel(std::vector<std::uint32_t> idx) {
  return sylo::core::selection_from_indices("test", std::move(idx));
}

// The executor loop over `frames`, `chunk` frames per read.
template <class P>
sylo::core::TrajResult<sylo::engine::PlanOutput> run(P& plan, const sylo::core::System& sys,
                                                     std::vector<Frame> frames,
                                                     std::uint64_t chunk = 2) {
  sylo::engine::Executor exec =
      sylo::engine::engine_executor_with_chunk_frames(sylo::engine::Executor(sys), chunk);
  pairtest::MemSource src(std::move(frames), sys.n_atoms());
  return sylo::engine::engine_plan_loop(exec, plan, src);
}

}  // namespace plantest
