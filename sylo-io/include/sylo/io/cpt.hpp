#pragma once
// GROMACS checkpoint files (.cpt) as one-frame trajectories: the reader parses
// the whole file at opening and keeps the frame in memory; the writer stores
// one frame as a file of version 20 in single precision. XDR encoding, nm and
// nm/ps on disk, Ångström and Å/ps in memory.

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

namespace sylo::io {

namespace xdr {
class XdrFile;
}  // namespace xdr

// Closes an XDR file (flushing what a writer buffered).
struct CStreamCloser {
  void operator()(xdr::XdrFile* file) const noexcept;
};
using CStreamHandle = std::unique_ptr<xdr::XdrFile, CStreamCloser>;

// Opens path (its bytes; UTF-8 without NUL) with mode "r" or "w"; label names
// the format in messages. Opening never blocks: "r" takes a regular file
// only, "w" creates or truncates in place (a link there is replaced, a FIFO
// needs a reader).
core::TrajResult<CStreamHandle> io_open_c_stream(std::string_view path, std::string_view mode,
                                                 std::string_view label);

// Element type of a checkpoint vector; the value is the code in the file.
enum class CptXdrType : std::int32_t {
  Int = 0,
  Float = 1,
  Double = 2,
  Int64 = 3,
  Char = 4,
  String = 5
};
std::string_view cpt_xdr_type_name(CptXdrType type);

struct CptHeader {
  std::int32_t n_atoms = 0;
  std::int64_t step = 0;
  double time_ps = 0.0;
  std::int32_t file_version = 0;       // as stored; layouts above 22 are read as 22
  std::int32_t double_precision = -1;  // 1 when raw reals are 64-bit
  std::int32_t n_tcouple_groups = 0;
  std::int32_t nh_chain_length = 1;
  std::int32_t nh_chain_length_barostat = 0;
  std::int32_t n_lambda_states = 0;
  std::int32_t integrator = 0;
  std::int32_t simulation_part = 1;
  std::int32_t n_pp_ranks = 0;
  std::int32_t dd_nc[3] = {0, 0, 0};
  std::int32_t n_pme_only_ranks = 0;
  std::int32_t state_flags = 0;
  std::int32_t ekin_flags = 0;
  std::int32_t energy_history_flags = 0;
  std::int32_t df_history_flags = 0;
  std::int32_t ed_data_sets = 0;
  std::int32_t swap_state = 0;
  std::int32_t awh_history_flags = 0;
  std::int32_t pull_history_flags = 0;
  bool modular_simulator = false;
};

struct CptFrame {
  std::vector<core::Float3> coords;                     // Ångström
  std::optional<std::vector<core::Float3>> velocities;  // Å/ps
  float time_ps = 0.0f;
  std::optional<float> lambda;
  std::optional<std::int32_t> fep_state;
  core::FrameBox box;
  std::int64_t step = 0;
  std::int32_t simulation_part = 1;
};

core::TrajResult<CptHeader> io_cpt_read_header(xdr::XdrFile& file);
// Everything after the header, up to and including the footer.
core::TrajResult<CptFrame> io_cpt_parse(xdr::XdrFile& file, const CptHeader& header);

// One checkpoint frame held in memory; no file stays open.
class CptReader final : public core::FrameSource {
 public:
  std::size_t n_atoms() const override { return frame_.coords.size(); }
  std::optional<std::size_t> n_frames_hint() const override { return 1; }
  core::TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                           core::FrameChunkBuilder& builder) override;
  // Re-reads the file.
  [[nodiscard]] core::TrajResult<void> rewind() override;

  const std::string& path() const noexcept { return path_; }
  const CptFrame& frame() const noexcept { return frame_; }
  bool consumed() const noexcept { return consumed_; }

 private:
  CptReader(std::string path, CptFrame frame) : path_(std::move(path)), frame_(std::move(frame)) {}
  friend core::TrajResult<std::unique_ptr<CptReader>> io_cpt_open(std::string_view path);
  friend core::TrajResult<void> io_cpt_rewind(CptReader& reader);
  friend core::TrajResult<std::size_t> io_cpt_read_chunk(CptReader& reader, std::size_t max_frames,
                                                         core::FrameChunkBuilder& builder);

  std::string path_;
  CptFrame frame_;
  bool consumed_ = false;
};

core::TrajResult<std::unique_ptr<CptReader>> io_cpt_open(std::string_view path);
// Reads the file again; refused, with the reader unchanged, when that fails
// or when the file now holds another atom count.
core::TrajResult<void> io_cpt_rewind(CptReader& reader);
core::TrajResult<std::size_t> io_cpt_read_chunk(CptReader& reader, std::size_t max_frames,
                                                core::FrameChunkBuilder& builder);

// Writes exactly one frame as a version-20 checkpoint.
class CptWriter {
 public:
  CptWriter(CptWriter&&) noexcept = default;
  CptWriter& operator=(CptWriter&&) noexcept = default;

  std::uint64_t n_atoms() const noexcept { return n_atoms_; }
  bool written() const noexcept { return written_; }

 private:
  CptWriter(CStreamHandle file, std::uint64_t n_atoms, std::string path)
      : file_(std::move(file)), n_atoms_(n_atoms), path_(std::move(path)) {}
  friend core::TrajResult<CptWriter> io_cpt_create_writer(std::string_view path,
                                                          std::uint64_t n_atoms);
  friend struct CptWriterAccess;

  CStreamHandle file_;
  std::uint64_t n_atoms_ = 0;
  std::string path_;
  bool written_ = false;
};

struct CptFrameInput {
  std::span<const core::Float3> coords;  // Ångström
  core::FrameBox box;
  std::uint64_t step = 0;
  std::optional<float> time_ps;                             // the step when absent
  std::optional<std::span<const core::Float3>> velocities;  // Å/ps
  std::optional<float> lambda;
};

core::TrajResult<CptWriter> io_cpt_create_writer(std::string_view path, std::uint64_t n_atoms);
core::TrajResult<void> io_cpt_write_frame(CptWriter& writer, const CptFrameInput& frame);
core::TrajResult<void> io_cpt_flush(CptWriter& writer);
// Flushes and closes the file; later writes fail. Releasing the writer
// closes it too, without a word.
core::TrajResult<void> io_cpt_close_writer(CptWriter& writer);

}  // namespace sylo::io
