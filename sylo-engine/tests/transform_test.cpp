/*
 * Checks the plans that rotate, scale, shift or centre coordinates, on three atoms over three
 * short frames. Most tests configure a plan, pass it to `run` with a System and frames, and unpack
 * the result with `series` for flat coordinates or `text` for the error message. Expected values
 * come from the same input laid out by `flat`, so results compare index by index. The trajectory
 * test instead calls init, process_chunk and finalize itself, in that order, on a chunk it fills
 * by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plan_test_support.hpp"
#include "sylo/engine/plans/geometry/transform.hpp"

namespace transform_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;
using plantest::sel;

namespace {

// Turns success into "ok", so one EXPECT_EQ on a string covers both a missing error and a wrong
// message.
std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

// A failed run is recorded without stopping the test, and the caller goes on with an empty vector.
// Check the size before indexing where the run may fail.
std::vector<float> series(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << text(r);
  return r ? std::get<out::Series>(*r).values : std::vector<float>{};
}

// The first point is the unit x vector that the quarter-turn checks rely on; the others bring in
// negative, fractional and small values, so that rounding shows. The fourth component never
// reaches the expected values.
const std::vector<Float4> kPts = {{1, 0, 0, 1}, {0.1f, -2.5f, 3.25f, 1}, {-7, 1e-3f, 2, 1}};

// The middle frame differs from the outer two, so a plan that repeats or swaps frames is noticed:
// (1, 0, 0) becomes (2, -2, 0) there. All three share one box.
std::vector<Frame> frames(core::FrameBox box = core::FrameBox::orthorhombic(10, 20, 30)) {
  std::vector<Float4> second;
  for (const auto& p : kPts) second.push_back({p.x + 1, p.y - 2, p.z * 2, 1});
  return {Frame{kPts, box}, Frame{second, box}, Frame{kPts, box}};
}

// Order is frame, atom, axis. With three atoms, axis c of atom a in frame f stands at 9 * f + 3 *
// a + c.
std::vector<float> flat(const std::vector<Frame>& fs) {
  std::vector<float> v;
  for (const auto& f : fs)
    for (const auto& p : f.coords) v.insert(v.end(), {p.x, p.y, p.z});
  return v;
}

core::System system3() { return pairtest::water_like_system(3, 3); }

}  // namespace

TEST(CoordTransforms, WorkedCasesInSinglePrecision) {
  const auto sys = system3();
  const auto in = flat(frames());
  const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Matrices are row-major and act on column vectors: the first row gives x' = -y, the second y' =
  // x. Read by columns, this would be the opposite turn.
  const std::array<double, 9> quarter_z{0, -1, 0, 1, 0, 0, 0, 0, 1};
  const std::array<double, 9> doubling{2, 0, 0, 0, 2, 0, 0, 0, 2};
  const std::array<double, 3> shift{0.1, -3, 1e3};

  // Identity maps return the input exactly.
  for (auto out : {series([&] {
                     auto p = transform_plan_configure(identity, {0, 0, 0});
                     return run(p, sys, frames());
                   }()),
                   series([&] {
                     auto p = rotate_plan_configure(identity);
                     return run(p, sys, frames());
                   }()),
                   series([&] {
                     auto p = translate_plan_configure({0, 0, 0});
                     return run(p, sys, frames());
                   }()),
                   series([&] {
                     auto p = scale_plan_configure(1.0);
                     return run(p, sys, frames());
                   }())})
    EXPECT_EQ(out, in);

  // A quarter turn about z sends (1, 0, 0) to (0, 1, 0); rotate equals transform with t = 0.
  auto rot = rotate_plan_configure(quarter_z);
  // This run and the next pass different last arguments to `run`, 1 and 3; the output must not
  // depend on them.
  const auto turned = series(run(rot, sys, frames(), 1));
  auto tr0 = transform_plan_configure(quarter_z, {0, 0, 0});
  EXPECT_EQ(series(run(tr0, sys, frames(), 3)), turned);
  EXPECT_FLOAT_EQ(turned[0], 0.0f);
  EXPECT_FLOAT_EQ(turned[1], 1.0f);
  EXPECT_FLOAT_EQ(turned[2], 0.0f);

  // Any linear map is taken as is: doubling equals scale 2.
  auto dbl = transform_plan_configure(doubling, {0, 0, 0});
  auto sc = scale_plan_configure(2.0);
  EXPECT_EQ(series(run(dbl, sys, frames())), series(run(sc, sys, frames())));

  // Exact single-precision order of operations, translation last.
  const std::array<double, 9> m{0.3, -1.7, 2.9, 1e-3, 0.5, -0.25, 4, 5, 6};
  auto gen = transform_plan_configure(m, shift);
  const auto got = series(run(gen, sys, frames(), 2));
  ASSERT_EQ(got.size(), in.size());
  for (std::size_t k = 0; k < in.size() / 3; ++k) {
    const float x = in[3 * k], y = in[3 * k + 1], z = in[3 * k + 2];
    for (int r = 0; r < 3; ++r) {
      // The comparison below is exact, so each step is stored in a volatile float: the compiler
      // can then neither fuse a product with a sum nor carry extra precision. For the first atom,
      // row 0 gives 0.3 * 1 - 1.7 * 0 + 2.9 * 0, then + 0.1, about 0.4.
      volatile float a = static_cast<float>(m[3 * r]) * x;
      volatile float b = static_cast<float>(m[3 * r + 1]) * y;
      volatile float ab = a + b;
      volatile float c = static_cast<float>(m[3 * r + 2]) * z;
      volatile float abc = ab + c;
      const float want = abc + static_cast<float>(shift[r]);
      EXPECT_EQ(got[3 * k + r], want) << k << " " << r;
    }
  }
  auto tl = translate_plan_configure(shift);
  const auto moved = series(run(tl, sys, frames()));
  for (std::size_t k = 0; k < in.size(); ++k)
    EXPECT_EQ(moved[k], in[k] + static_cast<float>(shift[k % 3]));
}

TEST(CoordTransforms, TransformsSkipBoxesAndTimesAndEmptyRunsAreEmpty) {
  // Scaling by zero gives 27 zeros, 3 frames of 3 atoms with 3 axes. Negative inputs may give
  // -0.0, which still compares equal to 0.0f.
  ScalePlan p = scale_plan_configure(0.0);
  EXPECT_FALSE(p.needs_box());
  EXPECT_FALSE(p.needs_time());
  const auto sys = system3();
  const auto zeros = series(run(p, sys, frames(core::FrameBox{})));
  EXPECT_EQ(zeros, std::vector<float>(27, 0.0f));
  EXPECT_TRUE(series(run(p, sys, {})).empty());
  // A known frame count reserves the run's output once.
  p.set_frame_hint(5);
  // The hint has to be set before init, where the capacity is checked: 5 frames * 3 atoms * 3 axes
  // = 45 floats.
  ASSERT_TRUE(p.init(sys, Device::Cpu));
  EXPECT_GE(p.values.capacity(), 45u);
}

TEST(TransformTrajectory, KeepsBoxesAndTimesUnchanged) {
  auto p = transform_trajectory_plan_configure({0, -1, 0, 1, 0, 0, 0, 0, 1}, {1, 2, 3});
  const auto sys = system3();
  core::FrameChunk chunk;
  chunk.n_atoms = 3;
  chunk.n_frames = 2;
  // Both frames hold the same coordinates; only the box's last edge and the time tell them apart,
  // so those two are what would expose a mix-up.
  for (int f = 0; f < 2; ++f) chunk.coords.insert(chunk.coords.end(), kPts.begin(), kPts.end());
  chunk.boxes = {core::FrameBox::orthorhombic(5, 6, 7), core::FrameBox::orthorhombic(5, 6, 8)};
  chunk.time_ps = std::vector<float>{0.5f, 1.5f};
  ASSERT_TRUE(p.init(sys, Device::Cpu));
  ASSERT_TRUE(p.process_chunk(chunk, sys, Device::Cpu));
  auto r = p.finalize();
  ASSERT_TRUE(r);
  const auto& t = std::get<out::Trajectory>(*r);
  EXPECT_EQ(t.n_frames, 2u);
  EXPECT_EQ(t.n_atoms, 3u);
  ASSERT_EQ(t.coords.size(), 18u);
  EXPECT_FLOAT_EQ(t.coords[0], 1.0f);  // (1, 0, 0) -> (0, 1, 0) + (1, 2, 3)
  EXPECT_FLOAT_EQ(t.coords[1], 3.0f);
  EXPECT_FLOAT_EQ(t.coords[2], 3.0f);
  ASSERT_EQ(t.box.size(), 2u);
  EXPECT_EQ(t.box[1].as_orthorhombic()->lz, 8.0f);
  EXPECT_EQ(t.time_ps, (std::vector<float>{0.5f, 1.5f}));

  // Without frames: no coordinates, the System's atom count.
  ASSERT_TRUE(p.init(sys, Device::Cpu));
  auto e = p.finalize();
  const auto& te = std::get<out::Trajectory>(*e);
  EXPECT_EQ(te.n_frames, 0u);
  EXPECT_EQ(te.n_atoms, 3u);
  EXPECT_TRUE(te.coords.empty() && te.time_ps.empty());
}

// Case is ignored but spaces are not trimmed, so " box" is refused. A point is required for point
// mode alone; given with another mode it causes no error.
TEST(CenterMode, ParsesCaseInsensitively) {
  struct Case {
    std::string_view mode;
    bool with_point;
    std::optional<CenterMode> want;
    std::string error;
  };
  const std::string bad = "mode must be one of: 'box', 'origin', 'point'";
  const Case cases[] = {
      {"box", false, CenterMode::Box, ""},
      {"BOX", true, CenterMode::Box, ""},
      {"Origin", true, CenterMode::Origin, ""},
      {"POINT", true, CenterMode::Point, ""},
      {"point", false, std::nullopt, "point required for mode=point"},
      {" box", false, std::nullopt, bad},
      {"center", false, std::nullopt, bad},
      {"", false, std::nullopt, bad},
  };
  for (const auto& c : cases) {
    std::optional<core::Vec3d> pt;
    if (c.with_point) pt = core::Vec3d{1, 2, 3};
    auto r = parse_center_mode(c.mode, pt);
    if (c.want) {
      ASSERT_TRUE(r) << c.mode;
      EXPECT_EQ(r->mode, *c.want) << c.mode;
      if (*c.want == CenterMode::Point) {
        EXPECT_EQ(r->point, (core::Vec3d{1, 2, 3}));
      }
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error(), c.error) << c.mode;
    }
  }
}

// Recomputes the selection's centre from the output of each run and expects it on the target in
// every frame, whatever the frame's original centre was.
TEST(Centring, TargetsAndWeights) {
  auto sys = system3();  // masses 16, 1, 1
  const auto fs = frames();
  const auto in = flat(fs);
  struct Case {
    CenterTarget target;
    std::vector<std::uint32_t> atoms;
    bool mass;
    core::Vec3d want;  // where the selection's centre lands
  };
  // The box case also carries a point, {9, 9, 9}, which must be ignored: the centre lands at half
  // the 10 x 20 x 30 box, (5, 10, 15).
  const Case cases[] = {
      {{CenterMode::Origin, {}}, {0, 1}, false, {0, 0, 0}},
      {{CenterMode::Point, {1.5, -2, 7}}, {0, 1, 2}, true, {1.5, -2, 7}},
      {{CenterMode::Box, {9, 9, 9}}, {2}, false, {5, 10, 15}},
  };
  for (const auto& c : cases) {
    CenterTrajectoryPlan plan(sel(c.atoms), c.target, c.mass);
    const auto got = series(run(plan, sys, fs, 2));
    ASSERT_EQ(got.size(), in.size());
    for (std::size_t f = 0; f < fs.size(); ++f) {
      double w = 0, sx = 0, sy = 0, sz = 0;
      for (const auto a : c.atoms) {
        // In the weighted case the atoms count 16, 1 and 1 out of 18, so a plan that ignored
        // masses would miss the target.
        const double m = c.mass ? sys.atoms.mass[a] : 1.0;
        const float* p = &got[9 * f + 3 * a];
        sx += m * p[0];
        sy += m * p[1];
        sz += m * p[2];
        w += m;
      }
      EXPECT_NEAR(sx / w, c.want[0], 1e-5);
      EXPECT_NEAR(sy / w, c.want[1], 1e-5);
      EXPECT_NEAR(sz / w, c.want[2], 1e-5);
      // A rigid shift of the whole frame, never a wrap.
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[9 * f + 6 + k] - got[9 * f + k], in[9 * f + 6 + k] - in[9 * f + k], 1e-5);
    }
  }

  // An empty selection: the centre is the origin, so every atom moves by the
  // target itself. Weighted atoms that weigh nothing have no centre.
  sys.atoms.mass.assign(3, 0.0f);
  CenterTrajectoryPlan empty(sel({}), {CenterMode::Point, {1, 2, 3}}, true);
  const auto got = series(run(empty, sys, fs));
  // The target (1, 2, 3) is 1 + k % 3 along the axes. The sum is taken in double and narrowed
  // once, as the exact comparison requires; adding in float could round differently.
  for (std::size_t k = 0; k < in.size(); ++k)
    EXPECT_EQ(got[k],
              static_cast<float>(static_cast<double>(in[k]) + 1.0 + static_cast<double>(k % 3)));
  CenterTrajectoryPlan massless(sel({0, 1}), {CenterMode::Point, {1, 2, 3}}, true);
  EXPECT_EQ(text(run(massless, sys, fs)),
            "invalid: center_trajectory: selection 'test' weighs 0; pass mass_weighted=False");
}

// The trajectory plan must give the same coordinates as the flat one and also keep the boxes. The
// same two plans are then run again on frames they must refuse.
TEST(Centring, OutputPlanKeepsFramesAndRefusesWhatItCannotCentre) {
  const auto sys = system3();
  CenterTrajectoryOutputPlan out_plan(sel({0, 1, 2}), {CenterMode::Box, {}}, false);
  CenterTrajectoryPlan flat_plan(sel({0, 1, 2}), {CenterMode::Box, {}}, false);
  auto r = run(out_plan, sys, frames(), 2);
  ASSERT_TRUE(r) << text(r);
  const auto& t = std::get<out::Trajectory>(*r);
  EXPECT_EQ(t.n_frames, 3u);
  EXPECT_EQ(t.coords, series(run(flat_plan, sys, frames(), 1)));
  EXPECT_EQ(t.box.size(), 3u);
  EXPECT_TRUE(t.time_ps.empty());

  const std::string ortho = "mismatch: orthorhombic box required for PBC";
  // The second cell vector is (2, 10, 0), so the cell is truly tilted and has no orthorhombic
  // form.
  core::FrameBox tric = core::FrameBox::triclinic({10, 0, 0, 2, 10, 0, 0, 0, 10});
  auto fs = frames();
  // Only the middle frame loses its box, so a check of the first frame alone would let this run
  // through.
  fs[1].box = core::FrameBox{};
  EXPECT_EQ(text(run(out_plan, sys, fs, 1)), ortho);
  EXPECT_EQ(text(run(flat_plan, sys, frames(tric))), ortho);
  // Frames without atoms still need their box.
  core::System empty;
  // With no atoms there is nothing to shift, so a box check made only while moving atoms would be
  // skipped.
  CenterTrajectoryPlan none(sel({}), {CenterMode::Box, {}}, false);
  EXPECT_EQ(text(run(none, empty, {Frame{{}, core::FrameBox{}}})), ortho);
  // Origin and point modes need no box.
  CenterTrajectoryPlan origin(sel({0}), {CenterMode::Origin, {}}, false);
  EXPECT_EQ(series(run(origin, sys, frames(core::FrameBox{}))).size(), 27u);

  // Index 3 is one past the last atom, and it follows a valid index, so checking only the first
  // entry would not do. Origin mode keeps the box out of the error.
  CenterTrajectoryOutputPlan far(sel({0, 3}), {CenterMode::Origin, {}}, false);
  EXPECT_EQ(text(run(far, sys, frames())),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");
}
}  // namespace transform_test
