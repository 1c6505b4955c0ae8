/*
 * Checks the TNG reader and writer through their public calls, against fixture files, files the
 * tests write themselves and damaged copies of a good file. Reads mostly go through one helper
 * that takes frames from an open reader into a builder and hands back the finished chunk, whose
 * arrays run frame after frame. A reader keeps a position, so the order of reads, skips and
 * rewinds within a test decides which frame comes next. Tests share one scratch folder and use
 * file names of their own there. They skip when TNG support, the fixtures or a needed gmx is
 * absent.
 */
#include "sylo/io/tng.hpp"

#include <gtest/gtest.h>

#include "sylo/core/read_notices.hpp"
#include "sylo/testing/support.hpp"
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tng_test {

namespace fs = std::filesystem;
using namespace sylo::io;
using sylo::core::FrameChunk;
using sylo::core::FrameSource;

namespace {

using sylo::testing::fixtures_dir;

// The decoding program the build made, told as the module tells its own.
[[maybe_unused]] const bool kDecoderGiven =
    (io_tng_set_decoder_program(SYLO_TNG_DECODER_BUILT), true);

// One private scratch folder per test program, removed when it ends.
fs::path tmp_dir() {
  // Built on the first call and destroyed at program exit, so each test gets the same folder. A
  // file name used by two tests would let one see what the other left.
  static sylo::testing::TempDir dir("sylo_tng");
  return dir.path;
}

// Only joins the name to the folder and creates nothing, which lets OpenErrors use a name here as
// a file that does not exist.
fs::path tmp_path(const std::string& name) { return tmp_dir() / name; }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// be expanded in the test body itself to end the test. The do/while keeps `why` local and makes
// the use a single statement.
#define REQUIRE_TNG()                                 \
  do {                                                \
    std::string why;                                  \
    if (!io_tng_available(&why)) GTEST_SKIP() << why; \
  } while (0)

// Asks for up to `max` frames from the reader's present position, so the chunk may hold fewer and
// callers check n_frames. The checks here are EXPECT because ASSERT needs a function that returns
// void. With extras false the builder is told to take neither velocities nor forces.
FrameChunk read_n(FrameSource& r, std::size_t max, bool extras = true) {
  auto b = FrameChunkBuilder::with_capacity(r.n_atoms(), max);
  b.include_velocities = extras;
  b.include_forces = extras;
  auto n = r.read_chunk(max, b);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().to_string());
  auto c = b.finish();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return std::move(*c);
}

// Gives three edge lengths in the box's unit, then three angles in degrees. It takes the values as
// three rows of three, which fits a triclinic box only. For rows (30,0,0), (10,40,0), (5,6,50) the
// second length is sqrt(100 + 1600), about 41.23.
std::array<double, 6> box_params(const FrameBox& box) {
  auto m = box.values();
  // Each product is widened to double before it is multiplied, so the sums do not lose digits to
  // float arithmetic.
  auto dot = [&](int r, int s) {
    return double(m[r * 3]) * m[s * 3] + double(m[r * 3 + 1]) * m[s * 3 + 1] +
           double(m[r * 3 + 2]) * m[s * 3 + 2];
  };
  auto len = [&](int r) { return std::sqrt(dot(r, r)); };
  // The angle comes from the cosine, dot over the product of lengths. Each angle lies between the
  // two rows other than its own: the first is between rows 1 and 2, the last between rows 0 and 1.
  auto ang = [&](int r, int s) { return std::acos(dot(r, s) / (len(r) * len(s))) * 180.0 / M_PI; };
  return {len(0), len(1), len(2), ang(1, 2), ang(0, 2), ang(0, 1)};
}

}  // namespace

// Expected numbers as a peer reader reports them (forces there in per Å).
TEST(Tng, PeerFixturesMatchReference) {
  REQUIRE_TNG();
  auto small = fixtures_dir() / "peer/coordinates/test.tng";
  if (!fs::exists(small)) GTEST_SKIP() << "fixtures folder absent";
  auto r = io_tng_open(small.string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->n_atoms(), 5u);
  EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(5));
  // Ten frames are asked of a file of five, so this read also reaches the end, on which the last
  // check of the test depends.
  auto c = read_n(**r, 10);
  ASSERT_EQ(c.n_frames, 5u);
  ASSERT_TRUE(c.time_ps && c.velocities && c.forces);
  for (std::size_t f = 0; f < 5; ++f) {
    // Values double with each frame: 1, 2, 4, 8, 16. The tolerances are scaled alike, as float
    // error grows with the value: in frame 4 the last atom's x is 12 * 16 = 192, within 0.0016.
    const float m = float(1 << f);
    EXPECT_FLOAT_EQ((*c.time_ps)[f], float(f));
    EXPECT_NEAR(c.coords[f * 5 + 4].x, 12 * m, 1e-4 * m);
    EXPECT_NEAR(c.coords[f * 5 + 4].z, 14 * m, 1e-4 * m);
    EXPECT_NEAR((*c.velocities)[f * 5].z, 0.2f * m, 1e-5 * m);
    EXPECT_NEAR((*c.forces)[f * 5 + 4].x, 1.2f * m, 1e-5 * m);
    // This has to hold before box_params is called, since that helper reads nine values as rows.
    ASSERT_EQ(c.boxes[f].tag(), FrameBox::Tag::Triclinic);
    auto p = box_params(c.boxes[f]);
    const double expect[6] = {81.1 + f,       82.2 + f,       83.3 + f,
                              75.0 + 0.1 * f, 80.0 + 0.1 * f, 85.0 + 0.1 * f};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(p[i], expect[i], 2e-3);
  }
  // At the end of the file a read gives 0 frames and no error, even when it asks for more frames
  // than the builder was sized for.
  auto b = FrameChunkBuilder::with_capacity(5, 1);
  EXPECT_EQ((*r)->read_chunk(3, b).value(), 0u);
}

TEST(Tng, GromacsFilesStepByTheirStride) {
  REQUIRE_TNG();
  auto full = fixtures_dir() / "engine/tngrun_full.tng";
  auto argon = fixtures_dir() / "peer/argon_npt_compressed.tng";
  if (!fs::exists(full) || !fs::exists(argon)) GTEST_SKIP() << "fixtures folder absent";
  {
    auto r = io_tng_open(full.string());
    ASSERT_TRUE(r) << r.error().to_string();
    // Index and step differ here: frame 1 is step 20. With 0.04 ps between frames, that makes
    // 0.002 ps a step.
    EXPECT_EQ((*r)->frame_number(1), std::optional<std::int64_t>(20));  // MD steps
    EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(11));
    auto c = read_n(**r, 64);
    ASSERT_EQ(c.n_frames, 11u);
    // Atoms per frame. Atom i of frame f sits at f * N + i, so 10 * N is the first atom of the
    // last frame.
    const std::size_t N = 1044;
    for (std::size_t f = 0; f < 11; ++f) EXPECT_NEAR((*c.time_ps)[f], 0.04f * float(f), 1e-6);
    EXPECT_NEAR(c.coords[0].x, 2.3002687f, 1e-4);
    EXPECT_NEAR(c.coords[N - 1].y, 19.911964f, 1e-4);
    EXPECT_NEAR(c.coords[10 * N].z, 21.041069f, 1e-4);
    EXPECT_NEAR((*c.velocities)[0].z, -6.5735202f, 1e-4);
    EXPECT_NEAR((*c.forces)[0].x, 322.01138f, 1e-2);  // kJ/mol/nm as stored
    EXPECT_NEAR((*c.forces)[10 * N].z, 1129.5780f, 1e-2);
    EXPECT_EQ(c.boxes[0], FrameBox::orthorhombic(22.0f, 22.0f, 22.0f));
    EXPECT_NEAR(c.boxes[10].values()[1], 22.524323f, 1e-4);
    // Frames passed over by index read as they do in order, extras and all.
    auto again = io_tng_open(full.string());
    ASSERT_TRUE(again);
    // Skipping 7 of 11 frames leaves 4, so the tail's frame 0 has to equal frame 7 of the full
    // read. A skip at the end reports 0 frames passed and no error.
    EXPECT_EQ((*again)->skip_frames(7).value(), 7u);
    auto tail = read_n(**again, 64);
    ASSERT_EQ(tail.n_frames, 4u);
    EXPECT_EQ((*again)->skip_frames(5).value(), 0u);
    // Per-atom arrays start at f * N, while boxes and times have one entry per frame and are
    // offset by 7 alone. The cast gives the signed type that iterator arithmetic takes.
    const auto from = [N](std::size_t f) { return static_cast<std::ptrdiff_t>(f * N); };
    EXPECT_TRUE(std::equal(tail.coords.begin(), tail.coords.end(), c.coords.begin() + from(7)));
    EXPECT_TRUE(std::equal(tail.velocities->begin(), tail.velocities->end(),
                           c.velocities->begin() + from(7)));
    EXPECT_TRUE(std::equal(tail.forces->begin(), tail.forces->end(), c.forces->begin() + from(7)));
    EXPECT_TRUE(std::equal(tail.boxes.begin(), tail.boxes.end(), c.boxes.begin() + 7));
    EXPECT_TRUE(std::equal(tail.time_ps->begin(), tail.time_ps->end(), c.time_ps->begin() + 7));
  }
  {
    auto r = io_tng_open(argon.string());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(101));
    EXPECT_EQ((*r)->skip_frames(1).value(), 1u);
    auto c = read_n(**r, 2, false);
    ASSERT_EQ(c.n_frames, 2u);
    EXPECT_FLOAT_EQ((*c.time_ps)[0], 10.0f);
    EXPECT_FLOAT_EQ((*c.time_ps)[1], 20.0f);
    EXPECT_NEAR(c.coords[0].x, 25.24f, 1e-3);
    EXPECT_NEAR(c.coords[0].z, 2.33f, 1e-3);
    EXPECT_NEAR(c.boxes[0].values()[0], 35.730019f, 1e-4);
    // One frame skipped and two read leave 98 of 101. A skip past the end reports the frames it
    // really passed, not the 1000 asked for.
    EXPECT_EQ((*r)->skip_frames(1000).value(), 98u);
    // The reader stands at its end here. The values after the rewind are those of frame 0 (x
    // 25.33), distinct from frame 1 (x 25.24), so a rewind that landed one frame off would show.
    ASSERT_TRUE(io_tng_rewind(**r));
    auto first = read_n(**r, 1, false);
    EXPECT_NEAR(first.coords[0].x, 25.33f, 1e-3);
    EXPECT_EQ(first.boxes[0], FrameBox::orthorhombic(36.014f, 36.014f, 36.014f));
  }
}

TEST(Tng, WriterRoundTrip) {
  REQUIRE_TNG();
  auto p = tmp_path("out.tng");
  const std::size_t N = 3;
  std::vector<Float3> xyz{{1.5f, 2.5f, 3.5f}, {-4, 5, 6.25f}, {7, 8, 9}};
  std::vector<Float3> vel{{0.5f, -1, 2}, {3, 4, 5}, {6, 7, 8}};
  std::vector<Float3> frc{{100, 200, 300}, {-1, -2, -3}, {0.5f, 0.25f, 0}};
  {
    // A writer for zero atoms is refused, and the next check makes sure the refusal leaves no file
    // behind.
    ASSERT_FALSE(io_tng_create_writer(tmp_path("zero.tng").string(), 0));
    EXPECT_FALSE(fs::exists(tmp_path("zero.tng")));
    auto w = io_tng_create_writer(p.string(), N);
    ASSERT_TRUE(w) << w.error().to_string();
    // Refused writes add no frame: after this one and the velocity mismatch below, the reader
    // still counts 3 frames.
    auto bad =
        io_tng_write_frame(**w, std::span(xyz).first(2), FrameBox::none(), 0, std::nullopt, {}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "mismatch: frame atom count 2 does not match writer atom count 3");
    auto badv = io_tng_write_frame(**w, xyz, FrameBox::none(), 0, std::nullopt,
                                   std::span(vel).first(1), {});
    EXPECT_EQ(badv.error().to_string(),
              "mismatch: velocity atom count 1 does not match writer atom count 3");
    // The gaps are uneven, 0.5 then 1.0. A reader that worked out times from a first time and a
    // fixed spacing would give 1.5 for the last frame and fail.
    const float times[] = {0.5f, 1.0f, 2.0f};
    // The box changes kind from frame to frame, so the reader has to tell orthorhombic from
    // triclinic for each frame on its own.
    const FrameBox boxes[] = {FrameBox::orthorhombic(30, 40, 50),
                              FrameBox::triclinic({30, 0, 0, 10, 40, 0, 5, 6, 50}),
                              FrameBox::orthorhombic(31, 41, 51)};
    for (int f = 0; f < 3; ++f)
      ASSERT_TRUE(io_tng_write_frame(**w, xyz, boxes[f], 100 * f, times[f], vel, frc));
    // The close comes before the file is opened for reading below. Afterwards a write is an error,
    // but a second close succeeds.
    ASSERT_TRUE(io_tng_close_writer(**w));
    auto closed = io_tng_write_frame(**w, xyz, FrameBox::none(), 0, std::nullopt, {}, {});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "invalid: TNG writer is closed");
    EXPECT_TRUE(io_tng_close_writer(**w));
  }
  auto r = io_tng_open(p.string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(3));
  auto c = read_n(**r, 10);
  ASSERT_EQ(c.n_frames, 3u);
  EXPECT_EQ(*c.time_ps, (std::vector<float>{0.5f, 1.0f, 2.0f}));
  for (std::size_t i = 0; i < N; ++i) {
    // Positions are checked in frame 2, velocities in frame 1 and forces in frame 0. A step of
    // 0.001 nm is 0.01 Å, so rounding moves a position by about 0.005 Å at most, well within the
    // 0.02 allowed.
    EXPECT_NEAR(c.coords[2 * N + i].x, xyz[i].x, 2e-2);  // stored to 0.001 nm
    EXPECT_NEAR(c.coords[2 * N + i].y, xyz[i].y, 2e-2);
    EXPECT_NEAR((*c.velocities)[N + i].x, vel[i].x, 2e-2);
    EXPECT_NEAR((*c.forces)[i].x, frc[i].x, 2e-2);
  }
  EXPECT_EQ(c.boxes[0].tag(), FrameBox::Tag::Orthorhombic);
  // The layout of the values depends on the tag: an orthorhombic box keeps its lengths at 0 to 2,
  // so index 2 is 50, while in a triclinic one index 7 is row 2, column 1, here 6.
  EXPECT_NEAR(c.boxes[0].values()[2], 50.0f, 1e-3);
  ASSERT_EQ(c.boxes[1].tag(), FrameBox::Tag::Triclinic);
  EXPECT_NEAR(c.boxes[1].values()[7], 6.0f, 1e-3);

  // An extra check by GROMACS itself, made only where the shell finds gmx; the test passes without
  // it.
  if (std::system("command -v gmx >/dev/null 2>&1") == 0) {
    const std::string cmd =
        "gmx -quiet check -f '" + p.string() + "' > '" + tmp_path("check.log").string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream log(tmp_path("check.log"));
    std::string text{std::istreambuf_iterator<char>(log), {}};
    // gmx counts frames from 0, so the third frame is named 2, at its written time of 2.0.
    EXPECT_NE(text.find("Last frame          2 time    2.000"), std::string::npos) << text;
  }
}

TEST(Tng, FramesWithoutBoxOrTimeAndFileWithoutExtras) {
  REQUIRE_TNG();
  auto p = tmp_path("nobox.tng");
  {
    auto w = io_tng_create_writer(p.string(), 2);
    ASSERT_TRUE(w);
    const Float3 xyz[2] = {{1, 2, 3}, {4, 5, 6}};
    ASSERT_TRUE(io_tng_write_frame(**w, xyz, FrameBox::none(), 7, std::nullopt, {}, {}));
    ASSERT_TRUE(
        io_tng_write_frame(**w, xyz, FrameBox::orthorhombic(10, 10, 10), 8, std::nullopt, {}, {}));
    // Repeats step 8 and has no box. It has to come back boxless and not with the box of the frame
    // before it, and the repeated step has to be kept as a frame of its own.
    ASSERT_TRUE(io_tng_write_frame(**w, xyz, FrameBox::none(), 8, std::nullopt, {}, {}));
  }
  auto r = io_tng_open(p.string());
  ASSERT_TRUE(r) << r.error().to_string();
  auto b = FrameChunkBuilder::with_capacity(2, 4);
  // A read of 0 frames must not move the reader: the next read still finds all three.
  EXPECT_EQ((*r)->read_chunk(0, b).value(), 0u);
  auto c = read_n(**r, 4);
  ASSERT_EQ(c.n_frames, 3u);
  EXPECT_EQ(*c.time_ps, (std::vector<float>{7.0f, 8.0f, 8.0f}));  // the step stands in for the time
  EXPECT_TRUE(c.boxes[0].is_none());
  EXPECT_EQ(c.boxes[1], FrameBox::orthorhombic(10, 10, 10));
  EXPECT_TRUE(c.boxes[2].is_none());
  EXPECT_FALSE(c.velocities);
  EXPECT_FALSE(c.forces);
  // The selection is in reverse order and the output follows it: atom 0 of the result is atom 1 of
  // the file, so its x is 4 and not 1.
  const std::uint32_t sel[] = {1, 0};
  ASSERT_TRUE(io_tng_rewind(**r));
  ASSERT_EQ((*r)->read_chunk_selected(1, sel, b).value(), 1u);
  auto s = b.finish().value();
  EXPECT_NEAR(s.coords[0].x, 4.0f, 1e-3);
  // A rewind that fails (the file rewritten in place with damage) leaves
  // the reader where it was; the file mended, it reads on from there.
  EXPECT_EQ((*r)->skip_frames(1).value(), 1u);
  std::ifstream in(p, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // Opening with `in` as well keeps the file from being truncated, so only its first 64 bytes
  // change, in the same file the reader holds open. The repair below writes back over it in the
  // same way.
  std::ofstream(p, std::ios::binary | std::ios::in) << std::string(64, '\xff');
  EXPECT_FALSE(io_tng_rewind(**r));
  std::ofstream(p, std::ios::binary | std::ios::in) << bytes;
  // One frame was read after the last good rewind and one skipped, so only frame 2 is left, though
  // 4 are asked for. Three frames here would mean that the failed rewind had moved the reader.
  EXPECT_EQ(read_n(**r, 4, false).n_frames, 1u);
  // The reader holds the file it opened: the path removed, it still reads.
  fs::remove(p);
  ASSERT_TRUE(io_tng_rewind(**r));
  EXPECT_EQ(read_n(**r, 4, false).n_frames, 3u);
}

TEST(Tng, OpenErrors) {
  REQUIRE_TNG();
  auto missing = io_tng_open(tmp_path("absent.tng").string());
  ASSERT_FALSE(missing);
  const std::string absent = tmp_path("absent.tng").string();
  EXPECT_EQ(missing.error().to_string(),
            "parse error: tng error: " + absent + ": TNG failure: open TNG trajectory: " + absent +
                " (No such file or directory)");
  auto bad_utf8 = io_tng_open(std::string("\xff.tng"));
  EXPECT_EQ(bad_utf8.error().to_string(), "invalid: TNG path is not valid UTF-8");
  // The explicit length of 7 keeps the NUL inside the string; built from the literal alone, it
  // would end after "a".
  auto nul = io_tng_open(std::string("a\0b.tng", 7));
  EXPECT_EQ(nul.error().to_string(), "invalid: TNG path contains interior NUL");
  EXPECT_EQ(io_tng_status_error(2, "read TNG position frame").error().to_string(),
            "parse error: TNG critical: read TNG position frame");
  // A status code without a name of its own is reported as unknown, with the context text kept.
  EXPECT_EQ(io_tng_status_error(7, "x").error().to_string(), "parse error: TNG unknown: x");
}

TEST(Tng, TruncatedAndCorruptFilesAreRefusedBeforeTheLibrary) {
  REQUIRE_TNG();
  auto full = fixtures_dir() / "engine/tngrun_full.tng";
  if (!fs::exists(full)) GTEST_SKIP() << "fixtures folder absent";
  std::ifstream in(full, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  auto q = tmp_path("damaged.tng");
  // Opening for output truncates, so each damaged copy fully replaces the one before. The stream
  // is a temporary, closed and flushed at the end of the statement, before the file is opened for
  // reading.
  auto write = [&](const std::vector<char>& b) {
    std::ofstream(q, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  };
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{100}}) {
    write(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    auto r = io_tng_open(q.string());
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().to_string().starts_with("parse error: tng error: " + q.string() +
                                                  ": corrupt TNG file: "))
        << r.error().to_string();
  }
  // Cut inside its first frame set (frames 0 to 9), before the frame set
  // its header names last: no whole frame, refused as a cut first frame is.
  {
    write(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 3)));
    auto r = io_tng_open(q.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(q.string() + ": corrupt TNG file: the file ends in its first frame set"),
              std::string::npos)
        << r.error().to_string();
  }
  // Cut inside its last frame set's last block, as a writer stopped there
  // leaves it: the frames of the frame sets before it read (GROMACS reads no
  // frame of it), then the reads end.
  {
    // A single missing byte costs the whole last frame set. Of the 11 frames, 0 to 9 stay readable
    // and frame 10 is lost, hence the hint of 10.
    write(std::vector<char>(bytes.begin(), bytes.end() - 1));
    auto r = io_tng_open(q.string());
    ASSERT_TRUE(r) << r.error().to_string();
    // The scope begins after the open, and exactly one notice is expected from the calls made
    // within it.
    sylo::core::ReadNoticeScope told;
    EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(10));
    EXPECT_EQ(read_n(**r, 10).n_frames, 10u);
    auto b = FrameChunkBuilder::with_capacity((*r)->n_atoms(), 1);
    // Reading past the cut ends like a normal end of file, with 0 frames and no error; the loss is
    // told by the notice alone.
    auto past = (*r)->read_chunk(1, b);
    ASSERT_TRUE(past) << past.error().to_string();
    EXPECT_EQ(*past, 0u);
    const auto texts = told.take();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with(q.string() + ": frame 10 is cut (the file ends in its last "
                                     "frame set (truncated block at byte "))
        << texts[0];
  }
  // Damage in any block's header or contents is caught by its size or digest.
  for (std::size_t off = 0; off < bytes.size(); off += bytes.size() / 53 + 1) {
    // Each round damages a fresh copy in one byte. The step of size / 53 + 1 is never 0 and gives
    // at most 53 places: for 5300 bytes it is 101, with offsets 0 to 5252.
    auto bad = bytes;
    // XOR with a nonzero value changes the byte whatever it held, so no round tests an undamaged
    // file.
    bad[off] = static_cast<char>(bad[off] ^ 0x5A);
    write(bad);
    // Either outcome is accepted: a refusal has to be a parse error, and after an open that
    // succeeds the read's result is not checked, only that the call returns.
    auto r = io_tng_open(q.string());
    if (r) {
      auto b = FrameChunkBuilder::with_capacity((*r)->n_atoms(), 16);
      b.include_velocities = b.include_forces = true;
      (void)(*r)->read_chunk(16, b);
    } else {
      EXPECT_TRUE(r.error().to_string().starts_with("parse error: ")) << r.error().to_string();
    }
  }
}

// A GROMACS run that writes velocities and forces less often than positions:
// frames between their strides carry none (not an earlier frame's data).
TEST(Tng, BlocksWrittenLessOftenThanPositions) {
  REQUIRE_TNG();
  const auto engine = fixtures_dir() / "engine";
  if (!fs::exists(engine / "md.mdp")) GTEST_SKIP() << "fixtures folder absent";
  if (std::system("command -v gmx >/dev/null 2>&1") != 0) GTEST_SKIP() << "gmx not installed";
  const auto dir = tmp_dir() / "mixed";
  fs::create_directories(dir);
  std::ifstream mdp_in(engine / "md.mdp");
  std::string mdp{std::istreambuf_iterator<char>(mdp_in), {}};
  // Rewrites the first "key =" up to the end of its line. The " =" keeps nstxout from matching
  // nstxout-compressed. A key not found fails the test, but the ASSERT leaves only this lambda, so
  // the test body runs on.
  auto set = [&mdp](const std::string& key, const std::string& value) {
    const auto at = mdp.find(key + " =");
    ASSERT_NE(at, std::string::npos) << key;
    mdp.replace(at, mdp.find('\n', at) - at, key + " = " + value);
  };
  set("nsteps", "40");
  set("nstxout", "10");
  set("nstvout", "20");
  set("nstfout", "40");
  set("nstxout-compressed", "0");
  std::ofstream(dir / "md.mdp") << mdp;
  // The steps are joined by &&, so mdrun starts only if grompp succeeded, and the cd puts run.tpr,
  // the log and the trajectory in the scratch folder.
  const std::string cmd = "cd '" + dir.string() + "' && gmx -quiet grompp -f md.mdp -c '" +
                          (engine / "box.gro").string() + "' -p '" +
                          (engine / "topol.top").string() +
                          "' -o run.tpr -maxwarn 5 >log 2>&1 && gmx -quiet mdrun -nt 1 -s run.tpr "
                          "-o mixed.tng >>log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "see " << (dir / "log");
  auto r = io_tng_open((dir / "mixed.tng").string());
  ASSERT_TRUE(r) << r.error().to_string();
  // Positions every 10 of 40 steps give frames at steps 0, 10, 20, 30 and 40: five frames, the
  // last at index 4.
  EXPECT_EQ((*r)->frame_number(4), std::optional<std::int64_t>(40));
  EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(5));
  auto c = read_n(**r, 10);
  ASSERT_EQ(c.n_frames, 5u);
  ASSERT_TRUE(c.velocities && c.forces);
  const std::size_t N = (*r)->n_atoms();
  // Frames without the block hold missing (NaN) rows.
  auto zero = [N](const std::vector<Float3>& v, std::size_t f) {
    return sylo::core::rows_missing(std::span<const Float3>(v).subspan(f * N, N));
  };
  // True marks a frame whose rows are missing. Velocities every 20 steps fall on frames 0, 2 and
  // 4, forces every 40 on frames 0 and 4.
  const bool vel_zero[5] = {false, true, false, true, false};
  const bool frc_zero[5] = {false, true, true, true, false};
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_EQ(zero(*c.velocities, f), vel_zero[f]) << f;
    EXPECT_EQ(zero(*c.forces, f), frc_zero[f]) << f;
    EXPECT_NEAR((*c.time_ps)[f], 0.02f * float(f), 1e-6);
  }
  // The first atom has to have moved between frames 0 and 1, which shows that the reader did not
  // return the same positions twice.
  EXPECT_NE(c.coords[N].x, c.coords[0].x);
}
}  // namespace tng_test
