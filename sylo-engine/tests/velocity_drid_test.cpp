#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "plan_test_support.hpp"
#include "sylo/engine/plans/geometry/drid.hpp"
#include "sylo/engine/plans/geometry/velocity.hpp"
#include "test_systems.hpp"

namespace velocity_drid_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Frame;
using plantest::sel;

namespace {

core::Float4 at(double x, double y = 0, double z = 0) {
  return core::Float4{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f};
}

Frame frame(std::vector<core::Float4> atoms) {
  return Frame{std::move(atoms), core::FrameBox::none()};
}

// One frame of `atoms`, with a time when given.
core::FrameChunk chunk_of(std::vector<core::Float4> atoms, std::optional<float> time) {
  core::FrameChunk c;
  c.n_atoms = atoms.size();
  c.n_frames = 1;
  c.coords = std::move(atoms);
  if (time) c.time_ps = std::vector<float>{*time};
  return c;
}

out::Matrix matrix(core::TrajResult<PlanOutput> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  return std::get<out::Matrix>(*r);
}

// Get-velocity over one-frame chunks of a one-atom selection.
std::vector<float> get_velocity_x(
    const std::vector<std::pair<double, std::optional<float>>>& frames) {
  const core::System sys = engine::testing::system_of(1);
  auto plan = get_velocity_plan_new(sel({0}));
  EXPECT_TRUE(plan.init(sys, Device::Cpu));
  for (const auto& [x, t] : frames)
    EXPECT_TRUE(plan.process_chunk_selected(chunk_of({at(x)}, t), std::vector<std::uint32_t>{0},
                                            sys, Device::Cpu));
  auto m = matrix(plan.finalize());
  std::vector<float> vx;
  for (std::size_t f = 0; f < m.rows; ++f) vx.push_back(m.data[3 * f]);
  return vx;
}

}  // namespace

TEST(GetVelocity, TimeStepRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, std::optional<float>>> frames;
    std::vector<float> vx;
  };
  const Case cases[] = {
      {"single frame", {{3, 0.0f}}, {0}},
      {"2 ps apart", {{1, 0.0f}, {5, 2.0f}}, {0, 2}},
      {"no times", {{1, std::nullopt}, {5, std::nullopt}}, {0, 4}},
      {"equal times", {{1, 2.0f}, {5, 2.0f}}, {0, 4}},
      {"decreasing times", {{1, 3.0f}, {5, 2.0f}}, {0, 4}},
      // The untimed frame steps by 1; the next one by the time since t = 1.
      {"gap in times", {{0, 0.0f}, {1, 1.0f}, {3, std::nullopt}, {7, 3.0f}}, {0, 1, 2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_velocity_x(c.frames), c.vx) << c.what;
}

TEST(GetVelocity, SelectionOrderAndRerun) {
  // Index-list selection [2, 0]: columns follow it although atoms are read ascending.
  const core::System sys = engine::testing::system_of(3);
  auto plan = get_velocity_plan_new(sel({2, 0}));
  const std::vector<Frame> frames = {frame({at(0), at(10), at(20)}),
                                     frame({at(1, 2), at(10), at(23, 0, 4)})};
  for (int run = 0; run < 2; ++run) {
    auto m = matrix(plantest::run(plan, sys, frames, 1));
    ASSERT_EQ(m.rows, 2u);
    ASSERT_EQ(m.cols, 6u);
    const std::vector<float> want = {0, 0, 0, 0, 0, 0, 3, 0, 4, 1, 2, 0};
    EXPECT_EQ(m.data, want);
  }
  auto bad = get_velocity_plan_new(sel({3}));
  auto r = plantest::run(bad, sys, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");
}

TEST(SetVelocity, StreamAndMassRules) {
  core::System sys = engine::testing::system_of(3);
  sys.atoms.mass = {12.0f, 0.0f, 12.0f};
  const std::vector<Frame> frames(3, frame({at(0), at(0), at(0)}));

  auto plan = set_velocity_plan_new(sel({0, 1, 2}), 300.0, 10);
  const auto a = matrix(plantest::run(plan, sys, frames, 2));
  ASSERT_EQ(a.rows, 3u);
  ASSERT_EQ(a.cols, 9u);
  EXPECT_EQ(matrix(plantest::run(plan, sys, frames, 1)).data, a.data);  // init restarts the stream

  // First atom by hand: four draws, Box-Muller, sigma = sqrt(k_B T / m).
  std::uint64_t s = 10;
  auto draw = [&] {
    s = s * 6364136223846793005ull + 1;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  const double u1 = draw(), u2 = draw(), u3 = draw(), u4 = draw();
  const double sigma = std::sqrt(0.831446261815324 * 300.0 / 12.0);
  const double r1 = std::sqrt(-2 * std::log(u1)), r3 = std::sqrt(-2 * std::log(u3));
  EXPECT_EQ(a.data[0], static_cast<float>(std::cos(u2 * 6.283185307179586) * r1 * sigma));
  EXPECT_EQ(a.data[1], static_cast<float>(r1 * std::sin(u2 * 6.283185307179586) * sigma));
  EXPECT_EQ(a.data[2], static_cast<float>(r3 * std::cos(u4 * 6.283185307179586) * sigma));

  // The massless atom is zero but uses its draws: atom 2 is unchanged when it gets a mass.
  for (int k = 3; k < 6; ++k) EXPECT_EQ(a.data[k], 0.0f);
  sys.atoms.mass[1] = 5.0f;
  const auto b = matrix(plantest::run(plan, sys, frames));
  for (int k : {0, 1, 2, 6, 7, 8, 15, 24}) EXPECT_EQ(b.data[k], a.data[k]);
  EXPECT_NE(b.data[3], 0.0f);

  auto other = set_velocity_plan_new(sel({0, 1, 2}), 300.0, 11);
  EXPECT_NE(matrix(plantest::run(other, sys, frames)).data, a.data);
  for (double t : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto cold = set_velocity_plan_new(sel({0, 2}), t, 10);
    for (float v : matrix(plantest::run(cold, sys, frames)).data) EXPECT_EQ(v, 0.0f);
  }
  auto beyond = set_velocity_plan_new(sel({0, 3}), 300.0, 10);
  auto r = plantest::run(beyond, sys, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");
}

TEST(SetVelocity, EquipartitionOverManyAtoms) {
  // Mean m v^2 / 3 over 10^5 atoms of mixed masses is k_B T (Å, amu, ps).
  const std::size_t n = 100000;
  core::System sys = engine::testing::system_of(n);
  for (std::size_t i = 0; i < n; ++i)
    sys.atoms.mass[i] = i % 3 == 0 ? 1.008f : (i % 3 == 1 ? 12.011f : 15.999f);
  std::vector<std::uint32_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
  auto plan = set_velocity_plan_new(sel(all), 298.0, 10);
  const auto m = matrix(plantest::run(plan, sys, {frame(std::vector<core::Float4>(n, at(0)))}));
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double vx = m.data[3 * i], vy = m.data[3 * i + 1], vz = m.data[3 * i + 2];
    sum += sys.atoms.mass[i] * (vx * vx + vy * vy + vz * vz) / 3.0;
  }
  EXPECT_NEAR(sum / n / (kBoltzmannA2AmuPs2 * 298.0), 1.0, 0.01);
}

TEST(Drid, DescriptorsAndBondExclusion) {
  // Atoms 0, 1, 2 on a line at x = 0, 2, 5; atom 3 far off unselected; bond 0-1.
  core::System sys = engine::testing::system_of(4);
  const std::vector<std::pair<std::size_t, std::size_t>> bonds = {{0, 1}, {2, 3}};
  sys = *core::system_with_bonds(std::move(sys), bonds, {});
  const std::vector<Frame> frames = {frame({at(0), at(2), at(5), at(9)}),
                                     frame({at(0), at(0), at(4), at(9)})};

  auto two = drid_plan_new(sel({2, 0}), true);
  auto m = matrix(plantest::run(two, sys, frames));
  ASSERT_EQ(m.cols, 6u);
  // Unbonded pair at d = 5, then d = 4: (1/d, 0, 0) for both; bond 2-3 plays no part.
  const std::vector<float> want = {0.2f, 0, 0, 0.2f, 0, 0, 0.25f, 0, 0, 0.25f, 0, 0};
  EXPECT_EQ(m.data, want);

  auto three = drid_plan_new(sel({0, 1, 2}), true);
  m = matrix(plantest::run(three, sys, frames));
  ASSERT_EQ(m.rows, 2u);
  ASSERT_EQ(m.cols, 9u);
  // Frame 0: atom 0 sees only 2 (1/5), atom 1 only 2 (1/3), atom 2 sees 1/5 and 1/3.
  const double mu = (0.2 + 1.0 / 3) / 2, sd = (1.0 / 3 - 0.2) / 2;
  const double f0[] = {0.2, 0, 0, 1.0 / 3, 0, 0, mu, sd, 0};
  for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(m.data[k], static_cast<float>(f0[k])) << k;
  // Frame 1: atoms 0 and 1 coincide; atom 2 has partners at 4 and 4: symmetric, third moment 0.
  EXPECT_FLOAT_EQ(m.data[9 + 6], 0.25f);
  EXPECT_EQ(m.data[9 + 7], 0.0f);
  EXPECT_EQ(m.data[9 + 8], 0.0f);

  auto with_bond = drid_plan_new(sel({0, 1, 2}), false);
  m = matrix(plantest::run(with_bond, sys, frames));
  // Atom 0 now also sees atom 1 at 2: r = {1/2, 1/5}.
  EXPECT_FLOAT_EQ(m.data[0], 0.35f);
  EXPECT_FLOAT_EQ(m.data[1], 0.15f);
  EXPECT_EQ(m.data[2], 0.0f);  // two values: the third central moment is 0
  // Frame 1, atom 0: its partner 1 coincides and is skipped; only atom 2 at 4 counts.
  EXPECT_FLOAT_EQ(m.data[9], 0.25f);
}

TEST(Drid, SkewAndDegenerateSelections) {
  // Atom 0 with partners at 1, 2 and 4: r = 1, 1/2, 1/4, skewed right.
  const core::System sys = engine::testing::system_of(4);
  const std::vector<Frame> frames = {frame({at(0), at(1), at(-2), at(0, 4)})};
  auto plan = drid_plan_new(sel({0, 1, 2, 3}), true);
  auto m = matrix(plantest::run(plan, sys, frames));
  const double r[] = {1.0, 0.5, 0.25};
  const double mu = (r[0] + r[1] + r[2]) / 3;
  double m2 = 0, m3 = 0;
  for (double v : r) m2 += (v - mu) * (v - mu), m3 += (v - mu) * (v - mu) * (v - mu);
  EXPECT_FLOAT_EQ(m.data[0], static_cast<float>(mu));
  EXPECT_FLOAT_EQ(m.data[1], static_cast<float>(std::sqrt(m2 / 3)));
  EXPECT_FLOAT_EQ(m.data[2], static_cast<float>(std::cbrt(m3 / 3)));
  EXPECT_GT(m.data[2], 0.0f);

  auto one = drid_plan_new(sel({1}), true);
  m = matrix(plantest::run(one, sys, {frames[0], frames[0]}));
  EXPECT_EQ(m.data, (std::vector<float>{0, 0, 0, 0, 0, 0}));
  auto none = drid_plan_new(sel({}), true);
  m = matrix(plantest::run(none, sys, {frames[0], frames[0], frames[0]}));
  EXPECT_EQ(m.rows, 3u);
  EXPECT_EQ(m.cols, 0u);
  EXPECT_TRUE(m.data.empty());
}
}  // namespace velocity_drid_test
