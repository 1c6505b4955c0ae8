#pragma once
// Multi-frame XYZ files: a count line, a comment line, then one
// "element x y z" line per atom (Ångström), frame after frame; no box, time
// or extras. A file whose first lines are Tinker's (sylo/core/xyz_text.hpp)
// is read as Tinker frames: a count and a title, an optional cell line
// (a, b, c, alpha, beta, gamma: the frame's box), then "index name x y z
// type [partners...]" per atom. Opening passes over the file once to find
// where each frame begins (and reads the first); later frames are read from
// the file when they are asked for, one in memory. A frame that does not
// read fails the reads that reach it and leaves the frames before it
// readable. A file that changed since it was opened is found again as it
// now is (another atom count is refused). A FIFO is read whole at open.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/source.hpp"
#include "sylo/core/xyz_text.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/frame_starts.hpp"
#include "sylo/io/last_frame_cut.hpp"
#include "sylo/io/gro_traj.hpp"

namespace sylo::io {

// How a file's lines are taken: by what its first lines show, or as Tinker
// frames whatever they show (a Tinker archive, .arc).
enum class XyzLayout : std::uint8_t { ByContent, Tinker };

class XyzTrajReader final : public core::FrameSource {
 public:
  XyzTrajReader(XyzTrajReader&&) noexcept = default;
  XyzTrajReader& operator=(XyzTrajReader&&) noexcept = default;

  std::size_t n_atoms() const override { return n_atoms_; }
  // Every frame the file holds; none once the file changed (until a call
  // reads it again), or where a frame is cut or holds another atom count:
  // counting by reading then fails at that frame.
  std::optional<std::size_t> n_frames_hint() const override;
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  // Passes frames without reading their numbers.
  core::TrajResult<std::size_t> skip_frames(std::size_t n) override;
  core::TrajResult<std::size_t> read_chunk_selected(std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    core::FrameChunkBuilder& builder) override;
  [[nodiscard]] core::TrajResult<void> rewind() override;
  // Extended XYZ Properties that declare no layout, passed over (at open).
  std::vector<std::string> take_notices() override { return std::exchange(notices_, {}); }

  // Frames found, the damaged one that ends them not included.
  std::size_t n_frames() const noexcept { return frames_.size(); }
  std::size_t cursor() const noexcept { return cursor_; }
  bool tinker() const noexcept { return tinker_; }
  // The first frame's atom labels: the element (or name) of a plain XYZ
  // line, the name of a Tinker one, as written.
  std::span<const std::string> labels() const noexcept { return labels_; }

 private:
  XyzTrajReader() = default;
  friend core::TrajResult<XyzTrajReader> io_xyz_traj_open(const std::string& path,
                                                          XyzLayout layout);
  inline core::TrajResult<std::size_t> io_xyz_traj_read_chunk(XyzTrajReader& reader,
                                                              std::size_t max_frames,
                                                              core::FrameChunkBuilder& builder) {
    return reader.read_chunk(max_frames, builder);
  }
  inline core::TrajResult<std::size_t> io_xyz_traj_skip_frames(XyzTrajReader& reader,
                                                               std::size_t n) {
    return reader.skip_frames(n);
  }
  inline core::TrajResult<std::size_t> io_xyz_traj_read_selected(
      XyzTrajReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      core::FrameChunkBuilder& builder) {
    return reader.read_chunk_selected(max_frames, atom_indices, builder);
  }

  struct FrameEntry {
    FrameStart atoms;  // the frame's first atom line
    core::FrameBox box;
    std::uint32_t layout = 0;  // 0: "element x y z"; k: layouts_[k - 1]
  };

  core::TrajResult<void> scan();
  core::TrajResult<void> revalidate(bool rewind);
  // Frame f's atoms, none past the last frame; errors are placed at frame f.
  core::TrajResult<std::optional<std::span<const core::Float3>>> frame_atoms(std::size_t f);
  // `count` atom lines from where the reader stands into atoms_ (their
  // labels too, when asked), lines taken from next().
  template <class Next>
  core::TrajResult<void> parse_atoms_from(std::size_t count, std::uint32_t layout,
                                          std::vector<std::string>* labels, Next&& next);
  core::TrajResult<void> parse_atoms(std::size_t count, std::uint32_t layout,
                                     std::vector<std::string>* labels);
  core::TrajError placed(core::TrajError e, std::size_t frame) const;

  std::string path_;
  TextLineReader lines_;
  bool tinker_ = false;
  bool force_tinker_ = false;
  std::vector<FrameEntry> frames_;
  // Frames [0, n_held_) in memory, frame-major: the first one, or every
  // one of a FIFO.
  std::vector<core::Float3> held_;
  std::size_t n_held_ = 0;
  // The damaged frame that ends the file's frames (at n_frames()), and why.
  std::optional<core::TrajError> broken_;
  std::vector<core::Float3> atoms_;
  std::vector<std::string> labels_;
  // The extended XYZ layouts the frames' Properties declare.
  std::vector<core::XyzProperties> layouts_;
  std::vector<std::string> notices_;
  LastFrameCut cut_;  // the cut last frame, told once
  std::size_t n_atoms_ = 0;
  std::size_t cursor_ = 0;
  FileKey key_;  // the file as it was scanned
};

// Opens a multi-frame XYZ (or Tinker XYZ) file.
core::TrajResult<XyzTrajReader> io_xyz_traj_open(const std::string& path,
                                                 XyzLayout layout = XyzLayout::ByContent);

// Multi-frame XYZ output: a block a frame of the count, a comment line
// naming the frame (its step and time), and "label x y z" per atom in
// Ångström with six decimals. Labels are one word each (an empty one is
// written X, white space inside one _).
class XyzTrajWriter {
 public:
  XyzTrajWriter(XyzTrajWriter&&) noexcept = default;
  XyzTrajWriter& operator=(XyzTrajWriter&&) noexcept = default;

  std::size_t n_atoms() const noexcept { return labels_.size(); }

 private:
  XyzTrajWriter() = default;
  friend core::TrajResult<XyzTrajWriter> io_xyz_create_writer(const std::string& path,
                                                              std::vector<std::string> labels);
  friend core::TrajResult<void> io_xyz_write_frame(XyzTrajWriter& writer,
                                                   std::span<const core::Float3> coords,
                                                   std::uint64_t step, std::optional<float> time,
                                                   const core::FrameBox& box);
  friend core::TrajResult<void> io_xyz_flush(XyzTrajWriter& writer);
  friend core::TrajResult<void> io_xyz_close_writer(XyzTrajWriter& writer);

  TextFileWriter out_;
  std::string path_;
  std::vector<std::string> labels_;
  std::uint64_t frames_ = 0;
};

// Creates (truncating) the file for one label an atom.
core::TrajResult<XyzTrajWriter> io_xyz_create_writer(const std::string& path,
                                                     std::vector<std::string> labels);
// A frame that is not finite, or of another atom count, is refused before
// any of it is written. The format holds no box: one given is held to the
// cell test every writer holds (finite, a cell) and left out.
core::TrajResult<void> io_xyz_write_frame(XyzTrajWriter& writer,
                                          std::span<const core::Float3> coords, std::uint64_t step,
                                          std::optional<float> time,
                                          const core::FrameBox& box = core::FrameBox::none());
core::TrajResult<void> io_xyz_flush(XyzTrajWriter& writer);
core::TrajResult<void> io_xyz_close_writer(XyzTrajWriter& writer);

}  // namespace sylo::io
