#pragma once
// Pair-distance histogram over a cell list: every pair of two point lists
// whose distance (the pair plans' 32-bit arithmetic) lies below r_max is
// binned exactly as a plain double loop would bin it; the cell list only
// spares the pairs that are farther apart.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sylo/core/cell_list.hpp"
#include "sylo/core/records.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"

namespace sylo::engine::detail {

inline constexpr std::uint32_t kNoKey = UINT32_MAX;
// Entries past the bins that collect pairs not counted.
inline constexpr std::uint64_t kHistSpill = 4;

struct PairHistRequest {
  std::span<const core::Float4> frame;
  std::span<const std::uint32_t> a_pos, b_pos;  // positions into frame
  // Skip keys: a pair whose keys are equal is not counted (empty: none).
  std::span<const std::uint32_t> a_key, b_key;
  bool symmetric = false;  // both sides are one list: unordered pairs
  bool unique = false;     // ordered sides: only b positions above the a position
  const PbcLengths* pbc = nullptr;
  bool planar = false;
  float r_max = 0.0f;
  std::uint64_t bins = 0;
};

// Lane width of the pair kernel: the widest the processor has (Auto), or
// four lanes (Sse) whatever it has; Avx2 falls back to four lanes without
// AVX2. Both widths give the same counts; tests pin each.
enum class PairIsa { Auto, Sse, Avx2 };
void set_pair_isa(PairIsa isa);
// Whether the pair kernel runs eight lanes wide.
bool pair_kernel_avx2();

class PairHistogrammer {
 public:
  // Adds the pairs of one frame to `hist`: ordered pairs, or for symmetric
  // requests each unordered pair once. It holds bins + kHistSpill entries;
  // the last ones collect what falls outside.
  void add(const PairHistRequest& req, std::vector<std::uint64_t>& hist);

 private:
  core::CellList cells_;
  std::vector<std::uint32_t> sorted_key_;
  std::vector<std::uint64_t> sub_;  // four sub-histograms, hist.size() apart
};

}  // namespace sylo::engine::detail
