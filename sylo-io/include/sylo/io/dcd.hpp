#pragma once
// DCD trajectories: CHARMM-style length-framed records, read with 4- or
// 8-byte markers in either byte order, written little-endian with 4-byte
// markers and a 48-byte unit cell in every frame. The reader takes the
// CHARMM and NAMD variants too: fixed atoms (frames after the first hold
// only the free atoms) and 4-D dynamics (a fourth coordinate record, passed
// over).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/last_frame_cut.hpp"

namespace sylo::io {

using core::FrameBox;
using core::FrameChunkBuilder;
using core::TrajError;
using core::TrajResult;

// The unit-cell record's layout, from the header's version word: X-PLOR
// (version 0) a, b, c, alpha, beta, gamma; versions 1-24 a, gamma, b, beta,
// alpha, c; CHARMM 25 and later the symmetric shape matrix.
enum class DcdCell : unsigned char { plain, charmm, shape_matrix };

namespace detail {
// Buffered sequential reader over a file descriptor. Large reads bypass the
// buffer and land directly in the caller's memory.
class DcdInput {
 public:
  DcdInput() = default;
  DcdInput(const DcdInput&) = delete;
  DcdInput& operator=(const DcdInput&) = delete;
  ~DcdInput();

  [[nodiscard]] TrajResult<void> open(const std::string& path);
  // Reads up to n bytes; returns the count read (short only at end of data).
  [[nodiscard]] TrajResult<std::size_t> read_some(void* dst, std::size_t n);
  TrajResult<void> seek(std::uint64_t offset);
  // Positional reads that leave the sequential position alone.
  [[nodiscard]] TrajResult<std::size_t> pread_some(std::uint64_t offset, void* dst,
                                                   std::size_t n) const;
  TrajResult<std::size_t> pread_full(std::uint64_t offset, void* dst, std::size_t n) const;
  std::uint64_t position() const noexcept { return file_pos_ - (end_ - pos_); }
  [[nodiscard]] TrajResult<std::uint64_t> size() const;
  int fd() const noexcept { return fd_; }
  // Bytes fetched when the buffer runs dry for a small read. Readers of
  // large frames ask for little, so that the frame itself goes straight
  // from the file into its destination.
  void set_refill(std::size_t bytes) noexcept { refill_ = bytes; }
  std::size_t refill() const noexcept { return refill_; }
  // Small reads below `limit` are copied from `map` (the whole file mapped)
  // instead of calling the kernel; the caller keeps `limit` within the
  // file's current size.
  void set_map(const unsigned char* map, std::uint64_t limit) noexcept {
    map_ = map, map_limit_ = limit;
  }

 private:
  const unsigned char* map_ = nullptr;
  std::uint64_t map_limit_ = 0;
  int fd_ = -1;
  std::vector<unsigned char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t file_pos_ = 0;  // file offset just past the buffered bytes
  std::size_t refill_ = std::size_t{1} << 20;
};
}  // namespace detail

class DcdReader final : public core::FrameSource {
 public:
  ~DcdReader() override;

  std::size_t n_atoms() const override { return n_atoms_; }
  // The count the file's size gives, while the file is as it was when it
  // was taken.
  std::optional<std::size_t> n_frames_hint() const override;
  [[nodiscard]] TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) override;
  TrajResult<std::size_t> skip_frames(std::size_t n) override;
  [[nodiscard]] TrajResult<std::size_t> read_chunk_selected(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      FrameChunkBuilder& builder) override;
  [[nodiscard]] TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override;
  [[nodiscard]] TrajResult<void> rewind() override;

  // Whether frames carry a unit-cell record, from the header's flag.
  bool has_unitcell() const noexcept { return has_unitcell_; }
  DcdCell cell_layout() const noexcept { return cell_layout_; }
  unsigned marker_size() const noexcept { return marker_size_; }
  bool swap_bytes() const noexcept { return swap_bytes_; }
  // Atoms whose positions every frame holds (0-based, in the file's order);
  // empty when no atom is fixed. The others keep the first frame's positions.
  const std::vector<std::uint32_t>& free_atoms() const noexcept { return free_atoms_; }
  bool four_dimensional() const noexcept { return four_d_; }
  // The step of frame k, ISTART + k * NSAVC from the header, where the save
  // interval is positive.
  std::optional<std::int64_t> frame_step(std::size_t k) const noexcept;
  // The time of frame k in ps, its step times the header's timestep (DELTA
  // in AKMA units), as CHARMM and MDAnalysis read it; none where the header
  // gives no positive timestep or no step.
  std::optional<float> frame_time(std::size_t k) const noexcept;

 private:
  DcdReader() = default;
  friend TrajResult<std::unique_ptr<DcdReader>> io_dcd_open(const std::string& path,
                                                            float length_scale);
  // The opening steps; io_dcd_open places their errors at the file.
  static TrajResult<std::unique_ptr<DcdReader>> open_file(const std::string& path,
                                                          float length_scale);
  friend TrajResult<std::size_t> io_dcd_read_into_buffer(DcdReader&, std::size_t, std::span<float>);
  friend TrajResult<std::size_t> io_dcd_read_into_buffer_selected(DcdReader&, std::size_t,
                                                                  std::span<const std::uint32_t>,
                                                                  std::span<float>);
  friend TrajResult<void> io_dcd_rewind(DcdReader&);

  // Where frames lie, once the first frame's first record told whether
  // frames carry a unit cell.
  struct Geometry {
    std::uint64_t marker_size = 4;
    std::uint64_t first_frame_offset = 0;
    std::uint64_t n_atoms = 0;
    std::uint64_t n_free = 0;  // atoms of the frames after the first; 0: all of them
    std::uint64_t records = 3;
    std::uint64_t cell_bytes = 0;
    // Bytes of frame k (the first holds every atom) and where it begins.
    std::uint64_t frame_bytes(std::size_t k) const;
    std::uint64_t frame_start(std::size_t k) const;
    // Whole frames in a file of `size` bytes.
    std::size_t whole_frames(std::uint64_t size) const;
  };
  // How the header lays the frames out.
  struct Layout {
    unsigned marker_size = 4;
    bool swap_bytes = false;
    DcdCell cell_layout = DcdCell::plain;
    bool has_unitcell = false;
    std::size_t n_atoms = 0;
    std::uint64_t first_frame_offset = 0;
    std::optional<std::size_t> n_frames;  // whole frames that fill the rest of the file
    std::int32_t istart = 0, nsavc = 0;   // header words 1 and 2
    double delta_ps = 0.0;                // word 9 in ps; 0: the frames have no time
    std::vector<std::uint32_t> free_atoms;  // 0-based; empty: no atom is fixed
    bool four_d = false;                  // word 11 of a CHARMM header
    // The unit-cell record's payload bytes in every frame (0: none), once the
    // first frame's first marker told.
    std::optional<std::uint64_t> cell_bytes;

    bool frames_as(const Layout& o) const {
      return marker_size == o.marker_size && swap_bytes == o.swap_bytes &&
             has_unitcell == o.has_unitcell && first_frame_offset == o.first_frame_offset &&
             free_atoms == o.free_atoms && four_d == o.four_d && cell_bytes == o.cell_bytes;
    }
    std::optional<Geometry> geometry() const;
  };
  [[nodiscard]] TrajResult<Layout> read_layout();
  Layout layout() const;
  std::optional<Geometry> geometry_;  // of the layout adopted
  void adopt(const Layout& layout);
  void map_file(std::uint64_t size);
  // Gives up the mapping of a file cut while frame `frame` at `at` was read
  // from it, the reader left at that frame: the refusal of the read.
  TrajError drop_mapping(std::uint64_t at, std::size_t frame);
  // Runs a call on the file as it now stands: one that changed since is
  // checked again first.
  template <class Body>
  auto call(Body&& body) -> decltype(body());
  [[nodiscard]] TrajResult<void> revalidate(std::size_t target, bool rewind);
  // The calls' bodies, on a file already checked.
  [[nodiscard]] TrajResult<std::size_t> read_frames(std::size_t max_frames,
                                                    FrameChunkBuilder& builder);
  [[nodiscard]] TrajResult<std::size_t> read_frames_selected(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      FrameChunkBuilder& builder);
  enum class CellMode { Skip, Decode };
  [[nodiscard]] TrajResult<std::size_t> read_frames_triples(std::size_t max_frames, CellMode cell,
                                                            FrameChunkBuilder& builder);
  template <typename NewSink>
  [[nodiscard]] TrajResult<std::size_t> chunk_frames(std::size_t max_frames, CellMode cell,
                                                     FrameChunkBuilder& builder, NewSink&& new_sink);
  [[nodiscard]] TrajResult<std::size_t> skip_frames_checked(std::size_t n);
  [[nodiscard]] static TrajResult<std::size_t> read_into(DcdReader& r, std::size_t max_frames,
                                                         std::span<float> out);
  [[nodiscard]] static TrajResult<std::size_t> read_into_selected(
      DcdReader& r, std::size_t max_frames, std::span<const std::uint32_t> selection,
      std::span<float> out);

  struct FrameRead {
    bool complete = false;
    FrameBox box;
  };
  // Reads one frame's records into the scratch area (x, y, z in file order).
  // Errors name the file and the frame.
  [[nodiscard]] TrajResult<FrameRead> read_frame(CellMode cell);
  [[nodiscard]] TrajResult<FrameRead> read_frame_records(CellMode cell);
  TrajResult<bool> read_frame_head(CellMode cell, std::uint64_t rec);
  [[nodiscard]] TrajResult<void> check_markers(const unsigned char* bytes, std::size_t have,
                                               int axis, CellMode cell,
                                               std::uint64_t rec) const;
  template <typename Sink>
  [[nodiscard]] TrajResult<FrameRead> read_frame_into(CellMode cell, Sink&& sink,
                                                      std::span<const std::size_t> which = {});
  // The refusal of the frame read last, which began at `at`, if a value it
  // hands out is not finite: the reader then goes back there.
  std::optional<TrajError> frame_refusal(std::uint64_t at, std::span<const std::size_t> which);
  std::array<float, 3> delivered(std::size_t i) const;
  template <typename Store>
  [[nodiscard]] bool convert_block(const unsigned char* xs, const unsigned char* ys,
                                   const unsigned char* zs, std::size_t count, Store&& store) const;
  // Passes the frame at `at`, checked as a read without its cell checks
  // it, and moves `at` on; false at the end of data.
  [[nodiscard]] TrajResult<bool> skip_frame(std::uint64_t& at);
  // Atoms in the coordinate records of the next frame.
  std::size_t record_atoms() const noexcept {
    return next_frame_ == 0 || free_atoms_.empty() ? n_atoms_ : free_atoms_.size();
  }
  // Coordinate records a frame holds: X, Y, Z and, in 4-D files, the fourth.
  int records() const noexcept { return four_d_ ? 4 : 3; }
  // The first frame's positions of every atom into fixed_planes_, read
  // where it lies (the stream stays where it was).
  [[nodiscard]] TrajResult<void> load_first_frame(CellMode cell);
  // The frame read last, in the free atoms' records, spread over the
  // first frame's positions.
  void spread_free_atoms();
  TrajResult<std::optional<std::uint64_t>> read_marker_opt();
  [[nodiscard]] TrajResult<std::uint64_t> read_marker();
  // Discards a payload; its trailing marker must equal trailer_value (default: length).
  [[nodiscard]] TrajResult<void> skip_record(
      std::uint64_t length, std::optional<std::uint64_t> trailer_value = std::nullopt);
  [[nodiscard]] TrajResult<FrameBox> read_unitcell(std::uint64_t length);
  TrajResult<void> cache_selection(std::span<const std::uint32_t> selection);
  template <typename Emit>
  [[nodiscard]] bool emit_atoms(std::span<const std::size_t> which, Emit&& emit) const;

  std::optional<std::size_t> n_frames_hint_;
  std::vector<float> frame_;  // X, Y, Z payloads with the markers between them
  FrameBox frame_box_;        // box of the frame being read
  const unsigned char* planes_[3] = {nullptr, nullptr, nullptr};  // X, Y, Z of the frame read last
  const unsigned char* map_ = nullptr;  // the file mapped read-only, when large
  std::size_t map_size_ = 0;
  std::vector<std::uint32_t> cached_selection_;
  std::vector<std::size_t> selection_indices_;
  detail::DcdInput in_;
  unsigned marker_size_ = 4;
  std::size_t n_atoms_ = 0;
  std::uint64_t first_frame_offset_ = 0;
  float length_scale_ = 1.0f;
  bool swap_bytes_ = false;
  DcdCell cell_layout_ = DcdCell::plain;
  bool has_unitcell_ = false;
  std::int32_t istart_ = 0, nsavc_ = 0;
  double delta_ps_ = 0.0;
  std::vector<std::uint32_t> free_atoms_;
  bool four_d_ = false;
  std::optional<std::uint64_t> cell_bytes_;
  // Fixed-atom files: X, Y and Z of every atom (file byte order), the first
  // frame's with the free atoms of the frame read last spread over them.
  std::vector<unsigned char> fixed_planes_;
  bool fixed_ready_ = false;  // fixed_planes_ holds the first frame of the file as it is
  std::string path_;
  std::size_t next_frame_ = 0;  // index of the next frame
  bool cell_told_ = false;      // a cell read as no box was told
  LastFrameCut cut_;            // the cut last frame, told once
  // Whether the file ends inside frame next_frame_, which begins at `at`:
  // the file's end then, told once, the reader left at that frame.
  bool cut_at(std::uint64_t at);
  FileKey key_;                 // the file as the header was read
};

// Opens a DCD file; coordinates and box lengths are multiplied by length_scale.
[[nodiscard]] TrajResult<std::unique_ptr<DcdReader>> io_dcd_open(const std::string& path,
                                                                 float length_scale = 1.0f);
// Copies up to max_frames frames as x, y, z triples straight into out.
[[nodiscard]] TrajResult<std::size_t> io_dcd_read_into_buffer(DcdReader& reader,
                                                              std::size_t max_frames,
                                                              std::span<float> out);
[[nodiscard]] TrajResult<std::size_t> io_dcd_read_into_buffer_selected(
    DcdReader& reader, std::size_t max_frames, std::span<const std::uint32_t> selection,
    std::span<float> out);
// The next read starts at the first frame again.
[[nodiscard]] TrajResult<void> io_dcd_rewind(DcdReader& reader);

// Header tests on a header payload.
std::optional<std::size_t> io_dcd_header_frame_count(std::span<const unsigned char> header,
                                                     bool swap);
bool io_dcd_header_is_charmm(std::span<const unsigned char> header, bool swap);
bool io_dcd_header_has_unitcell(std::span<const unsigned char> header, bool swap);
// The header's version word (word 19); 0 in a header too short for it.
std::int32_t io_dcd_header_version(std::span<const unsigned char> header, bool swap);
// How the header's version lays out the unit-cell record.
DcdCell io_dcd_header_cell(std::span<const unsigned char> header, bool swap);
// Six unit-cell values: the shape matrix h11 h21 h22 h31 h32 h33, or
// a, gamma, b, beta, alpha, c (CHARMM) or a, b, c, alpha, beta, gamma
// (plain), where |v| <= 1 is a cosine and anything else degrees. None for
// values that make no cell (an edge not finite or of 1e-6 or less, angles
// that span no volume, a left-handed box).
FrameBox io_dcd_unitcell_to_box(const double (&values)[6], DcdCell layout, float scale);
// The box a reader takes from a cell record (none where the values make
// no cell, read in the other order where the header's makes none), or why
// it refuses the record: an edge or a volume past the largest 32-bit
// float, a singular shape matrix. Writers hold their cells to it.
std::expected<FrameBox, std::string> io_dcd_unitcell_read(const double (&values)[6],
                                                          DcdCell layout, float scale);

// The frames' steps and times, from which a DCD header's start step, save
// interval and timestep are set: only while every frame has a time, the
// steps are evenly spaced and each time is its step times one timestep. The
// writer keeps one; a caller that tells its user of given times that are
// lost keeps another, noting each frame before it is written.
struct DcdClock {
  bool usable = true;
  std::uint64_t first_step = 0, interval = 0, last_step = 0;
  bool has_delta = false;
  double delta_min = 0.0, delta_max = 0.0, delta_last = 0.0;  // ps per step
  bool timed = false;  // a frame was given a time
  std::string why;     // why the times cannot be kept, once they cannot
  void note(std::size_t frame, std::uint64_t step, std::optional<float> time);
  // Why the times given are not kept, once some were given and they cannot be.
  std::optional<std::string> times_dropped() const {
    if (usable || !timed) return std::nullopt;
    return why;
  }
  // Words 1, 2 and 9 of the header: ISTART, NSAVC and DELTA (AKMA units).
  void words(std::int32_t& istart, std::int32_t& nsavc, float& delta, std::size_t frames) const;

 private:
  void unusable(std::string reason);
};

class DcdWriter {
 public:
  DcdWriter(const DcdWriter&) = delete;
  DcdWriter& operator=(const DcdWriter&) = delete;
  // Flushes and settles the header's frame count; errors are ignored here
  // (io_dcd_close_writer reports them).
  ~DcdWriter();

  std::size_t n_atoms() const noexcept { return n_atoms_; }
  std::size_t frames_written() const noexcept { return frames_written_; }

 private:
  DcdWriter() = default;
  friend TrajResult<std::unique_ptr<DcdWriter>> io_dcd_create_writer(const std::string&,
                                                                     std::size_t, std::size_t);
  friend TrajResult<void> io_dcd_write_frame(DcdWriter&, std::span<const float>, std::size_t,
                                             const FrameBox&, std::uint64_t, std::optional<float>);
  friend TrajResult<void> io_dcd_flush(DcdWriter&);
  friend TrajResult<void> io_dcd_close_writer(DcdWriter&);

  [[nodiscard]] TrajResult<void> write_bytes(const void* data, std::size_t n);
  TrajResult<void> write_record(const void* data, std::size_t n);
  [[nodiscard]] TrajResult<void> write_header(std::size_t n_frames, std::size_t n_atoms);
  TrajResult<void> drain();


  int fd_ = -1;
  DcdClock clock_;
  std::string path_;
  std::vector<unsigned char> buf_;
  std::vector<float> axis_;
  std::size_t n_atoms_ = 0;
  std::size_t frames_written_ = 0;
};

// Creates (truncating) a DCD file in place, replacing a link found there; it
// must be seekable (the header's count is settled on flush). n_frames 0
// announces no count.
[[nodiscard]] TrajResult<std::unique_ptr<DcdWriter>> io_dcd_create_writer(const std::string& path,
                                                                          std::size_t n_atoms,
                                                                          std::size_t n_frames = 0);
// coords holds n * 3 floats (x, y, z per atom). The step and time are not
// stored with the frame; they set the header's start step, save interval and
// timestep when the frames' steps and times allow (see DcdWriter::Clock).
[[nodiscard]] TrajResult<void> io_dcd_write_frame(DcdWriter& writer, std::span<const float> coords,
                                                  std::size_t n, const FrameBox& box,
                                                  std::uint64_t step = 0,
                                                  std::optional<float> time = std::nullopt);
// Writes buffered frames, and the frame count, start step, save interval and
// timestep so far, into the header.
[[nodiscard]] TrajResult<void> io_dcd_flush(DcdWriter& writer);
// Flushes and closes the file; later writes fail.
[[nodiscard]] TrajResult<void> io_dcd_close_writer(DcdWriter& writer);

}  // namespace sylo::io
