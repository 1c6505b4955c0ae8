/*
 * Runs small hand-built trajectories through plans that edit or measure geometry, and compares the
 * output with values worked out by hand. A test builds frames with frame(), pairs them with a
 * system, hands both to plantest::run and reads the result through series() or error_of(). Error
 * texts are compared word for word, so a changed message in a plan has to be changed here too.
 * Some plans are run several times, which relies on a run leaving its plan's settings alone.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "plan_test_support.hpp"
#include "sylo/engine/plans/geometry/cell.hpp"
#include "sylo/engine/plans/geometry/dihedral_edit.hpp"
#include "sylo/engine/plans/geometry/ions.hpp"
#include "sylo/engine/plans/geometry/structure.hpp"
#include "test_systems.hpp"

namespace cell_edit_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Frame;
using plantest::sel;

namespace {

Frame frame(std::vector<core::Vec3d> pts, core::FrameBox box = core::FrameBox::none()) {
  Frame f;
  f.box = box;
  for (const auto& p : pts)
    f.coords.push_back(core::Float4{static_cast<float>(p[0]), static_cast<float>(p[1]),
                                    static_cast<float>(p[2]), 1});
  return f;
}

// A failed run is recorded as a non-fatal failure and yields an empty vector, so the caller
// carries on without reading a value that is not there.
std::vector<float> series(core::TrajResult<PlanOutput> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  return std::get<out::Series>(*r).values;
}

// Success becomes the text ok, so one table column can hold both passing rows and exact error
// messages.
std::string error_of(const core::TrajResult<PlanOutput>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// Atoms in residues given by resid per atom.
core::System residues(std::vector<std::int32_t> resid) {
  core::System s = engine::testing::system_of(resid.size());
  s.atoms.resid = std::move(resid);
  return s;
}

}  // namespace

// ------------------------------------------------------------------------ ions

TEST(RandomizeIons, SeedZeroTakesFirstCandidateAndMovesWholeResidues) {
  // Ion residue 7 (atoms 0, 1; only atom 1 selected) and solvent residues 3, 5.
  core::System sys = residues({7, 7, 5, 5, 3, 3});
  const auto box = core::FrameBox::orthorhombic(50, 50, 50);
  auto plan = randomize_ions_plan_new(sel({1}), std::nullopt);
  auto v = series(plantest::run(
      plan, sys,
      {frame({{0, 0, 0}, {1, 0, 0}, {10, 0, 0}, {11, 0, 0}, {20, 0, 0}, {21, 0, 0}}, box)}));
  // State 1 draws slot 0: resid 3 (anchor atom 4 at x=20); d = 20 - 1.
  const std::vector<float> want = {19, 0, 0, 20, 0, 0, 10, 0, 0, 11, 0, 0, 1, 0, 0, 2, 0, 0};
  // The ion residue shifts by +19, so x 0 and 1 become 19 and 20; the drawn residue shifts by -19,
  // so 20 and 21 become 1 and 2. Atom 0 moves although only atom 1 is selected, and residue 5, not
  // drawn, stays put.
  EXPECT_EQ(v, want);
}

TEST(RandomizeIons, CandidatesRunOutAndConstraintsFail) {
  core::System sys = residues({1, 2, 3, 4, 5});
  const auto box = core::FrameBox::orthorhombic(50, 50, 50);
  const Frame f = frame({{0, 0, 0}, {1, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}}, box);
  struct Case {
    std::vector<std::uint32_t> ions;
    std::optional<std::vector<std::uint32_t>> around;
    double by, overlap;
    bool noimage;
    core::FrameBox box;
    std::string error;
  };
  // Three ions leave residues 4 and 5 as solvent, and a candidate serves one ion, so the third has
  // nowhere to go. by = 100 cannot be met because two points in a periodic cube of edge 50 are at
  // most about 43.3 apart, half the diagonal; an overlap of 1000 is out of reach for the same
  // reason. With all five atoms as ions no solvent is left.
  const Case cases[] = {
      {{0, 1}, std::vector<std::uint32_t>{2}, 0, 0, false, box, "ok"},  // two ions, two candidates
      {{0, 1, 2},
       std::nullopt,
       0,
       0,
       false,
       box,
       "mismatch: randomize_ions: failed to place ion within max_attempts"},
      {{0},
       std::vector<std::uint32_t>{1},
       100,
       0,
       false,
       box,
       "mismatch: randomize_ions: no solvent residues satisfy around/by constraints"},
      {{0, 1},
       std::nullopt,
       0,
       1000,
       false,
       box,
       "mismatch: randomize_ions: failed to place ion within max_attempts"},
      {{0}, std::nullopt, 0, 0, false, core::FrameBox::none(), "mismatch: box vectors required"},
      {{0}, std::nullopt, 0, 0, true, core::FrameBox::none(), "ok"},
      {{},
       std::nullopt,
       0,
       0,
       false,
       core::FrameBox::none(),
       "ok"},  // no ions: passed through without a box
      {{0, 1, 2, 3, 4},
       std::nullopt,
       0,
       0,
       false,
       box,
       "mismatch: randomize_ions requires solvent residues"},
      {{0, 5},
       std::nullopt,
       0,
       0,
       false,
       box,
       "mismatch: selection index 5 out of bounds for trajectory with 5 atoms"},
  };
  for (const auto& c : cases) {
    auto plan = randomize_ions_plan_new(sel(c.ions), 0);
    // Stays empty unless the row names atoms: no reference is a different case from a reference of
    // zero atoms.
    std::optional<core::Selection> around;
    if (c.around) around = sel(*c.around);
    plan = randomize_ions_plan_configure(std::move(plan), around, c.by, c.overlap, c.noimage);
    Frame fr = f;
    fr.box = c.box;
    EXPECT_EQ(error_of(plantest::run(plan, sys, {fr})), c.error) << c.error;
  }
}

// The draws may depend on the seed and the order of frames but not on chunking, so the random
// state has to carry on across chunk boundaries and start afresh with each run.
TEST(RandomizeIons, ChunkSizeAndRerunDoNotChangeTheDraws) {
  core::System sys = residues({1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7});
  std::vector<Frame> frames;
  for (int k = 0; k < 5; ++k) {
    std::vector<core::Vec3d> pts;
    for (int i = 0; i < 12; ++i) pts.push_back({i * 3.0 + k, (i * 7 % 5) * 2.0, k * 0.5});
    frames.push_back(frame(pts, core::FrameBox::orthorhombic(40, 40, 40)));
  }
  // Out-of-range settings are clamped here, not refused: a by of -2.5 becomes 0 and 0 attempts
  // become 1.
  auto plan = randomize_ions_plan_set_max_attempts(
      randomize_ions_plan_configure(randomize_ions_plan_new(sel({0, 1}), 42), std::nullopt, -2.5,
                                    4.0, false),
      0);
  EXPECT_EQ(plan.by, 0.0);
  EXPECT_EQ(plan.max_attempts, 1u);
  // With one attempt, a first draw rejected by the overlap limit of 4 would end the run in an
  // error.
  plan.max_attempts = 50;
  const auto one = series(plantest::run(plan, sys, frames, 1));
  const auto hundred = series(plantest::run(plan, sys, frames, 100));
  // Checked apart from the comparison below, since two failed runs would both give empty vectors
  // and compare equal.
  EXPECT_EQ(one.size(), 5u * 12 * 3);
  EXPECT_EQ(one, hundred);
  RandomizeIonsTrajectoryPlan traj;
  traj.inner = plan;
  auto t = plantest::run(traj, sys, frames, 3);
  ASSERT_TRUE(t);
  const auto& tr = std::get<out::Trajectory>(*t);
  EXPECT_EQ(tr.coords, one);
  EXPECT_EQ(tr.n_frames, 5u);
  EXPECT_EQ(tr.box.size(), 5u);
  EXPECT_TRUE(tr.time_ps.empty());
}

// ----------------------------------------------------------------------- cells

TEST(Cell, VolumeOfEachBoxKind) {
  // The volume is the absolute determinant of the box vectors. In the second frame the 5 only
  // shears the cell, giving 10 * 10 * 10 = 1000; in the third a and b are swapped, so the
  // determinant is -1000 and the sign must be dropped.
  VolumePlan plan;
  const auto v = series(plantest::run(
      plan, engine::testing::system_of(1),
      {frame({{0, 0, 0}}, core::FrameBox::orthorhombic(10, 20, 30)),
       frame({{0, 0, 0}}, core::FrameBox::triclinic({10, 0, 0, 5, 10, 0, 0, 0, 10})),
       frame({{0, 0, 0}}, core::FrameBox::triclinic({0, 10, 0, 10, 0, 0, 0, 0, 10}))}));
  EXPECT_EQ(v, (std::vector<float>{6000, 1000, 1000}));
  EXPECT_EQ(error_of(plantest::run(plan, engine::testing::system_of(1), {frame({{0, 0, 0}})})),
            "mismatch: volume requires orthorhombic or triclinic box");
}

TEST(Cell, ReplicationCopiesAndSizes) {
  const core::System sys = engine::testing::system_of(2);
  const auto box = core::FrameBox::orthorhombic(10, 20, 30);
  struct Case {
    std::vector<std::uint32_t> atoms;
    std::array<std::uint64_t, 3> repeats;
    core::FrameBox box;
    std::vector<float> want;
    std::string error = "ok";
  };
  // 2^62 * 4 is 2^64, one more than the largest 64-bit value, so the size check refuses it. 2^61
  // copies need 3 * 2^61 floats, a count that still fits, so that row fails at the allocation
  // instead.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // Atoms come out in selection order, one whole copy after another: {1, 0} gives 4, 5, 6 then 1,
  // 2, 3, and the second copy adds 10 to x. The triclinic row steps along c = (1, 2, 3), so (4, 5,
  // 6) becomes (5, 7, 9).
  const Case cases[] = {
      {{1, 0}, {2, 1, 1}, box, {4, 5, 6, 1, 2, 3, 14, 5, 6, 11, 2, 3}},
      {{1},
       {1, 1, 2},
       core::FrameBox::triclinic({10, 0, 0, 5, 10, 0, 1, 2, 3}),
       {4, 5, 6, 5, 7, 9}},
      {{0}, {0, 1, 1}, core::FrameBox::none(), {}},  // a zero repeat needs no box
      {{}, {1, 1, 1}, core::FrameBox::none(), {}, "mismatch: replicate_cell requires box vectors"},
      {{2},
       {1, 1, 1},
       box,
       {},
       "mismatch: selection index 2 out of bounds for trajectory with 2 atoms"},
      {{0}, {huge, 4, 1}, box, {}, "invalid: replicate_cell output size overflows"},
      {{0},
       {std::uint64_t{1} << 61, 1, 1},
       box,
       {},
       "invalid: replicate_cell output allocation failed"},
  };
  for (const auto& c : cases) {
    ReplicateCellPlan plan;
    plan.selection = sel(c.atoms);
    plan.repeats = c.repeats;
    auto r = plantest::run(plan, sys, {frame({{1, 2, 3}, {4, 5, 6}}, c.box)});
    ASSERT_EQ(error_of(r), c.error);
    if (r) {
      EXPECT_EQ(std::get<out::Series>(*r).values, c.want);
    }
  }
}

TEST(Cell, SymmetryOperationsInOrderWithoutABox) {
  const core::System sys = engine::testing::system_of(2);
  // An operation is three rows of four numbers, a 3x3 matrix with the shift in the fourth column.
  // flip takes (4, 5, 6) to (-4 + 0.5, 5, 6 - 1) = (-3.5, 5, 5).
  const SymmetryOp identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const SymmetryOp flip{-1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, -1};
  // Operations take the place of the repeats: two operations give two copies, where applying {2,
  // 1, 1} as well would give four.
  auto plan = xtal_symm_plan_set_ops(xtal_symm_plan_configure(sel({1}), {2, 1, 1}),
                                     std::vector{identity, flip});
  EXPECT_EQ(series(plantest::run(plan, sys, {frame({{1, 2, 3}, {4, 5, 6}})})),
            (std::vector<float>{4, 5, 6, -3.5f, 5, 5}));
  // An empty list means no operations, not zero copies, so the plan falls back to the repeats and
  // the box: 4 + 10 = 14.
  auto plain = xtal_symm_plan_set_ops(xtal_symm_plan_configure(sel({1}), {2, 1, 1}),
                                      std::vector<SymmetryOp>{});
  EXPECT_FALSE(plain.symmetry_ops);
  EXPECT_EQ(
      series(plantest::run(
          plain, sys, {frame({{1, 2, 3}, {4, 5, 6}}, core::FrameBox::orthorhombic(10, 1, 1))})),
      (std::vector<float>{4, 5, 6, 14, 5, 6}));
}

// -------------------------------------------------------------- dihedral edits

namespace {

// A (1,0,0), B origin, C (0,0,1), D (0,1,1): dihedral +90.
std::vector<Frame> abcd() { return {frame({{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}})}; }

template <class P>
void groups(P& p, std::vector<std::uint32_t> turned) {
  p.sel_a = sel({0});
  p.sel_b = sel({1});
  p.sel_c = sel({2});
  p.sel_d = sel({3});
  p.rotate_selection = sel(std::move(turned));
}

// The size check guards the indices below. D is rotated and so compared within a tolerance, while
// A, B and C must come back exactly equal.
void expect_d_at(const std::vector<float>& v, float x, float y, float z) {
  ASSERT_EQ(v.size(), 12u);
  EXPECT_NEAR(v[9], x, 1e-6);
  EXPECT_NEAR(v[10], y, 1e-6);
  EXPECT_NEAR(v[11], z, 1e-6);
  EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 9),
            (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace

TEST(DihedralEdit, WorkedExamples) {
  const core::System sys = engine::testing::system_of(4);
  SetDihedralPlan set;
  groups(set, {3, 9});  // 9 lies beyond the atoms: ignored
  set.target = 180;
  expect_d_at(series(plantest::run(set, sys, abcd())), -1, 0, 1);
  // Turning by +90 takes the dihedral from 90 to 180 and D to x = -1, across the axis from A;
  // turning by -90 takes it to 0, on A's side at x = 1.
  for (const auto& [angle, x] : {std::pair{90.0, -1.0f}, std::pair{-90.0, 1.0f}}) {
    RotateDihedralPlan rot;
    groups(rot, {3});
    rot.sel_a = sel({});  // never read
    rot.angle = angle;
    expect_d_at(series(plantest::run(rot, sys, abcd())), x, 0, 1);
  }
  // The result is the first angle minus the second, brought into range by whole turns: 170 -
  // (-170) = 340 becomes -20. A half turn comes out as -180, not +180. 190 and -170 are the same
  // angle, so both give 100. The flag selects degrees.
  EXPECT_DOUBLE_EQ(dihedral_turn(170, -170, true), -20);
  EXPECT_DOUBLE_EQ(dihedral_turn(0, 180, true), -180);
  EXPECT_DOUBLE_EQ(dihedral_turn(190, 90, true), dihedral_turn(-170, 90, true));
  EXPECT_NEAR(dihedral_turn(0, M_PI, false), -M_PI, 1e-15);
}

TEST(DihedralEdit, DegenerateAxisErrorsAndTrajectoryForm) {
  const core::System sys = engine::testing::system_of(4);
  SetDihedralPlan same;
  groups(same, {3});
  // B and C are now the same atom, so the axis has no direction to turn about. The frame must come
  // back unchanged, not filled with NaN.
  same.sel_c = sel({1});
  same.target = 33;
  auto frames = abcd();
  std::vector<float> input;
  for (const auto& r : frames[0].coords) input.insert(input.end(), {r.x, r.y, r.z});
  EXPECT_EQ(series(plantest::run(same, sys, frames)), input);

  SetDihedralPlan pbc;
  groups(pbc, {3});
  pbc.pbc = PbcMode::Orthorhombic;
  EXPECT_EQ(error_of(plantest::run(pbc, sys, abcd())),
            "mismatch: orthorhombic box required for PBC");
  SetDihedralPlan far;
  groups(far, {3});
  far.sel_d = sel({4});
  EXPECT_EQ(error_of(plantest::run(far, sys, abcd())),
            "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");

  RotateDihedralTrajectoryPlan traj;
  groups(traj.inner, {3});
  traj.inner.angle = -90;
  auto two = abcd();
  two.push_back(two[0]);
  // Only the second frame has a box, yet the box list keeps one entry per frame.
  two[1].box = core::FrameBox::orthorhombic(5, 5, 5);
  auto r = plantest::run(traj, sys, two, 1);
  ASSERT_TRUE(r);
  const auto& t = std::get<out::Trajectory>(*r);
  EXPECT_EQ(t.n_frames, 2u);
  EXPECT_EQ(t.n_atoms, 4u);
  EXPECT_EQ(t.box.size(), 2u);
  EXPECT_TRUE(t.time_ps.empty());
  // Index 21 is x of atom 3 in the second frame: (1 * 4 + 3) * 3.
  EXPECT_NEAR(t.coords[21], 1.0f, 1e-6);
}

// ------------------------------------------------------- check structure, strip

TEST(StructureCheck, NonFiniteAtomsCountOnce) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  const core::System sys = engine::testing::system_of(3);
  Frame bad;
  // Atom 0 has two bad components but counts once, and FLT_MAX is large but finite, so atom 1 is
  // good.
  bad.coords = {{nan, 0, inf, 1}, {FLT_MAX, -FLT_MAX, 0, 1}, {0, -inf, 0, 1}};
  Frame clean = frame({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
  clean.coords[0].w = nan;  // the fourth lane is never tested
  const std::pair<std::vector<std::uint32_t>, std::vector<float>> cases[] = {
      {{0, 1}, {1, 0}}, {{2, 0, 1}, {2, 0}}, {{1}, {0, 0}}, {{}, {0, 0}}};
  for (const auto& [atoms, want] : cases) {
    CheckStructurePlan plan;
    plan.selection = sel(atoms);
    EXPECT_EQ(series(plantest::run(plan, sys, {bad, clean})), want);
  }
}

TEST(StructureCheck, StripKeepsSelectedAtomsAscendingWithBoxes) {
  const core::System sys = engine::testing::system_of(3);
  std::vector<Frame> frames = {
      frame({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, core::FrameBox::orthorhombic(9, 9, 9)),
      frame({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}})};
  StripTrajectoryPlan plan;
  // The output follows atom order, not the order given here, unlike the replication plan above.
  plan.selection = sel({2, 0});
  auto r = plantest::run(plan, sys, frames, 1);
  ASSERT_TRUE(r);
  // A copy, because r is assigned again below and a reference into it would not keep these values.
  auto t = std::get<out::Trajectory>(*r);
  EXPECT_EQ(t.coords, (std::vector<float>{1, 2, 3, 7, 8, 9, 0, 0, 0, 2, 2, 2}));
  EXPECT_EQ(t.n_atoms, 2u);
  EXPECT_EQ(t.n_frames, 2u);
  EXPECT_EQ(t.box.size(), 2u);
  plan.selection = sel({});
  r = plantest::run(plan, sys, frames);
  ASSERT_TRUE(r);
  t = std::get<out::Trajectory>(*r);
  EXPECT_TRUE(t.coords.empty());
  EXPECT_EQ(t.n_atoms, 0u);
  EXPECT_EQ(t.n_frames, 2u);
  plan.selection = sel({3});
  EXPECT_EQ(error_of(plantest::run(plan, sys, frames)),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");
}
}  // namespace cell_edit_test
