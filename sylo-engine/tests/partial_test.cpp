// Runs over parts of the frames (or shares of the atoms) whose partials,
// absorbed in order, finalise as the whole run; partials of another plan or
// shape are refused.
#include "sylo/engine/partial.hpp"

#include <gtest/gtest.h>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"
#include "sylo/engine/plans/analysis/correlation.hpp"
#include "sylo/engine/plans/analysis/rdf.hpp"
#include "sylo/engine/plans/matrix/matrix.hpp"

namespace partial_test {

using namespace sylo;
using namespace sylo::engine;
using pairtest::Frame;
using pairtest::MemSource;

namespace {

core::Selection sel(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("test", std::move(idx));
}

std::vector<std::uint32_t> range(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// The plan is taken by reference and keeps the state of the run, so callers pass a fresh copy for
// each run. The final step decides what comes back: the finished output by default, or a
// PlanPartial with TakePartialStep.
template <class P, class Final = FinalizeStep>
auto loop(P& plan, const core::System& sys, std::vector<Frame> frames, const Final& f = {}) {
  // Two frames per chunk make even the short runs here span several reads; a part of 3 frames
  // arrives as 2 + 1.
  Executor exec = engine_executor_with_chunk_frames(Executor(sys), 2);
  MemSource src(std::move(frames), sys.n_atoms());
  return engine_plan_loop(exec, plan, src, nullptr, f);
}

// The whole run, and its frames cut in two, finished from the parts' partials.
template <class P>
std::pair<PlanOutput, PlanOutput> whole_and_parts(P plan, const core::System& sys,
                                                  const std::vector<Frame>& frames, std::size_t cut) {
  // Runs go on copies so that plan itself stays untouched until it is initialised below to absorb
  // the parts.
  P whole = plan;
  auto a = loop(whole, sys, frames);
  EXPECT_TRUE(a);
  std::vector<PlanPartial> parts;
  // Half-open frame ranges that meet at cut: 7 frames cut at 3 give parts of 3 and 4 frames, with
  // none shared or lost.
  for (auto [b, e] : {std::pair<std::size_t, std::size_t>{0, cut}, {cut, frames.size()}}) {
    P part = plan;
    auto p = loop(part, sys, std::vector<Frame>(frames.begin() + b, frames.begin() + e),
                  TakePartialStep{});
    EXPECT_TRUE(p);
    parts.push_back(std::move(*p));
  }
  // The merging plan reads no frames. It is initialised against the system, absorbs the partials
  // in trajectory order and then finalises.
  EXPECT_TRUE(plan.init(sys, Device::Cpu));
  for (const auto& p : parts) EXPECT_TRUE(plan.absorb_partial(p));
  auto b = plan.finalize();
  EXPECT_TRUE(b);
  return {std::move(*a), std::move(*b)};
}

}  // namespace

TEST(Partial, SharesCoverTheItemsOnce) {
  for (std::size_t count : {0u, 1u, 5u, 12u})
    for (std::size_t n : {1u, 3u, 7u}) {
      std::size_t at = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Each share must begin where the last one ended, so 5 items in 3 shares can hold at most
        // 2 each and must end at 5. A count of 0, or fewer items than shares, has to give empty
        // ranges rather than gaps.
        auto [b, e] = part_range(count, i, n);
        EXPECT_EQ(b, at);
        EXPECT_LE(e - b, count / n + 1);
        at = e;
      }
      EXPECT_EQ(at, count);
    }
}

TEST(Partial, ReaderRefusesMissingAndMisshapenFields) {
  PlanPartial p;
  p.put("frames", std::uint64_t{3});
  p.put("counts", std::vector<std::uint64_t>{1, 2});
  const PartialReader in(p, "rdf");
  EXPECT_EQ(*in.count("frames"), 3u);
  // A field stored as an integer count is not converted on request: asking for it as a number is a
  // mismatch, just like a wrong length or a missing name.
  EXPECT_EQ(in.number("frames").error().to_string(),
            "mismatch: rdf partial does not match the plan: 'frames' is not a number");
  EXPECT_EQ(in.counts("counts", 3).error().to_string(),
            "mismatch: rdf partial does not match the plan: 'counts' holds 2 values where the "
            "plan has 3");
  EXPECT_EQ(in.sums("volume_sum").error().to_string(),
            "mismatch: rdf partial does not match the plan: 'volume_sum' is missing");
}

TEST(Partial, HistogramsAndMomentsFinishAsTheWholeRun) {
  const std::size_t n = 60;
  auto sys = pairtest::water_like_system(n, 1);
  auto frames = pairtest::random_frames(n, 7, 0.0f, 12.0f, core::FrameBox::orthorhombic(12, 12, 12), 3);
  auto rdf = rdf_plan_new(sel(range(n)), sel(range(n)), 24, 6.0f, true);
  ASSERT_TRUE(rdf);
  rdf->volume = true;
  auto [whole, parts] = whole_and_parts(*rdf, sys, frames, 3);
  const auto& a = std::get<out::Rdf>(whole);
  const auto& b = std::get<out::Rdf>(parts);
  // Bin counts must agree exactly however the frames are split, while g(r) is floating point and
  // is held to 4 ULPs.
  EXPECT_EQ(a.counts, b.counts);
  for (std::size_t k = 0; k < a.g_r.size(); ++k) EXPECT_FLOAT_EQ(a.g_r[k], b.g_r[k]) << k;

  PcaPlan pca;
  pca.selection = sel(range(8));
  pca.n_components = 2;
  auto [w, q] = whole_and_parts(pca, sys, frames, 4);
  const auto& e1 = std::get<out::Pca>(w).eigenvalues;
  const auto& e2 = std::get<out::Pca>(q).eigenvalues;
  ASSERT_EQ(e1.size(), e2.size());
  // The tolerance scales with each eigenvalue.
  for (std::size_t k = 0; k < e1.size(); ++k) EXPECT_NEAR(e1[k], e2[k], 1e-5f * std::abs(e1[k]));

  // A partial of another plan or of other bins is refused, not added.
  auto other = rdf_plan_new(sel(range(n)), sel(range(n)), 12, 6.0f, true);
  ASSERT_TRUE(other && other->init(sys, Device::Cpu));
  // Built by hand with only a frame count, which is not enough for an rdf plan to accept it.
  PlanPartial from_pca;
  from_pca.put("frames", std::uint64_t{1});
  EXPECT_FALSE(other->absorb_partial(from_pca));
  // The helper took its plan by value, so rdf has not been run and this copy starts clean. It has
  // 24 bins against the 12 of the absorbing plan, with the same cutoff.
  auto wide = *rdf;
  auto p = loop(wide, sys, frames, TakePartialStep{});
  ASSERT_TRUE(p);
  EXPECT_EQ(other->absorb_partial(*p).error().to_string(),
            "mismatch: rdf partial does not match the plan: 'counts' holds 24 values where the "
            "plan has 12");
}

TEST(Partial, AtomSharesFinishAsAllTheAtoms) {
  const std::size_t n = 9;
  auto sys = pairtest::water_like_system(n, 1);
  auto frames = pairtest::random_frames(n, 11, 0.0f, 30.0f, core::FrameBox::orthorhombic(30, 30, 30), 5);
  VelocityAutoCorrPlan plan;
  plan.selection = sel(range(n));
  auto whole = plan;
  auto a = loop(whole, sys, frames);
  ASSERT_TRUE(a);
  std::vector<PlanPartial> shares;
  for (std::size_t i = 0; i < 4; ++i) {  // more shares than some selections have atoms
    auto share = plan;
    // Each share reads all 11 frames and differs from the others only in the part set here.
    share.set_part(i, 4);
    auto p = loop(share, sys, frames, TakePartialStep{});
    ASSERT_TRUE(p);
    shares.push_back(std::move(*p));
  }
  // This plan had no part set, so it stands for the whole selection when the shares are added.
  ASSERT_TRUE(plan.init(sys, Device::Cpu));
  for (const auto& s : shares) ASSERT_TRUE(plan.absorb_partial(s));
  auto b = plan.finalize();
  ASSERT_TRUE(b);
  const auto& x = std::get<out::TimeSeries>(*a);
  const auto& y = std::get<out::TimeSeries>(*b);
  ASSERT_EQ(x.time, y.time);
  for (std::size_t k = 0; k < x.data.size(); ++k)
    EXPECT_NEAR(x.data[k], y.data[k], 2e-6f * std::abs(x.data[k]) + 1e-12f) << k;
}

}  // namespace partial_test
