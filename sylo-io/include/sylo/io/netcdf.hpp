#pragma once
// AMBER NetCDF trajectories (Conventions "AMBER": a frame dimension) and
// restarts ("AMBERRESTART": one frame) in the classic and 64-bit offset
// forms, read by the module's own reader of that format (every size held
// to the file's length first): coordinates (Å), cell_lengths and
// cell_angles, time (ps, or the unit the file names; none for a frame whose
// time is the fill value), velocities (Å/ps) and forces (the file's
// kcal mol⁻¹ Å⁻¹ read as kJ mol⁻¹ nm⁻¹), each as stored × scale_factor +
// add_offset. A value that is not finite is refused naming the variable and
// its index. CDF-5 and NetCDF-4 (HDF5) files are refused naming the
// conversion to the 64-bit offset form.
//
// The writer writes the 64-bit offset form of a trajectory, velocities in
// AMBER's unit under their scale_factor, as sander does. What the first
// frame holds (a box, a time, velocities, forces) fixes the variables the
// file has; a later frame that differs is refused before any of it is
// written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/box.hpp"
#include "sylo/io/indexed_source.hpp"

namespace sylo::io {

// kcal mol⁻¹ Å⁻¹ in kJ mol⁻¹ nm⁻¹.
inline constexpr double kKcalPerAngstromInKjPerNm = 41.84;

class NetcdfReader final : public IndexedSource {
 public:
  NetcdfReader(NetcdfReader&&) = delete;
  ~NetcdfReader() override;

  bool restart() const noexcept { return restart_; }

 private:
  explicit NetcdfReader(std::string path) : IndexedSource(std::move(path), "netcdf", "NetCDF") {}
  friend core::TrajResult<std::unique_ptr<NetcdfReader>> io_netcdf_open(const std::string& path);
  core::TrajResult<void> take_in() override;
  std::optional<FileIdentity> identity_now() const override;
  core::TrajResult<void> load(std::size_t f, IndexedFrame& out, Wants wants) override;
  bool coords_direct() const override { return true; }
  core::TrajResult<void> load_coords(std::size_t f, float* out, bool lanes) override;

  // A numeric variable: frame f's values at begin + f * stride, each read
  // as stored * scale + offset in the module's unit.
  struct Var {
    const char* name = nullptr;
    bool present = false;
    int type = 0;
    std::uint64_t begin = 0, stride = 0, bytes = 0;  // bytes of one frame's values
    double scale = 1.0, offset = 0.0;
    double fill = 0.0;  // stored value of an unwritten entry (time)
  };
  // Where frame f's values of v begin; false where they lie past the file's end.
  bool place(const Var& v, std::size_t f, std::uint64_t& at) const;
  // count values of frame f: 3 floats an atom, or x, y, z, 1 where lanes.
  core::TrajResult<void> floats(const Var& v, std::size_t f, std::size_t count, float* out,
                                bool lanes = false);
  core::TrajResult<bool> doubles(const Var& v, std::size_t f, std::size_t count, double* out);

  // Maps the file's first `size` bytes (large files only), so that float
  // values are turned straight from the page cache.
  void map_file(std::uint64_t size);
  // The mapped bytes [at, at + n), where the mapping and the file hold them
  // now; null otherwise.
  const unsigned char* mapped(std::uint64_t at, std::uint64_t n) const;
  // Gives up the mapping of a file cut while it was read from it: the
  // refusal of that read.
  core::TrajError drop_mapping();

  int fd_ = -1;
  bool restart_ = false;
  std::uint64_t file_size_ = 0;  // as taken in
  const unsigned char* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::vector<unsigned char> raw_;  // a frame's values of types other than float
  // The bytes of a frame's time and cell, read together where they lie
  // close: near_at_ where they begin in the file, near_len_ how many.
  std::array<unsigned char, 256> near_{};
  std::uint64_t near_at_ = 0, near_len_ = 0;
  Var coords_, time_, lengths_, angles_, velocities_, forces_;
  core::OpenAxisCells open_axis_;  // a two-dimensional run's cell: no box
};

core::TrajResult<std::unique_ptr<NetcdfReader>> io_netcdf_open(const std::string& path);

class NetcdfWriter {
 public:
  NetcdfWriter(const NetcdfWriter&) = delete;
  NetcdfWriter& operator=(const NetcdfWriter&) = delete;
  ~NetcdfWriter();

 private:
  NetcdfWriter() = default;
  friend core::TrajResult<std::unique_ptr<NetcdfWriter>> io_netcdf_create_writer(
      const std::string& path, std::size_t n_atoms);
  friend core::TrajResult<void> io_netcdf_write_frame(
      NetcdfWriter& writer, std::span<const core::Float3> coords, const core::FrameBox& box,
      std::optional<float> time, std::optional<std::span<const core::Float3>> velocities,
      std::optional<std::span<const core::Float3>> forces);
  friend core::TrajResult<void> io_netcdf_flush(NetcdfWriter& writer);
  friend core::TrajResult<void> io_netcdf_close_writer(NetcdfWriter& writer);
  core::TrajResult<void> define(bool box, bool time, bool velocities, bool forces);
  // Closes the library's file, and lets go of its descriptor even where the
  // close fails; the library's status.
  int release() noexcept;

  std::string path_;
  int ncid_ = -1;
  // The descriptor the library holds the file by, and the file's device
  // and inode (-1: not known).
  int lib_fd_ = -1;
  unsigned long long lib_dev_ = 0, lib_ino_ = 0;
  std::size_t n_atoms_ = 0;
  std::size_t frames_ = 0;
  bool defined_ = false, box_ = false, time_ = false, velocities_ = false, forces_ = false;
  int time_var_ = -1, coords_var_ = -1, lengths_var_ = -1, angles_var_ = -1, vel_var_ = -1,
      frc_var_ = -1;
};

core::TrajResult<std::unique_ptr<NetcdfWriter>> io_netcdf_create_writer(const std::string& path,
                                                                        std::size_t n_atoms);
// A file whose first frame has no time holds no time variable.
core::TrajResult<void> io_netcdf_write_frame(
    NetcdfWriter& writer, std::span<const core::Float3> coords, const core::FrameBox& box,
    std::optional<float> time, std::optional<std::span<const core::Float3>> velocities,
    std::optional<std::span<const core::Float3>> forces);
core::TrajResult<void> io_netcdf_flush(NetcdfWriter& writer);
core::TrajResult<void> io_netcdf_close_writer(NetcdfWriter& writer);

// The lengths a, b, c and angles alpha, beta, gamma (degrees) of a box.
std::array<double, 6> io_box_cell(const core::FrameBox& box);

}  // namespace sylo::io
