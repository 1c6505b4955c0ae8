#pragma once
// GRO trajectories (consecutive GRO frames; nm, nm/ps and ps on disk) and
// the line-oriented text plumbing that the other text trajectory formats
// share: a buffered line reader, a buffered file writer, the title time rule
// and the nine-value box layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/box.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/frame_starts.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace sylo::io {

// Owned file descriptor; closed when released.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; the caller closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Buffered forward reader of text lines. A line is handed out as a view
// without its LF; the view stays valid until the next call.
class TextLineReader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 16;
  // No record of a text trajectory comes near this; a longer line is not
  // buffered further (a file without line ends would take all memory).
  static constexpr std::size_t kMaxLineBytes = core::kMaxTextLineBytes;

  TextLineReader() = default;
  explicit TextLineReader(FileHandle file, std::size_t buffer_size = kBufferSize);
  TextLineReader(TextLineReader&&) noexcept = default;
  TextLineReader& operator=(TextLineReader&&) noexcept = default;

  // Opens a file for reading without blocking: a regular file, or a FIFO
  // that has a writer. Io with the system's text, or "not a regular file",
  // "FIFO has no writer", on failure.
  static core::TrajResult<TextLineReader> open(const std::string& path);

  // Next line without its LF (CR bytes kept), none at end of file. A line
  // that is not valid UTF-8 is an Io error; one longer than kMaxLineBytes
  // a Parse error naming its number.
  core::TrajResult<std::optional<std::string_view>> next_raw_line();
  // 1-based number of the last line handed out; 0 before the first.
  std::size_t line_number() const noexcept { return lines_; }
  // Whether the file can be read again from its start (a regular file, not
  // a FIFO).
  bool seekable() const noexcept { return seekable_; }
  // Back to the start of the file already open; Io when it is not seekable.
  core::TrajResult<void> rewind();

  // Where the next line begins, and how many lines come before it.
  FrameStart mark() const noexcept { return {file_pos_ - (end_ - begin_), lines_}; }
  // Goes to a place mark() gave on this file; Io when it is not seekable.
  core::TrajResult<void> seek(FrameStart at);
  // The same, reading on when the place lies a little ahead (frames that
  // follow each other) rather than seeking.
  core::TrajResult<void> go_to(FrameStart at);
  // Whether the last line handed out ended with an LF (only the file's
  // last line may lack one).
  bool last_line_ended() const noexcept { return last_ended_; }
  // The descriptor read (-1 when none).
  int fd() const noexcept { return file_.get(); }
  // Up to n bytes from an offset, leaving the position alone (fewer only at
  // the end of the file or on an error).
  std::size_t read_at(std::uint64_t offset, void* dst, std::size_t n) const;
  // read_at as a callable (what FrameStarts reads with).
  auto positional() const {
    return [this](std::uint64_t at, void* dst, std::size_t n) { return read_at(at, dst, n); };
  }

 private:
  core::TrajResult<bool> fill();

  FileHandle file_;
  bool seekable_ = false;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t lines_ = 0;  // lines handed out so far
  std::uint64_t file_pos_ = 0;  // bytes taken from the file so far
  bool last_ended_ = true;
  bool eof_ = false;
};

// Buffered writer of a created (truncated) file. Releasing it writes out
// what is buffered; a failure then is not reported (close() reports it).
class TextFileWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  TextFileWriter() = default;
  TextFileWriter(TextFileWriter&& o) noexcept = default;
  TextFileWriter& operator=(TextFileWriter&& o) noexcept;
  ~TextFileWriter();

  // Creates or truncates the file in place; a link found there is replaced,
  // a FIFO needs a reader (Io "FIFO has no reader"), anything else but a
  // regular file is refused ("not a regular file").
  static core::TrajResult<TextFileWriter> create(const std::string& path);

  // Staging area for the caller's text; commit() hands it to the file
  // whenever the buffer is full.
  std::string& buffer() noexcept { return buf_; }
  core::TrajResult<void> commit();
  core::TrajResult<void> flush();
  // Writes out what is buffered and closes the file.
  core::TrajResult<void> close();

 private:
  core::TrajResult<void> write_out();

  FileHandle file_;
  std::string buf_;
};

// The I/O layer's reading of one line: a line with every trailing CR and LF
// removed, none at end of file.
core::TrajResult<std::optional<std::string_view>> io_read_text_line(TextLineReader& reader);

// One parsed text frame (GRO and Gromos96).
struct TextFrame {
  std::vector<core::Float3> positions;                  // Ångström
  std::optional<std::vector<core::Float3>> velocities;  // Ångström/ps
  std::optional<float> time;                            // ps
  std::optional<std::int64_t> step;                     // MD step
  core::FrameBox box;
};

// Time of a title: the token after the first "t=", when it reads as a number.
std::optional<float> io_gro_title_time(std::string_view title);
// Step of a title (GROMACS writes "t= 0.00000 step= 0"): the token after
// the first "step=", when it reads as an integer.
std::optional<std::int64_t> io_gro_title_step(std::string_view title);

// Nine box values in GRO/Gromos96 order (a.x b.y c.z a.y a.z b.x b.z c.x c.y)
// to a triclinic box, and back.
core::FrameBox gro_box_from_nine(const std::array<float, 9>& v);
std::array<float, 9> gro_nine_from_box(const std::array<float, 9>& rows);

// Box values written for a box, in Ångström (the caller scales): three
// values when every off-diagonal element is at most 1e-6 Å, else nine in
// GRO order; none for FrameBox::None.
std::vector<float> gro_box_write_values(const core::FrameBox& box);

// Atom line: bytes from the 21st on (the words after the first three in
// the white-space form) hold x, y, z (nm) and optionally vx, vy, vz
// (nm/ps). Values are scaled to Ångström.
struct GroAtomValues {
  core::Float3 position;
  std::optional<core::Float3> velocity;
};
core::TrajResult<GroAtomValues> io_gro_parse_atom_line(std::string_view line,
                                                      bool whitespace_form = false);

// Box line: 0, 3 or 9 numbers in nm.
core::TrajResult<core::FrameBox> io_gro_parse_box_line(std::string_view line);

// One whole frame, none at the end of the trajectory.
core::TrajResult<std::optional<TextFrame>> io_gro_read_frame(TextLineReader& reader);

struct GroCut;

class GroTrajReader final : public core::FrameSource {
 public:
  GroTrajReader(GroTrajReader&&) noexcept = default;
  GroTrajReader& operator=(GroTrajReader&&) noexcept = default;

  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return std::nullopt; }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  // Passes frames by their lines without reading their numbers, straight
  // to the furthest frame whose start it has seen. A frame of another atom
  // count, or one that reaches the end of the file, is read whole, so that
  // it fails as a read fails. A FIFO is read and discarded.
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  // Reads the file already open again from its start.
  [[nodiscard]] core::TrajResult<void> rewind() override;
  bool can_rewind() const override { return lines_.seekable(); }

  const std::string& path() const noexcept { return path_; }

 private:
  GroTrajReader() = default;
  friend core::TrajResult<GroTrajReader> io_gro_open(const std::string& path);
  friend core::TrajResult<void> io_gro_rewind(GroTrajReader& reader);
  inline core::TrajResult<std::size_t> io_gro_read_chunk(GroTrajReader& reader,
                                                         std::size_t max_frames,
                                                         core::FrameChunkBuilder& builder) {
    return reader.read_chunk(max_frames, builder);
  }

  core::TrajResult<void> read_next_into(core::FrameChunkBuilder& builder, bool& got);
  core::TrajResult<void> read_next_lines(core::FrameChunkBuilder& builder, GroCut& cut,
                                         bool& got);
  // Runs a call on the file as it now stands (see FrameStarts::check).
  template <class Body>
  auto call(Body&& body) -> decltype(body());
  // A file changed since it was last read is read again from its start, up
  // to frame `target`.
  core::TrajResult<void> revalidate(std::size_t target);
  // Reads the first frame again, refusing another atom count (in the words
  // of a rewind when `rewind`).
  core::TrajResult<void> read_first_frame(bool rewind);

  core::TrajResult<std::size_t> read_frames(std::size_t max_frames,
                                            core::FrameChunkBuilder& builder);
  core::TrajResult<std::size_t> skip_by_lines(std::size_t n);
  core::TrajResult<std::size_t> skip_frames_checked(std::size_t n);
  // The frame starting at `start`; false at the end of the file.
  core::TrajResult<bool> pass_frame(FrameStart start);

  std::string path_;
  std::optional<TextFrame> pending_frame_;
  TextLineReader lines_;
  std::size_t n_atoms_ = 0;
  std::size_t next_frame_ = 0;  // index of the next frame
  core::OpenAxisCells open_axis_;  // a box with a zero edge: none, told once
  std::size_t box_width_ = 0;      // the first frame's box line, right-trimmed
  bool blank_box_told_ = false;    // a blank box line, read as no box, was told
  // A frame's box line that is blank: no box, told once.
  void tell_blank_box(std::size_t frame);
  LastFrameCut cut_;  // the cut last frame, told once
  GroBoxLines box_lines_;  // the box lines read whole
  FrameStarts starts_;
  std::vector<core::Float3> vel_scratch_;
  core::FrameChunkBuilder skip_scratch_;  // frames a skip reads whole
};

core::TrajResult<GroTrajReader> io_gro_open(const std::string& path);
// Reads the first frame of the file already open again (a file replaced at
// its path since does not count). Refused at once, consuming nothing, for a
// FIFO; a Mismatch when the file now holds another atom count.
core::TrajResult<void> io_gro_rewind(GroTrajReader& reader);

// The refusal of a rewind of a FIFO: an Io error placed at the file.
core::TrajError io_text_rewind_refusal(std::string_view format, std::string_view path);

class GroTrajWriter {
 public:
  GroTrajWriter(GroTrajWriter&&) noexcept = default;
  GroTrajWriter& operator=(GroTrajWriter&&) noexcept = default;

  std::size_t n_atoms() const noexcept { return n_atoms_; }

 private:
  GroTrajWriter() = default;
  friend core::TrajResult<GroTrajWriter> io_gro_create_writer(
      const std::string& path, std::size_t n_atoms, std::shared_ptr<const std::string> columns);
  friend core::TrajResult<void> io_gro_write_frame(
      GroTrajWriter& writer, std::span<const core::Float3> coords, const core::FrameBox& box,
      std::uint64_t step, std::optional<float> time,
      std::optional<std::span<const core::Float3>> velocities);
  friend core::TrajResult<void> io_gro_flush(GroTrajWriter& writer);
  friend core::TrajResult<void> io_gro_close_writer(GroTrajWriter& writer);

  TextFileWriter out_;
  std::string path_;
  std::size_t n_atoms_ = 0;
  std::shared_ptr<const std::string> columns_;
};

// The first 15 columns of every atom line (residue number, residue name,
// atom name), kGroNameColumns bytes an atom in atom order, are `columns`
// where given, else 1, MOL and X{i}.
inline constexpr std::size_t kGroNameColumns = 15;
core::TrajResult<GroTrajWriter> io_gro_create_writer(
    const std::string& path, std::size_t n_atoms,
    std::shared_ptr<const std::string> columns = nullptr);
// Coordinates in Ångström, velocities in Ångström/ps; a frame without a
// time is stamped with its step.
core::TrajResult<void> io_gro_write_frame(
    GroTrajWriter& writer, std::span<const core::Float3> coords, const core::FrameBox& box,
    std::uint64_t step, std::optional<float> time,
    std::optional<std::span<const core::Float3>> velocities = std::nullopt);
core::TrajResult<void> io_gro_flush(GroTrajWriter& writer);
// Writes out what is buffered and closes the file; later writes fail.
core::TrajResult<void> io_gro_close_writer(GroTrajWriter& writer);

// Box line text (no LF): 10-column values with 5 decimals, in nm.
std::string io_gro_box_line_text(const core::FrameBox& box);

}  // namespace sylo::io
