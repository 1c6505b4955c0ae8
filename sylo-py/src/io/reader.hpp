#pragma once
// TrajectoryReader: the reader a PyTrajectory holds, one of its kinds; the
// reader layer's tracked source keeps its position.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "sylo/core/source.hpp"

namespace sylo::py {

// Chain: several files read one after the other as one trajectory.
enum class ReaderKind : std::uint8_t {
  Dcd,
  Xtc,
  Gro,
  Gromos96,
  H5md,
  Tng,
  Cpt,
  Trr,
  Pdb,
  Xyz,
  Tinker,  // the XYZ reader taking Tinker frames whatever the first lines show
  LammpsDump,
  MdtrajH5,
  AmberRestart,  // ASCII inpcrd/rst7: one frame
  Mdcrd,
  Netcdf,  // AMBER NetCDF trajectories and restarts
  Mol2,    // a mol2 structure: one frame
  Memory,
  Chain
};

class TrajectoryReader final : public core::TrackedSource {
 public:
  // `hint_counts_frames`: the source's frame-count hint is the number of
  // frames it holds (for a chain, false when one of its files is a DCD).
  TrajectoryReader(ReaderKind kind, std::unique_ptr<core::FrameSource> src, std::string path = {},
                   bool hint_counts_frames = true)
      : core::TrackedSource(std::move(src)),
        kind_(kind),
        path_(std::move(path)),
        hint_counts_(hint_counts_frames) {}

  ReaderKind kind() const { return kind_; }
  // The path it was opened at; empty for frames held in memory.
  std::string_view origin() const override { return path_; }
  // The frame count of kinds that know it exactly without reading.
  std::optional<std::size_t> exact_frame_count() const;
  // That count, or else the one count_frames() found last (a file that grew
  // since keeps it until counted again).
  std::optional<std::size_t> known_frame_count() const {
    auto exact = exact_frame_count();
    return exact ? exact : counted_;
  }
  void remember_frame_count(std::size_t n) { counted_ = n; }

  // Every read that reaches the end of the file (a chunk of no frames, a
  // skip that falls short, no record) leaves its count known, as
  // count_frames() does.
  [[nodiscard]] core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                         core::FrameChunkBuilder& builder) override {
    auto r = core::TrackedSource::read_chunk(max_frames, builder);
    if (r && *r == 0 && max_frames > 0) counted_ = position();
    return r;
  }
  [[nodiscard]] core::TrajResult<std::size_t> skip_frames(std::size_t n) override {
    auto r = core::TrackedSource::skip_frames(n);
    if (r && *r < n) counted_ = position();
    return r;
  }
  [[nodiscard]] core::TrajResult<std::size_t> read_chunk_selected(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      core::FrameChunkBuilder& builder) override {
    auto r = core::TrackedSource::read_chunk_selected(max_frames, atom_indices, builder);
    if (r && *r == 0 && max_frames > 0) counted_ = position();
    return r;
  }
  [[nodiscard]] core::TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override {
    auto r = core::TrackedSource::read_into_buffer(max_frames, atom_indices, out);
    if (r && *r && **r == 0 && max_frames > 0) counted_ = position();
    return r;
  }
  [[nodiscard]] core::TrajResult<std::optional<core::FrameRecord>> read_frame_record(
      const core::RecordInclude& include) override {
    auto r = core::TrackedSource::read_frame_record(include);
    if (r && !*r) counted_ = position();
    return r;
  }
  // False where the hint is a header's claim (a DCD's count from its size
  // says nothing of damaged frames).
  bool hint_counts_frames() const { return kind_ != ReaderKind::Dcd && hint_counts_; }

 private:
  ReaderKind kind_;
  std::string path_;
  bool hint_counts_ = true;
  std::optional<std::size_t> counted_;
};

// Held over a call made of several reads (frame numbers, a run): when the
// call fails, the stream goes on from where it stood before it.
class KeepPositionOnFailure {
 public:
  explicit KeepPositionOnFailure(TrajectoryReader& reader)
      : reader_(reader), at_(reader.position()), exceptions_(std::uncaught_exceptions()) {}
  KeepPositionOnFailure(const KeepPositionOnFailure&) = delete;
  KeepPositionOnFailure& operator=(const KeepPositionOnFailure&) = delete;
  ~KeepPositionOnFailure() {
    if (std::uncaught_exceptions() > exceptions_) reader_.return_to(at_);
  }

 private:
  TrajectoryReader& reader_;
  std::size_t at_;
  int exceptions_;
};

// The file's frame count found by reading on from where the reader stands;
// the reader is left at its end.
core::TrajResult<std::size_t> count_frames_by_reading(TrajectoryReader& reader,
                                                      std::size_t chunk_frames);

// The file's frame count (the count the file declares, where it has one);
// the reader is left where it stood.
core::TrajResult<std::size_t> file_frame_count(TrajectoryReader& reader, std::size_t chunk_frames);

}  // namespace sylo::py
