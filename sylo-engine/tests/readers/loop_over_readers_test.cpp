// One plan over every reader kind of the same GROMACS run: per-frame values
// agree at equal times within each format's precision.
#include <gtest/gtest.h>

#include "../test_systems.hpp"
#include "sylo/testing/support.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "sylo/engine/executor.hpp"
#include "sylo/io/dcd.hpp"
#include "sylo/io/g96_traj.hpp"
#include "sylo/io/h5md.hpp"
#include "sylo/io/tng.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/pdb_traj.hpp"
#include "sylo/io/trr.hpp"
#include "sylo/io/xtc.hpp"

namespace loop_over_readers_test {

using namespace sylo;
using namespace sylo::engine;

namespace {

using sylo::engine::testing::system_of;

// Mean x of all atoms per frame, keyed by the frame's time.
struct MeanXPlan : PlanDefaults {
  std::vector<float> values, times;
  // Runs before any chunk and empties both lists, so a plan that is used again does not carry over
  // frames.
  core::TrajResult<void> init(const core::System&, Device) {
    values.clear();
    times.clear();
    return {};
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& c, const core::System&, Device) {
    for (std::size_t f = 0; f < c.n_frames; ++f) {
      // Summed in double so that adding many float coordinates does not lose digits the small
      // tolerances below depend on.
      double sum = 0;
      for (const auto& r : c.frame_coords(f)) sum += r.x;
      values.push_back(static_cast<float>(sum / static_cast<double>(c.n_atoms)));
      // Frames without times get -1, so they all share one value. Such a source has to be compared
      // by frame order, since keys made from these times would collide.
      times.push_back(c.time_ps ? (*c.time_ps)[f] : -1.0f);
    }
    return {};
  }
  core::TrajResult<PlanOutput> finalize() {
    out::TimeSeries ts;
    ts.time = std::move(times);
    ts.data = std::move(values);
    // Read from ts.data, because values has just been moved from.
    ts.rows = ts.data.size();
    ts.cols = 1;
    return PlanOutput{std::move(ts)};
  }
};

// Sizes the system from the source itself, so it works for each reader. On failure it records the
// error and returns an empty series, which the callers' checks on the frame count then catch.
out::TimeSeries run_series(core::FrameSource& src, std::uint64_t chunk) {
  Executor exec = engine_executor_with_chunk_frames(Executor(system_of(src.n_atoms())), chunk);
  MeanXPlan plan;
  auto out = engine_plan_loop(exec, plan, src);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  return std::get<out::TimeSeries>(std::move(*out));
}

std::map<int, float> run_over(core::FrameSource& src, std::uint64_t chunk) {
  auto ts = run_series(src, chunk);
  std::map<int, float> by_time;
  // Times are rounded to thousandths of a ps to make whole-number keys, so 20.000001 and 20.0 both
  // become 20000 and formats with different time rounding still meet. Two frames with the same key
  // would leave one entry, which the size checks reveal.
  for (std::size_t i = 0; i < ts.data.size(); ++i)
    by_time[static_cast<int>(std::lround(ts.time[i] * 1000))] = ts.data[i];
  return by_time;
}

template <class R>
std::unique_ptr<core::FrameSource> own(core::TrajResult<R>&& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // Some open functions return a smart pointer and others the reader itself. A type with get() is
  // moved on as a pointer; otherwise the reader is moved to the heap. Either way the caller owns
  // the result.
  if constexpr (requires { r->get(); })
    return std::move(*r);
  else
    return std::make_unique<R>(std::move(*r));
}

}  // namespace

TEST(LoopOverReaders, SameValuesAtSameTimes) {
  const auto dir = sylo::testing::fixtures_dir() / "engine";
  if (!std::filesystem::exists(dir / "md.xtc")) GTEST_SKIP() << "shared fixtures not found";
  auto xtc = own(io::io_xtc_open((dir / "md.xtc").string()));
  auto trr = own(io::io_trr_open((dir / "md.trr").string()));
  auto gro = own(io::io_gro_open((dir / "md_traj.gro").string()));
  auto g96 = own(io::io_g96_open((dir / "md.g96").string()));
  auto pdb = own(io::io_pdb_traj_open((dir / "md_traj.pdb").string()));
  // The XTC file has the most frames, 21, so it serves as the reference in which the times of the
  // other files are looked up.
  const auto ref = run_over(*xtc, 7);
  ASSERT_EQ(ref.size(), 21u);
  struct Case {
    const char* name;
    core::FrameSource* src;
    float tol;  // Å: XTC quantum 0.01, GRO/PDB print 0.01/0.001 nm or Å
    std::size_t frames;
  } cases[] = {
      {"trr", trr.get(), 0.01f, 11}, {"g96", g96.get(), 0.01f, 11}, {"gro", gro.get(), 0.02f, 6}};
  for (const auto& c : cases) {
    // Reads 3 frames at a time against 7 for the reference, so agreement also shows that chunk
    // size does not change the values.
    auto got = run_over(*c.src, 3);
    EXPECT_EQ(got.size(), c.frames) << c.name;
    for (const auto& [t, v] : got) {
      auto it = ref.find(t);
      ASSERT_NE(it, ref.end()) << c.name << " time " << t;
      EXPECT_NEAR(v, it->second, c.tol) << c.name << " time " << t;
    }
  }
  // PDB frames carry no times: compare in order with the GRO frames (same steps).
  auto pdb_vals = run_series(*pdb, 2);
  // The first GRO reader has already been read to its end by run_over, so the file is opened
  // again.
  auto gro2 = own(io::io_gro_open((dir / "md_traj.gro").string()));
  auto gro_vals = run_series(*gro2, 2);
  ASSERT_EQ(pdb_vals.data.size(), gro_vals.data.size());
  for (std::size_t i = 0; i < pdb_vals.data.size(); ++i)
    EXPECT_NEAR(pdb_vals.data[i], gro_vals.data[i], 0.02f) << "pdb frame " << i;
}

// Frames written by our DCD and H5MD writers, and the GROMACS TNG file of the
// same run, give the values of the TRR they came from.
TEST(LoopOverReaders, OurWritersAndTngAgreeWithTrr) {
  const auto dir = sylo::testing::fixtures_dir() / "engine";
  if (!std::filesystem::exists(dir / "md.trr")) GTEST_SKIP() << "shared fixtures not found";
  sylo::testing::TempDir tmp("sylo_loop");
  auto trr = own(io::io_trr_open((dir / "md.trr").string()));
  const std::size_t n = trr->n_atoms();
  auto dcd_w = io::io_dcd_create_writer(tmp.file("md.dcd"), n, 0);
  auto h5_w = io::io_h5md_create_writer(tmp.file("md.h5md"), n);
  ASSERT_TRUE(dcd_w && h5_w);
  auto builder = core::FrameChunkBuilder::with_capacity(n, 4);
  std::size_t step = 0;
  for (;;) {
    auto k = trr->read_chunk(4, builder);
    // A failed read and the end of the file are different things: failure stops the test here,
    // while a successful read of 0 frames ends the loop.
    ASSERT_TRUE(k);
    if (*k == 0) break;
    auto chunk = builder.finish();
    ASSERT_TRUE(chunk);
    // The step counter is declared outside the read loop and goes on across chunks, so the steps
    // written are 0, 20, 40 and so on without restarting.
    for (std::size_t f = 0; f < chunk->n_frames; ++f, ++step) {
      // The DCD writer takes a flat list of floats and the H5MD writer takes triples, so each
      // frame is copied into both shapes.
      std::vector<float> flat;
      std::vector<core::Float3> xyz;
      for (const auto& r : chunk->frame_coords(f)) {
        flat.insert(flat.end(), {r.x, r.y, r.z});
        xyz.push_back({r.x, r.y, r.z});
      }
      ASSERT_TRUE(io::io_dcd_write_frame(**dcd_w, flat, n, chunk->frame_box(f)));
      ASSERT_TRUE(io::io_h5md_write_frame(**h5_w, xyz, chunk->frame_box(f), step * 20,
                                          (*chunk->time_ps)[f], std::nullopt, std::nullopt));
    }
    // Hands the chunk's buffers back to the builder for the next read. The chunk must not be used
    // after this.
    builder.recycle(std::move(*chunk));
  }
  // Flushing first lets a write error fail the test. Resetting then destroys the writers, so that
  // the files are closed before they are opened for reading below.
  ASSERT_TRUE(io::io_dcd_flush(**dcd_w));
  ASSERT_TRUE(io::io_h5md_flush(**h5_w));
  dcd_w->reset();
  h5_w->reset();

  auto trr2 = own(io::io_trr_open((dir / "md.trr").string()));
  const auto ref = run_series(*trr2, 5);
  ASSERT_EQ(ref.data.size(), 11u);
  auto dcd = own(io::io_dcd_open(tmp.file("md.dcd"), 1.0f));
  auto h5 = own(io::io_h5md_open(tmp.file("md.h5md")));
  for (auto* src : {dcd.get(), h5.get()}) {
    // Compared by position and not by time, which works because each frame was written once and in
    // order.
    auto got = run_series(*src, 3);
    ASSERT_EQ(got.data.size(), ref.data.size());
    for (std::size_t i = 0; i < got.data.size(); ++i)
      EXPECT_NEAR(got.data[i], ref.data[i], 1e-4f) << i;
  }
  // TNG support may be absent, in which case this part is passed over and the rest of the test
  // still counts.
  if (io::io_tng_available()) {
    auto tng = own(io::io_tng_open((dir / "tngrun_full.tng").string()));
    auto got = run_series(*tng, 4);
    ASSERT_EQ(got.data.size(), ref.data.size());
    for (std::size_t i = 0; i < got.data.size(); ++i)
      EXPECT_NEAR(got.data[i], ref.data[i], 1e-3f) << i;
  }
}
}  // namespace loop_over_readers_test
