#include "sylo/io/tng.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"
#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "tng_library.hpp"
#include "tng_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sylo::io {

namespace {

using tng::Handle;

const char* status_word(int status) {
  switch (status) {
    case tng::kFailure:
      return "failure";
    case tng::kCritical:
      return "critical";
    default:
      return "unknown";
  }
}

[[nodiscard]] TrajResult<const tng::Api*> need_api() {
  std::string why;
  const tng::Api* a = tng::api(&why);
  if (!a) return core::traj_fail(TrajError::unsupported(why));
  return a;
}

// Frees a library buffer when it goes out of scope.
struct LibBuffer {
  void* p = nullptr;
  ~LibBuffer() { std::free(p); }
};

[[nodiscard]] TrajResult<Handle> io_tng_open_path(const tng::Api* a, const std::string& path,
                                                  char mode) {
  if (!core::utf8_valid(path))
    return core::traj_fail(TrajError::invalid("TNG path is not valid UTF-8"));
  if (path.find('\0') != std::string::npos)
    return core::traj_fail(TrajError::invalid("TNG path contains interior NUL"));
  // The library opens by path: it would wait on a FIFO, read a device, or
  // write through a link. A file it cannot open it reports as opened and
  // fails later, so readability is tested here first; writing, a link found
  // at the path is replaced by a regular file.
  auto checked = mode == 'r' ? core::open_stream_for_reading(path, core::FifoUse::Refuse)
                             : core::create_stream_for_writing(path, core::FifoUse::Refuse);
  // A failed open of an output is an Io error, of an input a Parse error.
  const auto failure = [mode](std::string text) {
    return core::traj_fail(mode == 'w' ? TrajError::io(std::move(text))
                                       : TrajError::parse(std::move(text)));
  };
  if (!checked && checked.error().kind != core::FileReadError::Kind::System)
    return failure(checked.error().reason());
  // The system's reason for a failed open, when there is one.
  const std::string reason = checked ? "" : " (" + checked.error().reason() + ")";
  if (!checked && mode == 'r')
    return core::traj_fail(TrajError::parse(fmt::format(
        "TNG {}: open TNG trajectory: {}{}", status_word(tng::kFailure), path, reason)));
  Handle h = nullptr;
  const int st = a->trajectory_open(path.c_str(), mode, &h);
  if (st != tng::kSuccess) {
    if (h) a->trajectory_close(&h);
    return failure(fmt::format("TNG {}: open TNG trajectory: {}{}", status_word(st), path, reason));
  }
  return h;
}

// Converts n library values of the reported type, times scale in single precision.
[[nodiscard]] TrajResult<std::vector<float>> io_tng_values_to_f32(const void* buf, std::size_t n,
                                                                  char type, float scale) {
  std::vector<float> out(n);
  switch (type) {
    case tng::kIntData: {
      const auto* v = static_cast<const std::int64_t*>(buf);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]) * scale;
      break;
    }
    case tng::kFloatData: {
      const auto* v = static_cast<const float*>(buf);
      for (std::size_t i = 0; i < n; ++i) out[i] = v[i] * scale;
      break;
    }
    case tng::kDoubleData: {
      const auto* v = static_cast<const double*>(buf);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]) * scale;
      break;
    }
    default:
      return core::traj_fail(
          TrajError::parse(fmt::format("unsupported TNG data type: {}", int(type))));
  }
  return out;
}

// A stored all-zero box is a frame without a box.
FrameBox box_from_nine(const std::vector<float>& m) {
  if (std::all_of(m.begin(), m.end(), [](float x) { return x == 0.0f; })) return FrameBox::none();
  const float eps = 9.99999974738e-6f;
  auto small = [eps](float x) { return std::abs(x) < eps; };
  if (small(m[1]) && small(m[2]) && small(m[3]) && small(m[5]) && small(m[6]) && small(m[7]))
    return FrameBox::orthorhombic(m[0], m[4], m[8]);
  return FrameBox::triclinic({m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]});
}

// Whether a block of this stride holds data at the frame. Stored frames lie
// `stride` frames apart within a frame set, and a frame set shorter than the
// stride holds one stored frame.
bool stored_at(std::int64_t frame, std::int64_t stride, std::int64_t frames_per_set) {
  std::int64_t step = stride;
  if (frames_per_set >= 1) step = std::min(step, frames_per_set);
  return step <= 1 || frame % step == 0;
}

// One frame of a per-particle block; none when the frame has no such data.
[[nodiscard]] TrajResult<std::optional<std::vector<float>>> io_tng_read_particle_frame(
    const tng::Api* a, Handle h, std::int64_t block, std::int64_t frame, std::size_t n_atoms,
    float scale, const char* label, std::int64_t frames_per_set) {
  LibBuffer buf;
  std::int64_t particles = 0, stride = 0, per_frame = 0;
  char type = 0;
  const int st = a->particle_data_vector_interval_get(h, block, frame, frame, tng::kUseHash, &buf.p,
                                                      &particles, &stride, &per_frame, &type);
  if (st == tng::kFailure) return std::optional<std::vector<float>>{};
  if (st != tng::kSuccess)
    return core::traj_fail(
        TrajError::parse(fmt::format("TNG {}: read TNG {} frame", status_word(st), label)));
  if (n_atoms > std::numeric_limits<std::size_t>::max() / 3)
    return core::traj_fail(TrajError::parse(fmt::format("TNG {} payload is too large", label)));
  const std::size_t want = n_atoms * 3;
  std::int64_t got = 0;
  if (particles < 0 || per_frame < 0 || stride < 1 ||
      __builtin_mul_overflow(particles, per_frame, &got) ||
      static_cast<std::uint64_t>(got) != want || !buf.p)
    return core::traj_fail(
        TrajError::parse(fmt::format("unexpected TNG {} payload metadata", label)));
  // A block written less often than the frame is read has nothing here;
  // the library would answer with the stored frame before it.
  if (!stored_at(frame, stride, frames_per_set)) return std::optional<std::vector<float>>{};
  auto v = io_tng_values_to_f32(buf.p, want, type, scale);
  if (!v) return core::traj_fail(v.error());
  return std::optional<std::vector<float>>{std::move(*v)};
}

// The box stored once for the whole trajectory, read through its own handle.
[[nodiscard]] TrajResult<std::optional<FrameBox>> io_tng_read_static_box(const tng::Api* a,
                                                                         const std::string& path,
                                                                         float scale) {
  auto h2 = io_tng_open_path(a, path, 'r');
  if (!h2) return core::traj_fail(h2.error());
  Handle h = *h2;
  std::optional<FrameBox> box;
  LibBuffer buf;
  std::int64_t frames = 0, stride = 0, per_frame = 0;
  char type = 0;
  const int st = a->data_vector_get(h, tng::kBoxShape, &buf.p, &frames, &stride, &per_frame, &type);
  TrajResult<std::optional<FrameBox>> result = box;
  if (st == tng::kSuccess && frames == 1 && per_frame == 9 && buf.p) {
    auto v = io_tng_values_to_f32(buf.p, 9, type, scale);
    if (!v) {
      result = core::traj_fail(v.error());
    } else {
      const FrameBox b = box_from_nine(*v);
      if (!b.is_none()) result = std::optional<FrameBox>(b);
    }
  } else if (st != tng::kSuccess && st != tng::kFailure) {
    result = core::traj_fail(
        TrajError::parse(fmt::format("TNG {}: read static TNG box", status_word(st))));
  }
  a->trajectory_close(&h);
  return result;
}

}  // namespace

bool io_tng_available(std::string* why) { return tng::api(why) != nullptr; }

TrajResult<void> io_tng_status_error(int status, const std::string& context) {
  if (status == tng::kSuccess) return {};
  return core::traj_fail(TrajError::parse(fmt::format("TNG {}: {}", status_word(status), context)));
}

// ---------------------------------------------------------------- reader

TngReader::~TngReader() { close_handle(); }

void TngReader::close_handle() noexcept {
  const tng::Api* a = tng::api(nullptr);
  for (auto* h :
       {&handle_, &block_handles_[0], &block_handles_[1], &block_handles_[2], &block_handles_[3]}) {
    if (*h && a) a->trajectory_close(h);
    *h = nullptr;
  }
}

TrajResult<tng_trajectory*> TngReader::block_handle(int which) {
  if (block_handles_[which]) return block_handles_[which];
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  auto h = io_tng_open_path(*a, path_, 'r');
  if (!h) return core::traj_fail(h.error());
  block_handles_[which] = *h;
  return *h;
}

// Opens path into a fresh state held by `into` (whose handle must be empty).
TrajResult<void> TngReader::open_state(const std::string& path, TngReader& into) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api* api = *a;
  // The library is handed only files whose blocks are intact; a file
  // already checked and unchanged since is not read twice.
  if (core::utf8_valid(path) && path.find('\0') == std::string::npos) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const std::array<std::int64_t, 5> key{
          static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      if (into.scanned_ != key) {
        if (auto ok = tng::scan_file(path); !ok) return ok;
        into.scanned_ = key;
      }
    }
  }
  auto h = io_tng_open_path(api, path, 'r');
  if (!h) return core::traj_fail(h.error());
  Handle handle = *h;
  auto fail = [&](TrajError e) -> TrajResult<void> {
    api->trajectory_close(&handle);
    return core::traj_fail(std::move(e));
  };

  std::int64_t particles = 0;
  if (int st = api->num_particles_get(handle, &particles); st != tng::kSuccess)
    return fail(
        TrajError::parse(fmt::format("TNG {}: read TNG number of particles", status_word(st))));
  std::int64_t frames = 0;
  const int frames_st = api->num_frames_get(handle, &frames);
  std::int64_t exponent = 0;
  float scale = 10.0f;
  if (api->distance_unit_exponential_get(handle, &exponent) == tng::kSuccess)
    scale = std::pow(10.0f, static_cast<float>(exponent + 10));

  auto box = io_tng_read_static_box(api, path, scale);
  if (!box) return fail(box.error());
  if (particles < 0) return fail(TrajError::parse("TNG atom count is too large"));

  // Stored frames lie `stride` library frames apart (GROMACS numbers frames
  // by MD step), but never further apart than one frame set is long.
  std::int64_t stride = 1;
  std::int64_t per_set = 0;
  if (api->num_frames_per_frame_set_get(handle, &per_set) != tng::kSuccess) per_set = 0;
  if (frames_st == tng::kSuccess && frames > 0) {
    LibBuffer buf;
    std::int64_t p = 0, s = 0, per_frame = 0;
    char type = 0;
    const int st = api->particle_data_vector_interval_get(
        handle, tng::kPositions, 0, 0, tng::kUseHash, &buf.p, &p, &s, &per_frame, &type);
    if (st == tng::kSuccess && s > 1) stride = per_set >= 1 ? std::min(s, per_set) : s;
  }

  into.handle_ = handle;
  into.n_atoms_ = static_cast<std::size_t>(particles);
  into.length_scale_ = scale;
  into.static_box_ = *box;
  into.stride_ = stride;
  into.frames_per_set_ = per_set;
  into.frame_count_.reset();
  if (frames_st == tng::kSuccess && frames >= 0)
    into.frame_count_ = static_cast<std::size_t>((frames + stride - 1) / stride);
  into.time_block_ = -1;
  into.cursor_ = 0;
  return {};
}

TrajResult<std::unique_ptr<TngReader>> io_tng_open(const std::string& path) {
  std::unique_ptr<TngReader> r(new TngReader());
  r->path_ = path;
  if (auto ok = detail::placed(TngReader::open_state(path, *r), "tng", path); !ok)
    return core::traj_fail(ok.error());
  return r;
}

TrajResult<void> TngReader::rewind() { return io_tng_rewind(*this); }

TrajResult<void> io_tng_rewind(TngReader& r) {
  TngReader fresh;
  fresh.path_ = r.path_;
  fresh.scanned_ = r.scanned_;
  if (auto ok = detail::placed(TngReader::open_state(r.path_, fresh), "tng", r.path_); !ok)
    return ok;
  r.close_handle();  // block handles reopen on demand
  r.handle_ = std::exchange(fresh.handle_, nullptr);
  r.frame_count_ = fresh.frame_count_;
  r.static_box_ = fresh.static_box_;
  r.n_atoms_ = fresh.n_atoms_;
  r.length_scale_ = fresh.length_scale_;
  r.stride_ = fresh.stride_;
  r.frames_per_set_ = fresh.frames_per_set_;
  r.scanned_ = fresh.scanned_;
  r.time_block_ = -1;
  r.cursor_ = 0;
  return {};
}

TrajResult<std::optional<TngReader::Next>> TngReader::next_positions() {
  if (frame_count_ && cursor_ >= *frame_count_) return std::optional<Next>{};
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  std::int64_t frame = 0;
  if (cursor_ > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(cursor_), stride_, &frame))
    return core::traj_fail(TrajError::parse("TNG frame index is too large"));
  auto pos = io_tng_read_particle_frame(*a, handle_, tng::kPositions, frame, n_atoms_,
                                        length_scale_, "position", frames_per_set_);
  if (!pos) return core::traj_fail(pos.error());
  if (!*pos) return std::optional<Next>{};
  Next next;
  next.frame = frame;
  next.positions = std::move(**pos);
  (*a)->time_of_frame_get(handle_, frame, &next.time_s);
  ++cursor_;
  return std::optional<Next>{std::move(next)};
}

// The frame's entry of the frame-time block written by our writer. Read
// frame by frame: a whole-trajectory vector read does not see frame-set
// data on a fresh handle, and multi-frame interval reads of frame-level
// blocks are unreliable in the library.
TrajResult<std::optional<float>> TngReader::frame_time_block(std::int64_t frame) {
  if (time_block_ == 0) return std::optional<float>{};
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  auto h = block_handle(3);
  if (!h) return core::traj_fail(h.error());
  LibBuffer buf;
  std::int64_t stride = 0, per_frame = 0;
  char type = 0;
  const int st = (*a)->data_vector_interval_get(*h, tng::kFrameTime, frame, frame, tng::kUseHash,
                                                &buf.p, &stride, &per_frame, &type);
  if (st == tng::kFailure) {
    if (time_block_ < 0) time_block_ = 0;
    return std::optional<float>{};
  }
  if (st != tng::kSuccess)
    return core::traj_fail(
        TrajError::parse(fmt::format("TNG {}: read TNG frame-time vector", status_word(st))));
  time_block_ = 1;
  if (per_frame != 1 || stride != 1 || !buf.p) return std::optional<float>{};
  auto v = io_tng_values_to_f32(buf.p, 1, type, 1.0f);
  if (!v) return core::traj_fail(v.error());
  return std::optional<float>((*v)[0]);
}

// Errors name the file and the frame being read.
TrajResult<std::size_t> TngReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  auto n = read_frames(max_frames, builder);  // sets reading_ to the frame being read
  return detail::placed(std::move(n), "tng", path_, reading_);
}

TrajResult<std::size_t> TngReader::skip_frames(std::size_t n) {
  auto k = skip_stored(n);
  return detail::placed(std::move(k), "tng", path_, reading_);
}

TrajResult<std::size_t> TngReader::read_frames(std::size_t max_frames, FrameChunkBuilder& builder) {
  builder.reset(n_atoms_, max_frames);
  if (max_frames == 0) return std::size_t{0};
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api* api = *a;
  std::vector<Float3> vel, frc;
  for (std::size_t i = 0; i < max_frames; ++i) {
    reading_ = cursor_;
    auto next = next_positions();
    if (!next) return core::traj_fail(next.error());
    if (!*next) return i;
    const Next& n = **next;

    FrameBox box;
    if (builder.include_box) {
      if (static_box_) {
        box = *static_box_;
      } else {
        auto bh = block_handle(0);
        if (!bh) return core::traj_fail(bh.error());
        LibBuffer buf;
        std::int64_t stride = 0, per_frame = 0;
        char type = 0;
        const int st =
            api->data_vector_interval_get(*bh, tng::kBoxShape, n.frame, n.frame, tng::kUseHash,
                                          &buf.p, &stride, &per_frame, &type);
        if (st != tng::kFailure) {
          if (st != tng::kSuccess)
            return core::traj_fail(
                TrajError::parse(fmt::format("TNG {}: read TNG box frame", status_word(st))));
          if (stride < 1 || per_frame != 9 || !buf.p)
            return core::traj_fail(TrajError::parse("unexpected TNG box payload metadata"));
          if (stored_at(n.frame, stride, frames_per_set_)) {
            auto v = io_tng_values_to_f32(buf.p, 9, type, length_scale_);
            if (!v) return core::traj_fail(v.error());
            if (v->size() != 9)
              return core::traj_fail(TrajError::parse("unexpected TNG box payload length"));
            box = box_from_nine(*v);
          }
        }
      }
    }

    std::optional<float> time;
    if (builder.include_time) {
      auto block = frame_time_block(n.frame);
      if (!block) return core::traj_fail(block.error());
      time = *block ? **block : static_cast<float>(n.time_s) * 1e12f;
    }

    auto* out = builder.begin_frame_overwrite(box, time).data();
    if (n.positions.size() != n_atoms_ * 3)
      return core::traj_fail(TrajError::parse("unexpected TNG coordinate payload length"));
    for (std::size_t k = 0; k < n_atoms_; ++k)
      out[k] =
          core::Float4{n.positions[3 * k], n.positions[3 * k + 1], n.positions[3 * k + 2], 1.0f};

    auto extra = [&](bool wanted, int which, std::int64_t block, float scale, const char* label,
                     std::vector<Float3>& into) -> TrajResult<bool> {
      if (!wanted) return false;
      auto h = block_handle(which);
      if (!h) return core::traj_fail(h.error());
      auto v = io_tng_read_particle_frame(api, *h, block, n.frame, n_atoms_, scale, label,
                                          frames_per_set_);
      if (!v) return core::traj_fail(v.error());
      if (!*v) return false;
      // Frames written without this block hold zeros.
      if (std::all_of((*v)->begin(), (*v)->end(), [](float x) { return x == 0.0f; })) return false;
      if ((*v)->size() != n.positions.size())
        return core::traj_fail(TrajError::parse(
            fmt::format("unexpected TNG {} payload length: {}", label, (*v)->size())));
      into.resize(n_atoms_);
      const std::vector<float>& src = **v;
      for (std::size_t k = 0; k < n_atoms_; ++k)
        into[k] = Float3{src[3 * k], src[3 * k + 1], src[3 * k + 2]};
      return true;
    };
    auto has_vel =
        extra(builder.include_velocities, 1, tng::kVelocities, length_scale_, "velocity", vel);
    if (!has_vel) return core::traj_fail(has_vel.error());
    auto has_frc = extra(builder.include_forces, 2, tng::kForces, 1.0f, "force", frc);
    if (!has_frc) return core::traj_fail(has_frc.error());
    std::optional<std::span<const Float3>> v, f;
    if (*has_vel) v = std::span<const Float3>(vel);
    if (*has_frc) f = std::span<const Float3>(frc);
    if (auto ok = builder.set_extras(v, f, std::nullopt); !ok) return core::traj_fail(ok.error());
  }
  return max_frames;
}

TrajResult<std::size_t> TngReader::skip_stored(std::size_t n) {
  // Frames are read by their index, so passing over them decodes nothing;
  // only without the library's frame count are they read to find the end.
  if (frame_count_) {
    const std::size_t k = std::min(n, *frame_count_ - std::min(cursor_, *frame_count_));
    cursor_ += k;
    return k;
  }
  std::size_t done = 0;
  while (done < n) {
    reading_ = cursor_;
    auto next = next_positions();
    if (!next) return core::traj_fail(next.error());
    if (!*next) break;
    ++done;
  }
  return done;
}

// ---------------------------------------------------------------- writer

namespace {

// TNG's position compression tries, on the first frame set, an algorithm
// (XTC3) whose output buffer is too small for frames of a few dozen atoms:
// it writes past it (seen from 7 to 56 atoms, the more often the wider the
// coordinates spread) and the process aborts when the file is closed.
// Smaller frames store their positions as gzip-compressed doubles.
constexpr std::size_t kCompressedPositionAtoms = 100;

bool positions_compressed(std::size_t n_atoms) { return n_atoms >= kCompressedPositionAtoms; }

// The compressors quantise to 0.001 nm in 32-bit integers; a spread of more
// than 2^30 steps makes them loop for ever or crash (a NaN hangs them), so
// positions and velocities stay within this many Å (Å/ps) of zero.
constexpr float kTngValueLimit = 5e6f;

std::optional<TrajError> value_refusal(std::span<const Float3> v, std::string_view label,
                                       std::string_view unit) {
  const ValueForm form{"TNG", label, unit, 0, 0, kTngValueLimit};
  return io_rows_refusal(form, form, v);
}

}  // namespace

TngWriter::~TngWriter() { (void)io_tng_close_writer(*this); }

TrajResult<std::unique_ptr<TngWriter>> io_tng_create_writer(const std::string& path,
                                                            std::size_t n_atoms) {
  if (n_atoms == 0)
    return core::traj_fail(TrajError::invalid("TNG writer requires at least one atom"));
  if (auto refused = detail::atom_count_refusal("TNG writer atom count", n_atoms))
    return core::traj_fail(std::move(*refused));
  return detail::placed(TngWriter::create_file(path, n_atoms), "tng", path);
}

TrajResult<std::unique_ptr<TngWriter>> TngWriter::create_file(const std::string& path,
                                                              std::size_t n_atoms) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api* api = *a;
  auto h = io_tng_open_path(api, path, 'w');
  if (!h) return core::traj_fail(h.error());
  std::unique_ptr<TngWriter> w(new TngWriter());
  w->path_ = path;
  w->handle_ = *h;  // closed by the writer's destructor on any failure below
  w->n_atoms_ = n_atoms;
  if (n_atoms > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
    return core::traj_fail(TrajError::invalid("TNG atom count does not fit in i64"));
  Handle t = w->handle_;
  using Setting = int (*)(const tng::Api*, Handle, std::size_t);
  const std::pair<Setting, const char*> settings[] = {
      {[](const tng::Api* x, Handle h, std::size_t n) {
         return x->implicit_num_particles_set(h, static_cast<std::int64_t>(n));
       },
       "set implicit TNG particle count"},
      {[](const tng::Api* x, Handle h, std::size_t) {
         return x->distance_unit_exponential_set(h, -9);
       },
       "set TNG distance unit"},
      {[](const tng::Api* x, Handle h, std::size_t) {
         return x->compression_precision_set(h, 1000.0);
       },
       "set TNG compression precision"},
      {[](const tng::Api* x, Handle h, std::size_t) {
         return x->num_frames_per_frame_set_set(h, 1);
       },
       "set TNG frames per frame set"},
      {[](const tng::Api* x, Handle h, std::size_t n) {
         if (positions_compressed(n)) return x->pos_write_interval_double_set(h, 1);
         return x->generic_write_interval_double_set(h, 1, 3, tng::kPositions, tng::kPositionsName,
                                                     tng::kParticleData, tng::kGzipCompression);
       },
       "set TNG position interval"},
      {[](const tng::Api* x, Handle h, std::size_t) {
         return x->vel_write_interval_double_set(h, 1);
       },
       "set TNG velocity interval"},
      {[](const tng::Api* x, Handle h, std::size_t) {
         return x->force_write_interval_double_set(h, 1);
       },
       "set TNG force interval"},
      {[](const tng::Api* x, Handle h, std::size_t) {
         return x->box_shape_write_interval_double_set(h, 1);
       },
       "set TNG box interval"},
      {[](const tng::Api* x, Handle h, std::size_t) {
         return x->generic_write_interval_double_set(h, 1, 1, tng::kFrameTime, tng::kFrameTimeName,
                                                     tng::kFrameData, tng::kGzipCompression);
       },
       "set TNG frame-time interval"},
  };
  for (const auto& [call, context] : settings)
    if (auto ok = io_tng_status_error(call(api, t, n_atoms), context); !ok)
      return core::traj_fail(ok.error());
  return w;
}

namespace {

// A failed library call of an output is an Io error (the caller places it
// at the file).
TrajResult<void> tng_write_status(int status, const std::string& context) {
  auto ok = io_tng_status_error(status, context);
  if (ok) return ok;
  return core::traj_fail(TrajError::io(ok.error().message()));
}

}  // namespace

TrajResult<void> io_tng_write_frame(TngWriter& w, std::span<const Float3> coords,
                                    const FrameBox& box, std::uint64_t step,
                                    std::optional<float> time,
                                    std::optional<std::span<const Float3>> velocities,
                                    std::optional<std::span<const Float3>> forces) {
  if (!w.handle_) return core::traj_fail(TrajError::invalid("TNG writer is closed"));
  const std::size_t N = w.n_atoms_;
  auto count_error = [N](const char* what, std::size_t n) {
    return core::traj_fail(TrajError::mismatch(
        fmt::format("{} atom count {} does not match writer atom count {}", what, n, N)));
  };
  if (coords.size() != N) return count_error("frame", coords.size());
  if (velocities && velocities->size() != N) return count_error("velocity", velocities->size());
  if (forces && forces->size() != N) return count_error("force", forces->size());
  if (auto refused = io_step_refusal("TNG", step)) return core::traj_fail(std::move(*refused));
  if (auto refused = io_time_refusal(time)) return core::traj_fail(std::move(*refused));
  if (auto refused = value_refusal(coords, "{} coordinate", "Å"))
    return core::traj_fail(std::move(*refused));
  if (velocities)
    if (auto refused = value_refusal(*velocities, "{} velocity", "Å/ps"))
      return core::traj_fail(std::move(*refused));
  if (auto refused = io_values_refusal(coords, box, std::nullopt, forces))
    return core::traj_fail(std::move(*refused));
  return detail::placed(w.write_frame(coords, box, step, time, velocities, forces), "tng", w.path_);
}

TrajResult<void> TngWriter::write_frame(std::span<const Float3> coords, const FrameBox& box,
                                        std::uint64_t step, std::optional<float> time,
                                        std::optional<std::span<const Float3>> velocities,
                                        std::optional<std::span<const Float3>> forces) {
  TngWriter& w = *this;
  const std::size_t N = w.n_atoms_;
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api* api = *a;

  const std::int64_t f = w.last_frame_ ? *w.last_frame_ + 1 : 0;
  const float t_ps = time ? *time : static_cast<float>(step);
  const double t_s = static_cast<double>(t_ps) * 1e-12;
  double per_frame = 1e-12;
  if (w.last_time_s_ && t_s - *w.last_time_s_ > 0.0) per_frame = t_s - *w.last_time_s_;
  if (auto ok = tng_write_status(api->time_per_frame_set(w.handle_, per_frame),
                                    "set TNG time per frame");
      !ok)
    return ok;

  const double to_nm = static_cast<double>(0.1f);
  auto widen = [&w](std::span<const Float3> v, double scale) {
    w.scratch_.resize(v.size() * 3);
    for (std::size_t i = 0; i < v.size(); ++i) {
      w.scratch_[3 * i] = static_cast<double>(v[i].x) * scale;
      w.scratch_[3 * i + 1] = static_cast<double>(v[i].y) * scale;
      w.scratch_[3 * i + 2] = static_cast<double>(v[i].z) * scale;
    }
    return w.scratch_.data();
  };
  const double* nm = widen(coords, to_nm);
  const int pos_st = positions_compressed(N)
                         ? api->pos_with_time_double_write(w.handle_, f, t_s, nm)
                         : api->generic_with_time_double_write(
                               w.handle_, f, t_s, nm, 3, tng::kPositions, tng::kPositionsName,
                               tng::kParticleData, tng::kGzipCompression);
  if (auto ok = tng_write_status(pos_st, "write TNG positions");
      !ok)
    return ok;
  const double t_value = static_cast<double>(t_ps);
  if (auto ok =
          tng_write_status(api->generic_with_time_double_write(
                                  w.handle_, f, t_s, &t_value, 1, tng::kFrameTime,
                                  tng::kFrameTimeName, tng::kFrameData, tng::kGzipCompression),
                              "write TNG frame time block");
      !ok)
    return ok;
  // Box, velocities and forces are written in every frame, zeros standing
  // for "none": the library fills a declared block that a frame set lacks
  // with whatever its buffer held, and a missing block in a later frame
  // set makes it answer with an earlier frame's data.
  {
    double m[9] = {};
    if (auto* o = box.as_orthorhombic()) {
      m[0] = o->lx, m[4] = o->ly, m[8] = o->lz;
    } else {
      const auto v = box.values();
      for (int i = 0; i < 9; ++i) m[i] = v[static_cast<std::size_t>(i)];
    }
    for (double& x : m) x = static_cast<double>(static_cast<float>(x)) * to_nm;
    if (auto ok = tng_write_status(api->box_shape_with_time_double_write(w.handle_, f, t_s, m),
                                      "write TNG box");
        !ok)
      return ok;
  }
  if (!velocities || !forces) w.zeros_.assign(N, Float3{});
  {
    const auto src = velocities ? *velocities : std::span<const Float3>(w.zeros_);
    if (auto ok = tng_write_status(
            api->vel_with_time_double_write(w.handle_, f, t_s, widen(src, to_nm)),
            "write TNG velocities");
        !ok)
      return ok;
  }
  {
    const auto src = forces ? *forces : std::span<const Float3>(w.zeros_);
    if (auto ok = tng_write_status(
            api->force_with_time_double_write(w.handle_, f, t_s, widen(src, 1.0)),
            "write TNG forces");
        !ok)
      return ok;
  }
  w.last_frame_ = f;
  w.last_time_s_ = t_s;
  return {};
}

namespace {

// Whether every block the writer puts in a frame can be read back at the
// frame, each through a handle of its own (the library answers a second
// block from the frame set it holds, without reading the file).
bool tng_frame_readable(const tng::Api* api, const std::string& path, std::int64_t frame) {
  for (const std::int64_t block :
       {tng::kPositions, tng::kVelocities, tng::kForces, tng::kBoxShape, tng::kFrameTime}) {
    auto opened = io_tng_open_path(api, path, 'r');
    if (!opened) return false;
    Handle h = *opened;
    LibBuffer buf;
    std::int64_t particles = 0, stride = 0, per_frame = 0;
    char type = 0;
    const bool per_particle =
        block == tng::kPositions || block == tng::kVelocities || block == tng::kForces;
    const int st =
        per_particle
            ? api->particle_data_vector_interval_get(h, block, frame, frame, tng::kUseHash, &buf.p,
                                                     &particles, &stride, &per_frame, &type)
            : api->data_vector_interval_get(h, block, frame, frame, tng::kUseHash, &buf.p, &stride,
                                            &per_frame, &type);
    api->trajectory_close(&h);
    if (st != tng::kSuccess) return false;
  }
  return true;
}

// The library writes the last frame set while closing and reports no
// failure of those writes (a full disk leaves a cut file behind "closed"),
// so the file is read back: its header, frame count and last frame.
TrajResult<void> tng_check_closed(const tng::Api* api, const std::string& path, std::size_t n_atoms,
                                  std::int64_t last_frame) {
  const auto incomplete = [](std::string what) {
    return core::traj_fail(
        TrajError::io("TNG trajectory is incomplete after closing: " + std::move(what)));
  };
  // A cut file is found by its blocks alone; the library is not handed one
  // (its failed open of a cut header leaves state it then frees twice).
  if (auto whole = tng::scan_file(path, false); !whole) return incomplete(whole.error().message());
  auto opened = io_tng_open_path(api, path, 'r');
  if (!opened) return incomplete("it cannot be read back");
  Handle h = *opened;
  std::int64_t particles = -1, frames = -1;
  const bool counted = api->num_particles_get(h, &particles) == tng::kSuccess &&
                       api->num_frames_get(h, &frames) == tng::kSuccess;
  api->trajectory_close(&h);
  if (!counted || particles != static_cast<std::int64_t>(n_atoms) || frames != last_frame + 1)
    return incomplete(
        fmt::format("it holds {} frames of {} atoms, {} frames of {} atoms were written",
                    std::max<std::int64_t>(frames, 0), std::max<std::int64_t>(particles, 0),
                    last_frame + 1, n_atoms));
  if (!tng_frame_readable(api, path, last_frame))
    return incomplete("its last frame cannot be read back");
  return {};
}

}  // namespace

TrajResult<void> io_tng_close_writer(TngWriter& w) {
  if (!w.handle_) return {};
  const tng::Api* a = tng::api(nullptr);
  int st = tng::kSuccess;
  if (a) st = a->trajectory_close(&w.handle_);
  w.handle_ = nullptr;
  auto closed = tng_write_status(st, "close TNG trajectory");
  // A file without frames holds no frame set for the library to read back.
  if (closed && a && w.last_frame_)
    closed = tng_check_closed(a, w.path_, w.n_atoms_, *w.last_frame_);
  return detail::placed(std::move(closed), "tng", w.path_);
}

}  // namespace sylo::io
