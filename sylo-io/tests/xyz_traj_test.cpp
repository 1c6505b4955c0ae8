#include "sylo/io/xyz_traj.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gro_test_support.hpp"

namespace xyz_traj_test {

using namespace sylo::io;
using sylo::core::FrameBox;
using sylo::core::FrameChunkBuilder;
using sylo_test::ScratchDir;

TEST(XyzTraj, ReadsPeerFile) {
  SYLO_FIXTURE_OR_SKIP(path, "peer/coordinates/test.xyz");
  auto r = io_xyz_traj_open(path);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 5u);
  EXPECT_EQ(r->n_frames_hint(), 5u);
  auto chunks = sylo_test::read_all(*r, 2);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].frame_coords(1)[1].y, 8.0f);
  // Last frame, last atom: "CA   192.00000  208.00000  224.00000".
  auto last = chunks[2].frame_coords(0)[4];
  EXPECT_EQ(last.x, 192.0f);
  EXPECT_EQ(last.z, 224.0f);
  EXPECT_EQ(last.w, 1.0f);
  EXPECT_EQ(chunks[0].boxes[0], FrameBox::none());
  EXPECT_FALSE(chunks[0].time_ps.has_value());
}

TEST(XyzTraj, LayoutAndErrors) {
  ScratchDir dir;
  // Blank lines between and after frames, CRLF, extra columns, '+' counts.
  auto r = io_xyz_traj_open(dir.write(
      "ok.xyz", "\n+2\r\nc\r\nC 1 2 3 0.5 extra\r\nO 4 5 6\r\n\n 2 \n\nH 7 8 9\nH 1e1 -2 nan\n\n"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_frames(), 2u);
  EXPECT_EQ(r->frame(1)[1].x, 10.0f);

  // Errors name the file, and the frame being read where there is one.
  struct Case {
    std::string text;
    const char* kind;
    const char* frame;
    const char* error;
  } cases[] = {
      {"", "parse error: ", "", "no atoms found in XYZ"},
      {"\n \n", "parse error: ", "", "no atoms found in XYZ"},
      {"0\ncomment\n", "parse error: ", "", "no atoms found in XYZ"},
      {"-3\n", "parse error: ", "frame 0: ", "invalid atom count in XYZ: -3"},
      {" 3.0 \n", "parse error: ", "frame 0: ", "invalid atom count in XYZ: 3.0"},
      {"3", "parse error: ", "frame 0: ", "unexpected EOF reading XYZ comment line"},
      {"3\nc\nC 1 2 3\n",
       "parse error: ", "frame 0: ", "unexpected EOF reading atom coordinate line 2/3"},
      {"2\nc\nC 1 2 3\n   \n",
       "parse error: ", "frame 0: ", "missing atom element on coordinate line 2"},
      {"1\nc\nC 1 2\n", "parse error: ", "frame 0: ", "missing z coordinate on line 1"},
      {"1\nc\nC\n", "parse error: ", "frame 0: ", "missing x coordinate on line 1"},
      {"2\nc\nC 1 2 3\nC 1 y\n", "parse error: ", "frame 0: ", "invalid y coordinate on line 2"},
      {"3\nc\nC 1 2 3\nC 1 2 3\nC 1 2 3\n2\nc\nC 1 2 3\nC 1 2 3\n", "parse error: ", "",
       "frame 1 atom count mismatch in XYZ (expected 3, found 2)"},
      // A huge declared count stops at the end of the file, not at an allocation.
      {"18446744073709551615\nc\nC 1 2 3\n", "parse error: ", "frame 0: ",
       "unexpected EOF reading atom coordinate line 2/18446744073709551615"},
      {"1\nc\nC 1 2 \xff\n", "io error: ", "frame 0: ", "stream did not contain valid UTF-8"},
      {"1\nc\nC 1 2 3\n1\nc\nC 1 2 3" + std::string(70000, ' ') + "\n",
       "parse error: ", "frame 1: ", "line 6 is longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("bad.xyz", c.text);
    auto e = io_xyz_traj_open(path);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().to_string(),
              std::string(c.kind) + "xyz error: " + path + ": " + c.frame + c.error)
        << c.text;
  }
}

TEST(XyzTraj, CursorSkipAndSelection) {
  ScratchDir dir;
  std::string text;
  for (int f = 0; f < 4; ++f)
    text += "3\nframe\nC " + std::to_string(f) + " 0 0\nC 0 1 0\nC 0 2 0\n";
  auto r = io_xyz_traj_open(dir.write("s.xyz", text));
  ASSERT_TRUE(r);
  auto b = FrameChunkBuilder::with_capacity(3, 1);
  EXPECT_EQ(*r->read_chunk(0, b), 1u);
  const std::uint32_t sel[] = {2, 0};
  ASSERT_EQ(*r->read_chunk_selected(5, sel, b), 3u);
  auto c = *b.finish();
  EXPECT_EQ(c.n_atoms, 2u);
  EXPECT_EQ(c.frame_coords(0)[0].y, 2.0f);
  EXPECT_EQ(c.frame_coords(2)[1].x, 3.0f);
  EXPECT_EQ(*r->read_chunk(1, b), 0u);
  ASSERT_EQ(r->cursor(), 4u);
  const std::uint32_t bad[] = {3};
  EXPECT_EQ(r->read_chunk_selected(1, bad, b).error().to_string(),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");

  auto again = io_xyz_traj_open(dir.path("s.xyz"));
  EXPECT_EQ(*again->skip_frames(10), 4u);
  EXPECT_EQ(*again->read_chunk(2, b), 0u);
}

TEST(XyzTraj, EveryTruncationIsAnErrorOrFewerFrames) {
  SYLO_FIXTURE_OR_SKIP(path, "peer/coordinates/test.xyz");
  ScratchDir dir;
  const std::string text = sylo_test::slurp(path);
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    auto r = io_xyz_traj_open(dir.write("cut.xyz", text.substr(0, cut)));
    if (!r) {
      EXPECT_TRUE(r.error().is(sylo::core::TrajError::Kind::Parse)) << cut << r.error().to_string();
      continue;
    }
    EXPECT_LE(r->n_frames(), 5u);
    sylo_test::read_all(*r, 2);
  }
}
}  // namespace xyz_traj_test
