/*
 * Moves the atoms of a built structure to remove van der Waals overlaps, and reports what was
 * done. There are three ways in: a targeted pass that moves only atoms within a few bonds of an
 * overlap, a spring model that shifts whole residues, and a minimiser run on a synthetic topology.
 * The last two hand over to the targeted pass when overlaps remain, and the two reports are then
 * merged into one. The targeted and spring passes work on copies of the positions and write the
 * atoms back only at the end. The remaining functions turn a report into an overlap status or
 * topology metadata.
 */
#include "kelm/build/relax.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>

#include "numeric.hpp"
#include "ascii_text.hpp"
#include "kelm/build/minimize.hpp"

namespace kelm::build {

namespace {

using Hops = std::vector<std::optional<std::uint64_t>>;

Point3 diff(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

std::vector<Point3> positions_of(const std::vector<BuiltAtom>& atoms) {
  std::vector<Point3> p;
  p.reserve(atoms.size());
  for (const auto& a : atoms) p.push_back({a.coords[0], a.coords[1], a.coords[2]});
  return p;
}

// Direction of an overlap pair from j towards i; coincident atoms take a
// fixed direction from their indices.
Point3 pair_direction(const std::vector<Point3>& w, const VdwOverlapPair& p) {
  // The stored distance is the divisor, so the scan that made the pair must have run on these same
  // positions, or the result is not a unit vector. Below 0.000001 Å the division would blow up,
  // hence the fixed direction.
  if (p.distance_angstrom > 0.000001f) {
    const Point3 d = diff(w[p.first], w[p.second]);
    return {d[0] / p.distance_angstrom, d[1] / p.distance_angstrom, d[2] / p.distance_angstrom};
  }
  // Unsigned arithmetic wraps, so the mix is well defined for large indices and a given pair gets
  // the same direction in each run. The three low bytes then map from 0..255 to -1..1: 0 gives -1
  // and 255 gives 1.
  const std::uint32_t h = static_cast<std::uint32_t>(p.first) * 1284865837u +
                          static_cast<std::uint32_t>(p.second) + 4150755663u;
  Point3 v{2.0f * static_cast<float>(h & 255u) / 255.0f - 1.0f,
           2.0f * static_cast<float>((h >> 8) & 255u) / 255.0f - 1.0f,
           2.0f * static_cast<float>((h >> 16) & 255u) / 255.0f - 1.0f};
  const float l = len(v);
  if (l > 0.000001f) return {v[0] / l, v[1] / l, v[2] / l};
  return {1, 0, 0};
}

// The overlapping atoms themselves (hop 0) are held loosely and their surroundings more firmly, so
// a clash is mostly resolved where it occurs instead of dragging the neighbourhood along.
float restraint_weight(std::uint64_t h) { return h == 0 ? 0.02f : (h == 1 ? 0.07f : 0.14f); }

// Hops serves both as a distance table and as the mask of atoms allowed to move: an unset entry
// means the atom stays still. An index past the end also counts as still.
bool movable(const Hops& hops, std::uint64_t a) { return a < hops.size() && hops[a].has_value(); }

// Holds references, so the atoms and the exclusions must outlive it. `index` is built from the two
// members declared above it and must stay below them. It is built once and shared by the scans of
// a run.
struct Context {
  const std::vector<BuiltAtom>& atoms;
  const ExcludedPairs& excluded;
  float clash_scale;
  ExcludedPairIndex index{excluded, atoms.size()};
  // Positions come in separately because the coordinates inside `atoms` stay at their starting
  // values until the run ends. Callers that pass false for `pairs` use only the count and the
  // largest overlap.
  VdwOverlapScan scan(const std::vector<Point3>& w, bool pairs) const {
    return build_count_vdw_overlap_pairs(atoms, w, clash_scale, index, pairs);
  }
};

// Scans of a phase that moves only the atoms within reach of its seeds. The
// seeds hold every overlapping atom at the phase's start and the others never
// move, so pairs of two still atoms cannot overlap: each scan looks at the
// moving atoms' neighbourhoods only, with the full scan's result and order.
struct PhaseScan {
  const Context& ctx;
  std::vector<std::uint8_t> moving;
  const std::vector<std::uint64_t>& M;
  // The still atoms are hashed once, in the constructor. This is valid only while each scan is
  // given positions in which those atoms have not moved.
  sylo::core::SpatialHash fixed;
  PhaseScan(const Context& c, const std::vector<Point3>& w, const std::vector<std::uint64_t>& list)
      : ctx(c), moving(w.size(), 0), M(list) {
    for (auto a : M)
      if (a < moving.size()) moving[a] = 1;
    // The cell size follows the clash scale but never drops below 1 Å: a scale of 0.9 gives 3.24 Å
    // cells.
    fixed = sylo::core::spatial_hash_new(std::max(3.6f * ctx.clash_scale, 1.0f), w.size() * 2);
    for (std::size_t k = 0; k < w.size(); ++k)
      if (!moving[k]) sylo::core::spatial_hash_insert(fixed, k, w[k]);
  }
  VdwOverlapScan operator()(const std::vector<Point3>& q) const {
    return build_count_vdw_overlap_pairs_moving(ctx.atoms, q, ctx.clash_scale, ctx.excluded,
                                                {fixed, moving, M, &ctx.index}, true);
  }
};

// Sum of three terms: 0.5·kc·overlap² per pair, 2·(length − rest)² per bond, and a pull of each
// movable atom back to its phase start R. An overlap of 0.2 Å with kc 3 adds 0.06. The descent
// loop in build_targeted_steric_relax codes the gradient of these terms by hand, so a change here
// must be mirrored there.
float steric_energy(const std::vector<Point3>& w, const VdwOverlapScan& scan,
                    const std::vector<Point3>& R, const Hops& hops,
                    const std::vector<std::uint64_t>& M, const std::vector<BondRest>& rests,
                    float kc, float e) {
  float E = 0.0f;
  for (const auto& p : scan.pairs) E += 0.5f * kc * p.overlap_angstrom * p.overlap_angstrom;
  for (const auto& b : rests) {
    if (!movable(hops, b.atom_i) && !movable(hops, b.atom_j)) continue;
    const float d = len(diff(w[b.atom_i], w[b.atom_j])) - b.rest;
    E += 2.0f * d * d;
  }
  for (auto a : M) {
    const Point3 d = diff(w[a], R[a]);
    // Reading *hops[a] is valid because M lists exactly the atoms whose hop entry is set.
    E += restraint_weight(*hops[a]) * e * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  return E;
}

// Needs a scan made with its pairs listed. An atom in several overlaps is returned once, and the
// indices come out ascending.
std::vector<std::uint64_t> seeds_of(const VdwOverlapScan& scan) {
  std::vector<std::uint64_t> s;
  for (const auto& p : scan.pairs) {
    s.push_back(p.first);
    s.push_back(p.second);
  }
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

// Shortens the vector without turning it: a length of 0.5 with cap 0.1 is scaled by 0.2. The tiny
// lower bound keeps a zero vector out of the division.
void cap_to(Point3& v, float cap) {
  const float l = len(v);
  if (l > 0.00000001f && l > cap)
    for (float& x : v) x *= cap / l;
}

// Pushes overlapping pairs apart by m(overlap), split between movable ends.
// D keeps its size n; only the movable atoms' entries are written, so only
// those are cleared first.
template <typename Amount>
void push_displacements(std::vector<Point3>& D, const std::vector<std::uint64_t>& M,
                        const std::vector<Point3>& w, const VdwOverlapScan& scan, const Hops& hops,
                        Amount&& amount) {
  D.resize(w.size(), Point3{0, 0, 0});
  for (auto a : M) D[a] = {0, 0, 0};
  for (const auto& p : scan.pairs) {
    const bool mi = movable(hops, p.first), mj = movable(hops, p.second);
    if (!mi && !mj) continue;
    const Point3 u = pair_direction(w, p);
    const float m = amount(p.overlap_angstrom);
    // The full amount is always closed between the two atoms. An amount of 0.056 moves each by
    // 0.028 when both can move, or the single movable one by 0.056.
    const float si = mi && mj ? m * 0.5f : m;
    for (int k = 0; k < 3; ++k) {
      if (mi) D[p.first][k] += u[k] * si;
      if (mj) D[p.second][k] -= u[k] * si;
    }
  }
}

// Bond rests that can act on a phase: those with a movable end, in order.
std::vector<BondRest> movable_rests(std::vector<BondRest> rests, const Hops& hops) {
  std::erase_if(rests, [&](const BondRest& b) {
    return !movable(hops, b.atom_i) && !movable(hops, b.atom_j);
  });
  return rests;
}

// Settings of one phase: how many bonds out from an overlap atoms may move, the step budget, the
// clash stiffness kc, the restraint scale e, the gradient step factor f, the cap c on a descent
// step and the cap P on a push.
struct Stage {
  std::uint64_t depth, budget;
  float kc, e, f, c, P;
};

}  // namespace

// Breadth-first search from all seeds at once, so each atom gets the bond count to its nearest
// seed. On a chain 0-1-2-3 with seed 0 and depth 2 the result is 0, 1, 2 and unset for atom 3.
// Atoms beyond the depth stay unset and thereby fixed.
Hops build_bond_hop_distances(std::size_t n, const NeighbourLists& nbrs,
                              const std::vector<std::uint64_t>& seeds, std::uint64_t depth) {
  Hops hops(n);
  std::deque<std::uint64_t> queue;
  // Seeds outside the structure and repeated seeds are ignored.
  for (auto s : seeds)
    if (s < n && !hops[s]) {
      hops[s] = 0;
      queue.push_back(s);
    }
  while (!queue.empty()) {
    const auto a = queue.front();
    queue.pop_front();
    const std::uint64_t h = *hops[a];
    if (h >= depth || a >= nbrs.size()) continue;
    for (auto b : nbrs[a]) {
      // The queue hands out atoms in order of distance, so an atom already reached has its
      // shortest count and is not queued again. This also ends the search in rings.
      if (b >= n || (hops[b] && *hops[b] <= h + 1)) continue;
      hops[b] = h + 1;
      queue.push_back(b);
    }
  }
  return hops;
}

std::vector<std::uint64_t> build_movable_atom_list(const Hops& hops) {
  std::vector<std::uint64_t> out;
  for (std::size_t a = 0; a < hops.size(); ++a)
    if (hops[a]) out.push_back(a);
  return out;
}

// Rest lengths are the bond lengths found in the given positions, not ideal chemical values, so
// restoring them later returns bonds to the state at the time of this call. Bonds with an index
// outside the positions are dropped, which makes the unchecked indexing by later users valid.
std::vector<BondRest> build_bond_rest_lengths(const BondList& bonds, const std::vector<Point3>& p) {
  std::vector<BondRest> out;
  for (const auto& [i, j] : bonds) {
    if (i >= p.size() || j >= p.size()) continue;
    out.push_back({i, j, std::max(len(diff(p[j], p[i])), 0.001f)});
  }
  return out;
}

// Corrects bonds one after another in place, so each bond sees the shifts of those before it. Two
// passes reduce the error that neighbouring bonds push into each other, but do not promise exact
// lengths.
void build_restore_bond_lengths(std::vector<Point3>& p, const std::vector<BondRest>& rests,
                                const Hops& hops, float cap) {
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& b : rests) {
      const bool mi = movable(hops, b.atom_i), mj = movable(hops, b.atom_j);
      if (!mi && !mj) continue;
      const Point3 v = diff(p[b.atom_j], p[b.atom_i]);
      const float d = std::max(len(v), 0.000001f);
      const float err = d - b.rest;
      if (std::fabs(err) <= 0.0001f) continue;
      // At most half the length error is corrected per visit, limited by the cap. A bond 0.2 Å too
      // long with cap 0.05 gives t = 0.05, so two movable ends move 0.025 each towards one
      // another. A bond that is too short gives a negative t and the ends move apart.
      const float t = std::min(cap, std::max(-cap, err / 2.0f));
      const float ti = mi && mj ? t * 0.5f : t;
      for (int k = 0; k < 3; ++k) {
        const float u = v[k] / d;
        if (mi) p[b.atom_i][k] += u * ti;
        if (mj) p[b.atom_j][k] -= u * ti;
      }
    }
}

void build_targeted_steric_relax(RelaxReport& report, std::vector<BuiltAtom>& atoms,
                                 const BondList& bonds, const RelaxSpec& spec,
                                 std::optional<std::string> raw_coordinates) {
  const std::uint64_t B = spec.steps.value_or(64);
  const float clash = spec.clash_scale.value_or(0.9f);
  // A given step scale is raised to at least 0.05 so that steps cannot vanish. The default 0.25
  // gives base_f 0.045 and base_c 0.035 Å.
  const float s = spec.step_scale ? std::max(*spec.step_scale, 0.05f) : 0.25f;
  const float base_f = 0.18f * s, base_c = 0.14f * s;
  const std::vector<Point3> start = positions_of(atoms);
  const std::size_t n = atoms.size();
  const ExcludedPairs excluded = build_excluded_pairs_1_2_1_3(n, bonds);
  const auto nbrs = build_adjacency_lists(n, bonds);
  const Context ctx{atoms, excluded, clash};
  const VdwOverlapScan first = ctx.scan(start, true);

  // The caller's report is reset completely, so nothing from an earlier run carries over.
  report = RelaxReport{};
  report.mode = "targeted_steric";
  report.steps_requested = B;
  report.initial_overlap_pairs = first.count;
  report.initial_max_clash = first.max_overlap;
  report.raw_coordinates = std::move(raw_coordinates);
  // With no atoms, no steps or no overlaps the atoms are left untouched and the final figures
  // equal the initial ones.
  if (n == 0 || B == 0 || first.count == 0) {
    report.final_overlap_pairs = first.count;
    report.final_max_clash = first.max_overlap;
    report.movable_atom_count = 0;
    return;
  }

  std::vector<Point3> w = start;
  VdwOverlapScan current = first;
  std::uint64_t executed = 0, largest_movable = 0;
  // The second and third phases get half the steps but at least 16: 64 gives 32, and 20 gives 16.
  // Each phase has its own budget and the push sweeps come on top, so steps_executed may exceed
  // steps_requested.
  const std::uint64_t T = std::max<std::uint64_t>(16, B / 2);
  std::vector<Stage> stages;
  for (int st = 0; st < 3; ++st) {
    const float x = static_cast<float>(st);
    const float c = (1.0f + 0.3f * x) * base_c;
    // Later phases reach further and act harder while holding atoms less. The first has depth 2,
    // kc 3.0 and e 1.0; the third has depth 4, kc 4.2, e 0.5, 1.4 times base_f and 1.6 times
    // base_c.
    stages.push_back({static_cast<std::uint64_t>(st + 2), st == 0 ? B : T, 3.0f * (1.0f + 0.2f * x),
                      st == 0 ? 1.0f : (st == 1 ? 0.7f : 0.5f), (1.0f + 0.2f * x) * base_f, c,
                      (1.25f + 0.15f * x) * c});
  }

  for (const auto& stg : stages) {
    if (current.count == 0) break;
    // A full scan, because the seeds must include each overlapping atom of the whole structure.
    // PhaseScan relies on that when it ignores pairs of still atoms.
    current = ctx.scan(w, true);
    if (current.count == 0) break;
    const Hops hops = build_bond_hop_distances(n, nbrs, seeds_of(current), stg.depth);
    const auto M = build_movable_atom_list(hops);
    if (M.empty()) continue;
    const PhaseScan scan_moving(ctx, w, M);
    // Restraints and bond rests refer to the positions at the start of this phase, not of the run,
    // so displacement can build up from phase to phase.
    const std::vector<Point3> R = w;
    const auto rests = movable_rests(build_bond_rest_lengths(bonds, R), hops);
    float E_old = steric_energy(w, current, R, hops, M, rests, stg.kc, stg.e);
    std::uint64_t k = 0;
    // Trial positions equal w but at the movable atoms, which each trial
    // sets afresh; an accepted trial copies them back. Only movable atoms
    // take gradient and push entries.
    std::vector<Point3> q = w, G(n, Point3{0, 0, 0}), D;
    // Descent.
    while (k < stg.budget && current.count > 0) {
      for (auto a : M) G[a] = {0, 0, 0};
      for (const auto& p : current.pairs) {
        const Point3 u = pair_direction(w, p);
        for (int d = 0; d < 3; ++d) {
          // Derivative of the overlap energy: u points from the second atom to the first, so
          // stepping against g moves the first one away along u and the second one the opposite
          // way.
          const float g = -p.overlap_angstrom * stg.kc * u[d];
          if (movable(hops, p.first)) G[p.first][d] += g;
          if (movable(hops, p.second)) G[p.second][d] -= g;
        }
      }
      for (const auto& b : rests) {
        const bool mi = movable(hops, b.atom_i), mj = movable(hops, b.atom_j);
        if (!mi && !mj) continue;
        const Point3 v = diff(w[b.atom_i], w[b.atom_j]);
        const float d = std::max(len(v), 0.000001f);
        for (int c = 0; c < 3; ++c) {
          // Derivative of the bond term 2·(d − rest)². The floor on d above avoids dividing by
          // zero when both atoms coincide.
          const float g = 4.0f * (d - b.rest) * (v[c] / d);
          if (mi) G[b.atom_i][c] += g;
          if (mj) G[b.atom_j][c] -= g;
        }
      }
      for (auto a : M)
        for (int c = 0; c < 3; ++c)
          G[a][c] += 2.0f * restraint_weight(*hops[a]) * stg.e * (w[a][c] - R[a][c]);
      float alpha = 1.0f;
      bool accepted = false;
      // Backtracking line search: alpha starts at 1 and is halved after each failure, down to
      // 1/128 on the eighth trial. It scales both the step and its cap, otherwise capped steps
      // would not shrink as fast.
      for (int trial = 0; trial < 8; ++trial) {
        for (auto a : M) q[a] = w[a];
        for (auto a : M) {
          Point3 step{-alpha * stg.f * G[a][0], -alpha * stg.f * G[a][1], -alpha * stg.f * G[a][2]};
          cap_to(step, alpha * stg.c);
          for (int c = 0; c < 3; ++c) q[a][c] += step[c];
        }
        VdwOverlapScan sc = scan_moving(q);
        const float E_new = steric_energy(q, sc, R, hops, M, rests, stg.kc, stg.e);
        // A trial is taken if it lowers the energy by more than the 0.00001 tolerance, which stops
        // endless tiny gains, or if it leaves no overlap, even when the energy rises.
        if (E_old > E_new + 0.00001f || sc.count == 0) {
          for (auto a : M) w[a] = q[a];
          current = std::move(sc);
          E_old = E_new;
          ++k;
          accepted = true;
          break;
        }
        alpha *= 0.5f;
      }
      // No step length helped, so descent is stuck at these positions. The push sweeps below still
      // get their chance.
      if (!accepted) break;
    }
    // Push sweeps.
    const std::uint64_t K = std::min<std::uint64_t>(std::max<std::uint64_t>(stg.budget / 3, 8), 32);
    for (std::uint64_t j = 0; j < K && current.count > 0;) {
      for (auto a : M) q[a] = w[a];
      const VdwOverlapScan sc0 = scan_moving(q);
      // The push slightly exceeds half the overlap: 0.1 Å gives 0.056, limited by stg.P. An atom
      // in several pairs collects the sum of its pushes, which is why the total is capped once
      // more below.
      push_displacements(D, M, q, sc0, hops,
                         [&](float ov) { return std::min(0.55f * ov + 0.001f, stg.P); });
      for (auto a : M) {
        cap_to(D[a], stg.P);
        for (int c = 0; c < 3; ++c) q[a][c] += D[a][c];
      }
      // Bonds are repaired before the scan, so the sweep is judged on the positions that would
      // actually be kept.
      build_restore_bond_lengths(q, rests, hops, stg.P / 2.0f);
      VdwOverlapScan sc = scan_moving(q);
      const float E_new = steric_energy(q, sc, R, hops, M, rests, stg.kc, stg.e);
      // Same test as in the descent, written in negated form so that a NaN energy counts as no
      // improvement. The rejected trial stays in q and never reaches w.
      if (!(E_old > E_new + 0.00001f || sc.count == 0)) break;
      for (auto a : M) w[a] = q[a];
      current = std::move(sc);
      E_old = E_new;
      k = sat_add(k, 1);
      ++j;
    }
    executed = sat_add(executed, k);
    // Phases can move overlapping sets of atoms, so the report gives the largest single set and
    // not a sum.
    largest_movable = std::max<std::uint64_t>(largest_movable, M.size());
  }

  // Polish small residual overlaps.
  if (current.count > 0 && current.max_overlap <= 0.02f) {
    current = ctx.scan(w, true);
    if (current.count > 0) {
      const Hops hops = build_bond_hop_distances(n, nbrs, seeds_of(current), 4);
      const auto M = build_movable_atom_list(hops);
      if (!M.empty()) {
        const PhaseScan scan_moving(ctx, w, M);
        const auto rests = movable_rests(build_bond_rest_lengths(bonds, w), hops);
        std::vector<Point3> q = w, D;
        std::uint64_t q_count = 0, acc = 0;
        // Allows at most 16 sweeps and stops at the first one that does not help.
        while (q_count <= 15 && current.count > 0) {
          // The cap follows the worst overlap with a margin of 0.01 Å: a maximum of 0.015 gives
          // 0.025. It always lies between 0.01 and 0.08.
          const float cp = std::min(0.08f, std::max(0.01f, current.max_overlap + 0.01f));
          for (auto a : M) q[a] = w[a];
          push_displacements(D, M, q, current, hops,
                             [&](float ov) { return std::min(0.75f * ov + 0.0025f, cp); });
          ++q_count;
          for (auto a : M) {
            cap_to(D[a], cp);
            for (int c = 0; c < 3; ++c) q[a][c] += D[a][c];
          }
          build_restore_bond_lengths(q, rests, hops, 0.35f * cp);
          VdwOverlapScan sc = scan_moving(q);
          // No energy is used here: fewer pairs win, and with equal counts the largest overlap
          // must shrink noticeably. Accepted sweeps therefore never raise the pair count.
          const bool better =
              sc.count < current.count ||
              (sc.count == current.count && sc.max_overlap < current.max_overlap - 0.00001f);
          if (!better) break;
          for (auto a : M) w[a] = q[a];
          current = std::move(sc);
          acc = sat_add(acc, 1);
        }
        executed = sat_add(executed, acc);
        largest_movable = std::max<std::uint64_t>(largest_movable, M.size());
      }
    }
  }

  // The first write to the atoms in this function. Earlier code relied on their coordinates
  // staying at the start and passed the working positions beside them.
  for (std::size_t i = 0; i < n; ++i) atoms[i].coords = {w[i][0], w[i][1], w[i][2]};
  // The final figures come from a full scan of the finished positions, not from the last
  // moving-atom scan.
  const VdwOverlapScan fin = ctx.scan(w, false);
  float sum = 0.0f, maxd = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = len(diff(w[i], start[i]));
    sum += d * d;
    // A NaN displacement is kept out of the maximum but still enters the sum, so it shows up in
    // the rms value.
    if (!std::isnan(d)) maxd = std::max(maxd, d);
  }
  report.steps_executed = executed;
  report.final_overlap_pairs = fin.count;
  report.final_max_clash = fin.max_overlap;
  report.movable_atom_count = largest_movable;
  report.rms_displacement = std::sqrt(sum / static_cast<float>(std::max<std::size_t>(n, 1)));
  report.max_atom_displacement_angstrom = maxd;
}

// Merges the report b of a first run with the report f of the fallback that followed it. Initial
// values come from b, final overlaps from f, and steps are added with saturation. Displacements
// are measured afresh from `start` to `fin`, since those of two runs cannot simply be added.
RelaxReport build_summarize_relax(RelaxReport b, RelaxReport f, const std::vector<Point3>& start,
                                  const std::vector<Point3>& fin) {
  const std::size_t n = std::min(start.size(), fin.size());
  float sum = 0.0f, maxd = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = len(diff(fin[i], start[i]));
    sum += d * d;
    if (!std::isnan(d)) maxd = std::max(maxd, d);
  }
  RelaxReport r;
  r.mode = b.mode;
  r.steps_requested = sat_add(b.steps_requested, f.steps_requested);
  r.steps_executed = sat_add(b.steps_executed, f.steps_executed);
  r.initial_max_clash = b.initial_max_clash;
  r.final_max_clash = f.final_max_clash;
  r.rms_displacement = std::sqrt(sum / static_cast<float>(std::max<std::size_t>(fin.size(), 1)));
  r.initial_overlap_pairs = b.initial_overlap_pairs;
  r.final_overlap_pairs = f.final_overlap_pairs;
  r.movable_atom_count = f.movable_atom_count ? f.movable_atom_count : b.movable_atom_count;
  r.max_atom_displacement_angstrom = maxd;
  r.fallback_mode = f.mode;
  r.fallback_steps_requested = f.steps_requested;
  r.fallback_steps_executed = f.steps_executed;
  // What the first run ended with is kept under the pre_fallback names, because the final fields
  // now describe the state after the fallback.
  r.pre_fallback_max_clash = b.final_max_clash;
  r.pre_fallback_overlap_pairs = b.final_overlap_pairs;
  r.initial_energy_kcal_mol = b.initial_energy_kcal_mol;
  // The targeted pass sets no energies, forces or line search counts. After such a fallback these
  // fields keep the first run's values and so describe the structure before the fallback moved it.
  r.final_energy_kcal_mol =
      f.final_energy_kcal_mol ? f.final_energy_kcal_mol : b.final_energy_kcal_mol;
  r.initial_max_force = b.initial_max_force;
  r.final_max_force = f.final_max_force ? f.final_max_force : b.final_max_force;
  r.accepted_line_search_steps =
      f.accepted_line_search_steps ? f.accepted_line_search_steps : b.accepted_line_search_steps;
  r.rejected_line_search_steps =
      f.rejected_line_search_steps ? f.rejected_line_search_steps : b.rejected_line_search_steps;
  r.termination_reason =
      f.termination_reason ? std::move(f.termination_reason) : std::move(b.termination_reason);
  r.raw_coordinates =
      b.raw_coordinates ? std::move(b.raw_coordinates) : std::move(f.raw_coordinates);
  return r;
}

// Builds a synthetic topology, minimises on it, and falls back to the targeted pass if clashes
// remain. If the topology cannot be built, the outcome carries only a reason and `qc` is left as
// it was.
SyntheticCleanupOutcome build_synthetic_bonded_cleanup(
    BuiltPolymer& built, const BuildQcContext& qc_context, BuildQcReport& qc,
    const std::string& training_path, const std::optional<std::string>& manifest_path) {
  auto topo = build_synthetic_uff_topology(built, training_path, manifest_path);
  if (!topo)
    return {std::nullopt, 0,
            "synthetic bonded cleanup skipped because synthetic topology could not be built: " +
                topo.error().to_string()};
  auto& atoms = built.structure.atoms;
  const std::vector<Point3> start = positions_of(atoms);
  // The clock starts after the topology is built, so the reported time covers the minimiser, the
  // quality reports and the fallback, but not the topology.
  const auto t0 = std::chrono::steady_clock::now();
  BondList bonds;
  for (const auto& [a, b] : built.structure.bonds) bonds.emplace_back(a, b);
  const ExcludedPairs excluded = build_excluded_pairs_1_2_1_3(atoms.size(), bonds);
  const auto before = build_count_vdw_overlap_pairs(atoms, start, 0.9f, excluded, false);
  // Larger structures get fewer steps: 512 atoms still get 720, 513 get 420.
  const std::uint64_t budget = atoms.size() <= 512 ? 720 : 420;

  RelaxReport rep;
  rep.mode = "synthetic_bonded";
  rep.steps_requested = budget;
  rep.initial_max_clash = before.max_overlap;
  rep.initial_overlap_pairs = before.count;
  // With fewer than four atoms the minimiser is not run and the final figures repeat the initial
  // ones. The quality check and the possible fallback below still apply.
  if (atoms.size() >= 4) {
    const auto m = build_minimize_structure(atoms, *topo, budget, 0.45f);
    // The minimiser changes the atoms in place, so positions must be read again here. `start` was
    // copied earlier to measure against.
    const std::vector<Point3> after_pos = positions_of(atoms);
    const auto after = build_count_vdw_overlap_pairs(atoms, after_pos, 0.9f, excluded, false);
    float sum = 0.0f, maxd = 0.0f;
    for (std::size_t i = 0; i < std::min(start.size(), after_pos.size()); ++i) {
      const float d = len(diff(after_pos[i], start[i]));
      sum += d * d;
      if (!std::isnan(d)) maxd = std::max(maxd, d);
    }
    rep.steps_executed = m.steps;
    rep.final_max_clash = after.max_overlap;
    rep.final_overlap_pairs = after.count;
    rep.rms_displacement =
        std::sqrt(sum / static_cast<float>(std::max<std::size_t>(after_pos.size(), 1)));
    rep.max_atom_displacement_angstrom = maxd;
    rep.movable_atom_count = m.moved_atom_count;
    rep.initial_energy_kcal_mol = m.initial_energy;
    rep.final_energy_kcal_mol = m.final_energy;
    rep.initial_max_force = m.initial_max_force;
    rep.final_max_force = m.final_max_force;
    rep.accepted_line_search_steps = m.accepted_steps;
    rep.rejected_line_search_steps = m.rejected_steps;
    rep.termination_reason = m.termination_reason;
  } else {
    rep.final_max_clash = before.max_overlap;
    rep.final_overlap_pairs = before.count;
    rep.termination_reason = "not_needed";
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> qc_bonds(built.structure.bonds.begin(),
                                                                built.structure.bonds.end());
  BuildQcReport report = build_qc_report(atoms, qc_bonds, qc_context);
  // Either sign of trouble is enough: the quality report and the overlap scan are separate
  // measures and need not agree.
  if (report.severe_nonbonded_clash_count != 0 || rep.final_overlap_pairs != 0) {
    RelaxReport steric;
    // The clash scale 0.9 matches the scans above, so overlap counts before and after the fallback
    // are comparable.
    build_targeted_steric_relax(steric, atoms, bonds, RelaxSpec{"targeted_steric", 96, 0.35f, 0.9f},
                                std::nullopt);
    rep = build_summarize_relax(std::move(rep), std::move(steric), start, positions_of(atoms));
    // The fallback has moved the atoms, so the earlier quality report no longer describes them and
    // must be rebuilt.
    report = build_qc_report(atoms, qc_bonds, qc_context);
  }
  const auto dt = std::chrono::steady_clock::now() - t0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(dt).count();
  qc = std::move(report);
  return {std::move(rep), ms < 0 ? 0 : static_cast<std::uint64_t>(ms), std::nullopt};
}

// Takes the most specific source present: the relax report, then the solver cleanup report, and
// only without either a fresh scan of the polymer at clash scale 0.9. The figures of a report are
// used as they stand, so the structure must not have changed since. With no source the status is
// "not_evaluated".
OverlapStatusSummary build_overlap_status_summary(const BuiltPolymer* polymer,
                                                  const RelaxReport* solver_cleanup,
                                                  const RelaxReport* relax) {
  OverlapStatusSummary s;
  std::uint64_t pairs = 0;
  float max_overlap = 0.0f;
  if (relax) {
    s.report_source = "relax";
    pairs = relax->final_overlap_pairs;
    max_overlap = relax->final_max_clash;
  } else if (solver_cleanup) {
    s.report_source = "solver_cleanup";
    pairs = solver_cleanup->final_overlap_pairs;
    max_overlap = solver_cleanup->final_max_clash;
  } else if (polymer) {
    BondList bonds;
    for (const auto& [a, b] : polymer->structure.bonds) bonds.emplace_back(a, b);
    const auto& atoms = polymer->structure.atoms;
    const auto scan = build_count_vdw_overlap_pairs(
        atoms, positions_of(atoms), 0.9f, build_excluded_pairs_1_2_1_3(atoms.size(), bonds), false);
    s.report_source = "final_structure";
    pairs = scan.count;
    max_overlap = scan.max_overlap;
  } else {
    s.status = "not_evaluated";
    return s;
  }
  s.status = pairs == 0 ? "clear" : "remaining";
  s.may_report_no_overlaps = pairs == 0;
  s.overlap_pairs = pairs;
  s.max_overlap_angstrom = max_overlap;
  return s;
}

// Carries over only the fields the metadata has room for here; the fallback, energy and force
// fields are not copied. The overlap metric comes from a constant, not from the report.
kelm::topology::RelaxMetadata build_relax_metadata_from_report(const RelaxReport& r) {
  kelm::topology::RelaxMetadata m;
  m.mode = kelm::topology::topo_relax_mode_from(r.mode);
  m.steps_requested = r.steps_requested;
  m.steps_executed = r.steps_executed;
  m.initial_max_clash = r.initial_max_clash;
  m.final_max_clash = r.final_max_clash;
  m.initial_overlap_pairs = r.initial_overlap_pairs;
  m.final_overlap_pairs = r.final_overlap_pairs;
  m.overlap_metric = kelm::topology::topo_relax_overlap_metric_from_str(kOverlapMetric);
  m.rms_displacement = r.rms_displacement;
  m.raw_coordinates = r.raw_coordinates;
  return m;
}

// Runs the targeted pass when asked for by name; any other mode text gets the spring model. That
// model treats each residue as a body that is shifted as a whole by springs and clash pushes, and
// calls the targeted pass afterwards if overlaps remain.
RelaxReport build_user_relax(BuiltPolymer& polymer, const RelaxGraph& graph, float step_length,
                             const RelaxSpec& spec, std::optional<std::string> raw_coordinates) {
  auto& atoms = polymer.structure.atoms;
  BondList bonds;
  for (const auto& [a, b] : polymer.structure.bonds) bonds.emplace_back(a, b);
  // Both spellings select the same pass, and the report always carries "targeted_steric".
  if (spec.mode == "targeted_steric" || spec.mode == "targeted_stearic") {
    RelaxReport r;
    build_targeted_steric_relax(r, atoms, bonds, spec, std::move(raw_coordinates));
    return r;
  }
  const std::uint64_t steps = spec.steps.value_or(64);
  const float step_scale = spec.step_scale.value_or(0.25f);
  const float clash = spec.clash_scale.value_or(0.9f);
  const std::size_t n = atoms.size();
  const std::vector<Point3> start = positions_of(atoms);
  const ExcludedPairs excluded = build_excluded_pairs_1_2_1_3(n, bonds);
  const auto first = build_count_vdw_overlap_pairs(atoms, start, clash, excluded, false);

  RelaxReport rep;
  rep.mode = "graph_spring";
  rep.steps_requested = steps;
  rep.initial_overlap_pairs = first.count;
  rep.initial_max_clash = first.max_overlap;
  rep.raw_coordinates = raw_coordinates;
  if (n == 0 || steps == 0) {
    rep.final_overlap_pairs = first.count;
    rep.final_max_clash = first.max_overlap;
  } else {
    // A residue number becomes a node index by subtracting 1, with numbers below 1 counted as 1:
    // resid 5 is node 4, resid 0 is node 0. The node count is the largest number, so gaps in the
    // numbering leave empty nodes.
    std::size_t node_count = 0;
    for (const auto& a : atoms)
      node_count =
          std::max<std::size_t>(node_count, static_cast<std::size_t>(std::max(a.resid, 1)));
    std::vector<std::vector<std::size_t>> nodes(node_count);
    std::vector<std::size_t> node_of(n);
    for (std::size_t i = 0; i < n; ++i) {
      node_of[i] = static_cast<std::size_t>(std::max(atoms[i].resid, 1) - 1);
      nodes[node_of[i]].push_back(i);
    }
    // Link springs between the attach atoms of each edge.
    std::vector<ResidueBondConstraint> springs;
    // Compares trimmed names, so padding does not matter, and returns the first match in atom
    // order. An edge whose attach atoms are not both found gets no spring.
    auto find_atom = [&](std::uint64_t node,
                         const std::string& name) -> std::optional<std::size_t> {
      if (node >= nodes.size()) return std::nullopt;
      const std::string want = trim(name);
      for (auto a : nodes[node])
        if (trim(atoms[a].name) == want) return a;
      return std::nullopt;
    };
    for (const auto& e : graph.edges) {
      const auto fa = find_atom(e.parent_index, e.parent_attach_atom);
      const auto ta = find_atom(e.child_index, e.child_attach_atom);
      if (!fa || !ta) continue;
      const float d = len(diff(start[*ta], start[*fa]));
      // The target is the present distance held between 0.9 Å and the larger of step_length and
      // 1.5 Å. With step_length 1.0, a link of 1.4 keeps 1.4 and one of 3.2 is drawn in to 1.5.
      // The edge's node indices must follow the resid numbering used above.
      springs.push_back({e.parent_index, e.child_index, *fa, *ta,
                         std::min(std::max(d, 0.9f), std::max(step_length, 1.5f))});
    }
    // The root node is the one the pushes do not move. If no id matches the root, node 0 takes
    // that part.
    std::size_t anchor = 0;
    for (std::size_t k = 0; k < graph.node_ids.size(); ++k)
      if (graph.node_ids[k] == graph.expanded_root_node_id) {
        anchor = k;
        break;
      }
    // The loop works on a compact copy of the positions, written back at the end.
    std::vector<Point3> X = positions_of(atoms);
    auto centroid_of = [&] {
      Point3 c{0, 0, 0};
      for (const auto& x : X)
        for (int k = 0; k < 3; ++k) c[k] += x[k];
      for (float& x : c) x /= static_cast<float>(n);
      return c;
    };
    const Point3 c0 = centroid_of();
    // Bonded partners above each atom (lower end first), for the bond test of a pair i < j.
    std::vector<std::uint32_t> above_start(n + 1, 0), above;
    for (const auto& [a, b] : bonds)
      if (std::max(a, b) < n) ++above_start[std::min(a, b) + 1];
    // Turns counts into start offsets. Bonds 0-1, 0-2 and 1-2 on three atoms give above_start 0,
    // 2, 3, 3 and above 1, 2, 2, so the partners of atom i lie between entries i and i + 1.
    for (std::size_t i = 0; i < n; ++i) above_start[i + 1] += above_start[i];
    above.resize(above_start[n]);
    {
      std::vector<std::uint32_t> fill(above_start.begin(), above_start.end() - 1);
      for (const auto& [a, b] : bonds)
        if (std::max(a, b) < n)
          above[fill[std::min(a, b)]++] = static_cast<std::uint32_t>(std::max(a, b));
    }
    // Valid only for i < j, because a bond is stored under its lower end alone. The pairs in
    // `near` meet this, as the filter keeps only j > i.
    auto bonded = [&](std::size_t i, std::size_t j) {
      for (std::uint32_t k = above_start[i]; k < above_start[i + 1]; ++k)
        if (above[k] == j) return true;
      return false;
    };
    std::vector<float> radius;
    for (const auto& a : atoms) radius.push_back(build_vdw_radius_for_element(a.element));
    // Cells of max(1, 3.6 × clash scale) Å hold every pair that can overlap.
    // The pairs (j > i, other residue) closer than their clash distance at
    // the current positions serve the overlap check after a move and the
    // push of the next step; no other pair acts in either.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> near;
    // Residue numbers side by side: the pair filter reads them for every visit.
    std::vector<std::int32_t> resid_of(n);
    for (std::size_t i = 0; i < n; ++i) resid_of[i] = atoms[i].resid;
    // Cell columns kept across steps, so each gather reuses their storage.
    ClashColumns columns;
    auto gather_near = [&] {
      near.clear();
      auto keep = [&](std::size_t i, std::size_t j) {
        if (j <= i || j >= n || resid_of[i] == resid_of[j]) return;
        const float c = clash * (radius[i] + radius[j]);
        const Point3 dv = diff(X[j], X[i]);
        // Written as a negation so that a NaN distance is dropped too.
        if (!(len(dv) < c)) return;
        near.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
      };
      // When the columns cannot be built, a spatial hash supplies the candidates instead. Both
      // paths go through the same filter.
      if (columns.build(X, clash)) {
        for (std::size_t i = 0; i < n; ++i)
          columns.for_each_near(i, [&](std::size_t j) { keep(i, j); });
        return;
      }
      const auto hash = build_clash_hash(X, clash);
      sylo::core::NearCellCache cache;
      for (std::size_t i = 0; i < n; ++i)
        sylo::core::spatial_hash_for_each_near(hash, X[i], cache,
                                               [&](std::size_t j) { keep(i, j); });
    };
    gather_near();

    std::uint64_t step = 0;
    while (step < steps) {
      // Displacements are summed per residue, not per atom. A residue is thus shifted as a unit in
      // this step, which keeps its inner geometry.
      std::vector<Point3> disp(node_count, Point3{0, 0, 0});
      for (const auto& sp : springs) {
        if (sp.group_i >= node_count || sp.group_j >= node_count) continue;
        const Point3 d = diff(X[sp.atom_j], X[sp.atom_i]);
        const float L = std::max(len(d), 1e-4f);
        for (int k = 0; k < 3; ++k) {
          // A link that is too long pulls its two residues together, one that is too short pushes
          // them apart, with 0.18 of the error each before scaling.
          const float f = d[k] / L * 0.18f * (L - sp.target_length_angstrom);
          disp[sp.group_i][k] += f;
          disp[sp.group_j][k] -= f;
        }
      }
      for (const auto& [i, j] : near) {
        const float c = clash * (radius[i] + radius[j]);
        const Point3 dv = diff(X[j], X[i]);
        const float d = std::max(len(dv), 1e-4f);
        if (!(d < c)) continue;
        const float push = 0.12f * (c - d);
        for (int k = 0; k < 3; ++k) {
          disp[node_of[i]][k] -= dv[k] / d * push;
          disp[node_of[j]][k] += dv[k] / d * push;
        }
      }
      ++step;
      for (std::size_t g = 0; g < node_count; ++g) {
        if (g == anchor || nodes[g].empty()) continue;
        // Dividing by the atom count makes large residues move less: with step_scale 0.25 a
        // residue of 10 atoms moves by 0.025 of its summed displacement.
        const float f = step_scale / static_cast<float>(nodes[g].size());
        for (auto a : nodes[g])
          for (int k = 0; k < 3; ++k) X[a][k] += disp[g][k] * f;
      }
      // Moves the whole structure back to its starting centroid so that it does not drift. The
      // anchor residue is shifted along with the rest.
      const Point3 c = centroid_of();
      for (auto& x : X)
        for (int k = 0; k < 3; ++k) x[k] -= c[k] - c0[k];
      // Skipped for a graph with a cycle, here and after the loop.
      if (!graph.graph_has_cycle) build_restore_residue_bond_lengths(X, nodes, springs, anchor, 4);
      float worst = 0.0f;
      // Must follow all moves of the step: the pairs serve both the check below and the pushes of
      // the next step, which read the same positions.
      gather_near();
      for (const auto& [i, j] : near) {
        const Point3 dv = diff(X[j], X[i]);
        const float v = clash * (radius[i] + radius[j]) - len(dv);
        // Only a pair that raises the maximum needs the bond lookup.
        if (!std::isnan(v) && v > worst && !bonded(i, j)) worst = v;
      }
      // Stops early once no unbonded pair overlaps by more than 0.01 Å.
      if (std::max(worst, 0.0f) <= 0.01f) break;
    }
    if (!graph.graph_has_cycle) build_restore_residue_bond_lengths(X, nodes, springs, anchor, 24);
    for (std::size_t i = 0; i < n; ++i) atoms[i].coords = {X[i][0], X[i][1], X[i][2]};
    const auto now = positions_of(atoms);
    // Counts afresh with the 1-2 and 1-3 exclusions, as the first scan did. The loop's own test
    // leaves out only direct bonds and pairs within a residue, so the two can disagree.
    const auto last = build_count_vdw_overlap_pairs(atoms, now, clash, excluded, false);
    float sum = 0.0f, maxd = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = len(diff(now[i], start[i]));
      sum += d * d;
      if (!std::isnan(d)) maxd = std::max(maxd, d);
    }
    rep.steps_executed = step;
    rep.final_overlap_pairs = last.count;
    rep.final_max_clash = last.max_overlap;
    rep.rms_displacement = std::sqrt(sum / static_cast<float>(n));
    rep.max_atom_displacement_angstrom = maxd;
  }
  if (rep.final_overlap_pairs == 0) return rep;
  // The fallback takes the request's settings within limits: 10 or even 0 steps become 24, 500
  // become 128, and no value gives 64. The clash scale is passed on unchanged so that both runs
  // count overlaps alike.
  const RelaxSpec fallback{
      "targeted_steric",
      spec.steps ? std::clamp<std::uint64_t>(*spec.steps, 24, 128) : std::uint64_t{64},
      std::clamp(step_scale, 0.2f, 0.5f), clash};
  RelaxReport steric;
  build_targeted_steric_relax(steric, atoms, bonds, fallback, rep.raw_coordinates);
  // `start` dates from before the spring run, so the merged displacement covers both passes.
  return build_summarize_relax(std::move(rep), std::move(steric), start, positions_of(atoms));
}

// Applies only to the modes "ensemble" and "random_walk". For others it returns an empty outcome
// and leaves both the polymer and `qc` untouched.
AutoSpringOutcome build_auto_spring_relax(BuiltPolymer& polymer, const RelaxGraph& graph,
                                          std::string_view mode, const BuildQcContext& qc_context,
                                          BuildQcReport& qc) {
  if (mode != "ensemble" && mode != "random_walk") return {};
  const auto t0 = std::chrono::steady_clock::now();
  RelaxReport r = build_user_relax(polymer, graph, polymer.step_length_angstrom,
                                   RelaxSpec{"graph_spring", 64, 0.25f, 0.9f}, std::nullopt);
  // Taken before the quality report is rebuilt, so the time covers the relaxation alone, including
  // its fallback.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds(polymer.structure.bonds.begin(),
                                                             polymer.structure.bonds.end());
  // The atoms may have moved, so the caller's quality report is replaced by one made from the new
  // positions.
  qc = build_qc_report(polymer.structure.atoms, bonds, qc_context);
  return {std::move(r), ms < 0 ? 0 : static_cast<std::uint64_t>(ms)};
}

}  // namespace kelm::build
