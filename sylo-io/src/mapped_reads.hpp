#pragma once
// Reads from a read-only mapping of a file that another process may cut:
// the pages a cut takes away fault (SIGBUS) when touched. Inside a
// MappedRead scope such a fault on the scope's range is answered by a page
// of zeros in place of the lost one, and the scope tells that it happened;
// the reader then refuses what it read. Faults elsewhere, or in threads
// outside a scope, go to the handler that was there before.

#include <cstddef>
#include <cstdint>

#include "sylo/core/error.hpp"

namespace sylo::io::detail {

// Puts the process's SIGBUS handler for mapped reads in place: once, and
// again when another handler (faulthandler, a sanitizer) has taken its
// place since, which it then chains to. Called when a file is mapped.
void mapped_reads_prepare() noexcept;

class MappedRead {
 public:
  MappedRead(const void* begin, std::size_t size) noexcept;
  ~MappedRead();
  MappedRead(const MappedRead&) = delete;
  MappedRead& operator=(const MappedRead&) = delete;
  // Whether a page of the range was lost to a cut while the scope read it.
  [[nodiscard]] bool cut() const noexcept;

 private:
  int slot_ = -1;  // none: not mapped, or every slot taken
};

// "the file changed while it was read: <mapped> bytes when it was mapped,
// <now> at the read's end" (io).
core::TrajError mapped_file_cut(std::uint64_t mapped, int fd);

}  // namespace sylo::io::detail
