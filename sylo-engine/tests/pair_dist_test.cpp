/*
 * Tests the plans that histogram pair distances, with fixed bins or with bins that grow, and the
 * plan that finds the smallest or largest distance per frame. Each is run through the executor on
 * in-memory frames and compared with a brute-force count or with a three-atom line whose distances
 * are known. Much depends on whether both sides use one shared index list or two lists with equal
 * contents, since that decides if an atom pairs with itself. The last test covers the parsers for
 * the text options.
 */
#include "sylo/engine/plans/analysis/pair_dist.hpp"
#include "sylo/engine/plans/analysis/pair_extrema.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"

namespace pair_dist_test {

using namespace sylo;
using namespace sylo::engine;
using pairtest::Float4;
using pairtest::Frame;
using pairtest::MemSource;

namespace {

// Each call makes its own index list, and the plans tell lists apart by identity, not by contents.
// Copying one Selection to both sides means a shared list, while two calls with the same atoms
// mean separate lists.
core::Selection sel(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("test", std::move(idx));
}

// Chunks hold two frames, so three-frame runs must add up correctly across a chunk boundary. The
// plan is taken by reference so that a test can change its options and run it again.
template <class P>
core::TrajResult<PlanOutput> run(P& plan, const core::System& sys, std::vector<Frame> frames) {
  Executor exec = engine_executor_with_chunk_frames(Executor(sys), 2);
  MemSource src(std::move(frames), sys.n_atoms());
  return engine_plan_loop(exec, plan, src);
}

std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

// Three atoms on the x axis at 0, 1 and 3.
std::vector<Frame> line_frames(std::size_t n, float shift = 0.0f) {
  std::vector<Frame> frames(n);
  for (std::size_t f = 0; f < n; ++f) {
    // Atoms 1 and 2 move together while atom 0 stays. The distances from atom 0 grow by shift per
    // frame and the one between atoms 1 and 2 stays 2. The box of 100 is far too wide for images
    // to matter.
    const float s = shift * static_cast<float>(f);
    frames[f].coords = {{0, 0, 0, 1}, {1 + s, 0, 0, 1}, {3 + s, 0, 0, 1}};
    frames[f].box = core::FrameBox::orthorhombic(100, 100, 100);
  }
  return frames;
}

}  // namespace

// The fixed-bin histogram equals the pair rule by brute force for every
// combination of shared, equal-but-separate, overlapping lists and
// unique_pairs, with and without images.
TEST(PairDist, FixedBinsFollowThePairRule) {
  const std::size_t n = 300;
  auto sys = pairtest::water_like_system(n, 1);
  auto frames =
      pairtest::random_frames(n, 3, -2.0f, 16.0f, core::FrameBox::orthorhombic(14, 14, 14), 21);
  std::vector<std::uint32_t> first, second, all;
  for (std::uint32_t i = 0; i < n; ++i) {
    all.push_back(i);
    // The lists cover atoms 0 to 199 and 120 to 299, so the 80 atoms from 120 to 199 are on both
    // sides.
    if (i < 200) first.push_back(i);
    if (i >= 120) second.push_back(i);
  }
  core::Selection shared = sel(all);
  // The first 40 atoms appear twice, giving 340 entries. This shows whether the plan treats
  // repeated entries of one atom as the rule does.
  std::vector<std::uint32_t> twice = all;
  twice.insert(twice.end(), all.begin(), all.begin() + 40);
  core::Selection shared_twice = sel(twice);
  struct Case {
    const char* name;
    core::Selection a, b;
    bool unique, pbc;
  };
  // The copies of shared keep pointing at one list, whereas the two sel(all) calls do not. The
  // plan therefore has to treat these cases differently although the atoms are the same.
  const Case cases[] = {
      {"shared", shared, shared, false, true},
      {"shared unique", shared, shared, true, true},
      {"shared, atoms listed twice", shared_twice, shared_twice, false, true},
      {"shared unique, atoms listed twice", shared_twice, shared_twice, true, false},
      {"separate equal lists", sel(all), sel(all), false, true},
      {"overlap unique", sel(first), sel(second), true, false},
      {"overlap", sel(first), sel(second), false, false},
  };
  for (const Case& c : cases) {
    // 30 bins up to 6.0 are 0.2 wide. The range stays below half the box, 7, so no pair within it
    // has a second image that close.
    auto plan = pair_dist_plan_new(c.a, c.b, 30, 6.0f, c.pbc);
    ASSERT_TRUE(plan);
    plan->unique_pairs = c.unique;
    auto out = run(*plan, sys, frames);
    ASSERT_TRUE(out) << c.name;
    // The counts run over all three frames, as the plan's own histogram does.
    std::vector<std::uint64_t> want(30, 0);
    for (const auto& f : frames) {
      const auto* o = f.box.as_orthorhombic();
      PbcLengths len = pbc_lengths_of(*o);
      // The pointer comparison tells the rule whether the list is shared, and a null length
      // pointer turns images off.
      for_each_rule_pair(f.coords, c.a.view(), c.b.view(), c.a.view(), c.b.view(),
                         c.a.indices == c.b.indices, c.unique, c.pbc ? &len : nullptr,
                         [&](float d) {
                           // The test on the bin index is needed besides the one on the distance:
                           // just below 6.0 the float division may round up to 30, one past the
                           // end of want.
                           if (d < 6.0f && static_cast<std::size_t>(d / 0.2f) < 30)
                             ++want[std::size_t(d / 0.2f)];
                         });
    }
    const auto& h = std::get<out::Histogram>(*out);
    // Counts are integers, so they are compared exactly, and a single pair placed in a
    // neighbouring bin fails the case.
    EXPECT_EQ(h.counts, want) << c.name;
    EXPECT_EQ(h.centers.size(), 30u);
  }
}

TEST(PairDist, SelfPairsAndUniqueCounting) {
  auto sys = pairtest::water_like_system(3, 1);
  core::Selection s = sel({0, 1, 2});
  // Shared list: 6 ordered pairs per frame (1, 2, 3 twice each).
  auto shared = pair_dist_plan_new(s, s, 4, 4.0f, false);
  auto out = run(*shared, sys, line_frames(1));
  EXPECT_EQ(std::get<out::Histogram>(*out).counts, (std::vector<std::uint64_t>{0, 2, 2, 2}));
  shared->unique_pairs = true;
  out = run(*shared, sys, line_frames(1));
  // unique_pairs keeps one of the two orders of each pair, which halves the counts.
  EXPECT_EQ(std::get<out::Histogram>(*out).counts, (std::vector<std::uint64_t>{0, 1, 1, 1}));
  // Same atoms through two lists: each atom also pairs with itself.
  auto separate = pair_dist_plan_new(sel({0, 1, 2}), sel({0, 1, 2}), 4, 4.0f, false);
  out = run(*separate, sys, line_frames(1));
  // Three self pairs at distance 0 fill bin 0, next to the six ordered pairs: 9 in all.
  EXPECT_EQ(std::get<out::Histogram>(*out).counts, (std::vector<std::uint64_t>{3, 2, 2, 2}));
  // A distance equal to r_max (3.0) is left out; bins = 0 or r_max <= 0 count nothing.
  auto edge = pair_dist_plan_new(s, s, 3, 3.0f, false);
  out = run(*edge, sys, line_frames(1));
  // Bins are 1.0 wide, and the two ordered pairs at 3.0 are dropped instead of being put in the
  // last bin.
  EXPECT_EQ(std::get<out::Histogram>(*out).counts, (std::vector<std::uint64_t>{0, 2, 2}));
  auto none = pair_dist_plan_new(s, s, 0, 3.0f, false);
  out = run(*none, sys, line_frames(1));
  EXPECT_TRUE(std::get<out::Histogram>(*out).counts.empty());
  auto negative = pair_dist_plan_new(s, s, 2, -1.0f, false);
  out = run(*negative, sys, line_frames(1));
  // A negative range counts nothing, but the output keeps its two bins so that its shape still
  // matches the request.
  EXPECT_EQ(std::get<out::Histogram>(*out).counts, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(std::get<out::Histogram>(*out).centers.size(), 2u);
}

TEST(PairDist, DistributionOverFrames) {
  auto sys = pairtest::water_like_system(3, 1);
  auto plan = pair_dist_plan_new(sel({0}), sel({1, 2}), 8, 8.0f, false);
  plan->output_distribution = true;
  // Frame 0: 1 and 3; frame 1: 1.5 and 3.5; frame 2: 2 and 4.
  auto out = run(*plan, sys, line_frames(3, 0.5f));
  ASSERT_TRUE(out);
  const auto& d = std::get<out::PairDistribution>(*out);
  EXPECT_EQ(d.frames, 3u);
  // The counts are summed over the frames: 1 and 1.5 share bin 1, 2 falls in bin 2, 3 and 3.5 in
  // bin 3, and 4 in bin 4.
  EXPECT_EQ(d.counts, (std::vector<std::uint64_t>{0, 2, 1, 2, 1, 0, 0, 0}));
  // Bin 1 counts per frame 1, 1, 0: mean 2/3, sample std sqrt(1/3).
  EXPECT_FLOAT_EQ(d.mean[1], 2.0f / 3.0f);
  // The deviations are 1/3, 1/3 and -2/3. Their squares add up to 2/3, which is divided by frames
  // - 1 = 2.
  EXPECT_FLOAT_EQ(d.std[1], std::sqrt(1.0f / 3.0f));
  EXPECT_FLOAT_EQ(d.centers[1], 1.5f);

  plan->compact_output = true;
  out = run(*plan, sys, line_frames(3, 0.5f));
  const auto& c = std::get<out::PairDistribution>(*out);
  // Bins 0 and 5 to 7 are empty and left out, so an index no longer equals the bin number and
  // centers must be used to place a count.
  EXPECT_EQ(c.centers, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
  EXPECT_EQ(c.counts, (std::vector<std::uint64_t>{2, 1, 2, 1}));

  // One frame: no spread, mean is the count over the width.
  auto one = pair_dist_plan_new(sel({0}), sel({1, 2}), 4, 8.0f, false);
  one->output_distribution = true;
  out = run(*one, sys, line_frames(1));
  const auto& o = std::get<out::PairDistribution>(*out);
  // The sample formula would divide by frames - 1 = 0 here, so the spread has to be set to zero.
  EXPECT_EQ(o.std, (std::vector<float>(4, 0.0f)));
  EXPECT_FLOAT_EQ(o.mean[0], 1.0f / 2.0f);  // one pair (at 1) over width 2
}

TEST(PairDistDynamic, GrowsToLargestDistance) {
  auto sys = pairtest::water_like_system(3, 1);
  auto plan = pair_dist_dynamic_plan_new(sel({0}), sel({1, 2}), 0.5f, false);
  ASSERT_TRUE(plan);
  auto out = run(*plan, sys, line_frames(2, 1.0f));
  ASSERT_TRUE(out);
  const auto& h = std::get<out::Histogram>(*out);
  // Distances 1, 3 then 2, 4: bins 2, 6, 4, 8.
  ASSERT_EQ(h.counts.size(), 9u);
  // The largest distance, 4, falls in bin 4 / 0.5 = 8, which is why there are nine bins. The sum
  // confirms that all four pairs landed in the expected ones.
  EXPECT_EQ(h.counts[2] + h.counts[4] + h.counts[6] + h.counts[8], 4u);
  // The centre is (8 + 0.5) * 0.5 = 4.25.
  EXPECT_FLOAT_EQ(h.centers[8], 4.25f);

  plan->output_distribution = true;
  out = run(*plan, sys, line_frames(2, 1.0f));
  const auto& d = std::get<out::PairDistribution>(*out);
  ASSERT_EQ(d.counts.size(), 9u);
  // One pair in two frames is 0.5 per frame, divided by the bin width of 0.5.
  EXPECT_FLOAT_EQ(d.mean[8], 0.5f / 0.5f);

  auto lonely = pair_dist_dynamic_plan_new(sel({0}), sel({0}), 0.5f, false);
  // The constructor received two separate lists, which would pair the atom with itself at distance
  // 0. Assigning one side to the other makes the list shared.
  lonely->sel_b = lonely->sel_a;  // one shared list of one atom: no pair
  out = run(*lonely, sys, line_frames(2));
  EXPECT_TRUE(std::get<out::Histogram>(*out).counts.empty());
  EXPECT_TRUE(std::get<out::Histogram>(*out).centers.empty());

  // The constructor takes any width, and the error appears when the plan is run. NaN needs its own
  // check because it compares false with everything.
  for (float bad : {0.0f, -1.0f, NAN, INFINITY}) {
    auto p = pair_dist_dynamic_plan_new(sel({0}), sel({1}), bad, false);
    EXPECT_EQ(text(run(*p, sys, line_frames(1))),
              "parse error: pairdist delta must be finite and positive");
  }
}

TEST(PairDist, Errors) {
  auto sys = pairtest::water_like_system(3, 1);
  auto frames = line_frames(1);
  // The off-diagonal 1 makes the cell skewed, so it has no orthorhombic form.
  frames[0].box = core::FrameBox::triclinic({9, 0, 0, 1, 9, 0, 0, 0, 9});
  auto fixed = pair_dist_plan_new(sel({0}), sel({1}), 4, 4.0f, true);
  EXPECT_EQ(text(run(*fixed, sys, frames)), "mismatch: pairdist requires orthorhombic box for PBC");
  auto dyn = pair_dist_dynamic_plan_new(sel({0}), sel({1}), 1.0f, true);
  EXPECT_EQ(text(run(*dyn, sys, frames)), "mismatch: pairdist requires orthorhombic box for PBC");
  auto ext = pair_distance_extrema_plan_new(sel({0}), sel({1}), false, true);
  EXPECT_EQ(text(run(*ext, sys, frames)), "mismatch: pairdist requires orthorhombic box for PBC");

  core::FrameChunk chunk;
  chunk.n_atoms = 2;
  chunk.n_frames = 1;
  chunk.coords.resize(2);
  // The number of atoms is right and only their order is wrong, so comparing sizes would not be
  // enough. Accepting the list would read the coordinates of the wrong atom.
  const std::vector<std::uint32_t> wrong = {1, 0};
  // These calls go around the executor loop, so each plan needs its own init before it takes a
  // chunk.
  ASSERT_TRUE(fixed->init(sys, Device::Cpu));
  // The chunk has no box set although the plan uses images, yet the selection error is the one
  // returned: that check comes first.
  EXPECT_EQ(fixed->process_chunk_selected(chunk, wrong, sys, Device::Cpu).error().to_string(),
            "mismatch: pairdist selected chunk does not match expected IO selection");
  ASSERT_TRUE(dyn->init(sys, Device::Cpu));
  EXPECT_EQ(dyn->process_chunk_selected(chunk, wrong, sys, Device::Cpu).error().to_string(),
            "mismatch: pairdist_dynamic selected chunk does not match expected IO selection");
  ASSERT_TRUE(ext->init(sys, Device::Cpu));
  EXPECT_EQ(ext->process_chunk_selected(chunk, wrong, sys, Device::Cpu).error().to_string(),
            "mismatch: pairdist_extrema selected chunk does not match expected IO selection");
}

TEST(PairExtrema, MinMaxCutoffAndFallback) {
  auto sys = pairtest::water_like_system(3, 1);
  core::Selection all = sel({0, 1, 2});
  struct Case {
    bool use_max, unique;
    std::optional<float> cutoff, empty;
    float want;  // NaN: expect NaN
  };
  // The line has distances 1, 2 and 3. A cutoff of 2 makes the largest 2, while 0.5 leaves no
  // pair, which gives NaN unless an empty value is set.
  const Case cases[] = {
      {false, false, {}, {}, 1.0f},  {true, false, {}, {}, 3.0f},
      {true, true, {}, {}, 3.0f},    {true, false, 2.0f, {}, 2.0f},
      {false, false, 0.5f, {}, NAN}, {false, false, 0.5f, -1.0f, -1.0f},
      {true, false, 3.0f, {}, 3.0f},  // a distance equal to the cutoff qualifies
  };
  for (const Case& c : cases) {
    auto plan = pair_distance_extrema_plan_new(all, all, c.use_max, false);
    plan->unique_pairs = c.unique;
    plan->cutoff = c.cutoff;
    plan->empty_value = c.empty;
    auto out = run(*plan, sys, line_frames(2));
    ASSERT_TRUE(out);
    const auto& v = std::get<out::Series>(*out).values;
    ASSERT_EQ(v.size(), 2u);
    // NaN is not equal to itself, so this case needs isnan instead of a comparison.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(v[0]));
    else
      EXPECT_FLOAT_EQ(v[0], c.want);
  }
  // One atom shared by both sides: no pair at all.
  core::Selection one = sel({1});
  auto lonely = pair_distance_extrema_plan_new(one, one, false, false);
  lonely->empty_value = 7.0f;
  auto out = run(*lonely, sys, line_frames(1));
  // With no pair in the frame the fallback is used even though no cutoff is set.
  EXPECT_EQ(std::get<out::Series>(*out).values, (std::vector<float>{7.0f}));
  // Two lists holding the same atom pair it with itself at distance 0.
  auto twice = pair_distance_extrema_plan_new(sel({1}), sel({1}), false, false);
  out = run(*twice, sys, line_frames(1));
  EXPECT_EQ(std::get<out::Series>(*out).values, (std::vector<float>{0.0f}));
}

TEST(PairExtrema, InitChecks) {
  auto sys = pairtest::water_like_system(3, 1);
  // The system has atoms 0 to 2. The bad index is reported as an error before any coordinate is
  // looked up with it.
  auto far = pair_distance_extrema_plan_new(sel({0}), sel({5}), false, false);
  EXPECT_EQ(text(run(*far, sys, line_frames(1))), "mismatch: pairdist atom index out of range");
  auto cut = pair_distance_extrema_plan_new(sel({0}), sel({1}), false, false);
  cut->cutoff = -1.0f;
  EXPECT_EQ(text(run(*cut, sys, line_frames(1))),
            "mismatch: pairdist cutoff must be finite and positive");
  auto empty = pair_distance_extrema_plan_new(sel({0}), sel({1}), false, false);
  // A fallback must be finite, although a plan without one does report NaN for an empty frame.
  empty->empty_value = INFINITY;
  EXPECT_EQ(text(run(*empty, sys, line_frames(1))),
            "mismatch: pairdist empty value must be finite");
}

TEST(PairOptions, ConstructorTexts) {
  EXPECT_EQ(parse_pbc_option("orthorhombic"), true);
  EXPECT_EQ(parse_pbc_option("none"), false);
  // This option is matched exactly, including case, while the dimension and mode below ignore
  // case.
  EXPECT_EQ(parse_pbc_option("Orthorhombic").error(), "pbc must be 'orthorhombic' or 'none'");
  EXPECT_EQ(parse_rdf_dimension("XYZ"), false);
  // True stands for the planar xy variant, false for three dimensions.
  EXPECT_EQ(parse_rdf_dimension("Xy"), true);
  EXPECT_EQ(parse_rdf_dimension("2d").error(), "rdf dimension must be '3d' or 'xy'");
  // The long form is accepted as well as the 'max' named in the error text, and true means the
  // largest distance.
  EXPECT_EQ(parse_pair_extrema_mode("MAXIMUM"), true);
  EXPECT_EQ(parse_pair_extrema_mode("min"), false);
  EXPECT_EQ(parse_pair_extrema_mode("mean").error(), "pairdist mode must be 'min' or 'max'");
}
}  // namespace pair_dist_test
