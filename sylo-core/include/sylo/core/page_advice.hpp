#pragma once
// Advice to the kernel on large blocks a reader is about to fill.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace sylo::core {

// Asks for huge pages behind the 2 MiB-aligned interior of a large block
// that is about to be written whole: one page fault per 2 MiB rather than
// one per 4 KiB page, which otherwise costs a large read a quarter of its
// time. Advice only: it changes no byte, and is ignored where the kernel
// does not give huge pages.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 2 * kHuge) return;  // smaller blocks hold no whole huge page
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A list's room for `n` items, advised as above: for lists filled once.
template <typename List>
void reserve_advised(List& list, std::size_t n) {
  list.reserve(n);
  advise_huge_pages(list.data(), list.capacity() * sizeof(*list.data()));
}

}  // namespace sylo::core
