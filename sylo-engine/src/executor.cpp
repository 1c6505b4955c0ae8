/*
 * Turns user settings into Executor fields and does the frame arithmetic around a run. The
 * functions share no state; executor values are taken by copy and returned changed, and failures
 * come back as results. Text goes through engine_parse_device on its way into an executor.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "sylo/core/unicode_text.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/sources.hpp"
#include "sylo/core/ascii.hpp"

namespace sylo::engine {

namespace {
using core::ascii_iequals;
}  // namespace

// "auto" means the CPU. Any text that begins with "cuda", such as "cuda:0", gets the rebuild
// message instead of the unknown-device one.
core::TrajResult<Device> engine_parse_device(std::string_view text) {
  std::string_view t = core::unicode_trim(text);
  if (ascii_iequals(t, "auto") || ascii_iequals(t, "cpu")) return Device::Cpu;
  if (t.size() >= 4 && ascii_iequals(t.substr(0, 4), "cuda"))
    return core::traj_fail(
        core::TrajError::unsupported("cuda feature disabled; rebuild with --features cuda"));
  return core::traj_fail(core::TrajError::unsupported(fmt::format("unknown device spec '{}'", t)));
}

core::TrajResult<Executor> engine_executor_with_device(Executor exec, std::string_view device) {
  auto d = engine_parse_device(device);
  if (!d) return core::traj_fail(d.error());
  exec.device = *d;
  return exec;
}

Executor engine_executor_with_chunk_frames(Executor exec, std::uint64_t n) {
  // Zero becomes one, so a chunk always holds a frame.
  exec.chunk_frames = std::max<std::uint64_t>(n, 1);
  return exec;
}

// Negative indices count from the end, and those out of range are dropped without an error. Order
// and repeats survive: with n = 10, {-1, 0, 10, -11, 0} gives {9, 0, 0}.
std::vector<std::size_t> engine_normalize_frame_indices(std::span<const std::int64_t> indices,
                                                        std::size_t n) {
  std::vector<std::size_t> out;
  out.reserve(indices.size());
  // 128 bits hold any int64 plus any size_t, so the sum cannot wrap.
  const auto count = static_cast<__int128>(n);
  for (std::int64_t i : indices) {
    __int128 v = i < 0 ? static_cast<__int128>(i) + count : static_cast<__int128>(i);
    if (v >= 0 && v < count) out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

// Tests only that the list counts up from 0. An empty list or a bare prefix passes too, so its
// length must be compared separately.
bool engine_selection_is_identity(std::span<const std::size_t> indices) {
  for (std::size_t k = 0; k < indices.size(); ++k)
    if (indices[k] != k) return false;
  return true;
}

// Fits chunks to 8 MiB at 16 bytes per atom, clamps to 16 to 256 frames, then rounds to the
// nearest power of two. 10000 atoms give 52, which becomes 64.
std::uint64_t engine_chunk_frames_for_atoms(std::uint64_t atoms) {
  if (atoms == 0) return 64;
  constexpr std::uint64_t target = 8ull * 1024 * 1024;
  const unsigned __int128 bytes128 = static_cast<unsigned __int128>(atoms) * 16;
  const std::uint64_t bytes =
      bytes128 > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes128);
  std::uint64_t w0 = bytes <= target ? target / bytes : 0;
  std::uint64_t c = std::clamp<std::uint64_t>(w0, 16, 256);
  std::uint64_t p = 1;
  while (p < c) p <<= 1;
  // A tie goes down: 48 becomes 32.
  return (c - p / 2) <= (p - c) ? p / 2 : p;
}

core::TrajResult<std::size_t> engine_count_frames(core::FrameSource& reader,
                                                  std::size_t chunk_frames) {
  // Frames are passed as a skip passes them: a count costs no decoding, and
  // finds in a frame what a skip over it finds.
  const std::size_t step = std::max<std::size_t>(chunk_frames, 1);
  std::size_t total = 0;
  for (;;) {
    auto n = reader.skip_frames(step);
    if (!n) return core::traj_fail(n.error());
    total += *n;
    // A short skip marks the end. With step 100, 250 frames return 100, 100, 50, while 200 frames
    // need a third call that returns 0.
    if (*n < step) return total;
  }
}

}  // namespace sylo::engine
