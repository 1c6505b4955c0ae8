#pragma once
// Ion randomisation: each ion residue swaps places with a randomly drawn
// solvent residue, frame by frame, from a seeded generator.

#include <cstdint>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/frames_out.hpp"

namespace sylo::engine {

struct RandomizeIonsPlan : PlanDefaults {
  // Atoms sharing one resid value; the anchor's position stands for them.
  struct Residue {
    std::vector<std::uint32_t> atoms;
    std::uint32_t anchor = 0;
  };

  core::Selection selection;
  std::optional<core::Selection> around;
  double by = 0.0;
  double overlap = 0.0;
  std::uint64_t max_attempts = 1000;
  std::uint64_t seed = 0;
  std::uint64_t rng_state = 0;
  bool noimage = false;
  std::vector<std::uint8_t> mask;
  std::vector<Residue> ions, solvents;
  std::vector<std::uint32_t> around_atoms;
  std::vector<float> out;

  // Refuses ion or around indices beyond the System.
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<double> pos_;
  std::vector<std::size_t> candidates_;
  std::vector<core::Vec3d> placed_;
};

struct RandomizeIonsTrajectoryPlan
    : EditedTrajectoryPlan<RandomizeIonsPlan, &RandomizeIonsPlan::out> {};

RandomizeIonsPlan randomize_ions_plan_new(core::Selection selection,
                                          std::optional<std::uint64_t> seed);
// by and overlap are stored as max(value, 0); a NaN becomes 0.
RandomizeIonsPlan randomize_ions_plan_configure(RandomizeIonsPlan plan,
                                                std::optional<core::Selection> around, double by,
                                                double overlap, bool noimage);
RandomizeIonsPlan randomize_ions_plan_set_max_attempts(RandomizeIonsPlan plan, std::uint64_t n);

static_assert(AnalysisPlan<RandomizeIonsPlan>);
static_assert(AnalysisPlan<RandomizeIonsTrajectoryPlan>);

}  // namespace sylo::engine
