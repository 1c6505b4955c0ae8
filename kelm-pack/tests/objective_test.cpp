// Penalty, cell list, variables and the optimiser's building blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../src/pack_internal.hpp"
#include "kelm/pack/engine.hpp"

namespace objective_test {

using namespace kelm::pack;

namespace {

// Only the molecule id and coordinates are set; the other fields keep their defaults. Callers
// number molecules from 1.
PackedAtom atom_of(std::int32_t mol, Vec3f p) {
  PackedAtom a;
  a.mol_id = mol;
  a.coords = p;
  return a;
}

// One single-atom molecule per atom, all movable and active.
std::vector<MoleculeLayout> singles(std::size_t n) {
  std::vector<MoleculeLayout> l(n);
  for (std::size_t i = 0; i < n; ++i) {
    l[i].atoms = {i};
    l[i].template_coords = {{0, 0, 0}};
    l[i].active = l[i].movable = l[i].rotatable = true;
  }
  return l;
}

// Each position becomes its own molecule, so every pair can count. The return value holds the
// totals, while the gradient stays in ws.gradient for the caller to read until the next call.
ObjectiveValue eval(const std::vector<Vec3f>& pos, const std::vector<AtomRadii>& r,
                    const PeriodicBox& box, bool use_short, ObjectiveWorkspace& ws,
                    float fbins = kSqrt3f) {
  std::vector<PackedAtom> atoms;
  for (std::size_t i = 0; i < pos.size(); ++i)
    atoms.push_back(atom_of(static_cast<std::int32_t>(i + 1), pos[i]));
  auto layouts = singles(pos.size());
  float rmax = 0;
  for (auto& x : r) rmax = std::max(rmax, x.radius);
  // The workspace is reused between calls, so the gradient is resized and zeroed here; otherwise
  // the entries of an earlier, perhaps longer, run would still be in it.
  ws.gradient.assign(pos.size(), Vec3f{0, 0, 0});
  ws.bind(atoms, layouts);
  return pack_objective_gradient({atoms, pos, r, layouts}, {box, use_short, true, fbins, rmax}, ws);
}

// Minimum-image sum over all pairs.
double brute(const std::vector<Vec3f>& pos, float rad, const PeriodicBox& box) {
  // The sum runs in double precision and with no cell list, which makes it an independent
  // reference. It applies no scale factors, so it matches the engine only for radii whose scales
  // multiply to 1.
  double v = 0;
  for (std::size_t i = 0; i < pos.size(); ++i)
    for (std::size_t j = i + 1; j < pos.size(); ++j) {
      double r2 = 0;
      for (int k = 0; k < 3; ++k) {
        double d = pos[i][k] - pos[j][k];
        // Shifts the difference by whole periods to the nearest image: 0.2 - 9.7 = -9.5 with
        // period 10 rounds to -1 period and gives 0.5.
        if (box.periodic) d -= box.period[k] * std::round(d / box.period[k]);
        r2 += d * d;
      }
      const double s = 2.0 * rad;
      // Comparing squares avoids a root. The penalty is the square of r2 - s2, so it falls
      // smoothly to zero as the atoms come to touch.
      if (r2 < s * s) v += (r2 - s * s) * (r2 - s * s);
    }
  return v;
}

}  // namespace

TEST(PackObjective, PairValuesAndGradients) {
  ObjectiveWorkspace ws;
  std::vector<AtomRadii> r(2);
  r[0].fscale = 2;
  r[1].fscale = 3;
  // Distance 1 against a radius sum of 2 gives (1 - 4)^2 = 9, times the scales 2 * 3 = 54. The
  // overlap is the plain length 2 - 1 = 1.
  auto v = eval({{0, 0, 0}, {1, 0, 0}}, r, {}, false, ws);
  EXPECT_FLOAT_EQ(v.value, 54.0f);
  EXPECT_FLOAT_EQ(v.overlap, 1.0f);
  // The derivative is 4 * 6 * (1 - 4) * (0 - 1) = 72. It is positive on the left atom, so a
  // descent step pushes the two apart.
  EXPECT_FLOAT_EQ(ws.gradient[0][0], 72.0f);
  EXPECT_FLOAT_EQ(ws.gradient[1][0], -72.0f);

  r[0].short_radius = r[1].short_radius = 1.5f;
  r[0].short_radius_scale = 4;
  r[1].short_radius_scale = 9;
  // Only one atom of the pair has the flag, and the short-range term must still apply to the pair.
  r[0].has_short = true;
  v = eval({{0, 0, 0}, {2.5f, 0, 0}}, r, {}, true, ws);
  // Short radii sum to 3, so (6.25 - 9)^2 = 7.5625, times the short scales 4 * 9 = 272.25. The
  // overlap stays 0 because it is measured with the ordinary radii, whose sum 2 is below the
  // distance 2.5.
  EXPECT_FLOAT_EQ(v.value, 272.25f);
  EXPECT_EQ(v.overlap, 0.0f);
  EXPECT_FLOAT_EQ(ws.gradient[0][0], 990.0f);
  EXPECT_FLOAT_EQ(ws.gradient[1][0], -990.0f);
  EXPECT_EQ(eval({{0, 0, 0}, {2.5f, 0, 0}}, r, {}, false, ws).value, 0.0f);
  // Touching atoms contribute nothing.
  EXPECT_EQ(eval({{0, 0, 0}, {2.0f, 0, 0}}, std::vector<AtomRadii>(2), {}, false, ws).value, 0.0f);
}

TEST(PackObjective, PeriodicImages) {
  ObjectiveWorkspace ws;
  std::vector<AtomRadii> r(2);
  PeriodicBox box{true, {0, 0, 0}, {10, 10, 10}, {10, 10, 10}};
  // 0.5 apart through the boundary: overlap 1.5.
  EXPECT_FLOAT_EQ(eval({{0.2f, 1, 1}, {9.7f, 1, 1}}, r, box, false, ws).overlap, 1.5f);
  // Without periodicity the same two points are 9.5 apart and do not interact.
  EXPECT_EQ(eval({{0.2f, 1, 1}, {9.7f, 1, 1}}, r, {}, false, ws).value, 0.0f);
  // L 40, r 1, fbins sqrt(3): the first and the last cell meet.
  PeriodicBox b40{true, {0, 0, 0}, {40, 40, 40}, {40, 40, 40}};
  // Through the boundary the distance is 40 - 38.1 = 1.9, just under the radius sum 2. A neighbour
  // search that missed the wrapped cell would report no overlap.
  EXPECT_GT(eval({{38.1f, 5, 5}, {0.0f, 5, 5}}, r, b40, false, ws).overlap, 0.0f);
}

TEST(PackObjective, CellListEqualsBruteForce) {
  std::mt19937 gen(5);
  // Boxes two cells wide and boxes whose length is not a multiple of the cell.
  for (float L : {5.0f, 7.5f, 9.0f, 13.3f, 23.7f}) {
    PeriodicBox box{true, {0, 0, 0}, {L, L * 1.1f, L}, {L, L * 1.1f, L}};
    // The range goes past the box on both sides, so some points lie outside it and have to be
    // wrapped before they can be put in a cell.
    std::uniform_real_distribution<float> u(-0.5f, L * 1.1f + 0.5f);
    std::vector<Vec3f> pos(300);
    for (auto& p : pos) p = {u(gen), u(gen), u(gen)};
    std::vector<AtomRadii> r(pos.size());
    ObjectiveWorkspace ws;
    const auto v = eval(pos, r, box, false, ws);
    EXPECT_NEAR(v.value, brute(pos, 1.0f, box), 1e-3 * std::max(1.0, brute(pos, 1.0f, box))) << L;
    PeriodicBox open{};
    // The same points and the same workspace run again in an open box, so cell data left from the
    // periodic run would show up as a wrong value.
    const auto w = eval(pos, r, open, false, ws);
    EXPECT_NEAR(w.value, brute(pos, 1.0f, open), 1e-3 * std::max(1.0, brute(pos, 1.0f, open))) << L;
  }
  // Far apart points overflow the cell count and are taken pair by pair.
  ObjectiveWorkspace ws;
  std::vector<Vec3f> far{{0, 0, 0}, {1, 0, 0}, {3e30f, 3e30f, 3e30f}};
  // Only the first pair counts: (1 - 4)^2 = 9. The squared distance to the third point is too
  // large for a float and must add neither a penalty nor a NaN.
  EXPECT_FLOAT_EQ(eval(far, std::vector<AtomRadii>(3), {}, false, ws).value, 9.0f);
}

// Three-atom molecules: pairs inside a molecule never count, and the
// gradient agrees with the all-pairs sum as well as the value.
TEST(PackObjective, MoleculesAndGradientEqualBruteForce) {
  std::mt19937 gen(9);
  for (bool periodic : {true, false}) {
    const float L = 14.0f;
    PeriodicBox box{periodic, {0, 0, 0}, {L, L, L}, {L, L, L}};
    std::uniform_real_distribution<float> u(-1.0f, L + 1.0f);
    const std::size_t n = 240;
    std::vector<Vec3f> pos(n);
    for (auto& p : pos) p = {u(gen), u(gen), u(gen)};
    std::vector<PackedAtom> atoms;
    for (std::size_t i = 0; i < n; ++i)
      atoms.push_back(atom_of(static_cast<std::int32_t>(i / 3 + 1), pos[i]));
    std::vector<MoleculeLayout> layouts(n / 3);
    for (std::size_t m = 0; m < n / 3; ++m) {
      // Atoms 3m to 3m + 2 belong to layout m, matching the ids i / 3 + 1 given above and the i /
      // 3 test in the reference sum. All three have to change together.
      layouts[m].atoms = {3 * m, 3 * m + 1, 3 * m + 2};
      layouts[m].template_coords.assign(3, Vec3f{0, 0, 0});
      layouts[m].active = layouts[m].movable = layouts[m].rotatable = true;
    }
    std::vector<AtomRadii> r(n);
    ObjectiveWorkspace ws;
    ws.gradient.assign(n, Vec3f{0, 0, 0});
    // The workspace is bound to atoms and layouts once both are filled and before the objective is
    // evaluated, in the same order as in eval.
    ws.bind(atoms, layouts);
    const auto v =
        pack_objective_gradient({atoms, pos, r, layouts}, {box, false, true, kSqrt3f, 1.0f}, ws);
    double want = 0;
    std::vector<std::array<double, 3>> g(n, {0, 0, 0});
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        if (i / 3 == j / 3) continue;
        double d[3], r2 = 0;
        for (int k = 0; k < 3; ++k) {
          d[k] = pos[i][k] - pos[j][k];
          if (periodic) d[k] -= L * std::round(d[k] / L);
          r2 += d[k] * d[k];
        }
        if (r2 >= 4.0) continue;
        want += (r2 - 4.0) * (r2 - 4.0);
        for (int k = 0; k < 3; ++k) {
          // Differentiating (r2 - 4)^2 gives 2 * (r2 - 4) * 2d. As d points from j to i, atom j
          // gets the opposite sign.
          g[i][k] += 4.0 * (r2 - 4.0) * d[k];
          g[j][k] -= 4.0 * (r2 - 4.0) * d[k];
        }
      }
    // Guards against a draw with no contacts, where the comparisons below would hold without
    // testing anything.
    ASSERT_GT(want, 0.0);
    EXPECT_NEAR(v.value, want, 1e-4 * want) << periodic;
    for (std::size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(ws.gradient[i][k], g[i][k], 1e-3 * (1.0 + std::fabs(g[i][k])));
  }
}

TEST(PackVariables, ExpansionAndAngleGradient) {
  std::vector<MoleculeLayout> l(1);
  l[0].atoms = {0, 1};
  l[0].template_coords = {{1, 2, 3}, {-0.5f, 0.3f, 0.9f}};
  l[0].active = l[0].movable = l[0].rotatable = true;
  std::vector<PackedAtom> atoms{atom_of(1, {}), atom_of(1, {})};
  std::vector<Vec3f> pos(2);
  std::vector<Placement> pl(1);
  // The six variables are the centre followed by three angles. A first angle of pi/2 turns the
  // template point (1, 2, 3) into (2, -1, 3), and adding the centre gives (12, 19, 33). The
  // variables are also written back to the placements.
  pack_expand_coordinates({10, 20, 30, static_cast<float>(M_PI / 2), 0, 0}, pl, l, atoms, pos);
  EXPECT_NEAR(pos[0][0], 12.0f, 1e-5f);
  EXPECT_NEAR(pos[0][1], 19.0f, 1e-5f);
  EXPECT_NEAR(pos[0][2], 33.0f, 1e-5f);
  EXPECT_EQ(pl[0].x, 10.0f);
  // Gradient of sum(w . p) over the angles against central differences.
  const Vec3f w{0.3f, -1.2f, 0.7f};
  std::vector<float> x{1, 2, 3, 0.4f, -0.8f, 1.3f};
  auto f = [&](const std::vector<float>& xx) {
    pack_expand_coordinates(xx, pl, l, atoms, pos);
    double s = 0;
    for (auto& p : pos) s += w[0] * p[0] + w[1] * p[1] + w[2] * p[2];
    return s;
  };
  std::vector<float> g;
  // The weighted sum has derivative w with respect to each atom position, so w is passed once per
  // atom as the Cartesian gradient to be chained onto the angles.
  variable_gradient({w, w}, x, l, g);
  for (int k = 3; k < 6; ++k) {
    auto xp = x, xm = x;
    xp[k] += 1e-3f;
    xm[k] -= 1e-3f;
    // Divides by the step really taken, since adding 1e-3 to a float rounds and xp - xm is not
    // exactly 2e-3.
    const double fd = (f(xp) - f(xm)) / (xp[k] - xm[k]);
    EXPECT_NEAR(g[k], fd, 2e-3) << k;
  }
  // Frozen molecules get a zero gradient.
  l[0].movable = l[0].rotatable = false;
  // g still holds the non-zero gradient from above, so the zeros must be written, not assumed.
  variable_gradient({w, w}, x, l, g);
  for (float v : g) EXPECT_EQ(v, 0.0f);
}

TEST(PackVariables, BoundsAndProjection) {
  std::vector<MoleculeLayout> l(2);
  l[0].active = l[0].movable = l[0].rotatable = true;
  l[0].rot_bounds = std::array<std::array<float, 2>, 3>{{{-1, 1}, {0, 2}, {-3, 3}}};
  l[1].active = true;  // fixed and not rotatable
  std::vector<Placement> pl{{1, 2, 3, 0.1f, 0.2f, 0.3f}, {4, 5, 6, 0.4f, 0.5f, 0.6f}};
  // Variables are stored molecule by molecule, six each, so index 6 is the second molecule's x. A
  // free centre gets bounds of ±1e20, and a fixed molecule gets its current placement as both
  // bounds.
  const auto [lo, hi] = variable_bounds(l, pl);
  ASSERT_EQ(lo.size(), 12u);
  EXPECT_EQ(lo[0], -1e20f);
  EXPECT_EQ(lo[4], 0.0f);
  EXPECT_EQ(hi[5], 3.0f);
  EXPECT_EQ(lo[6], 4.0f);
  EXPECT_EQ(hi[11], 0.6f);
  const auto x = gather_variables(l, pl);
  // Each variable moves by 10 and is then clamped: 0.1 + 10 stops at the upper rotation bound 1,
  // and the fixed x of 4 does not move.
  const auto p = project_step(x, std::vector<float>(12, 10.0f), 1.0f, lo, hi);
  EXPECT_EQ(p[3], 1.0f);
  EXPECT_EQ(p[6], 4.0f);
}

TEST(PackNaming, ChainsResidueNumbersAndTer) {
  StructureSpec s;
  s.changechains = true;
  std::string got;
  // Counts from 1: 26 letters, then the digits 1 to 9 and 0, and '#' from the 37th on.
  for (std::uint64_t k = 1; k <= 40; ++k) {
    PackedAtom a;
    pack_chain_letter(std::span(&a, 1), s, k);
    got += static_cast<char>(a.chain);
  }
  EXPECT_EQ(got, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890####");
  std::vector<PackedAtom> mol(2);
  mol[0].resid = 5;
  mol[1].resid = 6;
  ASSERT_TRUE(pack_resnumbers(mol, 2, 5, 3, 2, 7));
  EXPECT_EQ(mol[0].resid, 3);
  EXPECT_EQ(mol[1].resid, 4);
  EXPECT_EQ(pack_resnumbers(mol, 4, 5, 3, 2, 7).error().to_string(),
            "invalid config: resnumbers must be 0, 1, 2, or 3");
  // Duplicates are dropped and the rest sorted, so {5, 5, 2} becomes {2, 5}.
  std::vector<std::uint64_t> ter{5, 5, 2};
  detail::pack_finish_ter(ter);
  EXPECT_EQ(ter, (std::vector<std::uint64_t>{2, 5}));
}

TEST(PackSchedules, BudgetsCountsAndTexts) {
  EXPECT_EQ(detail::pack_trial_budget(1, 10, 100000), 256u);
  EXPECT_EQ(detail::pack_trial_budget(11, 10, 100000), 32u);
  EXPECT_EQ(detail::pack_trial_budget(1, 10, 7), 7u);
  // n 10, 7 bad, movefrac 0.05: one molecule moves, pool of one.
  EXPECT_EQ(detail::movebad_counts(7, 10, 0.05f, 10), (std::pair<std::size_t, std::size_t>{1, 1}));
  // Half of 10 would be 5, but only 2 molecules are bad, which limits both numbers. In the next
  // case a last argument of 1 lowers the first number alone.
  EXPECT_EQ(detail::movebad_counts(2, 10, 0.5f, 10), (std::pair<std::size_t, std::size_t>{2, 2}));
  EXPECT_EQ(detail::movebad_counts(2, 10, 0.5f, 1), (std::pair<std::size_t, std::size_t>{1, 2}));
  EXPECT_EQ(detail::format_exp3(0.25f), "2.500e-1");
  EXPECT_EQ(detail::format_exp3(12.5f), "1.250e1");
}

TEST(PackChecks, FinalCheckAtExactDistance) {
  // Atoms 2 and 3 are 0.5 apart but share a molecule, so they do not count. Atoms 1 and 2 are
  // exactly at the limit, which still passes; 1.999 fails.
  std::vector<PackedAtom> a{atom_of(1, {0, 0, 0}), atom_of(2, {2, 0, 0}), atom_of(2, {2, 0.5f, 0})};
  EXPECT_TRUE(pack_final_check(a, 2.0f));
  a[1].coords[0] = 1.999f;
  EXPECT_EQ(pack_final_check(a, 2.0f).error().to_string(),
            "placement failed: check failed: overlaps detected");
  EXPECT_TRUE(pack_final_check({}, 2.0f));
}

TEST(PackEvents, PackStartedLine) {
  testing::internal::CaptureStderr();
  detail::event_pack_started(true, std::nullopt, 3, {10, 10, 10}, {0, 0, 0});
  // With false as first argument nothing may be printed, so the captured text holds two lines for
  // three calls.
  detail::event_pack_started(false, std::nullopt, 3, {10, 10, 10}, {0, 0, 0});
  detail::event_phase_started(true, 3, std::nullopt, detail::Phase::Gencan);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "{\"box_origin\":[0.0,0.0,0.0],\"box_size\":[10.0,10.0,10.0],\"event\":\"pack_started\","
      "\"output_path\":null,\"total_molecules\":3}\n"
      "{\"event\":\"phase_started\",\"max_iterations\":null,\"phase\":\"gencan\",\"total_"
      "molecules\":3}\n");
}

TEST(PackPrimitives, PlacementDrawsAndConstraints) {
  MoleculeTemplate t;
  t.atoms.resize(1);
  t.atoms[0].coords = {1, 0, 0};
  std::vector<Vec3f> out;
  const float h = std::sqrt(0.5f);
  // The quaternion is ordered x, y, z, w; (0, 0, h, h) is a quarter turn about z and takes (1, 0,
  // 0) to (0, 1, 0).
  pack_place_template_coordinates(t, {0, 0, h, h}, {0, 0, 0}, out);
  EXPECT_NEAR(out[0][0], 0.0f, 1e-6f);
  EXPECT_NEAR(out[0][1], 1.0f, 1e-6f);
  auto rng = kelm::common::ChaCha12::from_seed_u64(3);
  // An empty-width range is valid here and returns its single value, whereas pack_uniform below
  // excludes its upper end.
  EXPECT_EQ(pack_uniform_closed(rng, 0.5f, 0.5f), 0.5f);
  for (int i = 0; i < 1000; ++i) {
    const float v = pack_uniform(rng, -2.0f, 3.0f);
    ASSERT_GE(v, -2.0f);
    ASSERT_LT(v, 3.0f);
  }
  EXPECT_FALSE(pack_random_center(rng, {10, 10, 10}, 5.0f));
  StructureSpec s;
  s.constraints.push_back({ShapeSpec::Box{{0, 0, 0}, {1, 1, 1}}, ConstraintMode::Inside});
  BoxContext box;
  EXPECT_TRUE(pack_check_structure_constraints(std::vector<Vec3f>{{1, 1, 1}}, s, box));
  box.pbc = {true, {0, 0, 0}, {10, 10, 10}, {10, 10, 10}};
  // With periodicity on, x = 10.5 is the same place as 0.5, so the point is inside the unit box.
  EXPECT_TRUE(pack_check_structure_constraints(std::vector<Vec3f>{{10.5f, 0.5f, 0.5f}}, s, box));
  // The constraint names atom 2 while one position is passed. The check must fail even though the
  // point itself lies in the box.
  s.atom_constraints.push_back({{2}, s.constraints[0]});
  EXPECT_FALSE(pack_check_structure_constraints(std::vector<Vec3f>{{0.5f, 0.5f, 0.5f}}, s, box));
}
}  // namespace objective_test
