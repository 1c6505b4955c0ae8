/*
 * Settles how many frames each read of a run takes, and holds the device-name test and the
 * empty-trajectory error that go with a run. An explicit request wins outright; otherwise the size
 * comes from the atom count, and on DCD readers with a hint of at least 2048 frames it is refined
 * by timing real reads. Those trials move the reader, so its starting position is saved first and
 * restored at the end.
 */
#include <chrono>

#include <fmt/format.h>

#include "run/dispatch.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::py {

bool device_is_cuda(std::string_view device) {
  std::string_view t = core::unicode_trim(device);
  if (t.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "cuda"[i]) return false;
  }
  return true;
}

std::size_t select_chunk_frames(TrajectoryReader& reader, std::optional<std::uint64_t> chunk_frames,
                                const ChunkSelection& sel) {
  if (chunk_frames) return std::max<std::uint64_t>(*chunk_frames, 1);
  const std::size_t n = reader.n_atoms();
  const std::size_t basis = sel.count && *sel.count != 0 ? std::min(n, *sel.count) : n;
  const std::size_t w = chunk_frames_for_atoms(basis);
  const auto hint = reader.n_frames_hint();
  if (reader.kind() != ReaderKind::Dcd || !hint || *hint < 2048) return w;
  // The trials read on from here; the run then starts where the reader stood.
  const std::size_t start = reader.position();

  // Long DCD files: time a few chunk sizes on the first frames.
  std::vector<std::size_t> candidates;
  // With w = 16 this gives 16 and 32, since the halved size is raised to 16 and w is then dropped
  // as a repeat; with w = 256 it gives 128 and 256.
  for (std::size_t c : {std::max<std::size_t>(w / 2, 16), w, std::min<std::size_t>(2 * w, 256)})
    if (candidates.empty() || candidates.back() != c) candidates.push_back(c);
  const bool selected = sel.indices && !sel.indices->empty();
  const std::size_t atoms = selected ? sel.indices->size() : n;
  double best = 0.0;
  std::size_t choice = w;
  for (std::size_t c : candidates) {
    double rate = 0.0;
    {
      auto builder = core::FrameChunkBuilder::with_capacity(atoms, c);
      const auto t0 = std::chrono::steady_clock::now();
      std::size_t total = 0;
      while (total < 128) {
        auto got = selected ? reader.read_chunk_selected(c, *sel.indices, builder)
                            : reader.read_chunk(c, builder);
        std::size_t k = unwrap(std::move(got));
        if (k == 0) break;
        total += k;
      }
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (total > 0 && elapsed > 0) rate = static_cast<double>(total) / elapsed;
    }
    // Must come before best is updated. The strict test keeps the earlier candidate on a tie, and
    // w stands if no trial yields a rate.
    if (rate > best) choice = c;
    unwrap(reader.rewind());
    best = std::max(best, rate);
  }
  unwrap(reader.to_frame(start));
  return choice;
}

void raise_no_frames() {
  throw_runtime_error("no frames to analyse: the trajectory holds no frames");
}

}  // namespace sylo::py
