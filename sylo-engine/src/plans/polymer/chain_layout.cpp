// Chain layout and the per-chain measures: end-to-end distance, contour
// length and radius of gyration.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "sylo/engine/plans/geometry/common.hpp"
#include "sylo/engine/plans/polymer/polymer.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

// Splits a selection into ordered chains and computes one value per chain and frame: end-to-end
// distance, contour length or radius of gyration. build_chain_layout supplies the order, each init
// stores it together with the indices its chunks need, and the process methods append to values_
// frame by frame, chains in layout order. ChainMeasurePlan::finalize relies on that order to cut
// the flat list into rows. init must come before the chunks, which may hold either whole frames or
// just the selected atoms, each with its own index list.
core::TrajResult<ChainLayout> build_chain_layout(const core::System& sys,
                                                 const core::Selection& sel) {
  if (sel.empty()) return traj_fail(TrajError::mismatch("empty selection for polymer analysis"));
  // The layout reads the System's columns by atom index: check first.
  if (auto r = check_group_bounds(sel.view(), sys.n_atoms()); !r) return traj_fail(r.error());
  const auto chain_ids = sys.chain_ids();
  const auto resids = sys.resids();
  std::vector<std::uint32_t> atoms(sel.view().begin(), sel.view().end());
  std::sort(atoms.begin(), atoms.end());
  // The map iterates by ascending chain id, which fixes the order of the chains and so the column
  // order of the results.
  std::map<std::uint32_t, std::vector<std::size_t>> groups;
  for (std::uint32_t a : atoms) groups[chain_ids[a]].push_back(a);
  if (groups.empty()) return traj_fail(TrajError::mismatch("no chains in selection"));
  ChainLayout layout;
  for (auto& [id, chain] : groups) {
    // Orders a chain by residue number, then by atom index. Atoms 4, 5 and 6 with residues 2, 1
    // and 1 come out as 5, 6, 4.
    std::stable_sort(chain.begin(), chain.end(), [&](std::size_t x, std::size_t y) {
      return resids[x] != resids[y] ? resids[x] < resids[y] : x < y;
    });
    // Neighbours in the sorted chain count as bonded; no bond table is consulted. Four atoms a b c
    // d give the pairs ab, bc, cd, and a single atom gives none.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      layout.bonds.push_back(static_cast<std::uint32_t>(chain[i - 1]));
      layout.bonds.push_back(static_cast<std::uint32_t>(chain[i]));
    }
    // Overlapping triples with the vertex in the middle: a b c d gives abc and bcd. Starting at 2
    // keeps i - 2 from wrapping below zero.
    for (std::size_t i = 2; i < chain.size(); ++i)
      for (std::size_t k = i - 2; k <= i; ++k)
        layout.angles.push_back(static_cast<std::uint32_t>(chain[k]));
    // The move empties chain, so it has to follow the loops that read it.
    layout.chains.push_back(std::move(chain));
  }
  return layout;
}

// Counts distinct chain ids through a set. Atom indices past the end of the column are passed
// over, not reported as an error, and an empty selection gives 0.
std::size_t count_selected_chains(const core::System& sys, const core::Selection& sel) {
  const auto chain_ids = sys.chain_ids();
  std::set<std::uint32_t> ids;
  for (std::uint32_t a : sel.view())
    if (a < chain_ids.size()) ids.insert(chain_ids[a]);
  return ids.size();
}

core::TrajResult<PlanOutput> ChainMeasurePlan::finalize() {
  out::Matrix m;
  m.cols = n_chains_;
  // One row per frame: six values with two chains make three rows. The size must be read before
  // values_ is moved out, and the test for zero avoids a division by zero.
  m.rows = n_chains_ == 0 ? 0 : values_.size() / n_chains_;
  m.data = std::move(values_);
  values_.clear();
  return PlanOutput{std::move(m)};
}

core::TrajResult<void> EndToEndPlan::init(const core::System& sys, Device) {
  values_.clear();
  end_atoms_.clear();
  auto layout = build_chain_layout(sys, selection);
  if (!layout) return traj_fail(layout.error());
  n_chains_ = layout->chains.size();
  use_selected_io_ = true;
  for (const auto& c : layout->chains) {
    // Stored as first, last for each chain, so chain k owns entries 2k and 2k + 1. A chain of one
    // atom stores it twice and gets distance 0.
    end_atoms_.push_back(static_cast<std::uint32_t>(c.front()));
    end_atoms_.push_back(static_cast<std::uint32_t>(c.back()));
  }
  // The move comes after the loop over layout->chains. process_chunk tests layout_ to see whether
  // the plan was set up.
  layout_ = std::move(*layout);
  return {};
}

namespace {

float f32_distance(const core::Float4& p, const core::Float4& q) {
  const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

}  // namespace

core::TrajResult<void> EndToEndPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                            std::span<const std::uint32_t>,
                                                            const core::System&, Device) {
  // This path expects a chunk of the end atoms alone, in end_atoms_ order, not of the whole
  // selection. That is why the loop below reads 2k and 2k + 1 directly.
  if (chunk.n_atoms != end_atoms_.size())
    return traj_fail(
        TrajError::mismatch("end_to_end selected chunk does not match expected IO selection"));
  values_.reserve(values_.size() + chunk.n_frames * n_chains_);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto x = chunk.frame_coords(f);
    for (std::size_t k = 0; k < n_chains_; ++k)
      values_.push_back(f32_distance(x[2 * k], x[2 * k + 1]));
  }
  return {};
}

core::TrajResult<void> EndToEndPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  if (!layout_) return traj_fail(TrajError::mismatch("end_to_end plan not initialized"));
  // Whole frames are read through end_atoms_, so its indices are checked against the chunk before
  // any value is appended.
  if (auto r = check_group_bounds(end_atoms_, chunk.n_atoms); !r) return traj_fail(r.error());
  values_.reserve(values_.size() + chunk.n_frames * n_chains_);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto x = chunk.frame_coords(f);
    for (std::size_t k = 0; k < n_chains_; ++k)
      values_.push_back(f32_distance(x[end_atoms_[2 * k]], x[end_atoms_[2 * k + 1]]));
  }
  return {};
}

core::TrajResult<void> ChainSumPlan::init(const core::System& sys, Device) {
  use_selected_io_ = true;
  values_.clear();
  chain_positions_.clear();
  auto layout = build_chain_layout(sys, selection);
  if (!layout) return traj_fail(layout.error());
  n_chains_ = layout->chains.size();
  std::unordered_map<std::uint32_t, std::size_t> pos;
  const auto sel = selection.view();
  // Place of each atom in the selection, needed because the layout sorts atoms by chain and
  // residue while a selected chunk is indexed by selection place.
  for (std::size_t i = 0; i < sel.size(); ++i) pos.emplace(sel[i], i);
  const char* guard = measure_ == ChainMeasure::Rg
                          ? "polymer selection/index mapping mismatch for chain_rg"
                          : "polymer selection/index mapping mismatch for contour_length";
  for (const auto& chain : layout->chains) {
    std::vector<std::size_t> p;
    p.reserve(chain.size());
    for (std::size_t a : chain) {
      auto it = pos.find(static_cast<std::uint32_t>(a));
      if (it == pos.end()) return traj_fail(TrajError::mismatch(guard));
      p.push_back(it->second);
    }
    chain_positions_.push_back(std::move(p));
  }
  layout_ = std::move(*layout);
  return {};
}

// Shared by both process methods: the flag picks places in the selection or system atom indices,
// and the arithmetic is the same for both. All indices are checked first, so a refused chunk adds
// no partial row.
core::TrajResult<void> ChainSumPlan::measure(const core::FrameChunk& chunk, bool selected) {
  if (!layout_) return traj_fail(TrajError::mismatch("polymer plan not initialized"));
  const auto& chains = selected ? chain_positions_ : layout_->chains;
  for (const auto& c : chains)
    for (std::size_t a : c)
      if (a >= chunk.n_atoms)
        return traj_fail(TrajError::mismatch(
            selected ? "polymer selected chunk does not match expected IO selection"
                     : "polymer chunk does not match the system"));
  values_.reserve(values_.size() + chunk.n_frames * n_chains_);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto x = chunk.frame_coords(f);
    for (const auto& c : chains) {
      if (measure_ == ChainMeasure::ContourLength) {
        // The steps are summed in double so that long chains don't pile up float rounding. Three
        // steps of 1.5 give 4.5, and a single atom gives 0.
        double total = 0.0;
        for (std::size_t i = 1; i < c.size(); ++i) {
          const auto& p = x[c[i - 1]];
          const auto& q = x[c[i]];
          const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
          total += static_cast<double>(std::sqrt(dz * dz + (dy * dy + dx * dx)));
        }
        values_.push_back(static_cast<float>(total));
      } else {
        // n is at least 1, because a chain group comes into being only when an atom is added to
        // it. Each atom has equal weight here.
        const double n = static_cast<double>(c.size());
        double cx = 0.0, cy = 0.0, cz = 0.0;
        for (std::size_t a : c) {
          cx += x[a].x;
          cy += x[a].y;
          cz += x[a].z;
        }
        cx /= n;
        cy /= n;
        cz /= n;
        double s = 0.0;
        // A second pass is needed because the deviations depend on the finished centre. Two atoms
        // 2 apart give s = 2, s / n = 1 and a radius of 1.
        for (std::size_t a : c) {
          const double dx = x[a].x - cx, dy = x[a].y - cy, dz = x[a].z - cz;
          s += dx * dx + dy * dy + dz * dz;
        }
        // std::max returns its first argument when the comparison fails, so a NaN stays NaN and
        // isn't turned into 0.
        values_.push_back(static_cast<float>(std::sqrt(std::max(s / n, 0.0))));
      }
    }
  }
  return {};
}

core::TrajResult<void> ChainSumPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  return measure(chunk, false);
}

core::TrajResult<void> ChainSumPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                            std::span<const std::uint32_t>,
                                                            const core::System&, Device) {
  return measure(chunk, true);
}

}  // namespace sylo::engine
