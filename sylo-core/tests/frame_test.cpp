/*
 * Exercises the builder that gathers trajectory frames into columns and hands them over as a
 * chunk, and the per-thread store that keeps coordinate buffers for reuse. A frame is begun first,
 * then its step or extras are set, and finish moves the columns into the chunk; recycle gives the
 * storage of a spent chunk back. Optional columns appear in a chunk only if some frame carried
 * them. Coordinates can also go straight into a caller's array of triples or into adopted storage,
 * and the later tests pin down when each applies.
 */
#include <gtest/gtest.h>

#include "sylo/core/frame.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace frame_test {

using namespace sylo::core;

namespace {

// Gives atom i the x value base + i, so a record read back later tells its frame and atom.
void fill(std::span<Float4> run, float base) {
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = {base + float(i), 0.0f, 0.0f, 1.0f};
}

std::string text(const TrajError& e) { return e.to_string(); }

}  // namespace

TEST(FrameChunkBuilder, DefaultsAndEmptyFinish) {
  auto b = frame_chunk_builder_with_capacity(3, 4);
  EXPECT_TRUE(b.include_box);
  EXPECT_TRUE(b.include_time);
  EXPECT_FALSE(b.include_velocities || b.include_forces || b.include_lambda);
  // Room for 3 atoms in 4 frames is 12 records. Only a lower bound is tested, as a vector may
  // reserve more.
  EXPECT_GE(b.coords.capacity(), 12u);
  EXPECT_GE(b.boxes.capacity(), 4u);

  frame_chunk_builder_reset(b, 3, 4);
  // Finishing without any frame succeeds and keeps the atom count, so an empty read is not an
  // error.
  auto c = frame_chunk_builder_finish(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n_frames, 0u);
  EXPECT_EQ(c->n_atoms, 3u);
  EXPECT_TRUE(c->coords.empty());
  EXPECT_TRUE(c->boxes.empty());
  EXPECT_FALSE(c->time_ps || c->velocities || c->forces || c->lambdas);
}

TEST(FrameChunkBuilder, ZeroCapacityStillGrows) {
  // The capacity is only a reservation, not a limit on the number of frames.
  auto b = frame_chunk_builder_with_capacity(2, 0);
  EXPECT_EQ(b.coords.capacity(), 0u);
  for (int f = 0; f < 3; ++f) {
    // The run points into the builder's coordinates, which may move when the next frame makes them
    // grow. It must be filled before the next begin_frame.
    auto run = b.begin_frame(FrameBox::orthorhombic(1, 2, 3), std::nullopt);
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], Float4{});  // zero-filled, never uninitialised
    fill(run, float(10 * f));
  }
  auto c = b.finish();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n_frames, 3u);
  ASSERT_EQ(c->coords.size(), 6u);
  // Frame 2 was filled from base 20, so its atom 1 has x = 21.
  EXPECT_EQ(c->frame_coords(2)[1].x, 21.0f);
  EXPECT_EQ(c->boxes.size(), 3u);
  EXPECT_EQ(c->frame_box(1), FrameBox::orthorhombic(1, 2, 3));
  EXPECT_FALSE(c->time_ps);  // no frame carried a time
}

TEST(FrameChunkBuilder, PartialTimesAndStepsAreZeroFilled) {
  auto b = frame_chunk_builder_with_capacity(1, 5);
  for (int f = 0; f < 5; ++f) {
    b.begin_frame({}, f == 2 ? std::optional<float>(7.5f) : std::nullopt);
    // A step belongs to the frame begun last. Frames 1 and 2 get 10 and 20; frame 0 before them
    // and frames 3 and 4 after them have none.
    if (f == 1 || f == 2) b.set_step(10 * f);
  }
  auto c = b.finish();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->time_ps);
  // The only time came with frame 2. Frames 0 and 1 are filled in afterwards and frames 3 and 4
  // padded, so the column has one entry per frame.
  EXPECT_EQ(*c->time_ps, (std::vector<float>{0, 0, 7.5f, 0, 0}));
  EXPECT_EQ(c->steps, std::optional(std::vector<std::int64_t>{0, 10, 20, 0, 0}));
  // Recycling must also forget that steps were seen, or the next chunk would carry a column of
  // zeros.
  b.recycle(std::move(*c));
  b.begin_frame({}, std::nullopt);
  c = b.finish();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->steps);  // no frame had one
}

TEST(FrameChunkBuilder, BoxesOffYieldsEmptyList) {
  auto b = frame_chunk_builder_with_capacity(1, 2);
  b.include_box = false;
  b.begin_frame(FrameBox::orthorhombic(1, 1, 1), 1.0f);
  auto c = b.finish();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->boxes.empty());
  // With no boxes stored, the accessor answers "none" instead of indexing into the empty list.
  EXPECT_TRUE(c->frame_box(0).is_none());
}

TEST(FrameChunkBuilder, ExtrasErrorsAndIgnoredColumns) {
  auto b = frame_chunk_builder_with_capacity(3, 1);
  // The builder has 3 atoms, so 2 rows are the wrong length and 3 the right one.
  std::vector<Float3> short_v(2), full_v(3, Float3{1, 2, 3});

  auto r = b.set_extras(full_v, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()),
            "parse error: frame extras require an active frame in the chunk builder");

  b.begin_frame({}, std::nullopt);
  // Not included: accepted without any check, nothing stored.
  EXPECT_TRUE(b.set_extras(short_v, short_v, 1.0f));
  EXPECT_TRUE(b.velocities.empty());

  b.include_velocities = true;
  b.include_forces = true;
  r = b.set_extras(short_v, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "parse error: frame chunk velocity buffer size mismatch");

  // A force-length failure leaves the velocities of the frame appended.
  b.velocities.clear();
  // Velocities are checked and appended before forces are looked at, which is why the failure
  // below comes with 3 velocity rows already stored.
  r = b.set_extras(full_v, short_v, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "parse error: frame chunk force buffer size mismatch");
  EXPECT_EQ(b.velocities.size(), 3u);
  EXPECT_TRUE(b.forces.empty());
}

TEST(FrameChunkBuilder, ExtrasPresentOnlyWhenSeen) {
  auto b = frame_chunk_builder_with_capacity(2, 2);
  // Asks for all three extras. That only allows them: a column still needs a frame that carries it
  // to reach the chunk.
  b.include_velocities = b.include_forces = b.include_lambda = true;
  b.reset(2, 2);
  std::vector<Float3> v{{1, 1, 1}, {2, 2, 2}};
  b.begin_frame({}, std::nullopt);
  // A call with nothing in it is valid and marks this frame as having no extras.
  ASSERT_TRUE(b.set_extras(std::nullopt, std::nullopt, std::nullopt));
  b.begin_frame({}, std::nullopt);
  ASSERT_TRUE(b.set_extras(v, std::nullopt, 0.5f));
  auto c = b.finish();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->velocities);
  // The frame without velocities holds missing (NaN) rows, never zeros.
  EXPECT_TRUE(rows_missing(std::span<const Float3>(*c->velocities).subspan(0, 2)));
  EXPECT_FALSE(rows_missing(std::span<const Float3>(*c->velocities).subspan(2, 2)));
  EXPECT_EQ((*c->velocities)[3], (Float3{2, 2, 2}));
  EXPECT_FALSE(c->forces);  // collected but never carried
  ASSERT_TRUE(c->lambdas);
  // A missing lambda is stored as 0, unlike missing velocities, which are NaN.
  EXPECT_EQ(*c->lambdas, (std::vector<float>{0.0f, 0.5f}));
  // Unmoved columns keep their entries until the next reset.
  EXPECT_EQ(b.forces.size(), 4u);
  // The coordinates were moved into the chunk, so the builder holds no storage for them. The
  // forces stayed behind with filler rows, 2 frames of 2 atoms.
  EXPECT_EQ(b.coords.capacity(), 0u);
}

TEST(FrameChunkBuilder, FramesWithoutTimeOrExtrasBesideFramesWithThem) {
  // Which frames carry a time: told per frame only where some do and some do not.
  struct Case {
    std::vector<std::optional<float>> times;
    bool has_times;
    // One flag per frame, but empty when all frames or none have a time, since has_times then says
    // everything.
    std::vector<std::uint8_t> known;
  };
  const Case cases[] = {
      {{1.0f, std::nullopt, 3.0f}, true, {1, 0, 1}},
      {{1.0f, 2.0f}, true, {}},
      {{std::nullopt, std::nullopt}, false, {}},
  };
  for (const auto& c : cases) {
    auto b = FrameChunkBuilder::with_capacity(1, 4);
    for (auto t : c.times) b.begin_frame({}, t);
    auto chunk = b.finish();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->time_ps.has_value(), c.has_times);
    EXPECT_EQ(chunk->time_known, c.known);
    // The accessor must give back exactly the optional that went in, so a filler in the time
    // column is never taken for a real time.
    for (std::size_t f = 0; f < c.times.size(); ++f) EXPECT_EQ(chunk->frame_time(f), c.times[f]);
  }
  // A frame begun without extras, then one with velocities (a file chained
  // after one of a format without them): the first holds missing rows.
  auto b = FrameChunkBuilder::with_capacity(2, 4);
  b.include_velocities = true;
  b.begin_frame({}, std::nullopt);
  b.begin_frame({}, std::nullopt);
  std::vector<Float3> v(2, Float3{1.0f, 2.0f, 3.0f});
  // These velocities belong to the second frame. The first never had a set_extras call, so its 2
  // rows have to be put in ahead of them, or the column would be shifted by one frame.
  ASSERT_TRUE(b.set_extras(v, std::nullopt, std::nullopt));
  auto chunk = b.finish();
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(chunk->velocities);
  EXPECT_TRUE(rows_missing(std::span<const Float3>(*chunk->velocities).subspan(0, 2)));
  EXPECT_EQ((*chunk->velocities)[3].z, 3.0f);
}

TEST(FrameChunkBuilder, FinishFailuresLeaveBuilderUntouched) {
  // Each setup brings the builder into a state whose column lengths do not fit its frame count;
  // the lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* what;
    void (*setup)(FrameChunkBuilder&);
    const char* message;
  };
  const Case cases[] = {
      {"extras given twice",
       [](FrameChunkBuilder& b) {
         // Both calls append to the same frame, giving 4 rows where 1 frame of 2 atoms needs 2.
         b.include_velocities = true;
         b.begin_frame({}, std::nullopt);
         std::vector<Float3> v(2);
         (void)b.set_extras(v, std::nullopt, std::nullopt);
         (void)b.set_extras(v, std::nullopt, std::nullopt);
       },
       "parse error: frame chunk velocity buffer size mismatch"},
      {"forces given for one frame of two",
       [](FrameChunkBuilder& b) {
         b.include_forces = true;
         b.begin_frame({}, std::nullopt);
         std::vector<Float3> f(2);
         (void)b.set_extras(std::nullopt, f, std::nullopt);
         // This second frame gets no set_extras call, so there are 2 force rows where 4 are
         // needed. A gap before the first frame with extras is filled, but this one after it makes
         // finish fail.
         b.begin_frame({}, std::nullopt);
       },
       "parse error: frame chunk force buffer size mismatch"},
      {"coords tampered",
       [](FrameChunkBuilder& b) {
         b.begin_frame({}, std::nullopt);
         // Leaves 1 record where 1 frame of 2 atoms needs 2.
         b.coords.pop_back();
       },
       "parse error: frame chunk buffer size mismatch"},
      {"boxes tampered",
       [](FrameChunkBuilder& b) {
         b.begin_frame({}, 1.0f);
         b.boxes.clear();
       },
       "parse error: frame chunk box buffer size mismatch"},
      {"times tampered",
       [](FrameChunkBuilder& b) {
         b.begin_frame({}, 1.0f);
         // Makes two times for a single frame.
         b.time_ps.push_back(2.0f);
       },
       "parse error: frame chunk time buffer size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = frame_chunk_builder_with_capacity(2, 2);
    c.setup(b);
    // Copied after the setup, because the setup itself alters the columns. What is compared is the
    // state just before and just after the failed finish, which must not have moved the
    // coordinates out before noticing the mismatch.
    const auto coords = b.coords;
    const auto frames = b.n_frames;
    auto r = b.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), c.message);
    EXPECT_EQ(b.coords, coords);
    EXPECT_EQ(b.n_frames, frames);
  }
}

TEST(FrameChunkBuilder, ExtrasAFormatDoesNotCarryAreLeftOut) {
  auto b = frame_chunk_builder_with_capacity(2, 2);
  b.include_velocities = b.include_forces = b.include_lambda = true;
  b.begin_frame({}, std::nullopt);
  // Extras were wanted, but no frame brought any. This is a valid chunk without those columns, as
  // when a reader asks for velocities from a format that has none.
  auto r = b.finish();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->velocities);
  EXPECT_FALSE(r->forces);
  EXPECT_FALSE(r->lambdas);
}

TEST(FrameChunkBuilder, RecycleReusesStorageWithoutAllocation) {
  auto b = frame_chunk_builder_with_capacity(4, 3);
  b.reset(4, 3);
  for (int f = 0; f < 3; ++f) fill(b.begin_frame(FrameBox::orthorhombic(1, 1, 1), float(f)), 0);
  auto c = b.finish();
  ASSERT_TRUE(c);
  // The buffers now belong to the chunk. Their addresses are noted so that the later comparisons
  // can show the same memory coming back, without a new allocation.
  const Float4* coords_ptr = c->coords.data();
  const FrameBox* box_ptr = c->boxes.data();
  const float* time_ptr = c->time_ps->data();

  // Takes the three buffers back and empties them: the capacity stays, while sizes and frame count
  // return to zero.
  b.recycle(std::move(*c));
  EXPECT_EQ(b.coords.data(), coords_ptr);
  EXPECT_EQ(b.boxes.data(), box_ptr);
  EXPECT_EQ(b.time_ps.data(), time_ptr);
  EXPECT_TRUE(b.coords.empty());
  EXPECT_EQ(b.n_frames, 0u);

  // The next read runs in the same storage.
  b.reset(4, 3);
  // Again 3 frames of 4 atoms, so the 12 records fit the capacity already there and the address
  // must not change.
  for (int f = 0; f < 3; ++f) b.begin_frame({}, float(f));
  EXPECT_EQ(b.coords.data(), coords_ptr);
  EXPECT_EQ(b.boxes.data(), box_ptr);
}

TEST(FrameChunkBuilder, RecycleBoxesAndAtomCount) {
  auto b = frame_chunk_builder_with_capacity(2, 2);
  b.begin_frame({}, std::nullopt);
  const FrameBox* own_boxes = b.boxes.data();
  // Chunk with an empty box list: the builder keeps its own box storage.
  FrameChunk empty_boxes;
  empty_boxes.n_atoms = 7;
  // The chunk's atom count is taken over even though it has no frames. Swapping in its empty box
  // list would throw away the builder's reserved storage.
  b.recycle(std::move(empty_boxes));
  EXPECT_EQ(b.boxes.data(), own_boxes);
  EXPECT_EQ(b.n_atoms, 7u);
  EXPECT_TRUE(b.boxes.empty());

  FrameChunk with_boxes;
  with_boxes.n_atoms = 1;
  // Five boxes without a single frame: recycling wants only the storage and does not compare the
  // list with the frame count.
  with_boxes.boxes.resize(5);
  const FrameBox* chunk_boxes = with_boxes.boxes.data();
  b.recycle(std::move(with_boxes));
  EXPECT_EQ(b.boxes.data(), chunk_boxes);
  EXPECT_EQ(b.n_atoms, 1u);
}

TEST(FrameChunkBuilder, HugeCountsDoNotDriveReservations) {
  // A wild atom or frame count from a header reserves a bounded amount.
  auto b = frame_chunk_builder_with_capacity(std::size_t{1} << 40, std::size_t{1} << 40);
  // The product of the two counts is 2^80, which wraps around in 64 bits, so the bound has to hold
  // without relying on that product. At most 1 GiB may be reserved.
  EXPECT_LE(b.coords.capacity() * sizeof(Float4), std::size_t{1} << 30);
  // Here the product, about 2^60 records, still fits in 64 bits, so it is the bound itself that is
  // tested and not a wrapped number.
  b.reset(std::size_t{1} << 50, 1000);
  EXPECT_LE(b.coords.capacity() * sizeof(Float4), std::size_t{1} << 30);
}

TEST(FrameBox, TagsAndValues) {
  EXPECT_EQ(FrameBox{}.tag(), FrameBox::Tag::None);
  auto o = FrameBox::orthorhombic(1, 2, 3);
  EXPECT_EQ(o.tag(), FrameBox::Tag::Orthorhombic);
  EXPECT_EQ(o.values()[2], 3.0f);
  // An orthorhombic box uses the first three of the nine values and leaves the others at 0.
  EXPECT_EQ(o.values()[3], 0.0f);
  auto t = FrameBox::triclinic({1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(t.tag(), FrameBox::Tag::Triclinic);
  EXPECT_EQ(t.values()[8], 9.0f);
  // The boxes differ in both tag and values, so this does not show which of the two decides.
  EXPECT_NE(o, t);
}

TEST(FrameChunkBuilder, AdoptedStorageIsZeroedOnlyForReadersThatAskForIt) {
  auto b = frame_chunk_builder_with_capacity(2, 0);
  b.include_time = false;
  b.adopt_coords(std::vector<Float4>(6, Float4{7, 7, 7, 7}));  // three stale frames of two atoms
  // The address shows later whether the chunk received the adopted buffer itself or a copy.
  const Float4* storage = b.coords.data();
  b.reset(2, 3);
  // For adopted storage reset keeps all 6 records instead of emptying the column, and the frames
  // are then handed out as successive slices of it.
  EXPECT_EQ(b.coords.size(), 6u);
  auto zeroed = b.begin_frame({}, std::nullopt);
  EXPECT_EQ(zeroed[0], Float4{});
  EXPECT_EQ(zeroed[1], Float4{});
  // Frame 1 is given records 2 and 3 with their old contents. A reader that uses this call must
  // write every atom, or stale coordinates end up in the chunk.
  auto kept = b.begin_frame_overwrite({}, std::nullopt);
  EXPECT_EQ(kept[1], (Float4{7, 7, 7, 7}));
  kept[0] = kept[1] = Float4{1, 2, 3, 1};
  // Two frames begun out of three stale ones: the chunk holds two.
  auto c = b.finish();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->coords.data(), storage);
  // Cut from 6 records to the 2 frames of 2 atoms really begun, so the third stale frame does not
  // get out.
  ASSERT_EQ(c->coords.size(), 4u);
  EXPECT_EQ(c->coords[0], Float4{});
  EXPECT_EQ(c->coords[3], (Float4{1, 2, 3, 1}));
  // Without adoption the next chunk grows from empty storage as before.
  EXPECT_FALSE(b.coords_adopted);
  b.reset(2, 1);
  EXPECT_TRUE(b.coords.empty());
}

TEST(FrameChunkBuilder, TriplesTargetTakesFramesUntilARecordFrameFollows) {
  // Room for 3 frames of 2 atoms with 3 floats each, 18 in all. The array belongs to the test and
  // must outlive its use as a target.
  std::vector<float> out(3 * 2 * 3, -1.0f);
  auto b = frame_chunk_builder_with_capacity(2, 0);
  // The target is set before reset, which starts the read it will serve. The builder then reserves
  // no coordinates of its own.
  b.target_triples(out.data(), 2, 3);
  b.reset(2, 3);
  EXPECT_EQ(b.triples_for(3), out.data());
  EXPECT_EQ(b.triples_for(4), nullptr);  // no room for that read
  EXPECT_TRUE(b.coords.empty() && b.coords.capacity() == 0);  // nothing reserved beside it
  float* f0 = b.begin_frame_triples(FrameBox::orthorhombic(1, 2, 3), 0.5f);
  float* f1 = b.begin_frame_triples(FrameBox::none(), 1.0f);
  EXPECT_EQ(f0, out.data());
  // One frame takes 2 atoms times 3 floats, so the second starts 6 floats on.
  EXPECT_EQ(f1, out.data() + 6);
  // Fills the 2 frames begun, 12 floats. The numbers also stay in the array for the second half of
  // the test, which expects them back.
  for (int i = 0; i < 12; ++i) out[i] = float(i);
  auto c = b.finish();
  ASSERT_TRUE(c);
  // The coordinates stay in the caller's array. The flag tells a user of the chunk that the empty
  // coords column is intended, while boxes and times are stored as usual.
  EXPECT_TRUE(c->coords_in_triples && c->coords.empty());
  EXPECT_EQ(c->n_frames, 2u);
  EXPECT_EQ(c->boxes[0], FrameBox::orthorhombic(1, 2, 3));
  EXPECT_EQ(*c->time_ps, (std::vector<float>{0.5f, 1.0f}));
  // The target served one read: the next fills records.
  b.reset(2, 3);
  EXPECT_EQ(b.triples_for(1), nullptr);

  // A record frame after triples ones (frames appended from another
  // source): the chunk is one of records, the triples frames moved there.
  b.target_triples(out.data(), 2, 3);
  b.reset(2, 3);
  // The frame is begun but not written, so it still has 0 to 5 from the loop above.
  b.begin_frame_triples(FrameBox::none(), std::nullopt);
  // Asking for a record frame ends the use of the target: the triples frame is copied into
  // records, and triples_for offers no target from here on.
  auto rec = b.begin_frame_overwrite(FrameBox::none(), std::nullopt);
  rec[0] = rec[1] = Float4{9, 9, 9, 1};
  EXPECT_EQ(b.triples_for(3), nullptr);
  auto d = b.finish();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->coords_in_triples);
  ASSERT_EQ(d->coords.size(), 4u);
  // Each triple becomes a record with a fourth value of 1.
  EXPECT_EQ(d->coords[0], (Float4{0, 1, 2, 1}));
  EXPECT_EQ(d->coords[1], (Float4{3, 4, 5, 1}));
  EXPECT_EQ(d->coords[3], (Float4{9, 9, 9, 1}));
  // Frames begun before the target is taken keep the read in records.
  b.target_triples(out.data(), 2, 3);
  b.begin_frame_overwrite(FrameBox::none(), std::nullopt);
  EXPECT_EQ(b.triples_for(2), nullptr);
}

TEST(FrameStorage, KeptForTheNextRunOfThisThreadWithinItsBounds) {
  // Each take removes one kept buffer, and a capacity of 0 means that none is left. Draining first
  // makes the counts below independent of earlier tests.
  while (frame_storage_take().capacity() > 0) {  // whatever earlier tests left
  }
  EXPECT_EQ(frame_storage_take().capacity(), 0u);  // nothing kept: empty storage
  std::vector<Float4> run(1000, Float4{7, 7, 7, 7});
  // Noted before the move, since run no longer owns the buffer afterwards.
  const Float4* where = run.data();
  frame_storage_keep(std::move(run));
  std::vector<Float4> next = frame_storage_take();
  EXPECT_EQ(next.data(), where);  // the same storage, emptied
  EXPECT_TRUE(next.empty());
  EXPECT_GE(next.capacity(), 1000u);
  // Another thread keeps its own.
  frame_storage_keep(std::move(next));
  // The buffer was kept by the main thread, so a new thread must find nothing. Joining at once
  // makes sure the check is done before the main thread takes it back.
  std::thread([] { EXPECT_EQ(frame_storage_take().capacity(), 0u); }).join();
  EXPECT_GE(frame_storage_take().capacity(), 1000u);
  // Past 64 MiB in all nothing more is kept; at most four columns are.
  std::vector<Float4> huge;
  // One record more than fills 64 MiB. The vector stays empty, so the bound has to go by capacity
  // and not by size.
  huge.reserve((std::size_t{64} << 20) / sizeof(Float4) + 1);
  frame_storage_keep(std::move(huge));
  EXPECT_EQ(frame_storage_take().capacity(), 0u);
  // Six small buffers are offered, far below the size bound, so only the limit of four can drop
  // the last two.
  for (int i = 0; i < 6; ++i) frame_storage_keep(std::vector<Float4>(16));
  int kept = 0;
  while (frame_storage_take().capacity() > 0) ++kept;
  EXPECT_EQ(kept, 4);
}
TEST(FrameStorage, ReleaseAllFreesWhatEveryLiveThreadKeeps) {
  frame_storage_release_all();  // whatever earlier tests left
  frame_storage_keep(std::vector<Float4>(1000));
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;  // 1: the other thread kept its storage; 2: released
  // Starts at a value other than 0, so the final check passes only if the other thread has really
  // stored its result.
  std::size_t other_after = 1;
  std::thread other([&] {
    frame_storage_keep(std::vector<Float4>(500));
    std::unique_lock<std::mutex> hold(m);
    stage = 1;
    cv.notify_all();
    // Waiting gives the mutex up and keeps the thread alive, with its store, while the main thread
    // releases everything. The predicate guards against spurious wake-ups.
    cv.wait(hold, [&] { return stage == 2; });
    other_after = frame_storage_take().capacity();
  });
  {
    std::unique_lock<std::mutex> hold(m);
    // Without this wait the release could run before the other thread has kept its 500 records,
    // and the total would be too small.
    cv.wait(hold, [&] { return stage == 1; });
  }
  // Returns the bytes freed over both threads: 1000 records here and 500 there.
  EXPECT_EQ(frame_storage_release_all(), 1500 * sizeof(Float4));
  {
    // The stage is changed under the mutex, so the change cannot slip in between the other
    // thread's test of the predicate and its sleep, which would lose the wake-up.
    std::lock_guard<std::mutex> hold(m);
    stage = 2;
  }
  cv.notify_all();
  // The join orders the write to other_after before the read below, so that variable needs no
  // lock.
  other.join();
  EXPECT_EQ(other_after, 0u);
  EXPECT_EQ(frame_storage_take().capacity(), 0u);
  EXPECT_EQ(frame_storage_release_all(), 0u);
  // A thread that ended took its store with it.
  std::thread([] { frame_storage_keep(std::vector<Float4>(64)); }).join();
  // The thread's 64 records were freed when it ended, so nothing is left to count and the release
  // must not touch the store that is gone.
  EXPECT_EQ(frame_storage_release_all(), 0u);
}
}  // namespace frame_test
