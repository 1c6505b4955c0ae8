/*
 * Pins the size limits for histograms and grids, at the boundary and in the wording of each
 * refusal, including products too large for 64 bits.
 */
#include "sylo/engine/plans/analysis/sizes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sizes_test {

using namespace sylo::engine;

TEST(Sizes, HistogramCeilingIsInclusive) {
  // The two checks read in opposite senses: given_bins_problem is false when the count is fine,
  // check_derived_bins is true.
  EXPECT_FALSE(given_bins_problem("rdf", "bins", kMaxHistogramBins));
  EXPECT_EQ(given_bins_problem("rdf", "bins", kMaxHistogramBins + 1),
            "rdf bins = 10000001 exceeds the limit of 10000000");
  EXPECT_TRUE(check_derived_bins("x bin count", kMaxHistogramBins, "extent", 1e7, "bin", 1.0));
  EXPECT_EQ(check_derived_bins("lineardensity bin count", 20000000, "extent", 2e7, "bin", 1.0)
                .error()
                .to_string(),
            "invalid: lineardensity bin count 20000000 from extent 2e+07 / bin 1 exceeds the limit "
            "of 10000000");
}

TEST(Sizes, GridsRefusedByValueCountOrMemory) {
  // 2^20 values pass; the 2^32 below exceed the limit of 2^31.
  EXPECT_TRUE(check_grid_size("g", {1u << 10, 1u << 10}, 8));
  EXPECT_EQ(check_grid_size("g", {1u << 16, 1u << 16}, 1).error().to_string(),
            "invalid: g of 65536 x 65536 = 4294967296 values exceeds the limit of 2147483648 "
            "values");
  // A product beyond 64 bits names the factors alone.
  EXPECT_EQ(check_grid_size("g", {1ull << 40, 1ull << 40}, 1).error().to_string(),
            "invalid: g of 1099511627776 x 1099511627776 values exceeds the limit of 2147483648 "
            "values");
  // Few values but bytes beyond any machine: both numbers named.
  const auto r = check_grid_size("g", {1000}, 1ull << 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid: g of 1000 values needs 18446744073709551615 bytes, more than the " +
                std::to_string(physical_memory_bytes()) + " bytes of physical memory");
  // Ten values of 8 bytes are small, so the refusal must come from the fourth argument, without
  // wrapping round.
  EXPECT_FALSE(check_grid_size("g", {10}, 8, UINT64_MAX));
}

}  // namespace sizes_test
