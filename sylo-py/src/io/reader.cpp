#include "io/reader.hpp"

#include "sylo/engine/sources.hpp"

namespace sylo::py {

core::TrajResult<std::size_t> remaining_frames(TrajectoryReader& reader, std::size_t chunk_frames) {
  const std::size_t start = reader.position();
  // Kinds whose count is exact without reading (frames in memory, datasets).
  switch (reader.kind()) {
    case ReaderKind::H5md:
    case ReaderKind::Cpt:
    case ReaderKind::Pdb:
    case ReaderKind::Memory:
      if (auto h = reader.n_frames_hint()) return *h > start ? *h - start : 0;
      break;
    default:
      break;
  }
  // Header counts can claim frames a file does not hold: count by reading.
  auto n = engine::engine_count_frames(reader, chunk_frames);
  if (!n) return n;
  if (auto r = reader.rewind(); !r) return core::traj_fail(r.error());
  if (start > 0) {
    auto s = reader.skip_frames(start);
    if (!s) return core::traj_fail(s.error());
    if (*s != start)
      return core::traj_fail(core::TrajError::io(
          "trajectory changed while counting its frames: could not return to the read position"));
  }
  return *n;
}

}  // namespace sylo::py
