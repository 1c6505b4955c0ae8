/*
 * Checks whole-file reads and the opening of streams against real files, FIFOs, sockets,
 * directories and device nodes. Most paths live in a temporary directory made by each test.
 * Refusals are compared with their full message, so the wording is part of what is tested. Where a
 * FIFO needs a peer, the test holds the other end itself with a nonblocking descriptor, so a
 * single thread is enough and no open has to wait.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "sylo/core/file_read.hpp"
#include "sylo/testing/support.hpp"

using sylo::core::FileReadError;
using sylo::core::read_regular_file;

TEST(FileRead, RegularFilesAndRefusals) {
  sylo::testing::TempDir dir;
  const std::string text = (dir.path / "a.txt").string();
  // The stream is a temporary that is destroyed at the end of this statement, so the bytes are in
  // the file before the next line reads it.
  std::ofstream(text, std::ios::binary) << "abc\n";
  EXPECT_EQ(read_regular_file(text).value(), "abc\n");

  const std::string fifo = (dir.path / "f.pdb").string();
  // Nobody ever opens this FIFO for writing. A plain blocking open for reading would wait for a
  // writer, so a reader that lost its protection would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (dir.path / "big.pdb").string();
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size to 64 bytes without writing any data. The same file is then refused at a limit
    // of 63 and accepted at a limit of 1 MiB.
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    ::close(fd);
  }
  const std::string missing = (dir.path / "none").string();
  // An empty message means that the read must succeed. The path with a NUL byte is built with an
  // explicit length of 3, since a plain literal would end at the NUL and become "a".
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string message;
  } cases[] = {
      {fifo, sylo::core::kWholeFileReadLimit, fifo + ": not a regular file"},
      {"/dev/zero", sylo::core::kWholeFileReadLimit, "/dev/zero: not a regular file"},
      {dir.path.string(), sylo::core::kWholeFileReadLimit,
       dir.path.string() + ": not a regular file"},
      {missing, sylo::core::kWholeFileReadLimit, missing + ": No such file or directory"},
      {sparse, 63, sparse + ": file of 64 bytes is above the 63 bytes limit of a whole-file read"},
      {sparse, std::uint64_t{1} << 20, ""},
      {std::string("a\0b", 3), 10, std::string("a\0b", 3) + ": path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = read_regular_file(c.path, c.limit);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The error is built by hand, so its text can be checked without a file of 2 GiB: 2 << 30 is
  // 2147483648. A limit of whole GiB is printed in that unit, while the 63 above is printed in
  // bytes.
  FileReadError big{"x", FileReadError::Kind::TooLarge, 0, std::uint64_t{2} << 30,
                    sylo::core::kWholeFileReadLimit};
  EXPECT_EQ(big.message(),
            "x: file of 2147483648 bytes is above the 1 GiB limit of a whole-file read");
}

// The size asked at the open against what the read then meets: a file cut
// or grown meanwhile is refused whole, never read short or long.
TEST(FileRead, AFileThatChangesWhileReadIsRefused) {
  using sylo::core::detail::read_opened_file;
  sylo::testing::TempDir dir;
  const std::string path = (dir.path / "s.pdb").string();
  std::ofstream(path, std::ios::binary) << std::string(100, 'x');
  // Each call opens the file anew, so reading starts at offset 0, and passes a size that need not
  // be the true one. The descriptor stays with the caller, who closes it after the read. EXPECT is
  // used because ASSERT returns void and cannot stand in a lambda that returns a value.
  const auto read_as = [&](std::uint64_t size_asked) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto r = read_opened_file(fd, size_asked, path, sylo::core::kWholeFileReadLimit);
    ::close(fd);
    return r;
  };
  EXPECT_EQ(read_as(100).value().size(), 100U);
  // The file keeps its 100 bytes throughout; only the claimed size varies. A claim of 160 plays a
  // file that was cut, a claim of 40 one that grew.
  struct Case {
    std::uint64_t asked;
    const char* message;
  } cases[] = {
      {160, ": the file changed while it was read: 160 bytes when its size was asked, 100 at the "
            "read's end"},
      {40, ": the file changed while it was read: 40 bytes when its size was asked, 100 at the "
           "read's end"},
  };
  for (const auto& c : cases) {
    auto r = read_as(c.asked);
    ASSERT_FALSE(r) << c.asked;
    EXPECT_EQ(r.error().kind, FileReadError::Kind::Changed);
    EXPECT_EQ(r.error().message(), path + c.message);
  }
  // A size of 0 (a file under /proc) is read to its end.
  EXPECT_EQ(read_as(0).value().size(), 100U);
  if (::access("/proc/self/status", R_OK) == 0) {
    auto proc = read_regular_file("/proc/self/status");
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_NE(proc->find("Name:"), std::string::npos);
  }
}

namespace {

// Reads raw bytes through the buffer iterators, so blanks and newlines are kept, which formatted
// extraction would skip.
std::string read_back(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(FileRead, StreamsNeverBlockAndRefuseSpecialFiles) {
  using sylo::core::FifoUse;
  sylo::testing::TempDir dir;
  const std::string fifo = (dir.path / "f.gro").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string plain = (dir.path / "p.gro").string();
  std::ofstream(plain) << "x\n";

  // Reading: a regular file, or a FIFO with a writer where allowed.
  EXPECT_TRUE(sylo::core::open_stream_for_reading(plain, FifoUse::Refuse));
  // Also used for the table of refused writes further down. Without a writer a FIFO is reported as
  // such even under FifoUse::Refuse; only once a writer exists does Refuse call it "not a regular
  // file".
  struct Refused {
    std::string path;
    FifoUse fifo;
    std::string message;
  } reads[] = {
      {fifo, FifoUse::Allow, fifo + ": FIFO has no writer"},
      {fifo, FifoUse::Refuse, fifo + ": FIFO has no writer"},
      {"/dev/zero", FifoUse::Allow, "/dev/zero: not a regular file"},
      {dir.path.string(), FifoUse::Allow, dir.path.string() + ": not a regular file"},
  };
  for (const auto& c : reads) {
    auto r = sylo::core::open_stream_for_reading(c.path, c.fifo);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  {
    // A writer that has written nothing yet, then one that has.
    const int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // On Linux a FIFO opened for both reading and writing needs no peer and counts as a writer
    // itself.
    ASSERT_GE(w, 0);
    auto r = sylo::core::open_stream_for_reading(fifo, FifoUse::Allow);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_fifo());
    EXPECT_EQ(sylo::core::open_stream_for_reading(fifo, FifoUse::Refuse).error().message(),
              fifo + ": not a regular file");
    ASSERT_EQ(::write(w, "ab", 2), 2);
    char got[2] = {};
    ASSERT_EQ(::read(r->fd(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "ab");
    ::close(w);
  }

  // Writing: a link is replaced, never followed; its target keeps its content.
  const std::string victim = (dir.path / "victim").string();
  std::ofstream(victim) << "keep";
  const std::string out = (dir.path / "out.xtc").string();
  // The output path starts as a link to victim, so an open that followed it would truncate or
  // overwrite "keep".
  ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
  {
    auto w = sylo::core::create_stream_for_writing(out, FifoUse::Refuse);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_EQ(::write(w->fd(), "new", 3), 3);
  }
  struct stat st {};
  // lstat looks at the path itself. With stat a surviving link would also pass as a regular file,
  // because its target is one.
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_back(out), "new");
  EXPECT_EQ(read_back(victim), "keep");
  // An existing regular file is truncated in place.
  EXPECT_TRUE(sylo::core::create_stream_for_writing(out, FifoUse::Refuse));
  EXPECT_EQ(read_back(out), "");

  // A socket fails its open like a FIFO without a peer, and is told apart.
  const std::string sock = (dir.path / "s.sock").string();
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so a long temporary directory stops the test here, before the
  // copy could overrun it. The strict comparison also leaves room for the closing NUL, which the
  // zeroed addr supplies.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // On Linux opening a socket file gives ENXIO, the same error as a nonblocking write open of a
  // FIFO without a reader, so the error code alone cannot tell the two apart.
  EXPECT_EQ(sylo::core::open_stream_for_reading(sock, FifoUse::Allow).error().message(),
            sock + ": not a regular file");
  ::close(s);

  // The socket file is still there although its descriptor is closed, since bind's entry stays
  // until it is unlinked. /dev/full can be opened for writing, so it has to be refused by its type
  // and not by a failed write.
  Refused writes[] = {
      {fifo, FifoUse::Allow, fifo + ": FIFO has no reader"},
      {"/dev/full", FifoUse::Allow, "/dev/full: not a regular file"},
      {dir.path.string(), FifoUse::Allow, dir.path.string() + ": not a regular file"},
      {sock, FifoUse::Allow, sock + ": not a regular file"},
  };
  for (const auto& c : writes) {
    auto w = sylo::core::create_stream_for_writing(c.path, c.fifo);
    ASSERT_FALSE(w) << c.path;
    EXPECT_EQ(w.error().message(), c.message);
  }
  {
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A nonblocking read-only open of a FIFO succeeds without a writer, and gives the write open
    // below its reader.
    ASSERT_GE(r, 0);
    auto w = sylo::core::create_stream_for_writing(fifo, FifoUse::Allow);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->is_fifo());
    EXPECT_EQ(sylo::core::create_stream_for_writing(fifo, FifoUse::Refuse).error().message(),
              fifo + ": not a regular file");
    ::close(r);
  }
}
