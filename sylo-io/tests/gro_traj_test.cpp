/*
 * Exercises the GRO trajectory reader and writer: the line parsers on plain strings, then open,
 * chunked reads, skipping, selection, rewind and writing on whole files. File tests write text or
 * frames into a ScratchDir, or take a fixture, open it and compare the decoded chunks with what
 * went in. GRO stores nm and nm/ps while the chunks hold Å and Å/ps, so expected values are
 * written as the file's number times 10.0f in float, which lets them be compared for exact
 * equality. Errors are compared by their full text, so rewording a message means changing these
 * tables as well. Writers live in inner blocks so that they are gone before the file is read back.
 */
#include "sylo/io/gro_traj.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gro_test_support.hpp"

namespace gro_traj_test {

using namespace sylo::io;
using sylo::core::Float3;
using sylo::core::FrameBox;
using sylo::core::FrameChunkBuilder;
using sylo::core::TrajError;
using sylo_test::ScratchDir;

namespace {

// Moves the reader out of the result, so the caller owns it. The error text is attached to the
// expectation and shows in the log why an open failed.
GroTrajReader open_ok(const std::string& path) {
  auto r = io_gro_open(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

// A successful open gives the word "opened", so a comparison with an expected error fails with a
// readable difference.
std::string open_error(const std::string& path) {
  auto r = io_gro_open(path);
  return r ? std::string("opened") : r.error().to_string();
}

// Error text of reading everything after a successful open.
std::string read_error(const std::string& path, std::size_t chunk = 8) {
  // Errors from opening and from reading come back in the same form, so a caller need not know
  // which step refused the file. The builder goes back into each call without finish(), as only
  // the outcome is returned; a count of 0 marks the end.
  auto r = io_gro_open(path);
  if (!r) return r.error().to_string();
  auto b = FrameChunkBuilder::with_capacity(r->n_atoms(), chunk);
  for (;;) {
    auto got = r->read_chunk(chunk, b);
    if (!got) return got.error().to_string();
    if (*got == 0) return "ok";
  }
}

// Four fields of five columns: residue number, residue name, atom name and atom number. Tests
// append the number columns straight after it, as in a full atom line.
const char* kAtom = "    1MOL     X1    1";  // the 20 skipped bytes

}  // namespace

TEST(GroTraj, ReadsGromacsTrajectoryFixture) {
  SYLO_FIXTURE_OR_SKIP(path, "engine/md_traj.gro");
  auto r = open_ok(path);
  ASSERT_EQ(r.n_atoms(), 1044u);
  // A GRO file stores no frame count, so there is nothing to give as a hint before the frames have
  // been read.
  EXPECT_FALSE(r.n_frames_hint().has_value());
  // Six frames read four at a time give a full chunk and a short last one, so both sizes are
  // covered.
  auto chunks = sylo_test::read_all(r, 4);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].n_frames, 4u);
  EXPECT_EQ(chunks[1].n_frames, 2u);
  // Times come from the titles ("t=   0.08000 step= 40").
  const float times[6] = {0.0f, 0.08f, 0.16f, 0.24f, 0.32f, 0.40f};
  // Frame f lies in chunk f / 4 at place f % 4: frame 5 is chunk 1, place 1.
  for (std::size_t f = 0; f < 6; ++f) {
    const auto& c = chunks[f / 4];
    ASSERT_TRUE(c.time_ps.has_value());
    EXPECT_EQ((*c.time_ps)[f % 4], times[f]);
    auto* box = c.boxes[f % 4].as_orthorhombic();
    ASSERT_NE(box, nullptr);
  }
  // Written as 2.2f * 10.0f and not 22.0f because the comparison is exact: the expected value has
  // to go through the same float rounding as the nm value that was parsed.
  EXPECT_EQ(chunks[0].boxes[0], FrameBox::orthorhombic(2.2f * 10.0f, 2.2f * 10.0f, 2.2f * 10.0f));
  EXPECT_EQ(chunks[1].boxes[1],
            FrameBox::orthorhombic(2.25243f * 10.0f, 2.25243f * 10.0f, 2.25243f * 10.0f));
  // First atom of frame 0: "1SOL     OW    1   0.230   0.628   0.113".
  auto a0 = chunks[0].frame_coords(0)[0];
  EXPECT_EQ(a0.x, 0.230f * 10.0f);
  EXPECT_EQ(a0.y, 0.628f * 10.0f);
  EXPECT_EQ(a0.z, 0.113f * 10.0f);
  // The file has no column for w; the reader fills it with 1.
  EXPECT_EQ(a0.w, 1.0f);
  // Last atom of the last frame: "348SOL    HW2 1044   1.977   2.144   0.174".
  auto last = chunks[1].frame_coords(1)[1043];
  EXPECT_EQ(last.x, 1.977f * 10.0f);
  EXPECT_EQ(last.y, 2.144f * 10.0f);
  EXPECT_EQ(last.z, 0.174f * 10.0f);
}

TEST(GroTraj, ReadsPeerFilesWithVelocitiesAndTriclinicBox) {
  SYLO_FIXTURE_OR_SKIP(two, "peer/two_water_gro_multiframe.gro");
  {
    auto r = open_ok(two);
    // Ten frames are asked for and the file has two, so one short chunk holds them all.
    auto chunks = sylo_test::read_all(r, 10);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].n_frames, 2u);
    EXPECT_FALSE(chunks[0].time_ps.has_value());  // titles carry no t=
    EXPECT_EQ(chunks[0].boxes[1], FrameBox::orthorhombic(120.0f, 120.0f, 120.0f));
    EXPECT_EQ(chunks[0].frame_coords(1)[0].x, 1.230f * 10.0f);
  }
  SYLO_FIXTURE_OR_SKIP(test, "peer/coordinates/test.gro");
  auto r = open_ok(test);
  ASSERT_EQ(r.n_atoms(), 5u);
  // Velocities are decoded on request only, hence the third argument.
  auto chunks = sylo_test::read_all(r, 1, /*velocities=*/true);
  ASSERT_EQ(chunks.size(), 1u);
  const auto& c = chunks[0];
  ASSERT_TRUE(c.velocities.has_value());
  EXPECT_EQ((*c.velocities)[4], (Float3{0.1200f * 10.0f, 0.1300f * 10.0f, 0.1400f * 10.0f}));
  EXPECT_EQ(c.frame_coords(0)[4].z, 1.400f * 10.0f);
  // 8.11000 8.18872 7.94636 0 0 0.71642 0 1.44649 2.03765
  auto* t = c.boxes[0].as_triclinic();
  ASSERT_NE(t, nullptr);
  // A nine-value box line gives the diagonal first, then a.y a.z b.x b.z c.x c.y, while m holds
  // the vectors row by row. The sixth value, 0.71642, is therefore b.x and lands in m[3]; 1.44649
  // and 2.03765 land in m[6] and m[7].
  EXPECT_EQ(t->m, (std::array<float, 9>{8.11f * 10, 0, 0, 0.71642f * 10, 8.18872f * 10, 0,
                                        1.44649f * 10, 2.03765f * 10, 7.94636f * 10}));
}

TEST(GroTraj, TitleTimeAndStepRules) {
  // What the table fixes: the first "t=" counts even inside another word, so "dt=0.5 t=7" gives
  // 0.5. Blanks, also a no-break space, may stand before the number. A step is a whole int64 with
  // at most one sign: "+7" is 7 and the smallest int64 is taken, but 9223372036854775808 (one past
  // the largest), "-+1" and "3.5" give nothing. A title without a usable value is no error.
  struct Case {
    const char* title;
    std::optional<float> time;
    std::optional<std::int64_t> step;
  } cases[] = {
      {"Generated t= 10.5 step= 50", 10.5f, 50},
      {"no time here", std::nullopt, std::nullopt},
      {"t= abc step= x1", std::nullopt, std::nullopt},
      {"dt=0.5 t=7", 0.5f, std::nullopt},
      {"t=", std::nullopt, std::nullopt},
      {"water t=\u00A03.25", 3.25f, std::nullopt},
      {"step=+7 t= 1", 1.0f, 7},
      {"step= -9223372036854775808", std::nullopt, INT64_MIN},
      {"step= 9223372036854775808", std::nullopt, std::nullopt},
      {"step= -+1", std::nullopt, std::nullopt},
      {"step= 3.5", std::nullopt, std::nullopt},
      {"step=", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_gro_title_time(c.title), c.time) << c.title;
    EXPECT_EQ(io_gro_title_step(c.title), c.step) << c.title;
  }
}

TEST(GroTraj, AtomLines) {
  auto p = io_gro_parse_atom_line(std::string(kAtom) +
                                  "   0.500   1.250   2.000  0.1000 -0.2000  0.3000");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->position, (Float3{5.0f, 12.5f, 20.0f}));
  ASSERT_TRUE(p->velocity);
  EXPECT_EQ(*p->velocity, (Float3{1.0f, -2.0f, 3.0f}));

  // Short line: the whole line is data.
  p = io_gro_parse_atom_line("1 2 3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->position, (Float3{10, 20, 30}));
  EXPECT_FALSE(p->velocity);
  // Four or five numbers: no velocity.
  p = io_gro_parse_atom_line(std::string(kAtom) + " 1 2 3 4 5");
  ASSERT_TRUE(p);
  // A velocity needs all three components. The spare numbers are dropped without an error, and no
  // velocity is made up from them.
  EXPECT_FALSE(p->velocity);

  // Fields that fill their columns and touch are read by column.
  p = io_gro_parse_atom_line(std::string(kAtom) +
                             "   1.000-100.000-123.456-10.0000-12.3456  0.5000");
  ASSERT_TRUE(p) << p.error().to_string();
  // Split at blanks, the data after the prefix is two pieces; cut into fields of 8 columns it is
  // six numbers.
  EXPECT_EQ(p->position, (Float3{10.0f, -100.0f * 10.0f, -123.456f * 10.0f}));
  EXPECT_EQ(*p->velocity, (Float3{-10.0f * 10.0f, -12.3456f * 10.0f, 0.5f * 10.0f}));
  // More decimals (gmx -ndec, other tools' 9-decimal files) widen the
  // columns; touching fields of such a file are cut at its own width.
  p = io_gro_parse_atom_line(std::string(kAtom) + "   0.807324108   0.604168236-100.014593663");
  ASSERT_TRUE(p) << p.error().to_string();
  // Nine decimals make the columns 14 wide (9 + 5, as 8 is 3 + 5 for the usual three).
  // "-100.014593663" fills its 14 and touches the number before it.
  EXPECT_EQ(p->position, (Float3{0.807324108f * 10.0f, 0.604168236f * 10.0f,
                                 -100.014593663f * 10.0f}));

  // Three kinds of failure are told apart. Too few numbers quotes the whole line, a field that is
  // no number quotes that field, and a number that cannot be a coordinate names its axis. 1e999
  // belongs to the last kind because it overflows to infinity. Text after a full set of velocities
  // is refused too.
  struct Bad {
    std::string line;
    const char* error;
  } bad[] = {
      {std::string(kAtom), "parse error: invalid GRO atom line:     1MOL     X1    1"},
      {std::string(kAtom) + "   1.000   2.000",
       "parse error: invalid GRO atom line:     1MOL     X1    1   1.000   2.000"},
      {std::string(kAtom) + "   1.000   2.0x0   3.000",
       "parse error: invalid GRO numeric field '2.0x0'"},
      {std::string(kAtom) + "   1.000-2.0x0     3.000",
       "parse error: invalid GRO numeric field '1.000-2.0x0'"},
      {std::string(kAtom) + "   1.000   2.000   3.000  0.1000  0.2000  0.3000 junk",
       "parse error: invalid GRO numeric field 'junk'"},
      // Numbers the float syntax takes but a coordinate cannot be.
      {std::string(kAtom) + "     nan   2.000   3.000",
       "parse error: x coordinate 'nan' is not a finite number"},
      {std::string(kAtom) + "   1.000    -inf   3.000",
       "parse error: y coordinate '-inf' is not a finite number"},
      {std::string(kAtom) + "   1.000   2.000   1e999",
       "parse error: z coordinate '1e999' is not a finite number"},
  };
  for (const auto& b : bad) {
    auto r = io_gro_parse_atom_line(b.line);
    ASSERT_FALSE(r) << b.line;
    EXPECT_EQ(r.error().to_string(), b.error);
  }
}

TEST(GroTraj, BoxLines) {
  EXPECT_EQ(*io_gro_parse_box_line("   3.00000   3.00000   3.00000"),
            FrameBox::orthorhombic(30, 30, 30));
  // A blank box line means a frame without a box, not an error.
  EXPECT_EQ(*io_gro_parse_box_line("   "), FrameBox::none());
  EXPECT_EQ(io_gro_parse_box_line("1 2").error().to_string(),
            "parse error: GRO box line must contain 3 or 9 values");
  EXPECT_EQ(io_gro_parse_box_line("1 x 2").error().to_string(),
            "parse error: invalid GRO box value 'x'");
  // Each number is 11 characters long, one more than the usual 10-column box field, so cutting at
  // every tenth column would go wrong. The cut has to fall after the fifth decimal, giving 40000
  // nm three times.
  EXPECT_EQ(*io_gro_parse_box_line("40000.0000040000.0000040000.00000"),
            FrameBox::orthorhombic(400000, 400000, 400000));
  // Two touching numbers do not make a box, so the run is reported whole and not as its parts.
  EXPECT_EQ(io_gro_parse_box_line("1.000002.00000").error().to_string(),
            "parse error: invalid GRO box value '1.000002.00000'");

  // a = (3, 0, 0), b = (1, 3, 0), c = (0, 0, 3) nm.
  FrameBox tri = FrameBox::triclinic({30, 0, 0, 10, 30, 0, 0, 0, 30});
  // The reverse of the reading order: b.x, 10 Å in m[3], is written as 1.00000 in the sixth field.
  EXPECT_EQ(
      io_gro_box_line_text(tri),
      "   3.00000   3.00000   3.00000   0.00000   0.00000   1.00000   0.00000   0.00000   0.00000");
  EXPECT_EQ(*io_gro_parse_box_line(io_gro_box_line_text(tri)), tri);
  // Off-diagonals of 1e-7 Å are 1e-8 nm, far below the fifth decimal of a box field, so the cell
  // comes back as orthorhombic.
  FrameBox near = FrameBox::triclinic({30, 1e-7f, 1e-7f, 1e-7f, 30, 1e-7f, 1e-7f, 1e-7f, 30});
  EXPECT_EQ(*io_gro_parse_box_line(io_gro_box_line_text(near)),
            FrameBox::orthorhombic(3.0f * 10, 3.0f * 10, 3.0f * 10));
  // No box is written as three zeros and read back as no box, nine zeros too.
  EXPECT_EQ(*io_gro_parse_box_line(io_gro_box_line_text(FrameBox::none())), FrameBox::none());
  EXPECT_EQ(*io_gro_parse_box_line("0 0 0 0 0 0 0 0 0"), FrameBox::none());
  // Negative zero counts as zero, so a sign on the last value does not turn an absent box into a
  // real one.
  EXPECT_EQ(*io_gro_parse_box_line("0 0 0 0 0 0 0 0 -0"), FrameBox::none());
  FrameBox nan_box = FrameBox::triclinic({30, NAN, 0, 0, 30, 0, 0, 0, 30});
  // A NaN off-diagonal must not pass for a negligible one. 90 characters are nine fields of 10, so
  // the triclinic form was written; the short form would have 30.
  EXPECT_EQ(io_gro_box_line_text(nan_box).size(), 90u);
}

TEST(GroTraj, MalformedFilesGiveTheirErrors) {
  ScratchDir dir;
  const std::string atom = std::string(kAtom) + "   1.000   2.000   3.000\n";
  const std::string box = "   1.00000   1.00000   1.00000\n";
  // Blank lines before a title are skipped, so a file of blanks has no frames at all, while
  // "title" alone is a frame that began and was cut. Line numbers in messages count from 1: title
  // 1, atom count 2, first atom 3.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"\n  \n\n", "parse error: no frames found in GRO trajectory"},
      {"t\n    0\n" + box, "parse error: no atoms found in GRO trajectory"},
      {"title", "parse error: truncated GRO frame while reading GRO atom count line"},
      {"title\n    2\n" + atom, "parse error: truncated GRO frame while reading GRO atom line"},
      {"title\n    1\n" + atom, "parse error: truncated GRO frame while reading GRO box line"},
      {"title\n   -1\n", "parse error: invalid GRO atom count '-1'"},
      {"title\n 99999999999999999999999\n",
       "parse error: invalid GRO atom count '99999999999999999999999'"},
      // Atom-line errors name the line.
      {"title\n    1\n" + std::string(kAtom) + "   1.000     nan   3.000\n" + box,
       "parse error: line 3: y coordinate 'nan' is not a finite number"},
      {"title\n    1\n" + atom + "1 2\n", "parse error: GRO box line must contain 3 or 9 values"},
      {"ti\xff tle\n    1\n" + atom + box, "io error: stream did not contain valid UTF-8"},
      // A line without end is not buffered without limit.
      {"t\n    1\n" + std::string(70000, ' ') + atom, "parse error: line 3 is longer than 64 KiB"},
  };
  // Errors name the file, and the first frame when it was being parsed.
  for (const auto& c : cases) {
    const std::string path = dir.write("bad.gro", c.text), error = c.error;
    // The two messages with this ending concern the file as a whole and carry no frame number; the
    // others are expected with frame 0.
    const bool framed = !error.ends_with("found in GRO trajectory");
    EXPECT_EQ(open_error(path),
              sylo_test::placed(error, "gro", path,
                                framed ? std::optional<std::size_t>(0) : std::nullopt))
        << c.text;
  }
  const auto at = [&](const char* name, const char* text, std::size_t frame) {
    return sylo_test::placed(text, "gro", dir.path(name), frame);
  };

  // A huge declared count does not drive the allocation: the file ends first.
  EXPECT_EQ(open_error(dir.write("huge.gro", "t\n18446744073709551615\n" + atom)),
            at("huge.gro", "parse error: truncated GRO frame while reading GRO atom line", 0));

  // Errors after the first frame surface on reading; frames before them are delivered.
  const std::string frame3 = "t\n    3\n" + atom + atom + atom + box;
  const std::string frame2 = "t\n    2\n" + atom + atom + box;
  auto path = dir.write("count.gro", frame3 + frame2);
  // Opening parses the first frame and fixes the atom count at 3. The second frame, with 2 atoms,
  // is refused on reading and is named by its zero-based index, 1.
  EXPECT_EQ(read_error(path),
            at("count.gro", "mismatch: GRO frame atom count 2 does not match first frame 3", 1));
  auto r = open_ok(path);
  auto b = FrameChunkBuilder::with_capacity(3, 1);
  // With one frame a call the good frame is handed out before the error of the next one shows.
  EXPECT_EQ(*r.read_chunk(1, b), 1u);
  EXPECT_FALSE(r.read_chunk(1, b).has_value());

  // A file that ends inside its last frame holds the frames before it,
  // told once; a box line cut short reads as no whole line.
  const struct {
    std::string tail;
    const char* where;
  } cuts[] = {
      {"t", "GRO atom count line"},
      {"t\n    3", "GRO atom count line"},
      {"t\n    3\n" + atom, "GRO atom line"},
      {"t\n    3\n" + atom + atom.substr(0, 30), "GRO atom line"},
      {"t\n    3\n" + atom + atom + atom, "GRO box line"},
      {"t\n    3\n" + atom + atom + atom + box.substr(0, 25), "GRO box line"},
  };
  // The box line cut to 25 of its 30 characters ends in "1.", which could still pass for a number.
  // Only its length, compared with the first frame's box line, tells that it was cut.
  for (const auto& c : cuts) {
    path = dir.write("cut.gro", frame3 + frame3 + c.tail);
    // A cut in the first frame fails the open, as in the table above. A cut after whole frames
    // costs only the frame it falls in: two frames are read and one notice names the file, the
    // frame and the part that ends early.
    EXPECT_EQ(sylo_test::frames_told([&] { return io_gro_open(path); }),
              std::make_pair(std::size_t{2}, std::vector<std::string>{fmt::format(
                  "{}: frame 2 is cut (the file ends in its {}): read as its 2 whole frames, "
                  "frame 2 dropped", path, c.where)}))
        << c.tail;
  }
  // A last box line without its line feed, as long as the first frame's, is whole.
  path = dir.write("whole.gro", frame3 + frame3 + "t\n    3\n" + atom + atom +
                                    atom + box.substr(0, box.size() - 1));
  EXPECT_EQ(sylo_test::frames_told([&] { return io_gro_open(path); }).first, 3u);
}

TEST(GroTraj, PartialVelocitiesBlankLinesAndChunking) {
  ScratchDir dir;
  std::string text = "\n\nframe t= 1.5\n    5\n";
  // Only atom 3 has velocities, and the lines end in CR LF, so the carriage return must not become
  // part of the last number.
  for (int i = 1; i <= 5; ++i)
    text += std::string(kAtom) + "   1.000   2.000   3.000" +
            (i == 3 ? "  0.1000  0.2000  0.3000" : "") + "\r\n";
  text += "   2.00000   2.00000   2.00000\n\n  \n";
  auto path = dir.write("v.gro", text + text);
  auto r = open_ok(path);
  auto b = FrameChunkBuilder::with_capacity(5, 1);
  b.include_velocities = true;
  ASSERT_EQ(*r.read_chunk(0, b), 1u);  // 0 reads one
  auto c = *b.finish();
  ASSERT_TRUE(c.velocities);
  EXPECT_EQ((*c.velocities)[2], (Float3{1, 2, 3}));
  // Atoms without velocities read as zero when another atom of the same frame has them. A frame
  // with none at all gives NaN rows, which WriterFormatAndRoundTrip checks.
  EXPECT_EQ((*c.velocities)[0], Float3{});
  EXPECT_EQ((*c.velocities)[4], Float3{});
  EXPECT_EQ((*c.time_ps)[0], 1.5f);
  // The finished chunk goes back to the builder with the first frame's values still in it. The
  // zeros checked for the second frame therefore have to be written again, not just left over.
  b.recycle(std::move(c));
  ASSERT_EQ(*r.read_chunk(5, b), 1u);  // the second frame, decoded in place
  c = *b.finish();
  EXPECT_EQ((*c.velocities)[2], (Float3{1, 2, 3}));
  EXPECT_EQ((*c.velocities)[3], Float3{});
  EXPECT_EQ(c.boxes[0], FrameBox::orthorhombic(20, 20, 20));
  b.recycle(std::move(c));
  EXPECT_EQ(*r.read_chunk(5, b), 0u);
  // The end is stable: asking again still gives 0, and the blank lines after the last box are not
  // taken for a frame.
  EXPECT_EQ(*r.read_chunk(5, b), 0u);
}

TEST(GroTraj, EmptyTitles) {
  // An empty line before an atom count is the frame's title; other blank
  // lines between frames are skipped.
  ScratchDir dir;
  const std::string box = "   1.00000   1.00000   1.00000\n";
  auto frame = [&](const char* title, double x) {
    return std::string(title) + "\n    1\n" + kAtom + fmt::format("{:8.3f}   0.000   0.000\n", x) +
           box;
  };
  // After the first frame come three blank lines and then a count. The last of the three is the
  // second frame's empty title and the two before it are skipped.
  auto r = open_ok(dir.write("e.gro", frame("", 1) + "\n  \n" + frame("", 2) + frame("t= 3", 3)));
  auto c = sylo_test::read_all(r, 5);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].n_frames, 3u);
  for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(c[0].frame_coords(f)[0].x, 10.0f * (f + 1));
  EXPECT_EQ((*c[0].time_ps)[2], 3.0f);
}

TEST(GroTraj, DefaultSkipAndSelectedRead) {
  ScratchDir dir;
  std::string text;
  // Atom a of frame f stands at x = f nm, y = a nm, so a coordinate shows which atom and frame it
  // was read from.
  for (int f = 0; f < 3; ++f) {
    text += "t\n    3\n";
    for (int a = 0; a < 3; ++a)
      text += std::string(kAtom) + fmt::format("{:8.3f}{:8.3f}{:8.3f}\n", f + 0.0, a + 0.0, 0.0);
    text += "   1.00000   1.00000   1.00000\n";
  }
  auto r = open_ok(dir.write("s.gro", text));
  EXPECT_EQ(*r.skip_frames(1), 1u);
  auto b = FrameChunkBuilder::with_capacity(3, 4);
  // A selection keeps its order and its repeats, so the chunk has three atoms per frame: 2, 0 and
  // 2 again.
  const std::uint32_t sel[] = {2, 0, 2};
  // One of the three frames was skipped, so a request for four gets two.
  ASSERT_EQ(*r.read_chunk_selected(4, sel, b), 2u);
  auto c = *b.finish();
  ASSERT_EQ(c.n_atoms, 3u);
  EXPECT_EQ(c.frame_coords(0)[0].y, 20.0f);
  EXPECT_EQ(c.frame_coords(0)[1].y, 0.0f);
  // Frame 1 of the chunk is frame 2 of the file, hence x = 2 nm.
  EXPECT_EQ(c.frame_coords(1)[2].x, 20.0f);
  const std::uint32_t out_of_range[] = {3};
  // The reader is already at its end here, yet an index out of range is an error and not a count
  // of 0.
  EXPECT_EQ(r.read_chunk_selected(1, out_of_range, b).error().to_string(),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");
  ASSERT_TRUE(io_gro_rewind(r));
  // The result is the number of frames really skipped. Three shows that the rewind went back to
  // the very first frame.
  EXPECT_EQ(*r.skip_frames(1000), 3u);
}

TEST(GroTraj, RewindReplaysAndRefusesAnotherAtomCount) {
  ScratchDir dir;
  std::vector<Float3> xyz = {{1, 2, 3}, {4, 5, 6}};
  const std::string path = dir.path("rw.gro");
  {
    auto w = *io_gro_create_writer(path, 2);
    for (std::uint64_t s = 0; s < 3; ++s)
      ASSERT_TRUE(io_gro_write_frame(w, xyz, FrameBox::none(), s, std::nullopt));
  }
  auto r = open_ok(path);
  auto all = sylo_test::read_all(r, 2);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(io_gro_rewind(r));
  auto again = sylo_test::read_all(r, 8);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].n_frames, 3u);
  EXPECT_EQ(*again[0].time_ps, (std::vector<float>{0, 1, 2}));  // steps stamped as times

  // A file put in its place is not the one read: the rewind reads the file
  // that was opened.
  {
    const std::string other = dir.path("other.gro");
    auto w = *io_gro_create_writer(other, 3);
    std::vector<Float3> three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    ASSERT_TRUE(io_gro_write_frame(w, three, FrameBox::none(), 0, std::nullopt));
    // Closed by hand so that the file is complete before it is renamed over the one the reader has
    // open.
    ASSERT_TRUE(io_gro_close_writer(w));
    std::filesystem::rename(other, path);
  }
  // The rename only changes what the path leads to. The reader still holds the file it opened, so
  // it finds three frames and not the single one now under that name.
  ASSERT_TRUE(io_gro_rewind(r));
  EXPECT_EQ(sylo_test::read_all(r, 8).at(0).n_frames, 3u);

  // The opened file rewritten in place with three atoms: the rewind is refused.
  {
    // Removing the name first makes the writer start a new file; the reader is then opened on that
    // one.
    std::filesystem::remove(path);
    auto w = *io_gro_create_writer(path, 2);
    for (std::uint64_t s = 0; s < 3; ++s)
      ASSERT_TRUE(io_gro_write_frame(w, xyz, FrameBox::none(), s, std::nullopt));
  }
  r = open_ok(path);
  {
    // This time the writer truncates and refills the very file the reader holds, so the rewind
    // meets three atoms where two are expected.
    auto w = *io_gro_create_writer(path, 3);
    std::vector<Float3> three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    ASSERT_TRUE(io_gro_write_frame(w, three, FrameBox::none(), 0, std::nullopt));
  }
  auto refused = io_gro_rewind(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            sylo_test::placed(
                "mismatch: GRO trajectory atom count changed on rewind: 3 atoms, expected 2", "gro",
                path));
  // A refused rewind leaves the reader's atom count as it was.
  EXPECT_EQ(r.n_atoms(), 2u);
}

TEST(GroTraj, WriterFormatAndRoundTrip) {
  ScratchDir dir;
  const std::string path = dir.path("out.gro");
  // Values down to -999 nm and -99 nm/ps fill their columns.
  std::vector<Float3> x = {
      {1.0f, -1000.0f, -9990.0f}, {12.345f, 67.891f, 0.0f}, {-5.0f, 5.0f, 10000.0f}};
  std::vector<Float3> v = {{-100.0f, -999.0f, 1.0f}, {0.0f, 0.5f, -0.5f}, {1.0f, 2.0f, 3.0f}};
  FrameBox tri = FrameBox::triclinic({30, 0, 0, 10, 30, 0, 0, 0, 30});
  {
    auto w = io_gro_create_writer(path, 3);
    ASSERT_TRUE(w);
    ASSERT_TRUE(io_gro_write_frame(*w, x, tri, 7, 0.25f, std::span<const Float3>(v)));
    ASSERT_TRUE(io_gro_write_frame(*w, x, FrameBox::orthorhombic(25, 26, 27), 8, std::nullopt));
    // Neither refused call adds a frame: the file is read back below with two.
    EXPECT_EQ(io_gro_write_frame(*w, std::span<const Float3>(x).first(2), tri, 9, std::nullopt)
                  .error()
                  .to_string(),
              "mismatch: frame atom count 2 does not match writer atom count 3");
    EXPECT_EQ(io_gro_write_frame(*w, x, tri, 9, std::nullopt, std::span<const Float3>(v).first(1))
                  .error()
                  .to_string(),
              "mismatch: velocity atom count 1 does not match writer atom count 3");
    ASSERT_TRUE(io_gro_flush(*w));
  }
  const std::string text = sylo_test::slurp(path);
  // Å become nm, so -9990 is written as -999.000 and the velocity -999 as -99.9000. Each fills its
  // 8 columns and leaves no blank before it.
  EXPECT_TRUE(
      text.starts_with("Generated by kelm_md t=   0.25000 step= 7\n    3\n"
                       "    1MOL     X1    1   0.100-100.000-999.000-10.0000-99.9000  0.1000\n"))
      << text;
  // A frame without a time gets its step number as the time.
  EXPECT_NE(text.find("Generated by kelm_md t=   8.00000 step= 8\n"), std::string::npos);

  auto r = open_ok(path);
  auto chunks = sylo_test::read_all(r, 4, true);
  ASSERT_EQ(chunks.size(), 1u);
  const auto& c = chunks[0];
  ASSERT_EQ(c.n_frames, 2u);
  EXPECT_EQ(*c.time_ps, (std::vector<float>{0.25f, 8.0f}));
  EXPECT_EQ(c.boxes[0], tri);
  EXPECT_EQ(c.boxes[1], FrameBox::orthorhombic(25, 26, 27));
  for (std::size_t a = 0; a < 3; ++a) {
    auto p = c.frame_coords(1)[a];
    // Three decimals in nm are steps of 0.01 Å, so rounding moves a coordinate by up to 0.005.
    // Velocities have a fourth decimal and move by up to 0.0005.
    EXPECT_NEAR(p.x, x[a].x, 0.006f);
    EXPECT_NEAR(p.y, x[a].y, 0.006f);
    EXPECT_NEAR(p.z, x[a].z, 0.006f);
    EXPECT_NEAR((*c.velocities)[a].x, v[a].x, 0.0006f);
    EXPECT_NEAR((*c.velocities)[a].y, v[a].y, 0.0006f);
  }
  // The second frame carries none: missing (NaN) rows.
  EXPECT_TRUE(sylo::core::rows_missing(std::span<const Float3>(*c.velocities).subspan(3, 3)));

  EXPECT_EQ(io_gro_create_writer(dir.path("zero.gro"), 0).error().to_string(),
            "invalid: GRO trajectory writer requires at least one atom");
  // Zero atoms are refused before the file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path("zero.gro")));
  EXPECT_TRUE(io_gro_create_writer(dir.path("missing/dir.gro"), 1).error().is(TrajError::Kind::Io));
}

TEST(GroTraj, AtomNamesAndNumbersWrap) {
  ScratchDir dir;
  const std::string path = dir.path("big.gro");
  std::vector<Float3> x(100000, Float3{1, 1, 1});
  {
    auto w = *io_gro_create_writer(path, x.size());
    ASSERT_TRUE(io_gro_write_frame(w, x, FrameBox::orthorhombic(10, 10, 10), 0, std::nullopt));
  }
  const std::string text = sylo_test::slurp(path);
  // Name and number have five columns each. For atom 100000 the name X100000 is cut to X1000 and
  // the number wraps to 0.
  EXPECT_NE(text.find("\n    1MOL  X1000    0   0.100   0.100   0.100\n"), std::string::npos);
  // Atom 10009: the name is cut to X1000 and is followed at once by the five digits of the number.
  EXPECT_NE(text.find("\n    1MOL  X100010009   0.100"), std::string::npos);
  EXPECT_NE(text.find("\n    1MOL  X9999 9999"), std::string::npos);
  auto r = open_ok(path);
  // The count line gives the number of atoms, so wrapped numbers do no harm on reading.
  EXPECT_EQ(r.n_atoms(), 100000u);
}

TEST(GroTraj, GromacsChecksOurTrajectory) {
  ScratchDir dir;
  const std::string path = dir.path("check.gro");
  // Includes fields that fill their columns (-100 nm, -10 nm/ps).
  std::vector<Float3> x = {{1, 2, 3}, {4, 5, 6}, {-1000, -1000, 9}};
  std::vector<Float3> v = {{1, 0, 0}, {0, 1, 0}, {-100, -100, 1}};
  {
    auto w = *io_gro_create_writer(path, 3);
    for (std::uint64_t s = 0; s < 4; ++s)
      ASSERT_TRUE(io_gro_write_frame(w, x, FrameBox::orthorhombic(30, 30, 30), s * 10, 0.02f * s,
                                     std::span<const Float3>(v)));
  }
  // Starts at -1 so that a status that was never set cannot pass for success.
  int status = -1;
  auto out = sylo_test::gmx_check(path, dir, status);
  if (!out) GTEST_SKIP() << "gmx is not installed";
  EXPECT_EQ(status, 0) << *out;
  EXPECT_NE(out->find("Coords           4"), std::string::npos) << *out;
  EXPECT_NE(out->find("Velocities       4"), std::string::npos) << *out;
}

TEST(GroTraj, EveryTruncationIsAnErrorOrFewerFrames) {
  ScratchDir dir;
  const std::string full = dir.path("full.gro");
  std::vector<Float3> x = {{1, 2, 3}, {4, 5, 6}, {-7, 8, 9}};
  {
    auto w = *io_gro_create_writer(full, 3);
    for (std::uint64_t s = 0; s < 2; ++s)
      ASSERT_TRUE(io_gro_write_frame(w, x, FrameBox::orthorhombic(30, 30, 30), s, std::nullopt,
                                     std::span<const Float3>(x)));
  }
  const std::string text = sylo_test::slurp(full);
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    const std::string err = read_error(dir.write("cut.gro", text.substr(0, cut)));
    // A cut after the first whole frame may still read as "ok". Before that it has to be a parse
    // error; another kind of error fails the test, and so does a read that never ends.
    EXPECT_TRUE(err == "ok" || err.starts_with("parse error: ")) << cut << ": " << err;
  }
}
}  // namespace gro_traj_test
