#pragma once
// Ion-pair correlation: per frame every cation and anion group gets its
// nearest counter-ion within a cutoff and a hash of its counter-ion
// cluster; per lag, the fraction of ions whose partner and whose cluster
// are unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/box.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/correlators/lag.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::engine {

inline constexpr std::uint64_t kClusterHashSeed = 0x14650fb0739d0383ull;
inline constexpr std::uint64_t kClusterHashPrime = 0x100000001b3ull;

// n XOR the hash of the member list (seeded, XOR then multiply per member).
std::uint64_t cluster_signature(std::span<const std::uint32_t> members);

class IonPairCorrelationPlan : public PlanDefaults {
 public:
  GroupSpec spec;
  double rclust_cat = 0.0, rclust_ani = 0.0;
  std::uint64_t cation_type = 0, anion_type = 1;
  std::uint64_t max_cluster = 10;
  double length_scale = 1.0;
  LagOptions lag;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  bool needs_box() const { return true; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // Names the water residues the run could not cut into waters.
  std::optional<std::string> run_warning() const { return whole_.warning("ion pair correlation"); }

 private:
  void scan(std::span<const std::size_t> ions, std::span<const std::size_t> counter, double cutoff,
            const core::MinimumImage& image);
  void visit(std::size_t c, const float* x, const float* y);

  std::optional<Groups> groups_;
  std::vector<double> masses_, inv_masses_;
  std::vector<std::size_t> cations_, anions_;
  std::vector<Vec3d> centres_;
  WholeGroups whole_;
  std::vector<std::int32_t> partner_;
  std::vector<std::uint64_t> signature_;
  std::vector<float> sample_;
  std::vector<std::uint32_t> members_;
  LagCorrelator corr_;
  std::optional<double> spacing_, previous_;
  std::uint64_t seen_ = 0, processed_ = 0;
  std::size_t system_atoms_ = 0;
};

static_assert(AnalysisPlan<IonPairCorrelationPlan>);

}  // namespace sylo::engine
