/*
 * Searches for a clash-free arrangement of a built structure by turning branches about their
 * junction bonds, one edge at a time. Each edge tries a short list of angles on a scratch copy,
 * every trial is scored from a reduced QC report, and the best turn is committed only if it lowers
 * the score. Passes over the edges repeat until QC passes, a pass brings no gain or the pass
 * budget runs out. The scratch copy must equal the committed atoms whenever work on an edge
 * begins. Separate helpers look up attach atoms and derive the expected junction bond length.
 */
#include "kelm/build/solver.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "numeric.hpp"
#include "ascii_text.hpp"
#include "kelm/build/chem.hpp"
#include "kelm/build/graph_rules.hpp"
#include "kelm/build/topology_routes.hpp"
#include "sylo/core/spatial_hash.hpp"

namespace kelm::build {

namespace {

// Restores the committed positions of the edge's moving atoms in the scratch copy.
void reset_moving(const std::vector<BuiltAtom>& committed, std::vector<BuiltAtom>& scratch,
                  const RotatableEdge& e) {
  // Runs are half-open and clipped to the committed size: with 7 atoms, a run {5, 9} touches atoms
  // 5 and 6.
  const std::uint64_t n = committed.size();
  for (const auto& [first, last] : e.moving_atoms)
    for (std::uint64_t i = first; i < std::min(last, n); ++i)
      scratch[i].coords = committed[i].coords;
}

// Scratch becomes the committed chain with the edge's branch turned by alpha degrees.
[[nodiscard]] BuildResult<void> rotate_candidate(const std::vector<BuiltAtom>& committed,
                                                 std::vector<BuiltAtom>& scratch,
                                                 const RotatableEdge& e, float alpha) {
  // Starting from the committed positions keeps trials from adding up: trying 30 and then 60 gives
  // a turn of 60, not 90.
  reset_moving(committed, scratch, e);
  // A zero turn leaves scratch equal to the committed chain, so it succeeds before the attach
  // indices are checked.
  if (std::fabs(alpha) <= 1e-6f) return {};
  const std::uint64_t n = committed.size();
  if (e.parent_attach_atom >= n)
    return invalid_config("solver parent attach atom index out of range");
  if (e.child_attach_atom >= n)
    return invalid_config("solver child attach atom index out of range");
  const auto p = committed[e.parent_attach_atom].coords;
  const auto q = committed[e.child_attach_atom].coords;
  const float ax = q[0] - p[0], ay = q[1] - p[1], az = q[2] - p[2];
  const float len = std::sqrt(ax * ax + ay * ay + az * az);
  // Coinciding attach atoms define no axis. The negated test also catches a NaN length, and the
  // call succeeds with nothing turned.
  if (!(len > 1e-6f) || e.moving_atoms.empty()) return {};
  const float kx = ax / len, ky = ay / len, kz = az / len;
  const float theta = alpha * kPi / 180.0f;
  const float c = std::cos(theta), s = std::sin(theta), t = 1.0f - c;
  for (const auto& [first, last] : e.moving_atoms)
    for (std::uint64_t i = first; i < std::min(last, n); ++i) {
      // Rodrigues rotation about the unit axis k through p: r cos + (k x r) sin + k (k.r)(1 -
      // cos). With k along z, r = (1, 0, 0) and 90 degrees, the result is p + (0, 1, 0). It
      // updates scratch in place, so runs must not overlap, or a shared atom would be turned
      // twice.
      auto& v = scratch[i].coords;
      const float rx = v[0] - p[0], ry = v[1] - p[1], rz = v[2] - p[2];
      const float cx = ky * rz - kz * ry, cy = kz * rx - kx * rz, cz = kx * ry - ky * rx;
      const float kd = kx * rx + ky * ry + kz * rz;
      v = {p[0] + rx * c + cx * s + kx * kd * t, p[1] + ry * c + cy * s + ky * kd * t,
           p[2] + rz * c + cz * s + kz * kd * t};
    }
  return {};
}

float pair_distance(const BuiltAtom& a, const BuiltAtom& b) {
  const float dx = a.coords[0] - b.coords[0], dy = a.coords[1] - b.coords[1],
              dz = a.coords[2] - b.coords[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The part of the build QC the score and the verdict read. Only pairs closer
// than 1.2 Å change either (clashes below 0.8 Å, the distance term below
// 1.2 Å), so cells of 1.2 Å find every one of them and score exactly as the
// full report would, at a fraction of the pairs.
BuildQcReport solver_qc(const std::vector<BuiltAtom>& atoms, const QcExclusions& excl,
                        const BuildQcContext& ctx) {
  BuildQcReport r;
  r.severe_bond_violations = build_bond_qc_violations(ctx.junction_bonds, atoms);
  const std::size_t n = atoms.size();
  // Exclusions apply only if there is one offset per atom plus an end marker; otherwise every
  // close pair counts. The partners of atom i lie in [offsets[i], offsets[i + 1]) and must be
  // sorted for the binary search.
  const bool sized = excl.offsets.size() == n + 1;
  auto hash = sylo::core::spatial_hash_new(1.2f, 2 * n);
  for (std::size_t i = 0; i < n; ++i) sylo::core::spatial_hash_insert(hash, i, atoms[i].coords);
  std::optional<float> close;
  for (std::size_t i = 0; i < n; ++i)
    sylo::core::spatial_hash_for_each_near(hash, atoms[i].coords, [&](std::size_t j) {
      // Taking only j > i skips the atom itself and counts each pair once.
      if (j <= i || j >= n) return;
      const float d = pair_distance(atoms[i], atoms[j]);
      if (!(d < 1.2f)) return;
      if (sized && std::binary_search(
                       excl.partners.begin() + static_cast<std::ptrdiff_t>(excl.offsets[i]),
                       excl.partners.begin() + static_cast<std::ptrdiff_t>(excl.offsets[i + 1]),
                       static_cast<std::uint64_t>(j)))
        return;
      close = close ? std::min(*close, d) : d;
      if (d < 0.8f) ++r.severe_nonbonded_clash_count;
    });
  // Stays empty when no unexcluded pair is closer than 1.2 Å, and the score then adds no distance
  // term.
  r.min_nonbonded_distance_angstrom = close;
  return r;
}

}  // namespace

// Indices 3, 4, 7 become {3, 5} and {7, 8}. Only the last run is examined, so callers should add
// indices in ascending order without repeats; any other index opens a run of its own.
void build_append_atom_run(std::vector<AtomRun>& runs, std::uint64_t i) {
  if (!runs.empty() && runs.back().second == i)
    ++runs.back().second;
  else
    runs.emplace_back(i, i + 1);
}

// Angles are turns in degrees applied to the committed coordinates. Every list contains 0, the
// unmoved chain, and an unknown mode gets the general list at the end.
std::vector<float> build_solver_candidate_angles(const RotatableEdge& e) {
  std::vector<float> a;
  const std::string& m = e.torsion_mode;
  if (m == "cis")
    a = {0, 30, -30, 60, -60, 180};
  else if (m == "trans")
    a = {0, 180, 120, -120, 60, -60};
  else if (m == "fixed_deg") {
    // A missing torsion counts as 0, which leaves -30, 0 and 30 once duplicates are dropped.
    const float t = e.torsion_deg.value_or(0.0f);
    a = {0, t, t + 30.0f, t - 30.0f};
  } else if (m == "gauche_plus")
    a = {0, 60, 90, 120, -60};
  else if (m == "gauche_minus")
    a = {0, -60, -90, -120, 60};
  else if (m == "sample_window") {
    // Seven evenly spaced angles include both ends: -180 to 180 gives steps of 60. A window of no
    // width adds its single value once.
    const auto [lo, hi] = e.torsion_window_deg.value_or(std::pair<float, float>{-180.0f, 180.0f});
    a = {0};
    if (std::fabs(hi - lo) <= 1e-6f)
      a.push_back(lo);
    else
      for (int k = 0; k <= 6; ++k) a.push_back(lo + (static_cast<float>(k) / 6.0f) * (hi - lo));
  } else
    a = {0, 180, 60, -60, 120, -120};
  // Sorting puts near-equal angles side by side, as the filter below compares only with the last
  // one kept. It also settles ties, since the solver keeps the earlier of two equal scores.
  std::sort(a.begin(), a.end(), [](float x, float y) { return x < y; });
  std::vector<float> out;
  for (float v : a)
    if (out.empty() || !(std::fabs(v - out.back()) <= 1e-4f)) out.push_back(v);
  return out;
}

// A pair between 0.8 and 1.2 Å raises the score but does not fail this test.
bool build_solver_qc_passes(const BuildQcReport& qc) {
  return qc.severe_bond_violations.empty() && qc.severe_nonbonded_clash_count == 0;
}

// Lower is better. One clash at 0.7 Å without bond violations costs 100000 + 0.5 * 500 = 100250,
// plus the small term below.
float build_solver_score(const BuildQcReport& qc, const std::vector<BuiltAtom>& atoms) {
  float excess = 0.0f;
  for (const auto& v : qc.severe_bond_violations)
    excess += std::fabs(v.measured_distance_angstrom - v.expected_distance_angstrom);
  float score = 1'000'000.0f * static_cast<float>(qc.severe_bond_violations.size());
  score += 100'000.0f * static_cast<float>(qc.severe_nonbonded_clash_count);
  score += 1000.0f * excess;
  if (qc.min_nonbonded_distance_angstrom && *qc.min_nonbonded_distance_angstrom < 1.2f)
    score += (1.2f - *qc.min_nonbonded_distance_angstrom) * 500.0f;
  // The mean distance from the origin, weighted by 0.01, mildly favours compact chains: a mean of
  // 30 Å adds 0.3. The divisor is at least 1, so an empty structure adds 0.
  double norms = 0.0;
  for (const auto& a : atoms)
    norms += std::sqrt(static_cast<double>(a.coords[0]) * a.coords[0] +
                       static_cast<double>(a.coords[1]) * a.coords[1] +
                       static_cast<double>(a.coords[2]) * a.coords[2]);
  score += 0.01f *
           static_cast<float>(norms / static_cast<double>(std::max<std::size_t>(atoms.size(), 1)));
  return score;
}

[[nodiscard]] BuildResult<BuildSolverReport> build_run_junction_solver(
    kelm::structure::StructureData& structure, const BuildQcContext& ctx,
    const std::vector<RotatableEdge>& edges, std::uint64_t seed) {
  BuildSolverReport r;
  r.seed = seed;
  r.rotatable_edge_count = edges.size();
  // A reference, so accepted moves change the caller's structure directly and remain there if a
  // later edge fails.
  auto& atoms = structure.atoms;
  // Rotations move no bond, so the exclusions hold for every candidate.
  const QcExclusions exclusions = build_qc_exclusions(atoms.size(), structure.bonds);
  BuildQcReport qc = solver_qc(atoms, exclusions, ctx);
  float current = build_solver_score(qc, atoms);
  if (build_solver_qc_passes(qc)) {
    r.termination_reason = "qc_already_passed";
    r.best_score = current;
    return r;
  }
  // One working copy; only the moving atoms of the edge under trial differ from the committed chain.
  std::vector<BuiltAtom> scratch = atoms;
  while (true) {
    // Tested before each pass, so a budget of zero runs none, and a last pass that satisfies QC
    // still ends as "qc_passed".
    if (r.passes_executed == r.passes_requested) {
      r.termination_reason = "pass_budget_exhausted";
      break;
    }
    ++r.passes_executed;
    bool improved = false;
    for (const auto& e : edges) {
      float best = current;
      std::optional<float> best_angle;
      BuildQcReport best_qc;
      for (float alpha : build_solver_candidate_angles(e)) {
        if (auto ok = rotate_candidate(atoms, scratch, e, alpha); !ok) {
          reset_moving(atoms, scratch, e);
          return kelm::build::build_fail(ok.error());
        }
        BuildQcReport cand = solver_qc(scratch, exclusions, ctx);
        const float s = build_solver_score(cand, scratch);
        ++r.candidate_evaluations;
        // The margin keeps rounding noise from counting as a gain.
        if (s < best - 1e-4f) {
          best = s;
          best_angle = alpha;
          best_qc = std::move(cand);
        }
      }
      if (best_angle && best < current - 1e-4f) {
        // The rotation is deterministic, so the winner is rebuilt rather than kept.
        (void)rotate_candidate(atoms, scratch, e, *best_angle);
        const std::uint64_t n = atoms.size();
        for (const auto& [first, last] : e.moving_atoms)
          for (std::uint64_t i = first; i < std::min(last, n); ++i)
            atoms[i].coords = scratch[i].coords;
        qc = std::move(best_qc);
        current = best;
        ++r.accepted_moves;
        improved = true;
      } else {
        // Without this, the last rejected turn would leak into the trials of the next edge.
        reset_moving(atoms, scratch, e);
      }
    }
    // Tested before the no-gain exit, and only after a full pass, so later edges may still move
    // once QC is satisfied.
    if (build_solver_qc_passes(qc)) {
      r.termination_reason = "qc_passed";
      break;
    }
    // The trials are deterministic, so another pass over unchanged atoms would find nothing new.
    if (!improved) {
      r.termination_reason = "no_improvement";
      break;
    }
  }
  r.best_score = current;
  return r;
}

// Both names are trimmed before comparison and the first match wins. The pointer refers into
// tpl.atoms and must not outlive it.
[[nodiscard]] BuildResult<const BuiltAtom*> build_find_attach_atom(const ResidueTemplate& tpl,
                                                                   std::string_view name) {
  const std::string_view want = trim_view(name);
  for (const auto& a : tpl.atoms)
    if (trim_view(a.name) == want) return &a;
  const auto names = build_template_atom_names(tpl.atoms);
  return invalid_config(
      fmt::format("attach atom '{}' missing from template '{}' (available atoms: [{}])", name,
                  tpl.name, fmt::join(names, ", ")));
}

[[nodiscard]] BuildResult<float> build_expected_junction_bond_length(
    const EdgeBuildSpec& edge, const std::vector<ResidueTemplate>& training,
    const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, const ResidueTemplate*>& by_name, const ResidueTemplate& fallback) {
  // A node index past the end or a residue name without a template uses the fallback.
  auto template_of = [&](std::uint64_t node) -> const ResidueTemplate& {
    if (node >= nodes.size()) return fallback;
    const auto it = by_name.find(nodes[node].template_resname);
    return it == by_name.end() ? fallback : *it->second;
  };
  const ResidueTemplate& pt = template_of(edge.parent_index);
  const ResidueTemplate& ct = template_of(edge.child_index);
  auto pa = build_find_attach_atom(pt, edge.parent_attach_atom);
  if (!pa) return kelm::build::build_fail(pa.error());
  auto ca = build_find_attach_atom(ct, edge.child_attach_atom);
  if (!ca) return kelm::build::build_fail(ca.error());
  // Each bond order above 1 shortens the sum of radii by 0.1 Å: 1.52 becomes 1.42 for a double
  // bond.
  float l = build_covalent_radius((*pa)->element) + build_covalent_radius((*ca)->element);
  if (edge.bond_order > 1) l -= 0.1f * static_cast<float>(edge.bond_order - 1);
  l = std::clamp(l, 0.9f, 2.2f);
  const auto m = build_training_junction_bond_length(
      training, pt.name, ct.name, edge.parent_attach_atom, edge.child_attach_atom);
  // A length from the training templates replaces the estimate only within 25 percent of it: for
  // 1.4 Å, from 1.05 to 1.75.
  if (m && *m >= 0.75f * l && *m <= 1.25f * l) return *m;
  return l;
}

}  // namespace kelm::build
