/*
 * Checks the RMSD plans and the trajectory clustering with small hand-made frames whose right
 * answer is known in advance. The helpers build a system, turn point lists into frames and unpack
 * a plan's result; plantest::run takes a plan through a whole trajectory. Rejections are pinned by
 * their full error text, so rewording a message breaks a test here. Several tests change settings
 * on one plan object and run it again, so a later step depends on the settings left by earlier
 * ones and on the plan starting afresh each time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "plan_test_support.hpp"
#include "sylo/engine/plans/analysis/clustering.hpp"
#include "sylo/engine/plans/rmsd/plan.hpp"

namespace rmsd_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::sel;

namespace {

// Gives "ok" on success, so a test that expects an error fails with a readable comparison instead
// of asking a good result for its error.
std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

// A failed plan is recorded and turned into an empty vector, so callers must assert the size
// before they index the values.
std::vector<float> series(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<out::Series>(*r).values : std::vector<float>{};
}

// As in series, a failure is recorded and an empty value returned. std::get throws if the plan
// produced some other kind of output.
out::Cluster cluster(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<out::Cluster>(*r) : out::Cluster{};
}

// Five points, not coplanar.
const std::vector<Float4> kRef = {
    {1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}, {1, 1, 1, 1}, {-2, 0.5f, 1, 1}};

// kRef has five points, so positions0 fits only n = 5. Without it a plan in topology mode has no
// reference to read, which one test below relies on.
core::System system_of(std::size_t n, bool positions0 = false) {
  auto s = pairtest::water_like_system(n, 1);
  if (positions0) s.positions0 = kRef;
  return s;
}

// Frames made without a box count as having no orthorhombic box, which the PBC checks below depend
// on.
Frame frame(std::vector<Float4> pts, core::FrameBox box = {}) { return Frame{std::move(pts), box}; }

// A rigid rotation (90 degrees about z) and shift of the points.
std::vector<Float4> moved(const std::vector<Float4>& p) {
  // (x, y) goes to (-y, x) and then (5, -1, 2) is added, so {1, 0, 0} lands on {5, 0, 2}. This is
  // a rotation and not a mirror image, so a fit can undo it fully.
  std::vector<Float4> out;
  for (auto& a : p) out.push_back({-a.y + 5, a.x - 1, a.z + 2, 1});
  return out;
}

// Takes the points by value, so the caller's list, usually kRef, stays as it was.
std::vector<Float4> swapped(std::vector<Float4> p, std::size_t a, std::size_t b) {
  std::swap(p[a], p[b]);
  return p;
}

// Four points at unit distance from their centre, scaled by s: the fitted
// RMSD between scales s and t is |s - t|.
std::vector<Float4> scaled(float s) {
  // Between two scales each point moves by |s - t| along its own axis, and no rotation or shift
  // brings the sets closer. Scales 1 and 3 are thus 2 apart.
  return {{s, 0, 0, 1}, {-s, 0, 0, 1}, {0, s, 0, 1}, {0, -s, 0, 1}};
}

std::vector<Frame> scaled_frames(std::initializer_list<float> scales) {
  std::vector<Frame> out;
  for (float s : scales) out.push_back(frame(scaled(s)));
  return out;
}

}  // namespace

TEST(SymmetryGroups, ValidationWorkedExamples) {
  using G = std::vector<std::vector<std::uint64_t>>;
  // Groups are sorted and stripped of repeats, and those left with a single position are dropped:
  // {2, 1, 2} becomes {1, 2}, while {4} and {3, 3} vanish because one position has nothing to swap
  // with.
  auto ok = symm_rmsd_validate_groups(G{{2, 1, 2}, {4}, {3, 3}}, 5, 4096);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, (SymmetryGroups{{1, 2}}));
  EXPECT_TRUE(symm_rmsd_validate_groups(G{{99}}, 10, 4096));  // dropped before its range is checked
  // The limit applies to the product over the groups: 3! * 3! * 4! = 6 * 6 * 24 = 864, which is
  // under 4096.
  auto three = symm_rmsd_validate_groups(G{{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}}, 10, 4096);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  struct Case {
    G groups;
    std::size_t n_sel;
    std::uint64_t limit;
    const char* message;
  };
  // The refused products are 24^3 = 13824 and 7! = 5040. 21! is about 5.1e19, past the 64-bit
  // maximum of about 1.8e19, so it must be reported as an overflow even when the limit is that
  // maximum; a wrapped product would slip under it.
  const Case cases[] = {
      {G{{0, 1}, {1, 2}}, 5, 4096,
       "mismatch: symmetry group position 1 appears in more than one group"},
      {G{{0, 5}}, 5, 4096, "mismatch: symmetry group position 5 out of selection range"},
      {G{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, 12, 4096,
       "unsupported: symmetry remap requires 13824 permutations, exceeds max_permutations=4096"},
      {G{{0, 1, 2, 3, 4, 5, 6}}, 7, 4096,
       "unsupported: symmetry remap requires 5040 permutations, exceeds max_permutations=4096"},
      {G{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}}, 21,
       std::numeric_limits<std::uint64_t>::max(),
       "parse error: symmetry remap permutation count overflow"},
      {G{}, 5, 0, "parse error: max_permutations must be positive"},
  };
  for (const auto& c : cases) {
    auto r = symm_rmsd_validate_groups(c.groups, c.n_sel, c.limit);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Six positions (720) pass the default limit.
  EXPECT_TRUE(symm_rmsd_validate_groups(G{{0, 1, 2, 3, 4, 5}}, 6, 4096));
}

TEST(RmsdPlans, SwappedAtomsAndReferences) {
  const auto sys = system_of(5, true);
  // Frame 0 is moved but keeps its atom order, frame 1 has atoms 0 and 1 exchanged in place, and
  // frame 2 has 1 and 2 exchanged and is moved as well.
  const std::vector<Frame> frames = {frame(moved(kRef)), frame(swapped(kRef, 0, 1)),
                                     frame(moved(swapped(kRef, 1, 2)))};
  for (bool align : {false, true}) {
    RmsdPlan plain;
    plain.selection = sel({0, 1, 2, 3, 4});
    plain.align = align;
    auto base = series(plantest::run(plain, sys, frames));
    ASSERT_EQ(base.size(), 3u);
    // Exchanging two atoms changes the shape as numbered, so the plain RMSD stays above 0.5 even
    // after a fit.
    EXPECT_GT(base[1], 0.5f);
    SymmRmsdPlan symm;
    // Assigns just the RmsdPlan part of symm, so both plans share selection and align while the
    // symmetry fields keep their defaults.
    static_cast<RmsdPlan&>(symm) = plain;
    // Position 1 in two groups is refused. The single group {0, 1, 2} then covers the exchanges of
    // both frame 1 and frame 2.
    auto built = symm_rmsd_plan_new(symm, {{0, 1}, {1, 2}}, 4096);
    EXPECT_FALSE(built);
    built = symm_rmsd_plan_new(symm, {{0, 1, 2}}, 4096);
    ASSERT_TRUE(built);
    auto v = series(plantest::run(*built, sys, frames, 1));
    ASSERT_EQ(v.size(), 3u);
    if (align) {
      EXPECT_NEAR(base[0], 0.0f, 1e-5f);
      EXPECT_NEAR(v[0], 0.0f, 1e-5f);
      EXPECT_NEAR(v[1], 0.0f, 1e-5f);
      EXPECT_NEAR(v[2], 0.0f, 1e-5f);
    } else {
      EXPECT_EQ(v[1], 0.0f);  // exact without a fit
      // The remap reorders atoms but moves none, so without a fit the shift of frame 0 remains.
      EXPECT_GT(v[0], 1.0f);
    }
  }
}

TEST(RmsdPlans, FirstFrameNonFiniteAndErrors) {
  const auto sys = system_of(5);
  RmsdPlan plain;
  plain.selection = sel({4, 0, 2});
  plain.reference_mode = ReferenceMode::FirstFrame;
  plain.align = false;
  auto far = kRef;
  far[2].x += 3;
  auto v = series(plantest::run(plain, sys, {frame(kRef), frame(far)}));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 0.0f);
  // One of the three selected atoms moved by 3, so the RMSD is sqrt(3 * 3 / 3) = sqrt(3).
  EXPECT_NEAR(v[1], std::sqrt(3.0f), 1e-6f);

  // A frame of NaN: NaN from both plans, never a perfect 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Float4> bad(5, Float4{nan, nan, nan, 1});
  // With no groups an empty selection is accepted. The selection has to be set before the second
  // call, because groups hold positions within the selection and are checked against its size.
  auto symm = symm_rmsd_plan_new(SymmRmsdPlan{}, {}, 4096);
  ASSERT_TRUE(symm);
  symm->selection = sel({0, 1, 2});
  auto built = symm_rmsd_plan_new(*symm, {{0, 1}}, 4096);
  ASSERT_TRUE(built);
  built->reference_mode = ReferenceMode::FirstFrame;
  for (bool align : {false, true}) {
    built->align = align;
    // The good frame comes first so that it becomes the reference and the NaN enters through the
    // frame compared with it.
    auto w = series(plantest::run(*built, sys, {frame(kRef), frame(bad)}));
    ASSERT_EQ(w.size(), 2u);
    // Comparisons with NaN are false, so a search for the smallest RMSD over permutations must
    // take care not to lose it and report its starting value.
    EXPECT_TRUE(std::isnan(w[1]));
  }

  // Topology mode without reference positions; an index beyond the frame.
  RmsdPlan topo;
  // reference_mode keeps its default, which takes the reference from the system, and this system
  // has no positions0.
  topo.selection = sel({0, 1});
  EXPECT_EQ(text(plantest::run(topo, sys, {frame(kRef)})),
            "mismatch: no topology reference coords");
  // Index 7 fits the ten-atom system given to init but not the five-atom chunk, so the error
  // appears when the chunk is processed and not before.
  built->selection = sel({0, 7});
  ASSERT_TRUE(built->init(system_of(10), Device::Cpu));
  core::FrameChunk chunk{kRef, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5, 1};
  EXPECT_EQ(built->process_chunk(chunk, sys, Device::Cpu).error().to_string(),
            "mismatch: symmrmsd reference selection index out of frame bounds");
  // The refused chunk left no reference behind, and an empty chunk brings no frame to take one
  // from.
  EXPECT_EQ(built->process_chunk(core::FrameChunk{}, sys, Device::Cpu).error().to_string(),
            "mismatch: reference not initialized");
  DistanceRmsdPlan drms;
  drms.selection = sel({0, 1});
  drms.pbc = true;
  EXPECT_EQ(text(plantest::run(drms, system_of(5, true), {frame(kRef)})),
            "mismatch: distance_rmsd with topology reference does not support PBC");
}

TEST(RmsdKernels, PairDistancesAndFittedPairs) {
  const std::vector<Float4> pts = {{0, 0, 0, 1}, {6, 0, 1, 1}, {5, 0, 0, 1}};
  const core::Vec3d box{10, 10, 0};
  // Pairs come in the order (0,1), (0,2), (1,2), so n points give n * (n - 1) / 2 distances, here
  // 3. A box length of 0 switches wrapping off for that axis.
  auto d = pair_distance_list(pts, true, &box);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_DOUBLE_EQ(d[0], std::sqrt(16.0 + 1.0));  // x 6 -> -4; z never wrapped
  EXPECT_DOUBLE_EQ(d[1], 5.0);                    // halves away from zero: 5 -> -5
  // Asking for PBC without a box wraps nothing: 6^2 + 1^2 = 37.
  EXPECT_DOUBLE_EQ(pair_distance_list(pts, true, nullptr)[0], std::sqrt(37.0));
  // Picks points 2 and 0, which leaves one pair, 5 apart.
  const std::uint32_t idx[] = {2, 0};
  EXPECT_EQ(indexed_pair_distance_list(pts, idx, false, nullptr), std::vector<double>{5.0});

  // No points gives 0 and not the NaN of 0 / 0.
  EXPECT_EQ(rmsd_fitted_pair({}, {}), 0.0f);
  auto m = moved(kRef);
  m.push_back({100, 100, 100, 1});  // beyond the shorter list
  EXPECT_NEAR(rmsd_fitted_pair(m, kRef), 0.0f, 1e-5f);
}

TEST(RmsdPlans, DistanceAndPairwise) {
  const auto sys = system_of(5);
  DistanceRmsdPlan one;
  // One atom forms no pair, so there is nothing to average and the result must be 0 for both
  // frames.
  one.selection = sel({3});
  one.reference_mode = ReferenceMode::FirstFrame;
  EXPECT_EQ(series(plantest::run(one, sys, {frame(kRef), frame(moved(kRef))})),
            (std::vector<float>{0, 0}));
  // Copies the first-frame reference mode along with the rest; the selection is then widened.
  DistanceRmsdPlan drms = one;
  drms.selection = sel({0, 1, 2, 3, 4});
  auto dv = series(
      plantest::run(drms, sys, {frame(kRef), frame(moved(kRef)), frame(swapped(kRef, 0, 4))}));
  ASSERT_EQ(dv.size(), 3u);
  EXPECT_NEAR(dv[1], 0.0f, 1e-5f);  // distances do not see a rigid motion
  EXPECT_GT(dv[2], 0.1f);

  const std::vector<Frame> frames = {frame(kRef), frame(moved(kRef)), frame(swapped(kRef, 0, 1))};
  PairwiseRmsdPlan pw;
  pw.selection = sel({0, 1, 2, 3, 4});
  pw.pbc = true;  // no effect on rms and nofit: frames without boxes run
  for (auto metric : {PairwiseRmsdMetric::Rms, PairwiseRmsdMetric::NoFit}) {
    pw.metric = metric;
    auto r = plantest::run(pw, sys, frames);
    ASSERT_TRUE(r) << text(r);
    const auto& mx = std::get<out::Matrix>(*r);
    ASSERT_EQ(mx.rows, 3u);
    for (std::size_t j = 0; j < 3; ++j) {
      // The matrix is stored in full, row by row. The diagonal and the symmetry are compared
      // exactly, so entries (j, k) and (k, j) must come out with the same value to the last bit.
      EXPECT_EQ(mx.data[j * 3 + j], 0.0f);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(mx.data[j * 3 + k], mx.data[k * 3 + j]);
    }
    const float want = rmsd_fitted_pair(frames[0].coords, frames[2].coords);
    if (metric == PairwiseRmsdMetric::Rms) {
      EXPECT_NEAR(mx.data[1], 0.0f, 1e-5f);
      EXPECT_NEAR(mx.data[2], want, 1e-6f);
    } else {
      // Frame 1 is frame 0 after a rigid motion: Rms fits it away, NoFit keeps the whole shift.
      EXPECT_GT(mx.data[1], 1.0f);
    }
  }
  // Dme is where pbc does matter: these frames have no box, so the run is refused until pbc is
  // cleared.
  pw.metric = PairwiseRmsdMetric::Dme;
  EXPECT_EQ(text(plantest::run(pw, sys, frames)), "mismatch: orthorhombic box required for PBC");
  pw.pbc = false;
  auto dme = plantest::run(pw, sys, frames);
  ASSERT_TRUE(dme);
  EXPECT_NEAR(std::get<out::Matrix>(*dme).data[1], 0.0f, 1e-5f);
  auto none = plantest::run(pw, sys, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<out::Matrix>(*none).rows, 0u);
  // The metric is still Dme, and one atom has no pairs, so the 2 x 2 matrix must be zeros rather
  // than NaN.
  pw.selection = sel({2});
  auto single = plantest::run(pw, sys, {frame(kRef), frame(moved(kRef))});
  EXPECT_EQ(std::get<out::Matrix>(*single).data, (std::vector<float>{0, 0, 0, 0}));
}

TEST(Clustering, DbscanEdgesAndBudget) {
  const auto sys = system_of(4);
  TrajectoryClusterPlan p;
  p.selection = sel({0, 1, 2, 3});
  // The bad eps of -1 goes unreported while there are no frames: an empty trajectory gives an
  // empty result, and the error comes with the first frame.
  p.method = DbscanParams{-1.0f, 5};
  auto empty = cluster(plantest::run(p, sys, {}));
  EXPECT_TRUE(empty.labels.empty() && empty.sizes.empty());
  EXPECT_EQ(empty.method, "dbscan");
  EXPECT_EQ(text(plantest::run(p, sys, scaled_frames({1}))),
            "parse error: trajectory_cluster DBSCAN eps must be > 0");

  // A frame counts among its own neighbours, so a lone frame reaches min_samples 1 and forms a
  // cluster. With min_samples 5 it is noise, marked -1, and there is no centroid.
  p.method = DbscanParams{0.5f, 1};
  auto one = cluster(plantest::run(p, sys, scaled_frames({1})));
  EXPECT_EQ(one.labels, std::vector<std::int32_t>{0});
  EXPECT_EQ(one.sizes, std::vector<std::uint32_t>{1});
  p.method = DbscanParams{0.5f, 5};
  one = cluster(plantest::run(p, sys, scaled_frames({1})));
  EXPECT_EQ(one.labels, std::vector<std::int32_t>{-1});
  EXPECT_TRUE(one.centroids.empty());

  // Scales 1 2 3 | 7 | 10 10.5: eps 1 reaches exactly one step; frame 0 is
  // noise first, then a border member of the cluster core frame 1 opens.
  p.method = DbscanParams{1.0f, 3};
  // Frame 1 (scale 2) has scales 1, 2 and 3 within eps, itself included, and so is core; frames 0
  // and 2 see two each. Scales 10 and 10.5 make only two, so they stay noise. Centroids are frame
  // indices, here the middle frame of the cluster.
  auto c = cluster(plantest::run(p, sys, scaled_frames({1, 2, 3, 7, 10, 10.5f})));
  EXPECT_EQ(c.labels, (std::vector<std::int32_t>{0, 0, 0, -1, -1, -1}));
  EXPECT_EQ(c.centroids, std::vector<std::uint32_t>{1});
  EXPECT_EQ(c.sizes, std::vector<std::uint32_t>{3});
  p.method = DbscanParams{1.0f, 0};  // min_samples 0 acts as 1: no noise
  c = cluster(plantest::run(p, sys, scaled_frames({1, 2, 3, 7, 10, 10.5f}), 4));
  EXPECT_EQ(c.labels, (std::vector<std::int32_t>{0, 0, 0, 1, 2, 2}));
  // Scales 10 and 10.5 are equally central in their cluster, and the earlier frame, 4, is taken.
  EXPECT_EQ(c.centroids, (std::vector<std::uint32_t>{1, 3, 4}));

  // Budget: 4 * 3 * 2 / 2 = 12 bytes for three frames.
  p.memory_budget_bytes = 12;
  EXPECT_TRUE(plantest::run(p, sys, scaled_frames({1, 2, 3})));
  // The budget is inclusive: 12 bytes just pass, and one byte less is refused.
  p.memory_budget_bytes = 11;
  EXPECT_EQ(text(plantest::run(p, sys, scaled_frames({1, 2, 3}))),
            "unsupported: trajectory_cluster distance matrix requires 12 bytes but "
            "memory_budget_bytes=11");

  // An empty selection is refused even when the trajectory has no frames.
  TrajectoryClusterPlan none;
  EXPECT_EQ(text(plantest::run(none, sys, {})),
            "mismatch: trajectory_cluster requires a non-empty selection");
  // init was not called on this plan, so its path for selected reads is not yet open.
  TrajectoryClusterPlan fresh;
  fresh.selection = p.selection;
  EXPECT_EQ(fresh.process_chunk_selected(core::FrameChunk{}, p.selection.view(), sys, Device::Cpu)
                .error()
                .to_string(),
            "mismatch: trajectory_cluster selected chunk received while selected IO is disabled");
}

TEST(Clustering, KmeansSeedsAndCounts) {
  // Seed 0 must act as the constant given to golden: both generators shuffle alike here, and the
  // plan runs below agree for the two seeds.
  ClusterRng zero(0), golden(0x9e3779b97f4a7c15ULL);
  const std::vector<double> rows = {0, 1, 2, 3, 4, 5, 6, 7};
  const auto order = kmeans_shuffled_indices(zero, 8);
  EXPECT_EQ(order, kmeans_shuffled_indices(golden, 8));
  auto sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Sorting gives back 0 to 7, so nothing was lost or repeated; the next check shows that the
  // order really changed.
  EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_NE(order, sorted);
  // rows is read as eight rows of one value, and row i holds i, so the first seed must equal
  // order[0].
  const auto seeds = kmeans_seed_rows(order, 20, rows, 1);  // k capped at the count
  ASSERT_EQ(seeds.size(), 8u);
  EXPECT_EQ(seeds[0], std::vector<double>{static_cast<double>(order[0])});

  const auto sys = system_of(4);
  // Poor seeds recover as well. Starting from 1 and 1.1, the second group takes in 1.1, 1.2, 9 and
  // 9.1 with mean 5.1; the midpoint to 1 is then 3.05, and 1.1 and 1.2 go back to the first.
  const auto frames = scaled_frames({1, 1.1f, 1.2f, 9, 9.1f});
  TrajectoryClusterPlan p;
  p.selection = sel({0, 1, 2, 3});
  std::vector<out::Cluster> runs;
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{0x9e3779b97f4a7c15ULL}}) {
    p.method = KmeansParams{2, 100, 1e-4f, seed};
    runs.push_back(cluster(plantest::run(p, sys, frames)));
  }
  EXPECT_EQ(runs[0].labels, runs[1].labels);
  EXPECT_EQ(runs[0].centroids, runs[1].centroids);
  const auto& c = runs[0];
  EXPECT_EQ(c.method, "kmeans");
  EXPECT_EQ(c.n_frames, 5u);
  // Two well separated groups of scales, whatever the seeds.
  EXPECT_EQ(c.labels[0], c.labels[1]);
  EXPECT_EQ(c.labels[1], c.labels[2]);
  EXPECT_EQ(c.labels[3], c.labels[4]);
  EXPECT_NE(c.labels[0], c.labels[3]);
  // Which group gets number 0 depends on the seed, so this checks the link instead: the centroid
  // frame of cluster k must itself carry label k.
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_EQ(static_cast<std::size_t>(c.labels[c.centroids[k]]), k);
  EXPECT_EQ(c.centroids[static_cast<std::size_t>(c.labels[0])], 1u);  // 1.1 is nearest the mean 1.1
  p.method = KmeansParams{0, 0, 1e-4f, 5};                            // one cluster, one pass
  auto single = cluster(plantest::run(p, sys, frames));
  EXPECT_EQ(single.sizes, std::vector<std::uint32_t>{5});
  p.method = KmeansParams{50, 10, 1e-4f, 5};  // capped at the frame count
  EXPECT_EQ(cluster(plantest::run(p, sys, frames)).sizes.size(), 5u);
}

// Whole-frame chunks (the path taken without selected reads) give what the
// executor's selected reads give.
TEST(RmsdPlans, WholeFramesMatchSelectedReads) {
  const auto sys = system_of(5, true);
  const std::vector<Frame> frames = {frame(moved(kRef)), frame(swapped(kRef, 3, 4)), frame(kRef)};
  // Coordinates of the three frames lie back to back, 15 entries in all, with n_atoms as the
  // stride from one frame to the next.
  core::FrameChunk whole;
  whole.n_atoms = 5;
  whole.n_frames = frames.size();
  for (const auto& f : frames)
    whole.coords.insert(whole.coords.end(), f.coords.begin(), f.coords.end());
  // Takes the plan by value and drives the copy by hand; init must come first and finalize last.
  auto direct = [&](auto plan) {
    EXPECT_TRUE(plan.init(sys, Device::Cpu));
    EXPECT_TRUE(plan.process_chunk(whole, sys, Device::Cpu));
    return plan.finalize();
  };
  // Flattens the three kinds of output used here into doubles. Widening a float is exact, so
  // comparing the lists hides no difference.
  auto values = [](const PlanOutput& o) -> std::vector<double> {
    if (auto* s = std::get_if<out::Series>(&o)) return {s->values.begin(), s->values.end()};
    if (auto* m = std::get_if<out::Matrix>(&o)) return {m->data.begin(), m->data.end()};
    const auto& c = std::get<out::Cluster>(o);
    std::vector<double> v(c.labels.begin(), c.labels.end());
    v.insert(v.end(), c.centroids.begin(), c.centroids.end());
    return v;
  };
  // The plan handed to direct has already been through run, so init must clear whatever that left.
  // A failed ASSERT leaves just this lambda, and the plans after it are still compared.
  auto same = [&](auto plan) {
    auto a = plantest::run(plan, sys, frames);
    auto b = direct(plan);
    ASSERT_TRUE(a && b) << text(a) << text(b);
    EXPECT_EQ(values(*a), values(*b));
    // Two empty outputs would compare equal, so at least one value per frame is required.
    EXPECT_GE(values(*a).size(), 3u);
  };
  RmsdPlan plain;
  plain.selection = sel({4, 1, 3, 0});
  same(plain);
  plain.reference_mode = ReferenceMode::FirstFrame;
  same(plain);
  SymmRmsdPlan symm;
  static_cast<RmsdPlan&>(symm) = plain;
  // The group goes straight into the plan, out of order and without symm_rmsd_plan_new, so the
  // plan has to cope with it in this form.
  symm.symmetry_groups = {{2, 0}};
  same(symm);
  PairwiseRmsdPlan pw;
  pw.selection = plain.selection;
  same(pw);
  TrajectoryClusterPlan cl;
  cl.selection = plain.selection;
  // With min_samples 1 no frame is noise, so there are centroids to compare as well as labels.
  cl.method = DbscanParams{0.5f, 1};
  same(cl);
}
}  // namespace rmsd_test
