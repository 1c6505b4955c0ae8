/*
 * Sums the direct Coulomb and Lennard-Jones energies of water molecules, with the solute and with
 * other waters, onto the voxels of a grid. gist_direct_plan_new checks the index and parameter
 * tables, init clears the sums, and process_frame lays the grid if needed, bins the waters and
 * adds their energies to the voxels they occupy. Optional records keep totals per frame and sparse
 * energies per cell. take_partial and absorb_partial carry the state of one plan into another, and
 * finalize checks the records before it returns the count matrix.
 */
#include "sylo/engine/plans/analysis/gist/direct/direct.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

#include "sylo/core/box.hpp"
#include "sylo/core/source.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;

// Gives the same key for both orders of a pair: (3, 7) and (7, 3) both become 3 * 2^32 + 7. Each
// index fills its own 32 bits, so different pairs can't share a key.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
  return lo << 32 | hi;
}
// kJ/mol times nm per squared elementary charge.
constexpr double kCoulomb = 138.935456;
}  // namespace

struct GistDirectPlan::FrameGeometry {
  core::MinimumImage image;  // no image unless periodic
};

// Water w is described by entry w of oxygen, h1, h2 and valid, and by the slice of water_atoms
// from water_offsets[w] to water_offsets[w + 1]. With offsets 0, 3, 6, the second water owns
// entries 3 to 5. The charge, sigma and epsilon vectors hold one value per atom, and their shared
// length bounds the indices passed in.
core::TrajResult<GistDirectPlan> gist_direct_plan_new(
    std::vector<std::uint32_t> oxygen, std::vector<std::uint32_t> h1, std::vector<std::uint32_t> h2,
    std::vector<std::uint8_t> valid, std::vector<std::uint64_t> water_offsets,
    std::vector<std::uint32_t> water_atoms, std::vector<std::uint32_t> solute_indices,
    std::vector<double> charges, std::vector<double> sigmas, std::vector<double> epsilons,
    const std::vector<GistException>& exceptions, double spacing, double padding,
    std::uint64_t orientation_bins, double cutoff, bool periodic) {
  // The negated comparison also turns down NaN.
  if (!(spacing > 0.0)) return traj_fail(TrajError::parse("gist spacing must be > 0"));
  if (padding < 0.0) return traj_fail(TrajError::parse("gist padding must be non-negative"));
  if (!(cutoff > 0.0)) return traj_fail(TrajError::parse("gist cutoff must be > 0"));
  const std::size_t nw = oxygen.size();
  if (h1.size() != nw || h2.size() != nw || valid.size() != nw)
    return traj_fail(TrajError::mismatch("gist water index vectors must have identical length"));
  if (charges.empty() || sigmas.size() != charges.size() || epsilons.size() != charges.size())
    return traj_fail(
        TrajError::mismatch("gist nonbonded vectors must be non-empty and match in length"));
  if (water_offsets.size() != nw + 1)
    return traj_fail(TrajError::mismatch("gist water_offsets must be n_waters + 1"));
  if (water_offsets[0] != 0)
    return traj_fail(TrajError::mismatch("gist water_offsets[0] must be 0"));
  // process_frame subtracts neighbouring offsets to get a slice length; a decreasing pair would
  // wrap round to a huge unsigned number.
  for (std::size_t w = 1; w < water_offsets.size(); ++w)
    if (water_offsets[w] < water_offsets[w - 1] || water_offsets[w] > water_atoms.size())
      return traj_fail(
          TrajError::mismatch("gist water_offsets must be non-decreasing within bounds"));
  if (water_offsets.back() != water_atoms.size())
    return traj_fail(TrajError::mismatch("gist water_offsets end must equal water_atoms length"));
  const std::size_t n = charges.size();
  // Checks against the parameter tables only. init compares the indices with the system's atom
  // count.
  auto within = [n](const std::vector<std::uint32_t>& v) {
    return std::all_of(v.begin(), v.end(), [n](std::uint32_t i) { return i < n; });
  };
  if (!within(oxygen))
    return traj_fail(TrajError::mismatch("gist oxygen index exceeds nonbonded parameter length"));
  if (!within(h1))
    return traj_fail(
        TrajError::mismatch("gist hydrogen1 index exceeds nonbonded parameter length"));
  if (!within(h2))
    return traj_fail(
        TrajError::mismatch("gist hydrogen2 index exceeds nonbonded parameter length"));
  if (!within(water_atoms))
    return traj_fail(
        TrajError::mismatch("gist water atom index exceeds nonbonded parameter length"));
  if (!within(solute_indices))
    return traj_fail(
        TrajError::mismatch("gist solute atom index exceeds nonbonded parameter length"));
  GistDirectPlan plan;
  for (const auto& e : exceptions) {
    if (e.i >= n || e.j >= n)
      return traj_fail(
          TrajError::mismatch("gist exception index exceeds nonbonded parameter length"));
    // An exception replaces the combined parameters of its pair in gist_pair_energy. If a pair is
    // listed twice, in either order, the later entry wins.
    plan.exceptions[pair_key(e.i, e.j)] = {e.charge_product, e.sigma, e.epsilon};
  }
  plan.oxygen_indices = std::move(oxygen);
  plan.hydrogen1_indices = std::move(h1);
  plan.hydrogen2_indices = std::move(h2);
  plan.orientation_valid = std::move(valid);
  plan.water_offsets = std::move(water_offsets);
  plan.water_atoms = std::move(water_atoms);
  plan.solute_indices = std::move(solute_indices);
  // Built from the plan's own vector, because the parameter was emptied by the move just before.
  plan.solute_selection = core::selection_from_indices("solute", plan.solute_indices);
  plan.charges = std::move(charges);
  plan.sigmas = std::move(sigmas);
  plan.epsilons = std::move(epsilons);
  plan.spacing = spacing;
  plan.padding = padding;
  plan.cutoff = cutoff;
  plan.periodic = periodic;
  // At least one orientation bin is kept, so a request for zero doesn't leave the voxels without
  // orientation counts.
  plan.orientation_bins = std::max<std::uint64_t>(1, orientation_bins);
  plan.auto_grid = true;
  plan.extra_voxel_bytes = 2 * sizeof(double);  // solute-water and water-water sums
  return plan;
}

// Adds the energy of the atom pairs between two lists, without a shift or switch at the cutoff. An
// atom found in both lists is not paired with itself. Pairs inside one list are not formed, so the
// energy within a water molecule stays out of the sums.
core::TrajResult<double> GistDirectPlan::gist_pair_energy(const core::FrameChunk& chunk,
                                                          std::size_t k,
                                                          std::span<const std::uint32_t> a,
                                                          std::span<const std::uint32_t> b,
                                                          const FrameGeometry& geo) const {
  const auto frame = chunk.frame_coords(k);
  // Distances are scaled before use, so cutoff and the sigmas must be in the scaled unit. A scale
  // of 0.1 gives a Coulomb factor of 138.935456, which suits nm; a scale of 1 gives 1389.35456,
  // which suits angstroms.
  const double s = length_scale;
  // Coulomb factor per scaled length unit: kJ/mol whatever the scale.
  const double coulomb = kCoulomb * 10.0 * s;
  const double cutoff2 = cutoff * cutoff;
  double total = 0.0;
  for (std::uint32_t i : a) {
    for (std::uint32_t j : b) {
      if (i == j) continue;
      if (i >= chunk.n_atoms || j >= chunk.n_atoms)
        return traj_fail(TrajError::mismatch("gist atom index out of bounds for frame"));
      if (i >= charges.size() || j >= charges.size())
        return traj_fail(TrajError::mismatch("gist atom index out of nonbonded parameter bounds"));
      core::Vec3d d{(static_cast<double>(frame[i].x) - frame[j].x) * s,
                    (static_cast<double>(frame[i].y) - frame[j].y) * s,
                    (static_cast<double>(frame[i].z) - frame[j].z) * s};
      d = geo.image.apply(d);
      const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      // Atoms at the same point are skipped, as the divisions by r below would fail; a NaN
      // distance is dropped by the same test.
      if (!(r2 > 0.0) || r2 > cutoff2) continue;
      const double r = std::sqrt(r2);
      if (r > cutoff) continue;
      double q = 0.0, sigma = 0.0, eps = 0.0;
      // The exception values are used as they stand. One with a zero charge product and a zero
      // epsilon therefore removes the pair from the sum.
      if (auto it = exceptions.find(pair_key(i, j)); it != exceptions.end()) {
        q = it->second[0];
        sigma = it->second[1];
        eps = it->second[2];
      } else {
        q = charges[i] * charges[j];
        // Sigmas combine by arithmetic mean and epsilons by geometric mean: sigmas of 0.3 and 0.4
        // give 0.35, and epsilons of 0.16 and 0.64 give 0.32.
        sigma = (sigmas[i] + sigmas[j]) / 2.0;
        eps = std::sqrt(epsilons[i] * epsilons[j]);
      }
      double e = 0.0;
      if (sigma != 0.0 && eps != 0.0) {
        const double sr = sigma / r;
        // The sixth power of sigma / r, squared below for the repulsive term. At r equal to sigma
        // both terms are 1 and cancel, so the Lennard-Jones part is zero there.
        const double s6 = sr * sr * sr * sr * sr * sr;
        e = 4.0 * eps * (s6 * s6 - s6);
      }
      if (q != 0.0) e = coulomb * q / r + e;
      total += e;
    }
  }
  return total;
}

// Checks the indices against the system, then clears the sums and records of an earlier run.
core::TrajResult<void> GistDirectPlan::init(const core::System& sys, Device) {
  if (auto r = check_atoms(sys.n_atoms()); !r) return r;
  if (auto r = core::io_check_selection_bounds(water_atoms, sys.n_atoms()); !r) return r;
  if (auto r = core::io_check_selection_bounds(solute_indices, sys.n_atoms()); !r) return r;
  reset_run();
  // An automatic grid has no size until the first frame, so its buffers are emptied and
  // process_frame allocates them. A fixed grid keeps its size and is only set to zero.
  if (auto_grid) {
    energy_sw_direct.clear();
    energy_ww_direct.clear();
  } else {
    std::fill(energy_sw_direct.begin(), energy_sw_direct.end(), 0.0);
    std::fill(energy_ww_direct.begin(), energy_ww_direct.end(), 0.0);
  }
  for (auto* v :
       {&direct_sw_frame, &direct_ww_frame, &pme_sw_frame, &pme_ww_frame, &frame_sw, &frame_ww})
    v->clear();
  frame_offsets.clear();
  frame_cells.clear();
  direct_sw_total = direct_ww_total = 0.0;
  // The leading zero makes the offsets one longer than the number of frames, so the cells of frame
  // k lie between entries k and k + 1.
  if (record_frame_energies) frame_offsets.push_back(0);
  return {};
}

// Works out all pair energies of the frame per water first, and then spreads them over the voxels.
core::TrajResult<void> GistDirectPlan::process_frame(const core::FrameChunk& chunk, std::size_t k) {
  // Empty counts mean that the grid has not been laid yet. layout_frame takes precedence over the
  // current frame when it is set, and the energy buffers must be sized with the counts since they
  // share the voxel index.
  if (auto_grid && counts.empty()) {
    if (auto r = layout_frame ? size_auto_grid(*layout_frame, 0) : size_auto_grid(chunk, k); !r)
      return r;
    energy_sw_direct.assign(counts.size(), 0.0);
    energy_ww_direct.assign(counts.size(), 0.0);
  }
  FrameGeometry geo;
  if (periodic) {
    // The box is read for each frame, so a changing cell is followed.
    const core::FrameBox box = chunk.frame_box(k);
    if (box.is_none())
      return traj_fail(TrajError::mismatch("gist direct with periodic=true requires box vectors"));
    auto image = core::MinimumImage::of(box, length_scale);
    if (!image) return traj_fail(image.error());
    geo.image = *image;
  }
  // An entry without a value marks a water that has no voxel; its energy is left out of the grid
  // sums.
  std::vector<std::optional<std::uint64_t>> cells;
  if (auto r = bin_waters(chunk, k, &cells); !r) return r;
  const std::size_t nw = oxygen_indices.size();
  auto atoms_of = [&](std::size_t w) {
    return std::span<const std::uint32_t>(water_atoms)
        .subspan(static_cast<std::size_t>(water_offsets[w]),
                 static_cast<std::size_t>(water_offsets[w + 1] - water_offsets[w]));
  };
  std::vector<double> e_sw(nw, 0.0), e_ww(nw, 0.0);
  if (!solute_indices.empty())
    for (std::size_t w = 0; w < nw; ++w) {
      // Waters without a voxel are worth computing only for the PME frame totals, which take in
      // all waters.
      if (!cells[w] && !record_pme_frame_totals) continue;
      auto e = gist_pair_energy(chunk, k, atoms_of(w), solute_indices, geo);
      if (!e) return traj_fail(e.error());
      e_sw[w] = *e;
    }
  // Visits each pair of waters once and gives half of its energy to both, so a pair of -20 adds
  // -10 to each and the sum over waters is again -20. The work grows with the square of the number
  // of waters.
  for (std::size_t w = 0; w < nw; ++w)
    for (std::size_t u = w + 1; u < nw; ++u) {
      // One water with a voxel is enough to need the pair. Its half goes to the grid, and the half
      // of the other water is dropped in the loop over cells.
      if (!cells[w] && !cells[u] && !record_pme_frame_totals) continue;
      auto e = gist_pair_energy(chunk, k, atoms_of(w), atoms_of(u), geo);
      if (!e) return traj_fail(e.error());
      if (*e != 0.0) {
        e_ww[w] += *e / 2.0;
        e_ww[u] += *e / 2.0;
      }
    }
  double pme_sw = 0.0, pme_ww = 0.0;
  if (record_pme_frame_totals)
    for (std::size_t w = 0; w < nw; ++w) {
      pme_sw += e_sw[w];
      pme_ww += e_ww[w];
    }
  double frame_sw_sum = 0.0, frame_ww_sum = 0.0;
  // An ordered map, so the cells of a frame are recorded in ascending order, and only those that
  // received a non-zero energy.
  std::map<std::uint64_t, std::array<double, 2>> per_cell;
  for (std::size_t w = 0; w < nw; ++w) {
    if (!cells[w]) continue;
    const std::uint64_t v = *cells[w];
    if (e_sw[w] != 0.0) {
      energy_sw_direct[v] += e_sw[w];
      direct_sw_total += e_sw[w];
      frame_sw_sum += e_sw[w];
      if (record_frame_energies) per_cell[v][0] += e_sw[w];
    }
    if (e_ww[w] != 0.0) {
      energy_ww_direct[v] += e_ww[w];
      direct_ww_total += e_ww[w];
      frame_ww_sum += e_ww[w];
      if (record_frame_energies) per_cell[v][1] += e_ww[w];
    }
  }
  if (record_frame_energies) {
    direct_sw_frame.push_back(frame_sw_sum);
    direct_ww_frame.push_back(frame_ww_sum);
    for (const auto& [v, e] : per_cell) {
      // frame_cells holds 32-bit values, so a larger voxel index is refused and not cut short.
      if (v > UINT32_MAX)
        return traj_fail(TrajError::mismatch("gist cell index exceeds u32 range"));
      frame_cells.push_back(static_cast<std::uint32_t>(v));
      frame_sw.push_back(e[0]);
      frame_ww.push_back(e[1]);
    }
    // Marks where the next frame's cells begin. Frames with 2 and then 3 cells give the offsets 0,
    // 2, 5.
    frame_offsets.push_back(frame_cells.size());
  }
  if (record_pme_frame_totals) {
    pme_sw_frame.push_back(pme_sw);
    pme_ww_frame.push_back(pme_ww);
  }
  ++n_frames;
  return {};
}

// The parameter tables may be longer than the frame's atom count but not shorter.
core::TrajResult<void> GistDirectPlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  if (charges.size() < chunk.n_atoms || sigmas.size() < chunk.n_atoms ||
      epsilons.size() < chunk.n_atoms)
    return traj_fail(
        TrajError::mismatch("gist nonbonded parameter arrays shorter than trajectory atom count"));
  // process_frame writes to the buffers at a voxel index without a bounds test, so their sizes
  // have to agree with the grid before a frame is processed.
  const std::uint64_t n = voxels();
  if (n != counts.size() || n != energy_sw_direct.size() || n != energy_ww_direct.size() ||
      n * orientation_bins != orientation_counts.size())
    return traj_fail(TrajError::mismatch("gist direct buffer shape mismatch"));
  for (std::size_t k = 0; k < chunk.n_frames; ++k) {
    if (!wants_frame(k)) continue;
    if (auto r = process_frame(chunk, k); !r) return r;
  }
  // Counts the skipped frames too, whereas n_frames grows only with the frames that were
  // processed.
  frames_delivered += chunk.n_frames;
  return {};
}

// Checks that the per-frame records agree with n_frames and with one another before it returns the
// counts. The energies are not passed to the matrix and stay in the plan's fields.
core::TrajResult<PlanOutput> GistDirectPlan::finalize() {
  auto fail = [](const char* m) { return traj_fail(TrajError::mismatch(m)); };
  if (record_frame_energies) {
    if (frame_offsets.size() != n_frames + 1)
      return fail("gist frame_offsets length must equal n_frames + 1");
    if (frame_offsets.front() != 0) return fail("gist frame_offsets must start at 0");
    for (std::size_t i = 1; i < frame_offsets.size(); ++i)
      if (frame_offsets[i] < frame_offsets[i - 1])
        return fail("gist frame_offsets must be non-decreasing");
    if (direct_sw_frame.size() != n_frames || direct_ww_frame.size() != n_frames)
      return fail("gist frame direct totals length must equal n_frames");
    if (frame_sw.size() != frame_cells.size() || frame_ww.size() != frame_cells.size())
      return fail("gist sparse frame vectors must have identical length");
    if (frame_offsets.back() != frame_cells.size())
      return fail("gist frame_offsets end must equal sparse vector length");
  } else if (!frame_offsets.empty() || !frame_cells.empty() || !frame_sw.empty() ||
             !frame_ww.empty() || !direct_sw_frame.empty() || !direct_ww_frame.empty()) {
    return fail("gist frame vectors present but frame energy tracking disabled");
  }
  if (record_pme_frame_totals) {
    if (pme_sw_frame.size() != n_frames || pme_ww_frame.size() != n_frames)
      return fail("gist native PME frame totals length must equal n_frames");
  } else if (!pme_sw_frame.empty() || !pme_ww_frame.empty()) {
    return fail("gist PME frame totals present but PME tracking disabled");
  }
  return gist_output_matrix(counts, orientation_counts, dims, orientation_bins);
}

// Hands the vectors over by move, so the plan's own sums and records are not to be read
// afterwards. The key strings must match those in absorb_partial.
core::TrajResult<PlanPartial> GistDirectPlan::take_partial() {
  PlanPartial p;
  if (auto r = put_counts(p); !r) return traj_fail(r.error());
  p.put("energy_sw_direct", std::move(energy_sw_direct));
  p.put("energy_ww_direct", std::move(energy_ww_direct));
  p.put("direct_sw_total", direct_sw_total);
  p.put("direct_ww_total", direct_ww_total);
  for (auto [name, v] : {std::pair{"direct_sw_frame", &direct_sw_frame},
                         std::pair{"direct_ww_frame", &direct_ww_frame},
                         std::pair{"pme_sw_frame", &pme_sw_frame},
                         std::pair{"pme_ww_frame", &pme_ww_frame}, std::pair{"frame_sw", &frame_sw},
                         std::pair{"frame_ww", &frame_ww}})
    p.put(name, std::move(*v));
  p.put("frame_offsets", std::move(frame_offsets));
  // Widened to 64 bits because absorb_partial reads the cells as counts, then narrows them again
  // after a range check.
  p.put("frame_cells", std::vector<std::uint64_t>(frame_cells.begin(), frame_cells.end()));
  return p;
}

// Adds another plan's partial result to this one. The per-frame records are appended, so parts
// have to be absorbed in frame order.
core::TrajResult<void> GistDirectPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader r(part, "gist direct");
  // Taken before absorb_counts changes n_frames; the difference gives the number of frames in the
  // part, which fixes the expected length of its records.
  const std::uint64_t before = n_frames;
  bool adopted = false;
  auto laid = absorb_counts(r, &adopted);
  if (!laid) return traj_fail(laid.error());
  // When the grid is adopted from the part, the energy buffers still need its size before anything
  // can be added to them.
  if (adopted) {
    energy_sw_direct.assign(counts.size(), 0.0);
    energy_ww_direct.assign(counts.size(), 0.0);
  }
  const std::uint64_t frames = n_frames - before;
  if (*laid)
    for (auto [name, into] : {std::pair{"energy_sw_direct", &energy_sw_direct},
                              std::pair{"energy_ww_direct", &energy_ww_direct}}) {
      auto v = r.sums(name, into->size());
      if (!v) return traj_fail(v.error());
      if (auto a = add_into(*into, **v, "gist direct"); !a) return a;
    }
  auto sw = r.number("direct_sw_total");
  auto ww = r.number("direct_ww_total");
  if (!sw) return traj_fail(sw.error());
  if (!ww) return traj_fail(ww.error());
  direct_sw_total += *sw;
  direct_ww_total += *ww;
  // Per-frame records: one entry a frame where recorded, appended in order.
  const std::optional<std::size_t> per_frame = static_cast<std::size_t>(frames);
  for (auto [name, into, on] :
       {std::tuple{"direct_sw_frame", &direct_sw_frame, record_frame_energies},
        std::tuple{"direct_ww_frame", &direct_ww_frame, record_frame_energies},
        std::tuple{"pme_sw_frame", &pme_sw_frame, record_pme_frame_totals},
        std::tuple{"pme_ww_frame", &pme_ww_frame, record_pme_frame_totals}}) {
    // With an option off the expected length is zero, so the reader is asked for an empty record
    // and not for one entry per frame.
    auto v = r.sums(name, on ? per_frame : std::optional<std::size_t>{0});
    if (!v) return traj_fail(v.error());
    into->insert(into->end(), (*v)->begin(), (*v)->end());
  }
  auto offsets = r.counts("frame_offsets", record_frame_energies ? frames + 1 : 0);
  auto cells = r.counts("frame_cells");
  if (!offsets) return traj_fail(offsets.error());
  if (!cells) return traj_fail(cells.error());
  // Both energy lists run parallel to the cells, so they must have the same length.
  auto fsw = r.sums("frame_sw", (*cells)->size());
  auto fww = r.sums("frame_ww", (*cells)->size());
  if (!fsw) return traj_fail(fsw.error());
  if (!fww) return traj_fail(fww.error());
  if (record_frame_energies) {
    const auto& off = **offsets;
    if (off.front() != 0 || off.back() != (*cells)->size())
      return traj_fail(TrajError::mismatch(
          "gist direct partial does not match the plan: its frame offsets do not cover its cells"));
    // Each part's offsets continue from where the parts before ended.
    const std::uint64_t base = frame_cells.size();
    // Skips the part's leading zero, since the last offset already stored marks the same place.
    // With 5 cells stored, part offsets 0, 2, 6 append 7 and 11. base has to be read before the
    // cells are added below.
    for (std::size_t i = 1; i < off.size(); ++i) frame_offsets.push_back(base + off[i]);
    for (std::uint64_t c : **cells) {
      if (c > UINT32_MAX) return traj_fail(TrajError::mismatch("gist cell index exceeds u32 range"));
      frame_cells.push_back(static_cast<std::uint32_t>(c));
    }
    frame_sw.insert(frame_sw.end(), (*fsw)->begin(), (*fsw)->end());
    frame_ww.insert(frame_ww.end(), (*fww)->begin(), (*fww)->end());
  }
  return {};
}

}  // namespace sylo::engine
