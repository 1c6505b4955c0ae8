/*
 * Tests the readers of AMBER restart and mdcrd text files, whose layout has to be worked out from
 * value counts because the text does not label its boxes or velocities. Apart from the check on
 * leading bytes, the tests write small files into a scratch directory, open them and read frames
 * into a chunk builder. The early tests open and read step by step; later ones mostly go through
 * one helper that folds a failed open and a failed read into the same error string. Atom counts in
 * the inputs are kept tiny on purpose, since they decide whether a run of numbers can be a box,
 * velocities or another frame.
 */
#include "sylo/io/amber_traj.hpp"

#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gro_test_support.hpp"
#include "sylo/io/netcdf.hpp"

namespace amber_traj_test {

using namespace sylo::io;
using sylo::core::FrameBox;
using sylo_test::ScratchDir;

// The second line decides between the text formats: a lone integer, with or without a time after
// it, means a restart, while decimals in 8-wide columns mean an mdcrd. In the mdcrd case 2.000 and
// -300.000 touch, so that line has only two words for its three values. A head with no second line
// matches neither.
TEST(AmberTraj, ContentOfTheFirstBytes) {
  using Case = std::pair<std::string, AmberContent>;
  // Only the first element names Case. That fixes the type of the braced list, and the plain
  // braces after it convert to the same type, so a first element without the name would not
  // compile.
  for (auto [head, want] : {Case{"CDF\x02rest", AmberContent::Netcdf},
                            {"\x89HDF\r\n\x1a\nrest", AmberContent::Netcdf},
                            {"CDF\x05", AmberContent::Netcdf},
                            {"title\n   22  0.1000000E+01\n", AmberContent::Restart},
                            {"title\n   22\n", AmberContent::Restart},
                            {"title\n   1.000   2.000-300.000\n", AmberContent::Mdcrd},
                            {"* charmm\n*\n    3\n", AmberContent::Other},
                            {"title only", AmberContent::Other}})
    EXPECT_EQ(io_amber_content(head), want) << head;
}

// With one atom, velocities would add three values, so the six after the positions can only be a
// box. The first two positions are 12 characters each with no blank between them, so they come
// apart by column width, not by words.
TEST(AmberTraj, RestartValuesThatTouchAndItsBox) {
  ScratchDir dir;
  // Values filling their 12 columns touch; a truncated octahedron's box.
  auto r = io_amber_restart_open(dir.write(
      "t.rst7", "t\n    1\n-100.1234567-200.1234567   3.0000000\n"
                "  40.0000000  40.0000000  40.0000000 109.4712206 109.4712206 109.4712206\n"));
  ASSERT_TRUE(r) << r.error().to_string();
  sylo::core::FrameChunkBuilder b;
  auto got = (*r)->read_chunk(4, b);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(*got, 1u);
  EXPECT_FLOAT_EQ(b.coords[0].x, -100.1234567f);
  EXPECT_FLOAT_EQ(b.coords[0].y, -200.1234567f);
  // The count line holds only the atom count, so there is no time to report.
  EXPECT_FALSE((*r)->time());
  const auto* tri = b.boxes[0].as_triclinic();
  ASSERT_TRUE(tri);
  // The cell lists three lengths and then three angles, so index 3 is the first angle. It is
  // compared with a tolerance, not for equality.
  EXPECT_NEAR(io_box_cell(b.boxes[0])[3], 109.4712206, 1e-4);
}

TEST(AmberTraj, MdcrdBoxLineByWhiteSpace) {
  ScratchDir dir;
  // Four atoms: 12 values on two lines; MDTraj's box line: %8.3f joined by blanks.
  std::string text = "title\n";
  for (int f = 0; f < 2; ++f) {
    text += "   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000  10.000\n";
    text += "  11.000  12.000\n";
    // The extra blank shifts the later numbers off the 8-wide grid: cut by columns, this line
    // would give "  30.000", "   31.00" and "0   32.0". Only splitting at white space gives 30, 31
    // and 32.
    text += "  30.000   31.000   32.000\n";
  }
  // An mdcrd does not state its atom count, so the caller passes it; 4 atoms make 12 values a
  // frame.
  auto r = io_mdcrd_open(dir.write("t.mdcrd", text), 4);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE((*r)->boxed());
  EXPECT_EQ((*r)->n_frames_hint(), 2u);
  sylo::core::FrameChunkBuilder b;
  auto got = (*r)->read_chunk(4, b);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(*got, 2u);
  EXPECT_EQ(b.boxes[1], FrameBox::orthorhombic(30, 31, 32));
  // Frames lie one after another in the chunk, so 4 + 3 is the last atom of the second frame.
  EXPECT_FLOAT_EQ(b.coords[4 + 3].z, 12.0f);
}

}  // namespace amber_traj_test

namespace amber_traj_test {

// The frames read (up to 9), or the error's text.
struct Read {
  std::size_t frames = 0;
  sylo::core::FrameChunkBuilder chunk;
  // Empty when both the open and the read succeeded; frames stays 0 otherwise.
  std::string error;
};
// Takes the open's result by value, so the reader is destroyed on return while the chunk lives on
// in the result. A test that expects an error this way does not learn whether opening or reading
// raised it.
template <class R>
Read read_all(sylo::core::TrajResult<std::unique_ptr<R>> r) {
  Read out;
  if (!r) {
    out.error = r.error().to_string();
    return out;
  }
  auto got = (*r)->read_chunk(9, out.chunk);
  if (!got)
    out.error = got.error().to_string();
  else
    out.frames = *got;
  return out;
}

TEST(AmberTraj, ReplicaLinesArePassedOver) {
  ScratchDir dir;
  // One atom: the REMD line after the coordinates tells there is no box line.
  const std::string bare = "t\nREMD         0        1        1  300.000\n   1.000   2.000   3.000\n"
                           "REMD         0        2        2  300.000\n   4.000   5.000   6.000\n";
  Read a = read_all(io_mdcrd_open(dir.write("a.crd", bare), 1));
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.frames, 2u);
  EXPECT_FLOAT_EQ(a.chunk.coords[1].z, 6.0f);
  EXPECT_EQ(a.chunk.boxes[1], FrameBox::none());
  // Here two lines of three values stand between the REMD lines, so the second is the box.
  const std::string boxed = "t\nREMD 0 1 1 300.000\n   1.000   2.000   3.000\n  30.000  31.000  32.000\n"
                            "REMD 0 2 2 300.000\n   4.000   5.000   6.000\n  33.000  34.000  35.000\n";
  Read b = read_all(io_mdcrd_open(dir.write("b.crd", boxed), 1));
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(b.frames, 2u);
  EXPECT_EQ(b.chunk.boxes[1], FrameBox::orthorhombic(33, 34, 35));
  EXPECT_EQ(io_amber_content(bare), AmberContent::Mdcrd);
  // A frame without its REMD line is named.
  const std::string nine = "   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000\n";
  Read c = read_all(io_mdcrd_open(dir.write("c.crd", "t\nREMD 0 1 1 300.000\n" + nine + nine + nine), 3));
  EXPECT_NE(c.error.find("line 4 opens no frame of a replica mdcrd"), std::string::npos) << c.error;
}

TEST(AmberTraj, TinyFilesTheCountsCannotTell) {
  ScratchDir dir;
  const std::string one = "t\n   1.000   2.000   3.000\n  30.000  31.000  32.000\n";
  const std::string two = "t\n   1.000   2.000   3.000   4.000   5.000   6.000\n"
                          "  30.000  31.000  32.000  80.000  95.000 110.000\n";
  // Both files hold as many values after the first frame as in it: 3 and 3 for one atom, 6 and 6
  // for two. The six can be lengths with angles or two more positions, so only the has_box
  // argument settles it: true gives one boxed frame, false gives two.
  for (const auto& [text, atoms] : {std::pair{one, 1}, std::pair{two, 2}}) {
    const std::string path = dir.write("tiny.mdcrd", text);
    Read refused = read_all(io_mdcrd_open(path, atoms));
    EXPECT_NE(refused.error.find("a box line or the next frame, which the file cannot tell"),
              std::string::npos)
        << refused.error;
    Read boxed = read_all(io_mdcrd_open(path, atoms, true));
    EXPECT_EQ(boxed.frames, 1u) << boxed.error;
    EXPECT_NE(boxed.chunk.boxes[0], FrameBox::none());
    Read bare = read_all(io_mdcrd_open(path, atoms, false));
    EXPECT_EQ(bare.frames, 2u) << bare.error;
  }
  // Two atoms with six values after their positions: velocities or a box.
  const std::string rst = dir.write(
      "two.rst7", "t\n    2\n   1.0000000   2.0000000   3.0000000   4.0000000   5.0000000   6.0000000\n"
                  "  30.0000000  31.0000000  32.0000000  90.0000000  90.0000000  90.0000000\n");
  Read refused = read_all(io_amber_restart_open(rst));
  EXPECT_NE(refused.error.find("velocities or a box, which the file cannot tell"), std::string::npos)
      << refused.error;
  auto vel = io_amber_restart_open(rst, false);
  ASSERT_TRUE(vel) << vel.error().to_string();
  sylo::core::FrameChunkBuilder b;
  // Has to be set before read_chunk, since the builder carries the request for velocities.
  b.include_velocities = true;
  ASSERT_EQ((*vel)->read_chunk(1, b).value_or(0), 1u);
  EXPECT_EQ(b.boxes[0], FrameBox::none());
  // Read as velocities, the last of the six values is the second atom's z, scaled from the file's
  // units.
  EXPECT_FLOAT_EQ(b.velocities[1].z, 90.0f * kAmberVelocityScale);
  Read boxed = read_all(io_amber_restart_open(rst, true));
  ASSERT_EQ(boxed.error, "");
  EXPECT_EQ(boxed.chunk.boxes[0], FrameBox::orthorhombic(30, 31, 32));
}

TEST(AmberTraj, AGivenHasBoxTheCountContradictsIsRefused) {
  ScratchDir dir;
  // Numbers here are six characters wide, so 12-wide columns would join them in pairs; the count
  // of 9 in the expected message holds only if they are split at white space.
  const std::string bare = dir.write("bare.rst7", "t\n    3\n   1.0   2.0   3.0   4.0   5.0   6.0\n"
                                                  "   7.0   8.0   9.0\n");
  const std::string boxed =
      dir.write("boxed.rst7", "t\n    3\n   1.0   2.0   3.0   4.0   5.0   6.0\n   7.0   8.0   9.0\n"
                              "  30.0  31.0  32.0  90.0  90.0  90.0\n");
  // Three atoms need 9 position values. A total of 9 leaves nothing for a box, and 15 leaves 6,
  // which cannot be velocities because those would take 9 more.
  for (const auto& [path, given, values, how] :
       {std::tuple{bare, true, 9, "leave no room for"}, {boxed, false, 15, "end in"}}) {
    // The last argument makes the given has_box binding. Without it, the same contradicting value
    // gives way to the count and the file opens.
    Read r = read_all(io_amber_restart_open(path, given, {}, true));
    EXPECT_NE(r.error.find(fmt::format("AMBER restart of 3 atoms holds {} values, which {} a box "
                                       "line, but has_box={} was given",
                                       values, how, given ? "True" : "False")),
              std::string::npos)
        << r.error;
    EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
    // The topology's word (a prmtop's IFBOX) yields to the file's count.
    EXPECT_EQ(read_all(io_amber_restart_open(path, given)).error, "");
  }
}

TEST(AmberTraj, FilesWithoutABoxTakeTheTopologyBox) {
  ScratchDir dir;
  const FrameBox top = FrameBox::orthorhombic(40, 41, 42);
  const std::string nine = "   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000\n";
  const std::string bare = dir.write("bare.mdcrd", "t\n" + nine + nine);
  const std::string boxed = dir.write("boxed.mdcrd", "t\n" + nine + "  30.000  31.000  32.000\n");
  const std::string rst = dir.write("r.rst7", "t\n    1\n   1.0000000   2.0000000   3.0000000\n");
  // Every frame of a file without a box takes it, and opening says so once.
  auto m = io_mdcrd_open(bare, 3, std::nullopt, top);
  ASSERT_TRUE(m) << m.error().to_string();
  const auto notices = (*m)->take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], bare + " (an mdcrd) holds no box: its frames take the topology's box (40 x 41 "
                               "x 42 A, angles 90, 90, 90 degrees), as ParmEd gives it (cpptraj and "
                               "MDAnalysis give none)");
  // Taking the notices empties them, so a second call has nothing to give.
  EXPECT_TRUE((*m)->take_notices().empty());
  sylo::core::FrameChunkBuilder b;
  ASSERT_EQ((*m)->read_chunk(9, b).value_or(0), 2u);
  EXPECT_EQ(b.boxes[0], top);
  EXPECT_EQ(b.boxes[1], top);
  Read r = read_all(io_amber_restart_open(rst, std::nullopt, top));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.chunk.boxes[0], top);
  // A file's own box stands; without a topology box nothing changes.
  Read own = read_all(io_mdcrd_open(boxed, 3, std::nullopt, top));
  EXPECT_EQ(own.chunk.boxes[0], FrameBox::orthorhombic(30, 31, 32));
  auto none = io_mdcrd_open(bare, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->take_notices().empty());
  // The move hands the reader to the helper, so its notices have to be checked before this.
  EXPECT_EQ(read_all(std::move(none)).chunk.boxes[1], FrameBox::none());
}

TEST(AmberTraj, ValuesThatAreNotFiniteNameTheirLine) {
  ScratchDir dir;
  struct Case {
    std::string text;
    bool restart;
    std::string want;
  };
  const std::string pos = "   1.0000000   2.0000000   3.0000000";
  const Case cases[] = {
      {"t\n    1\n   1.0000000         nan   3.0000000\n", true, "frame 0: line 3: position value 'nan'"},
      {"t\n    1\n" + pos + "\n   1.0000000 inf 3.0\n", true, "line 4: velocity value 'inf'"},
      {"t\n    1\n" + pos + "\n  10.0000000  10.0000000  10.0000000  90.0000000  1.0e+39  90.0\n",
       true, "line 4: box value '1.0e+39'"},
      {"t\n    1\n" + pos + "\n   1.0   2.0   3.0\n        -inf  10.0  10.0  90.0  90.0  90.0\n",
       true, "line 5: box value '-inf'"},
      {"t\n   1.000   2.000   3.000   4.000   5.000     nan\n", false,
       "line 2: position value 'nan'"},
      {"t\n   1.000   2.000   3.000   4.000   5.000   6.000\n     nan  10.000  10.000\n", false,
       "line 3: box value 'nan'"},
      {"t\n   1.000   2.000   3.000   4.000   5.000   6.000\n  10.000  10.000  10.000\n"
       "   1.000 1.0e+39   3.000   4.000   5.000   6.000\n  10.000  10.000  10.000\n",
       false, "frame 1: line 4: position value '1.0e+39'"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.restart ? "x.rst7" : "x.mdcrd", c.text);
    const std::string error = c.restart ? read_all(io_amber_restart_open(path)).error
                                        : read_all(io_mdcrd_open(path, 2)).error;
    EXPECT_NE(error.find(c.want + " is not a finite number"), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

TEST(AmberTraj, DeclaredCountsBeyondTheFileAreRefusedBeforeMemoryIsTaken) {
  ScratchDir dir;
  // These are 2^31, 10^12 and 2^64 - 1 atoms in a file of three values. For the last, 3n + 6 in
  // 64-bit arithmetic wraps round to 3, exactly what the file holds, so a check on a wrapped total
  // would accept it.
  for (const char* count : {"2147483648", "1000000000000", "18446744073709551615"}) {
    const std::string path =
        dir.write("big.rst7", std::string("t\n") + count + "\n   1.0000000   2.0000000   3.0000000\n");
    const std::string error = read_all(io_amber_restart_open(path)).error;
    EXPECT_NE(error.find("too few for its positions"), std::string::npos) << error;
  }
}

}  // namespace amber_traj_test
