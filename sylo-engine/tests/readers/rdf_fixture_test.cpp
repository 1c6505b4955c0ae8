// Water O-O g(r) over a real GROMACS trajectory (348 SPC/E waters, 21 XTC
// frames, 22 Å cube), against numbers a peer library and a NumPy brute-force
// count gave for the same file.
#include <gtest/gtest.h>

#include "sylo/testing/support.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "sylo/engine/executor.hpp"
#include "sylo/engine/plans/analysis/rdf.hpp"
#include "sylo/engine/sources.hpp"
#include "sylo/io/xtc.hpp"

namespace rdf_fixture_test {

using namespace sylo;
using namespace sylo::engine;

namespace {

using sylo::testing::fixtures_dir;

// OW, HW1, HW2 per water, as in engine/box.gro.
core::System water_system(std::size_t n) {
  // Name, residue name, chain and element are left at zero because the oxygens are picked by
  // index, not by name.
  core::System s;
  s.atoms.name.assign(n, 0);
  s.atoms.resname.assign(n, 0);
  s.atoms.chain.assign(n, 0);
  s.atoms.element.assign(n, 0);
  s.atoms.resid.resize(n);
  s.atoms.mass.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Three atoms share a residue number, counted from 1: atoms 0 to 2 get 1, atoms 3 to 5 get 2.
    s.atoms.resid[i] = static_cast<std::int32_t>(i / 3 + 1);
    s.atoms.mass[i] = i % 3 == 0 ? 15.9994f : 1.008f;
  }
  return s;
}

// One value per bin of 0.1 Å up to 10 Å. The highest, 2.25579, is in bin 27, which covers 2.7 to
// 2.8 Å.
const double kPeerG[100] = {
    0,         0,          0,         0,        0,          0,          0,         0,
    0,         0,          0,         0,        0,          0,          0,         0,
    0,         0.00230813, 0.0041308, 0,        0.00672852, 0.00152932, 0.0223428, 0.0358435,
    0.0989328, 0.565355,   1.65606,   2.25579,  2.03848,    1.71822,    1.41816,   1.25332,
    1.17939,   1.29021,    1.09593,   1.03337,  0.995043,   0.987934,   0.966855,  0.985135,
    0.995712,  0.93599,    0.980536,  0.984174, 0.946867,   0.958982,   0.973114,  1.04695,
    0.989497,  0.999554,   0.976718,  0.978877, 0.973238,   0.972768,   1.00357,   0.981967,
    1.01042,   0.982208,   0.982799,  0.974407, 0.979357,   0.987585,   1.01633,   0.999475,
    1.03093,   1.0399,     1.01845,   1.02963,  1.03459,    1.03841,    1.02452,   1.01584,
    1.00389,   1.01864,    1.02842,   1.00867,  1.0279,     1.00214,    1.00029,   0.978303,
    0.981098,  0.986869,   0.969531,  0.997457, 0.9931,     0.976582,   0.997129,  0.990906,
    0.977306,  1.02329,    1.01764,   1.01772,  1.00385,    0.999643,   0.99095,   0.978291,
    1.00679,   1.01228,    1.01128,   1.00777};
// Ordered OW-OW pairs per bin, first three frames: float32 minimum image,
// self pairs left out, brute force in NumPy.
const std::uint64_t kBrute3[100] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    2,    4,    0,    8,    2,    28,   26,   26,   146,  514,  698,  658,  550,
    480,  382,  446,  884,  550,  542,  540,  554,  542,  630,  696,  722,  752,  778,  816,
    958,  914,  1026, 964,  1078, 1096, 1062, 1014, 1104, 1186, 1206, 1288, 1312, 1404, 1446,
    1476, 1600, 1712, 1608, 1726, 1860, 1850, 1830, 2036, 2146, 2206, 2232, 2388, 2454, 2380,
    2526, 2566, 2398, 2522, 2484, 2578, 2736, 2926, 2984, 2894, 2880, 3014, 2978, 3104, 3524,
    3358, 3554, 3728, 3832, 3844, 3786, 4014, 4078, 4260, 4132};

core::TrajResult<PlanOutput> run_ow(std::size_t max_frames, bool volume) {
  const auto path = fixtures_dir() / "engine" / "md.xtc";
  auto reader = io::io_xtc_open(path.string());
  // Passes the open error on in the result, so the test prints the reader's own message.
  if (!reader) return core::traj_fail(reader.error());
  std::vector<std::uint32_t> ow;
  for (std::uint32_t i = 0; i < (*reader)->n_atoms(); i += 3) ow.push_back(i);
  auto sel = core::selection_from_indices("name OW", ow);
  // The same oxygens stand on both sides, so each pair is counted once from either end. That is
  // why the brute-force table holds ordered pairs.
  auto plan = rdf_plan_new(sel, sel, 100, 10.0f, true);
  plan->volume = volume;
  Executor exec(water_system((*reader)->n_atoms()));
  exec.chunk_frames = 4;
  // Ends the run after max_frames even though a chunk may hold 4, so a limit of 3 cuts the first
  // chunk short. It is built on the reader, which has to stay alive until the loop returns.
  BoundedFrameSource bounded(**reader, max_frames);
  return engine_plan_loop(exec, *plan, bounded);
}

}  // namespace

TEST(RdfFixture, WaterOxygensMatchPeer) {
  if (!std::filesystem::exists(fixtures_dir() / "engine" / "md.xtc"))
    GTEST_SKIP() << "fixtures folder absent";
  // SIZE_MAX means no limit in practice. Volume normalisation is on, so g(r) uses the density of
  // the box and not a fixed one.
  auto out = run_ow(SIZE_MAX, true);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& rdf = std::get<out::Rdf>(*out);
  ASSERT_EQ(rdf.g_r.size(), 100u);
  std::size_t ours_peak = 0, peer_peak = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    // Near-empty bins are left out, because a handful of pairs there can shift the value by far
    // more than 1 percent. Bin 17 with 0.0023 is skipped; bin 24 with 0.0989 is the first one
    // checked, to within about 0.001.
    if (kPeerG[i] > 0.05) {
      EXPECT_NEAR(rdf.g_r[i], kPeerG[i], 0.01 * kPeerG[i]) << "bin " << i;
    }
    // The strict comparison keeps the first of equal bins, for both curves alike.
    if (rdf.g_r[i] > rdf.g_r[ours_peak]) ours_peak = i;
    if (kPeerG[i] > kPeerG[peer_peak]) peer_peak = i;
  }
  EXPECT_EQ(ours_peak, peer_peak);
}

TEST(RdfFixture, FirstFramesCountEqualBruteForce) {
  if (!std::filesystem::exists(fixtures_dir() / "engine" / "md.xtc"))
    GTEST_SKIP() << "fixtures folder absent";
  // Normalisation is off because only the counts are compared. They are whole numbers, so they
  // must match exactly.
  auto out = run_ow(3, false);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& counts = std::get<out::Rdf>(*out).counts;
  EXPECT_EQ(counts, std::vector<std::uint64_t>(std::begin(kBrute3), std::end(kBrute3)));
}
}  // namespace rdf_fixture_test
