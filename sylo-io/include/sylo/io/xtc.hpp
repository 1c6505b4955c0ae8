#pragma once
// XTC trajectories (compressed positions, box, step and time; nm and ps on
// disk, Ångström and ps in memory) and the XDR error values shared with TRR.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/frame_starts.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace sylo::io {

namespace xdr {
class XdrFile;
class XtcCodec;
}  // namespace xdr

// What the XDR layer was doing when a call failed.
enum class XdrTask { AtomCount, Read, Write, Flush, Seek };
std::string_view xdr_task_words(XdrTask task);

enum class XdrMode { Read, Write };
std::string_view xdr_mode_name(XdrMode mode);

// Failure of the XDR layer. Statuses 1-13 are shown by name ("ExdrMagic", ...).
struct XdrError {
  enum class Kind { CallFailed, CannotOpen, PathNotConvertible, OutOfRange };
  Kind kind = Kind::CallFailed;
  int status = 0;                   // CallFailed
  XdrTask task = XdrTask::Read;     // CallFailed, OutOfRange
  std::string path;                 // CannotOpen
  XdrMode mode = XdrMode::Read;     // CannotOpen
  std::string name, value, target;  // OutOfRange
  // CallFailed: what the status alone does not say (the system's reason,
  // a refused precision), shown in parentheses. CannotOpen: why a file
  // that exists was refused ("not a regular file"), shown instead.
  std::string note;
  // CannotOpen: the system's reason for a failed open, shown in parentheses.
  std::string reason;

  static XdrError call_failed(int status, XdrTask task);
  static XdrError cannot_open(std::string path, XdrMode mode);
  static XdrError path_not_convertible();
  static XdrError out_of_range(std::string name, std::string value, std::string target,
                               XdrTask task);

  std::string text() const;
};

template <typename T>
using XdrResult = std::expected<T, XdrError>;

// A frame in file units: n x 3 positions (nm), step, time (ps), box rows (nm).
struct XtcFrame {
  std::vector<float> coords;
  std::size_t step = 0;
  float time = 0.0f;
  std::array<float, 9> box{};

  explicit XtcFrame(std::size_t n_atoms = 0) : coords(3 * n_atoms, 0.0f) {}
  std::size_t n_atoms() const noexcept { return coords.size() / 3; }
};

// An open XTC file. Closed when released.
class XtcFile {
 public:
  XtcFile(XtcFile&&) noexcept;
  XtcFile& operator=(XtcFile&&) noexcept;
  ~XtcFile();

  const std::string& path() const noexcept { return path_; }
  XdrMode mode() const noexcept { return mode_; }

 private:
  XtcFile() = default;
  friend XdrResult<XtcFile> io_open_xtc_file(std::string_view path, XdrMode mode);
  friend XdrResult<std::size_t> io_xtc_file_atom_count(XtcFile& file);
  friend struct XtcFileAccess;

  std::string path_;
  std::unique_ptr<xdr::XdrFile> handle_;
  std::unique_ptr<xdr::XtcCodec> codec_;
  XdrMode mode_ = XdrMode::Read;
  std::optional<XdrResult<std::size_t>> atom_count_;
};

[[nodiscard]] XdrResult<XtcFile> io_open_xtc_file(std::string_view path, XdrMode mode);
// The first frame's atom count; the outcome is kept and repeated.
[[nodiscard]] XdrResult<std::size_t> io_xtc_file_atom_count(XtcFile& file);
XdrResult<void> io_xtc_file_read_frame(XtcFile& file, XtcFrame& frame);
[[nodiscard]] XdrResult<void> io_xtc_file_write_frame(XtcFile& file, const XtcFrame& frame);
XdrResult<void> io_xtc_file_flush(XtcFile& file);
[[nodiscard]] XdrResult<void> io_xtc_file_seek_start(XtcFile& file);

bool io_xdr_is_end_of_file(const XdrError& error);
// Parse error "xtc error: " + the XDR text.
core::TrajError io_xdr_error_to_traj_error(const XdrError& error);
// The same for a failed creation, write or flush of an output: an Io error
// placed at the file, except for a value the format cannot hold (Parse;
// without the file for a number out of range).
core::TrajError io_xdr_write_error_to_traj_error(const XdrError& error, std::string_view format,
                                                 std::string_view path);
// 3x3 nm rows to a box in Ångström; orthorhombic when every off-diagonal is below 1e-5 Å.
core::FrameBox io_xdr_box_to_frame_box(const std::array<float, 9>& box_nm);
core::FrameBox io_xdr_box_to_frame_box(const float* box_nm);
std::array<float, 9> io_frame_box_to_xdr_box(const core::FrameBox& box);

class XtcReader final : public core::FrameSource {
 public:
  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return std::nullopt; }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  [[nodiscard]] core::TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override;
  [[nodiscard]] core::TrajResult<void> rewind() override;

  const std::string& path() const noexcept { return path_; }
  std::span<const std::uint32_t> cached_selection() const noexcept { return cached_selection_; }

 private:
  XtcReader(XtcFile file, std::size_t n_atoms, std::string path);
  // The calls' bodies, on a file already checked.
  core::TrajResult<std::size_t> read_frames(std::size_t max_frames,
                                            core::FrameChunkBuilder& builder);
  core::TrajResult<std::size_t> read_frames_selected(std::size_t max_frames,
                                                     std::span<const std::uint32_t> atom_indices,
                                                     core::FrameChunkBuilder& builder);
  friend core::TrajResult<std::unique_ptr<XtcReader>> io_xtc_open(std::string_view path);
  friend core::TrajResult<void> io_xtc_cache_selection(XtcReader&, std::span<const std::uint32_t>);
  friend core::TrajResult<std::size_t> io_xtc_read_into_buffer(XtcReader&, std::size_t,
                                                               std::span<float>);
  friend core::TrajResult<std::size_t> io_xtc_read_into_buffer_selected(
      XtcReader&, std::size_t, std::span<const std::uint32_t>, std::span<float>);
  friend core::TrajResult<void> io_xtc_rewind(XtcReader&);
  friend struct XtcReaderAccess;

  XtcFile file_;
  XtcFrame frame_;
  std::string path_;
  std::size_t next_frame_ = 0;  // index of the next frame
  std::uint64_t frame_at_ = 0;   // where the frame being read starts
  FrameStarts starts_;
  LastFrameCut cut_;  // the cut last frame, told once
  std::vector<std::uint32_t> cached_selection_;
  std::vector<std::size_t> selection_indices_;
  std::size_t selection_end_ = 0;  // one past the highest selected atom
  std::size_t n_atoms_ = 0;
};

core::TrajResult<std::unique_ptr<XtcReader>> io_xtc_open(std::string_view path);
core::TrajResult<std::size_t> io_xtc_read_chunk(XtcReader& reader, std::size_t max_frames,
                                                core::FrameChunkBuilder& builder);
core::TrajResult<std::size_t> io_xtc_skip_frames(XtcReader& reader, std::size_t n);
core::TrajResult<std::size_t> io_xtc_read_selected(XtcReader& reader, std::size_t max_frames,
                                                   std::span<const std::uint32_t> atom_indices,
                                                   core::FrameChunkBuilder& builder);
// Validates and keeps a selection unless it equals the one kept.
core::TrajResult<void> io_xtc_cache_selection(XtcReader& reader,
                                              std::span<const std::uint32_t> atom_indices);
// Whole frames straight into out (3 floats per atom, frame-major, Ångström).
core::TrajResult<std::size_t> io_xtc_read_into_buffer(XtcReader& reader, std::size_t max_frames,
                                                      std::span<float> out);
core::TrajResult<std::size_t> io_xtc_read_into_buffer_selected(
    XtcReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    std::span<float> out);
// The next read starts at the first frame again (Io error on failure).
core::TrajResult<void> io_xtc_rewind(XtcReader& reader);

class XtcWriter {
 public:
  std::size_t n_atoms() const noexcept { return n_atoms_; }

 private:
  // The frame buffer is sized by the first frame, not here: a count no
  // frame will ever fill costs nothing at open.
  XtcWriter(XtcFile file, std::size_t n_atoms) : file_(std::move(file)), n_atoms_(n_atoms) {}
  friend core::TrajResult<XtcWriter> io_xtc_create_writer(std::string_view path,
                                                          std::size_t n_atoms);
  friend core::TrajResult<void> io_xtc_write_frame(XtcWriter&, std::span<const float>, std::size_t,
                                                   const core::FrameBox&, std::size_t,
                                                   std::optional<float>);
  friend core::TrajResult<void> io_xtc_flush(XtcWriter&);
  friend core::TrajResult<void> io_xtc_close_writer(XtcWriter&);

  XtcFile file_;
  std::size_t n_atoms_ = 0;
  XtcFrame frame_;
};

// Creates (or truncates) the file in place, replacing a link found there;
// frames are stored at precision 1000.
core::TrajResult<XtcWriter> io_xtc_create_writer(std::string_view path, std::size_t n_atoms);
// coords: n x 3 floats in Ångström; without a time the step is stored as the time.
core::TrajResult<void> io_xtc_write_frame(XtcWriter& writer, std::span<const float> coords,
                                          std::size_t n, const core::FrameBox& box,
                                          std::size_t step, std::optional<float> time);
core::TrajResult<void> io_xtc_flush(XtcWriter& writer);
// Flushes and closes the file; later writes fail. Releasing the writer
// closes it too, without a word.
core::TrajResult<void> io_xtc_close_writer(XtcWriter& writer);

}  // namespace sylo::io
