#include "sylo/engine/plans/analysis/rama.hpp"

#include <cmath>
#include <limits>

#include "sylo/core/interner.hpp"
#include "sylo/engine/plans/analysis/frame_image.hpp"
#include "sylo/engine/plans/analysis/secondary_structure.hpp"

namespace sylo::engine {

namespace {

core::Vec3d atom_pos(const core::FrameChunk& chunk, std::size_t f, std::uint32_t i) {
  const auto& p = chunk.coords[f * chunk.n_atoms + i];
  return {double(p.x), double(p.y), double(p.z)};
}

core::Vec3d sub(const core::Vec3d& a, const core::Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot3(const core::Vec3d& a, const core::Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::optional<double> dihedral_of_bonds(const core::Vec3d& b0, const core::Vec3d& b1, const core::Vec3d& b2) {
  // b0 = P0 - P1, b1 = P2 - P1, b2 = P3 - P2.
  const double bb = dot3(b1, b1);
  if (bb == 0.0) return std::nullopt;
  const double bl = std::sqrt(bb);
  const core::Vec3d bh{b1[0] / bl, b1[1] / bl, b1[2] / bl};
  const double p0 = dot3(b0, bh), p2 = dot3(b2, bh);
  core::Vec3d v{b0[0] - p0 * bh[0], b0[1] - p0 * bh[1], b0[2] - p0 * bh[2]};
  core::Vec3d w{b2[0] - p2 * bh[0], b2[1] - p2 * bh[1], b2[2] - p2 * bh[2]};
  const double vv = dot3(v, v), ww = dot3(w, w);
  if (vv == 0.0 || ww == 0.0) return std::nullopt;
  const double vl = std::sqrt(vv), wl = std::sqrt(ww);
  for (int i = 0; i < 3; ++i) {
    v[i] /= vl;
    w[i] /= wl;
  }
  const core::Vec3d x{bh[1] * v[2] - bh[2] * v[1], bh[2] * v[0] - bh[0] * v[2], bh[0] * v[1] - bh[1] * v[0]};
  return std::atan2(dot3(x, w), dot3(v, w)) * 57.29577951308232;
}

std::optional<double> imaged_dihedral(const core::FrameChunk& chunk, std::size_t f, const FrameImage& im,
                                      std::uint32_t i0, std::uint32_t i1, std::uint32_t i2, std::uint32_t i3) {
  const auto p0 = atom_pos(chunk, f, i0), p1 = atom_pos(chunk, f, i1), p2 = atom_pos(chunk, f, i2),
             p3 = atom_pos(chunk, f, i3);
  return dihedral_of_bonds(im.apply(sub(p0, p1)), im.apply(sub(p2, p1)), im.apply(sub(p3, p2)));
}

}  // namespace

std::optional<double> rama_dihedral(const core::FrameChunk& chunk, std::size_t f, std::uint32_t i0, std::uint32_t i1,
                                    std::uint32_t i2, std::uint32_t i3) {
  return imaged_dihedral(chunk, f, FrameImage::of(chunk, f), i0, i1, i2, i3);
}

core::TrajResult<void> RamaPlan::init(const core::System& sys, Device) {
  output.clear();
  frames = 0;
  residues.clear();
  labels.clear();
  const auto& a = sys.atoms;
  for (const auto& [b, e] : selected_residue_runs(sys, selection)) {
    RamaResidue r;
    for (std::size_t i = b; i < e; ++i) {
      const auto name = sys.strings.text_of(a.name[i]);
      if (!name) continue;
      const std::string up = core::ascii_upper(*name);
      if (up == "N") r.n = std::uint32_t(i);
      else if (up == "CA") r.ca = std::uint32_t(i);
      else if (up == "C") r.c = std::uint32_t(i);
    }
    residues.push_back(r);
    const auto rn = sys.strings.text_of(a.resname[b]);
    labels.push_back(std::string(rn ? *rn : std::string_view("RES")) + ":" + std::to_string(a.resid[b]));
  }
  return {};
}

core::TrajResult<void> RamaPlan::process_chunk(const core::FrameChunk& chunk, const core::System&, Device) {
  if (residues.empty()) return {};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = residues.size();
  auto put = [&](const std::optional<double>& a) {
    if (!a) {
      output.push_back(nan);
      return;
    }
    double v = *a;
    if (range360 && v < 0.0) v += 360.0;
    output.push_back(static_cast<float>(v));
  };
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const FrameImage im = FrameImage::of(chunk, f);
    for (std::size_t r = 0; r < n; ++r) {
      const auto& cur = residues[r];
      const bool full = cur.n && cur.ca && cur.c;
      std::optional<double> phi, psi;
      if (full && r >= 1 && residues[r - 1].c)
        phi = imaged_dihedral(chunk, f, im, *residues[r - 1].c, *cur.n, *cur.ca, *cur.c);
      if (full && r + 1 < n && residues[r + 1].n)
        psi = imaged_dihedral(chunk, f, im, *cur.n, *cur.ca, *cur.c, *residues[r + 1].n);
      put(phi);
      put(psi);
    }
    ++frames;
  }
  return {};
}

core::TrajResult<PlanOutput> RamaPlan::finalize() {
  const std::size_t cols = 2 * residues.size();
  if (!residues.empty() && frames > 0) return PlanOutput{out::Matrix{std::move(output), frames, cols}};
  return PlanOutput{out::Matrix{{}, 0, cols}};
}

}  // namespace sylo::engine
