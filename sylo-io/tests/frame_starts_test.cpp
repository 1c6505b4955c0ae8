#include "sylo/io/frame_starts.hpp"
#include "sylo/io/last_frame_cut.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gro_test_support.hpp"

namespace frame_starts_test {

using sylo::io::FileIdentity;
using sylo::io::FrameStart;
using sylo::io::FrameStarts;
using Check = FrameStarts::Check;

// A file in memory: frames of `size` bytes, each beginning "F<k>", and the
// identity a descriptor on it would give.
struct MemFile {
  std::string bytes;
  FileIdentity id{1, 7, 0, 100, 0, 100, 0};

  void set(std::size_t frames, std::size_t size, std::size_t first = 0) {
    bytes.clear();
    for (std::size_t k = 0; k < frames; ++k) {
      std::string f = "F" + std::to_string(first + k);
      f.resize(size, '.');
      bytes += f;
    }
    id.size = bytes.size();
    ++id.mtime_ns, ++id.ctime_ns;  // every write moves the times
  }
  auto reader() const {
    return [this](std::uint64_t at, void* dst, std::size_t n) -> std::size_t {
      if (at >= bytes.size()) return 0;
      const std::size_t k = std::min<std::size_t>(n, bytes.size() - at);
      std::memcpy(dst, bytes.data() + at, k);
      return k;
    };
  }
};

// Passes frames of `size` bytes: false once no byte of a frame is left.
auto passer(const MemFile& f, std::size_t size, int& passes) {
  return [&f, size, &passes](std::uint64_t& at) -> sylo::core::TrajResult<bool> {
    ++passes;
    if (at >= f.bytes.size()) return false;
    at += size;
    return true;
  };
}

TEST(FrameStarts, NotesInOrderAndSkipsToTheFurthestKnown) {
  FrameStarts s;
  EXPECT_TRUE(s.wants(0));
  s.note(1, {5});  // not the first unknown: ignored
  EXPECT_EQ(s.known(), 0u);
  for (std::size_t k = 0; k < 4; ++k) s.note(k, {10 * k, k});
  EXPECT_EQ(s.at(2)->offset, 20u);
  EXPECT_FALSE(s.at(4));
  EXPECT_FALSE(s.nearest(3, 9));  // nothing known past frame 3
  EXPECT_EQ(s.nearest(0, 2)->frame, 2u);
  EXPECT_EQ(s.nearest(1, 100)->frame, 3u);

  MemFile f;
  f.set(6, 10);
  int passes = 0;
  std::size_t frame = 0;
  std::uint64_t offset = 0;
  // Straight to frame 3, then frame 3 and 4 passed: two passes, not five.
  auto done = s.skip(frame, offset, 5, passer(f, 10, passes));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 5u);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(frame, 5u);
  EXPECT_EQ(offset, 50u);
  EXPECT_EQ(s.known(), 5u);
  EXPECT_FALSE(s.count());
  // On to the end: it notes where the file ends, and the count.
  done = s.skip(frame, offset, 10, passer(f, 10, passes));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(s.count(), 6u);
  // A skip that meets an error returns it.
  frame = 0, offset = 0;
  done = s.skip(frame, offset, 20, [](std::uint64_t&) -> sylo::core::TrajResult<bool> {
    return sylo::core::traj_fail(sylo::core::TrajError::parse("bad frame"));
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "bad frame");
}

// Starts keyed on the file, every frame of it noted as a pass to its end
// notes them, and sealed.
FrameStarts passed(const MemFile& f, std::size_t size) {
  FrameStarts s;
  s.key(f.id);
  int passes = 0;
  std::size_t frame = 0;
  std::uint64_t offset = 0;
  EXPECT_TRUE(s.skip(frame, offset, 1000, passer(f, size, passes)));
  s.seal(f.reader());
  return s;
}

TEST(FrameStarts, KeptOnlyWhileTheFileIsTheSame) {
  MemFile f;
  f.set(8, 10);
  FrameStarts s = passed(f, 10);
  ASSERT_EQ(s.count(), 8u);
  EXPECT_EQ(s.check(f.id, f.reader()), Check::Same);
  EXPECT_EQ(s.known(), 9u);
  EXPECT_EQ(s.count_if(f.id), 8u);

  struct Case {
    const char* what;
    void (*change)(MemFile&);
    Check want;
  };
  const Case cases[] = {
      {"frames appended", [](MemFile& m) { m.set(12, 10); }, Check::Grew},
      {"rewritten larger", [](MemFile& m) { m.set(12, 10, 50); }, Check::Changed},
      {"rewritten smaller", [](MemFile& m) { m.set(3, 10); }, Check::Changed},
      {"rewritten, same size", [](MemFile& m) { m.set(8, 10, 50); }, Check::Changed},
      {"touched", [](MemFile& m) { ++m.id.mtime_ns; }, Check::Changed},
      {"replaced (another inode)",
       [](MemFile& m) {
         m.set(12, 10);
         ++m.id.inode;
       },
       Check::Changed},
      {"larger frames, same first bytes", [](MemFile& m) { m.set(8, 20); }, Check::Changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFile g = f;
    FrameStarts t = s;
    c.change(g);
    EXPECT_FALSE(t.count_if(g.id));  // a count is never given for another file
    EXPECT_EQ(t.check(g.id, g.reader()), c.want);
    if (c.want == Check::Grew) {
      // The starts stay, the count does not, and the file as it is now is keyed.
      EXPECT_EQ(t.known(), 9u);
      EXPECT_FALSE(t.count());
      EXPECT_EQ(t.check(g.id, g.reader()), Check::Same);
      int passes = 0;
      std::size_t frame = 0;
      std::uint64_t offset = 0;
      ASSERT_TRUE(t.skip(frame, offset, 1000, passer(g, 10, passes)));
      EXPECT_EQ(passes, 5);  // from the old end: frames 8 to 11 and the new end
      EXPECT_EQ(t.count(), 12u);
    } else {
      EXPECT_EQ(t.known(), 0u);
      EXPECT_FALSE(t.count());
      EXPECT_EQ(t.check(g.id, g.reader()), Check::Same);  // what it is now was keyed
    }
  }
}

TEST(FrameStarts, PrintsTheLastFrameWithinTheFile) {
  // The start noted at the end of the file has no bytes: the frame before
  // it is the one checked when the file grows.
  MemFile f;
  f.set(4, 10);
  FrameStarts s = passed(f, 10);
  MemFile g = f;
  g.bytes.replace(30, 2, "X3");  // frame 3 now reads otherwise
  g.bytes += std::string(10, '.');
  g.id.size = g.bytes.size(), ++g.id.mtime_ns;
  EXPECT_EQ(s.check(g.id, g.reader()), Check::Changed);

  // Without a print (nothing sealed) growth cannot be told from a rewrite.
  FrameStarts unsealed;
  unsealed.key(f.id);
  unsealed.note(0, {0});
  MemFile h = f;
  h.set(6, 10);
  EXPECT_EQ(unsealed.check(h.id, h.reader()), Check::Changed);

  // A frame cut short when it was printed still matches once completed.
  MemFile cut;
  cut.set(3, 10);
  cut.bytes.resize(25);
  cut.id.size = 25;
  FrameStarts c = passed(cut, 10);
  MemFile whole = cut;
  whole.set(3, 10);
  EXPECT_EQ(c.check(whole.id, whole.reader()), Check::Grew);
}

TEST(FrameStarts, AnUnknownFileIsAlwaysChanged) {
  MemFile f;
  f.set(2, 10);
  FrameStarts s;
  s.key(std::nullopt);  // a reader refusing the file as it is
  s.note(0, {0});
  EXPECT_EQ(s.check(f.id, f.reader()), Check::Changed);
  EXPECT_EQ(s.check(f.id, f.reader()), Check::Same);
  s.key(std::nullopt);
  EXPECT_EQ(s.check(std::nullopt, f.reader()), Check::Changed);
  EXPECT_EQ(s.check(std::nullopt, f.reader()), Check::Changed);
}

TEST(FileIdentity, TellsARewriteInPlaceFromTheFileAsItWas) {
  sylo_test::ScratchDir dir;
  const std::string path = dir.write("t.bin", "first content");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto before = sylo::io::io_file_identity(fd);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 13u);
  EXPECT_EQ(sylo::io::io_file_identity(fd), before);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "second, longer content";
  const auto after = sylo::io::io_file_identity(fd);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->same_file(*before));
  EXPECT_NE(*after, *before);
  EXPECT_EQ(after->size, 22u);
  ::close(fd);
  EXPECT_FALSE(sylo::io::io_file_identity(-1));
}

}  // namespace frame_starts_test

TEST(LastLineWritten, HeldToTheFieldsAndFixedDecimalsOfTheWholeLines) {
  using sylo::io::LineShapes;
  // A fixed-width writer: every line writes each number with its decimals.
  LineShapes fixed;
  fixed.add("He   1.500000  -2.250000  13.109159");
  fixed.add("He   0.000000   2.000000  -1.000000");
  // Python's repr: the decimals vary down every column but x.
  LineShapes varied;
  varied.add("O 0.0 0.1 1.25");
  varied.add("H -0.7 0.58 0.5");
  const LineShapes none;
  struct Case {
    const LineShapes* shapes;
    std::string_view line;
    bool whole;
  } cases[] = {
      {&fixed, "He  11.681800  12.500000   3.000000", true},
      {&fixed, "He  11.681800  12.500000  13.", false},
      {&fixed, "He  11.681800  12.500000  13", false},
      {&fixed, "He  11.681800  12.500000  13.10915", false},
      {&fixed, "He  11.681800  12.500000", false},
      {&fixed, "He  11.681800  12.500000  13.109159 7", true},  // more than cut leaves
      {&fixed, "He  11.681800  12.500000  1.5e+01", false},
      {&varied, "H 0.7 0.5800001 0.2", true},
      {&varied, "H 0.75 0.58 0.2", false},  // x has one decimal in every line
      {&varied, "H 0.7 0.58 3", true},
      {&varied, "H 0.7 0.58 3.", false},  // its point ends it where every line has digits after it
      {&varied, "H 0.7 0.58 3e", false},
      {&varied, "H 0.7 0.58 -", false},
      {&varied, "H 0.7 0.58", false},
      {&none, "H 0.0 0.58 0.125", true},
      {&none, "H 0.0 0.58 1.2e-", false},
      {&none, "H 0.0 0.58 .", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shapes->whole(c.line), c.whole) << c.line;
  // Whole where the decimals fix each field, unsure where they vary.
  using V = LineShapes::Verdict;
  EXPECT_EQ(fixed.judge("He  11.681800  12.500000   3.000000"), V::Whole);
  EXPECT_EQ(varied.judge("H 0.7 0.58 3"), V::Unsure);
  EXPECT_EQ(varied.judge("H 0.7 0.58"), V::Cut);
  EXPECT_EQ(none.judge("H 0.0 0.58 0.125"), V::Whole);
  // Exponents count their digits too.
  LineShapes exp;
  exp.add("3.0e-02 4.0e+00");
  EXPECT_TRUE(exp.whole("1.5e-05 2.0e+01"));
  EXPECT_FALSE(exp.whole("1.5e-05 2.0e+0"));
  // A Tinker line's partners are past the fields compared.
  LineShapes tinker(6);
  tinker.add("1 O 0.000000 0.000000 0.117300 1 2 3");
  tinker.add("2 H 0.000000 0.757200 -0.469200 2 1");
  EXPECT_TRUE(tinker.whole("3 H 0.000000 -0.757200 -0.469200 2"));
  EXPECT_FALSE(tinker.whole("3 H 0.000000 -0.757200 -0.469200"));
  EXPECT_FALSE(tinker.whole("3 H 0.000000 -0.757200 -0.4692 2"));
}

TEST(LastLineWritten, GroBoxLineRunTogetherAsGromacsWritesLargeBoxes) {
  // 5-digit lengths leave no blank between GROMACS's "%10.5f" fields.
  const sylo::io::GroBoxLines none;
  EXPECT_TRUE(none.whole("40000.0000040000.0000040000.00000"));
  EXPECT_FALSE(none.whole("40000.0000040000.0000040000.000"));
  EXPECT_FALSE(none.whole("40000.0000040000.00000"));
  sylo::io::GroBoxLines seen;
  seen.add("40000.0000040000.0000040000.00000");
  EXPECT_TRUE(seen.whole("39999.1234540000.0000040000.00000"));
  EXPECT_FALSE(seen.whole("39999.12345 40000.00000 40000.0"));
  EXPECT_FALSE(seen.whole("   "));  // a blank box line is told apart by its reader
}
