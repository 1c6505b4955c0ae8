/*
 * Tests the plans that fit, move, orient and image coordinates by running them over small
 * in-memory trajectories and comparing with results worked out by hand. The helpers build a
 * five-atom reference and a copy moved by a known rotation and shift, run a plan through the
 * engine loop, and unpack its output or error text. An alignment row holds twelve numbers: nine
 * for the rotation, row by row, then three for the shift. Axis signs are arbitrary, so the axis
 * checks compare absolute values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"
#include "sylo/engine/plans/geometry/align.hpp"
#include "sylo/engine/plans/geometry/image.hpp"

namespace align_test {

using namespace sylo;
using namespace sylo::engine;
using pairtest::Float4;
using pairtest::Frame;
using pairtest::MemSource;

namespace {

core::Selection sel(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("t", std::move(idx));
}

// The default of 2 frames per chunk makes a three-frame input span two chunks. The plan is taken
// by reference, so a test can run the same object again.
template <class P>
core::TrajResult<PlanOutput> run(P& plan, const core::System& sys, std::vector<Frame> frames,
                                 std::size_t chunk = 2) {
  Executor exec = engine_executor_with_chunk_frames(Executor(sys), chunk);
  MemSource src(std::move(frames), sys.n_atoms());
  return engine_plan_loop(exec, plan, src);
}

std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

// EXPECT is used because ASSERT needs a function that returns void. A failed run is reported here
// and gives an empty matrix.
out::Matrix matrix(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<out::Matrix>(*r) : out::Matrix{};
}

Frame frame(const std::vector<Float4>& pts,
            core::FrameBox box = core::FrameBox::orthorhombic(10, 11, 12)) {
  return Frame{pts, box};
}

// Reference atoms (not coplanar) and one extra atom outside the selection.
const std::vector<Float4> kRef = {
    {1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}, {1, 1, 1, 1}, {-2, 0.5f, 1, 1}};

// Passing false leaves out the topology coordinates, which the missing-reference error case relies
// on.
core::System system_with_reference(bool positions0 = true) {
  auto s = pairtest::water_like_system(kRef.size(), 1);
  if (positions0) s.positions0 = kRef;
  return s;
}

// Q: 90 degrees about z; s the shift.
std::vector<Float4> rotated_shifted(const std::vector<Float4>& p) {
  std::vector<Float4> out;
  // Maps (x, y, z) to (-y + 5, x - 1, z + 2), so the first reference atom (1, 0, 0) goes to (5, 0,
  // 2).
  for (auto& a : p) out.push_back({-a.y + 5, a.x - 1, a.z + 2, 1});
  return out;
}

}  // namespace

TEST(AlignPlans, FitUndoesRotationAndShift) {
  const auto sys = system_with_reference();
  AlignPlan align(sel({0, 1, 2, 3}), ReferenceMode::Topology, false, false);
  // Row 0 has to undo the known motion, while row 1 fits the reference to itself and has to be the
  // identity.
  const auto m = matrix(run(align, sys, {frame(rotated_shifted(kRef)), frame(kRef)}));
  ASSERT_EQ(m.rows, 2u);
  ASSERT_EQ(m.cols, 12u);
  // R = Q^T, t = -Q^T s with s = (5, -1, 2).
  const std::array<float, 12> expect{0, 1, 0, -1, 0, 0, 0, 0, 1, 1, 5, -2};
  // The expected row maps (x, y, z) to (y + 1, -x + 5, z - 2), which takes the moved atom (5, 0,
  // 2) back to (1, 0, 0).
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(m.data[i], expect[i], 1e-5) << i;
  const std::array<float, 12> identity{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(m.data[12 + i], identity[i], 1e-5) << i;

  // The moved frame is the reference, the unselected atom moving rigidly with it.
  SuperposePlan sup(sel({0, 1, 2, 3}), ReferenceMode::Topology, false, false);
  auto r = run(sup, sys, {frame(rotated_shifted(kRef))});
  ASSERT_TRUE(r) << text(r);
  const auto& v = std::get<out::Series>(*r).values;
  // Three coordinates for each of the five atoms: the output covers the whole system and not just
  // the four selected atoms.
  ASSERT_EQ(v.size(), 15u);
  for (std::size_t a = 0; a < kRef.size(); ++a) {
    EXPECT_NEAR(v[3 * a], kRef[a].x, 1e-5);
    EXPECT_NEAR(v[3 * a + 1], kRef[a].y, 1e-5);
    EXPECT_NEAR(v[3 * a + 2], kRef[a].z, 1e-5);
  }

  // Rotation rows equal the first nine columns of the alignment.
  RotationMatrixPlan rot(sel({0, 1, 2, 3}), ReferenceMode::Topology, false);
  const auto rm = matrix(run(rot, sys, {frame(rotated_shifted(kRef)), frame(kRef)}));
  ASSERT_EQ(rm.cols, 9u);
  // Compared exactly, so both plans must arrive at the same rotation to the last bit. The strides
  // differ because one row has 9 columns and the other 12.
  for (std::size_t f = 0; f < 2; ++f)
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(rm.data[9 * f + i], m.data[12 * f + i]);
}

TEST(AlignPlans, ModesAndEdges) {
  const auto sys = system_with_reference();
  // A mirror image still gets a proper rotation.
  std::vector<Float4> mirror;
  // Negating z flips handedness. The best orthogonal match would be a reflection with determinant
  // -1, so this input shows whether the fit is held to +1.
  for (auto& p : kRef) mirror.push_back({p.x, p.y, -p.z, 1});
  AlignPlan mir(sel({0, 1, 2, 3, 4}), ReferenceMode::Topology, false, false);
  const auto mm = matrix(run(mir, sys, {frame(mirror)}));
  const auto& d = mm.data;
  // Determinant of the 3 by 3 rotation, expanded along its first row.
  const double det = d[0] * (d[4] * d[8] - d[5] * d[7]) - d[1] * (d[3] * d[8] - d[5] * d[6]) +
                     d[2] * (d[3] * d[7] - d[4] * d[6]);
  EXPECT_NEAR(det, 1.0, 1e-5);

  // norotate: identity and the centroid difference.
  AlignPlan nr(sel({0, 1}), ReferenceMode::Topology, false, true);
  const auto nm = matrix(run(nr, sys, {frame(rotated_shifted(kRef))}));
  const auto moved = rotated_shifted(kRef);
  // The centroid of atoms 0 and 1 is (0.5, 1, 0) in the reference and (4, -0.5, 2) in the moved
  // frame, which gives a shift of (-3.5, 1.5, -2).
  const std::array<float, 12> expect{1,
                                     0,
                                     0,
                                     0,
                                     1,
                                     0,
                                     0,
                                     0,
                                     1,
                                     (kRef[0].x + kRef[1].x - moved[0].x - moved[1].x) / 2,
                                     (kRef[0].y + kRef[1].y - moved[0].y - moved[1].y) / 2,
                                     (kRef[0].z + kRef[1].z - moved[0].z - moved[1].z) / 2};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(nm.data[i], expect[i], 1e-6) << i;

  // Empty selection: identity, zero shift; first-frame reference: identity first.
  AlignPlan empty(sel({}), ReferenceMode::FirstFrame, false, false);
  const auto em = matrix(run(empty, sys, {frame(moved)}));
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(em.data[i], (std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0})[i]);
  AlignPlan first(sel({0, 1, 2, 3}), ReferenceMode::FirstFrame, true, false);
  // The first frame serves as its own reference, so its row is the identity even though it is the
  // moved one. Only that row is checked.
  const auto fm = matrix(run(first, sys, {frame(moved), frame(kRef)}));
  for (int i = 0; i < 12; ++i)
    EXPECT_NEAR(fm.data[i], (std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0})[i], 1e-5);
  // With no frames the matrix keeps its twelve columns and has no rows. The plan has already run
  // once, so this also shows that rows from the earlier run do not linger.
  const auto none = matrix(run(first, sys, {}));
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 12u);

  // Errors: no topology reference; an index beyond the System.
  AlignPlan topo(sel({0}), ReferenceMode::Topology, false, false);
  EXPECT_EQ(text(run(topo, system_with_reference(false), {frame(kRef)})),
            "mismatch: no topology reference coords");
  // Index 0 is valid and 9 is not; the message has to name the offending index and the atom count.
  AlignPlan far(sel({0, 9}), ReferenceMode::FirstFrame, false, false);
  EXPECT_EQ(text(run(far, sys, {frame(kRef)})),
            "mismatch: selection index 9 out of bounds for trajectory with 5 atoms");
}

TEST(AlignPlans, SuperposeTrajectoryKeepsBoxesAndFrames) {
  const auto sys = system_with_reference();
  SuperposeTrajectoryPlan plan(sel({0, 1, 2, 3}), ReferenceMode::Topology, false, false);
  plan.set_frame_hint(3);
  // With chunks of 2 the third frame falls in a second chunk, so boxes and coordinates have to be
  // joined across chunks. Each frame has a different box, which would show a mix-up.
  auto r = run(plan, sys,
               {frame(rotated_shifted(kRef), core::FrameBox::orthorhombic(1, 2, 3)), frame(kRef),
                frame(kRef, core::FrameBox::none())},
               2);
  ASSERT_TRUE(r) << text(r);
  const auto& t = std::get<out::Trajectory>(*r);
  EXPECT_EQ(t.n_frames, 3u);
  EXPECT_EQ(t.n_atoms, 5u);
  // 3 frames of 5 atoms with 3 coordinates each.
  ASSERT_EQ(t.coords.size(), 45u);
  ASSERT_EQ(t.box.size(), 3u);
  EXPECT_EQ(t.box[0], core::FrameBox::orthorhombic(1, 2, 3));
  EXPECT_TRUE(t.box[2].is_none());
  EXPECT_TRUE(t.time_ps.empty());
  EXPECT_NEAR(t.coords[0], kRef[0].x, 1e-5);
}

TEST(AlignPlans, PrincipalAxes) {
  auto sys = pairtest::water_like_system(4, 1);
  // Equal masses make the centre of mass the plain mean, so the expected values can be worked out
  // by hand.
  sys.atoms.mass = {1, 1, 1, 1};
  // A line parallel to z: the smallest axis is z, atoms land on the x axis.
  AlignPrincipalAxisPlan line;
  line.selection = sel({0, 1, 2});
  const auto lm =
      matrix(run(line, sys, {frame({{1, 2, 0, 1}, {1, 2, 1, 1}, {1, 2, 5, 1}, {0, 0, 0, 1}})}));
  ASSERT_EQ(lm.cols, 12u);
  // The first row of the rotation is the axis that lands on x. It must be (0, 0, 1) or (0, 0, -1),
  // as the sign of an axis is free. The fourth atom lies off the line but is not selected.
  EXPECT_NEAR(std::fabs(lm.data[2]), 1.0, 1e-6);
  EXPECT_NEAR(lm.data[0], 0.0, 1e-6);
  EXPECT_NEAR(lm.data[1], 0.0, 1e-6);
  // Transformed centre (1, 2, 2) is the origin.
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(
        lm.data[3 * i] * 1 + lm.data[3 * i + 1] * 2 + lm.data[3 * i + 2] * 2 + lm.data[9 + i], 0.0,
        1e-5);

  // A rectangle longer along x, centred on the origin: a0 = x, a2 = z, t = 0.
  const std::vector<Float4> rect = {{2, 1, 0, 1}, {-2, 1, 0, 1}, {2, -1, 0, 1}, {-2, -1, 0, 1}};
  AlignPrincipalAxisPlan rp;
  rp.selection = sel({0, 1, 2, 3});
  const auto rm = matrix(run(rp, sys, {frame(rect)}));
  EXPECT_NEAR(std::fabs(rm.data[0]), 1, 1e-6);
  EXPECT_NEAR(std::fabs(rm.data[4]), 1, 1e-6);
  EXPECT_NEAR(std::fabs(rm.data[8]), 1, 1e-6);
  for (int i = 9; i < 12; ++i) EXPECT_NEAR(rm.data[i], 0, 1e-6);

  // Axes as columns and the moments; a zero-mass atom changes nothing.
  PrincipalAxesPlan pa;
  pa.selection = sel({0, 1, 2, 3});
  const auto pm = matrix(run(pa, sys, {frame(rect)}));
  EXPECT_NEAR(std::fabs(pm.data[0]), 1, 1e-6);  // a0.x
  // The moments come in ascending order. Four atoms with y = 1 or -1 give 4 about x, and four with
  // x = 2 or -2 give 16 about y.
  EXPECT_NEAR(pm.data[9], 4, 1e-5);             // sum of y^2
  EXPECT_NEAR(pm.data[10], 16, 1e-5);           // sum of x^2
  // About z both distances count: 16 + 4 = 20.
  EXPECT_NEAR(pm.data[11], 20, 1e-5);
  auto heavy = sys;
  heavy.atoms.mass = {1, 1, 1, 1};
  PrincipalAxesPlan with_ghost;
  with_ghost.selection = sel({0, 1, 2, 3});
  auto ghost = sys;
  ghost.atoms.mass = {1, 1, 1, 0};
  auto gp = rect;
  // The massless atom is moved far away, where it would dominate the moments if it had any weight.
  // The result must match a selection of the other three atoms alone.
  gp[3] = {50, -30, 7, 1};
  const auto gm = matrix(run(with_ghost, ghost, {frame(gp)}));
  PrincipalAxesPlan three;
  three.selection = sel({0, 1, 2});
  const auto tm = matrix(run(three, heavy, {frame(rect)}));
  for (int i = 9; i < 12; ++i) EXPECT_NEAR(gm.data[i], tm.data[i], 1e-4);

  // Empty selection: identity axes and zero moments; bad index refused.
  PrincipalAxesPlan empty;
  // The plan is left with its default selection, which is empty.
  const auto zm = matrix(run(empty, sys, {frame(rect)}));
  const std::array<float, 12> id{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(zm.data[i], id[i]);
  PrincipalAxesPlan far;
  // One past the last valid index of a four-atom system.
  far.selection = sel({4});
  EXPECT_EQ(text(run(far, sys, {frame(rect)})),
            "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");
}

TEST(ImagePlans, TriclinicAndMissingBox) {
  auto sys = pairtest::water_like_system(2, 1);
  // a + 0.5 b goes to 0.5 b; the unselected atom stays as it is.
  const std::array<float, 9> cell{10, 0, 0, 2, 9, 0, 1, 1, 8};
  ImagePlan plan;
  plan.selection = sel({0});
  auto r =
      run(plan, sys, {frame({{11, 4.5f, 0, 1}, {-3, 40, 2, 1}}, core::FrameBox::triclinic(cell))});
  ASSERT_TRUE(r) << text(r);
  const auto& v = std::get<out::Series>(*r).values;
  ASSERT_EQ(v.size(), 6u);
  EXPECT_NEAR(v[0], 1, 1e-5);
  EXPECT_NEAR(v[1], 4.5, 1e-5);
  EXPECT_NEAR(v[2], 0, 1e-5);
  // The y coordinate of the unselected atom. It lies far outside the cell and must come through
  // unchanged, so the comparison is exact.
  EXPECT_EQ(v[4], 40.0f);
  ImageTrajectoryPlan traj;
  traj.image.selection = sel({0});
  EXPECT_EQ(text(run(traj, sys, {frame({{1, 2, 3, 1}, {0, 0, 0, 1}}, core::FrameBox::none())})),
            "mismatch: image requires box vectors");
}
}  // namespace align_test
