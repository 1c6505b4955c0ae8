// Chain order (Scc), tilt against z, and lateral diffusion of lipids.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/core/source.hpp"
#include "sylo/engine/plans/analysis/lipid.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

namespace {
using detail::kNaN;
}

// ---- Scc ----

LipidSccPlan& lipid_scc_plan_configure(LipidSccPlan& p, std::vector<float> normals,
                                       std::uint64_t n_rows, std::uint64_t n_cols) {
  // Setting normals replaces the default z axis with one vector per residue and frame, stored row
  // by row with three floats each. init checks the shape, since the residue count is not known
  // yet.
  p.normals = std::move(normals);
  p.n_rows = n_rows;
  p.n_cols = n_cols;
  return p;
}

core::TrajResult<void> LipidSccPlan::init(const core::System& sys, Device) {
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  if (normals) {
    // The order matters: n_cols is tested before it divides, and the quotient bounds n_rows so
    // that the product in the last test cannot overflow. For 100 residues and 10 frames, 3000
    // floats are expected.
    const bool ok = n_cols >= 1 && n_rows == lipids.size() &&
                    n_rows <= normals->size() / 3 / n_cols &&
                    normals->size() == n_rows * n_cols * 3;
    if (!ok)
      return traj_fail(TrajError::mismatch(
          "lipid_scc normals must have shape (n_residues, n_frames, 3) or (n_residues, 1, 3)"));
  }
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidSccPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        const double L[3] = {box.lx * length_scale, box.ly * length_scale, box.lz * length_scale};
        for (std::size_t j = 0; j < lipids.size(); ++j) {
          const auto& atoms = lipids[j].atoms;
          // NaN remains for a residue with fewer than two atoms, an unusable normal or no usable
          // bond.
          float value = kNaN;
          if (atoms.size() >= 2) {
            double N[3] = {0.0, 0.0, 1.0};
            if (normals) {
              // A single column serves each frame. Otherwise the column is the frame's place in
              // the whole run, since n_frames carries on across chunks.
              const std::uint64_t col = n_cols == 1 ? 0 : n_frames;
              if (col >= n_cols)
                return traj_fail(TrajError::mismatch(
                    "lipid_scc processed more frames than provided in normals"));
              const float* v = normals->data() + (j * n_cols + col) * 3;
              N[0] = v[0];
              N[1] = v[1];
              N[2] = v[2];
            }
            // Normals need not have unit length, as nl divides out below; a zero or non-finite one
            // leaves the residue at NaN.
            const double n2 = N[0] * N[0] + N[1] * N[1] + N[2] * N[2];
            const double nl = std::sqrt(n2);
            if (n2 != 0.0 && std::isfinite(nl)) {
              double sum = 0.0;
              std::uint64_t bonds = 0;
              // Neighbours in the residue's atom list are treated as bonded; no topology is
              // consulted, so the list order defines the chain.
              for (std::size_t i = 0; i + 1 < atoms.size(); ++i) {
                const LipidPoint p = lipid_atom(frame, atoms[i], length_scale);
                const LipidPoint q = lipid_atom(frame, atoms[i + 1], length_scale);
                const double b[3] = {lipid_nearest_image(q.x - p.x, L[0]),
                                     lipid_nearest_image(q.y - p.y, L[1]),
                                     lipid_nearest_image(q.z - p.z, L[2])};
                const double b2 = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
                const double bl = std::sqrt(b2);
                // Coincident atoms and non-finite coordinates give no direction. They are not
                // counted in bonds either, so the mean covers usable bonds only.
                if (b2 == 0.0 || !std::isfinite(bl)) continue;
                const double c = (b[0] * N[0] + b[1] * N[1] + b[2] * N[2]) / (bl * nl);
                // A bond along the normal (c = 1) gives 1 and one across it (c = 0) gives -0.5.
                // Since c is squared, flipping the normal or the bond changes nothing.
                sum += (3.0 * c * c - 1.0) / 2.0;
                ++bonds;
              }
              if (bonds > 0) value = static_cast<float>(sum / static_cast<double>(bonds));
            }
          }
          // One value is pushed per residue even when it is NaN, because finalize relies on
          // lipids.size() entries per frame.
          values.push_back(value);
        }
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidSccPlan::finalize() {
  return lipid_table_from_frames("scc", values, lipids.size(), n_frames, lipids);
}

// ---- tilt ----

core::TrajResult<void> LipidZAnglePlan::init(const core::System& sys, Device) {
  if (atom_a.size() != atom_b.size())
    return traj_fail(TrajError::mismatch("lipid_z_angles atom selections must have equal length"));
  auto l = build_lipid_residues(sys, atom_a);
  if (!l) return traj_fail(l.error());
  // The residues are built from atom_a alone, so atom_b needs its own bounds check before its
  // indices are used on a frame.
  if (auto r = core::io_check_selection_bounds(atom_b.view(), sys.n_atoms()); !r)
    return traj_fail(r.error());
  lipids = std::move(*l);
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidZAnglePlan::process_chunk(const core::FrameChunk& chunk,
                                                      const core::System&, Device) {
  const auto a_idx = atom_a.view();
  const auto b_idx = atom_b.view();
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        const double Lx = box.lx * length_scale, Ly = box.ly * length_scale;
        for (std::size_t i = 0; i < a_idx.size(); ++i) {
          const LipidPoint p = lipid_atom(frame, a_idx[i], length_scale);
          const LipidPoint q = lipid_atom(frame, b_idx[i], length_scale);
          // The vector points from atom b to atom a, so a straight above b gives angle 0 and a
          // straight below it gives 180 degrees.
          double dx = p.x - q.x, dy = p.y - q.y;
          const double dz = p.z - q.z;
          // One shift by the box length is enough while both atoms lie in the same box: with Lx =
          // 10, a dx of 9 becomes -1. The fold covers x and y; dz keeps its sign, which tells up
          // from down.
          if (dx > Lx / 2)
            dx -= Lx;
          else if (dx < -Lx / 2)
            dx += Lx;
          if (dy > Ly / 2)
            dy -= Ly;
          else if (dy < -Ly / 2)
            dy += Ly;
          const double r2 = dx * dx + dy * dy + dz * dz;
          double angle = std::numeric_limits<double>::quiet_NaN();
          // Coincident atoms and NaN coordinates both fail this test and leave the angle NaN.
          if (r2 > 0.0) {
            // Rounding can push the ratio slightly past 1, where acos returns NaN, hence the
            // clamp. For dz = -1 and a lateral distance of 1 the result is 135 degrees.
            angle = std::acos(std::clamp(dz / std::sqrt(r2), -1.0, 1.0));
            if (degrees) angle *= 57.29577951308232;
          }
          values.push_back(static_cast<float>(angle));
        }
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidZAnglePlan::finalize() {
  const std::size_t pairs = atom_a.size();
  std::vector<LipidResidue> rows;
  // Rows carry residue ids when there are as many pairs as residues. Otherwise they are numbered
  // by pair: 6 pairs over 3 residues get rows 0 to 5.
  if (pairs == lipids.size()) {
    rows = lipids;
  } else {
    rows.resize(pairs);
    for (std::size_t i = 0; i < pairs; ++i) rows[i].resid = static_cast<std::int32_t>(i);
  }
  return lipid_table_from_frames("z_angles", values, pairs, n_frames, rows);
}

// ---- lateral MSD ----

LipidMsdPlan& lipid_msd_plan_configure(LipidMsdPlan& p, core::Selection reference) {
  p.com_removal_selection = std::move(reference);
  return p;
}

core::TrajResult<void> LipidMsdPlan::init(const core::System& sys, Device) {
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  // Cleared even when no reference is set, so a repeated init does not keep subtracting the old
  // one.
  reference_atoms.clear();
  if (com_removal_selection) {
    const auto idx = com_removal_selection->view();
    if (auto r = core::io_check_selection_bounds(idx, sys.n_atoms()); !r)
      return traj_fail(r.error());
    reference_atoms.assign(idx.begin(), idx.end());
  }
  lipids = std::move(*l);
  paths.assign(lipids.size(), {});
  return {};
}

core::TrajResult<void> LipidMsdPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // No box is read here, so coordinates have to arrive unwrapped; a jump by a box length would
    // count as real motion.
    const auto frame = chunk.frame_coords(f);
    double rx = 0.0, ry = 0.0;
    // The reference is the plain mean of its atoms, without masses. With no reference atoms rx and
    // ry stay 0 and the subtraction below has no effect.
    if (!reference_atoms.empty()) {
      for (std::uint64_t a : reference_atoms) {
        const LipidPoint p = lipid_atom(frame, a, length_scale);
        rx += p.x;
        ry += p.y;
      }
      rx /= static_cast<double>(reference_atoms.size());
      ry /= static_cast<double>(reference_atoms.size());
    }
    for (std::size_t i = 0; i < lipids.size(); ++i) {
      const LipidPoint c = lipid_centre(frame, lipids[i], length_scale);
      // x and y alternate in each path, so a path holds two entries per frame; lateral_msd_row
      // depends on this layout.
      paths[i].push_back(c.x - rx);
      paths[i].push_back(c.y - ry);
    }
  }
  return {};
}

void lateral_msd_row(std::span<const double> path, std::span<float> out) {
  // out must have room for F lags. For x positions 0, 1, 3 with y fixed, lag 0 is 0, lag 1 is (1 +
  // 4) / 2 = 2.5 and lag 2 is 9.
  const std::size_t F = path.size() / 2;
  const double* p = path.data();
  // Lags in blocks of four share each pass over the origins.
  std::size_t tau = 0;
  // The bound guarantees that the block's largest lag, tau + 3, still has an origin, so no divisor
  // below is zero.
  for (; tau + 4 <= F; tau += 4) {
    double s[4] = {0, 0, 0, 0};
    const std::size_t last = F - tau;  // origins of the smallest lag of the block
    for (std::size_t t = 0; t < last; ++t) {
      const double x0 = p[2 * t], y0 = p[2 * t + 1];
      for (std::size_t k = 0; k < 4; ++k) {
        // Longer lags run out of origins first, and k ascends, so the rest of the block can be
        // dropped. With F = 5, tau = 0 and t = 2, lags 0 to 2 are added and lag 3 stops.
        if (t + tau + k >= F) break;
        const double dx = p[2 * (t + tau + k)] - x0, dy = p[2 * (t + tau + k) + 1] - y0;
        s[k] += dx * dx + dy * dy;
      }
    }
    for (std::size_t k = 0; k < 4; ++k)
      out[tau + k] = static_cast<float>(s[k] / static_cast<double>(F - tau - k));
  }
  // Takes the up to three lags left after the blocks: for F = 6 the block covers 0 to 3 and this
  // loop 4 and 5.
  for (; tau < F; ++tau) {
    double s = 0.0;
    for (std::size_t t = 0; t + tau < F; ++t) {
      const double dx = p[2 * (t + tau)] - p[2 * t], dy = p[2 * (t + tau) + 1] - p[2 * t + 1];
      s += dx * dx + dy * dy;
    }
    out[tau] = static_cast<float>(s / static_cast<double>(F - tau));
  }
}

core::TrajResult<PlanOutput> LipidMsdPlan::finalize() {
  const std::size_t n = lipids.size();
  const std::size_t F = n == 0 ? 0 : paths[0].size() / 2;
  std::vector<float> table(n * F, kNaN);
  // Rows whose path length differs from the first one's stay NaN, because lateral_msd_row would
  // write a different number of lags.
  for (std::size_t i = 0; i < n; ++i)
    if (paths[i].size() == 2 * F)
      lateral_msd_row(paths[i], std::span<float>(table).subspan(i * F, F));
  std::vector<std::int32_t> ids;
  for (const auto& l : lipids) ids.push_back(l.resid);
  // Swapping with an empty vector releases the memory, which clear() need not do. The paths are
  // gone afterwards, so another run starts with init.
  for (auto& p : paths) std::vector<double>().swap(p);
  return lipid_table_output("lateral_msd", std::move(table), n, F, std::move(ids));
}

}  // namespace sylo::engine
