/*
 * Moves each ion residue onto a randomly drawn solvent residue and shifts that solvent by the
 * opposite vector, so the two trade places. init sorts the residues into ions, surroundings and
 * solvents and picks one anchor atom for each ion and solvent; all distances are measured between
 * single atoms. For every frame, process_chunk lists the solvents far enough from the
 * surroundings, then draws one for each ion while keeping the ions apart. The random state runs on
 * from frame to frame and across chunks, so results depend on the order in which frames arrive.
 */
#include "sylo/engine/plans/geometry/ions.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

using core::TrajError;
using core::TrajResult;
using core::Vec3d;

// Multiplier of the linear congruential generator in process_chunk; its 64-bit state wraps around
// on overflow by design.
constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ull;

// Plain, or through the cell's nearest image.
double ion_distance(const Vec3d& a, const Vec3d& b, const core::MinimumImage* image) noexcept {
  const Vec3d d = sub3(a, b);
  return norm3(image ? image->apply(d) : d);
}

TrajError placement_failed() {
  return TrajError::mismatch("randomize_ions: failed to place ion within max_attempts");
}

}  // namespace

RandomizeIonsPlan randomize_ions_plan_new(core::Selection selection,
                                          std::optional<std::uint64_t> seed) {
  RandomizeIonsPlan p;
  p.selection = std::move(selection);
  p.seed = seed.value_or(0);
  p.rng_state = p.seed;
  return p;
}

RandomizeIonsPlan randomize_ions_plan_configure(RandomizeIonsPlan plan,
                                                std::optional<core::Selection> around, double by,
                                                double overlap, bool noimage) {
  plan.around = std::move(around);
  plan.by = by > 0.0 ? by : 0.0;  // NaN fails the test: 0
  plan.overlap = overlap > 0.0 ? overlap : 0.0;
  plan.noimage = noimage;
  return plan;
}

RandomizeIonsPlan randomize_ions_plan_set_max_attempts(RandomizeIonsPlan plan, std::uint64_t n) {
  // At least one draw is allowed, so 0 acts as 1.
  plan.max_attempts = std::max<std::uint64_t>(n, 1);
  return plan;
}

TrajResult<void> RandomizeIonsPlan::init(const core::System& sys, Device) {
  out.clear();
  // Restarting from the seed makes a second run over the same frames repeat the same draws.
  rng_state = seed;
  const std::size_t n = sys.n_atoms();
  if (auto r = check_group_bounds(selection.view(), n); !r) return r;
  if (around)
    if (auto r = check_group_bounds(around->view(), n); !r) return r;

  mask.assign(n, 0);
  for (const std::uint32_t i : selection.view()) mask[i] = 1;
  // Atoms beyond the resid list count as residue 0.
  const auto resid_of = [&](std::uint32_t i) {
    return i < sys.atoms.resid.size() ? sys.atoms.resid[i] : 0;
  };
  // Grouping goes by number alone, so atoms that share a resid form one residue even when they are
  // far apart in the file. Atoms are visited in ascending order, which leaves each list sorted.
  std::map<std::int32_t, std::vector<std::uint32_t>> by_resid;
  for (std::uint32_t i = 0; i < n; ++i) by_resid[resid_of(i)].push_back(i);

  // Ion residues in ascending resid order, anchored at their first selected atom.
  std::map<std::int32_t, std::uint32_t> ion_anchor;
  for (const std::uint32_t i : selection.view()) {
    auto [it, fresh] = ion_anchor.try_emplace(resid_of(i), i);
    if (!fresh) it->second = std::min(it->second, i);
  }
  ions.clear();
  // The whole residue is taken, so atoms outside the selection move along with a selected one.
  for (const auto& [resid, anchor] : ion_anchor) ions.push_back({by_resid[resid], anchor});

  around_atoms.clear();
  std::set<std::int32_t> around_resids;
  if (around)
    for (const std::uint32_t i : around->view()) {
      // An ion never counts as its own surroundings, even if both selections name it.
      if (mask[i]) continue;
      around_atoms.push_back(i);
      around_resids.insert(resid_of(i));
    }

  // Every other residue is solvent, anchored at its lowest atom.
  solvents.clear();
  for (const auto& [resid, atoms] : by_resid) {
    // A residue with just one atom in either selection is kept out of the solvents as a whole.
    if (ion_anchor.contains(resid) || around_resids.contains(resid)) continue;
    solvents.push_back({atoms, atoms.front()});
  }
  return {};
}

TrajResult<void> RandomizeIonsPlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  const std::size_t n = chunk.n_atoms;
  if (chunk.n_frames == 0) return {};
  if (!ions.empty() && n != mask.size())
    return core::traj_fail(TrajError::mismatch("randomize_ions expects full-atom chunks"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto rows = chunk.frame_coords(f);
    if (ions.empty()) {
      // With no ions there is nothing to swap, and the coordinates pass through without a box
      // being needed.
      for (const core::Float4& r : rows) out.insert(out.end(), {r.x, r.y, r.z});
      continue;
    }
    // The swaps work on a copy in double precision, and later ions of the frame see the moves made
    // by earlier ones.
    pos_.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      pos_[3 * i] = rows[i].x;
      pos_[3 * i + 1] = rows[i].y;
      pos_[3 * i + 2] = rows[i].z;
    }
    const auto at = [&](std::uint32_t i) {
      return Vec3d{pos_[3 * i], pos_[3 * i + 1], pos_[3 * i + 2]};
    };

    std::optional<core::MinimumImage> image;
    if (!noimage) {
      const core::FrameBox box = chunk.frame_box(f);
      // Imaging asks for a cell: no box, or an edge of zero, is refused.
      if (auto cm = core::box_cell_matrices(box); !cm)
        return core::traj_fail(std::move(cm.error()));
      auto im = core::MinimumImage::of(box);
      if (!im) return core::traj_fail(std::move(im.error()));
      image = *im;
    }
    const core::MinimumImage* cp = image ? &*image : nullptr;
    if (solvents.empty())
      return core::traj_fail(TrajError::mismatch("randomize_ions requires solvent residues"));

    candidates_.clear();
    // Without a positive distance or any surrounding atoms, all solvents are candidates.
    const bool filter = by > 0.0 && !around_atoms.empty();
    for (std::size_t s = 0; s < solvents.size(); ++s) {
      if (filter) {
        const Vec3d a = at(solvents[s].anchor);
        double nearest = INFINITY;
        for (const std::uint32_t k : around_atoms)
          nearest = std::min(nearest, ion_distance(a, at(k), cp));
        // The negated test also rejects a NaN distance.
        if (!(nearest >= by)) continue;
      }
      candidates_.push_back(s);
    }
    if (candidates_.empty())
      return core::traj_fail(
          TrajError::mismatch("randomize_ions: no solvent residues satisfy around/by constraints"));

    placed_.clear();
    for (const Residue& ion : ions) {
      const std::size_t v = candidates_.size();
      if (v == 0) return core::traj_fail(placement_failed());
      std::size_t slot = 0;
      Vec3d s_pos{};
      // The count starts afresh for each ion, and with max_attempts = 1 the first rejected draw
      // ends the run with an error.
      for (std::uint64_t rejected = 0;;) {
        rng_state = rng_state * kLcgMultiplier + 1;
        // The top 53 bits fill a double exactly, giving a value from 0 up to but not including 1.
        // With 5 candidates, 0.5 gives 2.5 and so slot 2; the min keeps the slot in range should
        // the product round up to v.
        const double u = static_cast<double>(rng_state >> 11) * 0x1.0p-53;
        slot = std::min(v - 1, static_cast<std::size_t>(u * static_cast<double>(v)));
        s_pos = at(solvents[candidates_[slot]].anchor);
        bool clear = true;
        if (overlap > 0.0)
          for (const Vec3d& p : placed_)
            if (!(ion_distance(s_pos, p, cp) >= overlap)) {
              clear = false;
              break;
            }
        if (clear) break;
        if (++rejected >= max_attempts) return core::traj_fail(placement_failed());
      }
      // The plain difference is used, not the nearest image, so the ion's anchor lands exactly on
      // the solvent's. With anchors at x = 1 and x = 4, the ion's atoms move by +3 and the
      // solvent's by -3. It is taken before either residue moves.
      const Vec3d d = sub3(s_pos, at(ion.anchor));
      for (const std::uint32_t a : ion.atoms)
        for (int k = 0; k < 3; ++k) pos_[3 * a + k] += d[k];
      for (const std::uint32_t a : solvents[candidates_[slot]].atoms)
        for (int k = 0; k < 3; ++k) pos_[3 * a + k] -= d[k];
      // Filling the gap with the last candidate removes the slot without shifting the rest, and no
      // solvent is used twice in a frame.
      candidates_[slot] = candidates_.back();
      candidates_.pop_back();
      placed_.push_back(s_pos);
    }
    for (const double c : pos_) out.push_back(static_cast<float>(c));
  }
  return {};
}

TrajResult<PlanOutput> RandomizeIonsPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(out, {})});
}

}  // namespace sylo::engine
