#include "sylo/io/xyz_traj.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gro_test_support.hpp"

namespace xyz_traj_test {

using namespace sylo::io;
using sylo::core::FrameBox;
using sylo::core::FrameChunkBuilder;
using sylo_test::error_of;
using sylo_test::first_x;
using sylo_test::ScratchDir;

namespace {

// Frames of three atoms; atom 0 of frame f at x = f.
std::string plain_frames(int n) {
  std::string text;
  for (int f = 0; f < n; ++f)
    text += fmt::format("3\nframe {}\nC {} 0 0\nO 0 1 0\nH 0 2 0\n", f, f);
  return text;
}

}  // namespace

TEST(XyzTraj, ReadsPeerFile) {
  SYLO_FIXTURE_OR_SKIP(path, "peer/coordinates/test.xyz");
  auto r = io_xyz_traj_open(path);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 5u);
  EXPECT_EQ(r->n_frames_hint(), 5u);
  EXPECT_FALSE(r->tinker());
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
  EXPECT_EQ(r->labels().back(), "CA");
}

TEST(XyzTraj, LayoutAndOpenErrors) {
  ScratchDir dir;
  // Blank lines between and after frames, CRLF, extra columns, '+' counts.
  auto r = io_xyz_traj_open(dir.write(
      "ok.xyz", "\n+2\r\nc\r\nC 1 2 3 0.5 extra\r\nO 4 5 6\r\n\n 2 \n\nH 7 8 9\nH 1e1 -2 -.5\n\n"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_frames(), 2u);
  EXPECT_EQ(std::vector<std::string>(r->labels().begin(), r->labels().end()),
            (std::vector<std::string>{"C", "O"}));
  auto chunks = sylo_test::read_all(*r, 2);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].frame_coords(1)[1].x, 10.0f);

  // The first frame's faults fail the open, naming the file and frame 0.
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
      {"2\nc\nC 1 2 3\nC 1 nan 3\n", "parse error: ", "frame 0: ",
       "atom line 2: y coordinate 'nan' is not a finite number"},
      {"1\nc\nC -inf 2 3\n", "parse error: ", "frame 0: ",
       "atom line 1: x coordinate '-inf' is not a finite number"},
      // A huge declared count stops at the end of the file, not at an allocation.
      {"18446744073709551615\nc\nC 1 2 3\n", "parse error: ", "frame 0: ",
       "unexpected EOF reading atom coordinate line 2/18446744073709551615"},
      {"1\nc\nC 1 2 \xff\n", "io error: ", "frame 0: ", "stream did not contain valid UTF-8"},
      {"1\n\xff\nC 1 2 3\n", "io error: ", "frame 0: ", "stream did not contain valid UTF-8"},
      {"5 title\n1 C\n", "parse error: ", "frame 0: ", "invalid atom count in XYZ: 5 title"},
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

TEST(XyzTraj, DamagedFrameFailsTheReadsThatReachIt) {
  // Frames 0-3 read; frame 4 does not. A bad number shows only when the
  // frame is read, so the frames after it count; a cut frame, another atom
  // count or a line that is not text end the frames there, and counting
  // (a skip past them) fails at that frame.
  ScratchDir dir;
  struct Case {
    std::string frame4;
    std::string error;
    bool counted;
  } cases[] = {
      {"3\nc\nC 4 0 0\nO 0 1 0\nH 0 2 0x\n", "parse error: invalid z coordinate on line 3", true},
      {"2\nc\nC 4 0 0\nO 0 1 0\n",
       "parse error: frame 4 atom count mismatch in XYZ (expected 3, found 2)", false},
      {"3\nc\nC 4 0 0\nO 0 1 0\nH 0 2 \xff\n", "io error: stream did not contain valid UTF-8",
       false},
      {"three\n", "parse error: invalid atom count in XYZ: three", false},
      {"3\nc\nC 4 0 0" + std::string(70000, ' ') + "\n",
       "parse error: line 23 is longer than 64 KiB", false},
  };
  for (const auto& c : cases) {
    std::string text = plain_frames(4) + c.frame4;
    if (c.counted) text += plain_frames(1);
    const std::string path = dir.write("d.xyz", text);
    const std::string want = sylo_test::placed(c.error, "xyz", path, 4);
    auto r = io_xyz_traj_open(path);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->n_frames_hint(), c.counted ? std::optional<std::size_t>(6) : std::nullopt);
    auto b = FrameChunkBuilder::with_capacity(3, 8);
    EXPECT_EQ(error_of(r->read_chunk(8, b)), want);
    ASSERT_TRUE(r->rewind());
    for (int f = 0; f < 4; ++f) {
      ASSERT_EQ(*r->read_chunk(1, b), 1u);
      EXPECT_EQ(b.finish()->frame_coords(0)[0].x, f);
    }
    EXPECT_EQ(error_of(r->read_chunk(1, b)), want);
    EXPECT_EQ(error_of(r->read_chunk(1, b)), want);  // again, at the same frame
    ASSERT_TRUE(r->rewind());
    EXPECT_EQ(error_of(r->skip_frames(7)), c.counted ? "no error" : want);
    ASSERT_TRUE(r->rewind());
    const std::uint32_t sel[] = {0};
    EXPECT_EQ(*r->skip_frames(3), 3u);
    EXPECT_EQ(*r->read_chunk_selected(1, sel, b), 1u);
    EXPECT_EQ(error_of(r->read_chunk_selected(1, sel, b)), want);
  }
}

TEST(XyzTraj, FileEndingInsideItsLastFrameReadsTheFramesBeforeIt) {
  // Cut in its count, comment or atom lines, or short in its last line
  // (a last line as long as the first frame's is whole); told once, at the
  // open that finds it. From a FIFO the lines are parsed as they come.
  ScratchDir dir;
  const struct {
    std::string tail;
    const char* where;
  } cuts[] = {
      {"3", "atom count line"},    {"3\nc", "comment line"},
      {"3\nc\n", "atom lines"},   {"3\nc\nC 4 0 0\n", "atom lines"},
      {"3\nc\nC 4 0 0\nO 0 1 0\nH 0 2", "atom lines"},
      {"3\nc\nC 4 0 0\nO 0 1 0\nH 0 2 0", ""},
  };
  for (bool fifo : {false, true})
    for (const auto& c : cuts) {
      const std::string text = plain_frames(4) + c.tail;
      const std::string path = fifo ? dir.path("cut.fifo") : dir.write("cut.xyz", text);
      std::vector<std::string> told;
      if (*c.where)
        told.push_back(fmt::format(
            "{}: frame 4 is cut (the file ends in its {}): read as its 4 whole frames, frame 4 "
            "dropped", path, c.where));
      const auto open = [&] {
        const auto by_path = [](const std::string& p) { return io_xyz_traj_open(p); };
        return fifo ? sylo_test::open_through_fifo(dir, "cut.fifo", text, by_path) : by_path(path);
      };
      EXPECT_EQ(sylo_test::frames_told(open),
                std::make_pair(std::size_t{*c.where ? 4u : 5u}, told))
          << c.tail << (fifo ? " (fifo)" : "");
    }
}

TEST(XyzTraj, LaterFramesAreReadFromTheFile) {
  ScratchDir dir;
  const int n = 400, frames = 6;
  std::string text;
  for (int f = 0; f < frames; ++f) {
    text += fmt::format("{}\nframe {}\n", n, f);
    for (int a = 0; a < n; ++a) text += fmt::format("Ar {} {} 0.5\n", f, a);
  }
  auto r = io_xyz_traj_open(dir.write("big.xyz", text));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_frames_hint(), static_cast<std::size_t>(frames));
  EXPECT_EQ(first_x(*r), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  auto b = FrameChunkBuilder::with_capacity(n, 1);
  for (std::size_t f : {5u, 1u, 0u, 3u}) {
    ASSERT_TRUE(r->rewind());
    EXPECT_EQ(*r->skip_frames(f), f);
    ASSERT_EQ(*r->read_chunk(1, b), 1u);
    auto c = *b.finish();
    EXPECT_EQ(c.frame_coords(0)[0].x, static_cast<float>(f));
    EXPECT_EQ(c.frame_coords(0)[n - 1].y, static_cast<float>(n - 1));
  }
  const std::uint32_t sel[] = {2, 0};
  ASSERT_TRUE(r->rewind());
  ASSERT_EQ(*r->read_chunk_selected(5, sel, b), 5u);
  auto c = *b.finish();
  EXPECT_EQ(c.n_atoms, 2u);
  EXPECT_EQ(c.frame_coords(0)[0].y, 2.0f);
  EXPECT_EQ(c.frame_coords(4)[1].x, 4.0f);
  EXPECT_EQ(*r->skip_frames(10), 1u);
  EXPECT_EQ(*r->read_chunk(2, b), 0u);
  const std::uint32_t bad[] = {static_cast<std::uint32_t>(n)};
  EXPECT_EQ(error_of(r->read_chunk_selected(1, bad, b)),
            fmt::format("mismatch: selection index {} out of bounds for trajectory with {} atoms",
                        n, n));

  // The same frames through a FIFO, held from the open.
  auto piped = sylo_test::open_through_fifo(dir, "pipe.xyz", text, [](const std::string& p) {
    return io_xyz_traj_open(p);
  });
  ASSERT_TRUE(piped) << piped.error().to_string();
  EXPECT_EQ(first_x(*piped), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST(XyzTraj, ChangedFileIsReadAsItNowIs) {
  ScratchDir dir;
  const std::string path = dir.write("c.xyz", plain_frames(3));
  auto r = io_xyz_traj_open(path);
  ASSERT_TRUE(r);
  auto b = FrameChunkBuilder::with_capacity(3, 1);
  ASSERT_EQ(*r->read_chunk(1, b), 1u);
  // Frames added and the numbers changed: the next read takes the file as it is.
  std::string more;
  for (int f = 0; f < 5; ++f) more += fmt::format("3\nnew\nC {} 0 0\nO 0 1 0\nH 0 2 0\n", 10 + f);
  dir.write("c.xyz", more);
  EXPECT_EQ(r->n_frames_hint(), std::nullopt);
  EXPECT_EQ(first_x(*r), (std::vector<float>{11, 12, 13, 14}));
  EXPECT_EQ(r->n_frames_hint(), 5u);
  // Another atom count is refused, by every call while it stays so.
  dir.write("c.xyz", "1\nc\nC 0 0 0\n");
  const std::string changed =
      "mismatch: xyz error: " + path +
      ": XYZ trajectory changed since it was opened: 1 atoms, expected 3";
  EXPECT_EQ(error_of(r->read_chunk(1, b)), changed);
  EXPECT_EQ(error_of(r->skip_frames(1)), changed);
  EXPECT_NE(error_of(r->rewind()).find("atom count changed on rewind"), std::string::npos);
  // Fewer frames than the reader stood at: the position is lost.
  dir.write("c.xyz", plain_frames(5));
  ASSERT_TRUE(r->rewind());
  EXPECT_EQ(*r->skip_frames(4), 4u);
  dir.write("c.xyz", plain_frames(2));
  EXPECT_NE(error_of(r->read_chunk(1, b)).find(path), std::string::npos);
}

TEST(XyzTraj, TinkerFrames) {
  // A Tinker file named .xyz reads as Tinker frames: the header's count,
  // the cell line as the frame's box, coordinates after index and name.
  ScratchDir dir;
  auto frame = [](int f, bool cell) {
    std::string t = "     3  water, frame " + std::to_string(f) + "\n";
    if (cell) t += fmt::format("   {}.000000   20.000000   20.000000   90.000000   90.000000   90.000000\n", 20 + f);
    t += fmt::format("     1  O    {}.000000    0.000000    0.000000     1     2     3\n", f);
    t += "     2  H1   0.957200    0.000000    0.000000     2     1\n";
    t += "     3  H2  -0.239988    0.926627    0.000000     2     1\n";
    return t;
  };
  for (bool cell : {false, true}) {
    std::string text = frame(0, cell) + frame(1, cell) + frame(2, cell);
    auto r = io_xyz_traj_open(dir.write("w.xyz", text));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->tinker());
    EXPECT_EQ(r->n_atoms(), 3u);
    EXPECT_EQ(std::vector<std::string>(r->labels().begin(), r->labels().end()),
              (std::vector<std::string>{"O", "H1", "H2"}));
    auto chunks = sylo_test::read_all(*r, 2);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].frame_coords(0)[0].x, 2.0f);
    EXPECT_EQ(chunks[0].frame_coords(1)[2].y, 0.926627f);
    if (cell) {
      ASSERT_EQ(chunks[0].boxes.size(), 2u);
      EXPECT_EQ(chunks[0].boxes[1], FrameBox::orthorhombic(21, 20, 20));
      EXPECT_EQ(chunks[1].boxes[0], FrameBox::orthorhombic(22, 20, 20));
    }
  }
  // An archive (.arc) is Tinker whatever its first atom's index reads; a
  // plain file asked to read as Tinker fails on its count line.
  const std::string plain = dir.write("p.arc", plain_frames(2));
  auto forced = io_xyz_traj_open(plain, XyzLayout::Tinker);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().to_string(),
            "parse error: xyz error: " + plain + ": frame 0: missing x coordinate on line 1");
  auto one_atom = io_xyz_traj_open(dir.write("one.arc", "1 ion\n 7 NA 1 2 3 5\n1 ion\n 7 NA 4 5 6 5\n"),
                                   XyzLayout::Tinker);
  ASSERT_TRUE(one_atom) << one_atom.error().to_string();
  auto chunks = sylo_test::read_all(*one_atom, 2);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].frame_coords(1)[0].z, 6.0f);
}

TEST(XyzTraj, EveryTruncationIsAnErrorOrFewerFrames) {
  // Cut anywhere, the file fails to open (frame 0 cut) or reads its whole
  // frames, and a cut frame after them fails there.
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
    auto b = FrameChunkBuilder::with_capacity(r->n_atoms(), 1);
    for (std::size_t f = 0;; ++f) {
      auto got = r->read_chunk(1, b);
      if (got && *got == 1) continue;
      if (got) {
        EXPECT_EQ(f, r->n_frames());
        break;
      }
      // The frame cut: the one after the whole frames, or the last one
      // when only its last line is cut short.
      EXPECT_GE(f + 1, r->n_frames()) << cut;
      EXPECT_TRUE(got.error().is(sylo::core::TrajError::Kind::Parse)) << got.error().to_string();
      EXPECT_NE(got.error().to_string().find(fmt::format(": frame {}: ", f)), std::string::npos);
      break;
    }
  }
}

}  // namespace xyz_traj_test
