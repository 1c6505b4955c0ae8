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

// The library opens by path: it would wait on a FIFO, read a device, or
// write through a link. A file it cannot open it reports as opened and
// fails later, so readability is tested here first; writing, a link found
// at the path is replaced by a regular file.
[[nodiscard]] TrajResult<core::StreamFile> io_tng_check_path(const std::string& path, char mode) {
  if (!core::utf8_valid(path))
    return core::traj_fail(TrajError::invalid("TNG path is not valid UTF-8"));
  if (path.find('\0') != std::string::npos)
    return core::traj_fail(TrajError::invalid("TNG path contains interior NUL"));
  auto checked = mode == 'r' ? core::open_stream_for_reading(path, core::FifoUse::Refuse)
                             : core::create_stream_for_writing(path, core::FifoUse::Refuse);
  if (checked) return std::move(*checked);
  // A failed open of an output is an Io error, of an input a Parse error.
  const auto failure = [mode](std::string text) {
    return core::traj_fail(mode == 'w' ? TrajError::io(std::move(text))
                                       : TrajError::parse(std::move(text)));
  };
  if (checked.error().kind != core::FileReadError::Kind::System)
    return failure(checked.error().reason());
  return failure(fmt::format("TNG {}: open TNG trajectory: {} ({})", status_word(tng::kFailure),
                             path, checked.error().reason()));
}

// Opens the library on `lib_path` (the checked file); messages name `path`.
[[nodiscard]] TrajResult<Handle> io_tng_library_open(const tng::Api* a, const std::string& path,
                                                     const std::string& lib_path, char mode) {
  Handle h = nullptr;
  const int st = a->trajectory_open(lib_path.c_str(), mode, &h);
  if (st != tng::kSuccess) {
    if (h) a->trajectory_close(&h);
    const std::string text = fmt::format("TNG {}: open TNG trajectory: {}", status_word(st), path);
    return core::traj_fail(mode == 'w' ? TrajError::io(text) : TrajError::parse(text));
  }
  return h;
}

[[nodiscard]] TrajResult<Handle> io_tng_open_path(const tng::Api* a, const std::string& path,
                                                  char mode) {
  auto checked = io_tng_check_path(path, mode);
  if (!checked) return core::traj_fail(checked.error());
  return io_tng_library_open(a, path, path, mode);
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

// One frame of a per-particle block; none when the frame has no such data.
[[nodiscard]] TrajResult<std::optional<std::vector<float>>> io_tng_read_particle_frame(
    const tng::Api* a, Handle h, std::int64_t block, std::int64_t frame, std::size_t n_atoms,
    float scale, const char* label) {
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
  auto v = io_tng_values_to_f32(buf.p, want, type, scale);
  if (!v) return core::traj_fail(v.error());
  return std::optional<std::vector<float>>{std::move(*v)};
}

// The box stored once for the whole trajectory, read through its own handle.
[[nodiscard]] TrajResult<std::optional<FrameBox>> io_tng_read_static_box(
    const tng::Api* a, const std::string& path, const std::string& lib_path, float scale) {
  auto h2 = io_tng_library_open(a, path, lib_path, 'r');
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

namespace {

// A path under which the library opens the very file the descriptor holds,
// though the path given may since name another.
std::optional<std::string> library_path(int fd, const std::string& path) {
  struct stat held {}, seen {};
  if (::fstat(fd, &held) != 0) return std::nullopt;
  const auto same = [&held, &seen] {
    return seen.st_dev == held.st_dev && seen.st_ino == held.st_ino;
  };
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::stat(proc.c_str(), &seen) == 0 && same()) return proc;
  if (::stat(path.c_str(), &seen) == 0 && same()) return path;
  return std::nullopt;
}

TrajError missing_data(const char* label, std::int64_t frame) {
  return TrajError::parse(
      fmt::format("TNG library finds no {} data at frame number {}, where the file holds it", label,
                  frame));
}

}  // namespace

TngReader::~TngReader() {
  close_handles();
  if (fd_ >= 0) ::close(fd_);
}

void TngReader::close_handles() noexcept {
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
  auto h = io_tng_library_open(*a, path_, lib_path_, 'r');
  if (!h) return core::traj_fail(h.error());
  block_handles_[which] = *h;
  return *h;
}

TrajResult<void> TngReader::load(bool opening) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api* api = *a;
  // The key is taken before the scan: a change while scanning shows next time.
  const auto key = io_file_identity(fd_);
  if (!key) return core::traj_fail(TrajError::io_errno(errno));
  auto scan = tng::scan_file(fd_);
  if (!scan) return core::traj_fail(scan.error());
  // The library may read the first frame set as it opens the file.
  if (!scan->sets.empty())
    if (auto ok = tng::verify_frame_set(fd_, *scan, 0); !ok) return ok;
  auto lib_path = library_path(fd_, path_);
  if (!lib_path)
    return core::traj_fail(
        TrajError::io("the opened TNG file cannot be handed to the TNG library"));
  auto h = io_tng_library_open(api, path_, *lib_path, 'r');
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
  if (particles < 0) return fail(TrajError::parse("TNG atom count is too large"));
  if (particles != scan->n_particles)
    return fail(TrajError::parse(fmt::format(
        "TNG library counts {} atoms where the file's molecules hold {}", particles,
        scan->n_particles)));
  if (!opening && static_cast<std::size_t>(particles) != n_atoms_)
    return fail(TrajError::mismatch(fmt::format(
        "TNG file now holds {} atoms, not the {} it held when opened", particles, n_atoms_)));
  std::int64_t exponent = 0;
  float scale = 10.0f;
  if (api->distance_unit_exponential_get(handle, &exponent) == tng::kSuccess)
    scale = std::pow(10.0f, static_cast<float>(exponent + 10));
  std::optional<FrameBox> box;
  if (scan->static_box) {
    auto b = io_tng_read_static_box(api, path_, *lib_path, scale);
    if (!b) return fail(b.error());
    box = *b;
  }
  close_handles();  // block handles reopen on demand
  handle_ = handle;
  lib_path_ = std::move(*lib_path);
  key_.take(key);
  scan_ = std::make_unique<tng::Scan>(std::move(*scan));
  n_atoms_ = static_cast<std::size_t>(particles);
  length_scale_ = scale;
  static_box_ = box;
  return {};
}

TrajResult<void> TngReader::current() {
  // A file rewritten in place (or grown) since the scan is read as it now
  // is; frames keep their numbers.
  const auto key = io_file_identity(fd_);
  if (key_.holds(key)) return {};
  return load(false);
}

std::optional<std::size_t> TngReader::n_frames_hint() const {
  // The count of the file as it now is: a rescan moves no frame. (The
  // reader is never itself const; the interface's hint is.)
  if (!scan_ || !const_cast<TngReader*>(this)->current()) return std::nullopt;
  return scan_->n_frames;
}

std::optional<std::int64_t> TngReader::frame_number(std::size_t k) const {
  if (!scan_ || k >= scan_->n_frames) return std::nullopt;
  return scan_->locate(k).second;
}

TrajResult<std::unique_ptr<TngReader>> io_tng_open(const std::string& path) {
  std::unique_ptr<TngReader> r(new TngReader());
  r->path_ = path;
  auto opened = [&]() -> TrajResult<void> {
    auto a = need_api();
    if (!a) return core::traj_fail(a.error());
    auto checked = io_tng_check_path(path, 'r');
    if (!checked) return core::traj_fail(checked.error());
    r->fd_ = checked->release();
    return r->load(true);
  }();
  if (auto ok = detail::placed(std::move(opened), "tng", path); !ok)
    return core::traj_fail(ok.error());
  return r;
}

TrajResult<void> TngReader::rewind() { return io_tng_rewind(*this); }

TrajResult<void> io_tng_rewind(TngReader& r) {
  if (auto ok = detail::placed(r.current(), "tng", r.path_); !ok) return ok;
  r.cursor_ = 0;
  return {};
}

TrajResult<std::optional<TngReader::Next>> TngReader::next_positions() {
  if (cursor_ >= scan_->n_frames) {
    if (scan_->cut) return core::traj_fail(TrajError::parse(*scan_->cut));
    return std::optional<Next>{};
  }
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  Next next;
  const auto [set, frame] = scan_->locate(cursor_);
  if (auto ok = tng::verify_frame_set(fd_, *scan_, set); !ok) return core::traj_fail(ok.error());
  next.set = &scan_->sets[set];
  next.frame = frame;
  auto pos = io_tng_read_particle_frame(*a, handle_, tng::kPositions, next.frame, n_atoms_,
                                        length_scale_, "position");
  if (!pos) return core::traj_fail(pos.error());
  if (!*pos) return core::traj_fail(missing_data("position", next.frame));
  next.positions = std::move(**pos);
  (*a)->time_of_frame_get(handle_, next.frame, &next.time_s);
  ++cursor_;
  return std::optional<Next>{std::move(next)};
}

// The frame's entry of the frame-time block written by our writer. Read
// frame by frame: a whole-trajectory vector read does not see frame-set
// data on a fresh handle, and multi-frame interval reads of frame-level
// blocks are unreliable in the library.
TrajResult<float> TngReader::frame_time_block(std::int64_t frame) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  auto h = block_handle(3);
  if (!h) return core::traj_fail(h.error());
  LibBuffer buf;
  std::int64_t stride = 0, per_frame = 0;
  char type = 0;
  const int st = (*a)->data_vector_interval_get(*h, tng::kFrameTime, frame, frame, tng::kUseHash,
                                                &buf.p, &stride, &per_frame, &type);
  if (st == tng::kFailure) return core::traj_fail(missing_data("frame-time", frame));
  if (st != tng::kSuccess)
    return core::traj_fail(
        TrajError::parse(fmt::format("TNG {}: read TNG frame-time vector", status_word(st))));
  if (per_frame != 1 || stride < 1 || !buf.p)
    return core::traj_fail(TrajError::parse("unexpected TNG frame-time payload metadata"));
  auto v = io_tng_values_to_f32(buf.p, 1, type, 1.0f);
  if (!v) return core::traj_fail(v.error());
  return (*v)[0];
}

// Errors name the file and the frame being read.
// A file changed since the scan is scanned again first; its errors are the
// file's, not a frame's.
TrajResult<std::size_t> TngReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  if (auto ok = current(); !ok)
    return detail::placed(TrajResult<std::size_t>(core::traj_fail(ok.error())), "tng", path_);
  reading_ = cursor_;
  auto n = read_frames(max_frames, builder);  // sets reading_ to the frame being read
  return detail::placed(std::move(n), "tng", path_, reading_);
}

TrajResult<std::size_t> TngReader::skip_frames(std::size_t n) {
  if (auto ok = current(); !ok)
    return detail::placed(TrajResult<std::size_t>(core::traj_fail(ok.error())), "tng", path_);
  reading_ = cursor_;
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
    const auto holds = [&n](tng::BlockKind kind) { return n.set->blocks[kind].holds(n.frame); };

    FrameBox box;
    if (builder.include_box) {
      if (static_box_) {
        box = *static_box_;
      } else if (holds(tng::kBoxBlock)) {
        auto bh = block_handle(0);
        if (!bh) return core::traj_fail(bh.error());
        LibBuffer buf;
        std::int64_t stride = 0, per_frame = 0;
        char type = 0;
        const int st =
            api->data_vector_interval_get(*bh, tng::kBoxShape, n.frame, n.frame, tng::kUseHash,
                                          &buf.p, &stride, &per_frame, &type);
        if (st == tng::kFailure) return core::traj_fail(missing_data("box", n.frame));
        if (st != tng::kSuccess)
          return core::traj_fail(
              TrajError::parse(fmt::format("TNG {}: read TNG box frame", status_word(st))));
        if (stride < 1 || per_frame != 9 || !buf.p)
          return core::traj_fail(TrajError::parse("unexpected TNG box payload metadata"));
        auto v = io_tng_values_to_f32(buf.p, 9, type, length_scale_);
        if (!v) return core::traj_fail(v.error());
        if (v->size() != 9)
          return core::traj_fail(TrajError::parse("unexpected TNG box payload length"));
        box = box_from_nine(*v);
      }
    }

    std::optional<float> time;
    if (builder.include_time) {
      if (holds(tng::kTimeBlock)) {
        auto block = frame_time_block(n.frame);
        if (!block) return core::traj_fail(block.error());
        time = *block;
      } else {
        time = static_cast<float>(n.time_s) * 1e12f;
      }
    }

    auto* out = builder.begin_frame_overwrite(box, time).data();
    builder.set_step(n.frame);
    if (n.positions.size() != n_atoms_ * 3)
      return core::traj_fail(TrajError::parse("unexpected TNG coordinate payload length"));
    for (std::size_t k = 0; k < n_atoms_; ++k)
      out[k] =
          core::Float4{n.positions[3 * k], n.positions[3 * k + 1], n.positions[3 * k + 2], 1.0f};

    // Stored zeros are data: a frame without the block has none of it.
    auto extra = [&](bool wanted, tng::BlockKind kind, int which, std::int64_t block, float scale,
                     const char* label, std::vector<Float3>& into) -> TrajResult<bool> {
      if (!wanted || !holds(kind)) return false;
      auto h = block_handle(which);
      if (!h) return core::traj_fail(h.error());
      auto v = io_tng_read_particle_frame(api, *h, block, n.frame, n_atoms_, scale, label);
      if (!v) return core::traj_fail(v.error());
      if (!*v) return core::traj_fail(missing_data(label, n.frame));
      if ((*v)->size() != n.positions.size())
        return core::traj_fail(TrajError::parse(
            fmt::format("unexpected TNG {} payload length: {}", label, (*v)->size())));
      into.resize(n_atoms_);
      const std::vector<float>& src = **v;
      for (std::size_t k = 0; k < n_atoms_; ++k)
        into[k] = Float3{src[3 * k], src[3 * k + 1], src[3 * k + 2]};
      return true;
    };
    auto has_vel = extra(builder.include_velocities, tng::kVelBlock, 1, tng::kVelocities,
                         length_scale_, "velocity", vel);
    if (!has_vel) return core::traj_fail(has_vel.error());
    auto has_frc =
        extra(builder.include_forces, tng::kForceBlock, 2, tng::kForces, 1.0f, "force", frc);
    if (!has_frc) return core::traj_fail(has_frc.error());
    std::optional<std::span<const Float3>> v, f;
    if (*has_vel) v = std::span<const Float3>(vel);
    if (*has_frc) f = std::span<const Float3>(frc);
    if (auto ok = builder.set_extras(v, f, std::nullopt); !ok) return core::traj_fail(ok.error());
  }
  return max_frames;
}

TrajResult<std::size_t> TngReader::skip_stored(std::size_t n) {
  // Frames are read by their number, so passing over them decodes nothing.
  const std::size_t total = scan_->n_frames;
  const std::size_t k = std::min(n, total - std::min(cursor_, total));
  cursor_ += k;
  reading_ = cursor_;
  if (k < n && scan_->cut) return core::traj_fail(TrajError::parse(*scan_->cut));
  return k;
}

// ---------------------------------------------------------------- writer

namespace {

// TNG's position compression tries, on the first frame set, an algorithm
// (XTC3) whose output buffer is too small for frames of a few dozen atoms:
// it writes past it (seen from 7 to 56 atoms, the more often the wider the
// coordinates spread) and the process aborts when the file is closed.
// Smaller frames store their positions as gzip-compressed doubles.
constexpr std::size_t kCompressedPositionAtoms = 100;

// The compressors quantise to 0.001 nm in 32-bit integers; a spread of more
// than 2^30 steps makes them loop for ever or crash (a NaN hangs them), so
// positions and velocities stay within this many Å (Å/ps) of zero.
constexpr float kTngValueLimit = 5e6f;

// XTC3, which the compression may choose for a file's positions, reads
// past its buffer once a coordinate spreads over 2^28 steps of 0.001 nm
// (2.68e6 Å) from the frame's smallest, whatever the atom count: a file
// whose first frame spreads further stores its positions as gzip-compressed
// doubles, and compressed positions stay within this spread.
constexpr float kCompressedSpreadLimit = 2.5e6f;

// The library multiplies a frame number by its long stride (10000 frame
// sets of one frame) when it looks for a frame: larger numbers are lost.
constexpr std::int64_t kMaxFrameNumber = std::numeric_limits<std::int64_t>::max() / 10000;

std::optional<TrajError> value_refusal(std::span<const Float3> v, std::string_view label,
                                       std::string_view unit) {
  const ValueForm form{"TNG", label, unit, 0, 0, kTngValueLimit};
  return io_rows_refusal(form, form, v);
}

// The largest spread of the coordinates along one axis, and the axis.
std::pair<float, char> widest_spread(std::span<const Float3> v) {
  float lo[3], hi[3];
  for (int d = 0; d < 3; ++d) lo[d] = hi[d] = 0.0f;
  if (!v.empty()) {
    lo[0] = hi[0] = v[0].x, lo[1] = hi[1] = v[0].y, lo[2] = hi[2] = v[0].z;
  }
  for (const Float3& p : v) {
    const float c[3] = {p.x, p.y, p.z};
    for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], c[d]), hi[d] = std::max(hi[d], c[d]);
  }
  int widest = 0;
  for (int d = 1; d < 3; ++d)
    if (hi[d] - lo[d] > hi[widest] - lo[widest]) widest = d;
  return {hi[widest] - lo[widest], "xyz"[widest]};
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
  // The position, velocity and force blocks are declared at the first
  // frame, as it holds them.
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

TrajResult<void> TngWriter::declare_blocks(bool compressed, bool velocities, bool forces) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api* x = *a;
  Handle h = handle_;
  const int pos =
      compressed ? x->pos_write_interval_double_set(h, 1)
                 : x->generic_write_interval_double_set(h, 1, 3, tng::kPositions,
                                                        tng::kPositionsName, tng::kParticleData,
                                                        tng::kGzipCompression);
  if (auto ok = tng_write_status(pos, "set TNG position interval"); !ok) return ok;
  if (velocities)
    if (auto ok = tng_write_status(x->vel_write_interval_double_set(h, 1),
                                   "set TNG velocity interval");
        !ok)
      return ok;
  if (forces)
    if (auto ok =
            tng_write_status(x->force_write_interval_double_set(h, 1), "set TNG force interval");
        !ok)
      return ok;
  blocks_ = std::array<bool, 3>{compressed, velocities, forces};
  return {};
}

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
  if (step > static_cast<std::uint64_t>(kMaxFrameNumber))
    return core::traj_fail(TrajError::invalid(fmt::format(
        "TNG step {} exceeds {}, the largest frame number the TNG library holds", step,
        kMaxFrameNumber)));
  if (auto refused = io_time_refusal(time)) return core::traj_fail(std::move(*refused));
  if (auto refused = value_refusal(coords, "{} coordinate", "Å"))
    return core::traj_fail(std::move(*refused));
  if (velocities)
    if (auto refused = value_refusal(*velocities, "{} velocity", "Å/ps"))
      return core::traj_fail(std::move(*refused));
  if (auto refused = io_values_refusal(coords, box, std::nullopt, forces))
    return core::traj_fail(std::move(*refused));
  // Every frame holds the blocks of the first: the library fills a declared
  // block that a frame set lacks from an earlier frame.
  const auto [spread, axis] = widest_spread(coords);
  if (w.blocks_) {
    const auto& [compressed, has_vel, has_frc] = *w.blocks_;
    for (const auto& [given, declared, what] :
         {std::tuple{velocities.has_value(), has_vel, "velocities"},
          std::tuple{forces.has_value(), has_frc, "forces"}})
      if (given != declared)
        return core::traj_fail(TrajError::invalid(
            fmt::format("TNG frame {} {} {}, where the file's first frame {}", w.frames_,
                        given ? "has" : "lacks", what, given ? "had none" : "had them")));
    if (compressed && spread > kCompressedSpreadLimit)
      return core::traj_fail(TrajError::invalid(fmt::format(
          "TNG coordinates of this frame spread over {} Å along {}, more than the 2.5e6 Å the "
          "file's compressed positions hold (a file whose first frame spreads further stores its "
          "positions uncompressed)",
          spread, axis)));
  }
  return detail::placed(w.write_frame(coords, box, step, time, velocities, forces), "tng", w.path_);
}

TrajResult<void> TngWriter::write_frame(std::span<const Float3> coords, const FrameBox& box,
                                        std::uint64_t step, std::optional<float> time,
                                        std::optional<std::span<const Float3>> velocities,
                                        std::optional<std::span<const Float3>> forces) {
  TngWriter& w = *this;
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api* api = *a;

  // Frame numbers are the steps, counted from the first frame's (the
  // library would make up a frame 0 before a later first one); a step that
  // does not increase is written as the last + 1.
  std::int64_t f = 0;
  if (w.last_frame_) {
    f = *w.last_frame_ + 1;
    if (step >= w.first_step_ && static_cast<std::int64_t>(step - w.first_step_) > *w.last_frame_)
      f = static_cast<std::int64_t>(step - w.first_step_);
    if (f > kMaxFrameNumber)
      return core::traj_fail(TrajError::invalid(fmt::format(
          "TNG frame number {} exceeds {}, the largest the TNG library holds", f,
          kMaxFrameNumber)));
  }
  if (!w.blocks_) {
    const bool compressed = n_atoms_ >= kCompressedPositionAtoms &&
                            widest_spread(coords).first <= kCompressedSpreadLimit;
    if (auto ok = declare_blocks(compressed, velocities.has_value(), forces.has_value()); !ok)
      return ok;
  }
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
  const int pos_st = (*w.blocks_)[0]
                         ? api->pos_with_time_double_write(w.handle_, f, t_s, nm)
                         : api->generic_with_time_double_write(
                               w.handle_, f, t_s, nm, 3, tng::kPositions, tng::kPositionsName,
                               tng::kParticleData, tng::kGzipCompression);
  if (auto ok = tng_write_status(pos_st, "write TNG positions"); !ok) return ok;
  const double t_value = static_cast<double>(t_ps);
  if (auto ok =
          tng_write_status(api->generic_with_time_double_write(
                               w.handle_, f, t_s, &t_value, 1, tng::kFrameTime,
                               tng::kFrameTimeName, tng::kFrameData, tng::kGzipCompression),
                           "write TNG frame time block");
      !ok)
    return ok;
  // The box is written in every frame, zeros standing for "none" (as
  // GROMACS reads a zero box).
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
  if (velocities)
    if (auto ok = tng_write_status(
            api->vel_with_time_double_write(w.handle_, f, t_s, widen(*velocities, to_nm)),
            "write TNG velocities");
        !ok)
      return ok;
  if (forces)
    if (auto ok = tng_write_status(
            api->force_with_time_double_write(w.handle_, f, t_s, widen(*forces, 1.0)),
            "write TNG forces");
        !ok)
      return ok;
  if (!w.last_frame_) w.first_step_ = step;
  w.last_frame_ = f;
  w.last_time_s_ = t_s;
  ++w.frames_;
  return {};
}

namespace {

// Whether every block the writer puts in a frame can be read back at the
// frame, each through a handle of its own (the library answers a second
// block from the frame set it holds, without reading the file).
bool tng_frame_readable(const tng::Api* api, const std::string& path, std::int64_t frame,
                        const std::array<bool, 3>& blocks) {
  for (const std::int64_t block :
       {tng::kPositions, tng::kVelocities, tng::kForces, tng::kBoxShape, tng::kFrameTime}) {
    if ((block == tng::kVelocities && !blocks[1]) || (block == tng::kForces && !blocks[2]))
      continue;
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
                                  std::int64_t last_frame, const std::array<bool, 3>& blocks) {
  const auto incomplete = [](std::string what) {
    return core::traj_fail(
        TrajError::io("TNG trajectory is incomplete after closing: " + std::move(what)));
  };
  // A cut file is found by its blocks alone; the library is not handed one
  // (its failed open of a cut header leaves state it then frees twice).
  if (auto whole = tng::check_file(path, false); !whole)
    return incomplete(whole.error().message());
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
  if (!tng_frame_readable(api, path, last_frame, blocks))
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
  if (closed && a && w.last_frame_ && w.blocks_)
    closed = tng_check_closed(a, w.path_, w.n_atoms_, *w.last_frame_, *w.blocks_);
  return detail::placed(std::move(closed), "tng", w.path_);
}

}  // namespace sylo::io
