#pragma once
// Frame chunks: blocks of consecutive frames that travel from a reader to
// its consumer, and the builder that readers fill. Storage moves between
// builder and chunk without copying, so a stream runs on a fixed set of
// buffers once the chunk size has settled.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/records.hpp"

namespace sylo::core {

// Box of one frame, lengths in Ångström.
struct FrameBox {
  struct None {
    friend constexpr bool operator==(None, None) = default;
  };
  struct Orthorhombic {
    float lx = 0.0f;
    float ly = 0.0f;
    float lz = 0.0f;
    friend constexpr bool operator==(const Orthorhombic&, const Orthorhombic&) = default;
  };
  // Box vectors a, b, c as the rows of the cell matrix.
  struct Triclinic {
    std::array<float, 9> m{};
    friend constexpr bool operator==(const Triclinic&, const Triclinic&) = default;
  };
  enum class Tag : std::uint8_t { None = 0, Orthorhombic = 1, Triclinic = 2 };

  std::variant<None, Orthorhombic, Triclinic> value{};

  constexpr FrameBox() = default;
  constexpr FrameBox(None v) : value(v) {}
  constexpr FrameBox(Orthorhombic v) : value(v) {}
  constexpr FrameBox(Triclinic v) : value(v) {}

  static constexpr FrameBox none() { return FrameBox{}; }
  static constexpr FrameBox orthorhombic(float lx, float ly, float lz) {
    return Orthorhombic{lx, ly, lz};
  }
  // Nine values: a (x, y, z), then b, then c.
  static constexpr FrameBox triclinic(const std::array<float, 9>& rows) { return Triclinic{rows}; }

  constexpr Tag tag() const noexcept { return static_cast<Tag>(value.index()); }
  constexpr bool is_none() const noexcept { return value.index() == 0; }
  constexpr const Orthorhombic* as_orthorhombic() const noexcept {
    return std::get_if<Orthorhombic>(&value);
  }
  constexpr const Triclinic* as_triclinic() const noexcept {
    return std::get_if<Triclinic>(&value);
  }

  // The nine stored floats: orthorhombic gives (lx, ly, lz, 0, ...), none all zeros.
  constexpr std::array<float, 9> values() const noexcept {
    std::array<float, 9> v{};
    if (auto* o = as_orthorhombic()) {
      v[0] = o->lx;
      v[1] = o->ly;
      v[2] = o->lz;
    } else if (auto* t = as_triclinic()) {
      v = t->m;
    }
    return v;
  }

  // None for a box of zeros only, the way GROMACS and the files of other
  // engines store a frame without a box; otherwise the box itself.
  constexpr FrameBox zero_as_none() const noexcept {
    for (float v : values())
      if (v != 0.0f) return *this;
    return none();
  }

  friend constexpr bool operator==(const FrameBox&, const FrameBox&) = default;
};

// Velocity and force rows of a frame that holds none, in a chunk where
// other frames hold them.
inline constexpr Float3 kMissingRow{std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::quiet_NaN()};
// True when every row is the missing-row marker.
inline bool rows_missing(std::span<const Float3> rows) noexcept {
  for (const Float3& r : rows)
    if (!(r.x != r.x && r.y != r.y && r.z != r.z)) return false;
  return !rows.empty();
}

// A block of consecutive frames. Record a of frame f is entry f * n_atoms + a.
struct FrameChunk {
  std::vector<Float4> coords;
  std::vector<FrameBox> boxes;                    // one per frame, or empty
  std::optional<std::vector<float>> time_ps;      // one per frame
  std::optional<std::vector<Float3>> velocities;  // frame-major, like coords
  std::optional<std::vector<Float3>> forces;      // frame-major, like coords
  std::optional<std::vector<float>> lambdas;      // one per frame
  std::size_t n_atoms = 0;
  std::size_t n_frames = 0;
  // The MD step of each frame, where at least one frame has one (the
  // others hold 0, as for times).
  std::optional<std::vector<std::int64_t>> steps = std::nullopt;
  // Where time_ps holds frames without a time (their entries 0) beside
  // frames with one: 1 for each frame that has one. Empty otherwise.
  std::vector<std::uint8_t> time_known = {};

  // Whether frame f carries a time of its own.
  bool frame_timed(std::size_t f) const noexcept {
    return time_ps && f < time_ps->size() && (time_known.empty() || time_known[f] != 0);
  }
  // Frame f's time, where it has one.
  std::optional<float> frame_time(std::size_t f) const noexcept {
    if (!frame_timed(f)) return std::nullopt;
    return (*time_ps)[f];
  }
  // True when the coordinates went to the builder's triples target, not to
  // coords (which is then empty).
  bool coords_in_triples = false;

  // Records of frame f (f < n_frames).
  std::span<const Float4> frame_coords(std::size_t f) const noexcept {
    return std::span<const Float4>(coords).subspan(f * n_atoms, n_atoms);
  }
  // Box of frame f, or none when boxes were not collected.
  FrameBox frame_box(std::size_t f) const noexcept {
    return f < boxes.size() ? boxes[f] : FrameBox{};
  }
};

// The run position a thread's next run starts counting from, for the frames
// that carry no time (which take their positions in the run): 0, except in
// a block of a run split among processes, whose frames count on from the
// blocks before it.
std::size_t& untimed_frame_origin() noexcept;

// Filled by a reader frame by frame; finished into a FrameChunk.
// Fields are public plain data; the include flags are set by the owner only.
struct FrameChunkBuilder {
  std::vector<Float4> coords;
  std::vector<FrameBox> boxes;
  std::vector<float> time_ps;
  std::vector<Float3> velocities;
  std::vector<Float3> forces;
  std::vector<float> lambdas;
  std::vector<std::int64_t> steps;
  std::vector<std::uint8_t> time_known;  // one per frame while include_time

  std::size_t n_atoms = 0;
  std::size_t n_frames = 0;  // frames begun since the last reset

  bool time_seen = false;
  bool velocities_seen = false;
  bool forces_seen = false;
  bool lambda_seen = false;

  bool include_box = true;
  bool include_time = true;
  bool include_velocities = false;
  bool include_forces = false;
  bool include_lambda = false;

  bool coords_adopted = false;  // set by adopt_coords, cleared by finish

  // New builder with room for max_frames frames (nothing reserved for 0).
  static FrameChunkBuilder with_capacity(std::size_t n_atoms, std::size_t max_frames);

  // Empties every column (keeping storage) and ensures room for max_frames frames.
  void reset(std::size_t n_atoms, std::size_t max_frames);

  // Appends a frame and returns its n_atoms zeroed coordinate records;
  // the reader writes x, y, z and w = 1 into each.
  std::span<Float4> begin_frame(const FrameBox& box, std::optional<float> time);

  // As begin_frame, as 4 * n_atoms contiguous floats (x, y, z, w per atom).
  float* begin_frame_lanes(const FrameBox& box, std::optional<float> time) {
    return reinterpret_cast<float*>(begin_frame(box, time).data());
  }

  // As begin_frame for a reader that writes all four lanes of every record
  // itself: records standing in adopted storage are handed out as they are.
  std::span<Float4> begin_frame_overwrite(const FrameBox& box, std::optional<float> time);

  // For the next read only: coordinates as packed x, y, z floats
  // (3 * atoms per frame, Ångström) into `out`, which has room for
  // `frames` frames of `atoms` atoms and stays the owner's. Readers that
  // can write triples take the target (triples_for); the others fill
  // coords as always. finish() clears the target.
  void target_triples(float* out, std::size_t atoms, std::size_t frames) {
    triples_ = out;
    triples_atoms_ = atoms;
    triples_frames_ = frames;
    triples_used_ = false;
  }

  // The triples target, when one is set for the atom count of the last
  // reset with room for max_frames frames (frame k at 3 * n_atoms * k);
  // null otherwise.
  float* triples_for(std::size_t max_frames) const noexcept {
    return triples_ && triples_atoms_ == n_atoms && max_frames <= triples_frames_ &&
                   (n_frames == 0 || triples_used_)
               ? triples_
               : nullptr;
  }

  // As begin_frame_overwrite for a reader that took the triples target:
  // the frame's 3 * n_atoms floats there, which the reader writes (before
  // or after this call). A record frame begun after triples frames moves
  // those into coords, and the chunk is one of records.
  float* begin_frame_triples(const FrameBox& box, std::optional<float> time);

  // Takes `storage` as the coordinate column, records and all. Until the
  // next finish(), reset keeps them; begin_frame zeroes the ones it hands
  // out, begin_frame_overwrite does not, and finish() trims the column to
  // the frames begun. Spares a reader of large frames a pass of zeroes.
  void adopt_coords(std::vector<Float4>&& storage);

  // The MD step of the frame begun last, where the format stores one.
  void set_step(std::int64_t step) {
    if (n_frames == 0) return;
    steps.resize(n_frames, 0);
    steps[n_frames - 1] = step;
  }

  // Velocities, forces and lambda of the frame begun last.
  [[nodiscard]] TrajResult<void> set_extras(std::optional<std::span<const Float3>> velocities,
                                            std::optional<std::span<const Float3>> forces,
                                            std::optional<float> lambda);

  // Moves the columns into a chunk; on failure the builder is untouched.
  [[nodiscard]] TrajResult<FrameChunk> finish();

  // Takes the storage of a processed chunk back for the next read.
  void recycle(FrameChunk&& chunk);

 private:
  void note_frame(const FrameBox& box, std::optional<float> time);
  void triples_to_records();

  float* triples_ = nullptr;
  std::size_t triples_atoms_ = 0;
  std::size_t triples_frames_ = 0;
  bool triples_used_ = false;
};

FrameChunkBuilder frame_chunk_builder_with_capacity(std::size_t n_atoms, std::size_t max_frames);
void frame_chunk_builder_reset(FrameChunkBuilder& builder, std::size_t n_atoms,
                               std::size_t max_frames);
std::span<Float4> frame_chunk_builder_begin_frame(FrameChunkBuilder& builder, const FrameBox& box,
                                                  std::optional<float> time);
[[nodiscard]] TrajResult<void> frame_chunk_builder_set_extras(
    FrameChunkBuilder& builder, std::optional<std::span<const Float3>> velocities,
    std::optional<std::span<const Float3>> forces, std::optional<float> lambda);
[[nodiscard]] TrajResult<FrameChunk> frame_chunk_builder_finish(FrameChunkBuilder& builder);
void frame_chunk_builder_recycle(FrameChunkBuilder& builder, FrameChunk&& chunk);

// Coordinate storage a run hands back when it ends, kept by this thread for
// the next run to take (up to a bound), so that a run's chunks do not start
// in freshly mapped pages: with a fixed malloc trim or mmap threshold (dask
// workers set one) every large block is mapped, faulted in and unmapped
// again on each run. What is taken is empty, with whatever capacity was kept.
std::vector<Float4> frame_storage_take();
void frame_storage_keep(std::vector<Float4>&& storage);
// Frees what every thread keeps (a thread in a run holds its storage, not
// kept, so it is untouched) and returns the bytes given back.
std::size_t frame_storage_release_all();

// Releases a chunk's storage (for owners that do not recycle it).
inline void frame_chunk_drop(FrameChunk&& chunk) { FrameChunk released = std::move(chunk); }

}  // namespace sylo::core
