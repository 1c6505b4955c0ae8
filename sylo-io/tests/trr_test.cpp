/*
 * Runs the TRR reader and writer against each other, against reference values for fixture files,
 * and against files built byte by byte with an XDR writer. Most cases build a file in a temporary
 * directory, open it, and pull frames through one of the reader's routes: single frames, chunks,
 * selected atoms, a caller's buffer, or records by index. The routes share one reader position, so
 * a case rewinds before it reads the same frames again. Lengths go in as Å and are stored as nm,
 * which is why expected values carry a factor of 0.1 or 10, while forces pass unscaled.
 */
#include <gtest/gtest.h>

#include <random>

#include "sylo/io/trr.hpp"
#include "sylo/core/read_notices.hpp"
#include "xdr/trr_codec.hpp"
#include "xdr/xdr.hpp"
#include "xtc_trr_test_util.hpp"

namespace trr_test {

using namespace sylo::io;
using sylo::core::Float3;
using sylo::core::Float4;
using sylo::core::FrameBox;
using sylo::core::FrameChunkBuilder;
using namespace xtc_trr_test;

namespace {

// The pointers do not own anything; they refer to the expectation tables, which must outlive the
// fixture. frames and sums are parallel, one entry per frame, and each sums entry holds the totals
// of positions, velocities and forces in that order.
struct TrrFixture {
  const char* rel;
  const FrameExpect* frames;
  std::size_t n_frames;
  const std::array<double, 3>* sums;
  std::size_t natoms;
};

// Both array lengths are deduced from the tables, so n_frames cannot drift from the data. The
// tables are taken by reference because the result keeps pointers to them.
template <std::size_t N, std::size_t M>
TrrFixture make(const char* rel, const FrameExpect (&f)[N], const std::array<double, 3> (&s)[M],
                std::size_t n) {
  static_assert(N == M);
  return {rel, f, N, s, n};
}

const TrrFixture kTrrFixtures[] = {
    make("engine/md.trr", kMdTrr, kMdTrrSums, 1044),
    make("peer/cobrotoxin.trr", kCobTrr, kCobTrrSums, 19385),
    make("peer/coordinates/test.trr", kTestTrr, kTestTrrSums, 5),
};

// R may be Float3 or Float4, since only x, y and z are read. n must be at least 1 because the last
// row is read at n - 1. scale turns the expected printed values into the reader's units, while
// exact_sum is already in those units. A failed ASSERT here leaves only this helper, and the
// caller carries on.
template <typename R>
void expect_block(const R* rec, std::size_t n, const BlockExpect& e, double scale,
                  double exact_sum) {
  ASSERT_TRUE(e.present);
  double sum = 0;
  for (std::size_t a = 0; a < n; ++a) {
    // The sum is taken in double and in a fixed order, because floating-point addition in another
    // order can round differently and the comparison below is exact.
    sum += rec[a].x;
    sum += rec[a].y;
    sum += rec[a].z;
  }
  EXPECT_EQ(sum, exact_sum);  // every value, bit for bit, in file order
  const float first[3] = {rec[0].x, rec[0].y, rec[0].z};
  const float last[3] = {rec[n - 1].x, rec[n - 1].y, rec[n - 1].z};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(first[c], e.first[c] * scale, printed_tol(e.first[c]) * scale);
    EXPECT_NEAR(last[c], e.last[c] * scale, printed_tol(e.last[c]) * scale);
  }
}

// Gives 3n flat values that run from -40.25 to 55.75 times scale and repeat after 97 entries. With
// n = 7 only the first 21 are used, so the factors go from -40.25 to -20.25.
std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> v(3 * n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * (static_cast<float>(i % 97) - 40.25f);
  return v;
}

// Row i is {scale * i, -scale * i, 12.5}, so x and y depend on the atom and z does not depend on
// scale. With scale 0.5, row 2 is {1, -1, 12.5}.
std::vector<Float3> records(std::size_t n, float scale) {
  std::vector<Float3> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = Float3{scale * i, -scale * i, 12.5f};
  return v;
}

}  // namespace

// Walks each fixture in chunks of two and compares frame by frame, with f counting frames across
// chunks and i counting inside one chunk.
TEST(TrrReader, FixturesMatchGmxDump) {
  if (fixture("engine/md.trr").empty()) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
  for (const auto& fx : kTrrFixtures) {
    SCOPED_TRACE(fx.rel);
    auto r = io_trr_open(fixture(fx.rel));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    TrrReader& reader = **r;
    ASSERT_EQ(reader.n_atoms(), fx.natoms);
    EXPECT_EQ(reader.n_frames_hint(), std::optional<std::size_t>(fx.n_frames));
    auto b = FrameChunkBuilder::with_capacity(fx.natoms, 2);
    // The builder's velocity, force and lambda columns are optional; they are asked for here
    // because the loop below dereferences them.
    b.include_velocities = b.include_forces = b.include_lambda = true;
    std::size_t f = 0;
    for (;;) {
      auto got = reader.read_chunk(2, b);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // A short chunk does not end the loop, only a count of zero does, so a file with an odd
      // number of frames still gets its last one checked.
      if (*got == 0) break;
      auto chunk = b.finish();
      ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
      for (std::size_t i = 0; i < chunk->n_frames; ++i, ++f) {
        // This stops the test before fx.frames and fx.sums are indexed past their end if the
        // reader hands out too many frames; the check after the loop catches too few.
        ASSERT_LT(f, fx.n_frames);
        const FrameExpect& e = fx.frames[f];
        // The reference time is a printed decimal, so the tolerance follows from how it was
        // printed, plus a small margin for the arithmetic.
        EXPECT_NEAR((*chunk->time_ps)[i], e.time, printed_tol(e.time) + 1e-9);
        EXPECT_NEAR((*chunk->lambdas)[i], e.lambda, printed_tol(e.lambda));
        expect_box(chunk->boxes[i], e.box);
        // Frames lie one after another in a flat column, so atom a of frame i is at i * natoms +
        // a. In a file of 1044 atoms the second frame of a chunk starts at row 1044.
        const std::size_t off = i * fx.natoms;
        // Positions and velocities are compared in Å and Å/ps, hence the factor 10 on the nm
        // values; forces keep the file's unit, hence 1.
        expect_block(chunk->coords.data() + off, fx.natoms, e.x, 10, fx.sums[f][0]);
        expect_block(chunk->velocities->data() + off, fx.natoms, e.v, 10, fx.sums[f][1]);
        expect_block(chunk->forces->data() + off, fx.natoms, e.f, 1, fx.sums[f][2]);
      }
      // The chunk is moved from here, so this has to stay after the last comparison that reads it.
      b.recycle(std::move(*chunk));
    }
    EXPECT_EQ(f, fx.n_frames);
  }
}

// Writes one full frame and one with positions only, then reads both back frame by frame and once
// more as a chunk.
TEST(TrrWriter, RoundTripIsExactAndSelfConsistent) {
  TempDir tmp;
  const std::string path = tmp.file("rt.trr");
  const std::size_t n = 7;
  auto w = io_trr_create_writer(path, n);
  ASSERT_TRUE(w.has_value());
  const auto x = ramp(n, 0.37f);
  const auto v = records(n, 0.5f);
  const auto f = records(n, 3.25f);
  // Frame 0: everything; frame 1: positions only, no time or lambda.
  ASSERT_TRUE(io_trr_write_frame(*w, x, n, FrameBox::triclinic({30, 0, 0, 4, 31, 0, 2, 3, 32}), 5,
                                 0.25f, std::span<const Float3>(v), std::span<const Float3>(f),
                                 0.75f)
                  .has_value());
  ASSERT_TRUE(io_trr_write_frame(*w, x, n, FrameBox::none(), 40, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt)
                  .has_value());
  // The writer is still open when the file is read below, so its output has to be flushed first.
  ASSERT_TRUE(io_trr_flush(*w).has_value());

  auto r = io_trr_open(path);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  TrrInclude all{true, true, true, true, true};
  // The result has two layers: the outer one says whether reading succeeded, the inner one whether
  // there was a frame. Both must be checked before the frame is used.
  auto f0 = io_trr_read_frame(**r, all);
  ASSERT_TRUE(f0.has_value() && f0->has_value());
  const TrrFrame& a = **f0;
  for (std::size_t j = 0; j < n; ++j) {
    // Writing multiplies by 0.1f and reading by 10.0f, each rounding to float. The expected value
    // repeats the two steps in that order, as comparing with x itself could miss by the last bit.
    EXPECT_EQ(a.coords[j], (Float4{x[3 * j] * 0.1f * 10.0f, x[3 * j + 1] * 0.1f * 10.0f,
                                   x[3 * j + 2] * 0.1f * 10.0f, 1.0f}));
    EXPECT_EQ((*a.velocities)[j],
              (Float3{v[j].x * 0.1f * 10.0f, v[j].y * 0.1f * 10.0f, v[j].z * 0.1f * 10.0f}));
    EXPECT_EQ((*a.forces)[j], f[j]);  // forces pass unconverted: 12.5 stays 12.5
  }
  EXPECT_EQ(a.time, 0.25f);
  EXPECT_EQ(a.lambda, 0.75f);
  EXPECT_EQ(a.box.tag(), FrameBox::Tag::Triclinic);

  // f1 is a separate result, so a still refers to frame 0 and can be compared with the chunk at
  // the end of the test.
  auto f1 = io_trr_read_frame(**r, all);
  ASSERT_TRUE(f1.has_value() && f1->has_value());
  const TrrFrame& b = **f1;
  // No time was given for this frame, and it comes back as its step number, 40. Frame 0 has step 5
  // but time 0.25, so a given time wins over the step.
  EXPECT_EQ(b.time, 40.0f);
  EXPECT_EQ(b.lambda, 0.0f);
  EXPECT_EQ(b.box, FrameBox::none());  // written as zeros, read as no box
  // The frame has no velocity or force blocks: none, not zeros or frame 0's values.
  EXPECT_FALSE(b.velocities);
  EXPECT_FALSE(b.forces);
  // The end of the file is a success that holds no frame, not an error.
  auto end = io_trr_read_frame(**r, all);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  // The builder path carries the columns, zero for the frame without blocks.
  ASSERT_TRUE(io_trr_rewind(**r).has_value());
  auto bld = FrameChunkBuilder::with_capacity(n, 4);
  bld.include_velocities = bld.include_forces = bld.include_lambda = true;
  // Four frames are asked for and two exist, so the call returns 2 rather than failing.
  ASSERT_EQ(*io_trr_read_chunk(**r, 4, bld), 2u);
  auto chunk = bld.finish();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ((*chunk->velocities)[0], a.velocities->at(0));
  // Frame 1 holds neither: missing (NaN) rows.
  EXPECT_TRUE(sylo::core::rows_missing(std::span<const Float3>(*chunk->velocities).subspan(n, n)));
  // Frame 1 occupies rows n to 2n - 1 of the column, here rows 7 to 13.
  EXPECT_TRUE(sylo::core::rows_missing(std::span<const Float3>(*chunk->forces).subspan(n, n)));
  // Unlike the vector columns, a lambda that was not given reads as 0 and not as missing, because
  // the record itself has a lambda field.
  EXPECT_EQ(*chunk->lambdas, (std::vector<float>{0.75f, 0.0f}));
}

// Checks that skips, single-frame reads and selected reads move and obey the same position in a
// file of ten frames whose time equals their index.
TEST(TrrReader, SkipAndRewind) {
  TempDir tmp;
  const std::string path = tmp.file("ten.trr");
  const std::size_t n = 3;
  {
    // The writer lives only in this block, so it is destroyed before the file is opened below; no
    // explicit flush is made here.
    auto w = io_trr_create_writer(path, n);
    ASSERT_TRUE(w.has_value());
    for (std::size_t k = 0; k < 10; ++k) {
      // The scale k + 1 gives each frame its own coordinates, starting at 1 so that frame 0 is not
      // all zeros.
      const auto x = ramp(n, static_cast<float>(k + 1));
      ASSERT_TRUE(io_trr_write_frame(*w, x, n, FrameBox::orthorhombic(10, 10, 10), k,
                                     static_cast<float>(k), std::nullopt, std::nullopt,
                                     std::nullopt)
                      .has_value());
    }
  }
  auto r = io_trr_open(path);
  ASSERT_TRUE(r.has_value());
  TrrReader& reader = **r;
  EXPECT_EQ(reader.n_frames_hint(), std::optional<std::size_t>(10));
  const TrrInclude inc;

  ASSERT_TRUE(io_trr_rewind(reader).has_value());
  // Skipping 4 from the start passes frames 0 to 3, so the next frame read has time 4.
  EXPECT_EQ(*io_trr_skip_frames(reader, 4), 4u);
  auto next = io_trr_read_frame(reader, inc);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->time, 4.0f);
  // Frames 5 to 9 are left. A skip past the end returns how many frames it really passed, 5, and
  // is no error.
  EXPECT_EQ(*io_trr_skip_frames(reader, 100), 5u);
  auto b = FrameChunkBuilder::with_capacity(n, 2);
  EXPECT_EQ(*io_trr_read_chunk(reader, 0, b), 0u);

  // Selected reads use the shared gather.
  ASSERT_TRUE(io_trr_rewind(reader).has_value());
  // The selection is out of order and repeats atom 2. The output keeps the selection's order and
  // length, so it has three rows and rows 0 and 2 are equal.
  const std::uint32_t sel[] = {2, 0, 2};
  ASSERT_EQ(*reader.read_chunk_selected(1, sel, b), 1u);
  ASSERT_EQ(b.coords.size(), 3u);
  EXPECT_EQ(b.coords[0], b.coords[2]);
}

// Each bad argument must be refused with its exact message and without a byte reaching the file;
// bad paths must fail when the writer or reader is created.
TEST(TrrWriter, ChecksBeforeWriting) {
  TempDir tmp;
  const std::string path = tmp.file("w.trr");
  auto w = io_trr_create_writer(path, 4);
  ASSERT_TRUE(w.has_value());
  const auto x = ramp(4, 1);
  const auto v3 = records(3, 1);
  // Each row breaks a single rule for a writer of 4 atoms. The last step is 2^31, one more than a
  // signed 32-bit integer can hold.
  const struct {
    std::size_t n;
    std::optional<std::span<const Float3>> v, f;
    std::size_t step;
    const char* text;
  } cases[] = {
      {3, std::nullopt, std::nullopt, 0,
       "mismatch: frame atom count 3 does not match writer atom count 4"},
      {4, std::span<const Float3>(v3), std::nullopt, 0,
       "mismatch: velocity atom count 3 does not match writer atom count 4"},
      {4, std::nullopt, std::span<const Float3>(v3), 0,
       "mismatch: force atom count 3 does not match writer atom count 4"},
      {4, std::nullopt, std::nullopt, std::size_t{1} << 31,
       "invalid: TRR step 2147483648 exceeds 2147483647, the largest step the TRR format holds"},
  };
  for (const auto& c : cases) {
    auto e = io_trr_write_frame(*w, x, c.n, FrameBox::none(), c.step, std::nullopt, c.v, c.f,
                                std::nullopt);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), c.text);
  }
  // After a flush the file is still empty, which shows that the refused calls did not leave part
  // of a header behind.
  ASSERT_TRUE(io_trr_flush(*w).has_value());
  EXPECT_TRUE(slurp(path).empty());

  // The length 3 is passed explicitly, as the string would otherwise end at the NUL and become the
  // valid path "a".
  auto np = io_trr_create_writer(std::string("a\0b", 3), 1);
  ASSERT_FALSE(np.has_value());
  EXPECT_EQ(np.error().to_string(), "invalid: TRR path contains interior NUL");
  // The byte 0xff cannot occur in UTF-8, so the path is refused for its encoding, not reported as
  // a missing file.
  auto nu = io_trr_open(std::string("\xff\xfe.trr"));
  ASSERT_FALSE(nu.has_value());
  EXPECT_EQ(nu.error().to_string(), "invalid: TRR path is not valid UTF-8");
  // The directory "no" does not exist. The error comes from creating the writer, so the file is
  // opened there and not at the first write.
  auto cw = io_trr_create_writer(tmp.file("no/dir.trr"), 1);
  ASSERT_FALSE(cw.has_value());
  EXPECT_EQ(cw.error().to_string(),
            "io error: trr error: " + tmp.file("no/dir.trr") +
                ": failed to open TRR for write: " + tmp.file("no/dir.trr") +
                " (No such file or directory)");
}

// The first part covers files that cannot be opened as TRR, the second a file whose last frame is
// cut off, where opening works and reading stops early.
TEST(TrrReader, OpenErrorsAndDamagedFrames) {
  TempDir tmp;
  spit(tmp.file("empty.trr"), {});
  // The first four bytes are 0x07cb, big-endian 1995, while a TRR record starts with 1993.
  spit(tmp.file("magic.trr"), {0, 0, 7, 0xcb, 0, 0, 0, 0});
  {
    // A box-only frame announcing a billion atoms: refused, not allocated for.
    std::vector<unsigned char> bytes;
    sylo::io::xdr::BufWriter w(bytes);
    w.put_i32(1993);
    // 13 is the length of the tag with its terminating NUL. put_string then writes its own length,
    // 12, before the characters.
    w.put_i32(13);
    w.put_string("GMX_trn_file");
    // In these 13 header fields, the third is the box size, 36 bytes for nine floats, the eighth
    // to tenth are the sizes of positions, velocities and forces, and the eleventh is the atom
    // count.
    for (std::int32_t s : {0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 1000000000, 0, 0}) w.put_i32(s);
    // Time, lambda and the nine box values make 11 floats, so the body has the full length its
    // header announces and the file is not merely too short.
    for (int k = 0; k < 11; ++k) w.put_f32(1.0f);
    spit(tmp.file("huge.trr"), bytes);
  }
  // Errors name the file, and past the opening the frame.
  const auto at = [&](const char* name) { return "trr error: " + tmp.file(name) + ": "; };
  // A file that cannot be opened is an io error, while one that opens but does not start with a
  // usable record is a parse error. Both appear at open, before a frame is asked for.
  const std::pair<std::string, std::string> open_cases[] = {
      {tmp.file("missing.trr"), "io error: " + at("missing.trr") +
                                    "failed to open TRR for read: " + tmp.file("missing.trr") +
                                    " (No such file or directory)"},
      {tmp.file("empty.trr"), "parse error: " + at("empty.trr") +
                                  "Error while reading trajectory: C API returned error code "
                                  "ExdrEndOfFile"},
      {tmp.file("magic.trr"), "parse error: " + at("magic.trr") +
                                  "Error while reading trajectory: C API returned error code "
                                  "ExdrMagic"},
      {tmp.file("huge.trr"), "parse error: " + at("huge.trr") +
                                 "Error while reading trajectory: C API returned error code "
                                 "ExdrHeader"},
  };
  for (const auto& [p, text] : open_cases) {
    auto r = io_trr_open(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().to_string(), text);
  }

  // Ten complete frames and a cut-off eleventh: no count without reading, and
  // reading fails at it.
  const std::string path = tmp.file("cut.trr");
  {
    auto w = io_trr_create_writer(path, 5);
    ASSERT_TRUE(w.has_value());
    for (std::size_t k = 0; k < 11; ++k)
      ASSERT_TRUE(io_trr_write_frame(*w, ramp(5, 1), 5, FrameBox::none(), k, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt)
                      .has_value());
  }
  auto bytes = slurp(path);
  // The last block holds 5 atoms of 12 bytes, 60 bytes in all, so removing 10 ends the file inside
  // the positions of frame 10.
  bytes.resize(bytes.size() - 10);
  spit(path, bytes);
  auto r = io_trr_open(path);
  ASSERT_TRUE(r.has_value());
  // An empty hint means the count is unknown; it differs from a hint of 0, which says that there
  // are no frames.
  EXPECT_EQ((*r)->n_frames_hint(), std::nullopt);
  auto b = FrameChunkBuilder::with_capacity(5, 20);
  auto got = (*r)->read_chunk(10, b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 10u);
  // The file ends inside its last frame: the frames before it, told once.
  sylo::core::ReadNoticeScope notices;
  // The cut frame reads as the end of the file, not as an error, and asking again gives the same
  // answer. The notice scope has to exist before these calls to collect what they report.
  EXPECT_EQ((*r)->read_chunk(10, b).value(), 0u);
  EXPECT_EQ((*r)->read_chunk(10, b).value(), 0u);
  // The notice numbers frames from zero, so 10 is the eleventh frame. One entry after two reads
  // shows that it is not repeated.
  EXPECT_EQ(notices.take(), std::vector<std::string>{sylo_test::cut_notice(
                                path, 10, "the file ends in its positions")});
}

// Double-precision frames are narrowed to float.
TEST(TrrReader, DoublePrecisionFrames) {
  TempDir tmp;
  std::vector<unsigned char> bytes;
  namespace x = sylo::io::xdr;
  x::BufWriter w(bytes);
  const int n = 2;
  w.put_i32(1993);
  w.put_i32(13);
  w.put_string("GMX_trn_file");
  // The sizes carry the precision: 72 bytes for nine box values and 24 per atom mean 8 bytes a
  // value, against 36 and 12 in float records. With n = 2 the position and force blocks are 48
  // bytes each.
  const std::int32_t sizes[13] = {0, 0, 72, 0, 0, 0, 0, n * 24, 0, n * 24, n, 7, 0};
  for (auto s : sizes) w.put_i32(s);
  w.put_f64(1.5);   // time
  w.put_f64(0.25);  // lambda
  const double box[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
  w.put_f64_array(box, 9);
  const double pos[6] = {0.1234567890123, 1, 2, 3, 4, 5};
  w.put_f64_array(pos, 6);
  const double frc[6] = {-1e3, 2, 3, 4, 5, 6.5};
  w.put_f64_array(frc, 6);
  spit(tmp.file("d.trr"), bytes);

  auto r = io_trr_open(tmp.file("d.trr"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto fr = io_trr_read_frame(**r, TrrInclude{true, true, true, true, true});
  ASSERT_TRUE(fr.has_value() && fr->has_value()) << (fr ? "" : fr.error().to_string());
  // The order matters here: the value is narrowed to float first and multiplied by 10 afterwards.
  // Scaling in double and narrowing last could give a different last bit.
  EXPECT_EQ((*fr)->coords[0].x, static_cast<float>(0.1234567890123) * 10.0f);
  EXPECT_EQ((*fr)->coords[1].z, 50.0f);
  EXPECT_EQ((*(*fr)->forces)[0].x, -1000.0f);
  EXPECT_FALSE((*fr)->velocities);  // no velocity block
  EXPECT_EQ((*fr)->time, 1.5f);
  EXPECT_EQ((*fr)->lambda, 0.25f);
  // A matrix with only its diagonal set is read as an orthorhombic box, with 3 nm becoming 30 Å.
  EXPECT_EQ((*fr)->box, FrameBox::orthorhombic(30, 30, 30));
}

// Damages a real file in two ways, by cutting it at many lengths and by flipping random bits, and
// checks how many frames come out and what is reported.
TEST(TrrReader, TruncatedAndCorruptedFilesFailCleanly) {
  REQUIRE_FIXTURE(path, "engine/md.trr");
  const auto bytes = slurp(path);
  TempDir tmp;
  const std::string damaged = tmp.file("d.trr");
  // Returns the error text, or nothing when reading reached an end. frames is reset only after a
  // successful open, so callers start it at 0 for the case where opening fails.
  auto read_all = [&](std::size_t& frames) -> std::optional<std::string> {
    auto r = io_trr_open(damaged);
    if (!r) return r.error().to_string();
    auto b = FrameChunkBuilder::with_capacity((*r)->n_atoms(), 1);
    b.include_velocities = b.include_forces = true;
    frames = 0;
    for (;;) {
      auto got = (*r)->read_chunk(1, b);
      if (!got) return got.error().to_string();
      if (*got == 0) return std::nullopt;
      frames += *got;
    }
  };
  // The file holds 11 frames of equal size, which lets the checks below work out the frame of a
  // cut by division.
  const std::size_t frame_bytes = bytes.size() / 11;
  for (std::size_t cut = 1; cut < bytes.size(); cut += 3001) {
    // A cut exactly between two frames leaves a valid shorter file with nothing to report, so it
    // does not belong to this test.
    if (cut % frame_bytes == 0) continue;
    spit(damaged, std::vector<unsigned char>(bytes.begin(),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::size_t frames = 0;
    sylo::core::ReadNoticeScope notices;
    auto err = read_all(frames);
    const auto told = notices.take();
    // The complete frames before the cut must still be delivered. A cut at 2.5 frames gives 2, and
    // the notice then names frame 2, counted from zero.
    EXPECT_EQ(frames, cut / frame_bytes);
    if (frames == 0) {  // the first frame cut: refused
      ASSERT_TRUE(err.has_value()) << "cut at " << cut;
      EXPECT_TRUE(err->starts_with("parse error: trr error: ")) << *err;
      continue;
    }
    EXPECT_FALSE(err) << "cut at " << cut << ": " << *err;
    ASSERT_EQ(told.size(), 1u) << "cut at " << cut;
    EXPECT_TRUE(told[0].starts_with(damaged + ": frame " + std::to_string(frames) + " is cut ("))
        << told[0];
  }
  // The seed is fixed, so each run damages the file in the same places and a failure can be
  // repeated.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    auto copy = bytes;
    // Makes one to six flips of a single bit each, depending on the trial number; trial 5 makes
    // six.
    for (int k = 0; k < 1 + trial % 6; ++k)
      copy[rng() % copy.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    spit(damaged, copy);
    std::size_t frames = 0;
    auto err = read_all(frames);
    // An error is not required, because a flipped bit inside a coordinate still decodes as a
    // number. If there is one, it must be a parse error.
    if (err) {
      EXPECT_TRUE(err->starts_with("parse error: trr error: ")) << *err;
    }
    EXPECT_LE(frames, 11u);
  }
}

namespace {

// One TRR record of n atoms with the blocks asked for, every value of
// record k being k + 1 (positions), 10 (k + 1) (velocities) or 100 (k + 1)
// (forces), in nm, nm/ps and kJ mol^-1 nm^-1.
void put_record(sylo::io::xdr::BufWriter& w, int n, int k, bool x, bool v, bool f) {
  w.put_i32(1993);
  w.put_i32(13);
  w.put_string("GMX_trn_file");
  const std::int32_t vec = n * 12;
  // A size of 0 marks a block as absent. The step is 10 k, so a record's number can be told from
  // its step.
  const std::int32_t sizes[13] = {0, 0, 36, 0, 0, 0, 0, x ? vec : 0, v ? vec : 0, f ? vec : 0,
                                  n, 10 * k, 0};
  for (auto s : sizes) w.put_i32(s);
  w.put_f32(0.5f * static_cast<float>(k));
  w.put_f32(0.0f);
  const float box[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
  w.put_f32_array(box, 9);
  // The blocks follow in the order of their sizes in the header: positions, velocities, forces.
  // Changing this order would make readers take one block for another.
  for (const auto& [on, scale] : {std::pair{x, 1.0f}, std::pair{v, 10.0f}, std::pair{f, 100.0f}})
    if (on) {
      const std::vector<float> vals(static_cast<std::size_t>(3 * n),
                                    scale * static_cast<float>(k + 1));
      w.put_f32_array(vals.data(), vals.size());
    }
}

// Says which blocks a record gets: positions, velocities, forces.
struct Rec {
  bool x, v, f;
};

// Records are numbered from first, which lets a tail be built separately and appended to an
// earlier file with steps and values that go on from it.
std::vector<unsigned char> records_file(int n, std::initializer_list<Rec> recs, int first = 0) {
  std::vector<unsigned char> bytes;
  sylo::io::xdr::BufWriter w(bytes);
  int k = first;
  for (const Rec& r : recs) put_record(w, n, k++, r.x, r.v, r.f);
  return bytes;
}

}  // namespace

// What mdrun writes with nstvout or nstfout unlike nstxout: records without
// positions between the frames. A frame is a record with positions, with its
// own velocities and forces; the other records are read by no route, and
// no frame takes a value of theirs.
TEST(TrrReader, RecordsWithoutPositionsAreNotFrames) {
  TempDir tmp;
  const int n = 2;
  // Records 0..6 (steps 0, 10, ... 60): frames are 1, 3 and 5.
  const auto bytes = records_file(n, {{false, true, false},
                                      {true, true, false},
                                      {false, true, true},
                                      {true, false, false},
                                      {false, false, true},
                                      {true, false, true},
                                      {false, true, false}});
  const std::string path = tmp.file("v.trr");
  spit(path, bytes);
  const std::vector<std::int64_t> steps{10, 30, 50};
  const std::vector<float> times{0.5f, 1.5f, 2.5f};

  auto r = io_trr_open(path);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  TrrReader& reader = **r;
  EXPECT_EQ(reader.n_atoms(), 2u);
  // The hint counts frames, so it is 3 although the file has seven records.
  EXPECT_EQ(reader.n_frames_hint(), std::optional<std::size_t>(3));

  auto b = FrameChunkBuilder::with_capacity(n, 8);
  b.include_velocities = b.include_forces = true;
  ASSERT_EQ(*reader.read_chunk(8, b), 3u);
  auto chunk = b.finish();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->steps, std::optional(steps));
  EXPECT_EQ(chunk->time_ps, std::optional(times));
  for (std::size_t f = 0; f < 3; ++f) {
    // Frame 1 comes from record 3, whose positions are 4 nm, so 40 Å is expected.
    const float x = 10.0f * static_cast<float>(2 * f + 2);  // record 2f + 1, in Å
    EXPECT_EQ(chunk->coords[f * n], (Float4{x, x, x, 1})) << f;
  }
  // Velocities of frame 0 only (record 1's), forces of frame 2 only (record 5's).
  const auto rows = [&](const std::vector<Float3>& col, std::size_t f) {
    return std::span<const Float3>(col).subspan(f * n, n);
  };
  // Record 1 holds 20 nm/ps, read as 200 Å/ps. Record 2 also has velocities but no positions, and
  // its values must not turn up in frame 1.
  EXPECT_EQ(rows(*chunk->velocities, 0)[0], (Float3{200, 200, 200}));
  EXPECT_TRUE(sylo::core::rows_missing(rows(*chunk->velocities, 1)));
  EXPECT_TRUE(sylo::core::rows_missing(rows(*chunk->velocities, 2)));
  EXPECT_TRUE(sylo::core::rows_missing(rows(*chunk->forces, 0)));
  EXPECT_TRUE(sylo::core::rows_missing(rows(*chunk->forces, 1)));
  EXPECT_EQ(rows(*chunk->forces, 2)[1], (Float3{600, 600, 600}));
  b.recycle(std::move(*chunk));
  EXPECT_EQ(*reader.read_chunk(8, b), 0u);

  // Skips count frames; every other route reads the same frames.
  ASSERT_TRUE(reader.rewind().has_value());
  // Passes the frames of records 1 and 3 along with the records between them, so the next read
  // gives record 5 at time 2.5.
  EXPECT_EQ(*reader.skip_frames(2), 2u);
  auto last = io_trr_read_frame(reader, TrrInclude{true, true, true, true, true});
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->time, 2.5f);
  EXPECT_FALSE((*last)->velocities);
  EXPECT_EQ((*(*last)->forces)[0], (Float3{600, 600, 600}));
  EXPECT_FALSE(io_trr_read_frame(reader, TrrInclude{})->has_value());
  ASSERT_TRUE(reader.rewind().has_value());
  EXPECT_EQ(*reader.skip_frames(9), 3u);

  ASSERT_TRUE(reader.rewind().has_value());
  // Room for 8 frames of 2 atoms with 3 floats each, more than the file needs.
  std::vector<float> out(3 * n * 8);
  EXPECT_EQ(reader.read_into_buffer(8, {}, out)->value_or(0), 3u);
  // Frame 1 starts after the 6 floats of frame 0, and its positions are 40 Å.
  EXPECT_EQ(out[3 * n], 40.0f);
  const std::uint32_t sel[] = {1};
  ASSERT_TRUE(reader.rewind().has_value());
  EXPECT_EQ(reader.read_into_buffer(8, sel, out)->value_or(0), 3u);
  // With one atom selected the frames are packed 3 floats apart, not 6, so the three frames fill
  // the first 9 floats.
  EXPECT_EQ((std::vector<float>(out.begin(), out.begin() + 9)),
            (std::vector<float>{20, 20, 20, 40, 40, 40, 60, 60, 60}));
  ASSERT_TRUE(reader.rewind().has_value());
  ASSERT_EQ(*reader.read_chunk_selected(8, sel, b), 3u);
  chunk = b.finish();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->steps, std::optional(steps));
  EXPECT_EQ(chunk->coords[2], (Float4{60, 60, 60, 1}));
  b.recycle(std::move(*chunk));

  // A file that grows is passed by its records' headers from the last
  // known frame: records without positions are passed there too.
  const std::string grown = tmp.file("g.trr");
  spit(grown, records_file(n, {{true, true, false}, {false, true, false}}));
  auto g = io_trr_open(grown);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->n_frames_hint(), std::optional<std::size_t>(1));
  auto more = slurp(grown);
  // The tail starts at record 2, so its frames are record 3 with step 30 and record 5 with step
  // 50.
  const auto tail = records_file(n, {{false, false, true}, {true, false, false}, {false, true, false},
                                     {true, true, true}},
                                 2);
  more.insert(more.end(), tail.begin(), tail.end());
  spit(grown, more);
  // The reader was opened before the file grew. The skip passes the frame it knew, record 0, and
  // then record 3 from the appended part.
  EXPECT_EQ(*(*g)->skip_frames(2), 2u);
  ASSERT_EQ(*(*g)->read_chunk(4, b), 1u);
  chunk = b.finish();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->steps, std::optional(std::vector<std::int64_t>{50}));
  EXPECT_EQ(chunk->coords[0], (Float4{60, 60, 60, 1}));
  ASSERT_TRUE((*g)->rewind().has_value());
  EXPECT_EQ(*(*g)->skip_frames(9), 3u);
  // The hint was 1 at opening and is 3 once the reader has gone through the grown file.
  EXPECT_EQ((*g)->n_frames_hint(), std::optional<std::size_t>(3));

  // No record with positions: no frames.
  spit(tmp.file("none.trr"), records_file(n, {{false, true, false}, {false, false, true}}));
  auto none = io_trr_open(tmp.file("none.trr"));
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  // A file of valid records without positions opens without error and has a known count of zero.
  EXPECT_EQ((*none)->n_frames_hint(), std::optional<std::size_t>(0));
  EXPECT_EQ(*(*none)->read_chunk(4, b), 0u);

  // The file ending inside a record after a frame ends it inside the next
  // frame's records: told once, as a cut frame is.
  auto cut = records_file(n, {{false, true, false}, {true, true, false}, {false, true, true}});
  cut.resize(cut.size() - 8);  // inside record 2
  spit(tmp.file("cut.trr"), cut);
  auto c = io_trr_open(tmp.file("cut.trr"));
  ASSERT_TRUE(c.has_value());
  sylo::core::ReadNoticeScope notices;
  // The first read returns record 1 as frame 0. The second meets the cut record, which has no
  // positions of its own, and the notice still counts it to frame 1.
  EXPECT_EQ(*(*c)->read_chunk(1, b), 1u);
  EXPECT_EQ(*(*c)->read_chunk(1, b), 0u);
  EXPECT_EQ(notices.take(), std::vector<std::string>{sylo_test::cut_notice(
                                tmp.file("cut.trr"), 1, "the file ends in its forces")});
}
// Mixes frames and records without positions in one file, then checks that the frame reader sees
// only the former while the record reader gives access to each by index.
TEST(TrrWriter, RecordsWithoutPositionsAreWrittenAndReadRecordByRecord) {
  TempDir tmp;
  const std::string path = tmp.file("r.trr");
  const std::size_t n = 3;
  auto w = io_trr_create_writer(path, n);
  ASSERT_TRUE(w.has_value());
  const auto x = ramp(n, 1.5f);
  const auto v = records(n, 0.5f);
  const auto f = records(n, 3.25f);
  const auto box = FrameBox::orthorhombic(20, 21, 22);
  using Rows = std::optional<std::span<const Float3>>;
  // Steps 0 (positions, velocities), 5 (velocities), 10 (forces), 15 (positions).
  ASSERT_TRUE(io_trr_write_frame(*w, x, n, box, 0, 0.0f, Rows(v), std::nullopt, std::nullopt));
  ASSERT_TRUE(io_trr_write_record(*w, std::nullopt, box, 5, 0.01f, Rows(v), std::nullopt, 0.5f));
  ASSERT_TRUE(io_trr_write_record(*w, std::nullopt, box, 10, 0.02f, std::nullopt, Rows(f),
                                  std::nullopt));
  ASSERT_TRUE(io_trr_write_frame(*w, x, n, box, 15, 0.03f, std::nullopt, std::nullopt,
                                 std::nullopt));
  // A record of nothing would be no record any reader takes.
  auto empty = io_trr_write_record(*w, std::nullopt, box, 20, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt);
  // The refusal must leave the file as it was, which the count of four headers below confirms.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "a TRR record without positions needs velocities or forces");
  ASSERT_TRUE(io_trr_flush(*w).has_value());

  auto frames = io_trr_open(path);
  ASSERT_TRUE(frames.has_value()) << frames.error().to_string();
  EXPECT_EQ((*frames)->n_frames_hint(), std::optional<std::size_t>(2));

  auto recs = io_trr_open_records(path);
  ASSERT_TRUE(recs.has_value()) << recs.error().to_string();
  const auto& heads = recs->heads();
  ASSERT_EQ(heads.size(), 4u);
  const std::int32_t steps[] = {0, 5, 10, 15};
  // The columns are positions, velocities and forces, and the rows follow the order of writing.
  const bool has[4][3] = {{true, true, false}, {false, true, false}, {false, false, true},
                          {true, false, false}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(heads[k].step, steps[k]);
    EXPECT_EQ((std::array{heads[k].positions, heads[k].velocities, heads[k].forces}),
              (std::array{has[k][0], has[k][1], has[k][2]}))
        << k;
  }
  auto r1 = recs->read(1);
  ASSERT_TRUE(r1.has_value()) << r1.error().to_string();
  EXPECT_FALSE(r1->positions || r1->forces);
  EXPECT_EQ(r1->step, 5);
  EXPECT_EQ(r1->time, 0.01f);
  EXPECT_EQ(r1->lambda, 0.5f);
  const auto* o = r1->box.as_orthorhombic();
  ASSERT_TRUE(o);
  // Box lengths go through the same two roundings as positions, so the expected values repeat them
  // instead of using 20, 21 and 22.
  EXPECT_EQ((std::array{o->lx, o->ly, o->lz}),
            (std::array{20 * 0.1f * 10.0f, 21 * 0.1f * 10.0f, 22 * 0.1f * 10.0f}));
  EXPECT_EQ((*r1->velocities)[2], (Float3{v[2].x * 0.1f * 10.0f, v[2].y * 0.1f * 10.0f,
                                         v[2].z * 0.1f * 10.0f}));
  auto r2 = recs->read(2);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2->forces, f);
  auto r3 = recs->read(3);
  ASSERT_TRUE(r3.has_value() && r3->positions);
  // x is flat, so the y of atom 1 is at 3 * 1 + 1 = 4.
  EXPECT_EQ((*r3->positions)[1].y, x[4] * 0.1f * 10.0f);
  // Valid indices are 0 to 3; one past the last record is an error, not an empty result.
  EXPECT_FALSE(recs->read(4).has_value());
}

}  // namespace trr_test
