#include "mapped_reads.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace sylo::io::detail {

namespace {

// The ranges being read now, one a scope (readers read their own mappings
// only, so a fault inside a range is that scope's): lock-free, as the
// handler reads them. More scopes at once than slots go unguarded.
struct Slot {
  std::atomic<const char*> begin{nullptr};
  std::atomic<const char*> end{nullptr};
  std::atomic<bool> cut{false};
};
constexpr int kSlots = 256;
Slot g_slots[kSlots];

struct sigaction g_previous {};
std::uintptr_t g_page = 4096;

void chain(int sig, siginfo_t* info, void* context) {
  const struct sigaction& p = g_previous;
  if (p.sa_flags & SA_SIGINFO) {
    p.sa_sigaction(sig, info, context);
    return;
  }
  if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
    p.sa_handler(sig);
    return;
  }
  // The default: the process ends on the signal, as it would have.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const char* at = static_cast<const char*>(info->si_addr);
  for (Slot& s : g_slots) {
    const char* begin = s.begin.load(std::memory_order_acquire);
    if (!begin || at < begin || at >= s.end.load(std::memory_order_acquire)) continue;
    // The page the cut took, read as zeros from here on: the raw system
    // call, free of any interposed mmap.
    const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(at) & ~(g_page - 1);
    const long m = ::syscall(SYS_mmap, page, g_page, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (m != static_cast<long>(page)) break;
    s.cut.store(true, std::memory_order_release);
    return;
  }
  chain(sig, info, context);
}

}  // namespace

void mapped_reads_prepare() noexcept {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  struct sigaction now {};
  if (::sigaction(SIGBUS, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_sigbus) return;
  if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) g_page = static_cast<std::uintptr_t>(p);
  g_previous = now;
  struct sigaction ours {};
  ours.sa_sigaction = on_sigbus;
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  ::sigaction(SIGBUS, &ours, nullptr);
}

MappedRead::MappedRead(const void* begin, std::size_t size) noexcept {
  if (!begin || size == 0) return;
  const char* b = static_cast<const char*>(begin);
  for (int i = 0; i < kSlots; ++i) {
    const char* free = nullptr;
    if (g_slots[i].begin.compare_exchange_strong(free, b, std::memory_order_acq_rel)) {
      g_slots[i].end.store(b + size, std::memory_order_release);
      slot_ = i;
      return;
    }
  }
}

MappedRead::~MappedRead() {
  if (slot_ < 0) return;
  Slot& s = g_slots[slot_];
  s.end.store(nullptr, std::memory_order_release);
  s.cut.store(false, std::memory_order_relaxed);
  s.begin.store(nullptr, std::memory_order_release);
}

bool MappedRead::cut() const noexcept {
  return slot_ >= 0 && g_slots[slot_].cut.load(std::memory_order_acquire);
}

core::TrajError mapped_file_cut(std::uint64_t mapped, int fd) {
  struct stat st {};
  const std::string now = ::fstat(fd, &st) == 0 ? fmt::format("{}", st.st_size) : "fewer";
  return core::TrajError::io(fmt::format(
      "the file changed while it was read: {} bytes when it was mapped, {} at the read's end",
      mapped, now));
}

}  // namespace sylo::io::detail
