/*
 * Checks four analyses on small synthetic structures: backbone hydrogen bonds, helix orientation,
 * bundle axes and nematic order. The shared theme is that different routes to a result must agree:
 * reduced against full detail, small against large chunks, selected against whole-frame reads. The
 * bundle and nematic tests drive init, process_chunk and finalize by hand, so that a failing chunk
 * can be placed between or after good ones and shown to leave the results untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "plan_test_support.hpp"
#include "sylo/engine/plans/analysis/bundle.hpp"
#include "sylo/engine/plans/analysis/helix_orientation.hpp"
#include "sylo/engine/plans/analysis/nematic.hpp"
#include "sylo/engine/plans/analysis/secondary_structure.hpp"

namespace helix_test {

using namespace sylo;
using namespace sylo::engine;

namespace {

// Builds atoms from name and residue id alone; every per-atom array must grow together, since they
// are indexed by the same atom number. All atoms share one chain and the residue name ALA.
core::System named_system(const std::vector<std::pair<const char*, std::int32_t>>& atoms) {
  core::System s;
  for (const auto& [name, resid] : atoms) {
    s.atoms.name.push_back(s.strings.intern(name));
    s.atoms.resname.push_back(s.strings.intern("ALA"));
    s.atoms.resid.push_back(resid);
    s.atoms.chain.push_back(0);
    s.atoms.element.push_back(0);
    s.atoms.mass.push_back(1.0f);
  }
  return s;
}

// Wraps one frame as a chunk; boxes needs one entry per frame, even when the caller gives no box.
core::FrameChunk one_frame(const std::vector<core::Float4>& xyz, core::FrameBox box = {}) {
  core::FrameChunk c;
  c.n_atoms = xyz.size();
  c.n_frames = 1;
  c.coords = xyz;
  c.boxes = {box};
  return c;
}

}  // namespace

// The flags-only pair screen must find exactly the bonds of the full
// evaluation, also for crowded, distorted and coincident geometry.
TEST(SecondaryStructure, ScreenedFlagsEqualFullEvaluation) {
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (int trial = 0; trial < 20; ++trial) {
    const int nres = 60;
    std::vector<std::pair<const char*, std::int32_t>> atoms;
    std::vector<core::Float4> xyz;
    // The tight spread crowds residues together so that bonds are sure to form; the wide one gives
    // sparse cases.
    const float spread = trial < 10 ? 6.0f : 14.0f;
    for (int r = 0; r < nres; ++r) {
      const float cx = spread * g(rng), cy = spread * g(rng), cz = spread * g(rng);
      for (const char* name : {"N", "CA", "C", "O"}) {
        atoms.emplace_back(name, r + 1);
        xyz.push_back({cx + 1.2f * g(rng), cy + 1.2f * g(rng), cz + 1.2f * g(rng), 1.0f});
      }
    }
    if (trial == 3) xyz[6] = xyz[13];          // an O on top of another residue's N
    // Atoms are stored four to a residue in the order N, CA, C, O, so index 4 is the N of the
    // second residue.
    if (trial == 4) xyz[4].x = std::nanf("");  // the first donor's N unknown
    if (trial == 5) xyz[20].y = 5000.0f;       // one atom far outside
    const auto sys = named_system(atoms);
    const auto res = build_backbone_residues(sys, core::Selection{});
    const auto chunk = one_frame(xyz);
    SecondaryStructureFrame full, flags, codes;
    // All three detail levels read the same residues and coordinates, so any difference comes from
    // the shortcut taken and not from the input.
    analyse_frame(res.residues, chunk, 0, full, FrameDetail::Everything);
    analyse_frame(res.residues, chunk, 0, flags, FrameDetail::NoEnergies);
    analyse_frame(res.residues, chunk, 0, codes, FrameDetail::CodesOnly);
    EXPECT_TRUE(flags.energy.empty());
    ASSERT_EQ(full.hbond, flags.hbond) << "trial " << trial;
    EXPECT_EQ(full.codes, flags.codes);
    EXPECT_EQ(full.codes, codes.codes);
    EXPECT_EQ(full.hb4, flags.hb4);
    // Two empty bond lists would also compare equal, so the crowded trials must show at least one
    // bond. Sparse trials may have none.
    int bonds = 0;
    for (const auto b : full.hbond) bonds += b;
    if (trial < 10) {
      EXPECT_GT(bonds, 0);
    }
  }
}

TEST(HelixOrientation, ChunkingAndSelectedReadsAgree) {
  const int n = 7;
  std::vector<std::pair<const char*, std::int32_t>> atoms;
  // Each residue adds CA and then CB, which puts CA at the even indices and CB at the odd ones, as
  // the selections below rely on.
  for (int r = 0; r < n; ++r) {
    atoms.emplace_back("CA", r + 1);
    atoms.emplace_back("CB", r + 1);
  }
  const auto sys = named_system(atoms);
  std::vector<plantest::Frame> frames;
  for (int f = 0; f < 4; ++f) {
    plantest::Frame fr;
    fr.box = core::FrameBox::orthorhombic(18, 18, 18);
    for (int r = 0; r < n; ++r) {
      // An ideal helix: 100 degrees and 1.5 along z per residue, plus 7 degrees and 0.2 per frame.
      // Dividing by 57.2958 turns degrees into radians.
      const double a = (100.0 * r + 7.0 * f) / 57.29577951308232;
      // The axis stands at x = 16 with radius 2.3, so x reaches 18.3 in a box of 18. The fmod then
      // wraps such atoms to about 0.3, and the plan must join the helix again through the
      // boundary.
      const float x = float(2.3 * std::cos(a)) + 16.0f, y = float(2.3 * std::sin(a)),
                  z = float(1.5 * r + 0.2 * f);
      fr.coords.push_back({std::fmod(x, 18.0f), y, z, 1.0f});
      fr.coords.push_back({std::fmod(x * 1.02f, 18.0f), y * 1.3f, z, 1.0f});
    }
    frames.push_back(fr);
  }
  // Every call builds a new plan, so no reference frame or accumulated result passes from one
  // chunk size to the next.
  auto run = [&](std::uint64_t chunk, bool incremental) {
    HelixOrientationPlan p;
    p.ca_selection = plantest::sel({0, 2, 4, 6, 8, 10, 12});
    helix_orientation_plan_configure(p, plantest::sel({1, 3, 5, 7, 9, 11, 13}));
    p.incremental = incremental;
    auto out = plantest::run(p, sys, frames, chunk);
    EXPECT_TRUE(out);
    return std::get<out::HelixOrientation>(*out);
  };
  for (const bool inc : {false, true}) {
    // Four frames arrive as 1+1+1+1 or as 3+1. In incremental mode frame 3 then needs frame 2 from
    // an earlier chunk, so the plan has to carry it across the chunk border.
    const auto a = run(1, inc), b = run(3, inc);
    EXPECT_EQ(a.frames, 4u);
    EXPECT_TRUE(a.used_box && a.use_sidechain);
    EXPECT_EQ(a.theta1, b.theta1);
    EXPECT_EQ(a.radius, b.radius);
    EXPECT_EQ(a.time, (std::vector<float>{0, 1, 2, 3}));
    // Every frame turns the helix by 7 degrees about z: against the previous
    // frame the angles stay near 7, against the first they grow.
    const double turn = std::abs(a.theta1[3 * n + 3]) + std::abs(a.theta2[3 * n + 3]) +
                        std::abs(a.theta3[3 * n + 3]);
    // Index 3 * n + 3 is the middle residue of the last frame. Three turns of 7 degrees make about
    // 21 against the first frame, well above the bound of 14.
    if (inc)
      EXPECT_NEAR(turn, 7.0, 1.0);
    else
      EXPECT_GT(turn, 14.0);
  }
}

TEST(Bundle, SelectedChunksAndSingularBoxes) {
  const auto sys = named_system({{"T", 1}, {"T", 2}, {"B", 3}, {"B", 4}});
  BundlePlan p;
  p.top_selection = plantest::sel({0, 1});
  p.bottom_selection = plantest::sel({2, 3});
  p.n_axes = 2;
  ASSERT_TRUE(p.init(sys, Device::Cpu));
  const std::vector<core::Float4> xyz{
      {5, 0, 10, 1}, {-5, 0, 10, 1}, {5, 0, -10, 1}, {-6, 0, -10, 1}};
  ASSERT_TRUE(p.process_chunk(one_frame(xyz), sys, Device::Cpu));
  // The selection lists the top atoms and then the bottom ones, here the same as the file order,
  // so the selected read must reproduce the whole-frame read.
  const std::vector<std::uint32_t> io{0, 1, 2, 3};
  ASSERT_TRUE(p.process_chunk_selected(one_frame(xyz), io, sys, Device::Cpu));
  // Same atoms, two swapped: the order is checked as well as the set, because coordinates are
  // matched to atoms by position.
  const std::vector<std::uint32_t> wrong{1, 0, 2, 3};
  auto bad = p.process_chunk_selected(one_frame(xyz), wrong, sys, Device::Cpu);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bundle selected chunk does not match expected IO selection");
  // The second box row is twice the first, so the determinant is 0 and no inverse exists.
  auto singular = p.process_chunk(
      one_frame(xyz, core::FrameBox::triclinic({1, 0, 0, 2, 0, 0, 0, 0, 1})), sys, Device::Cpu);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(), "box matrix not invertible");
  auto out = std::get<out::Bundle>(*p.finalize());
  EXPECT_EQ(out.frames, 2u);
  EXPECT_EQ(out.time.size(), 2u);  // the failed frame appended nothing
  // Each frame stores 2 axes x 3 components = 6 values, so this compares the whole-frame read with
  // the selected one.
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(out.top[k], out.top[6 + k]);
}

TEST(NematicOrder, ChunkTimesAndPbc) {
  const auto sys = named_system({{"A", 1}, {"B", 1}});
  NematicOrderPlan p;
  p.tail_indices = {0};
  p.head_indices = {1};
  p.pbc = true;
  // The axis is given with length 2 and must be stored as a unit vector.
  nematic_order_plan_configure(p, std::array<double, 3>{0, 0, 2});
  ASSERT_TRUE(p.reference_axis.has_value());
  EXPECT_EQ((*p.reference_axis)[2], 1.0);
  ASSERT_TRUE(p.init(sys, Device::Cpu));
  const std::vector<core::Float4> xyz{{0.5f, 0, 0.5f, 1}, {9.5f, 0, 1.5f, 1}};
  // The first chunk has a box and the second has none, so the same coordinates are read once
  // through the boundary and once as they stand.
  ASSERT_TRUE(
      p.process_chunk(one_frame(xyz, core::FrameBox::orthorhombic(10, 10, 10)), sys, Device::Cpu));
  ASSERT_TRUE(p.process_chunk(one_frame(xyz), sys, Device::Cpu));
  auto bad = p.process_chunk(one_frame(xyz, core::FrameBox::triclinic({1, 0, 0, 2, 0, 0, 0, 0, 1})),
                             sys, Device::Cpu);
  ASSERT_FALSE(bad);
  const auto ts = std::get<out::TimeSeries>(*p.finalize());
  ASSERT_EQ(ts.rows, 2u);
  // Neither chunk carries times; the frame number is used and must continue from one chunk to the
  // next.
  EXPECT_EQ(ts.time, (std::vector<float>{0, 1}));
  // Imaged, tail to head is (-1, 0, 1); unimaged (9, 0, 1). The director
  // takes the sign that makes it point along the reference axis.
  EXPECT_NEAR(ts.data[1], -std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(ts.data[3], std::sqrt(0.5), 1e-6);
  // Rows are 12 values wide, so this is the second frame: (9, 0, 1) has length sqrt(81 + 1).
  EXPECT_NEAR(ts.data[12 + 1], 9.0 / std::sqrt(82.0), 1e-6);
  EXPECT_NEAR(ts.data[12 + 3], 1.0 / std::sqrt(82.0), 1e-6);
  // cos^2 is 0.5, giving (3 * 0.5 - 1) / 2 = 0.25.
  EXPECT_NEAR(ts.data[10], 0.25, 1e-6);  // P2 of 45 degrees
  // A single molecule is perfectly aligned with its own director, so the order is 1 whatever its
  // tilt.
  EXPECT_EQ(ts.data[0], 1.0f);
}
}  // namespace helix_test
