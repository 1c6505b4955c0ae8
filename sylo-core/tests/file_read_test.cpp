#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sylo/core/file_read.hpp"
#include "sylo/testing/support.hpp"

using sylo::core::FileReadError;
using sylo::core::read_regular_file;

TEST(FileRead, RegularFilesAndRefusals) {
  sylo::testing::TempDir dir;
  const std::string text = (dir.path / "a.txt").string();
  std::ofstream(text, std::ios::binary) << "abc\n";
  EXPECT_EQ(read_regular_file(text).value(), "abc\n");

  const std::string fifo = (dir.path / "f.pdb").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (dir.path / "big.pdb").string();
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    ::close(fd);
  }
  const std::string missing = (dir.path / "none").string();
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
  FileReadError big{"x", FileReadError::Kind::TooLarge, 0, std::uint64_t{2} << 30,
                    sylo::core::kWholeFileReadLimit};
  EXPECT_EQ(big.message(),
            "x: file of 2147483648 bytes is above the 1 GiB limit of a whole-file read");
}
