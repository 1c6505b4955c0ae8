/*
 * Tests how the executor drives a plan over a frame source: start-up checks, chunking, frame lists
 * and ranges, and parsing of settings. MemSource produces frames whose values encode their own
 * number and counts what is read, while RecordPlan stores what reaches it. Together they show
 * which frames were delivered, in what order, and how much reading that cost. The source only
 * moves forward, so requests that go back or repeat must be served from frames held in memory.
 */
#include "sylo/engine/executor.hpp"

#include <gtest/gtest.h>

#include "test_systems.hpp"

#include <numeric>

namespace executor_test {

using namespace sylo;
using namespace sylo::engine;

namespace {

using sylo::engine::testing::system_of;

// In-memory source: atom a of frame f is at (f + a/100, f, f), time f/2, box
// f+1, lambda f, velocities (f, 0, 0) on even frames only. Skips pass frames
// without reading them; frame `fail_at` cannot be read.
class MemSource final : public core::FrameSource {
 public:
  MemSource(std::size_t atoms, std::size_t frames) : atoms_(atoms), frames_(frames) {}
  std::size_t n_atoms() const override { return atoms_; }
  core::TrajResult<std::size_t> read_chunk(std::size_t max, core::FrameChunkBuilder& b) override {
    // A request for zero frames is raised to one, because a return of 0 is how the source signals
    // its end.
    const std::size_t k = std::max<std::size_t>(max, 1);
    b.reset(atoms_, k);
    std::size_t n = 0;
    while (n < k && pos_ < frames_) {
      // Only an attempt to read this frame fails; pos_ stays on it, and frames already read in the
      // same call are not reported.
      if (pos_ == fail_at) return core::traj_fail(core::TrajError::parse("damaged frame"));
      float v = static_cast<float>(pos_);
      auto recs = b.begin_frame(core::FrameBox::orthorhombic(v + 1, v + 1, v + 1), v / 2);
      for (std::size_t a = 0; a < recs.size(); ++a)
        recs[a] = core::Float4{v + static_cast<float>(a) / 100, v, v, 1.0f};
      if (b.include_velocities || b.include_lambda) {
        // vel has to outlive set_extras, since rows is just a view of it. On odd frames the view
        // stays unset, which marks the velocities as absent rather than zero; lambda is passed
        // either way.
        std::vector<core::Float3> vel(atoms_, core::Float3{v, 0, 0});
        std::optional<std::span<const core::Float3>> rows;
        if (pos_ % 2 == 0) rows = std::span<const core::Float3>(vel);
        if (auto ok = b.set_extras(rows, std::nullopt, v); !ok) return core::traj_fail(ok.error());
      }
      ++pos_;
      ++n;
      ++reads_frames;
    }
    return n;
  }
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override {
    // pos_ never passes frames_, so the subtraction cannot wrap. A result smaller than n tells the
    // caller that the source ended, and skipped frames do not count in reads_frames.
    const std::size_t k = std::min(n, frames_ - pos_);
    pos_ += k;
    return k;
  }
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max,
                                                    std::span<const std::uint32_t> atoms,
                                                    core::FrameChunkBuilder& b) override {
    // Counts calls, not frames, so a test can tell whether the selected path was taken at all.
    ++selected_reads;
    return core::io_default_read_selected(*this, max, atoms, b);
  }
  std::string_view origin() const override { return origin_; }
  std::string origin_;
  std::size_t pos_ = 0;
  std::size_t reads_frames = 0;
  std::size_t selected_reads = 0;
  // pos_ is always below frames_ when compared, so the default never matches.
  std::size_t fail_at = SIZE_MAX;

 private:
  std::size_t atoms_, frames_;
};

// Records the first coordinate of every frame it sees.
struct RecordPlan : PlanDefaults {
  int inits = 0, finalizes = 0;
  std::optional<std::vector<std::uint32_t>> sel;
  std::vector<float> seen;
  std::vector<float> times;
  const MemSource* watched = nullptr;  // its position is noted at every chunk
  std::vector<std::size_t> positions;
  // Clears the recorded values so that one plan can run again, but keeps the counters and
  // positions, which add up over runs.
  core::TrajResult<void> init(const core::System&, Device) {
    ++inits;
    seen.clear();
    times.clear();
    return {};
  }
  // The span views sel, so sel must not be changed while a run is using it.
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (sel) return std::span<const std::uint32_t>(*sel);
    return std::nullopt;
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& c, const core::System&, Device) {
    if (watched) positions.push_back(watched->pos_);
    for (std::size_t f = 0; f < c.n_frames; ++f) {
      // A chunk without atoms has no first coordinate; -1 marks such a frame, so it is still
      // counted.
      seen.push_back(c.n_atoms ? c.frame_coords(f)[0].x : -1.0f);
      if (c.time_ps) times.push_back((*c.time_ps)[f]);
    }
    return {};
  }
  // The chunk holds only the selected atoms, so index 0 is the first selected one. With selection
  // {1}, frame 7 is recorded as 7.01.
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& c,
                                                std::span<const std::uint32_t>,
                                                const core::System& s, Device d) {
    return process_chunk(c, s, d);
  }
  core::TrajResult<PlanOutput> finalize() {
    ++finalizes;
    return PlanOutput{out::Series{std::move(seen)}};
  }
};
// Fails at compile time, close to the cause, if the plan stops meeting the interface the loop
// expects.
static_assert(AnalysisPlan<RecordPlan>);

std::vector<float> values(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value());
  return std::get<out::Series>(*r).values;
}

}  // namespace

TEST(Loop, EmptySourceRunsInitAndFinalizeOnce) {
  Executor exec(system_of(3));
  MemSource src(3, 0);
  RecordPlan plan;
  auto r = engine_plan_loop(exec, plan, src);
  EXPECT_TRUE(values(r).empty());
  EXPECT_EQ(plan.inits, 1);
  EXPECT_EQ(plan.finalizes, 1);
}

TEST(Loop, ResultsDoNotDependOnChunking) {
  std::vector<float> expected(10);
  std::iota(expected.begin(), expected.end(), 0.0f);
  // With ten frames, 3 and 7 leave a short last chunk, 1 gives a chunk per frame, and 256 fits the
  // source into one.
  for (std::uint64_t chunk : {1, 3, 7, 256}) {
    Executor exec = engine_executor_with_chunk_frames(Executor(system_of(4)), chunk);
    MemSource src(4, 10);
    RecordPlan plan;
    EXPECT_EQ(values(engine_plan_loop(exec, plan, src)), expected) << chunk;
  }
}

TEST(Loop, AtomMismatchLeavesPlanUntouched) {
  Executor exec(system_of(4));
  MemSource src(3, 2);
  RecordPlan plan;
  auto r = engine_plan_loop(exec, plan, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "mismatch: trajectory atom count 3 does not match system atom count 4");
  // The count is compared before init and before any read, so the plan and the source are both
  // still fresh after the error.
  EXPECT_EQ(plan.inits, 0);
  EXPECT_EQ(src.pos_, 0u);
  // The file is named where the source knows it, through the frame-numbered runs too.
  src.origin_ = "/data/run.xtc";
  const std::size_t some[] = {1, 0};
  const std::size_t first[] = {0};
  // {0} is an identity list and {1, 0} is not; both kinds must report the same error.
  for (std::span<const std::size_t> frames : {std::span<const std::size_t>(some),
                                               std::span<const std::size_t>(first)}) {
    auto e = engine_run_frames(exec, plan, src, frames);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(),
              "mismatch: trajectory atom count 3 does not match system atom count 4: "
              "/data/run.xtc");
  }
  EXPECT_EQ(plan.inits, 0);
}

TEST(Loop, SelectedModeChecksBoundsBeforeReading) {
  Executor exec(system_of(4));
  MemSource src(4, 2);
  RecordPlan plan;
  // Index 4 is the first one out of range for four atoms. As the failure comes before any read,
  // the same source can be used for the next run.
  plan.sel = std::vector<std::uint32_t>{1, 4};
  auto r = engine_plan_loop(exec, plan, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");
  EXPECT_EQ(src.pos_, 0u);
  // An empty selection is valid and differs from none: both frames are delivered with no atoms.
  plan.sel = std::vector<std::uint32_t>{};
  EXPECT_EQ(values(engine_plan_loop(exec, plan, src)), (std::vector<float>{-1, -1}));
}

TEST(Settings, DeviceTexts) {
  for (const char* ok : {" CPU ", "Auto", "cpu", "AUTO"})
    EXPECT_TRUE(engine_parse_device(ok)) << ok;
  // Messages quote the trimmed text in its original case, as " Gpu " shows. Anything starting with
  // cuda gets the disabled-feature message, even cudax, so these expectations belong to a build
  // without CUDA.
  struct Case {
    const char* text;
    const char* message;
  } bad[] = {{"gpu", "unsupported: unknown device spec 'gpu'"},
             {"", "unsupported: unknown device spec ''"},
             {"   ", "unsupported: unknown device spec ''"},
             {"CUDA:0", "unsupported: cuda feature disabled; rebuild with --features cuda"},
             {" cuda:1 ", "unsupported: cuda feature disabled; rebuild with --features cuda"},
             {"cudax", "unsupported: cuda feature disabled; rebuild with --features cuda"},
             {" Gpu ", "unsupported: unknown device spec 'Gpu'"}};
  for (const auto& c : bad) {
    auto d = engine_parse_device(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().to_string(), c.message);
  }
  EXPECT_EQ(engine_executor_with_chunk_frames(Executor(system_of(0)), 0).chunk_frames, 1u);
}

TEST(Settings, NormaliseAndIdentity) {
  // Negative indices count from the end, and those still out of range are dropped without an
  // error. With five frames, -1 becomes 4, while 5 and -7 vanish. Order and duplicates are kept.
  std::vector<std::int64_t> a{-1, 0, 5, -7};
  EXPECT_EQ(engine_normalize_frame_indices(a, 5), (std::vector<std::size_t>{4, 0}));
  std::vector<std::int64_t> b{2, 2, -1};
  EXPECT_EQ(engine_normalize_frame_indices(b, 3), (std::vector<std::size_t>{2, 2, 2}));
  // INT64_MIN has no positive counterpart in 64 bits, so code that negated it would overflow. With
  // five frames, -5 is the lowest index that survives.
  std::vector<std::int64_t> c{INT64_MIN, -5, -6};
  EXPECT_EQ(engine_normalize_frame_indices(c, 5), (std::vector<std::size_t>{0}));
  std::vector<std::size_t> id{0, 1, 2}, empty, gap{0, 2}, one{1};
  EXPECT_TRUE(engine_selection_is_identity(id));
  EXPECT_TRUE(engine_selection_is_identity(empty));
  EXPECT_FALSE(engine_selection_is_identity(gap));
  EXPECT_FALSE(engine_selection_is_identity(one));
}

TEST(Settings, ChunkSizeTable) {
  // The counts come in neighbouring pairs around each step, such as 2716 and 2717, where 256 drops
  // to 128. Sizes stay between 16 and 256, and zero atoms is a case of its own with 64. The
  // largest count must end at 16 as well, so the arithmetic may not wrap.
  struct Case {
    std::uint64_t atoms, frames;
  } cases[] = {{0, 64},     {1, 256},     {2716, 256},     {2717, 128}, {2730, 128},
               {5405, 128}, {5406, 64},   {10699, 64},     {10700, 32}, {20971, 32},
               {20972, 16}, {600000, 16}, {UINT64_MAX, 16}};
  for (const auto& c : cases)
    EXPECT_EQ(engine_chunk_frames_for_atoms(c.atoms), c.frames) << c.atoms;
}

TEST(FrameIndices, IdentityStreamsWithoutCollecting) {
  Executor exec(system_of(2));
  MemSource src(2, 10);
  RecordPlan plan;
  std::vector<std::size_t> idx{0, 1, 2};
  EXPECT_EQ(values(engine_run_frames(exec, plan, src, idx)), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(src.reads_frames, 3u);  // nothing beyond the budget was read
}

// Gathers every frame into one chunk with what the builder asks for.
struct Gathered {
  core::FrameChunk chunk;
  std::vector<std::size_t> sources;
};
Gathered gather_all(IndexedFrameSource& src, bool extras) {
  auto b = core::FrameChunkBuilder::with_capacity(src.n_atoms(), 0);
  // The flags must be set before reading, because the source looks at them for each frame it adds.
  b.include_velocities = b.include_lambda = extras;
  auto n = src.read_all(b);
  EXPECT_TRUE(n);
  auto c = b.finish();
  EXPECT_TRUE(c);
  return {std::move(*c), src.sources()};
}

TEST(FrameIndices, GatherKeepsRequestOrderReadsEachFrameOnceAndCarriesExtras) {
  MemSource src(2, 10);
  // Frame 12 does not exist and is dropped, but the hint still counts it. The rest needs only
  // frames 0, 2 and 5, hence three reads for four delivered frames.
  std::vector<std::size_t> idx{2, 0, 2, 12, 5};
  IndexedFrameSource frames(src, idx, 4);
  EXPECT_EQ(frames.n_frames_hint(), 5u);  // the reader knows no count
  auto [c, sources] = gather_all(frames, true);
  EXPECT_EQ(sources, (std::vector<std::size_t>{2, 0, 2, 5}));
  EXPECT_EQ(src.reads_frames, 3u);
  ASSERT_EQ(c.n_frames, 4u);
  std::vector<float> x, t, lam;
  for (std::size_t f = 0; f < 4; ++f) x.push_back(c.frame_coords(f)[0].x);
  EXPECT_EQ(x, (std::vector<float>{2, 0, 2, 5}));
  EXPECT_EQ(*c.time_ps, (std::vector<float>{1, 0, 1, 2.5f}));
  EXPECT_EQ(*c.lambdas, (std::vector<float>{2, 0, 2, 5}));
  ASSERT_TRUE(c.velocities);
  // Velocities are stored frame after frame with two atoms each, so output frame 2 starts at
  // element 4. Output frame 3 is source frame 5, whose missing rows are marked instead of dropping
  // the column.
  EXPECT_EQ((*c.velocities)[2 * 2].x, 2.0f);  // the repeat held for its turn keeps them
  EXPECT_TRUE(core::rows_missing(std::span(*c.velocities).subspan(3 * 2, 2)));  // odd frame
  // Frames that hold none give no column, as a read of them would.
  MemSource odd(2, 10);
  std::vector<std::size_t> odd_idx{3, 1};
  IndexedFrameSource odd_frames(odd, odd_idx, 4);
  EXPECT_FALSE(gather_all(odd_frames, true).chunk.velocities);
}

TEST(FrameIndices, RunsReadTheSelectionAndStreamInRequestOrder) {
  Executor exec = engine_executor_with_chunk_frames(Executor(system_of(3)), 2);
  // With chunks of two, the first case delivers {1, 2}, {3, 7} and {8}. The reader already stands
  // at 9 for the second chunk, because 8 was read along with 7 and held. In the second case,
  // looking for frame 12 moves the reader to the end at 10 before the last chunk.
  struct Case {
    std::vector<std::size_t> idx;
    std::vector<float> seen;            // atom 1 of each frame delivered
    std::vector<std::size_t> positions;  // where the reader stood at each chunk
    std::size_t reads;
  } cases[] = {
      // Each chunk reaches the plan as soon as it is read.
      {{1, 2, 3, 7, 8}, {1.01f, 2.01f, 3.01f, 7.01f, 8.01f}, {3, 9, 9}, 5},
      // Frames read before their turn wait for it; each frame is read once.
      {{7, 2, 7, 12}, {7.01f, 2.01f, 7.01f}, {8, 10}, 2},
      {{4, 4, 0}, {4.01f, 4.01f, 0.01f}, {5, 5}, 2},
  };
  for (const auto& c : cases) {
    MemSource src(3, 10);
    RecordPlan plan;
    plan.sel = std::vector<std::uint32_t>{1};
    plan.watched = &src;
    EXPECT_EQ(values(engine_run_frames(exec, plan, src, c.idx)), c.seen);
    EXPECT_EQ(plan.positions, c.positions);
    EXPECT_EQ(src.reads_frames, c.reads);
    EXPECT_GT(src.selected_reads, 0u);
  }
  // A frame that cannot be read ends the run with its error.
  MemSource src(3, 10);
  // Frames 2 to 4 are passed over, so the failure comes from reading frame 5 itself.
  src.fail_at = 5;
  RecordPlan plan;
  auto r = engine_run_frames(exec, plan, src, std::vector<std::size_t>{1, 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "parse error: damaged frame");
}

TEST(FrameIndices, EmptyListRunsNoFrames) {
  Executor exec(system_of(2));
  MemSource src(2, 5);
  RecordPlan plan;
  std::vector<std::size_t> none;
  EXPECT_TRUE(values(engine_run_frames(exec, plan, src, none)).empty());
  EXPECT_EQ(plan.finalizes, 1);
  EXPECT_EQ(src.pos_, 0u);
}

TEST(FrameIndices, CountFromPosition) {
  MemSource src(1, 10);
  core::FrameChunkBuilder b;
  // Moves the source to frame 3, so seven of the ten frames remain. The default-made builder will
  // do, as read_chunk resets it to the source's atom count.
  ASSERT_TRUE(src.read_chunk(3, b));
  auto n = engine_count_frames(src, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
}

TEST(FrameIndices, RangesReadOnlyTheirFramesAndStopAtTheEnd) {
  // A range is start, exclusive stop and step. The hint rounds up and ignores the real length:
  // from 1 to 100 by 4 gives 25, though only 1, 5 and 9 exist. Without a stop there is no hint,
  // and a start at the end gives no frames.
  struct Case {
    FrameRange range;
    std::size_t chunk;
    std::vector<std::size_t> sources;
    std::optional<std::size_t> hint;
  } cases[] = {
      {{1, 100, 4}, 8, {1, 5, 9}, 25},
      {{3, 7, 1}, 2, {3, 4, 5, 6}, 4},
      {{3, std::nullopt, 1}, 3, {3, 4, 5, 6, 7, 8, 9}, std::nullopt},
      {{0, std::nullopt, 3}, 3, {0, 3, 6, 9}, std::nullopt},
      {{10, std::nullopt, 1}, 3, {}, std::nullopt},
  };
  for (const auto& k : cases) {
    MemSource src(1, 10);
    IndexedFrameSource frames(src, k.range, k.chunk);
    EXPECT_EQ(frames.n_frames_hint(), k.hint);
    // Read in pieces, as the frame editor does.
    auto b = core::FrameChunkBuilder::with_capacity(1, 2);
    std::vector<float> x;
    for (;;) {
      // The piece size of 2 is independent of the chunk size given to the source, so frames
      // gathered in larger groups have to be handed out over several calls.
      auto n = frames.read_chunk(2, b);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      auto c = b.finish();
      ASSERT_TRUE(c);
      for (std::size_t f = 0; f < c->n_frames; ++f) x.push_back(c->frame_coords(f)[0].x);
      // Gives the chunk's storage back to the builder for the next round; it has to come after the
      // coordinates were copied out.
      b.recycle(std::move(*c));
    }
    EXPECT_EQ(frames.sources(), k.sources);
    EXPECT_EQ(x, std::vector<float>(k.sources.begin(), k.sources.end()));
    // Equal counts show that frames between the steps were skipped, not read and thrown away.
    EXPECT_EQ(src.reads_frames, k.sources.size());
  }
}
}  // namespace executor_test
