#pragma once
// Polymer chain analyses. A selection (one atom per monomer) is grouped
// into chains by chain id and ordered by residue id; bonds and angles are
// consecutive pairs and triples of each chain, not the System's bond list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct ChainLayout {
  std::vector<std::vector<std::size_t>> chains;  // ascending chain id; residue id, then atom index
  std::vector<std::uint32_t> bonds;              // two atoms per bond
  std::vector<std::uint32_t> angles;             // three atoms per angle
};

// Fails (mismatch) on an empty selection, an index beyond the System, or
// no chain.
core::TrajResult<ChainLayout> build_chain_layout(const core::System& sys,
                                                 const core::Selection& sel);

// Distinct chain ids among the selected atoms (indices beyond the System
// are skipped).
std::size_t count_selected_chains(const core::System& sys, const core::Selection& sel);

// Base of the per-chain measures: selected reads, Matrix (frames, chains).
class ChainMeasurePlan : public PlanDefaults {
 public:
  core::Selection selection;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<PlanOutput> finalize();

 protected:
  std::vector<float> values_;
  std::optional<ChainLayout> layout_;
  std::size_t n_chains_ = 0;
  bool use_selected_io_ = true;
};

class EndToEndPlan : public ChainMeasurePlan {
 public:
  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    return std::span<const std::uint32_t>(end_atoms_);
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);

 private:
  std::vector<std::uint32_t> end_atoms_;  // first and last atom of every chain
};

enum class ChainMeasure : std::uint8_t { ContourLength, Rg };

// Contour length or radius of gyration of every chain.
class ChainSumPlan : public ChainMeasurePlan {
 public:
  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const { return selection.view(); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);

 protected:
  explicit ChainSumPlan(ChainMeasure m) : measure_(m) {}

 private:
  core::TrajResult<void> measure(const core::FrameChunk& chunk, bool selected);
  ChainMeasure measure_;
  std::vector<std::vector<std::size_t>> chain_positions_;
};

class ContourLengthPlan : public ChainSumPlan {
 public:
  ContourLengthPlan() : ChainSumPlan(ChainMeasure::ContourLength) {}
};

class ChainRgPlan : public ChainSumPlan {
 public:
  ChainRgPlan() : ChainSumPlan(ChainMeasure::Rg) {}
};

// `bins` 32-bit centres (i + 0.5) * upper / bins.
std::vector<float> histogram_bin_centers(float upper, std::size_t bins);

// Histograms of chain bond lengths or bond angles over a whole run.
class BondHistogramPlan : public PlanDefaults {
 public:
  core::Selection selection;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const { return selection.view(); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

  std::size_t bins() const { return counts_.size(); }
  float upper() const { return upper_; }

 protected:
  BondHistogramPlan(core::Selection sel, std::uint64_t bins, float upper, std::size_t arity,
                    bool degrees);

 private:
  void bin(float x);
  std::vector<std::uint64_t> counts_;
  std::vector<float> centers_;
  std::vector<std::uint32_t> positions_;  // per bond/angle, positions in the selection
  std::vector<std::uint32_t> atoms_;      // the same as atom indices
  float upper_;
  std::size_t arity_;  // 2: lengths, 3: angles
  bool degrees_;
  bool use_selected_io_ = true;
};

class BondLengthDistributionPlan : public BondHistogramPlan {
 public:
  BondLengthDistributionPlan(core::Selection sel, std::uint64_t bins, float r_max)
      : BondHistogramPlan(std::move(sel), bins, r_max, 2, false) {}
};

class BondAngleDistributionPlan : public BondHistogramPlan {
 public:
  BondAngleDistributionPlan(core::Selection sel, std::uint64_t bins, bool degrees);
};

BondLengthDistributionPlan bond_length_distribution_plan_new(core::Selection sel,
                                                             std::uint64_t bins, float r_max);
BondAngleDistributionPlan bond_angle_distribution_plan_new(core::Selection sel, std::uint64_t bins,
                                                           bool degrees);

// The common chain length, or the mismatch of the first chain that breaks it.
core::TrajResult<std::size_t> check_equal_chain_lengths(
    const std::vector<std::vector<std::size_t>>& chains);

// Bond-vector orientation correlation along equal chains, its exponential
// fit and the persistence length. Reads whole frames.
class PersistenceLengthPlan : public PlanDefaults {
 public:
  core::Selection selection;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> acf_sums_;
  std::optional<ChainLayout> layout_;
  std::vector<core::Float3> units_;
  double bond_length_sum_ = 0.0;
  std::uint64_t bond_count_ = 0;
  std::size_t n_chains_ = 0, chain_length_ = 0, n_frames_ = 0;
};

static_assert(AnalysisPlan<EndToEndPlan>);
static_assert(AnalysisPlan<ContourLengthPlan>);
static_assert(AnalysisPlan<ChainRgPlan>);
static_assert(AnalysisPlan<BondLengthDistributionPlan>);
static_assert(AnalysisPlan<BondAngleDistributionPlan>);
static_assert(AnalysisPlan<PersistenceLengthPlan>);

}  // namespace sylo::engine
