#pragma once
// Salt bridges: distances between the charge-weighted centres of every pair
// of charged groups of a selection, frame by frame, with per-pair minima,
// contact counts and an optional truncation to pairs that came close.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/options.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::engine {

enum class PairClass : std::uint8_t { PlusPlus = 0, MinMin = 1, PlusMin = 2 };

// The groups of the selection that carry a charge (|sum of q| above 1e-5),
// in group order: the plan's groups, which its pairs index. Fails as
// build_groups does, or on a charge list of another length than the system.
core::TrajResult<Groups> salt_bridge_groups(const core::Selection& selection, GroupBy group_by,
                                            const core::System& sys,
                                            std::span<const double> charges);

class SaltBridgePlan : public PlanDefaults {
 public:
  std::optional<double> truncate;
  std::optional<double> contact_cutoff;
  core::Selection selection;
  std::vector<double> charges;
  std::vector<std::vector<std::size_t>> charged_groups;
  std::vector<std::string> group_labels;
  std::vector<double> group_charge;
  std::vector<std::int8_t> group_sign;
  std::vector<std::array<std::uint32_t, 2>> pair_group_index;
  std::vector<std::string> pair_labels;
  std::vector<std::uint8_t> pair_class;
  std::vector<float> times;
  std::vector<float> pair_distances_all;
  std::vector<float> min_distance;
  std::vector<std::uint64_t> contact_count;
  double length_scale = 1.0;
  std::uint64_t frames_seen = 0;
  GroupBy group_by = GroupBy::Atom;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // Names the water residues the run could not cut into waters.
  std::optional<std::string> run_warning() const { return whole_.warning("saltbr"); }

 private:
  std::vector<std::array<double, 3>> centres_;
  WholeGroups whole_;
  std::size_t system_atoms_ = 0;
};

static_assert(AnalysisPlan<SaltBridgePlan>);

}  // namespace sylo::engine
