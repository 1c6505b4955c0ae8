/*
 * Measures, for each frame, what fraction of a reference set of contacts is present. The reference
 * pairs come from the topology coordinates during init, or else from the first frame that
 * process_chunk receives. Later chunks reuse that pair list, so chunks must arrive in trajectory
 * order for the first frame to be the reference. finalize moves the collected fractions out.
 */
#include "sylo/engine/plans/geometry/contacts.hpp"

#include <cmath>
#include <utility>

namespace sylo::engine {

namespace {

double pair_r(const core::Float4& p, const core::Float4& q, const core::Vec3d* l) {
  core::Vec3d d = f32_diff(p, q);
  if (l) wrap_orthorhombic(d, *l);
  return norm3(d);
}

}  // namespace

// Rebuilds the pair list from one set of coordinates, which callers must have bounds-checked for
// both selections. A null lengths pointer means plain distances without wrapping.
void native_contacts_build_pairs(NativeContactsPlan& plan, std::span<const core::Float4> coords,
                                 const core::Vec3d* lengths) {
  plan.pairs.clear();
  const auto a = plan.sel_a.view(), b = plan.sel_b.view();
  auto keep = [&](std::uint32_t i, std::uint32_t j) {
    if (plan.in_contact(pair_r(coords[i], coords[j], lengths))) plan.pairs.push_back({i, j});
  };
  if (!a.empty() && !b.empty()) {
    // Equal selections visit j < k only, so atoms {1, 2, 3} give (1,2), (1,3) and (2,3), with no
    // mirrored pairs. Different selections may share atoms, hence the i != j test that keeps an
    // atom from pairing with itself.
    if (plan.same_selection) {
      for (std::size_t j = 0; j < a.size(); ++j)
        for (std::size_t k = j + 1; k < a.size(); ++k) keep(a[j], a[k]);
    } else {
      for (const std::uint32_t i : a)
        for (const std::uint32_t j : b)
          if (i != j) keep(i, j);
    }
  }
  // Set even when no pair qualified, so an empty reference is not rebuilt from a later frame.
  plan.pairs_built = true;
}

core::TrajResult<void> NativeContactsPlan::init(const core::System& sys, Device) {
  values.clear();
  pairs.clear();
  pairs_built = false;
  same_selection = sel_a.indices == sel_b.indices;
  if (auto r = check_pair_bounds(sel_a, sel_b, sys.n_atoms()); !r) return r;
  if (reference_mode != ReferenceMode::Topology) return {};
  // Topology pairs are measured with null lengths, so a mode that wraps distances in the frames is
  // refused here.
  if (pbc == PbcMode::Orthorhombic)
    return core::traj_fail(
        core::TrajError::mismatch("native_contacts with topology reference does not support PBC"));
  if (!sys.positions0)
    return core::traj_fail(core::TrajError::mismatch("no topology reference coords"));
  // The reference coordinates have their own length, which the check against the system's atom
  // count does not cover.
  if (auto r = check_pair_bounds(sel_a, sel_b, sys.positions0->size()); !r) return r;
  native_contacts_build_pairs(*this, *sys.positions0, nullptr);
  return {};
}

core::TrajResult<void> NativeContactsPlan::process_chunk(const core::FrameChunk& chunk,
                                                         const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (auto r = check_pair_bounds(sel_a, sel_b, chunk.n_atoms); !r) return r;
  // Holds the lengths of the latest frame. The lambda returns a pointer to it, so every call
  // replaces what an earlier pointer showed.
  core::Vec3d store;
  auto lengths_of = [&](std::size_t f) -> core::TrajResult<const core::Vec3d*> {
    if (pbc != PbcMode::Orthorhombic) return nullptr;
    auto l = frame_box_lengths(chunk, f);
    if (!l) return core::traj_fail(std::move(l.error()));
    store = *l;
    return &store;
  };
  // The reference frame is also scored in the loop below. It is tested against its own contacts,
  // so it yields 1 if any pair was found.
  if (!pairs_built) {
    auto l = lengths_of(0);
    if (!l) return core::traj_fail(std::move(l.error()));
    native_contacts_build_pairs(*this, chunk.frame_coords(0), *l);
  }
  // With no reference contacts the fraction would be 0 / 0, so these frames are recorded as 0 and
  // the output keeps one value per frame.
  if (pairs.empty()) {
    values.insert(values.end(), chunk.n_frames, 0.0f);
    return {};
  }
  const double n = static_cast<double>(pairs.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto l = lengths_of(f);
    if (!l) return core::traj_fail(std::move(l.error()));
    const auto rows = chunk.frame_coords(f);
    std::size_t in = 0;
    // The same distance and contact test as for the reference is applied to the stored pairs only,
    // so new contacts do not count. Three of four pairs still in contact give 0.75.
    for (const auto& [i, j] : pairs) in += in_contact(pair_r(rows[i], rows[j], *l));
    values.push_back(static_cast<float>(static_cast<double>(in) / n));
  }
  return {};
}

core::TrajResult<PlanOutput> NativeContactsPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(values, {})});
}

}  // namespace sylo::engine
