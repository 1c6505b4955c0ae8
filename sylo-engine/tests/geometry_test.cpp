/*
 * Checks geometry kernels and the plans built on them against values worked out by hand, or
 * against a plain double loop over atoms. The plan tests build a small system with one mass per
 * atom, lay out a few points per frame and drive the plan through an executor to a series, a
 * matrix or an error text. Plans go in by reference, so a test can change one setting and run
 * again, or read what the plan gathered on the way. Error cases compare the full message, so its
 * wording is pinned too. The last three tests feed random frames to the faster searches and demand
 * exact agreement with the full loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "pair_test_support.hpp"
#include "sylo/core/centers.hpp"
#include "sylo/engine/executor.hpp"
#include "sylo/engine/plans/collections.hpp"
#include "sylo/engine/plans/geometry/angle.hpp"
#include "sylo/engine/plans/geometry/distance.hpp"
#include "sylo/engine/plans/geometry/kernels.hpp"
#include "sylo/engine/plans/geometry/torsion.hpp"
#include "sylo/engine/plans/geometry/contacts.hpp"
#include "sylo/engine/plans/geometry/solvent.hpp"

namespace geometry_test {

using namespace sylo;
using namespace sylo::engine;
using pairtest::Float4;
using pairtest::Frame;
using pairtest::MemSource;

namespace {

core::Selection sel(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("t", std::move(idx));
}

// The mass list sets the atom count. Its size is read before the vector is moved into the system,
// so these two statements must keep their order.
core::System system_with(std::vector<float> masses) {
  auto s = pairtest::water_like_system(masses.size(), 1);
  s.atoms.mass = std::move(masses);
  return s;
}

// The plan is taken by reference so that state such as transition_counts or pairs can be read
// after the run. The default chunk of 2 frames makes longer inputs cross chunk borders: 5 frames
// arrive as 2, 2 and 1.
template <class P>
core::TrajResult<PlanOutput> run(P& plan, const core::System& sys, std::vector<Frame> frames,
                                 std::size_t chunk = 2) {
  Executor exec = engine_executor_with_chunk_frames(Executor(sys), chunk);
  MemSource src(std::move(frames), sys.n_atoms());
  return engine_plan_loop(exec, plan, src);
}

// Gives "ok" on success, so an expected error that does not occur shows up as a readable mismatch.
std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

// Uses EXPECT and not ASSERT because a fatal gtest assertion needs a function returning void. On
// failure the error text is logged and an empty vector goes back.
std::vector<float> series(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<out::Series>(*r).values : std::vector<float>{};
}
out::Matrix matrix(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<out::Matrix>(*r) : out::Matrix{};
}

// The default box is a cube of side 10, so in the tests below a difference of 9.5 along an axis
// images to -0.5. The fourth component of each point is set to 1.
Frame frame(std::vector<std::array<float, 3>> pts,
            core::FrameBox box = core::FrameBox::orthorhombic(10, 10, 10)) {
  Frame f;
  for (auto& p : pts) f.coords.push_back({p[0], p[1], p[2], 1});
  f.box = box;
  return f;
}

// Reads the nine values column by column, element (row, col) at 3 * col + row, and expands along
// the first row. A proper rotation gives +1, a reflection -1.
double det3(const std::array<double, 9>& r) {
  auto m = [&](int row, int col) { return r[3 * col + row]; };
  return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
         m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
         m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

}  // namespace

TEST(GeometryKernels, KabschRecoversRotationAndStaysProperOnMirrors) {
  std::vector<Float4> mobile = {
      {1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}, {1, 1, 1, 1}, {-2, 0.5f, 1, 1}};
  // Target: mobile rotated 90 degrees about z, then shifted.
  std::vector<Float4> target, mirror;
  for (auto& p : mobile) {
    // The quarter turn takes (x, y) to (-y, x); the shift (5, -1, 2) must end up in the centroids
    // and leave the rotation untouched.
    target.push_back({-p.y + 5, p.x - 1, p.z + 2, 1});
    mirror.push_back({p.x, p.y, -p.z, 1});
  }
  const KabschFit fit = geom_kabsch_superpose(mobile, target);
  // The first column (0, 1, 0) is where the x axis lands and the second, (-1, 0, 0), is where y
  // lands. Reading the array by rows would give the inverse turn.
  const std::array<double, 9> expect{0, 1, 0, -1, 0, 0, 0, 0, 1};  // column-major
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(fit.rotation[i], expect[i], 1e-9) << i;
  // The mirrored points match the originals exactly only under a reflection with determinant -1.
  // The fit must return the best proper rotation instead, so the determinant has to be +1.
  const KabschFit m = geom_kabsch_superpose(mobile, mirror);
  EXPECT_NEAR(det3(m.rotation), 1.0, 1e-9);
  // The same fit by NumPy's SVD (numpy.linalg.svd, V diag(1, 1, -1) U^T).
  const std::array<double, 9> numpy_fit{0.97739022,  -0.18883374, 0.09513244,
                                        -0.18883374, -0.57711296, 0.79453285,
                                        -0.09513244, -0.79453285, -0.59972274};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.rotation[i], numpy_fit[i], 1e-8) << i;
  // With no mobile points there is nothing to fit, and the identity is expected although the
  // target holds five points.
  const KabschFit empty = geom_kabsch_superpose({}, target);
  EXPECT_EQ(empty.rotation, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // Weights that add up to zero must not be divided by: both centroids come back as the origin.
  const std::vector<float> zero(5, 0.0f);
  const KabschFit zw = geom_kabsch_superpose(mobile, target, std::span<const float>(zero));
  EXPECT_EQ(zw.mobile_centroid, (core::Vec3d{0, 0, 0}));
  EXPECT_EQ(zw.target_centroid, (core::Vec3d{0, 0, 0}));
}

TEST(GeometryKernels, DihedralConventions) {
  // The axis b-c runs along z, with a on the x side and d on the y side, which makes +90 degrees.
  // Mirroring d to dm flips the sign, and the 0 to 360 range turns -90 into 270.
  const core::Vec3d a{1, 0, 0}, b{0, 0, 0}, c{0, 0, 1}, d{0, 1, 1}, dm{0, -1, 1};
  struct Case {
    core::Vec3d last;
    bool degrees, range360;
    double want;
  } cases[] = {{d, true, false, 90.0},
               {dm, true, false, -90.0},
               {dm, true, true, 270.0},
               {d, false, false, std::numbers::pi / 2},
               {dm, false, true, 1.5 * std::numbers::pi}};
  for (const auto& k : cases) {
    auto v = geom_dihedral(a, b, c, k.last, PbcMode::None, nullptr, 0, k.degrees, k.range360);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, k.want, 1e-5);
  }
  // With b used twice the axis has no length, and the kernel answers 0 without an error.
  // TorsionDiffusionPlan treats the same geometry as a failure, as the end of the TorsionStates
  // test shows.
  EXPECT_EQ(*geom_dihedral(a, b, b, d, PbcMode::None, nullptr, 0, true, true), 0.0f);
  core::FrameChunk chunk;
  chunk.n_frames = 1;
  // The third cell vector is (1, 0, 10), so the cell is slanted and Orthorhombic mode must refuse
  // it.
  chunk.boxes = {core::FrameBox::triclinic({10, 0, 0, 0, 10, 0, 1, 0, 10})};
  auto bad = geom_dihedral(a, b, c, d, PbcMode::Orthorhombic, &chunk, 0, true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "mismatch: orthorhombic box required for PBC");
  // no chunk, no image
  EXPECT_TRUE(geom_dihedral(a, b, c, d, PbcMode::Orthorhombic, nullptr, 0, true, false));
  // Auto takes the triclinic cell: d a cell vector away still gives +90.
  const core::Vec3d far{d[0] + 1, d[1], d[2] + 10};
  EXPECT_NEAR(*geom_dihedral(a, b, c, far, PbcMode::Auto, &chunk, 0, true, false), 90.0, 1e-5);
  // Taken as it lies, far is at (1, 1, 11), which projects to 45 degrees around the z axis. That
  // is well away from 90, so the Auto result above can only come from imaging.
  EXPECT_GT(std::abs(*geom_dihedral(a, b, c, far, PbcMode::None, &chunk, 0, true, false) - 90.0), 1);
  chunk.boxes = {core::FrameBox{}};  // no box: as the points lie
  EXPECT_EQ(*geom_dihedral(a, b, c, far, PbcMode::Auto, &chunk, 0, true, false),
            *geom_dihedral(a, b, c, far, PbcMode::None, nullptr, 0, true, false));
}

TEST(GeometryKernels, CentreRoutines) {
  core::FrameChunk chunk;
  chunk.n_atoms = 2;
  chunk.n_frames = 1;
  chunk.coords = {{0, 0, 0, 1}, {4, 0, 0, 1}};
  const std::vector<std::uint32_t> both{0, 1};
  const std::vector<float> m13{1, 3}, mneg{1, -1};
  // Weights 1 and 3 give (0 * 1 + 4 * 3) / 4 = 3; without weighting the mean of 0 and 4 is 2.
  EXPECT_EQ(core::center_of_selection_in_frame(chunk, 0, both, m13, true)[0], 3.0);
  EXPECT_EQ(core::center_of_selection_in_frame(chunk, 0, both, m13, false)[0], 2.0);
  // The weights 1 and -1 cancel, so a plain quotient would be -4 / 0; the expected centre is 0. An
  // empty selection also yields 0.
  EXPECT_EQ(core::center_of_selection_in_frame(chunk, 0, both, mneg, true)[0], 0.0);
  EXPECT_EQ(core::center_of_selection_in_frame(chunk, 0, {}, m13, false)[0], 0.0);
  // Selected chunk: -1 clamps to 0, so the first atom alone counts; a
  // position without a source atom weighs 1.
  const std::vector<std::uint32_t> source{7, 8};
  std::vector<float> masses(9, 0.0f);
  // Masses are looked up through source: chunk position 0 is atom 7 and position 1 is atom 8.
  // Indexing masses by chunk position would read the zeros at the front.
  masses[7] = 1;
  masses[8] = -1;
  EXPECT_EQ(center_of_group_in_selected_frame(chunk, 0, both, source, masses, true)[0], 0.0);
  masses[7] = 0;
  masses[8] = 0;  // all zero: plain mean
  EXPECT_EQ(center_of_group_in_selected_frame(chunk, 0, both, source, masses, true)[0], 2.0);
  // Position 0 now maps to atom 8 with mass 3, and position 1 has no entry, so it weighs 1: (0 * 3
  // + 4 * 1) / 4 = 1.
  const std::vector<std::uint32_t> short_source{8};
  masses[8] = 3;
  EXPECT_EQ(center_of_group_in_selected_frame(chunk, 0, both, short_source, masses, true)[0], 1.0);
}

TEST(GeometryKernels, CollectionRoutines) {
  // Five bins over 0 to 10 are 2 wide, so the centres start at 1. Zero bins give an empty list and
  // no division.
  EXPECT_EQ(hist_bin_centers(0, 10, 5), (std::vector<float>{1, 3, 5, 7, 9}));
  EXPECT_TRUE(hist_bin_centers(0, 10, 0).empty());
  // The empty group has no mass to invert and gets 0; the other has mass 1 + 1, hence 0.5.
  const std::vector<std::vector<std::uint64_t>> groups{{}, {0, 1}};
  const std::vector<double> masses{1, 1};
  EXPECT_EQ(group_inverse_masses(groups, masses), (std::vector<double>{0, 0.5}));
  // Results follow the order of src: 7 sits at position 2 of lookup and 3 at position 0. The 9 is
  // absent from lookup and is dropped without a placeholder.
  const std::vector<std::uint32_t> src{7, 3, 9}, lookup{3, 5, 7};
  EXPECT_EQ(positions_in_list(src, lookup), (std::vector<std::uint32_t>{2, 0}));
  const std::vector<std::uint64_t> types{1, 2, 1, 3};
  EXPECT_EQ(positions_of_value(types, 1), (std::vector<std::size_t>{0, 2}));
  const std::vector<std::uint32_t> keys{4, 5, 6};
  EXPECT_EQ(positions_not_in_set(keys, {5}), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(positions_not_in_set(keys, {}), (std::vector<std::size_t>{0, 1, 2}));
  const std::vector<int> e{1, 2, 3, 4};
  EXPECT_TRUE(indexed_range_pairs<int>(e, 3, 3).empty());
  std::vector<double> sums{2, 4};
  // The sums are taken over by the call: the averages come back and the caller's vector is left
  // empty.
  EXPECT_EQ(divide_by_frames(sums, 2), (std::vector<double>{1, 2}));
  EXPECT_TRUE(sums.empty());
}

TEST(DistancePlans, CentreDistancesWithOverlapAndImages) {
  auto sys = system_with({1, 3, 1, 1});
  // atom 0 at x=0, 1 at x=4, 2 at x=9, 3 at x=1
  std::vector<Frame> frames{frame({{0, 0, 0}, {4, 0, 0}, {9, 0, 0}, {1, 0, 0}}),
                            frame({{0, 0, 0}, {4, 0, 0}, {9, 0, 0}, {1, 0, 0}})};
  auto plan = distance_plan_new(sel({0, 1}), sel({1, 2}), true, PbcMode::None);
  // The plan reads the sorted union of both selections; atom 1 is in each but is loaded once.
  EXPECT_EQ(plan.io_indices, (std::vector<std::uint32_t>{0, 1, 2}));
  auto v = series(run(plan, sys, frames));
  ASSERT_EQ(v.size(), 2u);
  // Centre of a is (0 * 1 + 4 * 3) / 4 = 3 and centre of b is (4 * 3 + 9 * 1) / 4 = 5.25, so the
  // distance is 2.25. Atom 1 counts in full on both sides.
  EXPECT_FLOAT_EQ(v[0], (3 * 4 + 9) / 4.0f - 3.0f);
  // Empty sel_a sits at the origin; a wrapped difference across the box.
  auto p2 = distance_plan_new(sel({}), sel({2}), false, PbcMode::Orthorhombic);
  EXPECT_FLOAT_EQ(series(run(p2, sys, frames))[0], 1.0f);
  // The vector points from sel_a to sel_b: 9 - 1 = 8, which images to -2 in a box of 10. A swapped
  // direction would give +2.
  auto vec = distance_vector_plan_new(sel({3}), sel({2}), false, PbcMode::Orthorhombic);
  auto m = matrix(run(vec, sys, frames));
  EXPECT_EQ(m.cols, 3u);
  EXPECT_EQ(m.rows, 2u);
  EXPECT_FLOAT_EQ(m.data[0], -2.0f);
  // No box with pbc fails; the wrong kind of chunk is refused.
  auto nobox = frames;
  // Only the second frame loses its box, yet the whole run returns the error and no partial
  // series.
  nobox[1].box = core::FrameBox::none();
  EXPECT_EQ(text(run(p2, sys, nobox)), "mismatch: orthorhombic box required for PBC");
  auto bad = distance_vector_plan_new(sel({0}), sel({4}), false, PbcMode::None);
  EXPECT_EQ(text(run(bad, sys, frames)), "mismatch: distance_vector atom index out of range");
}

TEST(DistancePlans, MultiDistanceAndRepeats) {
  auto sys = system_with({1, 1, 1, 1});
  std::vector<Frame> frames{frame({{0, 0, 0}, {3, 0, 0}, {0, 4, 0}, {0, 0, 0}})};
  // Repeated atoms count each time they are listed: {1, 1, 2} averages to ((3 + 3 + 0) / 3, 4 / 3)
  // = (2, 4/3), not the midpoint of two atoms.
  std::vector<std::pair<core::Selection, core::Selection>> pairs{{sel({0}), sel({1})},
                                                                 {sel({1, 1, 2}), sel({0})}};
  auto plan = multi_distance_plan_new(pairs, true, PbcMode::None);
  auto m = matrix(run(plan, sys, frames));
  ASSERT_EQ(m.cols, 2u);
  EXPECT_FLOAT_EQ(m.data[0], 3.0f);
  EXPECT_NEAR(m.data[1], std::hypot(2.0, 4.0 / 3.0), 1e-6);
  // Without pairs the matrix still has one row for the frame, with zero columns.
  auto none = multi_distance_plan_new({}, true, PbcMode::None);
  auto e = matrix(run(none, sys, frames));
  EXPECT_EQ(e.rows, 1u);
  EXPECT_EQ(e.cols, 0u);
  auto oob = multi_distance_plan_new({{sel({0}), sel({9})}}, true, PbcMode::None);
  EXPECT_EQ(text(run(oob, sys, frames)), "mismatch: multi_distance atom index out of range");
}

TEST(DistancePlans, AtomPairTables) {
  auto sys = system_with({1, 1, 1, 1, 1});
  std::vector<Frame> frames{frame({{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {9.5f, 0, 0}})};
  // Two atoms against three give 6 columns, with the second selection running fastest. Column 4 is
  // therefore atom 1 with atom 3, at (1, 0, 0) and (0, 0, 3).
  auto pw = pairwise_distance_plan_configure(sel({0, 1}), sel({2, 3, 4}), PbcMode::Orthorhombic);
  auto m = matrix(run(pw, sys, frames));
  ASSERT_EQ(m.cols, 6u);
  EXPECT_NEAR(m.data[4], std::sqrt(10.0), 1e-6);  // second of a, second of b
  EXPECT_NEAR(m.data[2], 0.5, 1e-6);              // wrapped
  PairListDistancePlan pl;
  // An atom paired with itself is allowed and gives 0, and the two orders of a pair give the same
  // distance, sqrt(1 + 4).
  pl.pairs = {{0, 0}, {1, 2}, {2, 1}};
  auto l = matrix(run(pl, sys, frames));
  EXPECT_EQ(l.data, (std::vector<float>{0, static_cast<float>(std::sqrt(5.0)),
                                        static_cast<float>(std::sqrt(5.0))}));
  pl.pairs = {{0, 5}};
  EXPECT_EQ(text(run(pl, sys, frames)), "mismatch: pair_list_distance atom index out of range");
  // The box is checked even when the pair list is empty, so this run fails. ClosestPlan with no
  // probes behaves the other way round.
  pl.pairs = {};
  pl.pbc = PbcMode::Orthorhombic;
  auto nobox = frames;
  nobox[0].box = core::FrameBox::none();
  EXPECT_EQ(text(run(pl, sys, nobox)), "mismatch: orthorhombic box required for PBC");
}

TEST(DistancePlans, PointsAndReferences) {
  auto sys = system_with({1, 1});
  // These topology positions put atom 1 at x = 1 while the first frame has it at x = 2, so the two
  // kinds of reference give different answers.
  sys.positions0 = std::vector<Float4>{{0, 0, 0, 1}, {1, 0, 0, 1}};
  std::vector<Frame> frames{frame({{0, 0, 0}, {2, 0, 0}}), frame({{0, 3, 0}, {2, 0, 0}})};
  DistanceToPointPlan tp;
  tp.selection = sel({0, 1});
  tp.point = {0, 0, 0};
  EXPECT_EQ(matrix(run(tp, sys, frames)).data, (std::vector<float>{0, 2, 3, 2}));
  DistanceToReferencePlan tr;
  tr.selection = sel({0, 1});
  // No reference has been set here, and the 1 for atom 1 is its offset from the topology position.
  // Against the first frame, below, that offset is 0.
  EXPECT_EQ(matrix(run(tr, sys, frames)).data, (std::vector<float>{0, 1, 3, 1}));
  tr.reference = ReferenceMode::FirstFrame;
  EXPECT_EQ(matrix(run(tr, sys, frames)).data, (std::vector<float>{0, 0, 3, 0}));
  DistanceCenterToPointPlan cp;
  // An empty selection has its centre at the origin, so the distance to (3, 4, 0) is 5 in each
  // frame.
  cp.selection = sel({});
  cp.point = {3, 4, 0};
  EXPECT_EQ(series(run(cp, sys, frames)), (std::vector<float>{5, 5}));
  DistanceCenterToReferencePlan cr;
  cr.selection = sel({0, 1});
  // The centre moves from (1, 0, 0) to (1, 1.5, 0). The leading 0 shows that this plan measures
  // from the first frame when nothing is set, unlike the per-atom plan above.
  EXPECT_EQ(series(run(cr, sys, frames)), (std::vector<float>{0, 1.5f}));
  cr.reference = ReferenceMode::Topology;
  EXPECT_EQ(series(run(cr, sys, frames)),
            (std::vector<float>{0.5f, static_cast<float>(std::hypot(0.5, 1.5))}));
  auto bare = system_with({1, 1});
  EXPECT_EQ(text(run(cr, bare, frames)), "mismatch: no topology reference coords");
  // The reference was switched to the first frame earlier, so it must be set back for the missing
  // topology coordinates to matter.
  tr.reference = ReferenceMode::Topology;
  EXPECT_EQ(text(run(tr, bare, frames)), "mismatch: no topology reference coords");
  tp.selection = sel({2});
  EXPECT_EQ(text(run(tp, sys, frames)),
            "mismatch: selection index 2 out of bounds for trajectory with 2 atoms");
}

TEST(DistancePlans, MindistHausdorffLowest) {
  auto sys = system_with({1, 1, 1});
  std::vector<Frame> frames{frame({{0, 0, 0}, {1, 0, 0}, {0, 3, 0}}),
                            frame({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}},
                                  core::FrameBox::triclinic({10, 0, 0, 1, 10, 0, 0, 0, 10}))};
  MindistPlan md;
  md.sel_a = sel({0});
  md.sel_b = sel({1, 2});
  // The smallest distance from atom 0 is min(1, 3) = 1, then min(2, 3) = 2.
  EXPECT_EQ(series(run(md, sys, frames)), (std::vector<float>{1, 2}));
  HausdorffPlan hd;
  hd.sel_a = md.sel_a;
  hd.sel_b = md.sel_b;
  // The larger of the two directed distances counts. From atom 0 the nearest point is 1 away, but
  // atom 2 has no partner closer than 3, so the answer is 3.
  EXPECT_EQ(series(run(hd, sys, frames)), (std::vector<float>{3, 3}));
  hd.pbc = PbcMode::Orthorhombic;
  EXPECT_EQ(series(run(hd, sys, frames)), (std::vector<float>{3, 3}));  // triclinic accepted
  md.pbc = PbcMode::Orthorhombic;
  // The second frame has a slanted cell. MindistPlan insists on an orthorhombic box, while
  // HausdorffPlan has just accepted the same frames.
  EXPECT_EQ(text(run(md, sys, frames)), "mismatch: orthorhombic box required for PBC");
  auto nobox = frames;
  nobox[0].box = core::FrameBox::none();
  EXPECT_EQ(text(run(hd, sys, nobox)), "mismatch: box vectors required");
  // An open axis is left alone, the others imaged: y is not wrapped at 0.
  nobox[0].box = core::FrameBox::orthorhombic(10, 0, 10);
  EXPECT_EQ(series(run(hd, sys, nobox)), (std::vector<float>{3, 3}));
  nobox[0].box = core::FrameBox::orthorhombic(10, 4, 10);  // y imaged: 3 becomes 1
  EXPECT_EQ(series(run(hd, sys, nobox)), (std::vector<float>{1, 3}));
  // The second frame still carries the slanted cell that made this plan fail above. With nothing
  // to measure the result is 0 for each frame and no box error.
  md.sel_b = sel({});
  EXPECT_EQ(series(run(md, sys, nobox)), (std::vector<float>{0, 0}));
  LowestCurvePlan lc;
  lc.sel_a = sel({0});
  lc.sel_b = sel({1});
  // The distances are 1 and 2, but the output is the single value 1 and not one value per frame.
  // With no frames at all it is a single 0.
  EXPECT_EQ(series(run(lc, sys, frames)), (std::vector<float>{1}));
  EXPECT_EQ(series(run(lc, sys, {})), (std::vector<float>{0}));
}

TEST(AnglePlans, AnglesDihedralsAndImages) {
  auto sys = system_with({1, 1, 1, 1});
  // The second arm is along y, so the angle is 90 whether the first arm is 9 or images to -1. It
  // cannot tell the two apart, which is why the slanted frame exists.
  std::vector<Frame> frames{frame({{9.5f, 0, 0}, {0.5f, 0, 0}, {0.5f, 1, 0}, {0, 0, 0}})};
  std::vector<Frame> slanted{frame({{9.5f, 0, 0}, {0.5f, 0, 0}, {1.5f, 1, 0}, {0, 0, 0}})};
  AnglePlan ap;
  ap.sel_a = sel({0});
  ap.sel_b = sel({1});
  ap.sel_c = sel({2});
  ap.pbc = PbcMode::Orthorhombic;
  EXPECT_NEAR(series(run(ap, sys, frames))[0], 90.0f, 1e-4);
  EXPECT_NEAR(series(run(ap, sys, slanted))[0], 135.0f, 1e-4);  // first arm wrapped to (-1, 0, 0)
  ap.pbc = PbcMode::None;
  // Without imaging the first arm is (9, 0, 0) and the second (1, 1, 0), hence 45 instead of 135.
  EXPECT_NEAR(series(run(ap, sys, slanted))[0], 45.0f, 1e-4);
  std::vector<Frame> dih{frame({{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}})};
  DihedralPlan dp;
  dp.sel_a = sel({0});
  dp.sel_b = sel({1});
  dp.sel_c = sel({2});
  dp.sel_d = sel({3});
  EXPECT_NEAR(series(run(dp, sys, dih))[0], 90.0f, 1e-4);
  auto md = multi_dihedral_plan_configure({{sel({0}), sel({1}), sel({2}), sel({3})}}, false,
                                          PbcMode::None, false, false);
  // Built from the same groups and settings, both plans must agree bit for bit, so the data is
  // compared with EXPECT_EQ. The result is in radians.
  auto pd = permute_dihedrals_plan_configure(md.groups, false, PbcMode::None, false, false);
  const auto a = matrix(run(md, sys, dih)), b = matrix(run(pd, sys, dih));
  EXPECT_EQ(a.data, b.data);
  EXPECT_NEAR(a.data[0], std::numbers::pi / 2, 1e-6);
  auto ma = multi_angle_plan_configure({}, false, PbcMode::None, true);
  EXPECT_EQ(matrix(run(ma, sys, dih)).rows, 1u);
  dp.pbc = PbcMode::Orthorhombic;
  dih[0].box = core::FrameBox::none();
  EXPECT_EQ(text(run(dp, sys, dih)), "mismatch: orthorhombic box required for PBC");
  // The box is still missing, yet the index error is the one reported: selections are checked
  // before any box is read.
  dp.sel_d = sel({4});
  EXPECT_EQ(text(run(dp, sys, dih)),
            "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");
}

TEST(AnglePlans, DihedralRms) {
  auto sys = system_with({1, 1, 1, 1, 1, 1, 1, 1});
  // Dihedral of group 0 at angle t: D rotated about z.
  auto pts = [](double t1, double t2) {
    auto d = [](double t) {
      const double r = t * std::numbers::pi / 180;
      return std::array<float, 3>{static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)),
                                  1};
    };
    return frame({{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, d(t1), {1, 0, 5}, {0, 0, 5}, {0, 0, 6}, d(t2)});
  };
  // Second group's D sits at z=1 relative to (0,0,5): shift it.
  auto shift = [](Frame f) {
    f.coords[7].z += 5;
    return f;
  };
  std::array<core::Selection, 4> g1{sel({0}), sel({1}), sel({2}), sel({3})};
  std::array<core::Selection, 4> g2{sel({4}), sel({5}), sel({6}), sel({7})};
  auto one = dihedral_rms_plan_configure({g1}, ReferenceMode::FirstFrame, false, PbcMode::None,
                                         true, false);
  // From 179 to -179 the torsion moves 2 degrees across the seam, not 358. The difference must be
  // wrapped before it is squared.
  auto v = series(run(one, sys, {pts(179, 0), pts(-179, 0)}));
  EXPECT_NEAR(v[0], 0.0, 1e-5);
  EXPECT_NEAR(v[1], 2.0, 1e-3);
  auto two = dihedral_rms_plan_configure({g1, g2}, ReferenceMode::FirstFrame, false, PbcMode::None,
                                         true, true);
  // Group differences of 3 and 4 degrees give sqrt((9 + 16) / 2) = sqrt(12.5), about 3.54.
  v = series(run(two, sys, {shift(pts(10, 20)), shift(pts(13, 24))}));
  EXPECT_NEAR(v[1], std::sqrt(12.5), 1e-3);
  auto rad = dihedral_rms_plan_configure({g1}, ReferenceMode::FirstFrame, false, PbcMode::None,
                                         false, false);
  EXPECT_NEAR(series(run(rad, sys, {pts(179, 0), pts(-179, 0)}))[1], 2.0 * std::numbers::pi / 180,
              1e-5);
  // Asking for a topology reference fails when there are no such coordinates, even with no groups
  // to compare.
  auto none =
      dihedral_rms_plan_configure({}, ReferenceMode::Topology, false, PbcMode::None, true, false);
  EXPECT_EQ(text(run(none, sys, {pts(0, 0)})), "mismatch: no topology reference coords");
}

TEST(VectorPlans, VectorsCommandsAndCentres) {
  auto sys = system_with({0, 0, 2, 1});
  std::vector<Frame> frames{frame({{1, 1, 1}, {9, 1, 1}, {0, 0, 0}, {3, 0, 0}})};
  VectorPlan vp;
  vp.sel_a = sel({0});
  vp.sel_b = sel({1});
  vp.pbc = PbcMode::Orthorhombic;
  EXPECT_EQ(matrix(run(vp, sys, frames)).data, (std::vector<float>{-2, 0, 0}));
  std::vector<VectorCommand> cmds;
  cmds.push_back({VectorCommand::Center{sel({0, 1}), true}});  // all masses 0: plain mean
  // Weighted by masses 2 and 1, atoms 2 and 3 have their centre at (1, 0, 0). Atom 0 has mass 0
  // and so falls back to its plain position (1, 1, 1), giving (0, 1, 1).
  cmds.push_back({VectorCommand::Between{sel({2, 3}), sel({0}), true, PbcMode::None}});
  auto mv = multi_vector_plan_configure(cmds);
  // The only command with an image mode uses None, so the combined plan needs no box.
  EXPECT_FALSE(mv.uses_pbc);
  auto m = matrix(run(mv, sys, frames));
  ASSERT_EQ(m.cols, 6u);
  EXPECT_EQ(m.data, (std::vector<float>{5, 1, 1, 0, 1, 1}));
  auto empty = multi_vector_plan_configure({});
  EXPECT_EQ(matrix(run(empty, sys, frames)).cols, 0u);
  CenterOfMassPlan com;
  com.selection = sel({2, 3});
  CenterOfGeometryPlan cog;
  cog.selection = sel({2, 3});
  // The same two atoms give (0 * 2 + 3 * 1) / 3 = 1 with masses and 1.5 without.
  EXPECT_EQ(matrix(run(com, sys, frames)).data, (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(matrix(run(cog, sys, frames)).data, (std::vector<float>{1.5f, 0, 0}));
}

namespace {

// Torsion (1,0,0)-(0,0,0)-(0,0,1)-(cos t, sin t, 1), offset along x.
std::vector<std::array<float, 3>> torsion_at(double deg, float x0) {
  const double r = deg * std::numbers::pi / 180;
  return {{1 + x0, 0, 0},
          {x0, 0, 0},
          {x0, 0, 1},
          {static_cast<float>(std::cos(r)) + x0, static_cast<float>(std::sin(r)), 1}};
}

// Lays the torsions out 10 apart along x, four consecutive atoms each, so selected atoms in index
// order form the groups. The offset does not change any angle.
Frame torsions(std::initializer_list<double> degs) {
  std::vector<std::array<float, 3>> pts;
  float x0 = 0;
  for (double d : degs) {
    for (auto& p : torsion_at(d, x0)) pts.push_back(p);
    x0 += 10;
  }
  return frame(pts);
}

}  // namespace

TEST(TorsionStates, StatesRowsAndTransitions) {
  // The borders belong to a definite side: 150 is state 2 and not 0, -30 is state 3 and not 1. NaN
  // fails ordered comparisons and ends in state 3.
  EXPECT_EQ(torsion_state(150.0), 2);
  EXPECT_EQ(torsion_state(-30.0), 3);
  EXPECT_EQ(torsion_state(29.9), 1);
  EXPECT_EQ(torsion_state(-150.1), 0);
  EXPECT_EQ(torsion_state(std::nan("")), 3);
  // Each torsion weighs in with its four atoms, 48 against 144. That is a share of 0.25 and 0.75,
  // the values expected in the first row.
  auto sys = system_with({12, 12, 12, 12, 36, 36, 36, 36});
  std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5, 6, 7};
  ToroidalDiffusionPlan plan;
  plan.selection = sel(all);
  plan.mass_weighted = true;
  plan = toroidal_diffusion_plan_configure(std::move(plan), 2);
  plan.emit_transitions = true;
  plan.store_transition_states = true;
  // As states, the frames read (0,2), (0,2), (0,3), (1,2), (0,2). With chunks of 2 frames and a
  // lag of 2, each compared pair spans two chunks, so the plan has to carry earlier states across
  // chunk borders.
  std::vector<Frame> frames{torsions({180, 90}), torsions({180, 90}), torsions({180, -90}),
                            torsions({10, 90}), torsions({180, 90})};
  auto m = matrix(run(plan, sys, frames));
  ASSERT_EQ(m.rows, 5u);
  EXPECT_EQ(std::vector<float>(m.data.begin(), m.data.begin() + 4),
            (std::vector<float>{0.25f, 0, 0.75f, 0}));
  // Lag 2 over 5 frames compares (0,2), (1,3), (2,4): 6 pairs.
  std::uint64_t total = 0;
  for (auto& r : plan.transition_counts)
    for (auto c : r) total += c;
  EXPECT_EQ(total, 6u);
  // The first torsion goes 0 to 0, 0 to 1 and 0 to 0; the second goes 2 to 3, 2 to 2 and 3 to 2.
  // So [0][0] is 2 and [2][3] is 1.
  EXPECT_EQ(plan.transition_counts[0][0], 2u);
  EXPECT_EQ(plan.transition_counts[2][3], 1u);
  EXPECT_EQ(plan.n_stored, 5u);
  // Two torsions in five frames make 10 stored states.
  EXPECT_EQ(plan.stored_states.size(), 10u);
  // Staying in a state is counted but is no transition, so the fraction is 0 while the normalised
  // entry for 0 to 0 is 1.
  TransitionCounts only00{};
  only00[0][0] = 3;
  EXPECT_EQ(toroidal_transition_fraction(only00), 0.0f);
  EXPECT_EQ(toroidal_transition_matrix(only00)[0], 1.0f);
  // A lag of 0 would compare each frame with itself; it is raised to 1.
  EXPECT_EQ(toroidal_diffusion_plan_configure({}, 0).transition_lag, 1u);
  TorsionDiffusionPlan three;
  // Three atoms do not complete a torsion; the first value is 0 and the run still succeeds.
  three.selection = sel({0, 1, 2});
  EXPECT_EQ(matrix(run(three, sys, frames)).data[0], 0.0f);
  // Atoms 1 and 2 coincide, so the middle bond has no direction.
  std::vector<Frame> degenerate{frame(
      {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}})};
  TorsionDiffusionPlan one;
  one.selection = sel({0, 1, 2, 3});
  EXPECT_EQ(text(run(one, sys, degenerate)), "mismatch: dihedral axis has zero length");
}

TEST(SolventPlans, ClosestNeighboursAndMaps) {
  auto sys = system_with({1, 1, 1, 1, 1});
  // Target atom 0 at the origin; probes 1..4 at x = 2, -2 (tie), 9.5 (1 away
  // across the box), 3.
  std::vector<Frame> frames{frame({{0, 0, 0}, {2, 0, 0}, {-2, 0, 0}, {9.5f, 0, 0}, {3, 0, 0}})};
  ClosestPlan cp;
  cp.target = sel({0});
  cp.probe = sel({1, 2, 3, 4});
  // One more than the four probes, so the last column is padded with -1. The entries are atom
  // indices, and the tie between atoms 1 and 2 keeps the lower one first.
  cp.n_solvents = 5;
  EXPECT_EQ(matrix(run(cp, sys, frames)).data, (std::vector<float>{1, 2, 4, 3, -1}));
  cp.pbc = PbcMode::Orthorhombic;
  // Atom 3 at 9.5 images to 0.5 from the target and moves from last place to first.
  EXPECT_EQ(matrix(run(cp, sys, frames)).data, (std::vector<float>{3, 1, 2, 4, -1}));
  ClosestCoordsPlan cc;
  // With no target to rank against, the requested slot is filled with zeros, not with the
  // coordinates of the probe.
  cc.target = sel({});
  cc.probe = sel({1});
  cc.n_solvents = 1;
  auto t = run(cc, sys, frames);
  ASSERT_TRUE(t) << text(t);
  EXPECT_EQ(std::get<out::Trajectory>(*t).coords, (std::vector<float>{0, 0, 0}));
  cc.target = sel({0});
  // Atom 4 is listed first but lies at 3, so atom 1 at 2 has to win: distance decides before list
  // order.
  cc.probe = sel({4, 1});
  EXPECT_EQ(std::get<out::Trajectory>(*run(cc, sys, frames)).coords, (std::vector<float>{2, 0, 0}));
  ClosestAtomPlan ca;
  ca.selection = sel({1, 2});
  EXPECT_EQ(series(run(ca, sys, frames)), (std::vector<float>{1}));
  WatershellPlan ws;
  ws.target = sel({0});
  ws.probe = sel({1, 2, 3, 4});
  ws.cutoff = 2.0;  // inclusive
  EXPECT_EQ(series(run(ws, sys, frames)), (std::vector<float>{2}));
  ws.pbc = PbcMode::Orthorhombic;
  EXPECT_EQ(series(run(ws, sys, frames)), (std::vector<float>{3}));
  SearchNeighborListPlan nl;
  nl.target = sel({0});
  nl.probe = sel({1, 2, 3, 4});
  nl.cutoff = 2.0;
  auto l = run(nl, sys, {frames[0], frames[0]});
  ASSERT_TRUE(l);
  const auto& n = std::get<out::NeighborList>(*l);
  // Frame f owns the indices from offsets[f] up to offsets[f + 1], so there is one more offset
  // than frames and the last is the total.
  EXPECT_EQ(n.offsets, (std::vector<std::uint64_t>{0, 2, 4}));
  EXPECT_EQ(n.indices, (std::vector<std::uint32_t>{1, 2, 1, 2}));
  AtomMapPlan am;
  am.sel_a = sel({0, 4});
  am.sel_b = sel({1, 2});
  // Atom 0 is 2 away from both candidates and takes the first; atom 4 at x = 3 is nearest to atom
  // 1. With no candidates the entry is -1.
  EXPECT_EQ(matrix(run(am, sys, frames)).data, (std::vector<float>{1, 1}));
  am.sel_b = sel({});
  EXPECT_EQ(matrix(run(am, sys, frames)).data, (std::vector<float>{-1, -1}));
  auto nobox = frames;
  nobox[0].box = core::FrameBox::none();
  EXPECT_EQ(text(run(cp, sys, nobox)), "mismatch: orthorhombic box required for PBC");
  cp.probe = sel({});
  EXPECT_TRUE(run(cp, sys, nobox));  // no distance measured, no box read
}

TEST(NativeContacts, FractionsAndReferences) {
  auto sys = system_with({1, 1, 1});
  sys.positions0 = std::vector<Float4>{{0, 0, 0, 1}, {7, 0, 0, 1}, {3, 0, 0, 1}};
  std::vector<Frame> frames{frame({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}),
                            frame({{0, 0, 0}, {-6, 0, 0}, {2, 0, 0}})};
  NativeContactsPlan p;
  p.sel_a = sel({0, 1, 2});
  p.sel_b = p.sel_a;
  p.cutoff = 1.0;
  EXPECT_EQ(series(run(p, sys, frames)), (std::vector<float>{1.0f, 0.0f}));  // pairs (0,1), (1,2)
  p.reference_mode = ReferenceMode::Topology;
  p.cutoff = 7.0;  // (0,1) at exactly 7, (0,2), (1,2)
  // The topology distances 7, 3 and 4 make all three pairs native. The second frame has 6, 2 and
  // 8, so two of the three remain within 7.
  EXPECT_EQ(series(run(p, sys, frames)), (std::vector<float>{1.0f, static_cast<float>(2.0 / 3.0)}));
  // With both bounds at 7 nothing qualifies: the frame distances are 1, 2, 1 and then 6, 2, 8.
  p.min_cutoff = 7.0;
  EXPECT_EQ(series(run(p, sys, frames)), (std::vector<float>{0.0f, 0.0f}));
  p.pbc = PbcMode::Orthorhombic;
  EXPECT_EQ(text(run(p, sys, frames)),
            "mismatch: native_contacts with topology reference does not support PBC");
  NativeContactsPlan q;
  q.sel_a = sel({0, 1});
  q.sel_b = sel({1, 2});
  q.cutoff = 2.0;
  auto r = run(q, sys, frames);
  EXPECT_EQ(q.pairs.size(), 3u);  // (0,1), (0,2), (1,2): never an atom with itself
  // In the second frame the three pairs are 6, 2 and 8 apart, and only (0,2) is still within 2.
  EXPECT_EQ(series(r)[1], static_cast<float>(1.0 / 3.0));
}

// The cell search answers exactly what the full double loop answers, with
// and without images, for cutoffs around the typical spacing.
TEST(SolventPlans, CutoffSearchEqualsFullLoop) {
  const std::size_t n = 400;
  // The coordinate range passed in, -1 to 13, is wider than the box of 12, so the search must also
  // cope with atoms outside the primary cell.
  auto frames =
      pairtest::random_frames(n, 2, -1.0f, 13.0f, core::FrameBox::orthorhombic(12, 12, 12), 5);
  std::vector<std::uint32_t> target, probe;
  for (std::uint32_t i = 0; i < n; ++i) (i % 7 == 0 ? target : probe).push_back(i);
  core::CellList cells;
  std::vector<std::uint8_t> within;
  std::vector<double> d;
  const core::Vec3d box{12, 12, 12};
  // A null box pointer means no images. The cast gives both list entries one type, which the
  // braced list needs. The cell list and output vectors are reused on purpose, so leftovers from a
  // previous cutoff must not leak into the next.
  for (const auto& fr : frames)
    for (const core::Vec3d* l : {static_cast<const core::Vec3d*>(nullptr), &box})
      for (const double cutoff : {0.0, 0.7, 1.3, 2.9, 6.5, 40.0}) {
        probes_within_cutoff(fr.coords, target, probe, l, cutoff, cells, within);
        // Passing false asks for plain distances, not squared ones, so they can be compared with
        // the cutoff directly. The comparison includes equality, as in WatershellPlan.
        nearest_target_distances(fr.coords, target, probe, l, false, d);
        for (std::size_t i = 0; i < probe.size(); ++i)
          ASSERT_EQ(within[i] != 0, d[i] <= cutoff) << cutoff;
      }
}

// Grid-searched nearest targets equal the full loop (keys and first
// positions), with and without images, for dense, sparse and distant sets.
TEST(SolventPlans, NearestTargetsEqualFullLoop) {
  const std::size_t n = 600;
  auto frames =
      pairtest::random_frames(n, 1, -1.0f, 13.0f, core::FrameBox::orthorhombic(12, 12, 12), 9);
  auto far = frames[0];
  for (std::size_t i = 0; i < n; i += 3) far.coords[i].x += 60.0f;  // a third far away
  // Atom 4 is a target for stride 2 and a probe for strides 9 and 40, so NaN is tried on both
  // sides.
  far.coords[4].y = NAN;
  // Must follow the shift loop, so that the copies land on the moved atom 0. Atom 0 is a target
  // for each stride and shares its place with at least one more target: 18 and 40, 18, or 40.
  far.coords[18] = far.coords[40] = far.coords[0];  // exact ties between targets
  core::CellList cells;
  std::vector<double> best, full;
  std::vector<std::uint32_t> arg;
  const core::Vec3d box{12, 12, 12};
  for (const std::size_t stride : {2u, 9u, 40u}) {
    std::vector<std::uint32_t> target, probe;
    for (std::uint32_t i = 0; i < n; ++i) (i % stride == 0 ? target : probe).push_back(i);
    for (const auto* fr : {&frames[0], &far})
      for (const core::Vec3d* l : {static_cast<const core::Vec3d*>(nullptr), &box})
        for (const bool squared : {false, true}) {
          nearest_targets(fr->coords, target, probe, l, squared, cells, best, &arg);
          nearest_target_distances(fr->coords, target, probe, l, squared, full);
          for (std::size_t i = 0; i < probe.size(); ++i) {
            // NaN never equals itself, so two NaN results are accepted as a match separately.
            ASSERT_TRUE(best[i] == full[i] || (std::isnan(best[i]) && std::isnan(full[i]))) << i;
            // The expected position is the first target whose distance equals the minimum. If the
            // minimum is infinite or NaN, no target is looked for and 0 is expected.
            std::uint32_t first = 0;
            for (std::size_t k = 0; k < target.size(); ++k)
              if (full[i] < std::numeric_limits<double>::infinity() && best[i] == full[i]) {
                const auto& p = fr->coords[probe[i]];
                const auto& q = fr->coords[target[k]];
                // The subtraction happens on the stored coordinates and is widened afterwards, and
                // the squares are summed in a fixed order. The test below is exact equality, so
                // another rounding could miss the matching target.
                core::Vec3d d{double(p.x - q.x), double(p.y - q.y), double(p.z - q.z)};
                if (l) wrap_orthorhombic(d, *l);
                const double d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
                if ((squared ? d2 : std::sqrt(d2)) == full[i]) {
                  first = static_cast<std::uint32_t>(k);
                  break;
                }
              }
            ASSERT_EQ(arg[i], first) << i;
          }
        }
  }
}

// Ranking from a partial search: the first n probes match the full ranking.
TEST(SolventPlans, ClosestRankingFromPartialSearch) {
  const std::size_t n = 900;
  auto frames =
      pairtest::random_frames(n, 2, 0.0f, 30.0f, core::FrameBox::orthorhombic(30, 30, 30), 3);
  auto sys = pairtest::water_like_system(n, 1);
  std::vector<std::uint32_t> target, probe;
  // The first 60 atoms are targets and the other 840 are probes. Only 25 are requested, which
  // leaves most probes out of the answer.
  for (std::uint32_t i = 0; i < n; ++i) (i < 60 ? target : probe).push_back(i);
  for (const bool pbc : {false, true}) {
    ClosestPlan cp;
    cp.target = sel(target);
    cp.probe = sel(probe);
    cp.n_solvents = 25;
    cp.pbc = pbc ? PbcMode::Orthorhombic : PbcMode::None;
    const auto got = matrix(run(cp, sys, frames));
    std::vector<float> want;
    const core::Vec3d box{30, 30, 30};
    for (const auto& fr : frames) {
      std::vector<double> d;
      nearest_target_distances(fr.coords, target, probe, pbc ? &box : nullptr, false, d);
      std::vector<std::uint32_t> order(probe.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
      // Ties in distance are broken by probe position, which makes the order unique although
      // std::sort is not stable.
      std::sort(order.begin(), order.end(),
                [&](auto x, auto y) { return d[x] < d[y] || (d[x] == d[y] && x < y); });
      // Turns a position in the probe list back into an atom index. Indices below 900 are exact as
      // float, so the final comparison can be strict.
      for (std::size_t j = 0; j < 25; ++j) want.push_back(static_cast<float>(probe[order[j]]));
    }
    EXPECT_EQ(got.data, want);
  }
}
}  // namespace geometry_test
