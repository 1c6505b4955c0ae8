/*
 * Checks four small analyses against values worked out by hand: Haar wavelet details, temperatures
 * per atom type, chirality of four group centres, and the wavelet of a pair distance. The Haar
 * test calls its function directly, while the others fill in a plan and pass it with a few
 * in-memory frames through run_plan, then read a time series, a matrix or an error text. Plans are
 * reused between runs, so a later run must not carry over results from an earlier one.
 */
#include "sylo/engine/plans/analysis/periphery.hpp"

#include <gtest/gtest.h>

#include "transport_test_support.hpp"

namespace periphery_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::run_plan;
using transporttest::sel;
using transporttest::TFrame;

namespace {

TEST(Haar, LevelsAndPadding) {
  const std::vector<float> two{3, 1};
  auto m = haar_details(two);
  EXPECT_EQ(m.rows, 1u);
  // A detail is half the difference of a pair: (3 - 1) / 2 = 1.
  EXPECT_EQ(m.data, (std::vector<float>{1}));
  auto eight = haar_details(std::vector<float>(8, 2.5f));
  EXPECT_EQ(eight.rows, 3u);
  // Eight samples halve into 4, 2 and 1 details, so there are 3 rows as wide as the first level. A
  // constant signal has no differences, which leaves all 12 values zero.
  EXPECT_EQ(eight.cols, 4u);
  EXPECT_EQ(eight.data, std::vector<float>(12, 0.0f));
  EXPECT_EQ(haar_details(std::vector<float>{1}).rows, 0u);
}

TEST(Equipartition, TemperatureOfOneAtomAndTypes) {
  core::System sys = make_system(3, {1, 2, 3}, {1.0f, 0.0f, 2.0f});
  EquipartitionPlan p;
  p.spec = GroupSpec{sel({0, 1, 2}), std::vector<std::uint64_t>{0, 2, 2}, GroupBy::Atom};
  std::vector<TFrame> frames{TFrame{{{1, 0, 0, 1}, {5, 5, 5, 1}, {0, 0, 0, 1}}, {}, std::nullopt},
                             TFrame{{{1, 0, 0, 1}, {5, 5, 5, 1}, {0, 0, 0, 1}}, {}, std::nullopt}};
  auto out = run_plan(p, sys, frames);
  ASSERT_TRUE(out);
  const auto& ts = std::get<out::TimeSeries>(*out);
  // One column for each type from 0 to the highest, 2, then one for the mean over all three atoms:
  // (theta + 0 + 0) / 3.
  ASSERT_EQ(ts.cols, 4u);
  EXPECT_EQ(ts.time, (std::vector<float>{0, 1}));
  const double theta = 1.6605390666e-27 / (3 * 1.380648813e-23);
  EXPECT_FLOAT_EQ(ts.data[0], static_cast<float>(theta));
  EXPECT_EQ(ts.data[1], 0.0f);  // no group of type 1
  EXPECT_EQ(ts.data[2], 0.0f);  // massless and resting atoms
  EXPECT_FLOAT_EQ(ts.data[3], static_cast<float>(theta / 3));
  EXPECT_EQ(std::get<out::TimeSeries>(*run_plan(p, sys, {})).rows, 0u);
}

TEST(Chirality, MassWeightedCentres) {
  core::System sys = make_system(5, {}, {1, 1, 1, 1, 0});
  CheckChiralityPlan p;
  p.groups.push_back({sel({0}), sel({1}), sel({2}), sel({3, 4})});
  std::vector<TFrame> frames{TFrame{
      {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 0, 3, 1}}, {}, std::nullopt}};
  EXPECT_EQ(std::get<out::Matrix>(*run_plan(p, sys, frames)).data,
            (std::vector<float>{2.0f}));  // midpoint z = 2
  // Atom 4 has mass 0, so the weighted centre of the last group falls back to atom 3 at z = 1.
  p.mass_weighted = true;
  EXPECT_EQ(std::get<out::Matrix>(*run_plan(p, sys, frames)).data, (std::vector<float>{1.0f}));
}

TEST(Wavelet, PbcNeedsOrthorhombicBox) {
  core::System sys = make_system(2);
  WaveletPlan p;
  p.sel_a = sel({0});
  p.sel_b = sel({1});
  // The separation of 9 in a box of 10 becomes 1 by minimum image, so the detail is (1 - 3) / 2 =
  // -1.
  p.pbc = true;
  std::vector<TFrame> frames{
      TFrame{{{0, 0, 0, 1}, {9, 0, 0, 1}}, core::FrameBox::orthorhombic(10, 10, 10), std::nullopt},
      TFrame{{{0, 0, 0, 1}, {3, 0, 0, 1}}, core::FrameBox::orthorhombic(10, 10, 10), std::nullopt}};
  auto m = std::get<out::Matrix>(*run_plan(p, sys, frames));
  EXPECT_EQ(m.data, (std::vector<float>{-1.0f}));  // distances 1 and 3
  // Only the second frame loses its box, so the check has to cover later frames too.
  frames[1].box = core::FrameBox::none();
  EXPECT_EQ(run_plan(p, sys, frames).error().to_string(),
            "mismatch: orthorhombic box required for PBC");
}

}  // namespace
}  // namespace periphery_test
