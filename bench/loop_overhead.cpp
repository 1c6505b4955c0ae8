// Streaming-loop overhead: frames/s of raw XTC reading against the same
// reading through the plan loop with a plan that touches every coordinate.
//   cmake -DSYLO_BUILD_BENCH=ON ... && build/bench/loop_overhead bench/data/adk_bench.xtc [repeats] [chunk]
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "sylo/engine/executor.hpp"
#include "sylo/io/xtc.hpp"

using namespace sylo;

namespace {

// Folds the bits of every coordinate (an integer reduction vectorises
// under strict floating-point rules).
struct TouchPlan : engine::PlanDefaults {
  std::uint32_t sum = 0;
  std::size_t frames = 0;
  // Clears both totals, so a plan that is run again does not carry over the earlier run's frames.
  core::TrajResult<void> init(const core::System&, engine::Device) {
    sum = 0;
    frames = 0;
    return {};
  }
  // The raw pass switches box and time off in its builder; declining both here keeps the two sides
  // comparable.
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& c, const core::System&,
                                       engine::Device) {
    const auto* words = reinterpret_cast<const std::uint32_t*>(c.coords.data());
    std::uint32_t acc = 0;
    // Counts four 32-bit words per coordinate element, so the element must be 16 bytes wide: 10
    // atoms in 2 frames give 20 elements and 80 words. XOR does not depend on order, so the chunk
    // size leaves the result unchanged.
    for (std::size_t i = 0, n = c.coords.size() * 4; i < n; ++i) acc ^= words[i];
    sum ^= acc;
    frames += c.n_frames;
    return {};
  }
  // Returning the fold gives it a visible use. The float keeps 24 significant bits, so 16777217
  // comes out as 16777216; it is no exact checksum.
  core::TrajResult<engine::PlanOutput> finalize() {
    return engine::PlanOutput{engine::out::Series{{static_cast<float>(sum)}}};
  }
};

// Filler values for n atoms. The plan ignores the system it is handed, but each array filled here
// must have the reader's atom count as its length.
core::System system_of(std::size_t n) {
  core::System s;
  s.atoms.name.assign(n, 0);
  s.atoms.resname.assign(n, 0);
  s.atoms.chain.assign(n, 0);
  s.atoms.element.assign(n, 0);
  s.atoms.resid.assign(n, 1);
  s.atoms.mass.assign(n, 1.0f);
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.xtc [repeats]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  double best_raw = 1e30, best_loop = 1e30;
  std::size_t frames = 0;
  for (int r = 0; r < repeats; ++r) {
    auto reader = io::io_xtc_open(argv[1]);
    if (!reader) {
      std::fprintf(stderr, "%s\n", reader.error().to_string().c_str());
      return 1;
    }
    const std::size_t n = (*reader)->n_atoms();
    // Both passes use this one chunk size, so the ratio does not mix in a difference in chunking.
    const std::size_t chunk =
        argc > 3 ? std::atoi(argv[3]) : engine::engine_chunk_frames_for_atoms(n);
    auto b = core::FrameChunkBuilder::with_capacity(n, chunk);
    b.include_box = b.include_time = false;
    // Opening the file and creating the builder stay outside the raw time.
    auto t0 = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (;;) {
      auto k = (*reader)->read_chunk(chunk, b);
      if (!k || *k == 0) break;
      total += *k;
    }
    best_raw = std::min(best_raw, seconds_since(t0));
    frames = total;

    // The first reader has been read to its end, so the loop needs a new one.
    auto reader2 = io::io_xtc_open(argv[1]);
    engine::Executor exec =
        engine::engine_executor_with_chunk_frames(engine::Executor(system_of(n)), chunk);
    TouchPlan plan;
    // Restarted after the second open and the executor's setup, which leaves only the loop itself
    // in the measured time.
    t0 = std::chrono::steady_clock::now();
    auto out = engine::engine_plan_loop(exec, plan, **reader2);
    best_loop = std::min(best_loop, seconds_since(t0));
    // The rates below share one frame count, so the loop must have seen as many frames as the raw
    // pass.
    if (!out || plan.frames != total) {
      std::fprintf(stderr, "loop failed or saw %zu of %zu frames\n", plan.frames, total);
      return 1;
    }
  }
  // With 1000 frames, 0.50 s raw and 0.55 s in the loop give 2000.0 and 1818.2 frames/s, a ratio
  // of 0.909; the nearer to 1, the smaller the overhead.
  const double raw = static_cast<double>(frames) / best_raw,
               loop = static_cast<double>(frames) / best_loop;
  std::printf("raw XTC read      %9.1f frames/s\n", raw);
  std::printf("plan loop         %9.1f frames/s\n", loop);
  std::printf("loop / raw        %9.3f\n", loop / raw);
  return 0;
}
