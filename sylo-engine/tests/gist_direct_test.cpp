/*
 * Pins the direct solute-water energy of a two-atom system, where one ion and one water site make
 * a single pair whose value can be computed by hand. Plans come from make(), frames from at(x),
 * and run() drives the plan before its result fields are read. Bad exception indices fail when the
 * plan is built, a missing box only when it runs.
 */
#include "sylo/engine/plans/analysis/gist/direct/direct.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace gist_direct_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;

namespace {
// Solute ion (+1) at the origin, a one-site water (-1) at distance x.
GistDirectPlan make(std::vector<GistException> ex = {}) {
  auto p = gist_direct_plan_new({1}, {1}, {1}, {0}, {0, 1}, {1}, {0}, {1.0, -1.0}, {0.0, 0.0},
                                {0.0, 0.0}, ex, 1.0, 2.0, 12, 1.0, false);
  EXPECT_TRUE(p) << p.error().to_string();
  return std::move(*p);
}
Frame at(float x) {
  return Frame{{Float4{0, 0, 0, 1}, Float4{x, 0, 0, 1}}, core::FrameBox::none()};
}
}  // namespace

TEST(GistDirect, CutoffCoulombUnitsAndExceptions) {
  auto sys = sylo::engine::testing::system_of(2);
  auto p = make();
  p.record_frame_energies = true;
  // The two frames straddle the cutoff: the pair at exactly 1.0 must count and the one at 1.001
  // must not.
  auto r = run(p, sys, {at(1.0f), at(1.001f)});
  ASSERT_TRUE(r) << r.error().to_string();
  // kJ/mol with lengths in Angstrom: 138.935456 * 10 / r.
  EXPECT_NEAR(p.direct_sw_total, -1389.35456, 1e-6);
  ASSERT_EQ(p.direct_sw_frame.size(), 2u);
  EXPECT_NEAR(p.direct_sw_frame[0], -1389.35456, 1e-6);
  EXPECT_EQ(p.direct_sw_frame[1], 0.0);  // just beyond the cutoff
  EXPECT_EQ(p.frame_offsets, (std::vector<std::uint64_t>{0, 1, 1}));

  auto nm = make();
  // Coordinate 1.0 becomes 0.1, again exactly on the cutoff, and 138.935456 / 0.1 gives the same
  // 1389.35456.
  nm.length_scale = 0.1;
  nm.cutoff = 0.1;
  ASSERT_TRUE(run(nm, sys, {at(1.0f)}));
  EXPECT_NEAR(nm.direct_sw_total, -1389.35456, 1e-6);  // the same energy at any length scale

  // An exception must replace the pair whichever way round its indices are given.
  for (auto ex : {GistException{0, 1, 0.0, 0.3, 0.0}, GistException{1, 0, 0.0, 0.3, 0.0}}) {
    auto e = make({ex});
    ASSERT_TRUE(run(e, sys, {at(1.0f)}));
    EXPECT_EQ(e.direct_sw_total, 0.0);
  }
  auto bad =
      gist_direct_plan_new({1}, {1}, {1}, {0}, {0, 1}, {1}, {0}, {1.0, -1.0}, {0.0, 0.0},
                           {0.0, 0.0}, {GistException{0, 5, 0, 0, 0}}, 1.0, 2.0, 12, 1.0, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "mismatch: gist exception index exceeds nonbonded parameter length");
  auto per = make();
  // The flag is set after construction, so only the run can find that the frame has no box.
  per.periodic = true;
  auto rp = run(per, sys, {at(1.0f)});
  ASSERT_FALSE(rp);
  EXPECT_EQ(rp.error().to_string(),
            "mismatch: gist direct with periodic=true requires box vectors");
}
}  // namespace gist_direct_test
