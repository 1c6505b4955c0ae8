#pragma once
// H5MD trajectories in HDF5 files: a random-access reader behind
// FrameSource and an appending writer. Every HDF5 call runs under one
// process-wide recursive lock (hdf5_mutex), closes included.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/file_identity.hpp"

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::TrajError;
using core::TrajResult;

// HDF5 object identifier (hid_t).
using H5Id = std::int64_t;

// The lock every HDF5 call of the process runs under.
std::recursive_mutex& hdf5_mutex();

// Owns one HDF5 identifier and releases it under the lock.
class H5Object {
 public:
  H5Object() = default;
  explicit H5Object(H5Id id) : id_(id) {}
  H5Object(const H5Object&) = delete;
  H5Object& operator=(const H5Object&) = delete;
  H5Object(H5Object&& o) noexcept : id_(o.id_) { o.id_ = -1; }
  H5Object& operator=(H5Object&& o) noexcept;
  ~H5Object() { reset(); }

  H5Id get() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }
  void reset();
  // Hands the identifier over; the caller closes it.
  H5Id release() noexcept {
    const H5Id id = id_;
    id_ = -1;
    return id;
  }

 private:
  H5Id id_ = -1;
};

namespace detail {
class ChunkIndex;
}

// Rows of a small series read ahead of the frames asked for: rows
// [first, first + rows) as the reader's memory type.
struct H5mdRowsAhead {
  std::size_t first = 0;
  std::size_t rows = 0;
  std::vector<unsigned char> bytes;
};

// One opened dataset: its frame count and the factor into system units.
struct H5mdSeries {
  H5Object dataset;
  std::shared_ptr<detail::ChunkIndex> chunks;  // filtered chunks, checked before they are read
  std::size_t frames = 0;
  float factor = 1.0f;
  // A scalar time dataset holds the interval of a fixed-step series:
  // frame i is at offset + i * interval.
  bool fixed_step = false;
  double interval = 0.0;
  double offset = 0.0;
  // Row of each position frame where the series is matched to the frames
  // by its own steps (or times), kNoRow for a frame it holds nothing for;
  // empty: frame k is row k.
  std::vector<std::size_t> rows;
  H5mdRowsAhead ahead;  // times only
};

inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

enum class H5mdBoxLayout { None, Vector, Matrix, VectorSeries, MatrixSeries };

struct H5mdBox {
  H5mdBoxLayout layout = H5mdBoxLayout::None;
  std::size_t frames = 0;  // B for the series layouts
  H5Object dataset;
  std::shared_ptr<detail::ChunkIndex> chunks;
  float factor = 10.0f;
  std::vector<std::size_t> rows;  // as H5mdSeries::rows, for the series layouts
  H5mdRowsAhead ahead;
};

using UnitLookup = std::optional<float> (*)(std::string_view);

std::string io_h5md_normalize_unit(std::string_view text);
std::optional<float> io_h5md_length_unit_factor(std::string_view unit);
std::optional<float> io_h5md_time_unit_factor(std::string_view unit);
std::optional<float> io_h5md_velocity_unit_factor(std::string_view unit);
std::optional<float> io_h5md_force_unit_factor(std::string_view unit);

// Reads the file it opened (a descriptor it holds) as the file now stands:
// before every call it looks whether the file changed, and reads one that
// did as a new reader would, keeping its frame number, or refuses it
// naming the change (another atom count, a file it can no longer read).
class H5mdReader final : public core::FrameSource {
 public:
  ~H5mdReader() override;

  std::size_t n_atoms() const override { return n_atoms_; }
  // The positions' frame count while the file is as it was when read.
  std::optional<std::size_t> n_frames_hint() const override;
  [[nodiscard]] TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) override;
  TrajResult<std::size_t> skip_frames(std::size_t n) override;

  [[nodiscard]] TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override;
  // Sets the cursor back to the first frame.
  [[nodiscard]] TrajResult<void> rewind() override;
  std::size_t cursor() const noexcept { return cursor_; }
  // The particle group read, for example "/particles/system".
  const std::string& particles_group() const noexcept { return c_.group; }
  H5mdBoxLayout box_layout() const noexcept { return c_.box.layout; }
  std::vector<std::string> take_notices() override { return std::exchange(notices_, {}); }

 private:
  H5mdReader() = default;
  friend TrajResult<std::unique_ptr<H5mdReader>> io_h5md_open(const std::string& path);
  friend TrajResult<std::size_t> io_h5md_read_into_buffer(H5mdReader&, std::size_t,
                                                          std::span<float>);
  TrajResult<std::size_t> read_frames(std::size_t max_frames, FrameChunkBuilder& builder);

  // What the reader takes from the file when it opens it.
  struct Content {
    H5Object file;
    std::string group;
    H5mdSeries position;
    std::optional<H5mdSeries> time;
    H5mdBox box;
    std::optional<H5mdSeries> velocity;
    std::optional<H5mdSeries> force;
    std::size_t n_atoms = 0;
    std::size_t n_frames = 0;
    std::vector<std::int64_t> steps;  // the positions' steps, one a frame; empty where the file has none
    std::optional<std::string> notice;  // what the reading passed over
  };
  // The opening steps on the file at fd; io_h5md_open places their errors
  // at the file.
  static TrajResult<Content> load(int fd, const std::string& path);
  // Before a call: the file read again when it changed since.
  [[nodiscard]] TrajResult<void> current(bool rewind = false);

  int fd_ = -1;  // the file opened
  FileKey key_;  // as it stood when its content was taken, or refused
  std::optional<FileIdentity> read_as_;  // as it stood when its content was taken
  std::string path_;
  Content c_;
  std::size_t n_atoms_ = 0;
  std::size_t cursor_ = 0;
  std::vector<float> scratch_;
  std::vector<Float3> vel_scratch_;
  std::vector<Float3> force_scratch_;
  std::vector<std::string> notices_;
};

// Opens an H5MD file read-only. Positions are taken from
// /particles/system, or from the first particle group holding positions.
[[nodiscard]] TrajResult<std::unique_ptr<H5mdReader>> io_h5md_open(const std::string& path);

// Whole frames' positions straight into out (3 floats per atom, frame-major, Å).
[[nodiscard]] TrajResult<std::size_t> io_h5md_read_into_buffer(H5mdReader& reader,
                                                               std::size_t max_frames,
                                                               std::span<float> out);

// Opening steps, usable on an open file (identifiers stay owned by the caller).
// Whether the object at an absolute path exists, testing each component in turn.
[[nodiscard]] TrajResult<bool> io_h5md_link_exists(H5Id file, std::string_view path);
TrajResult<std::optional<H5mdSeries>> io_h5md_open_vectors(H5Id file, const std::string& path,
                                                           std::string_view what,
                                                           std::size_t expected_atoms,
                                                           std::optional<std::size_t> frame_limit,
                                                           float default_factor, UnitLookup lookup);
[[nodiscard]] TrajResult<H5mdSeries> io_h5md_open_required_vectors(H5Id file,
                                                                   const std::string& path,
                                                                   std::string_view what,
                                                                   float default_factor);
[[nodiscard]] TrajResult<std::optional<H5mdSeries>> io_h5md_open_time(H5Id file,
                                                                      const std::string& path,
                                                                      std::string_view what,
                                                                      float default_factor,
                                                                      UnitLookup lookup);
// Box of the particle group at group_path ("/particles/system").
[[nodiscard]] TrajResult<H5mdBox> io_h5md_read_box(H5Id file, const std::string& group_path,
                                                   std::size_t position_frames);
[[nodiscard]] TrajResult<float> io_h5md_read_unit_factor(H5Id dataset, float default_factor,
                                                         UnitLookup lookup);
// Second dimension of a position dataset.
[[nodiscard]] TrajResult<std::size_t> io_h5md_atom_count(H5Id position_dataset);

// ---------------------------------------------------------------- writer

class H5mdWriter {
 public:
  H5mdWriter(const H5mdWriter&) = delete;
  H5mdWriter& operator=(const H5mdWriter&) = delete;
  ~H5mdWriter();

  std::size_t n_atoms() const noexcept { return n_atoms_; }
  std::size_t frames_written() const noexcept { return frames_; }

 private:
  H5mdWriter() = default;
  friend TrajResult<std::unique_ptr<H5mdWriter>> io_h5md_create_writer(const std::string&,
                                                                       std::size_t);
  friend TrajResult<void> io_h5md_write_frame(H5mdWriter&, std::span<const Float3>, const FrameBox&,
                                              std::uint64_t, std::optional<float>,
                                              std::optional<std::span<const Float3>>,
                                              std::optional<std::span<const Float3>>);
  friend TrajResult<void> io_h5md_flush(H5mdWriter&);
  friend TrajResult<void> io_h5md_close_writer(H5mdWriter&);
  // The creation steps and the appends of one frame; the public functions
  // place their errors at the file.
  static TrajResult<std::unique_ptr<H5mdWriter>> create_file(const std::string& path,
                                                             std::size_t n_atoms);
  TrajResult<void> append_frame(std::span<const Float3> coords, const FrameBox& box,
                                std::uint64_t step, std::optional<float> time,
                                std::optional<std::span<const Float3>> velocities,
                                std::optional<std::span<const Float3>> forces);
  // Groups made when the first frame that needs them is written: the shared
  // step and time (in box/edges when that frame has a box), box/edges, and
  // a velocity or force group with step and time of its own.
  TrajResult<void> create_step_time(bool in_box);
  TrajResult<void> create_box_edges();
  TrajResult<void> create_block(const char* group, const char* unit, H5Object& step,
                                H5Object& time, H5Object& value);
  // Appends row `row` of a velocity or force block: frame i's step, time
  // and values.
  TrajResult<void> append_block(H5Object& step, H5Object& time, H5Object& value,
                                std::size_t row, std::span<const Float3> values, float scale);

  H5Object file_;
  std::string path_;
  std::size_t n_atoms_ = 0;
  std::size_t frames_ = 0;
  std::vector<std::int64_t> steps_;  // of every frame written, for blocks made later
  std::vector<double> times_;
  bool timed_ = false;  // a frame was given a time
  H5Object step_, time_, position_, box_;
  H5Object vel_step_, vel_time_, vel_value_;
  H5Object force_step_, force_time_, force_value_;
  std::size_t vel_rows_ = 0, force_rows_ = 0;  // the frames that had them
  std::vector<float> scratch_;
};

// Creates (truncating) an H5MD file for n_atoms atoms, in place: a link
// found at the path is replaced, anything but a regular file refused.
// Velocity, force and box/edges groups are made by the first frame that
// carries them; velocities and forces are written at the steps that have
// them, each series with its own step and time.
// Failures of the file are Io errors.
[[nodiscard]] TrajResult<std::unique_ptr<H5mdWriter>> io_h5md_create_writer(const std::string& path,
                                                                            std::size_t n_atoms);
// Coordinates in Å, time in ps, velocities in Å/ps, forces in kJ/mol/nm.
[[nodiscard]] TrajResult<void> io_h5md_write_frame(
    H5mdWriter& writer, std::span<const Float3> coords, const FrameBox& box, std::uint64_t step,
    std::optional<float> time, std::optional<std::span<const Float3>> velocities,
    std::optional<std::span<const Float3>> forces);
[[nodiscard]] TrajResult<void> io_h5md_flush(H5mdWriter& writer);
// Closes the datasets and the file, reporting what fails; the writer is
// closed afterwards whatever happened.
[[nodiscard]] TrajResult<void> io_h5md_close_writer(H5mdWriter& writer);

// Creation steps of the layout, usable on their own.
[[nodiscard]] TrajResult<void> io_h5md_write_metadata(H5Id file);
TrajResult<H5Object> io_h5md_create_step_dataset(H5Id group, const char* name);
[[nodiscard]] TrajResult<H5Object> io_h5md_create_time_dataset(H5Id group, const char* name,
                                                               const char* unit);
TrajResult<H5Object> io_h5md_create_vector_dataset(H5Id group, const char* name,
                                                   std::size_t n_atoms, const char* unit);
// Rows never written read as `fill` where one is given.
[[nodiscard]] TrajResult<H5Object> io_h5md_create_box_dataset(H5Id group, const char* name,
                                                              const char* unit,
                                                              const float* fill = nullptr);
TrajResult<void> io_h5md_write_box_attributes(H5Id box_group);
[[nodiscard]] TrajResult<void> io_h5md_write_string_attribute(H5Id object, const char* name,
                                                              const char* value);
TrajResult<void> io_h5md_write_unit_attribute(H5Id dataset, const char* value);

// Append steps: extend to index + 1 and write one frame at index.
[[nodiscard]] TrajResult<void> io_h5md_append_step(H5Id dataset, std::size_t index,
                                                   std::int64_t step);
TrajResult<void> io_h5md_append_time(H5Id dataset, std::size_t index, double time);
[[nodiscard]] TrajResult<void> io_h5md_append_vectors(H5Id dataset, std::size_t index,
                                                      std::span<const Float3> values, float scale,
                                                      std::vector<float>& scratch);
[[nodiscard]] TrajResult<void> io_h5md_append_box(H5Id dataset, std::size_t index,
                                                  const float (&matrix)[9]);

}  // namespace sylo::io
