// Junction solver: candidate lists, scoring, passes and stops; attach-atom
// lookup and the expected junction bond length.
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/build/solver.hpp"

namespace solver_test {

using namespace kelm::build;

namespace {

BuiltAtom atom(std::string name, std::array<float, 3> p, std::string element = "C") {
  BuiltAtom a;
  a.name = std::move(name);
  a.element = std::move(element);
  a.coords = p;
  return a;
}

RotatableEdge edge(std::string mode, std::optional<float> deg = std::nullopt,
                   std::optional<std::pair<float, float>> window = std::nullopt) {
  RotatableEdge e;
  e.torsion_mode = std::move(mode);
  e.torsion_deg = deg;
  e.torsion_window_deg = window;
  return e;
}

// Parent atoms 0 (attach) and 3; child atoms 1 (attach) and 2, which starts
// 0.4 Å from atom 3: a clash that a turn about the 0-1 bond clears.
kelm::structure::StructureData clashing_branch() {
  kelm::structure::StructureData s;
  s.atoms = {atom("P", {0, 0, 0}), atom("Q", {1.5f, 0, 0}), atom("X", {1.5f, 1, 0}),
             atom("F", {1.5f, 1.4f, 0})};
  s.bonds = {{0, 1}, {0, 3}, {1, 2}};
  return s;
}

RotatableEdge branch_edge(std::string mode) {
  RotatableEdge e = edge(std::move(mode));
  e.parent_attach_atom = 0;
  e.child_attach_atom = 1;
  e.moving_atoms = {{1, 3}};
  return e;
}

}  // namespace

TEST(JunctionSolver, CandidateAngles) {
  using V = std::vector<float>;
  const std::vector<std::pair<RotatableEdge, V>> cases = {
      {edge("fixed_deg"), V{-30, 0, 30}},
      {edge("fixed_deg", 45.0f), V{0, 15, 45, 75}},
      {edge("cis"), V{-60, -30, 0, 30, 60, 180}},
      {edge("gauche_minus"), V{-120, -90, -60, 0, 60}},
      {edge("sample_window"), V{-180, -120, -60, 0, 60, 120, 180}},
      {edge("sample_window", std::nullopt, std::pair{40.0f, 40.0f}), V{0, 40}},
      {edge("anything"), V{-120, -60, 0, 60, 120, 180}},
  };
  for (const auto& [e, want] : cases) {
    const auto got = build_solver_candidate_angles(e);
    ASSERT_EQ(got.size(), want.size()) << e.torsion_mode;
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-4f) << e.torsion_mode;
  }
}

TEST(JunctionSolver, StopsAndReportFields) {
  BuildQcContext ctx;
  // Already passing: nothing evaluated.
  kelm::structure::StructureData far;
  far.atoms = {atom("A", {3, 0, 0}), atom("B", {0, 4, 0})};
  auto r = build_run_junction_solver(far, ctx, {branch_edge("trans")}, 77);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->termination_reason, "qc_already_passed");
  EXPECT_EQ(r->passes_executed, 0u);
  EXPECT_EQ(r->candidate_evaluations, 0u);
  EXPECT_EQ(r->seed, 77u);
  EXPECT_EQ(r->rotatable_edge_count, 1u);
  EXPECT_FLOAT_EQ(r->best_score, 0.01f * 3.5f);

  // Failing QC with nothing to turn: one pass, no evaluations.
  auto s = clashing_branch();
  r = build_run_junction_solver(s, ctx, {}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->termination_reason, "no_improvement");
  EXPECT_EQ(r->passes_executed, 1u);
  EXPECT_EQ(r->candidate_evaluations, 0u);
  EXPECT_GT(r->best_score, 100000.0f);

  // Attach atoms on one point: no axis, every candidate unrotated.
  s = clashing_branch();
  s.atoms[1].coords = s.atoms[0].coords;
  const auto before = s.atoms;
  r = build_run_junction_solver(s, ctx, {branch_edge("trans")}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->termination_reason, "no_improvement");
  EXPECT_EQ(r->candidate_evaluations, 6u);
  EXPECT_EQ(s.atoms, before);
}

TEST(JunctionSolver, TurnClearsClashAtLowestEqualAngle) {
  auto s = clashing_branch();
  BuildQcContext ctx;
  auto r = build_run_junction_solver(s, ctx, {branch_edge("trans")}, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->termination_reason, "qc_passed");
  EXPECT_EQ(r->passes_executed, 1u);
  EXPECT_EQ(r->candidate_evaluations, 6u);
  EXPECT_EQ(r->accepted_moves, 1u);
  // Every clash-free turn scores the same (the axis runs through the origin),
  // so the lowest angle, -120°, wins; the parent side and the axis atoms stay.
  EXPECT_NEAR(s.atoms[2].coords[0], 1.5f, 1e-5f);
  EXPECT_NEAR(s.atoms[2].coords[1], -0.5f, 1e-5f);
  EXPECT_NEAR(s.atoms[2].coords[2], -0.8660254f, 1e-5f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.atoms[1].coords[k], k == 0 ? 1.5f : 0.0f, 1e-6f);
  EXPECT_EQ(s.atoms[3].coords, (std::array<float, 3>{1.5f, 1.4f, 0}));
  const auto qc = build_qc_report(s.atoms, s.bonds, ctx);
  EXPECT_TRUE(build_solver_qc_passes(qc));
  EXPECT_FLOAT_EQ(r->best_score, build_solver_score(qc, s.atoms));
}

TEST(JunctionSolver, AttachIndexErrors) {
  BuildQcContext ctx;
  auto s = clashing_branch();
  const auto before = s.atoms;
  auto e = branch_edge("trans");
  e.parent_attach_atom = 9;
  e.child_attach_atom = 9;
  auto r = build_run_junction_solver(s, ctx, {e}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid config: solver parent attach atom index out of range");
  EXPECT_EQ(s.atoms, before);
  e.parent_attach_atom = 0;
  r = build_run_junction_solver(s, ctx, {e}, 0);
  EXPECT_EQ(r.error().to_string(), "invalid config: solver child attach atom index out of range");
}

TEST(JunctionSolver, AttachLookupAndExpectedLength) {
  const ResidueTemplate rep{
      "REP", {atom("C1", {0, 0, 0}), atom(" ", {1, 0, 0}), atom("C2", {2, 0, 0})}, {}, {}};
  auto found = build_find_attach_atom(rep, " C2 ");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->name, "C2");
  EXPECT_EQ(
      build_find_attach_atom(rep, "X").error().to_string(),
      "invalid config: attach atom 'X' missing from template 'REP' (available atoms: [C1, C2])");

  auto training = [](float gap, std::string ea = "C", std::string eb = "C") {
    return std::vector<ResidueTemplate>{{"A", {atom("CA", {0, 0, 0}, ea)}, {}, {}},
                                        {"B", {atom("CB", {gap, 0, 0}, eb)}, {}, {}},
                                        {"A", {atom("CA", {9, 0, 0}, ea)}, {}, {}}};
  };
  const std::vector<ResidueBuildSpec> nodes{{"a", "A", "A"}, {"b", "B", "B"}};
  EdgeBuildSpec e;
  e.parent_attach_atom = "CA";
  e.child_attach_atom = "CB";
  e.parent_index = 0;
  e.child_index = 1;
  struct Case {
    float gap;
    std::uint8_t order;
    std::string element;
    float want;
  };
  for (const auto& c :
       std::vector<Case>{{1.50f, 1, "C", 1.50f},   // training value inside [0.75 L, 1.25 L]
                         {1.80f, 2, "C", 1.42f},   // outside for the double bond: 1.52 - 0.1
                         {9.00f, 1, "H", 0.90f},   // radii below the floor
                         {9.00f, 1, "I", 2.20f}})  // and above the ceiling
  {
    const auto t = training(c.gap, c.element, c.element);
    const std::map<std::string, const ResidueTemplate*> by_name{{"A", &t[0]}, {"B", &t[1]}};
    e.bond_order = c.order;
    auto l = build_expected_junction_bond_length(e, t, nodes, by_name, t[1]);
    ASSERT_TRUE(l);
    EXPECT_FLOAT_EQ(*l, c.want) << c.gap << " " << c.element;
  }
  const auto t = training(1.5f);
  const std::map<std::string, const ResidueTemplate*> by_name{{"A", &t[0]}};
  // Node b has no template of its own and falls back to the default, which lacks CB.
  auto miss = build_expected_junction_bond_length(e, t, nodes, by_name, t[0]);
  EXPECT_EQ(miss.error().message(),
            "attach atom 'CB' missing from template 'A' (available atoms: [CA])");
}

TEST(JunctionSolver, ScoreEqualsFullQcScore) {
  // Dense random clouds with bonds: the solver's own scoring must equal the
  // score of the full QC report, clashes, near contacts and all.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int round = 0; round < 20; ++round) {
    kelm::structure::StructureData s;
    const int n = 60 + round * 10;
    for (int k = 0; k < n; ++k) s.atoms.push_back(atom("A", {9 * next(), 9 * next(), 9 * next()}));
    for (int k = 0; k + 1 < n; k += 2)
      s.bonds.push_back({static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(k + 1)});
    BuildQcContext ctx;
    ctx.junction_bonds.push_back({"j", "A", "A", 1, 2, 0, 3, 1.5f});
    const float want = build_solver_score(build_qc_report(s.atoms, s.bonds, ctx), s.atoms);
    auto r = build_run_junction_solver(s, ctx, {}, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->best_score, want) << round;
  }
}
}  // namespace solver_test
