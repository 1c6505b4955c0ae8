/*
 * Computes phi and psi for each selected residue in every frame and gathers them into one matrix
 * of degrees. RamaPlan::init finds the N, CA and C atoms by name and prepares two index tables,
 * one into whole frames and one into chunks that hold just those atoms. Each process method hands
 * its matching table to run_frames, which appends phi then psi per residue to output, with NaN
 * where an angle cannot be formed. finalize moves that buffer out, so init must run before the
 * plan is used again.
 */
#include "sylo/engine/plans/analysis/rama.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/core/interner.hpp"
#include "sylo/core/source.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/analysis/frame_image.hpp"
#include "sylo/engine/plans/analysis/secondary_structure.hpp"
#include "sylo/core/vec3.hpp"

namespace sylo::engine {

namespace {

core::Vec3d atom_pos(const core::FrameChunk& chunk, std::size_t f, std::uint32_t i) {
  const auto& p = chunk.coords[f * chunk.n_atoms + i];
  return {double(p.x), double(p.y), double(p.z)};
}

using core::vec3::dot;
using core::vec3::sub;

// Measures the turn about b1 between the parts of b0 and b2 at right angles to it. With b0 =
// (1,0,0), b1 = (0,0,1) and b2 = (0,1,0), v is (1,0,0), w and x are both (0,1,0), and atan2(1, 0)
// gives 90 degrees.
std::optional<double> dihedral_of_bonds(const core::Vec3d& b0, const core::Vec3d& b1,
                                        const core::Vec3d& b2) {
  // b0 = P0 - P1, b1 = P2 - P1, b2 = P3 - P2.
  const double bb = dot(b1, b1);
  // Coincident middle atoms leave no axis to turn about.
  if (bb == 0.0) return std::nullopt;
  const double bl = std::sqrt(bb);
  const core::Vec3d bh{b1[0] / bl, b1[1] / bl, b1[2] / bl};
  const double p0 = dot(b0, bh), p2 = dot(b2, bh);
  core::Vec3d v{b0[0] - p0 * bh[0], b0[1] - p0 * bh[1], b0[2] - p0 * bh[2]};
  core::Vec3d w{b2[0] - p2 * bh[0], b2[1] - p2 * bh[1], b2[2] - p2 * bh[2]};
  const double vv = dot(v, v), ww = dot(w, w);
  // An outer bond in line with the axis has no perpendicular part, so the angle is undefined.
  if (vv == 0.0 || ww == 0.0) return std::nullopt;
  const double vl = std::sqrt(vv), wl = std::sqrt(ww);
  for (int i = 0; i < 3; ++i) {
    v[i] /= vl;
    w[i] /= wl;
  }
  const core::Vec3d x{bh[1] * v[2] - bh[2] * v[1], bh[2] * v[0] - bh[0] * v[2],
                      bh[0] * v[1] - bh[1] * v[0]};
  return std::atan2(dot(x, w), dot(v, w)) * 57.29577951308232;
}

std::optional<double> imaged_dihedral(const core::FrameChunk& chunk, std::size_t f,
                                      const FrameImage& im, std::uint32_t i0, std::uint32_t i1,
                                      std::uint32_t i2, std::uint32_t i3) {
  const auto p0 = atom_pos(chunk, f, i0), p1 = atom_pos(chunk, f, i1), p2 = atom_pos(chunk, f, i2),
             p3 = atom_pos(chunk, f, i3);
  return dihedral_of_bonds(im.apply(sub(p0, p1)), im.apply(sub(p2, p1)), im.apply(sub(p3, p2)));
}

}  // namespace

// Builds the frame's image for this one call; run_frames builds it once per frame and shares it
// over all residues.
std::optional<double> rama_dihedral(const core::FrameChunk& chunk, std::size_t f, std::uint32_t i0,
                                    std::uint32_t i1, std::uint32_t i2, std::uint32_t i3) {
  return imaged_dihedral(chunk, f, FrameImage::of(chunk, f), i0, i1, i2, i3);
}

core::TrajResult<void> RamaPlan::init(const core::System& sys, Device) {
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  output.clear();
  frames = 0;
  residues.clear();
  labels.clear();
  io_indices.clear();
  local_residues.clear();
  const auto& a = sys.atoms;
  for (const auto& [b, e] : selected_residue_runs(sys, selection)) {
    RamaResidue r;
    for (std::size_t i = b; i < e; ++i) {
      const auto name = sys.strings.text_of(a.name[i]);
      if (!name) continue;
      // Case is ignored, and when a name occurs twice in a run the later atom replaces the earlier
      // one.
      const std::string up = core::ascii_upper(*name);
      if (up == "N")
        r.n = std::uint32_t(i);
      else if (up == "CA")
        r.ca = std::uint32_t(i);
      else if (up == "C")
        r.c = std::uint32_t(i);
    }
    // A residue lacking a backbone atom keeps its entry, so labels and column pairs stay in step;
    // both its angles come out as NaN.
    residues.push_back(r);
    for (const auto& at : {r.n, r.ca, r.c})
      if (at) io_indices.push_back(*at);
    const auto rn = sys.strings.text_of(a.resname[b]);
    labels.push_back(std::string(rn ? *rn : std::string_view("RES")) + ":" +
                     std::to_string(a.resid[b]));
  }
  // Only the backbone atoms are read, sorted and unique, each residue's
  // atoms renumbered by their place in that list.
  std::ranges::sort(io_indices);
  const auto [first, last] = std::ranges::unique(io_indices);
  io_indices.erase(first, last);
  auto local = [&](const std::optional<std::uint32_t>& i) -> std::optional<std::uint32_t> {
    if (!i) return std::nullopt;
    // Each index present was pushed above, so the search finds it: atoms 4, 5 and 9 become 0, 1
    // and 2.
    return std::uint32_t(std::ranges::lower_bound(io_indices, *i) - io_indices.begin());
  };
  for (const auto& r : residues) local_residues.push_back({local(r.n), local(r.ca), local(r.c)});
  return {};
}

core::TrajResult<void> RamaPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                               Device) {
  run_frames(chunk, residues);
  return {};
}

core::TrajResult<void> RamaPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                        std::span<const std::uint32_t> sel,
                                                        const core::System&, Device) {
  // Local indices are places in io_indices, so sel is held against that list before any coordinate
  // is read.
  if (auto r = check_selected_io("rama", sel, io_indices); !r) return r;
  run_frames(chunk, local_residues);
  return {};
}

void RamaPlan::run_frames(const core::FrameChunk& chunk, const std::vector<RamaResidue>& res) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = res.size();
  auto put = [&](const std::optional<double>& a) {
    if (!a) {
      output.push_back(nan);
      return;
    }
    double v = *a;
    // atan2 yields -180 to 180 degrees; with range360 set, -60 is stored as 300.
    if (range360 && v < 0.0) v += 360.0;
    output.push_back(static_cast<float>(v));
  };
  auto neg = [](const core::Vec3d& d) { return core::Vec3d{-d[0], -d[1], -d[2]}; };
  auto full = [](const RamaResidue& r) { return r.n && r.ca && r.c; };
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const FrameImage im = FrameImage::of(chunk, f);
    auto bond = [&](std::uint32_t to, std::uint32_t from) {
      return im.apply(sub(atom_pos(chunk, f, to), atom_pos(chunk, f, from)));
    };
    // Each bond is imaged once and shared by the two angles that use it:
    // negating a displacement negates its image, so the angles are those of
    // imaging every arm of each dihedral on its own.
    core::Vec3d pep_in{};  // C(r-1) -> N(r) reversed: C(r-1) - N(r), imaged
    for (std::size_t r = 0; r < n; ++r) {
      const auto& cur = res[r];
      const bool has_next = r + 1 < n && cur.c && res[r + 1].n;
      const bool is_full = full(cur);
      core::Vec3d pep_out{};  // C(r) - N(r+1), imaged
      // This bond serves psi here and phi of the next residue, so it is computed if either has all
      // three atoms. Otherwise pep_out stays zero and neither angle reads it.
      if (has_next && (is_full || full(res[r + 1]))) pep_out = bond(*cur.c, *res[r + 1].n);
      std::optional<double> phi, psi;
      if (is_full) {
        const core::Vec3d nca = bond(*cur.ca, *cur.n), cac = bond(*cur.c, *cur.ca);
        if (r >= 1 && res[r - 1].c) phi = dihedral_of_bonds(pep_in, nca, cac);
        // psi runs N, CA, C, N(r+1), so its outer arms point opposite to the stored bonds, hence
        // the two negations.
        if (r + 1 < n && res[r + 1].n) psi = dihedral_of_bonds(neg(nca), cac, neg(pep_out));
      }
      put(phi);
      put(psi);
      pep_in = pep_out;
    }
    ++frames;
  }
}

core::TrajResult<PlanOutput> RamaPlan::finalize() {
  const std::size_t cols = 2 * residues.size();
  // With no frames or no residues the matrix has zero rows but still reports two columns per
  // residue.
  if (!residues.empty() && frames > 0)
    return PlanOutput{out::Matrix{std::move(output), frames, cols}};
  return PlanOutput{out::Matrix{{}, 0, cols}};
}

}  // namespace sylo::engine
