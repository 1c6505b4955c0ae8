// Movebad: re-places the molecules that fit worst next to well-fitting
// molecules of their structure (or at random), repairing constraint
// violations with short optimiser runs on the moved molecule alone.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pack_internal.hpp"

namespace kelm::pack::detail {

namespace {

// Uniform index in [0, bound) from 64-bit words, rejecting the biased zone.
std::uint64_t uniform_index(kelm::common::ChaCha12& rng, std::uint64_t bound) {
  // Bound must not be zero, as the shift would then be by the full word width. Shifting bound up
  // to the top bit keeps at least half of all words: for bound 3 the zone ends just below 3 *
  // 2^62, so three quarters pass.
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const std::uint64_t w = rng.next_u64();
    // The high half of the 128-bit product is w scaled down to [0, bound), which avoids a
    // division; the low half decides whether the draw is kept.
    const unsigned __int128 m = static_cast<unsigned __int128>(w) * bound;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

}  // namespace

// Returns how many molecules to move and how many of the best may serve as targets. With bad = 20,
// n = 100, movefrac 0.05 and cap 3, K is 5 and the result is {3, 5}: the cap limits the moves
// only.
std::pair<std::size_t, std::size_t> movebad_counts(std::size_t bad, std::size_t n, float movefrac,
                                                   std::size_t cap) {
  float t = std::min(static_cast<float>(bad) / static_cast<float>(n), movefrac);
  if (std::isnan(t)) t = static_cast<float>(bad) / static_cast<float>(n);
  const float kf = std::floor(t * static_cast<float>(n));
  std::size_t K = 0;
  if (kf > 0.0f)
    K = kf >= 1.8e19f ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(kf);
  // Small structures would round down to no move: n = 10 at 0.05 gives 0.5, floored to 0. At least
  // one is moved instead.
  K = std::max<std::size_t>(1, K);
  return {std::min({n, std::max<std::size_t>(cap, 1), K}), std::min(n, K)};
}

// Scores are measured once, up front, and are not refreshed as molecules move, so a later move in
// the same call still ranks by the old positions. Without a scope all structures are handled.
PackResult<void> pack_movebad(const PackConfig& cfg, RunState& st, std::optional<std::size_t> scope,
                              bool measure_overlaps) {
  const float mf = cfg.movefrac.value_or(0.05f);
  if (mf <= 0.0f) return {};
  const float p = cfg.precision.value_or(0.01f);
  const std::size_t M = st.mol_struct.size();
  const auto& L = st.box.lengths;
  const auto& O = st.box.origin;
  // Random region.
  Vec3f qlo, qhi;
  // This region serves movebadrandom only. It is fixed before anything moves: sidemax around the
  // box centre if given, else the extent of all atoms padded by 1.1 times the largest radius, else
  // the box.
  if (cfg.sidemax) {
    for (int k = 0; k < 3; ++k) {
      const float c = O[k] + L[k] / 2.0f;
      qlo[k] = c - *cfg.sidemax;
      qhi[k] = c + *cfg.sidemax;
    }
  } else if (!st.coords.empty()) {
    float rmax = 0.0f;
    for (const auto& r : st.radii) rmax = std::max(rmax, r.radius);
    qlo = {INFINITY, INFINITY, INFINITY};
    qhi = {-INFINITY, -INFINITY, -INFINITY};
    for (const auto& c : st.coords)
      for (int k = 0; k < 3; ++k) {
        qlo[k] = std::min(qlo[k], c[k]);
        qhi[k] = std::max(qhi[k], c[k]);
      }
    for (int k = 0; k < 3; ++k) {
      qlo[k] -= 1.1f * rmax;
      qhi[k] += 1.1f * rmax;
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      qlo[k] = O[k];
      qhi[k] = O[k] + L[k];
    }
  }
  // Molecule ids count from 1; ids below 1 are clamped to the first molecule so that the
  // subtraction cannot wrap.
  auto mol_of = [](std::int32_t id) {
    return static_cast<std::size_t>(std::max<std::int32_t>(id, 1) - 1);
  };
  const std::size_t na = st.coords.size();
  std::vector<float> atom_ov(na, 0.0f), atom_vi(na, 0.0f);
  std::vector<float> mol_ov(M, 0.0f), mol_vi(M, 0.0f);
  auto in_scope = [&](std::size_t a) {
    const std::size_t m = mol_of(st.atoms[a].mol_id);
    return !scope || (m < M && st.mol_struct[m] == *scope);
  };
  // When this is skipped, the overlap scores stay zero and only constraint violations can mark a
  // molecule as bad.
  if (measure_overlaps) {
    for (std::size_t a = 0; a < na; ++a) {
      if (scope && !in_scope(a)) continue;
      const Vec3f pa = st.coords[a];
      sylo::core::spatial_grid_for_each_near(st.grid, pa, [&](std::size_t b) {
        // Handles each pair once, from its lower index, and credits both atoms below.
        if (b <= a || b >= na) return;
        if (scope && !in_scope(b)) return;
        if (st.atoms[a].mol_id == st.atoms[b].mol_id) return;
        float e[3] = {pa[0] - st.coords[b][0], pa[1] - st.coords[b][1], pa[2] - st.coords[b][2]};
        if (st.box.pbc.periodic)
          for (int k = 0; k < 3; ++k)
            if (L[k] > 0.0f) e[k] -= L[k] * std::round(e[k] / L[k]);
        // Overlap is a difference of squares, not a distance: radii summing to 2 at distance 1.5
        // score 4 - 2.25 = 1.75. An atom keeps its worst pair, not the sum.
        const float s = st.radii[a].radius + st.radii[b].radius;
        const float ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        if (s * s > ee) {
          const float v = s * s - ee;
          atom_ov[a] = std::max(atom_ov[a], v);
          atom_ov[b] = std::max(atom_ov[b], v);
        }
      });
    }
  }
  for (std::size_t k = 0; k < M && k < st.mol_atoms.size(); ++k) {
    const std::size_t s = st.mol_struct[k];
    if (scope && s != *scope) continue;
    if (s >= cfg.structures.size()) continue;
    const auto& spec = cfg.structures[s];
    if (spec.constraints.empty() && spec.atom_constraints.empty()) continue;
    std::size_t j = 0;
    for (auto a : st.mol_atoms[k]) {
      // Atom numbers in constraints are 1-based positions within the molecule, so the count must
      // advance even for atoms skipped on the next line.
      ++j;
      if (a >= na) continue;
      float v = 0.0f;
      for (const auto& c : spec.constraints) {
        const float pen = sylo::core::constraint_penalty_gradient(st.coords[a], c).value;
        if (pen > 0.0f) v += pen;
      }
      for (const auto& ac : spec.atom_constraints)
        if (std::find(ac.indices.begin(), ac.indices.end(), j) != ac.indices.end()) {
          const float pen =
              sylo::core::constraint_penalty_gradient(st.coords[a], ac.constraint).value;
          if (pen > 0.0f) v += pen;
        }
      atom_vi[a] = v;
    }
  }
  for (std::size_t a = 0; a < st.atoms.size() && a < na; ++a) {
    const std::size_t m = mol_of(st.atoms[a].mol_id);
    if (m >= M) continue;
    mol_ov[m] = std::max(mol_ov[m], atom_ov[a]);
    mol_vi[m] = std::max(mol_vi[m], atom_vi[a]);
  }
  for (std::size_t s = 0; s < cfg.structures.size() && s < st.struct_mols.size(); ++s) {
    if (scope && s != *scope) continue;
    const auto& spec = cfg.structures[s];
    if (spec.fixed) continue;
    const auto& mols = st.struct_mols[s];
    if (mols.empty()) continue;
    const auto& T = st.templates[s];
    const std::size_t n = mols.size();
    std::vector<std::pair<std::int32_t, float>> cand;
    cand.reserve(n);
    std::size_t B = 0;
    for (auto k : mols) {
      const float o = mol_ov[k - 1], g = mol_vi[k - 1];
      // Either score above the precision is enough. Good molecules all get 0, and the stable sort
      // then keeps them in their original order at the front.
      const bool bad = p < g || p < o;
      cand.emplace_back(static_cast<std::int32_t>(k), bad ? o + g : 0.0f);
      B += bad ? 1 : 0;
    }
    if (B == 0) continue;
    const auto [N, P] = movebad_counts(B, n, mf, T.move_cap);
    std::stable_sort(cand.begin(), cand.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<Vec3f> newpos;
    // The worst N sit at the end of the ascending list, while targets are drawn from the first P.
    for (std::size_t e = n - N; e < n; ++e) {
      const std::size_t i = static_cast<std::size_t>(cand[e].first) - 1;
      if (i >= st.mol_atoms.size() || st.mol_atoms[i].empty()) continue;
      const auto& idx = st.mol_atoms[i];
      std::vector<Vec3f> saved;
      saved.reserve(idx.size());
      // The grid update below needs the old positions, and st.coords is overwritten before it
      // runs.
      for (auto a : idx) saved.push_back(st.coords[a]);
      // Drawn even when movebadrandom will pick the centre, because a rotating molecule still
      // copies this target's angles.
      const std::size_t j = static_cast<std::size_t>(uniform_index(st.rng, P));
      const std::size_t target = static_cast<std::size_t>(cand[j].first) - 1;
      const bool random = target >= M || cfg.movebadrandom;
      if (idx.size() != T.atoms.size())
        return placement_failed("movebad atom mapping mismatch for target molecule");
      if (cfg.max_attempts.value_or(100000) == 0)
        return placement_failed("movebad failed to re-place");
      // A rotating molecule takes its target's angles, or draws new ones.
      Quaternion q{0, 0, 0, 1};
      Vec3f ang{0, 0, 0};
      if (spec.rotate && target < M) {
        const auto& tp = st.placements[target];
        ang = {tp.a1, tp.a2, tp.a3};
        q = sylo::core::euler_to_quaternion(ang[0], ang[1], ang[2]);
      } else {
        std::tie(q, ang) = pack_draw_orientation(st.rng, spec);
      }
      Vec3f c;
      if (!random) {
        // The new centre lands within 30% of the span from the target on each axis: a span of 10
        // gives ±3. The floor keeps the interval from collapsing for a single atom.
        const float h = std::max(0.3f * T.span, 0.001f);
        const auto& tp = st.placements[target];
        const Vec3f tc{tp.x, tp.y, tp.z};
        for (int k = 0; k < 3; ++k) c[k] = tc[k] + pack_uniform(st.rng, -h, h);
      } else if (cfg.movebadrandom) {
        for (int k = 0; k < 3; ++k) c[k] = pack_uniform(st.rng, qlo[k], qhi[k]);
      } else {
        auto rc = pack_random_center(st.rng, L, T.radius);
        if (!rc) return pack_fail(rc.error());
        // The box origin is added because the draw is given only the box lengths.
        for (int k = 0; k < 3; ++k) c[k] = (*rc)[k] + O[k];
      }
      pack_place_template_coordinates(T, q, c, newpos);
      const bool ok = pack_check_structure_constraints(newpos, spec, st.box);
      // Coordinates, atom records, radii, placement and grid all describe the same molecule, so
      // they are updated together before the optimiser is given st.
      for (std::size_t m = 0; m < idx.size(); ++m) {
        st.coords[idx[m]] = newpos[m];
        st.atoms[idx[m]].coords = newpos[m];
        st.radii[idx[m]] = T.radii[m];
      }
      st.placements[i] = {c[0], c[1], c[2], ang[0], ang[1], ang[2]};
      for (std::size_t m = 0; m < idx.size(); ++m)
        sylo::core::spatial_grid_move(st.grid, idx[m], saved[m], newpos[m]);
      if (!ok && !(spec.constraints.empty() && spec.atom_constraints.empty())) {
        PackConfig short_cfg = cfg;
        // Keeps the first repair between 1 and 8 iterations: a limit of 50 becomes 8, and an unset
        // one is 8 as well. The full limit is used only if constraints still fail afterwards.
        short_cfg.gencan_maxit =
            cfg.gencan_maxit
                ? std::min<std::uint64_t>(std::max<std::uint64_t>(*cfg.gencan_maxit, 1), 8)
                : 8;
        if (auto r = pack_gencan(short_cfg, st, st.radii, false, s, i, false); !r)
          return pack_fail(r.error());
        // Read back from st, since newpos still holds the positions from before the optimiser ran.
        std::vector<Vec3f> cur;
        for (auto a : idx) cur.push_back(st.coords[a]);
        if (!pack_check_structure_constraints(cur, spec, st.box))
          if (auto r = pack_gencan(cfg, st, st.radii, false, s, i, false); !r)
            return pack_fail(r.error());
      }
    }
  }
  return {};
}

}  // namespace kelm::pack::detail
