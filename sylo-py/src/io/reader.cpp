#include "io/reader.hpp"

#include "sylo/engine/sources.hpp"

namespace sylo::py {

std::optional<std::size_t> TrajectoryReader::exact_frame_count() const {
  // Frames in memory, datasets, the one checkpoint frame and the frames a
  // TNG's scan passed; header counts of the other kinds can claim frames a
  // file does not hold.
  switch (kind_) {
    case ReaderKind::H5md:
    case ReaderKind::MdtrajH5:
    case ReaderKind::Cpt:
    case ReaderKind::Pdb:
    case ReaderKind::Xyz:
    case ReaderKind::Tinker:
    case ReaderKind::LammpsDump:
    case ReaderKind::Tng:
    case ReaderKind::AmberRestart:
    case ReaderKind::Mol2:
    case ReaderKind::Mdcrd:
    case ReaderKind::Netcdf:
    case ReaderKind::Memory:
      return n_frames_hint();
    default:
      return std::nullopt;
  }
}

core::TrajResult<std::size_t> count_frames_by_reading(TrajectoryReader& reader,
                                                      std::size_t chunk_frames) {
  if (auto r = reader.require_rewind(); !r) return core::traj_fail(r.error());
  const std::size_t consumed = reader.position();
  auto n = engine::engine_count_frames(reader, chunk_frames);
  if (!n) return n;
  return consumed + *n;
}

core::TrajResult<std::size_t> file_frame_count(TrajectoryReader& reader, std::size_t chunk_frames) {
  // A DCD's count from its size says nothing of damaged frames: they are read.
  if (reader.hint_counts_frames())
    if (auto h = reader.n_frames_hint()) return *h;
  if (auto r = reader.require_rewind(); !r) return core::traj_fail(r.error());
  const std::size_t start = reader.position();
  auto n = count_frames_by_reading(reader, chunk_frames);
  // A count that fails part-way (a damaged frame) still puts the reader back,
  // so a stream goes on from where it stood; the count's error is the one told.
  auto back = reader.to_frame(start);
  if (!n) return n;
  if (!back) return core::traj_fail(back.error());
  return n;
}

}  // namespace sylo::py
