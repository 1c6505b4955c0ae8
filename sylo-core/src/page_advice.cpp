#include "sylo/core/page_advice.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace sylo::core {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;

// A small file under /proc or /sys, whole; empty where it does not read.
std::size_t read_small(const char* path, char* buf, std::size_t cap) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd, buf + got, cap - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

enum class Thp : std::uint8_t { Off, NoStall, Stalls };

// What an advised fault meets: no huge pages at all, huge pages where they
// lie free (defrag "defer" or "never"), or a wait for compaction where none
// do ("always", "madvise", "defer+madvise").
Thp thp_mode() noexcept {
  static const Thp mode = [] {
    char buf[256];
    std::string_view on(buf, read_small("/sys/kernel/mm/transparent_hugepage/enabled", buf, sizeof buf));
    if (on.empty() || on.find("[never]") != std::string_view::npos) return Thp::Off;
    char dbuf[256];
    std::string_view defrag(dbuf, read_small("/sys/kernel/mm/transparent_hugepage/defrag", dbuf, sizeof dbuf));
    if (defrag.find("[defer]") != std::string_view::npos || defrag.find("[never]") != std::string_view::npos)
      return Thp::NoStall;
    return Thp::Stalls;
  }();
  return mode;
}

// Free blocks of 2 MiB or more, in 2 MiB pages, over every zone
// (/proc/buddyinfo: a count of free blocks per order, order 9 being 2 MiB
// with 4 KiB pages).
std::uint64_t free_huge_pages() noexcept {
  char buf[4096];
  const std::size_t n = read_small("/proc/buddyinfo", buf, sizeof buf);
  std::uint64_t total = 0;
  std::string_view text(buf, n);
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const std::size_t zone = line.find("zone");
    if (zone == std::string_view::npos) continue;
    const char* p = line.data() + zone + 4;
    const char* end = line.data() + line.size();
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;  // the zone's name
    for (int order = 0; p < end; ++order) {
      char* next = nullptr;
      const unsigned long long count = std::strtoull(p, &next, 10);
      if (next == p) break;
      p = next;
      if (order >= 9) total += count << (order - 9);
    }
  }
  return total;
}

}  // namespace

bool huge_pages_come_free(std::size_t bytes) noexcept {
  switch (thp_mode()) {
    case Thp::Off:
      return false;
    case Thp::NoStall:
      return true;
    case Thp::Stalls:
      break;
  }
  // Twice what the block takes: other processes fault too.
  return free_huge_pages() >= 2 * (bytes / kHuge + 1);
}

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  if (bytes < 2 * kHuge) return;  // smaller blocks hold no whole huge page
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin && huge_pages_come_free(end - begin))
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace sylo::core
