#pragma once
// TRR trajectories: full-precision positions, velocities, forces, box, step,
// time and lambda. Positions, boxes and velocities are nm on disk and
// Ångström in memory; forces keep the file's kJ mol^-1 nm^-1. A frame is a
// record holding positions, with the velocities and forces of that record;
// records without positions (velocities or forces written at steps between
// position frames) are not frames, and no read delivers them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/frame_starts.hpp"
#include "sylo/io/last_frame_cut.hpp"
#include "sylo/io/xtc.hpp"

namespace sylo::io {

namespace xdr {
class XdrFile;
}

// Which parts of a frame to deliver, and one decoded frame (velocities or
// forces the frame does not carry are none).
using TrrInclude = core::RecordInclude;
using TrrFrame = core::FrameRecord;

class TrrReader final : public core::FrameSource {
 public:
  ~TrrReader() override;
  std::size_t n_atoms() const override { return n_atoms_; }
  // The count found on opening, or by a pass to the end since, while the
  // file is as it was then.
  std::optional<std::size_t> n_frames_hint() const override;
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  // Frames are read whole and the listed atoms taken from them.
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  [[nodiscard]] core::TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override;
  [[nodiscard]] core::TrajResult<std::optional<core::FrameRecord>> read_frame_record(
      const core::RecordInclude& include) override;
  [[nodiscard]] core::TrajResult<void> rewind() override;

 private:
  TrrReader() = default;
  friend struct TrrReaderAccess;

  std::vector<float> positions_;          // n * 3, Å
  std::vector<core::Float3> velocities_;  // Å/ps
  std::vector<core::Float3> forces_;
  std::vector<core::Float3> picked_velocities_;  // velocities of the selected atoms
  std::vector<core::Float3> picked_;             // forces of the selected atoms
  std::vector<std::uint32_t> cached_selection_;
  std::vector<std::size_t> selection_indices_;
  std::unique_ptr<xdr::XdrFile> handle_;
  std::size_t n_atoms_ = 0;
  std::string path_;
  std::size_t next_frame_ = 0;  // index of the next frame
  std::uint64_t frame_at_ = 0;   // where the frame being read starts
  FrameStarts starts_;
  LastFrameCut cut_;  // the cut last frame, told once
  std::optional<core::TrajError> refusal_;  // the value that made the last read refuse its frame
};

// UTF-8 text without NUL bytes, or an Invalid error.
core::TrajResult<std::string> io_trr_check_path(std::string_view path);
// Parse error "trr error: " + the XDR call-failed text.
core::TrajError io_trr_status_to_traj_error(int status, XdrTask task);

core::TrajResult<std::unique_ptr<TrrReader>> io_trr_open(std::string_view path);
core::TrajResult<std::size_t> io_trr_read_chunk(TrrReader& reader, std::size_t max_frames,
                                                core::FrameChunkBuilder& builder);
core::TrajResult<std::size_t> io_trr_skip_frames(TrrReader& reader, std::size_t n);
// Whole frames straight into out (3 floats per atom, frame-major, Ångström).
core::TrajResult<std::size_t> io_trr_read_into_buffer(TrrReader& reader, std::size_t max_frames,
                                                      std::span<float> out);
core::TrajResult<std::size_t> io_trr_read_into_buffer_selected(
    TrrReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    std::span<float> out);
// The next frame, or none at the end of the file.
core::TrajResult<std::optional<TrrFrame>> io_trr_read_frame(TrrReader& reader,
                                                            const TrrInclude& include);
core::TrajResult<void> io_trr_rewind(TrrReader& reader);

// One record of a TRR file, positions or not, as its header gives it.
struct TrrRecordHead {
  std::uint64_t offset = 0;  // where the record begins
  std::int32_t step = 0;
  bool positions = false, velocities = false, forces = false;
};

// One record read whole: positions in Å, velocities in Å/ps, forces in the
// file's units; none for a block the record lacks.
struct TrrRecord {
  std::int32_t step = 0;
  float time = 0.0f, lambda = 0.0f;
  core::FrameBox box;
  std::optional<std::vector<core::Float3>> positions, velocities, forces;
};

// A TRR file read record by record, those without positions too (which
// frame reads pass over): what a copy that keeps every record reads.
class TrrRecords {
 public:
  TrrRecords(TrrRecords&&) noexcept;
  TrrRecords& operator=(TrrRecords&&) noexcept;
  ~TrrRecords();
  // Every record whose header and body are whole, in file order, up to the
  // first that is not (where reading the frames fails).
  const std::vector<TrrRecordHead>& heads() const noexcept { return heads_; }
  // The record of heads()[k].
  [[nodiscard]] core::TrajResult<TrrRecord> read(std::size_t k);

 private:
  TrrRecords() = default;
  friend struct TrrRecordsAccess;

  std::unique_ptr<xdr::XdrFile> handle_;
  std::string path_;
  std::size_t n_atoms_ = 0;
  std::vector<TrrRecordHead> heads_;
  std::vector<float> x_, v_, f_;
};

core::TrajResult<TrrRecords> io_trr_open_records(std::string_view path);

class TrrWriter {
 public:
  TrrWriter(TrrWriter&&) noexcept;
  TrrWriter& operator=(TrrWriter&&) noexcept;
  ~TrrWriter();
  std::size_t n_atoms() const noexcept { return n_atoms_; }

 private:
  TrrWriter() = default;
  friend struct TrrWriterAccess;

  std::unique_ptr<xdr::XdrFile> handle_;
  std::size_t n_atoms_ = 0;
  std::string path_;
  std::vector<float> x_, v_, f_;
  std::vector<unsigned char> scratch_;
};

core::TrajResult<TrrWriter> io_trr_create_writer(std::string_view path, std::size_t n_atoms);
// coords: n x 3 floats in Ångström. Without a time the step is stored as the
// time; without a lambda, 0.
core::TrajResult<void> io_trr_write_frame(TrrWriter& writer, std::span<const float> coords,
                                          std::size_t n, const core::FrameBox& box,
                                          std::size_t step, std::optional<float> time,
                                          std::optional<std::span<const core::Float3>> velocities,
                                          std::optional<std::span<const core::Float3>> forces,
                                          std::optional<float> lambda);
// The same for any record: coords none writes a record without positions
// (velocities or forces, or both, at a step of their own), which GROMACS
// reads as such and our readers pass over.
core::TrajResult<void> io_trr_write_record(TrrWriter& writer,
                                           std::optional<std::span<const float>> coords,
                                           const core::FrameBox& box, std::size_t step,
                                           std::optional<float> time,
                                           std::optional<std::span<const core::Float3>> velocities,
                                           std::optional<std::span<const core::Float3>> forces,
                                           std::optional<float> lambda);
core::TrajResult<void> io_trr_flush(TrrWriter& writer);
// Flushes and closes the file; later writes fail. Releasing the writer
// closes it too, without a word.
core::TrajResult<void> io_trr_close_writer(TrrWriter& writer);

}  // namespace sylo::io
