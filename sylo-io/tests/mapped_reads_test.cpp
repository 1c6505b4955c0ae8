// Reads of a mapping whose file is cut under them: zeros and a told cut,
// never a SIGBUS.
#include "mapped_reads.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "sylo/testing/support.hpp"

namespace {

TEST(MappedReads, APageCutUnderAScopeReadsZerosAndIsTold) {
  sylo::testing::TempDir dir("sylo_mapped");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string path = dir.file("m.bin", std::string(4 * page, 'x'));
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* m = ::mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  const auto* bytes = static_cast<const volatile char*>(m);
  sylo::io::detail::mapped_reads_prepare();
  sylo::io::detail::mapped_reads_prepare();  // in place already: kept, not chained to itself
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(page)), 0);
  {
    const sylo::io::detail::MappedRead read(m, 4 * page);
    EXPECT_EQ(bytes[page - 1], 'x');  // still in the file
    EXPECT_FALSE(read.cut());
    EXPECT_EQ(bytes[2 * page + 5], 0);  // lost to the cut
    EXPECT_EQ(bytes[3 * page], 0);
    EXPECT_TRUE(read.cut());
  }
  const sylo::io::detail::MappedRead again(m, 4 * page);
  EXPECT_FALSE(again.cut());
  EXPECT_EQ(sylo::io::detail::mapped_file_cut(4 * page, fd).message(),
            "the file changed while it was read: " + std::to_string(4 * page) +
                " bytes when it was mapped, " + std::to_string(page) + " at the read's end");
  ::munmap(m, 4 * page);
  ::close(fd);
}

}  // namespace
