#pragma once
// Gromos96 trajectories: TITLE, TIMESTEP, POSITION(RED), VELOCITY(RED) and
// BOX blocks closed by END, repeated per frame (nm, nm/ps and ps on disk).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace sylo::io {

// Line operations; each takes the trimmed line.
core::TrajResult<std::optional<float>> io_g96_parse_time_line(std::string_view line);
// The step of a TIMESTEP line ("step time"): its first token when the line
// holds two or more and it reads as an integer.
std::optional<std::int64_t> io_g96_timestep_step(std::string_view line);
// The last three tokens, scaled to Ångström.
core::TrajResult<core::Float3> io_g96_parse_vector_line(std::string_view line,
                                                        std::string_view block);
core::TrajResult<core::FrameBox> io_g96_parse_box_line(std::string_view line);
// The box of a GENBOX block from its numbers (NTB, then the three lengths
// in nm and the three angles in degrees; the rotation and origin after
// them play no part): none for NTB 0 (vacuum), the lengths for NTB 1, the
// cell the lengths and angles make for NTB 2 and -1. `unread` says why a
// block gives no box where the frame has one (an NTB this reader does not
// know, a truncated octahedron given by right angles); a block too short
// for its NTB, or a cell that is none, is refused.
struct G96Genbox {
  core::FrameBox box = core::FrameBox::none();
  std::optional<std::string> unread;
};
core::TrajResult<G96Genbox> io_g96_genbox_box(std::span<const double> values);
// The numbers of one GENBOX line, appended to `values`.
core::TrajResult<void> io_g96_genbox_line(std::string_view line, std::vector<double>& values);
// Checks a frame read so far: none when it holds nothing worth a frame.
core::TrajResult<std::optional<TextFrame>> io_g96_finish_frame(
    TextFrame frame, const std::optional<std::string>& title);

// One frame. pending_line holds the keyword line that ended the previous
// frame; it is consumed first and refilled with the line that ends this one.
core::TrajResult<std::optional<TextFrame>> io_g96_read_frame(
    TextLineReader& lines, std::optional<std::string>& pending_line);

class Gromos96Reader final : public core::FrameSource {
 public:
  Gromos96Reader(Gromos96Reader&&) noexcept = default;
  Gromos96Reader& operator=(Gromos96Reader&&) noexcept = default;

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
  Gromos96Reader() = default;
  friend core::TrajResult<Gromos96Reader> io_g96_open(const std::string& path);
  friend core::TrajResult<void> io_g96_rewind(Gromos96Reader& reader);
  inline core::TrajResult<std::size_t> io_g96_read_chunk(Gromos96Reader& reader,
                                                         std::size_t max_frames,
                                                         core::FrameChunkBuilder& builder) {
    return reader.read_chunk(max_frames, builder);
  }

  core::TrajResult<std::size_t> read_frames(std::size_t max_frames,
                                            core::FrameChunkBuilder& builder);
  core::TrajResult<std::size_t> skip_by_lines(std::size_t n);
  core::TrajResult<std::size_t> skip_frames_checked(std::size_t n);
  // Runs a call on the file as it now stands (see FrameStarts::check).
  template <class Body>
  auto call(Body&& body) -> decltype(body());
  // A file changed since it was last read is read again from its start, up
  // to frame `target`.
  core::TrajResult<void> revalidate(std::size_t target);
  // Reads the first frame again, refusing another atom count (in the words
  // of a rewind when `rewind`).
  core::TrajResult<void> read_first_frame(bool rewind);
  // The next frame; false at the end of the file.
  core::TrajResult<bool> pass_frame();
  // The notice of a GENBOX block read as no box, once a file.
  void tell_genbox(const std::string& why);

  std::string path_;
  std::optional<std::string> pending_line_;
  std::optional<TextFrame> pending_frame_;
  std::optional<std::string> pending_genbox_;  // why the pending frame's GENBOX gave no box
  bool genbox_told_ = false;
  TextLineReader lines_;
  std::size_t n_atoms_ = 0;
  std::size_t next_frame_ = 0;  // index of the next frame
  LastFrameCut cut_;  // the cut last frame, told once
  // The blocks (velocities, box) every frame read so far holds: a last
  // frame the file ends before one of them is cut.
  unsigned held_blocks_ = ~0u;
  FrameStarts starts_;
  core::FrameChunkBuilder skip_scratch_;  // frames a skip reads whole
};

core::TrajResult<Gromos96Reader> io_g96_open(const std::string& path);
// Reads the first frame of the file already open again (a file replaced at
// its path since does not count). Refused at once, consuming nothing, for a
// FIFO; a Mismatch when the file now holds another atom count.
core::TrajResult<void> io_g96_rewind(Gromos96Reader& reader);

class Gromos96Writer {
 public:
  Gromos96Writer(Gromos96Writer&&) noexcept = default;
  Gromos96Writer& operator=(Gromos96Writer&&) noexcept = default;

  std::size_t n_atoms() const noexcept { return n_atoms_; }

 private:
  Gromos96Writer() = default;
  friend core::TrajResult<Gromos96Writer> io_g96_create_writer(const std::string& path,
                                                               std::size_t n_atoms);
  friend core::TrajResult<void> io_g96_write_frame(
      Gromos96Writer& writer, std::span<const core::Float3> coords, const core::FrameBox& box,
      std::uint64_t step, std::optional<float> time,
      std::optional<std::span<const core::Float3>> velocities);
  friend core::TrajResult<void> io_g96_flush(Gromos96Writer& writer);
  friend core::TrajResult<void> io_g96_close_writer(Gromos96Writer& writer);

  TextFileWriter out_;
  std::string path_;
  std::size_t n_atoms_ = 0;
  std::size_t frames_ = 0;
  bool every_frame_boxed_ = false;  // every frame written has a BOX block
};

core::TrajResult<Gromos96Writer> io_g96_create_writer(const std::string& path, std::size_t n_atoms);
core::TrajResult<void> io_g96_write_frame(
    Gromos96Writer& writer, std::span<const core::Float3> coords, const core::FrameBox& box,
    std::uint64_t step, std::optional<float> time,
    std::optional<std::span<const core::Float3>> velocities = std::nullopt);
core::TrajResult<void> io_g96_flush(Gromos96Writer& writer);
// Writes out what is buffered and closes the file; later writes fail.
core::TrajResult<void> io_g96_close_writer(Gromos96Writer& writer);

// Box values written for a box, in nm: none for FrameBox::None.
std::vector<float> io_g96_box_values(const core::FrameBox& box);

}  // namespace sylo::io
