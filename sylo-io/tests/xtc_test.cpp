/*
 * Checks XTC reading and writing through real files, against tables of printed GROMACS values and
 * against its own round trips. On the reading side, an open yields a reader, each chunk read fills
 * a caller-owned builder, and `finish` turns that into a chunk with boxes, times and coordinates;
 * a count of 0 marks the end. The reader holds one file position shared by chunk, buffer, selected
 * and skip calls, so the order of calls within a test matters. On the writing side, frames must be
 * flushed before a second handle reads them. Coordinates are in Å in memory and nm in the file,
 * hence the factors of 10. Many error texts are compared whole, so rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "sylo/io/xtc.hpp"
#include "sylo/core/read_notices.hpp"
#include "xtc_trr_test_util.hpp"

namespace xtc_test {

using namespace sylo::io;
using sylo::core::FrameBox;
using sylo::core::FrameChunkBuilder;
using namespace xtc_trr_test;

namespace {

// One reference trajectory. `frames` and `ints` run in parallel: entry f of each describes frame
// f, and both have `n_frames` entries.
struct XtcFixture {
  const char* rel;
  const FrameExpect* frames;
  std::size_t n_frames;
  const std::array<long long, 2>* ints;
  std::size_t natoms;
};

// Taking the tables by array reference lets the compiler deduce their lengths, and the assert
// rejects a pair of unequal length, which would let `ints[f]` run past its end. Only pointers are
// kept, so the tables must outlive the fixture.
template <std::size_t N, std::size_t M>
XtcFixture make(const char* rel, const FrameExpect (&f)[N], const std::array<long long, 2> (&i)[M],
                std::size_t n) {
  static_assert(N == M);
  return {rel, f, N, i, n};
}

const XtcFixture kXtcFixtures[] = {
    make("engine/md.xtc", kMdXtc, kMdXtcInts, 1044),
    make("peer/adk_oplsaa.xtc", kAdkXtc, kAdkXtcInts, 47681),
    make("peer/cobrotoxin.xtc", kCobXtc, kCobXtcInts, 19385),
    make("peer/coordinates/test.xtc", kTestXtc, kTestXtcInts, 5),
};

// Returns 3n values laid out x, y, z per atom. The fixed seed makes a failing run repeatable.
std::vector<float> random_coords(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> x(3 * n);
  for (auto& v : x) v = u(rng);
  return x;
}

}  // namespace

// Every frame of every fixture: step-free delivery of box, time and the
// positions on GROMACS's 0.001 nm grid, checked exactly through integer sums.
TEST(XtcReader, FixturesMatchGmxDump) {
  // Only the first file is probed. A folder that has it but lacks another fixture does not skip
  // the test.
  if (fixture("engine/md.xtc").empty()) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
  for (const auto& fx : kXtcFixtures) {
    SCOPED_TRACE(fx.rel);
    auto r = io_xtc_open(fixture(fx.rel));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto& reader = **r;
    ASSERT_EQ(reader.n_atoms(), fx.natoms);
    auto b = FrameChunkBuilder::with_capacity(fx.natoms, 4);
    std::size_t f = 0;
    for (;;) {
      auto got = reader.read_chunk(4, b);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      if (*got == 0) break;
      auto chunk = b.finish();
      ASSERT_TRUE(chunk.has_value());
      for (std::size_t i = 0; i < chunk->n_frames; ++i, ++f) {
        // Stops before the table is indexed past its end if the reader delivers too many frames;
        // the check after the loop catches too few.
        ASSERT_LT(f, fx.n_frames);
        const FrameExpect& e = fx.frames[f];
        EXPECT_NEAR((*chunk->time_ps)[i], e.time, printed_tol(e.time) + 1e-9);
        expect_box(chunk->boxes[i], e.box);
        auto rec = chunk->frame_coords(i);
        long long isum = 0, wsum = 0;
        for (std::size_t a = 0; a < fx.natoms; ++a) {
          const float xyz[3] = {rec[a].x, rec[a].y, rec[a].z};
          ASSERT_EQ(rec[a].w, 1.0f);
          for (int c = 0; c < 3; ++c) {
            // Positions arrive in Å, where the 0.001 nm grid is 0.01 Å, so multiplying by 100 and
            // rounding recovers the whole grid number: 1.234 nm arrives as about 12.34 and gives
            // 1234. Rounding removes the float error, so the sums can be compared exactly.
            const long long q = std::llround(xyz[c] * 100.0);
            isum += q;
            // The weight is the value's position counted from 1, so values in the wrong order show
            // up here though the plain sum stays equal. With 5 and 7 in the first two places the
            // sum is 5 + 14 = 19; swapped, it is 7 + 10 = 17.
            wsum += static_cast<long long>(3 * a + c + 1) * q;
          }
        }
        EXPECT_EQ(isum, fx.ints[f][0]);
        EXPECT_EQ(wsum, fx.ints[f][1]);
        for (int c = 0; c < 3; ++c) {
          const float first[3] = {rec[0].x, rec[0].y, rec[0].z};
          const float last[3] = {rec[fx.natoms - 1].x, rec[fx.natoms - 1].y, rec[fx.natoms - 1].z};
          // The printed values are in nm, so both the value and its tolerance are scaled by 10.
          EXPECT_NEAR(first[c], e.x.first[c] * 10, printed_tol(e.x.first[c]) * 10);
          EXPECT_NEAR(last[c], e.x.last[c] * 10, printed_tol(e.x.last[c]) * 10);
        }
      }
      // Hands the chunk back to the builder for the next read. The chunk is moved from, so this
      // has to stay its last use in the pass.
      b.recycle(std::move(*chunk));
    }
    EXPECT_EQ(f, fx.n_frames);
    // Even after a full pass the reader offers no frame count.
    EXPECT_FALSE(reader.n_frames_hint().has_value());
  }
}

TEST(XtcReader, ChunksSkipRewindAndFastPaths) {
  REQUIRE_FIXTURE(path, "peer/adk_oplsaa.xtc");  // 10 frames
  auto r = io_xtc_open(path);
  ASSERT_TRUE(r.has_value());
  XtcReader& reader = **r;
  const std::size_t n = reader.n_atoms();
  auto b = FrameChunkBuilder::with_capacity(n, 4);
  std::vector<std::size_t> counts;
  for (;;) {
    auto got = io_xtc_read_chunk(reader, 4, b);
    ASSERT_TRUE(got.has_value());
    counts.push_back(*got);
    if (*got == 0) break;
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 0}));
  EXPECT_EQ(*io_xtc_read_chunk(reader, 4, b), 0u);  // the end is not a state

  ASSERT_TRUE(io_xtc_rewind(reader).has_value());
  // A request for no frames must not advance the reader. The frame read next is compared below
  // with the first frame after a rewind, which would show a lost frame.
  EXPECT_EQ(*io_xtc_read_chunk(reader, 0, b), 0u);
  EXPECT_EQ(b.n_frames, 0u);
  ASSERT_EQ(*io_xtc_read_chunk(reader, 1, b), 1u);
  // A copy is needed because later reads refill the same builder.
  const std::vector<sylo::core::Float4> first(b.coords.begin(), b.coords.end());

  // The fast path gives the same numbers as the builder.
  ASSERT_TRUE(io_xtc_rewind(reader).has_value());
  // With 47681 atoms a frame takes 143043 floats and the buffer has 357607, so two frames (286086)
  // fit and the last float must keep its -1. The request for 100 frames is limited by the buffer.
  std::vector<float> buf(3 * n * 5 / 2, -1.0f);  // room for 2.5 frames
  auto got = io_xtc_read_into_buffer(reader, 100, buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2u);
  for (std::size_t a = 0; a < n; ++a) {
    ASSERT_EQ(buf[3 * a], first[a].x);
    ASSERT_EQ(buf[3 * a + 2], first[a].z);
  }
  EXPECT_EQ(buf.back(), -1.0f);  // nothing beyond the frames written
  // One float short of a frame gives a count of 0, not an error, and leaves the position alone;
  // the skip counts below depend on that.
  std::vector<float> small(3 * n - 1);
  EXPECT_EQ(*io_xtc_read_into_buffer(reader, 5, small), 0u);

  // Skipping: 2 read, 5 skipped, 3 left.
  auto sk = io_xtc_skip_frames(reader, 5);
  ASSERT_TRUE(sk.has_value());
  EXPECT_EQ(*sk, 5u);
  // Of 10 frames, 2 were read and 5 skipped, so 3 remain. Skipping past the end returns the number
  // actually skipped.
  EXPECT_EQ(*io_xtc_skip_frames(reader, 10), 3u);

  // Selected reads: repeated indices, cache kept, bounds checked before reading.
  ASSERT_TRUE(io_xtc_rewind(reader).has_value());
  // Output atom k is file atom `sel[k]`, so order and repeats are kept: three atoms come out, the
  // first and last equal.
  const std::uint32_t sel[] = {2, 0, 2};
  auto s = io_xtc_read_selected(reader, 1, sel, b);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(b.coords.size(), 3u);
  EXPECT_EQ(b.coords[0], first[2]);
  EXPECT_EQ(b.coords[1], first[0]);
  EXPECT_EQ(b.coords[2], first[2]);
  // Valid indices run from 0 to n - 1, so n is the smallest one refused.
  const std::uint32_t bad[] = {0, static_cast<std::uint32_t>(n)};
  auto e = io_xtc_read_selected(reader, 1, bad, b);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(
      e.error().to_string(),
      fmt::format("mismatch: selection index {} out of bounds for trajectory with {} atoms", n, n));
  // The refused selection must not replace the one cached by the last good call.
  EXPECT_EQ(std::vector<std::uint32_t>(reader.cached_selection().begin(),
                                       reader.cached_selection().end()),
            (std::vector<std::uint32_t>{2, 0, 2}));
  // Three selected atoms take 9 floats per frame, so 27 floats hold 3 frames and the request for
  // 10 returns 3.
  std::vector<float> sbuf(9 * 3);
  auto sf = io_xtc_read_into_buffer_selected(reader, 10, sel, sbuf);
  ASSERT_TRUE(sf.has_value());
  EXPECT_EQ(*sf, 3u);
  EXPECT_EQ(*io_xtc_read_into_buffer_selected(reader, 10, {}, sbuf), 0u);
}

TEST(XtcWriter, RoundTripWithinQuantumAndGromacsLayout) {
  TempDir tmp;
  struct Case {
    std::size_t n;
    float lo, hi;
  };
  // Uncompressed small systems, ordinary boxes, and coordinates far from the origin.
  for (const Case c : {Case{1, -5, 5}, Case{9, 0, 3}, Case{10, 0, 3}, Case{500, 0, 60},
                       Case{300, -20000, 20000}, Case{50, 1e5f, 1.2e5f}, Case{20, -1e6f, 1e6f}}) {
    SCOPED_TRACE(c.n);
    // All cases share this name, so creating a writer has to replace the previous file; leftovers
    // would change the frame or atom count read back.
    const std::string path = tmp.file("rt.xtc");
    auto w = io_xtc_create_writer(path, c.n);
    ASSERT_TRUE(w.has_value());
    std::vector<std::vector<float>> written;
    for (int f = 0; f < 3; ++f) {
      // Each frame gets its own seed, so frames returned in the wrong order fail the comparison.
      written.push_back(random_coords(c.n, c.lo, c.hi, 17u + f));
      const auto box = f == 0   ? FrameBox::none()
                       : f == 1 ? FrameBox::orthorhombic(30, 31, 32)
                                : FrameBox::triclinic({30, 0, 0, 5, 30, 0, 5, 5, 30});
      auto ok = io_xtc_write_frame(*w, written.back(), c.n, box, 250u * f,
                                   f == 2 ? std::optional<float>(7.5f) : std::nullopt);
      ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    }
    // The writer is still open while the file is read back, so its frames have to reach the file
    // first.
    ASSERT_TRUE(io_xtc_flush(*w).has_value());
    auto r = io_xtc_open(path);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto b = FrameChunkBuilder::with_capacity(c.n, 3);
    ASSERT_EQ(*(*r)->read_chunk(5, b), 3u);
    auto chunk = b.finish();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->boxes[0], FrameBox::none());  // written as zeros, read as no box
    EXPECT_EQ(chunk->boxes[1].tag(), FrameBox::Tag::Orthorhombic);
    EXPECT_EQ(chunk->boxes[2].tag(), FrameBox::Tag::Triclinic);
    EXPECT_EQ((*chunk->time_ps)[0], 0.0f);
    // Frame 1 was written at step 250 without a time, and the step comes back as its time. Frame 2
    // had step 500 and time 7.5, and the given time wins.
    EXPECT_EQ((*chunk->time_ps)[1], 250.0f);
    EXPECT_EQ((*chunk->time_ps)[2], 7.5f);
    for (int f = 0; f < 3; ++f) {
      auto rec = chunk->frame_coords(f);
      for (std::size_t a = 0; a < c.n; ++a) {
        const float xyz[3] = {rec[a].x, rec[a].y, rec[a].z};
        for (int k = 0; k < 3; ++k) {
          // Rounding to the 0.01 Å grid moves a value by at most 0.005. The relative term matters
          // for large values only: near 1e6 the floats themselves are 0.0625 apart, and the bound
          // grows to about 0.305.
          const float want = written[f][3 * a + k];
          // 0.005 Å quantum plus float spacing of large values.
          ASSERT_NEAR(xyz[k], want, 0.0051 + std::abs(want) * 3e-7)
              << "frame " << f << " atom " << a;
        }
      }
    }
  }
}

TEST(XtcWriter, RefusesWithoutWritingAndReportsErrors) {
  TempDir tmp;
  const std::string path = tmp.file("w.xtc");
  auto w = io_xtc_create_writer(path, 12);
  ASSERT_TRUE(w.has_value());
  auto x = random_coords(12, 0, 10, 3);
  auto e = io_xtc_write_frame(*w, x, 11, FrameBox::none(), 0, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "mismatch: frame atom count 11 does not match writer atom count 12");
  // 2^31 is one more than the largest signed 32-bit integer.
  e = io_xtc_write_frame(*w, x, 12, FrameBox::none(), std::size_t{1} << 31, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "invalid: XTC step 2147483648 exceeds 2147483647, the largest step the XTC format "
            "holds");
  // Index 5 is atom 5 / 3 = 1, component 5 % 3 = 2, which is why the messages name atom 1 and,
  // below, z.
  x[5] = std::nanf("");
  e = io_xtc_write_frame(*w, x, 12, FrameBox::none(), 1, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "invalid: frame coords value nan of atom 1 is not a finite number");
  // 3e38 Å becomes 3e37 nm. The limit of 2147483.52 nm is 2147483520 grid steps, or 2^31 - 128,
  // the largest float below 2^31.
  x[5] = 3e38f;  // finite, but beyond what the compressed integers hold
  e = io_xtc_write_frame(*w, x, 12, FrameBox::none(), 1, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "invalid: XTC z coordinate 3e+37 nm of atom 1 is outside the range XTC holds, "
            "-2147483.52 to 2147483.52 nm");
  // Flushing first makes sure that anything the writer had buffered for a refused frame would show
  // in the file.
  ASSERT_TRUE(io_xtc_flush(*w).has_value());
  EXPECT_TRUE(slurp(path).empty());  // nothing was appended for the refused frames

  auto bad = io_xtc_create_writer(tmp.file("no/such/dir.xtc"), 3);
  ASSERT_FALSE(bad.has_value());
  const std::string no_dir = tmp.file("no/such/dir.xtc");
  EXPECT_EQ(bad.error().to_string(), "io error: xtc error: " + no_dir +
                                         ": Could not open file at " + no_dir +
                                         " in mode Write (No such file or directory)");
  // The explicit length keeps the NUL inside the path; built from the literal alone, the string
  // would end after "a".
  auto np = io_xtc_open(std::string("a\0b", 3));
  ASSERT_FALSE(np.has_value());
  EXPECT_EQ(np.error().kind(), sylo::core::TrajError::Kind::Parse);
}

TEST(XtcReader, OpenErrors) {
  TempDir tmp;
  spit(tmp.file("empty.xtc"), {});
  spit(tmp.file("magic.xtc"), {0, 0, 7, 0xc9, 0, 0, 0, 5});
  std::vector<unsigned char> neg(52 + 8, 0);
  neg[2] = 7;
  neg[3] = 0xcb;
  // Four bytes from index 4, high byte first, hold the atom count: ff ff ff fe is -2, the number
  // in the expected text.
  neg[4] = neg[5] = neg[6] = 0xff;
  neg[7] = 0xfe;
  spit(tmp.file("neg.xtc"), neg);
  // Errors at open name the file, no frame.
  const auto at = [&](const char* name) {
    return "parse error: xtc error: " + tmp.file(name) + ": ";
  };
  // A missing file counts as a parse error when opened for reading, whereas a failed create in the
  // writer test is an io error.
  const std::pair<std::string, std::string> cases[] = {
      {tmp.file("missing.xtc"),
       at("missing.xtc") + "Could not open file at " + tmp.file("missing.xtc") +
           " in mode Read (No such file or directory)"},
      {tmp.file("empty.xtc"), at("empty.xtc") +
                                  "Error while reading atom number from trajectory: C API "
                                  "returned error code ExdrEndOfFile"},
      {tmp.file("magic.xtc"), at("magic.xtc") +
                                  "Error while reading atom number from trajectory: C API "
                                  "returned error code ExdrMagic"},
      {tmp.file("neg.xtc"), at("neg.xtc") +
                                "Illegal atom count while reading atom number from trajectory: "
                                "Failed to cast -2 to unsigned size"},
  };
  for (const auto& [path, text] : cases) {
    auto r = io_xtc_open(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().to_string(), text);
  }
}

TEST(XdrBox, ThresholdAndConversion) {
  // Rows in nm. Off-diagonal values of 5e-7 still count as zero, while 1e-6 in the next box is
  // enough to make it triclinic.
  const float ortho[9] = {2, 5e-7f, 5e-7f, 5e-7f, 3, 5e-7f, 5e-7f, 5e-7f, 4};
  EXPECT_EQ(io_xdr_box_to_frame_box(ortho), FrameBox::orthorhombic(20, 30, 40));
  float tri[9] = {2, 0, 0, 1e-6f, 3, 0, 0, 0, 4};
  EXPECT_EQ(io_xdr_box_to_frame_box(tri).tag(), FrameBox::Tag::Triclinic);
  // NaN fails every ordered comparison, so the conversion must ask whether each off-diagonal is
  // small; asking whether one is large would let NaN pass as orthorhombic.
  tri[3] = std::nanf("");
  EXPECT_EQ(io_xdr_box_to_frame_box(tri).tag(), FrameBox::Tag::Triclinic);
  const auto m = io_frame_box_to_xdr_box(FrameBox::orthorhombic(10, 20, 30));
  // The expected value repeats the float product because the comparison is exact; dividing by 10
  // may round differently.
  EXPECT_EQ(m[0], 10 * 0.1f);
  EXPECT_EQ(m[4], 20 * 0.1f);
  EXPECT_EQ(m[1], 0.0f);
  EXPECT_EQ(io_frame_box_to_xdr_box(FrameBox::none()), (std::array<float, 9>{}));
  // Nine zeros are no box (GROMACS writes them so); any other value keeps the box.
  EXPECT_EQ(io_xdr_box_to_frame_box(std::array<float, 9>{}), FrameBox::none());
  // Negative zero equals zero, so this is still no box; a comparison of raw bytes would keep it.
  EXPECT_EQ(io_xdr_box_to_frame_box(std::array<float, 9>{0, 0, 0, 0, -0.0f, 0, 0, 0, 0}),
            FrameBox::none());
  EXPECT_EQ(io_xdr_box_to_frame_box(std::array<float, 9>{2, 0, 0, 0, 0, 0, 0, 0, 0}),
            FrameBox::orthorhombic(20, 0, 0));
}

// Damaged copies of real files: cut at many offsets (the whole frames before
// the cut, told once; an error where it cuts the first frame) and with bytes
// flipped, reading ends with the file's frames or an error text, never a
// fault or a hang.
TEST(XtcReader, TruncatedAndCorruptedFilesFailCleanly) {
  REQUIRE_FIXTURE(path, "engine/md.xtc");
  const auto bytes = slurp(path);
  TempDir tmp;
  const std::string damaged = tmp.file("d.xtc");
  // Returns the error text, or nothing at a normal end. `frames` counts what was delivered before
  // either; a failed open leaves it untouched, so callers set it to 0 first.
  auto read_all = [&](std::size_t& frames) -> std::optional<std::string> {
    auto r = io_xtc_open(damaged);
    if (!r) return r.error().to_string();
    auto b = FrameChunkBuilder::with_capacity((*r)->n_atoms(), 8);
    frames = 0;
    for (;;) {
      auto got = (*r)->read_chunk(8, b);
      if (!got) return got.error().to_string();
      if (*got == 0) return std::nullopt;
      frames += *got;
    }
  };
  const std::size_t frame_bytes = bytes.size() / 21;  // frames are of similar size
  // The odd step makes the cuts fall at every alignment to XDR's 4-byte units: offsets 1, 998,
  // 1995 and 2992 leave remainders 1, 2, 3 and 0.
  for (std::size_t cut = 1; cut < bytes.size(); cut += 997) {
    spit(damaged, std::vector<unsigned char>(bytes.begin(),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::size_t frames = 0;
    // The scope has to be open before the read, since it collects the notices raised meanwhile.
    sylo::core::ReadNoticeScope notices;
    auto err = read_all(frames);
    const auto told = notices.take();
    if (frames == 0) {
      ASSERT_TRUE(err.has_value()) << "cut at " << cut << " read as complete";
      EXPECT_TRUE(err->starts_with("parse error: xtc error: ")) << *err;
      continue;
    }
    EXPECT_FALSE(err) << "cut at " << cut << ": " << *err;
    // Frame sizes vary a little, so the estimate from the average size is allowed one frame more.
    EXPECT_LE(frames, cut / frame_bytes + 1);
    ASSERT_EQ(told.size(), 1u) << "cut at " << cut;
    // Frames count from 0, so the number of whole frames is also the index of the cut one: after 3
    // whole frames, frame 3 is cut.
    EXPECT_TRUE(told[0].starts_with(damaged + ": frame " + std::to_string(frames) + " is cut ("))
        << told[0];
  }
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    auto copy = bytes;
    // One to eight flips per trial. Two may hit the same bit and cancel, and a flipped coordinate
    // bit can decode without complaint, so a read with no error is accepted too.
    const int flips = 1 + trial % 8;
    for (int k = 0; k < flips; ++k)
      copy[rng() % copy.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    spit(damaged, copy);
    std::size_t frames = 0;
    auto err = read_all(frames);
    if (err) {
      EXPECT_TRUE(err->starts_with("parse error: xtc error: ")) << *err;
    }
    EXPECT_LE(frames, 21u);
  }
}

// A frame whose header announces another atom count is refused, not decoded
// into buffers sized for the file.
TEST(XtcReader, FrameWithOtherAtomCountIsDamage) {
  TempDir tmp;
  const std::string a = tmp.file("a.xtc"), b = tmp.file("b.xtc");
  for (auto [path, n] : {std::pair{a, std::size_t{12}}, std::pair{b, std::size_t{20}}}) {
    auto w = io_xtc_create_writer(path, n);
    ASSERT_TRUE(w.has_value());
    auto x = random_coords(n, 0, 20, 1);
    ASSERT_TRUE(io_xtc_write_frame(*w, x, n, FrameBox::none(), 0, std::nullopt).has_value());
  }
  auto joined = slurp(a);
  const auto tail = slurp(b);
  // The joined file has a 12-atom frame 0 followed by a 20-atom frame 1. The open succeeds on the
  // first frame's count, and the fault appears only when frame 1 is reached.
  joined.insert(joined.end(), tail.begin(), tail.end());
  spit(a, joined);
  auto r = io_xtc_open(a);
  ASSERT_TRUE(r.has_value());
  auto bld = FrameChunkBuilder::with_capacity(12, 2);
  // Both frames are requested at once, so the whole call fails although frame 0 is intact; the end
  // of the message accounts for that one whole frame.
  auto got = (*r)->read_chunk(2, bld);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "parse error: xtc error: " + a +
                ": frame 1: Error while reading trajectory: C API returned error code ExdrHeader" +
                sylo_test::whole_frames_before(1));
}
}  // namespace xtc_test

namespace xtc_test {

TEST(XtcWriter, AtomCountIsCheckedBeforeTheFileAndCostsNothingAtOpen) {
  TempDir tmp;
  const std::string path = tmp.file("big.xtc");
  auto refused = io_xtc_create_writer(path, std::size_t{1} << 31);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "invalid: XTC writer atom count 2147483648 exceeds the limit of 2147483647 atoms");
  // The count is refused before the path is touched, so no empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The largest count opens without a frame buffer; the first frame sizes it.
  auto w = io_xtc_create_writer(path, 2147483647);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->n_atoms(), 2147483647u);
  // Three atoms' worth of values, enough for the count given below, so the mismatch with the
  // writer is what gets reported. Coordinates for the writer's full count would take 2147483647 ×
  // 12 bytes, about 25.8 GB.
  const std::vector<float> x(9, 1.0f);
  auto e = io_xtc_write_frame(*w, x, 3, FrameBox::none(), 0, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "mismatch: frame atom count 3 does not match writer atom count 2147483647");
}

}  // namespace xtc_test
