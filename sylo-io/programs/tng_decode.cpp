// The decoding child of the TNG reader: it loads the TNG library and runs
// its decoders on the bitstreams the reader sends, so that a damaged or
// crafted stream that makes a decoder write outside its buffers, loop or
// call exit() ends this process, not the reader's. Spoken to over stdin and
// stdout (tng_library.hpp); it ends when its stdin closes.

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "tng_library.hpp"

namespace {

using sylo::io::tng::DecodeReply;
using sylo::io::tng::DecodeRequest;

// False at the end of input (or on an error), with nothing or part read.
bool read_all(int fd, void* into, std::size_t n) {
  auto* p = static_cast<unsigned char*>(into);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* from, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(from);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The reply's header and, whatever the status, room for the values (zeros
// when the library failed), so that every reply has the length the reader
// expects.
bool reply(int fd, std::uint32_t status, std::vector<unsigned char>& values) {
  DecodeReply r;
  r.status = status;
  r.bytes = values.size();
  if (status != 0) std::fill(values.begin(), values.end(), 0);
  iovec v[2] = {{&r, sizeof r}, {values.data(), values.size()}};
  std::size_t left = sizeof r + values.size();
  int first = 0;
  while (left > 0) {
    const ssize_t put = ::writev(fd, v + first, 2 - first);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    std::size_t n = static_cast<std::size_t>(put);
    left -= n;
    while (first < 2 && n >= v[first].iov_len) n -= v[first++].iov_len;
    if (first < 2) {
      v[first].iov_base = static_cast<unsigned char*>(v[first].iov_base) + n;
      v[first].iov_len -= n;
    }
  }
  return true;
}

// A sanitizer's shadow memory takes terabytes of address space: no limit
// there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimited = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kLimited = false;
#else
constexpr bool kLimited = true;
#endif
#else
constexpr bool kLimited = true;
#endif

std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t times(std::uint64_t a, std::uint64_t k) { return a > UINT64_MAX / k ? UINT64_MAX : a * k; }

// The address space allowed while a request of `values` values and a
// stream of `bytes` is decoded (0, 0: while the library loads); never above
// `inherited`, the soft limit the child was started with.
void limit_address_space(std::uint64_t values, std::uint64_t bytes, rlim_t inherited) {
  if (!kLimited) return;
  using namespace sylo::io::tng;
  std::uint64_t want = sum(kDecoderBaseBytes, sum(times(values, kDecoderBytesPerValue),
                                                  times(bytes, kDecoderStreamTimes)));
  rlimit now{};
  if (::getrlimit(RLIMIT_AS, &now) != 0) return;
  if (inherited != RLIM_INFINITY && want > inherited) want = inherited;
  if (now.rlim_max != RLIM_INFINITY && want > now.rlim_max) want = now.rlim_max;
  now.rlim_cur = static_cast<rlim_t>(want);
  ::setrlimit(RLIMIT_AS, &now);
}

}  // namespace

int main(int argc, char** argv) try {
  // Started with the reader's process id: it is killed when the thread
  // that started it ends (the process, or a thread the pool then replaces
  // it for), even while it decodes a stream the library loops on.
  if (argc > 1) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) return 0;
  }
  // Every allocation, the library's work arrays too, comes from the heap
  // and stays there when freed: the frame sets of a sequential read, a
  // request of one size after another (57 MB of values for 100 frames of
  // 47,681 atoms), reuse the pages of the last instead of faulting in fresh
  // ones. A request of another size first gives the heap back.
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  rlimit start{};
  const rlim_t inherited = ::getrlimit(RLIMIT_AS, &start) == 0 ? start.rlim_cur : RLIM_INFINITY;
  limit_address_space(0, 0, inherited);
  // Replies go out on a descriptor of their own; whatever the library
  // prints to stdout joins its stderr instead of the replies.
  const int out = ::dup(1);
  if (out < 0 || ::dup2(2, 1) < 0) return 3;
  std::string why;
  const sylo::io::tng::Api* api = sylo::io::tng::api(&why);
  std::vector<unsigned char> stream, values;
  std::uint64_t last_values = 0;
  std::uint32_t last_single = 0;
  if (!api) {
    values.assign(why.begin(), why.end());
    DecodeReply r;
    r.status = 1;
    r.bytes = values.size();
    if (write_all(out, &r, sizeof r)) write_all(out, values.data(), values.size());
    return 0;
  }
  DecodeReply hello;
  if (!write_all(out, &hello, sizeof hello)) return 0;
  for (;;) {
    DecodeRequest q;
    if (!read_all(0, &q, sizeof q)) return 0;  // the reader is done
    if (q.magic != sylo::io::tng::kRequestMagic) return 4;
    const std::size_t size = q.single ? 4 : 8;
    // The last request's buffers are kept for one of the same size, and
    // otherwise go first, the heap with them, under the new limit.
    if (q.values != last_values || q.single != last_single) {
      std::vector<unsigned char>().swap(stream);
      std::vector<unsigned char>().swap(values);
      ::malloc_trim(0);
    }
    last_values = q.values;
    last_single = q.single;
    limit_address_space(q.values, q.bytes, inherited);
    // Room past the stream, zeros: a damaged one is read beyond its end.
    stream.resize(q.bytes + 64);
    std::fill(stream.begin() + static_cast<std::ptrdiff_t>(q.bytes), stream.end(), 0);
    if (!read_all(0, stream.data(), q.bytes)) return 0;
    values.assign(q.values * size, 0);
    const int st = sylo::io::tng::decode_here(*api, stream.data(), q.single != 0, values.data());
    if (!reply(out, static_cast<std::uint32_t>(st), values)) return 0;
  }
} catch (const std::bad_alloc&) {
  return sylo::io::tng::kDecoderOutOfMemory;
}
