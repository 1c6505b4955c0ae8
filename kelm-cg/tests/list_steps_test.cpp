/*
 * Pins the exact output of small list-building steps: windows, grids, index expansion, pair
 * translation, sums, site weights and sphere points. Empty ranges, unknown keys and unusable
 * masses are included, since they must yield a defined result.
 */
#include "kelm/cg/base/list_steps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace list_steps_test {

using namespace kelm::cg;

TEST(ListSteps, WindowsGridsCompositionAndPairs) {
  const std::vector<double> v{1, 2, 3};
  // Positions 0 to 2 shift by 1 and wrap at 3, reading elements 1, 2, 0.
  EXPECT_EQ(collect_cyclic_window(v, 0, 3, 1, 3), (std::vector<double>{2, 3, 1}));
  EXPECT_TRUE(collect_cyclic_window(v, 2, 2, 0, 3).empty());
  // Both end steps count, so 0 to 36 gives 37 positions, the last at -180 + 36 * 10 = 180.
  auto edges = collect_grid_positions(-180, 10, 0, 36);
  ASSERT_EQ(edges.size(), 37u);
  EXPECT_EQ(edges.front(), -180.0);
  EXPECT_EQ(edges.back(), 180.0);
  EXPECT_TRUE(collect_grid_positions(0, 1, 3, 2).empty());
  const std::vector<std::uint64_t> counts{2, 0, 3};
  EXPECT_EQ(expand_composition_indices(counts), (std::vector<std::uint64_t>{0, 0, 2, 2, 2}));
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs{{10, 20}, {20, 99}, {30, 10}};
  const std::map<std::uint64_t, std::uint64_t> idx{{10, 0}, {20, 1}, {30, 2}};
  // 99 has no index, so its pair is dropped; {30, 10} becomes {2, 0} without sorting.
  EXPECT_EQ(collect_translated_pairs(pairs, idx),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {2, 0}}));
}

TEST(ListSteps, SumsWeightsAndSpherePoints) {
  auto sums = collect_list_sums({{}, {0.1f, 0.2f}});
  // An empty sum is negative zero, which == alone cannot tell from 0.0.
  EXPECT_TRUE(std::signbit(sums[0]) && sums[0] == 0.0);
  EXPECT_EQ(sums[1], static_cast<double>(0.1f) + static_cast<double>(0.2f));
  EXPECT_NE(sums[1], static_cast<double>(0.1f + 0.2f));
  const std::vector<std::uint64_t> atoms{0, 1, 2, 3, 7};
  const std::vector<double> masses{12.0, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()};
  const std::vector<double> w{9, 0.5, 0.5, 1, 1, 2};
  // Weights start at offset 1. Atom 0 gives 12 * 0.5 = 6; a zero, negative, NaN or absent mass
  // leaves the weight unchanged.
  EXPECT_EQ(collect_virtual_site_weights(atoms, masses, w, 1),
            (std::vector<double>{6, 0.5, 1, 1, 2}));
  EXPECT_EQ(collect_virtual_site_weights(atoms, std::nullopt, w, 1),
            (std::vector<double>{0.5, 0.5, 1, 1, 2}));
  auto one = collect_sphere_points(1, 2.3999632297286531, 0, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (std::array<double, 3>{1, 0, 0}));
  auto two = collect_sphere_points(2, 2.3999632297286531, 0, 2);
  EXPECT_EQ(two[0][1], 0.5);
  EXPECT_EQ(two[1][1], -0.5);
}
}  // namespace list_steps_test
