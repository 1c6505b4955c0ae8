#pragma once
// Advice to the kernel on large blocks a reader is about to fill.

#include <cstddef>

namespace sylo::core {

// Asks for huge pages behind the 2 MiB-aligned interior of a large block
// that is about to be written whole: one page fault per 2 MiB rather than
// one per 4 KiB page, which otherwise costs a large read a quarter of its
// time. Advice only: it changes no byte. It is given only where it cannot
// stall the faults that fill the block: where the kernel's defrag setting
// compacts memory for advised faults, only while enough huge pages lie free
// (a fault that must wait for compaction costs a fresh process's first
// read more than the advice saves).
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Whether huge pages for `bytes` can be had without compaction now; the
// test behind the advice above.
bool huge_pages_come_free(std::size_t bytes) noexcept;

// A list's room for `n` items, advised as above: for lists filled once.
template <typename List>
void reserve_advised(List& list, std::size_t n) {
  list.reserve(n);
  advise_huge_pages(list.data(), list.capacity() * sizeof(*list.data()));
}

}  // namespace sylo::core
