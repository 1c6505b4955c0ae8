/*
 * Checks tetrahedral order parameters on ideal neighbour shapes, then a whole run that counts
 * atoms per cell and extracts interfaces from blocks of frames. Five atoms are the least a run
 * accepts, and the two interface thresholds must be set together.
 */
#include "sylo/engine/plans/analysis/hydration_order.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace hydration_order_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;

TEST(HydrationOrder, OrderParametersOfTetrahedronAndSquare) {
  const auto tet = tetrahedral_order({core::Vec3d{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}});
  EXPECT_NEAR(tet[0], 0.0, 1e-12);
  EXPECT_NEAR(tet[1], 0.0, 1e-12);
  const auto sq = tetrahedral_order({core::Vec3d{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}});
  // Four right angles give (0 + 1/3)^2 = 1/9 each and two straight ones (-1 + 1/3)^2 = 4/9 each,
  // 4/3 in all; times 3/32 that is 0.125. The second value stays 0 because the four distances are
  // equal.
  EXPECT_NEAR(sq[0], 0.125, 1e-12);
  EXPECT_NEAR(sq[1], 0.0, 1e-12);
}

TEST(HydrationOrder, CellsBlocksAndErrors) {
  auto sys = sylo::engine::testing::system_of(5);
  HydrationOrderPlan p;
  p.selection = core::selection_from_indices("s", {0, 1, 2, 3, 4});
  p.bin = 2.0;
  p.tblock = 3;
  p.sgang1 = 0.1;
  p.sgang2 = 0.3;
  // Atom 0 on the lower x face of a 10 A box: the last x cell.
  Frame f{{Float4{0, 5, 5, 1}, Float4{1, 5, 5, 1}, Float4{9, 5, 5, 1}, Float4{0, 6, 5, 1},
           Float4{0, 4, 5, 1}},
          core::FrameBox::orthorhombic(10, 10, 10)};
  auto r = run(p, sys, std::vector<Frame>(7, f));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = std::get<out::HydrationOrder>(*r);
  EXPECT_EQ(o.dims, (std::vector<std::size_t>{5, 5, 5}));
  // Cell (4, 2, 2) holds atoms 0 (x = 0 wraps to the last cell), 2 (x = 9) and 4 (y = 4 rounds up);
  // atom 1 (x = 1) is alone in (0, 2, 2).
  EXPECT_EQ(o.counts[(4 * 5 + 2) * 5 + 2], 21u);
  // Counts are summed over frames, not averaged: one atom in 7 frames gives 7, three atoms give
  // 21.
  EXPECT_EQ(o.counts[(0 * 5 + 2) * 5 + 2], 7u);
  // Seven frames fill two blocks of 3; the seventh frame makes no block. Each block stores one
  // value per 5 x 5 column.
  EXPECT_EQ(o.interface_blocks, 2u);
  EXPECT_EQ(o.interface_lower.size(), 2u * 25u);
  EXPECT_EQ(o.n_frames, 7u);

  HydrationOrderPlan few;
  // Each atom needs four neighbours, so four selected atoms are one too few.
  few.selection = core::selection_from_indices("s", {0, 1, 2, 3});
  auto rf = run(few, sys, {f});
  ASSERT_FALSE(rf);
  EXPECT_EQ(rf.error().to_string(), "mismatch: hydorder requires at least 5 selected atoms");
  HydrationOrderPlan one;
  one.selection = core::selection_from_indices("s", {0, 1, 2, 3, 4});
  one.sgang1 = 0.2;
  auto r1 = run(one, sys, {f});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(),
            "parse error: hydorder requires both sgang1 and sgang2 to enable interface extraction");
}
}  // namespace hydration_order_test
