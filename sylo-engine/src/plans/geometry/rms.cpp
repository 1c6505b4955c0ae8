/*
 * Computes how much atoms move over a trajectory: fluctuations about their mean position, values
 * scaled from those, covariance tensors, and deviations from a reference per residue. The
 * fluctuation and tensor plans keep only running totals per atom, so memory does not grow with the
 * frames, and totals from separate runs can be merged through take_partial and absorb_partial.
 * RmsdPerResPlan instead compares every frame with a stored reference and keeps one value per
 * residue and frame. In each plan init sizes or clears the state and must come before any chunk.
 */
#include "sylo/engine/plans/geometry/rms.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "sylo/engine/plans/geometry/kernels.hpp"

namespace sylo::engine {

core::TrajResult<void> RmsfPlan::init(const core::System&, Device) {
  mean.assign(selection.size(), core::Vec3d{0, 0, 0});
  m2.assign(selection.size(), core::Vec3d{0, 0, 0});
  n_frames = 0;
  selected_io = true;
  return {};
}

// With selected set, row k of the frame is already the k-th selected atom; otherwise the atom is
// looked up by its index.
void RmsfPlan::add_frame(std::span<const core::Float4> atoms, bool selected) {
  ++n_frames;
  const double n = static_cast<double>(n_frames);
  const auto sel = selection.view();
  for (std::size_t k = 0; k < sel.size(); ++k) {
    const core::Float4& p = atoms[selected ? k : sel[k]];
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      // Updates the mean and the sum of squared deviations in one pass, which avoids subtracting
      // two large sums at the end. The deviation from the old mean is multiplied by the one from
      // the new mean: for 1 then 3, the mean goes 1, 2 and m2 goes 0, 0 + (3 - 2) * 2 = 2.
      const double d = c[a] - mean[k][a];
      const double mu = d / n + mean[k][a];
      mean[k][a] = mu;
      m2[k][a] += (c[a] - mu) * d;
    }
  }
}

core::TrajResult<void> RmsfPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                               Device) {
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) add_frame(chunk.frame_coords(f), false);
  return {};
}

core::TrajResult<void> RmsfPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                        std::span<const std::uint32_t>,
                                                        const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  // Rows are read by position up to the selection size, so a shorter frame must be refused here.
  if (chunk.n_atoms < selection.size())
    return core::traj_fail(
        core::TrajError::mismatch("selected chunk holds fewer atoms than the selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) add_frame(chunk.frame_coords(f), true);
  return {};
}

std::vector<float> RmsfPlan::fluctuations() const {
  std::vector<float> out(selection.size(), 0.0f);
  if (n_frames == 0) return out;
  const double n = static_cast<double>(n_frames);
  // The three axes are summed before the root, and the division is by n, not n - 1. One axis with
  // the values 1 and 3 has m2 = 2 over 2 frames, so the result is 1.
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<float>(std::sqrt((m2[k][0] + m2[k][1] + m2[k][2]) / n));
  return out;
}

core::TrajResult<PlanOutput> RmsfPlan::finalize() {
  return PlanOutput{out::Series{fluctuations()}};
}

namespace {

// Vec3d lists as flat doubles and back.
std::vector<double> flat(const std::vector<core::Vec3d>& v) {
  std::vector<double> out;
  out.reserve(3 * v.size());
  for (const auto& x : v) out.insert(out.end(), {x[0], x[1], x[2]});
  return out;
}

}  // namespace

// Copies the totals and leaves the plan as it is. The keys and the order within each list must
// match what absorb_partial reads.
core::TrajResult<PlanPartial> RmsfPlan::take_partial() {
  PlanPartial p;
  p.put("frames", n_frames);
  p.put("mean", flat(mean));
  p.put("m2", flat(m2));
  return p;
}

core::TrajResult<void> RmsfPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "rmsf");
  auto frames = in.count("frames");
  if (!frames) return core::traj_fail(frames.error());
  // All three entries are fetched and tested before any total changes, so a bad partial leaves the
  // plan untouched.
  auto mu = in.sums("mean", 3 * mean.size());
  if (!mu) return core::traj_fail(mu.error());
  auto sq = in.sums("m2", 3 * m2.size());
  if (!sq) return core::traj_fail(sq.error());
  // A partial without frames adds nothing, and returning here keeps n above zero in the divisions
  // below.
  if (*frames == 0) return {};
  const double na = static_cast<double>(n_frames), nb = static_cast<double>(*frames);
  const double n = na + nb;
  for (std::size_t k = 0; k < mean.size(); ++k)
    for (int a = 0; a < 3; ++a) {
      const double mb = (**mu)[3 * k + a], qb = (**sq)[3 * k + a];
      // With no frames of its own the plan takes over the other totals unchanged, free of
      // rounding.
      if (n_frames == 0) {
        mean[k][a] = mb;
        m2[k][a] = qb;
        continue;
      }
      // Joins two sets of totals: the gap between their means adds spread that neither part holds.
      // Merging one frame at 1 with one at 3 gives d = 2, mean 1 + 2 * 1 / 2 = 2 and m2 = 4 * 1 *
      // 1 / 2 = 2, the same as adding the frames in turn.
      const double d = mb - mean[k][a];
      mean[k][a] += d * nb / n;
      m2[k][a] += qb + d * d * na * nb / n;
    }
  // Raised only after the loop, since each atom must be weighted by the old count.
  n_frames += *frames;
  return {};
}

core::TrajResult<void> AtomicFluctPlan::init(const core::System& sys, Device dev) {
  auto r = rmsf.init(sys, dev);
  // Has to come after rmsf.init, which sets the flag to true.
  rmsf.selected_io = false;  // whole frames; the atoms are picked by index
  return r;
}

core::TrajResult<void> AtomicFluctPlan::process_chunk(const core::FrameChunk& chunk,
                                                      const core::System& sys, Device dev) {
  return rmsf.process_chunk(chunk, sys, dev);
}

// Squares each fluctuation and scales it, working in double before going back to float: a
// fluctuation of 0.5 becomes 0.25 * kBfactorScale. An error from the inner plan is passed on as it
// is.
core::TrajResult<PlanOutput> BfactorsPlan::finalize() {
  auto out = rmsf.finalize();
  if (!out) return out;
  auto* s = std::get_if<out::Series>(&*out);
  if (!s) return core::traj_fail(core::TrajError::mismatch("bfactors expects rmsf output"));
  for (float& v : s->values) {
    const double r = v;
    v = static_cast<float>((r * kBfactorScale) * r);
  }
  return out;
}

core::TrajResult<void> AtomicAdpPlan::init(const core::System&, Device) {
  sums.assign(selection.size(), core::Vec3d{0, 0, 0});
  products.assign(selection.size(), std::array<double, 6>{});
  n_frames = 0;
  return {};
}

core::TrajResult<void> AtomicAdpPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                             std::span<const std::uint32_t>,
                                                             const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (chunk.n_atoms < selection.size())
    return core::traj_fail(
        core::TrajError::mismatch("selected chunk holds fewer atoms than the selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    ++n_frames;
    const auto atoms = chunk.frame_coords(f);
    for (std::size_t k = 0; k < sums.size(); ++k) {
      const double x = atoms[k].x, y = atoms[k].y, z = atoms[k].z;
      sums[k][0] += x;
      sums[k][1] += y;
      sums[k][2] += z;
      // The six products are kept in the order xx, yy, zz, xy, xz, yz, which is also the column
      // order of the result.
      auto& p = products[k];
      p[0] += x * x;
      p[1] += y * y;
      p[2] += z * z;
      p[3] += x * y;
      p[4] += x * z;
      p[5] += y * z;
    }
  }
  return {};
}

core::TrajResult<void> AtomicAdpPlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System& sys, Device dev) {
  // Whole frames (an empty selection reads every atom): pick the atoms out.
  if (chunk.n_frames == 0 || selection.empty()) {
    // With an empty selection there are no totals to update, but the frames still count.
    n_frames += chunk.n_frames;
    return {};
  }
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  // Gathers the selected atoms into a small chunk in selection order, so the summing is written
  // once, in process_chunk_selected. Only coordinates and sizes are filled in, as nothing else is
  // read there.
  core::FrameChunk picked;
  picked.n_atoms = selection.size();
  picked.n_frames = chunk.n_frames;
  picked.coords.reserve(picked.n_atoms * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto atoms = chunk.frame_coords(f);
    for (const std::uint32_t i : selection.view()) picked.coords.push_back(atoms[i]);
  }
  return process_chunk_selected(picked, selection.view(), sys, dev);
}

core::TrajResult<PlanPartial> AtomicAdpPlan::take_partial() {
  PlanPartial p;
  p.put("frames", n_frames);
  p.put("sums", flat(sums));
  std::vector<double> prod;
  prod.reserve(6 * products.size());
  for (const auto& x : products) prod.insert(prod.end(), x.begin(), x.end());
  p.put("products", std::move(prod));
  return p;
}

core::TrajResult<void> AtomicAdpPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "atomicadp");
  auto frames = in.count("frames");
  if (!frames) return core::traj_fail(frames.error());
  auto s = in.sums("sums", 3 * sums.size());
  if (!s) return core::traj_fail(s.error());
  auto q = in.sums("products", 6 * products.size());
  if (!q) return core::traj_fail(q.error());
  // These are raw sums, not deviations from a mean, so merging is plain addition and needs no
  // correction for differing means.
  for (std::size_t k = 0; k < sums.size(); ++k) {
    for (int a = 0; a < 3; ++a) sums[k][a] += (**s)[3 * k + a];
    for (int a = 0; a < 6; ++a) products[k][a] += (**q)[6 * k + a];
  }
  n_frames += *frames;
  return {};
}

core::TrajResult<PlanOutput> AtomicAdpPlan::finalize() {
  out::Matrix m;
  m.cols = 6;
  // Returns before the division by the frame count.
  if (n_frames == 0) return PlanOutput{std::move(m)};
  m.rows = sums.size();
  m.data.reserve(6 * m.rows);
  const double b = 1.0 / static_cast<double>(n_frames);
  // A variance cannot be negative, but the difference of two close numbers can round below zero.
  // The mixed terms are left alone because they may rightly be negative.
  auto clamp = [](double v) { return v > 0.0 ? v : 0.0; };
  for (std::size_t k = 0; k < sums.size(); ++k) {
    const auto& p = products[k];
    // Each covariance is the mean of the product less the product of the means. For x = 1 and 3
    // the sums are 4 and 10, so xx is 10 / 2 - 2 * 2 = 1.
    const double xm = sums[k][0] * b, ym = sums[k][1] * b, zm = sums[k][2] * b;
    m.data.push_back(static_cast<float>(clamp(p[0] * b - xm * xm)));
    m.data.push_back(static_cast<float>(clamp(p[1] * b - ym * ym)));
    m.data.push_back(static_cast<float>(clamp(p[2] * b - zm * zm)));
    m.data.push_back(static_cast<float>(p[3] * b - ym * xm));
    m.data.push_back(static_cast<float>(p[4] * b - xm * zm));
    m.data.push_back(static_cast<float>(p[5] * b - ym * zm));
  }
  return PlanOutput{std::move(m)};
}

core::TrajResult<void> RmsdPerResPlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  residue_ids.clear();
  residue_atoms.clear();
  if (auto r = check_group_bounds(selection.view(), sys.n_atoms()); !r) return r;
  const auto& resid = sys.atoms.resid;
  // resid is indexed by atom below, so it must cover the selection as well.
  if (auto r = check_group_bounds(selection.view(), resid.size()); !r) return r;
  // The file's residues (system_residue_index) that hold selected atoms, in
  // file order.
  const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
  std::map<std::uint32_t, std::vector<std::size_t>> groups;
  // Keyed by residue index and not by resid, so two residues that carry the same number stay
  // apart. The map's order fixes the column order of the result.
  for (const std::uint32_t i : selection.view()) groups[residue[i]].push_back(i);
  for (auto& [r, atoms] : groups) {
    residue_ids.push_back(resid[atoms.front()]);
    residue_atoms.push_back(std::move(atoms));
  }
  // Dropping any earlier reference makes process_chunk take a new one from the first frame it
  // sees.
  if (reference_mode == ReferenceMode::FirstFrame) {
    reference_selected.reset();
    reference_all.reset();
    return {};
  }
  if (!sys.positions0)
    return core::traj_fail(core::TrajError::mismatch("no topology reference coords"));
  if (auto r = check_group_bounds(selection.view(), sys.positions0->size()); !r) return r;
  // The full set is kept because residue_atoms holds whole-system indices; the selected copy
  // exists for the fit and follows selection order.
  reference_all = *sys.positions0;
  std::vector<core::Float4> sel;
  for (const std::uint32_t i : selection.view()) sel.push_back((*sys.positions0)[i]);
  reference_selected = std::move(sel);
  return {};
}

core::TrajResult<void> RmsdPerResPlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  // Runs once per init, on the first chunk that has frames; later chunks are compared with the
  // same frame.
  if (reference_mode == ReferenceMode::FirstFrame && !reference_all) {
    const auto first = chunk.frame_coords(0);
    reference_all.emplace(first.begin(), first.end());
    std::vector<core::Float4> sel;
    for (const std::uint32_t i : selection.view()) sel.push_back(first[i]);
    reference_selected = std::move(sel);
  }
  if (!reference_all || !reference_selected)
    return core::traj_fail(core::TrajError::mismatch("reference not initialized"));
  // The reference may hold a different number of atoms than the chunk, so the selection is tested
  // against both.
  if (auto r = check_group_bounds(selection.view(), reference_all->size()); !r) return r;
  const auto& ref = *reference_all;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto atoms = chunk.frame_coords(f);
    // Without align, the initial values of the fit are applied as they are.
    KabschFit fit;
    if (align) {
      gathered_.clear();
      for (const std::uint32_t i : selection.view()) gathered_.push_back(atoms[i]);
      // One fit over the whole selection serves all residues, so a residue that shifts against the
      // rest shows up in its value. The two lists must pair up atom by atom, which the shared
      // selection order ensures.
      fit = geom_kabsch_superpose(gathered_, *reference_selected);
    }
    const auto& r = fit.rotation;  // column-major
    const auto& cm = fit.mobile_centroid;
    const auto& cr = fit.target_centroid;
    for (const auto& group : residue_atoms) {
      double sum = 0.0;
      for (const std::size_t i : group) {
        const double p[3] = {atoms[i].x - cm[0], atoms[i].y - cm[1], atoms[i].z - cm[2]};
        const double q[3] = {ref[i].x - cr[0], ref[i].y - cr[1], ref[i].z - cr[2]};
        for (int a = 0; a < 3; ++a) {
          // Row a of the rotation sits at a, 3 + a and 6 + a. The rotated atom is compared with
          // the reference around the reference's own centroid, so the translation drops out.
          const double d = r[a] * p[0] + r[3 + a] * p[1] + r[6 + a] * p[2] - q[a];
          sum += d * d;
        }
      }
      // The mean is over the selected atoms of the residue, not over all its atoms.
      values.push_back(static_cast<float>(
          std::sqrt(sum / static_cast<double>(std::max<std::size_t>(group.size(), 1)))));
    }
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> RmsdPerResPlan::finalize() {
  // Values were added residue by residue within each frame, which gives one row per frame and one
  // column per entry of residue_ids.
  out::Matrix m{std::move(values), static_cast<std::size_t>(n_frames), residue_ids.size()};
  values.clear();
  return PlanOutput{std::move(m)};
}

}  // namespace sylo::engine
