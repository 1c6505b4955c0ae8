/*
 * Checks the PCA, matrix, projection and gyration plans against small coordinate sets, many with
 * answers that can be worked out by hand. Most tests build frames with `at`, run a plan through
 * `plantest::run` and unpack the result with `output`, or use `text` to compare the message of a
 * refused run. Some results feed further checks: PCA eigenvectors go into a projection whose
 * variance must match the eigenvalues, and the radii of two gyration plans are compared. The last
 * test lowers the address-space limit of the whole process, so it has to put it back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "plan_test_support.hpp"
#include "sylo/engine/linalg/symmetric_eigen.hpp"
#include "sylo/engine/plans/matrix/matrix.hpp"
#include "sylo/engine/plans/rg/rg.hpp"

namespace matrix_rg_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::sel;

namespace {

std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

template <class T>
T output(const core::TrajResult<PlanOutput>& r) {
  // A failed run is recorded with its message and a default T is returned, so callers that index
  // into the result must first assert its size.
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<T>(*r) : T{};
}

core::System system_of(std::size_t n) { return pairtest::water_like_system(n, 1); }

Frame at(std::vector<Float4> pts, core::FrameBox box = {}) { return Frame{std::move(pts), box}; }

core::FrameBox ortho(float lx, float ly, float lz) {
  return core::FrameBox{core::FrameBox::Orthorhombic{lx, ly, lz}};
}

// Two atoms moving rigidly along x by t, a third fixed.
std::vector<Frame> sliding(int n) {
  std::vector<Frame> out;
  for (int f = 0; f < n; ++f) {
    // Periods of 4 and 3 frames repeat together after 12; t starts 0, 0.2, 0.4, 1.5.
    const float t = 0.5f * static_cast<float>(f % 4) - 0.3f * static_cast<float>(f % 3);
    out.push_back(at({{t, 0, 0, 1}, {1 + t, 1, 0, 1}, {5, 5, 5, 1}}));
  }
  return out;
}

}  // namespace

TEST(SymmetricEigen, NonFiniteGivesNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The diagonal is finite, so a solver that looked only there would return a believable 1 and 2;
  // the NaN has to reach each value and vector instead.
  const double a[4] = {1.0, nan, nan, 2.0};
  const auto e = symmetric_eigen(a, 2);
  for (double v : e.values) EXPECT_TRUE(std::isnan(v));
  for (double v : e.vectors) EXPECT_TRUE(std::isnan(v));
}

TEST(Pca, RigidMotionComponentCountsAndEmptyCases) {
  const auto sys = system_of(3);
  // Pairs of components asked for and rows returned: 0 still gives one, and 50 is cut to 9, the 3
  // coordinates of 3 atoms.
  for (const auto& [asked, want] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1}, {2, 2}, {50, 9}}) {
    PcaPlan p;
    p.selection = sel({0, 1, 2});
    p.n_components = asked;
    const auto o = output<out::Pca>(plantest::run(p, sys, sliding(12), 5));
    ASSERT_EQ(o.rows, want);
    EXPECT_EQ(o.cols, 9u);
    // Over 12 frames t has variance 0.3125 + 0.06 = 0.3725, and two atoms share the motion, so the
    // first eigenvalue is about 0.745. With a single degree of freedom the others must vanish.
    EXPECT_GT(o.eigenvalues[0], 0.01f);
    for (std::size_t j = 1; j < want; ++j) EXPECT_NEAR(o.eigenvalues[j], 0.0f, 1e-6f);
    // The motion is x of atoms 0 and 1: features 0 and 3, 1/sqrt(2) each.
    EXPECT_NEAR(std::abs(o.eigenvectors[0]), std::sqrt(0.5f), 1e-5f);
    // Compared with sign, unlike the line above: an eigenvector's overall sign is arbitrary, but
    // two atoms moving together must share it.
    EXPECT_NEAR(o.eigenvectors[0], o.eigenvectors[3], 1e-5f);
    // Modes are stored row by row, 9 values each. Those with eigenvalue 0 must have unit length
    // too.
    for (std::size_t j = 0; j < want; ++j) {
      double norm = 0;
      for (std::size_t l = 0; l < 9; ++l)
        norm += double(o.eigenvectors[j * 9 + l]) * o.eigenvectors[j * 9 + l];
      EXPECT_NEAR(norm, 1.0, 1e-5);
    }
    AnalyzeModesPlan twin;
    twin.pca = p;
    const auto t = output<out::Pca>(plantest::run(twin, sys, sliding(12), 5));
    // Exact equality: for the same settings the wrapping plan must give the very numbers of the
    // plain one.
    EXPECT_EQ(t.eigenvalues, o.eigenvalues);
    EXPECT_EQ(t.eigenvectors, o.eigenvectors);
  }
  PcaPlan none;
  none.selection = sel({0, 1});
  // No covariance without two frames: one frame's modes would all read 0.
  for (int frames : {0, 1})
    EXPECT_EQ(text(plantest::run(none, sys, sliding(frames))),
              "mismatch: pca needs at least 2 frames for a covariance, got " +
                  std::to_string(frames));
  // An empty selection is a valid run with zero columns, whereas an index past the last atom is an
  // error.
  none.selection = sel({});
  EXPECT_EQ(output<out::Pca>(plantest::run(none, sys, sliding(3))).cols, 0u);
  none.selection = sel({0, 7});
  EXPECT_EQ(text(plantest::run(none, sys, sliding(3))),
            "mismatch: selection index 7 out of bounds for trajectory with 3 atoms");
}

TEST(Pca, NonFiniteCoordinatesGiveNan) {
  PcaPlan p;
  p.selection = sel({0, 1, 2});
  p.n_components = 2;
  auto frames = sliding(4);
  // One infinite coordinate in one frame is enough to make both eigenvalues NaN; the number of
  // rows stays as asked.
  frames[2].coords[1].y = std::numeric_limits<float>::infinity();
  const auto o = output<out::Pca>(plantest::run(p, system_of(3), frames));
  ASSERT_EQ(o.rows, 2u);
  for (float v : o.eigenvalues) EXPECT_TRUE(std::isnan(v));
}

TEST(MatrixPlan, DistancesWithAndWithoutPeriodicImages) {
  const auto sys = system_of(2);
  MatrixPlan p;
  p.selection = sel({0, 1});
  p.mode = MatrixMode::Dist;
  // The separations are 9 and sqrt(81 + 144) = 15. The z length of 0 matters only once periodic
  // images are switched on below.
  const std::vector<Frame> frames = {at({{0, 0, 0, 1}, {9, 0, 0, 1}}, ortho(10, 10, 0)),
                                     at({{0, 0, 0, 1}, {9, 0, 12, 1}}, ortho(10, 10, 0))};
  auto m = output<out::Matrix>(plantest::run(p, sys, frames));
  EXPECT_EQ(m.data, (std::vector<float>{0, 12, 12, 0}));  // (9 + 15) / 2
  p.pbc = true;
  m = output<out::Matrix>(plantest::run(p, sys, frames));
  // 1 and sqrt(1 + 144): the zero-length z axis is not wrapped.
  EXPECT_NEAR(m.data[1], (1.0 + std::sqrt(145.0)) / 2, 1e-6);
  EXPECT_EQ(m.data[1], m.data[2]);
  EXPECT_EQ(m.data[0], 0.0f);
  // The default box is not orthorhombic, so the periodic run is refused rather than falling back
  // to plain distances.
  EXPECT_EQ(text(plantest::run(p, sys, {at({{0, 0, 0, 1}, {9, 0, 0, 1}})})),
            "mismatch: orthorhombic box required for PBC");
  // No frames: no rows, the matrix's width.
  for (const auto& [mode, cols] : std::vector<std::pair<MatrixMode, std::size_t>>{
           {MatrixMode::Dist, 2}, {MatrixMode::Covar, 6}, {MatrixMode::Correl, 2}}) {
    // Covariance works on coordinates, 3 per atom, hence 6 columns for two atoms; the other modes
    // have one column per atom.
    p.mode = mode;
    m = output<out::Matrix>(plantest::run(p, sys, {}));
    EXPECT_EQ(m.rows, 0u);
    EXPECT_EQ(m.cols, cols);
    EXPECT_TRUE(m.data.empty());
  }
}

TEST(MatrixPlan, CorrelationSignsAndStillAtoms) {
  std::vector<Frame> frames;
  for (int f = 0; f < 6; ++f) {
    // t runs -2, -1, 2, 2, -1, -2, whose mean is not 0, so the expected signs come out only if
    // each atom's mean position is removed.
    const float t = static_cast<float>(f * f % 5) - 2.0f;
    frames.push_back(at({{t, 0, 0, 1}, {3 + t, 1, 0, 1}, {-t, 2, 0, 1}, {7, 7, 7, 1}}));
  }
  MatrixPlan p;
  p.selection = sel({0, 1, 2, 3});
  p.mode = MatrixMode::Correl;
  const auto m = output<out::Matrix>(plantest::run(p, system_of(4), frames, 4));
  ASSERT_EQ(m.rows, 4u);
  // Row by row: atoms 0 and 1 move together, atom 2 moves against them. Atom 3 never moves, so its
  // zero variance must give 0 against the others and 1 with itself, not NaN.
  const std::vector<float> want = {1, 1, -1, 0, 1, 1, -1, 0, -1, -1, 1, 0, 0, 0, 0, 1};
  for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(m.data[k], want[k], 1e-6f) << k;
}

TEST(Projection, BuildChecksAndVarianceEqualsEigenvalue) {
  EXPECT_EQ(projection_plan_new(sel({0}), {1, 2}, 1, 3, std::nullopt, false).error().to_string(),
            "mismatch: eigenvector length mismatch");
  EXPECT_EQ(projection_plan_new(sel({0}), {1, 2, 3}, 1, 3, std::vector<double>{0}, false)
                .error()
                .to_string(),
            "mismatch: mean length mismatch");
  // 2^63 rows of 2 would wrap to 0 in 64 bits and so match the empty vector; the size check has to
  // notice the overflow.
  EXPECT_FALSE(projection_plan_new(sel({0}), {}, std::uint64_t{1} << 63, 2, std::nullopt, false));

  const auto sys = system_of(3);
  PcaPlan pca;
  pca.selection = sel({0, 1, 2});
  pca.n_components = 2;
  std::vector<Frame> frames;
  for (int f = 0; f < 9; ++f) {
    const float a = static_cast<float>(f % 4), b = static_cast<float>(f * 7 % 5);
    frames.push_back(at({{a, b, 0, 1}, {1 + a, 2 * b, a, 1}, {3, b, -a, 1}}));
  }
  const auto o = output<out::Pca>(plantest::run(pca, sys, frames));
  std::vector<double> vecs(o.eigenvectors.begin(), o.eigenvectors.end());
  // No mean is passed, so the projection has to centre on the average of the frames itself; the
  // zero column means below depend on that.
  auto proj = projection_plan_new(sel({0, 1, 2}), vecs, 2, 9, std::nullopt, false);
  ASSERT_TRUE(proj);
  const auto m = output<out::Matrix>(plantest::run(*proj, sys, frames, 4));
  ASSERT_EQ(m.rows, 9u);
  ASSERT_EQ(m.cols, 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    double s = 0, s2 = 0;
    for (std::size_t f = 0; f < 9; ++f)
      s += m.data[f * 2 + k], s2 += double(m.data[f * 2 + k]) * m.data[f * 2 + k];
    EXPECT_NEAR(s / 9, 0.0, 1e-5);
    // The variance along a mode is its eigenvalue. Dividing by the 9 frames, not 8, matches the
    // PCA's normalisation, and the tolerance scales with the largest eigenvalue.
    EXPECT_NEAR(s2 / 9, o.eigenvalues[k], 1e-4 * o.eigenvalues[0]);
  }
  // Building succeeds because 2 x 9 values are consistent among themselves. That two atoms supply
  // only 6 coordinates shows up when a frame is processed, so a run without frames passes.
  auto wrong = projection_plan_new(sel({0, 1}), vecs, 2, 9, std::nullopt, false);
  EXPECT_EQ(text(plantest::run(*wrong, sys, frames)), "mismatch: selection size mismatch");
  EXPECT_EQ(output<out::Matrix>(plantest::run(*wrong, sys, {})).rows, 0u);
  // Zero components still give one row per frame, each without columns.
  auto none = projection_plan_new(sel({0, 1, 2}), {}, 0, 9, std::nullopt, false);
  const auto z = output<out::Matrix>(plantest::run(*none, sys, frames));
  EXPECT_EQ(z.rows, 9u);
  EXPECT_EQ(z.cols, 0u);
}

TEST(Gyration, TwoAtomsOctahedronAndDegenerateSelections) {
  // Atoms at -1 and 1 on x have their centre at 0, so the radius is 1 and all spread is in xx.
  // About the x axis itself the radius is 0, about y and z it is 1. The empty mass list means
  // equal weights.
  const auto two = gyration_frame(std::vector<Float4>{{-1, 0, 0, 1}, {1, 0, 0, 1}}, {}, 2, {});
  EXPECT_EQ((std::vector<float>{two.rg, two.max, two.xx, two.yy, two.zz, two.xy, two.xz, two.yz,
                                two.rx, two.ry, two.rz}),
            (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1}));
  std::vector<float> shape;
  gyration_shape_descriptors(two, shape);
  for (std::size_t k = 0; k < 7; ++k)
    EXPECT_NEAR(shape[k], (std::vector<float>{1, 0, 0, 1, 1, 0, 1})[k], 1e-6f);
  const std::vector<Float4> octa = {{2, 0, 0, 1},  {-2, 0, 0, 1}, {0, 2, 0, 1},
                                    {0, -2, 0, 1}, {0, 0, 2, 1},  {0, 0, -2, 1}};
  shape.clear();
  gyration_shape_descriptors(gyration_frame(octa, {}, 6, {}), shape);
  // Each axis has a mean square of (4 + 4) / 6. With the three equal, entries 4 to 6 drop to 0,
  // where the two-atom line gave 1, 0, 1.
  EXPECT_NEAR(shape[1], 8.0 / 6, 1e-6);
  EXPECT_NEAR(shape[3], 8.0 / 6, 1e-6);
  for (std::size_t k : {4, 5, 6}) EXPECT_NEAR(shape[k], 0.0f, 1e-6f);
  const std::vector<float> massless = {0, 0};
  // A total mass of 0 must give 0, not the NaN of 0 / 0.
  const auto z = gyration_frame(std::vector<Float4>{{-1, 0, 0, 1}, {1, 0, 0, 1}}, {}, 2, massless);
  EXPECT_EQ(z.rg, 0.0f);
  EXPECT_EQ(z.xx, 0.0f);
}

TEST(Gyration, WholeAndSelectedChunksAgree) {
  auto sys = system_of(4);
  sys.atoms.mass = {12, 1, 16, 3};
  std::vector<Frame> frames;
  for (int f = 0; f < 5; ++f) {
    const float t = 0.25f * static_cast<float>(f);
    // Atom 1 sits far away and is left out of the selection, so reading it by mistake would shift
    // the results plainly.
    frames.push_back(at({{t, 0, 1, 1}, {99, 99, 99, 1}, {2, 1 + t, 0, 1}, {-1, t, 3, 1}}));
  }
  RadgyrPlan rad;
  rad.selection = sel({0, 2, 3});
  rad.include_max = rad.include_axes = rad.include_tensor = true;
  const auto ran = output<out::Matrix>(plantest::run(rad, sys, frames, 2));
  ASSERT_EQ(ran.rows, 5u);
  ASSERT_EQ(ran.cols, 11u);
  // The same frames as whole chunks, straight into the plan.
  core::FrameChunk whole;
  // These chunks hold all 4 atoms, so the plan must pick 0, 2 and 3 itself. Calling init again
  // also has to clear the earlier run's rows, or the data would not be equal.
  whole.n_atoms = 4;
  whole.n_frames = frames.size();
  for (const auto& f : frames)
    whole.coords.insert(whole.coords.end(), f.coords.begin(), f.coords.end());
  ASSERT_TRUE(rad.init(sys, Device::Cpu));
  ASSERT_TRUE(rad.process_chunk(whole, sys, Device::Cpu));
  const auto direct = output<out::Matrix>(rad.finalize());
  EXPECT_EQ(direct.data, ran.data);
  RgPlan rg;
  rg.selection = sel({0, 2, 3});
  rg.mass_weighted = true;
  const auto r32 = output<out::Series>(plantest::run(rg, sys, frames, 3)).values;
  // Column 0 of the 11 is the radius, which must agree with the mass-weighted series of the other
  // plan.
  for (std::size_t f = 0; f < 5; ++f) EXPECT_NEAR(r32[f], ran.data[f * 11], 1e-5f);
  // A selected chunk that is not the selection is refused.
  ASSERT_TRUE(rg.init(sys, Device::Cpu));
  const std::uint32_t other[] = {0, 1, 2};
  core::FrameChunk three;
  // The atom count of 3 is right and only the indices differ, so the check must compare the
  // indices. The chunk has no coordinates, so the refusal must come before they are read.
  three.n_atoms = 3;
  EXPECT_EQ(rg.process_chunk_selected(three, other, sys, Device::Cpu).error().to_string(),
            "mismatch: rg selected chunk does not match expected IO selection");
  rg.selection = sel({4});
  EXPECT_EQ(text(plantest::run(rg, sys, frames)),
            "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");
}

TEST(Pca, AccumulatorsBeyondMemoryAreAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on an oversized allocation instead of failing it";
#endif
  // An address-space limit of 1 TB makes the allocation fail whatever the
  // kernel's overcommit mode; the old limit comes back after the test.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  rlimit capped = before;
  // Taking the smaller value never raises a limit already below 1 TB. Only the soft limit changes,
  // so it can go back up afterwards.
  capped.rlim_cur = std::min<rlim_t>(before.rlim_cur, rlim_t(1) << 40);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  // A destructor restores the limit even when a failed ASSERT leaves the test early.
  struct Restore {
    rlimit old;
    ~Restore() { setrlimit(RLIMIT_AS, &old); }
  } restore{before};
  constexpr std::uint32_t n = 300000;  // (3n)^2 doubles: about 6.5 TB
  const auto sys = system_of(n);
  std::vector<std::uint32_t> all(n);
  for (std::uint32_t i = 0; i < n; ++i) all[i] = i;
  PcaPlan p;
  p.selection = sel(all);
  // The failure must come back from init as an error value, before a frame is read, and not escape
  // as an allocation exception.
  EXPECT_EQ(p.init(sys, Device::Cpu).error().to_string(),
            "unsupported: pca accumulators do not fit in memory");
  MatrixPlan m;
  m.selection = sel(all);
  // Covariance mode is the one that needs a 3n by 3n accumulator, the same size as the PCA's.
  m.mode = MatrixMode::Covar;
  EXPECT_EQ(m.init(sys, Device::Cpu).error().to_string(),
            "unsupported: matrix accumulators do not fit in memory");
}
}  // namespace matrix_rg_test
