/*
 * An in-memory trajectory with predictable values exercises the default skipping and atom
 * gathering of FrameSource, and the position keeping of TrackedSource. It logs the size asked for
 * in each read and can be told to fail or to refuse rewinding, so the tests see how a result was
 * reached as well as the result. Tracker tests keep a reference to the source after handing over
 * ownership, to move it or inspect it directly.
 */
#include <gtest/gtest.h>

#include <memory>

#include "sylo/core/source.hpp"

namespace source_test {

using namespace sylo::core;

namespace {

// In-memory source: atom a of frame f sits at (100 f + a, f, a); every frame
// has a box and a time, odd frames carry velocities.
class MemSource final : public FrameSource {
 public:
  MemSource(std::size_t atoms, std::size_t frames) : atoms_(atoms), frames_(frames) {}

  std::size_t n_atoms() const override { return atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return frames_; }

  TrajResult<std::size_t> read_chunk(std::size_t max_frames, FrameChunkBuilder& b) override {
    // Logged before anything can fail, so refused reads are counted too.
    reads.push_back(max_frames);
    // Checked once per call, against the frame where the read starts. A read that starts earlier
    // and runs across fail_at succeeds. The builder is still untouched at this point.
    if (fail_at && pos_ == *fail_at) return traj_fail(TrajError::parse("broken frame"));
    b.reset(atoms_, max_frames);
    std::size_t n = 0;
    // A request for zero frames is served as one.
    const std::size_t want = std::max<std::size_t>(max_frames, 1);
    std::vector<Float3> vel(atoms_);
    while (n < want && pos_ < frames_) {
      const auto f = float(pos_);
      // Frame 1 has a box of 2 by 1 by 1 and the time 2.
      auto run = b.begin_frame(FrameBox::orthorhombic(f + 1, 1, 1), f * 2);
      for (std::size_t a = 0; a < atoms_; ++a) run[a] = {100 * f + float(a), f, float(a), 1.0f};
      if (pos_ % 2 == 1) {
        for (std::size_t a = 0; a < atoms_; ++a) vel[a] = {f, float(a), -1.0f};
        if (auto ok = b.set_extras(vel, std::nullopt, std::nullopt); !ok)
          return traj_fail(ok.error());
      } else if (b.include_velocities) {
        // When velocities are wanted, an even frame reports explicitly that it has none; the
        // gathering test then finds its rows marked as missing.
        if (auto ok = b.set_extras(std::nullopt, std::nullopt, std::nullopt); !ok)
          return traj_fail(ok.error());
      }
      ++pos_;
      ++n;
    }
    // Fewer frames than asked for means that the end was reached; zero means that nothing was
    // left.
    return n;
  }

  TrajResult<void> rewind() override {
    if (!rewindable) return traj_fail(TrajError::io("a FIFO cannot be rewound"));
    pos_ = 0;
    return {};
  }
  bool can_rewind() const override { return rewindable; }

  std::vector<std::size_t> reads;
  std::optional<std::size_t> fail_at;
  bool rewindable = true;
  std::size_t pos() const { return pos_; }

 private:
  // pos_ is the next frame to be read, counted from zero.
  std::size_t atoms_, frames_, pos_ = 0;
};

}  // namespace

TEST(FrameSource, DefaultSkipReadsInBoundedSteps) {
  MemSource zero(3, 10);
  auto r = zero.skip_frames(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(zero.reads.empty());

  MemSource src(2, 300);
  r = src.skip_frames(1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 300u);
  // 256 and 44 frames arrive, and the third request finds nothing. It is the empty read that ends
  // the skip, not the short one before it.
  EXPECT_EQ(src.reads, (std::vector<std::size_t>{256, 256, 256}));
  EXPECT_EQ(src.pos(), 300u);

  MemSource exact(1, 300);
  r = exact.skip_frames(300);
  ASSERT_TRUE(r);
  // The second request is cut to the 44 frames still due, and with the count met no further read
  // follows.
  EXPECT_EQ(exact.reads, (std::vector<std::size_t>{256, 44}));
}

TEST(FrameSource, DefaultSkipReportsErrorNotPartialCount) {
  MemSource src(2, 600);
  // The first 256 frames are skipped without trouble, and the second read fails at its start.
  src.fail_at = 256;
  auto r = src.skip_frames(500);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "parse error: broken frame");
}

TEST(FrameSource, DefaultSelectedGathersInListOrder) {
  MemSource src(3, 4);
  auto b = frame_chunk_builder_with_capacity(3, 2);
  b.include_velocities = true;
  // Atom 2 is listed twice and out of order; both must survive the gathering.
  const std::uint32_t sel[] = {2, 0, 2};
  auto r = src.read_chunk_selected(2, sel, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  auto c = b.finish();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n_atoms, 3u);
  ASSERT_EQ(c->coords.size(), 6u);
  EXPECT_EQ(c->frame_coords(1)[0], (Float4{102, 1, 2, 1}));
  EXPECT_EQ(c->frame_coords(1)[1], (Float4{100, 1, 0, 1}));
  EXPECT_EQ(c->frame_coords(1)[2], (Float4{102, 1, 2, 1}));
  EXPECT_EQ(c->frame_box(1), FrameBox::orthorhombic(2, 1, 1));
  ASSERT_TRUE(c->time_ps);
  EXPECT_EQ(*c->time_ps, (std::vector<float>{0, 2}));
  ASSERT_TRUE(c->velocities);
  EXPECT_TRUE(rows_missing(std::span<const Float3>(*c->velocities).subspan(0, 3)));  // frame 0 carried none
  // Velocities lie frame after frame with three rows each, so row 4 is the second slot of frame 1,
  // which holds atom 0.
  EXPECT_EQ((*c->velocities)[4], (Float3{1, 0, -1}));
}

TEST(FrameSource, DefaultSelectedFlagsAndZeroFrames) {
  MemSource src(2, 1);
  auto b = frame_chunk_builder_with_capacity(2, 1);
  b.include_box = false;
  b.include_time = false;
  const std::uint32_t sel[] = {1};
  auto r = src.read_chunk_selected(0, sel, b);  // 0 is taken as 1
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  auto c = b.finish();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->boxes.empty());
  EXPECT_FALSE(c->time_ps);
  b.recycle(std::move(*c));

  // At the end: builder reset for k atoms, 0 returned.
  b.n_atoms = 99;
  // The only frame is already consumed. The odd atom count set above must give way to 1, the
  // length of the selection.
  r = src.read_chunk_selected(4, sel, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(b.n_atoms, 1u);
  EXPECT_EQ(b.n_frames, 0u);
}

TEST(FrameSource, SelectedOutOfBoundsFailsBeforeReading) {
  MemSource src(3, 2);
  auto b = frame_chunk_builder_with_capacity(3, 1);
  // An open frame marks the builder, so an unwanted reset would show in the counts checked below.
  b.begin_frame({}, 1.0f);
  // Two entries are out of range; the error names the first.
  const std::uint32_t sel[] = {0, 3, 5};
  auto r = src.read_chunk_selected(1, sel, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");
  EXPECT_TRUE(src.reads.empty());
  EXPECT_EQ(b.n_frames, 1u);  // caller's builder unchanged
  EXPECT_EQ(b.n_atoms, 3u);
}

TEST(FrameSource, SelectionChecks) {
  EXPECT_TRUE(io_check_selection_bounds({}, 0));
  auto ok = io_selection_to_indices(std::vector<std::uint32_t>{}, 5);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  const std::uint32_t sel[] = {4, 0, 4};
  ok = io_selection_to_indices(sel, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::size_t>{4, 0, 4}));
  // The bound is exclusive: index 4 passes with five atoms and fails with four.
  auto bad = io_check_selection_bounds(sel, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "mismatch: selection index 4 out of bounds for trajectory with 4 atoms");
}
// The tracked position after a failed read is the one before it; the next
// read returns there, and frame-numbered moves rewind for real.
TEST(TrackedSource, FailedReadsKeepThePositionBeforeThem) {
  auto owned = std::make_unique<MemSource>(2, 10);
  // Moving the pointer does not move the object, so this reference stays valid while the tracker
  // lives.
  MemSource& src = *owned;
  TrackedSource t(std::move(owned));
  auto b = FrameChunkBuilder::with_capacity(2, 4);
  ASSERT_EQ(t.read_chunk(3, b).value(), 3u);
  src.fail_at = 3;
  ASSERT_FALSE(t.read_chunk(4, b));
  EXPECT_EQ(t.position(), 3u);
  src.fail_at.reset();
  // The source moves on behind the tracker's back; the next read first goes
  // back to frame 3.
  ASSERT_EQ(src.skip_frames(5).value(), 5u);
  // The source stands at frame 8 by now, the tracker still at 3. The y coordinate is the frame
  // number, so it shows which frame was read.
  ASSERT_EQ(t.read_chunk(1, b).value(), 1u);
  EXPECT_EQ(b.finish().value().coords[0].y, 3.0f);
  EXPECT_EQ(t.position(), 4u);
  // A call of several reads that fails part-way puts the stream back.
  ASSERT_EQ(t.skip_frames(2).value(), 2u);
  // The tracker had advanced to 6; the next read has to deliver frame 4 again.
  t.return_to(4);
  ASSERT_EQ(t.read_chunk(1, b).value(), 1u);
  EXPECT_EQ(b.finish().value().coords[0].y, 4.0f);
  ASSERT_TRUE(t.to_first_frame());
  EXPECT_EQ(t.position(), 0u);
  EXPECT_EQ(src.pos(), 0u);
  ASSERT_TRUE(t.to_frame(7));
  EXPECT_EQ(src.pos(), 7u);
}

TEST(TrackedSource, ASourceThatCannotRewindRefusesAtOnce) {
  auto owned = std::make_unique<MemSource>(1, 5);
  MemSource& src = *owned;
  src.rewindable = false;
  TrackedSource t(std::move(owned));
  auto b = FrameChunkBuilder::with_capacity(1, 2);
  ASSERT_EQ(t.read_chunk(2, b).value(), 2u);
  // All four calls run before the first check. Even to_frame(2), the current position, is refused.
  for (auto r : {t.rewind(), t.to_first_frame(), t.to_frame(2), t.require_rewind()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io error: a FIFO cannot be rewound");
  }
  // Nothing was consumed: streaming goes on.
  t.return_to(2);
  // Frame 2 is where the source already stands, so returning there needs no rewind.
  ASSERT_EQ(t.read_chunk(1, b).value(), 1u);
  EXPECT_EQ(b.finish().value().coords[0].y, 2.0f);
  EXPECT_EQ(t.position(), 3u);
}

}  // namespace source_test
