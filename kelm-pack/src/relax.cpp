// Relax: overlapping molecules push each other apart by translation only,
// step by step, until the deepest overlap is within the precision.
#include <algorithm>
#include <cmath>

#include "pack_internal.hpp"

namespace kelm::pack::detail {

// Each pass sums the pushes from overlapping pairs into disp before moving anything, so they are
// all measured on the same positions. The arrays atoms, coords and radii share one atom index, and
// placements shares the molecule index of mol_struct, so they must stay in step. An unset step
// count means no passes.
void pack_relax(const PackConfig& cfg, RunState& st, float cell_scale) {
  const std::uint64_t steps = cfg.relax_steps.value_or(0);
  const std::size_t M = st.mol_struct.size();
  if (steps == 0 || st.atoms.empty() || (cfg.relax_step && *cfg.relax_step <= 0.0f) || M == 0 ||
      st.radii.empty())
    return;
  float rmax = 0.0f;
  for (const auto& r : st.radii) rmax = std::max(rmax, r.radius);
  if (!(rmax > 0.0f)) return;
  const float s = cfg.relax_step.value_or(0.5f);
  const float p = cfg.precision.value_or(0.01f);
  const float b = cfg.fbins.value_or(kSqrt3f);
  // Molecule ids count from 1: id 3 gives index 2, while 0 and negative ids fall into index 0.
  auto mol_of = [](std::int32_t id) {
    return static_cast<std::size_t>(std::max<std::int32_t>(id, 1) - 1);
  };
  std::vector<std::vector<std::size_t>> mol_atoms(M);
  for (std::size_t a = 0; a < st.atoms.size(); ++a) {
    const std::size_t m = mol_of(st.atoms[a].mol_id);
    if (m < M) mol_atoms[m].push_back(a);
  }
  std::vector<float> margin(M, 0.0f);
  std::vector<std::uint8_t> movable(M, 1);
  for (std::size_t j = 0; j < M; ++j) {
    const std::size_t t = st.mol_struct[j];
    if (t < st.templates.size()) {
      margin[j] = st.templates[t].radius;
      movable[j] = (t < cfg.structures.size() && cfg.structures[t].fixed) ? 0 : 1;
    }
  }
  // With cell_scale 1, b 1.5 and a largest radius of 2, the cell is 1.5 * 4 = 6 wide. The floor
  // keeps a zero scale from giving a zero cell.
  const float h = std::max(cell_scale * (b * (2.0f * rmax)), 0.000001f);
  const auto& L = st.box.lengths;
  const auto& O = st.box.origin;
  std::vector<Vec3f> disp(M);
  std::vector<Vec3f> cand;
  for (std::uint64_t step = 0; step < steps; ++step) {
    std::fill(disp.begin(), disp.end(), Vec3f{0, 0, 0});
    float dmax = 0.0f;
    Vec3f lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (const auto& c : st.coords)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], c[k]);
        hi[k] = std::max(hi[k], c[k]);
      }
    for (int k = 0; k < 3; ++k) {
      lo[k] -= h;
      hi[k] += h;
    }
    auto grid = sylo::core::spatial_grid_new(h, lo, hi);
    for (std::size_t a = 0; a < st.coords.size(); ++a) {
      const Vec3f pa = st.coords[a];
      // The atom is inserted after its own query, so the grid holds just the earlier atoms and a
      // pair is pushed once.
      sylo::core::spatial_grid_for_each_near(grid, pa, [&](std::size_t bi) {
        if (!(bi < a)) return;
        const std::size_t A = mol_of(st.atoms[a].mol_id), B = mol_of(st.atoms[bi].mol_id);
        if (A == B || A >= M || B >= M) return;
        const Vec3f e{pa[0] - st.coords[bi][0], pa[1] - st.coords[bi][1], pa[2] - st.coords[bi][2]};
        const float sig = st.radii[a].radius + st.radii[bi].radius;
        const float ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        if (ee >= sig * sig) return;
        const float d = std::sqrt(ee);
        dmax = std::max(dmax, sig - d);
        Vec3f u;
        if (d > 0.000001f) {
          u = {e[0] / d, e[1] / d, e[2] / d};
        } else {
          // Coincident centres give no direction, so one is derived from the two indices and is
          // the same on a rerun. The unsigned arithmetic wraps; a byte of 0 maps to -1 and 255 to
          // 1.
          const std::uint32_t v = static_cast<std::uint32_t>(a) * 1284865837u +
                                  static_cast<std::uint32_t>(bi) - 144211633u;
          const float w[3] = {static_cast<float>(v & 0xFF) / 255.0f * 2.0f - 1.0f,
                              static_cast<float>((v >> 8) & 0xFF) / 255.0f * 2.0f - 1.0f,
                              static_cast<float>((v >> 16) & 0xFF) / 255.0f * 2.0f - 1.0f};
          const float wn = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
          u = wn > 0.000001f ? Vec3f{w[0] / wn, w[1] / wn, w[2] / wn} : Vec3f{1, 0, 0};
        }
        const float k = sig - d;
        // Radii 2 and 2 at distance 3 overlap by 1: two movable molecules shift 0.5 each, but
        // beside a fixed one the movable one takes the full 1.
        if (movable[A] && movable[B]) {
          for (int c = 0; c < 3; ++c) {
            disp[A][c] += (k / 2.0f) * u[c];
            disp[B][c] -= (k / 2.0f) * u[c];
          }
        } else if (movable[A]) {
          for (int c = 0; c < 3; ++c) disp[A][c] += k * u[c];
        } else if (movable[B]) {
          for (int c = 0; c < 3; ++c) disp[B][c] -= k * u[c];
        }
      });
      sylo::core::spatial_grid_insert(grid, a, pa);
    }
    if (dmax <= p) return;
    for (std::size_t j = 0; j < M; ++j) {
      if (!movable[j]) continue;
      // The summed push is averaged over the atoms: with s 0.5 and 10 atoms, a sum of 4 moves the
      // molecule 0.2.
      const float f = s / static_cast<float>(std::max<std::size_t>(mol_atoms[j].size(), 1));
      const Vec3f g{f * disp[j][0], f * disp[j][1], f * disp[j][2]};
      if (std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) <= 0.000001f) continue;
      auto& pl = st.placements[j];
      const Vec3f c{pl.x, pl.y, pl.z};
      Vec3f q{c[0] + g[0], c[1] + g[1], c[2] + g[2]};
      // The centre stays a margin inside the walls: origin 0, length 40 and margin 5 allow 5 to
      // 35. A narrower box skips this, since std::clamp needs its lower bound not above its upper.
      for (int k = 0; k < 3; ++k)
        if (L[k] > 2.0f * margin[j])
          q[k] = std::clamp(q[k], O[k] + margin[j], O[k] + L[k] - margin[j]);
      const Vec3f D{q[0] - c[0], q[1] - c[1], q[2] - c[2]};
      if (std::sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]) <= 0.000001f) continue;
      // Constraints are tested on trial coordinates, so a refused move leaves the molecule in
      // place for this pass.
      cand.clear();
      for (auto a : mol_atoms[j])
        cand.push_back({st.coords[a][0] + D[0], st.coords[a][1] + D[1], st.coords[a][2] + D[2]});
      const std::size_t t = st.mol_struct[j];
      const bool ok = t < cfg.structures.size()
                          ? pack_check_structure_constraints(cand, cfg.structures[t], st.box)
                          : true;
      if (!ok) continue;
      // Positions live in coords, atoms and the placement, and later passes read them again, so
      // they must change together.
      for (std::size_t m = 0; m < mol_atoms[j].size(); ++m) {
        st.coords[mol_atoms[j][m]] = cand[m];
        st.atoms[mol_atoms[j][m]].coords = cand[m];
      }
      pl.x = c[0] + D[0];
      pl.y = c[1] + D[1];
      pl.z = c[2] + D[2];
    }
  }
}

}  // namespace kelm::pack::detail
