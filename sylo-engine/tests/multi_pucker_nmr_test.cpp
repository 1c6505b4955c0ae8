/*
 * Checks the pucker histogram plan, the torsion transition helpers and the plan for pair unit
 * vectors against small cases computed by hand. The plan tests build frames in memory, push them
 * through the real executor loop with run, and then unpack the result with matrix or turn an error
 * into words with text. Plans are passed by reference, so a test can alter a field and run the
 * same object again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"
#include "sylo/engine/plans/analysis/nmr.hpp"
#include "sylo/engine/plans/geometry/torsion.hpp"
#include "test_systems.hpp"

namespace multi_pucker_nmr_test {

using namespace sylo;
using namespace sylo::engine;
using pairtest::Frame;

namespace {

core::Selection sel(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("t", std::move(idx));
}

// Leaving out the box gives a frame without an orthorhombic one, which the unit-vector test uses
// to provoke the box error.
Frame frame(std::vector<std::array<float, 3>> pts, core::FrameBox box = {}) {
  Frame f;
  for (auto& p : pts) f.coords.push_back({p[0], p[1], p[2], 1});
  f.box = box;
  return f;
}

// With chunks of two frames a run of three crosses a chunk boundary, so row order and kept state
// are tested too.
template <class P>
core::TrajResult<PlanOutput> run(P& plan, std::size_t atoms, std::vector<Frame> frames,
                                 std::size_t chunk = 2) {
  const auto sys = sylo::engine::testing::system_of(atoms);
  Executor exec = engine_executor_with_chunk_frames(Executor(sys), chunk);
  pairtest::MemSource src(std::move(frames), atoms);
  return engine_plan_loop(exec, plan, src);
}

std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

out::Matrix matrix(const core::TrajResult<PlanOutput>& r) {
  // A failed run is reported here with its error text, and the empty matrix avoids a std::get on a
  // missing value.
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<out::Matrix>(*r) : out::Matrix{};
}

}  // namespace

TEST(MultiPucker, LegacyAndHistogramRows) {
  // Centroid 0.25: distances 2.25, 0.25, 1.75, 0.75.
  const Frame line = frame({{-2, 0, 0}, {0, 0, 0}, {2, 0, 0}, {1, 0, 0}});
  const Frame wide = frame({{-4, 0, 0}, {4, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  const Frame point = frame({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}});

  auto legacy = multi_pucker_plan_configure(sel({0, 1, 2, 3}), 3);
  legacy.range_max = -1.0f;  // not looked at in legacy mode
  // Legacy rows hold a single 1 per frame: line lands in the last of three bins, point in the
  // first.
  EXPECT_EQ(matrix(run(legacy, 4, {line, point})).data, (std::vector<float>{0, 0, 1, 1, 0, 0}));
  // Zero bins still yield one column.
  auto one_bin = multi_pucker_plan_configure(sel({1}), 0);
  const auto m1 = matrix(run(one_bin, 4, {line}));
  EXPECT_EQ(m1.cols, 1u);
  EXPECT_EQ(m1.data, (std::vector<float>{1}));

  auto ranged = multi_pucker_plan_configure(sel({0, 1, 2, 3}), 4);
  ranged.histogram_mode = true;
  ranged.range_max = 2.0f;  // 2.25 lies beyond it
  ranged.normalize = false;
  // Bins are 2 / 4 = 0.5 wide: 0.25 goes to bin 0, 0.75 to bin 1 and 1.75 to bin 3, while 2.25 is
  // dropped.
  EXPECT_EQ(matrix(run(ranged, 4, {line})).data, (std::vector<float>{1, 1, 0, 1}));
  ranged.normalize = true;
  const float third = 1.0f / 3.0f;
  // The divisor is the number of atoms counted, 3, not the 4 selected.
  EXPECT_EQ(matrix(run(ranged, 4, {line})).data, (std::vector<float>{third, third, 0, third}));
  ranged.range_max = 2.25f;  // exactly at the range: last bin
  EXPECT_EQ(matrix(run(ranged, 4, {line})).data, (std::vector<float>{0.25f, 0.25f, 0, 0.5f}));

  // Without a range the run's largest distance (4) bins every frame.
  auto deferred = multi_pucker_plan_configure(sel({0, 1, 2, 3}), 4);
  deferred.histogram_mode = true;
  deferred.normalize = false;
  // No frame can be binned before the last one is read. With width 4 / 4 = 1, line gives 2, 1, 1,
  // 0 and wide, at distances 4, 4, 0, 0, gives 2, 0, 0, 2.
  auto md = matrix(run(deferred, 4, {line, wide, point}, 2));
  EXPECT_EQ(md.rows, 3u);
  EXPECT_EQ(md.data, (std::vector<float>{2, 1, 1, 0, 2, 0, 0, 2, 4, 0, 0, 0}));
  auto still = multi_pucker_plan_configure(sel({0, 1}), 2);
  still.histogram_mode = true;
  // All distances are zero, so the largest cannot serve as a range and 1.0 takes its place.
  EXPECT_EQ(matrix(run(still, 4, {point})).data, (std::vector<float>{1, 0}));  // range 1.0
  EXPECT_EQ(matrix(run(still, 4, {})).rows, 0u);

  ranged.range_max = 0.0f;
  EXPECT_EQ(text(run(ranged, 4, {line})),
            "parse error: multipucker histogram range_max must be > 0");
  ranged.selection = sel({});
  // range_max is still 0 here, so an empty selection is settled before the range is checked. Two
  // frames give 2 * 4 zeros.
  EXPECT_EQ(matrix(run(ranged, 4, {line, line})).data, std::vector<float>(8, 0.0f));
}

TEST(TorsionStates, UniqueIndicesAndTransitionShares) {
  std::vector<std::uint32_t> target{3, 1};
  const std::uint32_t add[] = {1, 4, 4, 2};
  append_unique_indices(target, add);
  // Existing entries keep their place, 1 is already there, and the repeated 4 is added once.
  EXPECT_EQ(target, (std::vector<std::uint32_t>{3, 1, 4, 2}));
  TransitionCounts c{};
  // With no transitions counted the result is 0, not 0 / 0.
  EXPECT_EQ(toroidal_transition_fraction(c), 0.0f);
  EXPECT_EQ(toroidal_transition_matrix(c), (std::array<float, 16>{}));
  c[1][1] = 3;
  c[1][2] = 1;
  // Three steps stay in state 1 and one leaves it: 1 / 4.
  EXPECT_EQ(toroidal_transition_fraction(c), 0.25f);
  const auto m = toroidal_transition_matrix(c);
  // The matrix is flat with four entries to a row, so row 1 starts at index 4.
  EXPECT_EQ(m[4 + 1] + m[4 + 2], 1.0f);
}

TEST(NmrIred, UnitVectorsImagesAndErrors) {
  NmrIredPlan p;
  p.pairs = {{0, 1}, {1, 0}, {2, 2}, {3, 4}};
  const auto box = core::FrameBox::orthorhombic(10, 10, 10);
  // Pair (3, 4) is split across the box.
  const Frame f = frame({{0, 0, 0}, {3, 4, 0}, {5, 5, 5}, {9.5f, 1, 1}, {0.5f, 1, 1}}, box);
  auto m = matrix(run(p, 5, {f, f}));
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 12u);
  // Three values per pair: (3, 4, 0) / 5, the same reversed, zeros instead of NaN for an atom
  // paired with itself, and -9 scaled to -1 because images are off.
  const float row[] = {0.6f, 0.8f, 0, -0.6f, -0.8f, 0, 0, 0, 0, -1, 0, 0};
  for (int k = 0; k < 24; ++k) EXPECT_NEAR(m.data[k], row[k % 12], 1e-7) << k;
  for (double scale : {0.1, 1.0, 7.0}) {
    p.pbc = true;
    p.length_scale = scale;
    const auto w = matrix(run(p, 5, {f}));
    // The raw difference of -9 becomes +1 across the box of 10, and the length scale must cancel
    // out of a unit vector.
    EXPECT_NEAR(w.data[9], 1.0f, 1e-6) << scale;  // the nearest image
  }
  EXPECT_EQ(text(run(p, 5, {frame({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}})})),
            "mismatch: orthorhombic box required for PBC");
  p.pbc = false;
  // Five atoms end at index 4, so 5 is the first invalid one.
  p.pairs = {{0, 5}};
  EXPECT_EQ(text(run(p, 5, {f})), "parse error: nmr pair index out of bounds for frame chunk");
  p.pairs.clear();
  const auto empty = matrix(run(p, 5, {f, f, f}));
  // Rows follow the frames and columns the pairs, so either can be zero while the other keeps its
  // size.
  EXPECT_EQ(empty.rows, 3u);
  EXPECT_EQ(empty.cols, 0u);
  p.pairs = {{0, 1}};
  const auto none = matrix(run(p, 5, {}));
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 3u);
}
}  // namespace multi_pucker_nmr_test
