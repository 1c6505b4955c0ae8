#pragma once
// TNG trajectories through the TNG library, loaded at the first TNG call.
// Without the library every TNG operation fails with a clear error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/core/source.hpp"

struct tng_trajectory;

namespace sylo::io::tng {
struct Scan;
struct ScannedSet;
struct BlockValues;
class Decoder;
enum BlockKind : std::size_t;
}  // namespace sylo::io::tng

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::TrajError;
using core::TrajResult;

// Whether the TNG library could be loaded; the reason when not.
bool io_tng_available(std::string* why = nullptr);

class TngReader final : public core::FrameSource {
 public:
  ~TngReader() override;

  std::size_t n_atoms() const override { return n_atoms_; }
  // Frames holding positions, the whole ones of a file cut short; none
  // while the file is not the one last scanned.
  std::optional<std::size_t> n_frames_hint() const override;
  [[nodiscard]] TrajResult<std::size_t> read_chunk(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) override;
  TrajResult<std::size_t> skip_frames(std::size_t n) override;
  // Whole frames' positions straight into `out`, as read_chunk reads them.
  [[nodiscard]] TrajResult<std::optional<std::size_t>> read_into_buffer(
      std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) override;
  [[nodiscard]] TrajResult<void> rewind() override;
  std::vector<std::string> take_notices() override { return std::exchange(notices_, {}); }

  // The library's frame number of frame k: its MD step in GROMACS files.
  std::optional<std::int64_t> frame_number(std::size_t k) const;
  float length_scale() const noexcept { return length_scale_; }

 private:
  TngReader() = default;
  friend TrajResult<std::unique_ptr<TngReader>> io_tng_open(const std::string& path);
  friend TrajResult<void> io_tng_rewind(TngReader& reader);

  // Scans the file the reader holds; a file whose atom count changed since
  // the reader opened it is refused.
  [[nodiscard]] TrajResult<void> load(bool opening);
  // The scan describes the file as it now is.
  [[nodiscard]] TrajResult<void> current();

  // A frame: its frame set (index) and the file's frame number.
  struct Located {
    std::size_t set = 0;
    std::int64_t frame = 0;
  };
  TrajResult<std::size_t> read_frames(std::size_t max_frames, FrameChunkBuilder& builder);
  tng::Decoder& decoder();
  // Read in order: the TNG-compressed `kind` streams of the frame sets
  // from `set` on sent to the decoder, which decodes them ahead.
  void read_ahead(std::size_t set, tng::BlockKind kind);
  static constexpr std::size_t kAheadSets = 32;
  TrajResult<std::size_t> skip_stored(std::size_t n);
  // Tells, once, why the frames end before the file does (cut, damaged).
  void tell_end() const;
  // Tells the damaged blocks of `kinds` (bits) in frame set `set` a frame
  // needs not: what its frames take instead.
  [[nodiscard]] TrajResult<void> tell_damage(std::size_t set, unsigned kinds);
  // The box of the frame set before `set` (its last), for frames whose own
  // box block is damaged; none where it holds none.
  [[nodiscard]] TrajResult<std::optional<std::vector<float>>> box_before(std::size_t set);
  // The values a kind's blocks hold in a frame set, decoded once per frame set.
  [[nodiscard]] TrajResult<const tng::BlockValues*> block_values(std::size_t set,
                                                                 tng::BlockKind kind);
  // A frame's `count` values of a kind, times scale; none where the frame
  // has no such data.
  [[nodiscard]] TrajResult<std::optional<std::vector<float>>> frame_values(
      const Located& at, tng::BlockKind kind, std::size_t count, float scale, const char* label);
  // The same into `into`, true where the frame has the data.
  [[nodiscard]] TrajResult<bool> frame_values_into(const Located& at, tng::BlockKind kind,
                                                   std::size_t count, float scale,
                                                   const char* label, std::vector<float>& into);

  static constexpr std::size_t kNoSet = static_cast<std::size_t>(-1);
  struct Cached;

  std::string path_;
  int fd_ = -1;         // the file scanned and read
  FileKey key_;         // device, inode, size, modification and change times when scanned
  std::unique_ptr<tng::Scan> scan_;
  std::vector<std::string> notices_;  // taken by the first take_notices()
  std::unique_ptr<Cached[]> cache_;  // one frame set's values per kind
  std::vector<float> frame_buf_[2];  // a frame's positions, and its velocities or forces
  std::unique_ptr<tng::Decoder> decoder_;  // TNG-compressed data decoded by the pool's children
  std::size_t n_atoms_ = 0;
  std::size_t cursor_ = 0;   // index of the next frame
  std::size_t reading_ = 0;  // index of the frame being read, for messages
  bool read_any_ = false;    // a frame was read
  std::optional<std::size_t> first_failed_;  // the first frame whose read failed
  mutable std::optional<std::size_t> damage_told_;  // the cut or damage the frames end at, told
  std::optional<std::pair<std::size_t, std::optional<std::vector<float>>>> fallback_box_;
  float length_scale_ = 10.0f;
};

[[nodiscard]] TrajResult<std::unique_ptr<TngReader>> io_tng_open(const std::string& path);

// Where the program that decodes TNG-compressed data is: told once by the
// program that ships it (the Python module, when it is imported).
void io_tng_set_decoder_program(std::string path);
// What the calling program does while a read waits on a decoding child,
// told once by it (the Python module: its interpreter lock): `leave` lets
// its other threads run until `back`; `interrupted`, asked about every
// 100 ms of a wait, is true once the program was interrupted (Ctrl-C), and
// the wait and the read end (the read's error is then the program's own).
struct TngWaitHooks {
  void (*leave)() = nullptr;
  void (*back)() = nullptr;
  bool (*interrupted)() = nullptr;
};
void io_tng_set_wait_hooks(TngWaitHooks hooks);
// Re-opens the file; on failure the reader keeps its state and position.
[[nodiscard]] TrajResult<void> io_tng_rewind(TngReader& reader);

class TngWriter {
 public:
  TngWriter(const TngWriter&) = delete;
  TngWriter& operator=(const TngWriter&) = delete;
  ~TngWriter();

  std::size_t n_atoms() const noexcept { return n_atoms_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  TngWriter() = default;
  friend TrajResult<std::unique_ptr<TngWriter>> io_tng_create_writer(const std::string&,
                                                                     std::size_t);
  friend TrajResult<void> io_tng_write_frame(TngWriter&, std::span<const Float3>, const FrameBox&,
                                             std::uint64_t, std::optional<float>,
                                             std::optional<std::span<const Float3>>,
                                             std::optional<std::span<const Float3>>);
  friend TrajResult<void> io_tng_close_writer(TngWriter&);

  // A frame in the file's units, held until its frame set is written.
  // Empty velocities or forces: the frame has none.
  struct Frame {
    std::int64_t frame = 0;
    double time_s = 0.0;
    std::vector<float> positions, velocities, forces;
    float box[9] = {};
  };

  // The creation steps and the writing of one frame; the public functions
  // place their errors at the file.
  static TrajResult<std::unique_ptr<TngWriter>> create_file(const std::string& path,
                                                            std::size_t n_atoms);
  TrajResult<void> write_frame(std::span<const Float3> coords, const FrameBox& box,
                               std::uint64_t step, std::optional<float> time,
                               std::optional<std::span<const Float3>> velocities,
                               std::optional<std::span<const Float3>> forces);
  // Takes a frame into the open frame set, first writing the frame sets
  // it cannot join.
  TrajResult<void> add_frame(Frame next);
  // Writes the first `k` pending frames as one frame set of `length`
  // frames, its blocks every `stride` frames, and links the frame sets
  // before to it.
  TrajResult<void> write_set(std::size_t k, std::int64_t length, std::int64_t stride,
                             double per_frame);
  // Writes the first `count` pending frames, a run at one stride; at the
  // end of the file, the last frame set ends at the last frame.
  TrajResult<void> close_run(std::size_t count, bool at_end = false);
  // The time per step of a run with `next` in it.
  static double rate_with(std::span<const Frame> run, const Frame& next);
  // Whether `next` extends a run (at `stride`, once it has two frames) at
  // one stride, rate and pattern of velocities and forces.
  bool joins(std::span<const Frame> run, std::int64_t stride, bool first_set,
             const Frame& next) const;
  // The block of the file's a frame lacks, if any.
  const char* lacking(const Frame& f) const;
  // The frames from a run's first to its second with velocities (forces);
  // 0 while it has one.
  static std::size_t period(std::span<const Frame> run, bool forces);
  // Why `next`, joining `run` after a frame set at stride `before`, cannot
  // be laid out, if it cannot.
  std::optional<TrajError> tail_refusal(std::span<const Frame> run, std::int64_t before,
                                        bool first_set, const Frame& next) const;
  // Why closing the pending run before `next` would leave a block's
  // stride past `next`, if it would.
  std::optional<TrajError> closing_refusal(const Frame& next) const;
  // Why `next` would leave the first pending frame alone in a frame set
  // GROMACS misreads after the one before, if it would.
  std::optional<TrajError> alone_refusal(const Frame& next) const;
  // How many of the first `count` pending frames hold positions,
  // velocities and forces.
  std::array<std::size_t, 3> held_of(std::size_t count) const;
  // Whether a frame set of the first `count` pending frames, `length`
  // frames long, would be misread after the last one written: as long, it
  // holds other numbers of frames (GROMACS keeps a block's buffer between
  // frame sets of one length).
  bool misread_after_last(std::size_t count, std::int64_t length) const;
  // Why `next` cannot be laid out after the pending frames, if it cannot.
  std::optional<TrajError> layout_refusal(const Frame& next) const;

  // The frame number a frame at `step` is stored at.
  std::uint64_t stored_frame(std::uint64_t step) const noexcept;
  TrajResult<std::vector<unsigned char>> compressed(const float* values, std::size_t frames,
                                                    bool velocities);
  std::vector<unsigned char> general_info() const;
  std::vector<unsigned char> file_head() const;
  // Rewrites the contents (and digest) of the block at `at`.
  TrajResult<void> patch(std::uint64_t at, std::string_view name,
                         const std::vector<unsigned char>& contents);

  std::optional<std::int64_t> last_frame_;
  int fd_ = -1;
  std::string path_;
  std::size_t n_atoms_ = 0;
  std::size_t frames_ = 0;        // frames written
  std::optional<std::int64_t> gap_;  // the step between the last two frames
  // Whether positions (velocities) are stored TNG-compressed: chosen by
  // the first frame (the first with velocities).
  std::optional<bool> pos_compressed_, vel_compressed_;
  bool fd_closing_ = false;  // the file is being finished
  bool has_velocities_ = false, has_forces_ = false;  // the first frame's: the file's blocks
  std::vector<Frame> pending_;  // the open frame set's frames
  std::int64_t run_stride_ = 0;  // their step, once two are held
  // Frames one step apart are laid out in frame sets of many frames, not
  // one to a frame set: once a run of them lacks a block the file holds.
  bool one_step_runs_ = false;
  bool lone_set_ = false;  // the last frame set holds one frame
  // The last frame set's frames, and how many of them hold positions,
  // velocities and forces.
  std::int64_t last_length_ = 0;
  std::array<std::size_t, 3> last_held_ = {0, 0, 0};
  // From the first of those frames, velocities' and forces' stride, once known.
  std::optional<std::int64_t> step_anchor_;
  std::int64_t step_stride_[2] = {0, 0};
  double run_per_frame_ = 0.0;   // and time per step (s)
  std::int64_t created_ = 0;
  std::uint64_t end_ = 0;                  // where the next frame set goes
  std::vector<std::uint64_t> sets_;        // where each frame set starts
  std::vector<std::vector<unsigned char>> recent_;  // contents of the latest frame sets
  std::int64_t per_set_ = 1, stride_ = 1;
  // Velocities' and forces' stride in a frame set of a run that holds one
  // frame of them.
  std::int64_t vel_stride_ = 1, force_stride_ = 1;
  double time_per_frame_ = 1e-12;
  int pos_algo_[4] = {-1, -1, -1, -1}, vel_algo_[4] = {-1, -1, -1, -1};
  bool pos_algo_frames_ = false, vel_algo_frames_ = false;  // chosen on many frames
};

[[nodiscard]] TrajResult<std::unique_ptr<TngWriter>> io_tng_create_writer(const std::string& path,
                                                                          std::size_t n_atoms);
// Coordinates in Å, time in ps (the step when absent), velocities in Å/ps,
// forces in kJ/mol/nm.
[[nodiscard]] TrajResult<void> io_tng_write_frame(TngWriter& writer, std::span<const Float3> coords,
                                                  const FrameBox& box, std::uint64_t step,
                                                  std::optional<float> time,
                                                  std::optional<std::span<const Float3>> velocities,
                                                  std::optional<std::span<const Float3>> forces);
// Finishes and closes the file; the writer's flush. Always succeeds.
[[nodiscard]] TrajResult<void> io_tng_close_writer(TngWriter& writer);

// A non-zero library status as "TNG {failure|critical|unknown}: {context}".
[[nodiscard]] TrajResult<void> io_tng_status_error(int status, const std::string& context);

}  // namespace sylo::io
