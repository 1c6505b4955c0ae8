#include "sylo/io/tng.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "sylo/core/box.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/utf8.hpp"
#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "tng_decoder.hpp"
#include "tng_library.hpp"
#include "tng_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sylo::io {

namespace {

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

// A TNG file is a regular file (never a FIFO or a device); writing, a link
// found at the path is replaced by a regular file.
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

// Converts n library values of the reported type, times scale in single
// precision, into `out` (sized to n; a buffer kept from frame to frame).
[[nodiscard]] TrajResult<void> io_tng_values_to_f32(const void* buf, std::size_t n, char type,
                                                    float scale, std::vector<float>& out) {
  out.resize(n);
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
  return {};
}

// The ways to write velocities (forces, as `what` names them) that frames
// hold where a TNG file cannot lay them out, for a refusal's end.
std::string block_ways(std::string_view what) {
  return fmt::format(
      "; a TNG file takes {0} given on every frame, or on none ({0}=None), and TRR and H5MD take "
      "them at any frames",
      what);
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

}  // namespace

bool io_tng_available(std::string* why) { return tng::api(why) != nullptr; }

TrajResult<void> io_tng_status_error(int status, const std::string& context) {
  if (status == tng::kSuccess) return {};
  return core::traj_fail(TrajError::parse(fmt::format("TNG {}: {}", status_word(status), context)));
}

// ---------------------------------------------------------------- reader

// Frames are read from the blocks at the offsets the scan found for their
// frame set: the library's own search for a frame, going back or across
// the gaps between frame sets, answered from the frame set it held before.

struct TngReader::Cached {
  std::size_t set = kNoSet;
  tng::BlockValues values;
  enum { kUnknown, kPlain } compressed = kUnknown;  // the kind's blocks
  std::size_t ahead_to = 0;  // frame sets before it sent to the decoder ahead
  std::size_t run = 0;       // frame sets read in order before this one
  std::vector<unsigned char> stream;  // the blocks' bytes last read, their memory kept
};

TngReader::~TngReader() {
  if (fd_ >= 0) ::close(fd_);
}

tng::Decoder& TngReader::decoder() {
  if (!decoder_) decoder_ = std::make_unique<tng::Decoder>();
  return *decoder_;
}

TrajResult<void> TngReader::load(bool opening) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  // The key is taken before the scan: a change while scanning shows next time.
  const auto key = io_file_identity(fd_);
  if (!key) return core::traj_fail(TrajError::io_errno(errno));
  auto scan = tng::scan_file(fd_, true, &decoder());
  if (!scan) return core::traj_fail(scan.error());
  const std::int64_t particles = scan->n_particles;
  if (!opening && static_cast<std::size_t>(particles) != n_atoms_)
    return core::traj_fail(TrajError::mismatch(fmt::format(
        "TNG file now holds {} atoms, not the {} it held when opened", particles, n_atoms_)));
  const float scale = std::pow(10.0f, static_cast<float>(scan->distance_exponent + 10));
  // A box stored once for the whole trajectory (a BOX SHAPE block before
  // the first frame set) is no frame's box: GROMACS reads such a file
  // without one, and so does this reader, saying so once.
  std::optional<std::string> static_box;
  if (scan->static_box && opening) {
    auto v = tng::read_values(fd_, *scan, scan->sets.size(), tng::kBoxBlock, decoder());
    if (!v) return core::traj_fail(v.error());
    if (v->frames == 1 && v->n_values == 9) {
      std::vector<float> m;
      if (auto ok = io_tng_values_to_f32(v->frame(0), 9, v->type, scale, m); !ok)
        return core::traj_fail(ok.error());
      if (const FrameBox b = box_from_nine(m); !b.is_none()) {
        static_box = fmt::format(
            "tng file '{}': the box [[{}, {}, {}], [{}, {}, {}], [{}, {}, {}]] Å is stored once "
            "for the whole file, not with its frames; as GROMACS reads it, the frames have no box",
            core::capped_value(path_), m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
      }
    }
  }
  if (!cache_) cache_ = std::make_unique<Cached[]>(tng::kKinds);
  for (std::size_t k = 0; k < tng::kKinds; ++k) cache_[k] = Cached{};
  if (decoder_) decoder_->clear();
  fallback_box_.reset();
  key_.take(key);
  scan_ = std::make_unique<tng::Scan>(std::move(*scan));
  // What the scan decoded of the first frame set is what its frames read.
  for (std::size_t k = 0; k < tng::kKinds; ++k)
    if (auto& v = scan_->first_values[k]) {
      cache_[k].values = std::move(*v);
      cache_[k].set = 0;
      v.reset();
    }
  n_atoms_ = static_cast<std::size_t>(particles);
  length_scale_ = scale;
  if (static_box) notices_.push_back(std::move(*static_box));
  if (opening) {
    for (const std::string& text : scan_->layout_notices)
      notices_.push_back(fmt::format("tng file '{}': {}", core::capped_value(path_), text));
    for (const std::string& text : scan_->damage_notices)
      notices_.push_back(fmt::format("{}: {}", core::capped_value(path_), text));
  }
  return {};
}

void TngReader::tell_end() const {
  if (!scan_ || !scan_->cut) return;
  const std::size_t n = scan_->n_frames;
  const std::string path = core::capped_value(path_);
  if (damage_told_ == n) return;
  damage_told_ = n;
  // The frames left out: how many, and their first and last by ours and
  // by the file's numbering.
  std::string dropped =
      fmt::format("the frames from frame {} on dropped, how many the file does not show (it ends before their "
                  "frame sets, or their headers are damaged)",
                  n);
  const auto left = scan_->left_out();
  if (left && left->count > 1)
    dropped = fmt::format("frames {} to {} dropped ({} frames, at frames {} to {} of the file's numbering)", n,
                          n + static_cast<std::size_t>(left->count) - 1, left->count, left->first, left->last);
  else if (left)
    dropped = fmt::format("frame {} dropped (1 frame, at frame {} of the file's numbering)", n, left->first);
  else if (!scan_->later.empty() && std::all_of(scan_->later.begin(), scan_->later.end(), [](const tng::Scan::Later& l) {
             return l.known && l.pos.count < 1 && !(l.held && l.held->count > 0);
           }))
    dropped = "no frame dropped (the frame sets after them hold no positions)";
  // (and those of a frame set past the file's end, which it cannot count)
  if (left && scan_->last_unseen)
    dropped += fmt::format(", and the frames of the frame set the file header names last (at byte {}), which the "
                           "file ends before",
                           *scan_->last_unseen);
  const char* whole = n == 1 ? "frame" : "frames";
  if (!scan_->damaged)
    return core::read_notice(
        fmt::format("{}: frame {} is cut ({}): read as its {} whole {}, {}", path, n, *scan_->cut, n, whole, dropped));
  core::read_notice(fmt::format("{}: {}: read as its {} whole {}, {}", path, *scan_->cut, n, whole, dropped));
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
  // reader is never itself const; the interface's hint is.) A count of a
  // file cut short, or damaged, tells why it stops there.
  if (!scan_ || !const_cast<TngReader*>(this)->current()) return std::nullopt;
  tell_end();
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

TrajResult<const tng::BlockValues*> TngReader::block_values(std::size_t set, tng::BlockKind kind) {
  Cached& c = cache_[kind];
  if (c.set != set) {
    // Read in order, TNG-compressed frame sets are decoded a window ahead,
    // the window growing as the run goes on.
    c.run = c.set != kNoSet && set == c.set + 1 ? c.run + 1 : 0;
    if (c.run > 0) read_ahead(set, kind);
    c.set = kNoSet;
    auto v = tng::read_values(fd_, *scan_, set, kind, decoder(), &c.values.data,
                             &c.stream);
    if (!v) return core::traj_fail(v.error());
    c.values = std::move(*v);
    c.set = set;
  }
  return &c.values;
}

void TngReader::read_ahead(std::size_t set, tng::BlockKind kind) {
  Cached& c = cache_[kind];
  const std::size_t sets = std::min(kAheadSets, std::size_t{2} << std::min<std::size_t>(c.run, 5));
  // Half a window ahead is sent for while the child decodes the rest.
  if (c.compressed == Cached::kPlain || (c.ahead_to > set && c.ahead_to - set > sets / 2)) return;
  std::vector<tng::Stream> window;
  const std::size_t from = std::max(set, c.ahead_to);
  auto to = tng::compressed_streams(fd_, *scan_, from, set + sets, kind,
                                    tng::Decoder::kAheadBytes, window);
  if (!to) return;  // the error is the frame's that reaches it
  if (from == set && window.empty()) c.compressed = Cached::kPlain;
  c.ahead_to = *to;
  decoder().read_ahead(std::move(window));
}

TrajResult<bool> TngReader::frame_values_into(const Located& at, tng::BlockKind kind,
                                              std::size_t count, float scale, const char* label,
                                              std::vector<float>& into) {
  const tng::ScannedSet& set = scan_->sets[at.set];
  const tng::BlockFrames& frames = set.blocks[kind];
  if (!frames.holds(at.frame)) return false;
  auto v = block_values(at.set, kind);
  if (!v) return core::traj_fail(v.error());
  const tng::BlockValues& b = **v;
  const std::int64_t k = frames.slot(at.frame);
  if (k >= b.frames || static_cast<std::uint64_t>(b.atoms * b.n_values) != count)
    return core::traj_fail(
        TrajError::parse(fmt::format("unexpected TNG {} payload metadata", label)));
  if (auto ok = io_tng_values_to_f32(b.frame(k), count, b.type, scale, into); !ok)
    return core::traj_fail(ok.error());
  return true;
}

TrajResult<std::optional<std::vector<float>>> TngReader::frame_values(const Located& at,
                                                                     tng::BlockKind kind,
                                                                     std::size_t count,
                                                                     float scale,
                                                                     const char* label) {
  std::vector<float> out;
  auto got = frame_values_into(at, kind, count, scale, label, out);
  if (!got) return core::traj_fail(got.error());
  if (!*got) return std::optional<std::vector<float>>{};
  return std::optional<std::vector<float>>{std::move(out)};
}

namespace {

// Frame times are single precision, in ps.
constexpr double kLargestTimePs = static_cast<double>(std::numeric_limits<float>::max());

// Decoded values that are not numbers: a decoder's garbage, or a damaged
// file whose digests were made to match.
// Rows of atoms name the atom and axis, a box its component (a.x … c.z).
std::optional<TrajError> decoded_not_finite(const std::vector<float>& v, const char* what,
                                            std::int64_t frame) {
  // One pass without an early exit (it vectorises): every exponent not all ones.
  std::uint32_t inf_or_nan = 0;
  for (const float x : v) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    inf_or_nan |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  if (!inf_or_nan) return std::nullopt;
  const auto it = std::find_if(v.begin(), v.end(), [](float x) { return !std::isfinite(x); });
  if (it == v.end()) return std::nullopt;
  const auto k = static_cast<std::size_t>(it - v.begin());
  const std::string where = v.size() == 1   ? std::string()
                            : v.size() == 9 && std::string_view(what) == "box"
                                ? fmt::format(" ({})", kMatrixParts[k])
                                : fmt::format(" ({} of atom {})", "xyz"[k % 3], k / 3);
  return TrajError::parse(fmt::format("corrupt TNG file: frame number {} holds a non-finite {}{}",
                                      frame, what, where));
}

}  // namespace

// Errors name the file and the frame being read.
// A file changed since the scan is scanned again first; its errors are the
// file's, not a frame's.
TrajResult<std::size_t> TngReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  if (auto ok = current(); !ok)
    return detail::placed(TrajResult<std::size_t>(core::traj_fail(ok.error())), "tng", path_);
  reading_ = cursor_;
  auto n = read_frames(max_frames, builder);  // sets reading_ to the frame being read
  if (!n) {
    // Frames are read by number: the ones before are called whole where a
    // frame was read or this frame's data failed, and none before it failed.
    const bool earlier_failed = first_failed_ && *first_failed_ < reading_;
    const bool whole =
        (read_any_ || n.error().kind() == TrajError::Kind::Parse) && !earlier_failed;
    first_failed_ = std::min(first_failed_.value_or(reading_), reading_);
    return core::traj_fail(detail::at_file(std::move(n.error()), "tng", path_, reading_, whole));
  }
  return n;
}

TrajResult<std::optional<std::size_t>> TngReader::read_into_buffer(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out) {
  // A selection reads whole frames and takes its atoms from them: the
  // caller's path for it does the same.
  if (!atom_indices.empty() || n_atoms_ == 0) return std::optional<std::size_t>{};
  const std::size_t room = out.size() / (3 * n_atoms_);
  FrameChunkBuilder builder = FrameChunkBuilder::with_capacity(n_atoms_, 0);
  builder.target_triples(out.data(), n_atoms_, room);
  auto n = read_chunk(std::min(max_frames, room), builder);
  if (!n) return core::traj_fail(std::move(n.error()));
  return std::optional<std::size_t>(*n);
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
  if (n_atoms_ > std::numeric_limits<std::size_t>::max() / 3)
    return core::traj_fail(TrajError::parse("TNG position payload is too large"));
  const std::size_t want = n_atoms_ * 3;
  std::vector<Float3> vel, frc;
  for (std::size_t i = 0; i < max_frames; ++i) {
    reading_ = cursor_;
    if (cursor_ >= scan_->n_frames) {
      tell_end();
      return i;
    }
    const auto [set_index, frame_number] = scan_->locate(cursor_);
    const Located at{set_index, frame_number};
    // The blocks the frame needs are checked once per frame set: damaged
    // positions (or times) fail the frame; a damaged box, velocities or
    // forces leave the frame set's frames without them, told once.
    const unsigned needed = (1u << tng::kPosBlock) | (1u << tng::kTimeBlock);
    const unsigned wanted = needed | (builder.include_box ? 1u << tng::kBoxBlock : 0u) |
                            (builder.include_velocities ? 1u << tng::kVelBlock : 0u) |
                            (builder.include_forces ? 1u << tng::kForceBlock : 0u);
    auto found = tng::verify_frame_set(fd_, *scan_, at.set, wanted);
    if (!found) return core::traj_fail(found.error());
    const tng::ScannedSet& checked = scan_->sets[at.set];
    for (const tng::BlockKind kind : {tng::kPosBlock, tng::kTimeBlock})
      if (checked.damaged & (1u << kind))
        return core::traj_fail(TrajError::parse("corrupt TNG file: " + checked.damage[kind]));
    if (*found & ~needed)
      if (auto ok = tell_damage(at.set, *found & ~needed); !ok) return core::traj_fail(ok.error());
    std::vector<float>& p = frame_buf_[0];
    auto pos = frame_values_into(at, tng::kPosBlock, want, length_scale_, "position", p);
    if (!pos) return core::traj_fail(pos.error());
    if (!*pos)
      return core::traj_fail(TrajError::parse(
          fmt::format("TNG file holds no position data at frame number {}", at.frame)));
    if (auto bad = decoded_not_finite(p, "position", at.frame))
      return core::traj_fail(std::move(*bad));
    ++cursor_;
    const tng::ScannedSet& set = scan_->sets[at.set];

    FrameBox box;
    if (builder.include_box) {
      const bool whole = !(checked.damaged & (1u << tng::kBoxBlock));
      auto m = whole ? frame_values(at, tng::kBoxBlock, 9, length_scale_, "box")
                     : box_before(at.set);
      if (!m) return core::traj_fail(m.error());
      if (*m)
        if (auto bad = decoded_not_finite(**m, "box", at.frame)) return core::traj_fail(std::move(*bad));
      if (*m) box = box_from_nine(**m);
      if (auto fault = core::box_cell_fault(box, "TNG box"))
        return core::traj_fail(TrajError::parse(std::move(*fault)));
    }

    std::optional<float> time;
    if (builder.include_time) {
      // Files our earlier writer wrote hold each frame's time in a block of
      // their own; otherwise the frame set's time, as GROMACS stores it.
      auto t = frame_values(at, tng::kTimeBlock, 1, 1.0f, "frame-time");
      if (!t) return core::traj_fail(t.error());
      if (*t) {
        time = (**t)[0];
      } else if (const auto seconds = set.time_of(at.frame)) {
        // (finite values of the file's whose time in ps a float does not
        // hold: told as the file holds them, never as our overflow)
        if (const double ps = *seconds * 1e12; std::isfinite(set.first_time) && std::isfinite(set.time_per_frame) &&
                                                !(std::abs(ps) <= kLargestTimePs))
          return core::traj_fail(TrajError::parse(fmt::format(
              "corrupt TNG file: frame number {} has a time past the largest a frame holds ({:g} ps): its frame "
              "set's first frame is at {} s, {} s a frame",
              at.frame, kLargestTimePs, set.first_time, set.time_per_frame)));
        time = static_cast<float>(*seconds * 1e12);
      }
      if (time && !std::isfinite(*time))
        return core::traj_fail(decoded_not_finite({*time}, "time", at.frame).value());
    }

    if (builder.triples_for(max_frames)) {
      // The caller's (frames, atoms, 3) array takes the positions as they are.
      std::memcpy(builder.begin_frame_triples(box, time), p.data(), want * sizeof(float));
      builder.set_step(at.frame);
    } else {
      auto* out = builder.begin_frame_overwrite(box, time).data();
      builder.set_step(at.frame);
      for (std::size_t k = 0; k < n_atoms_; ++k)
        out[k] = core::Float4{p[3 * k], p[3 * k + 1], p[3 * k + 2], 1.0f};
    }

    // Stored zeros are data: a frame without the block has none of it.
    auto extra = [&](bool wanted, tng::BlockKind kind, float scale, const char* label,
                     std::vector<Float3>& into) -> TrajResult<bool> {
      if (!wanted || (scan_->sets[at.set].damaged & (1u << kind))) return false;
      std::vector<float>& src = frame_buf_[1];
      auto v = frame_values_into(at, kind, want, scale, label, src);
      if (!v) return core::traj_fail(v.error());
      if (!*v) return false;
      if (auto bad = decoded_not_finite(src, label, at.frame)) return core::traj_fail(std::move(*bad));
      into.resize(n_atoms_);
      for (std::size_t k = 0; k < n_atoms_; ++k)
        into[k] = Float3{src[3 * k], src[3 * k + 1], src[3 * k + 2]};
      return true;
    };
    auto has_vel =
        extra(builder.include_velocities, tng::kVelBlock, length_scale_, "velocity", vel);
    if (!has_vel) return core::traj_fail(has_vel.error());
    auto has_frc = extra(builder.include_forces, tng::kForceBlock, 1.0f, "force", frc);
    if (!has_frc) return core::traj_fail(has_frc.error());
    std::optional<std::span<const Float3>> v, f;
    if (*has_vel) v = std::span<const Float3>(vel);
    if (*has_frc) f = std::span<const Float3>(frc);
    if (auto ok = builder.set_extras(v, f, std::nullopt); !ok) return core::traj_fail(ok.error());
    read_any_ = true;
  }
  return max_frames;
}

TrajResult<std::size_t> TngReader::skip_stored(std::size_t n) {
  // Frames are read by their number, so passing over them decodes nothing.
  const std::size_t total = scan_->n_frames;
  const std::size_t k = std::min(n, total - std::min(cursor_, total));
  cursor_ += k;
  reading_ = cursor_;
  if (k < n) tell_end();
  return k;
}

TrajResult<void> TngReader::tell_damage(std::size_t set, unsigned kinds) {
  for (const tng::BlockKind kind : {tng::kBoxBlock, tng::kVelBlock, tng::kForceBlock}) {
    if (!(kinds & (1u << kind))) continue;
    const char* what = kind == tng::kBoxBlock ? "box" : kind == tng::kVelBlock ? "velocity" : "force";
    std::string then = kind == tng::kVelBlock ? "have no velocities" : "have no forces";
    if (kind == tng::kBoxBlock) {
      auto before = box_before(set);
      if (!before) return core::traj_fail(before.error());
      then = *before ? "take the box of the frame set before" : "have no box";
    }
    core::read_notice(fmt::format("{}: frame set {} holds a damaged {} block ({}): its frames {}",
                                  core::capped_value(path_), set, what,
                                  scan_->sets[set].damage[kind], then));
  }
  return {};
}

TrajResult<std::optional<std::vector<float>>> TngReader::box_before(std::size_t set) {
  if (fallback_box_ && fallback_box_->first == set) return fallback_box_->second;
  std::optional<std::vector<float>> box;
  const bool held = set > 0 && scan_->sets[set - 1].blocks[tng::kBoxBlock].count > 0;
  if (held)
    if (auto ok = tng::verify_frame_set(fd_, *scan_, set - 1, 1u << tng::kBoxBlock); !ok)
      return core::traj_fail(ok.error());
  if (held && !(scan_->sets[set - 1].damaged & (1u << tng::kBoxBlock))) {
    const tng::BlockFrames& b = scan_->sets[set - 1].blocks[tng::kBoxBlock];
    auto v = frame_values(Located{set - 1, b.frame(b.count - 1)}, tng::kBoxBlock, 9,
                          length_scale_, "box");
    if (!v) return core::traj_fail(v.error());
    box = std::move(*v);
  }
  fallback_box_ = std::pair{set, box};
  return box;
}

void io_tng_set_decoder_program(std::string path) { tng::set_decoder_program(std::move(path)); }
void io_tng_set_wait_hooks(TngWaitHooks hooks) { tng::set_wait_hooks(hooks); }

// ---------------------------------------------------------------- writer

namespace {

// TNG's position compression tries, on the first frame set, an algorithm
// (XTC3) whose output buffer is too small for frames of a few dozen atoms:
// it writes past it (seen from 7 to 56 atoms, the more often the wider the
// coordinates spread) and the process aborts when the file is closed; its
// velocity compression, keeping the coding it chose for a first frame of
// small velocities, writes past its buffer on later large ones in frames
// of 1 to 10 atoms. Smaller frames store their positions and velocities
// as gzip-compressed floats.
constexpr std::size_t kCompressedPositionAtoms = 100;

// The compressors quantise to 0.001 nm in 32-bit integers; a spread of more
// than 2^30 steps makes them loop for ever or crash (a NaN hangs them), so
// positions and velocities stay within this many Å (Å/ps) of zero.
constexpr float kTngValueLimit = 5e6f;

// XTC3, which the compression may choose for a file's positions, reads
// past its buffer once a coordinate spreads over 2^28 steps of 0.001 nm
// (2.68e6 Å) from the frame's smallest, whatever the atom count: a file
// whose first frame spreads further stores its positions (velocities) as
// gzip-compressed floats, and compressed ones stay within this spread.
constexpr float kCompressedSpreadLimit = 2.5e6f;

// GROMACS reads frame numbers (steps) up to 2^31 - 1: beyond, it loses
// frames or never ends.
constexpr std::int64_t kMaxFrameNumber = std::numeric_limits<std::int32_t>::max();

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

namespace {

// The file is written here, block by block as the TNG library lays it out
// and mdrun writes it: 32-bit floats in nm, frame sets of frames at one
// stride, each frame set running from its first frame to the next one's,
// so that frame sets follow one another without gaps (the library, and
// GROMACS through it, loses frames across gaps: steps 0, 100, 500 read as
// two frames) and the blocks' stride is the step between frames (chemfiles
// and MDAnalysis read frames at multiples of it); velocities and forces,
// where frames lack them, at their own first frame and stride in every
// frame set. Times are the frame sets' own: a start time and a time per
// step.

constexpr std::int64_t kGeneralInfoId = 0x0, kMoleculesId = 0x1, kFrameSetId = 0x2;
constexpr std::int64_t kBlockVersion = 8;
constexpr std::int64_t kMediumStride = 100, kLongStride = 10000;
constexpr std::size_t kFrameSetContents = 80;
constexpr std::uint64_t kGeneralInfoContents = 9 + 8 + 1 + 6 * 8;

void put64(std::vector<unsigned char>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64_at(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t header_size(std::string_view name) { return 8 + 8 + 8 + 16 + name.size() + 1 + 8; }

// A block: its header (sizes, id, MD5 digest of the contents, name,
// version) and contents.
void put_block(std::vector<unsigned char>& out, std::string_view name, std::int64_t id,
               const std::vector<unsigned char>& contents) {
  put64(out, header_size(name));
  put64(out, contents.size());
  put64(out, static_cast<std::uint64_t>(id));
  const auto digest = tng::md5(contents.data(), contents.size());
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  put64(out, kBlockVersion);
  out.insert(out.end(), contents.begin(), contents.end());
}

TrajResult<void> write_all(int fd, const unsigned char* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t k = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return core::traj_fail(TrajError::io_errno(k < 0 ? errno : ENOSPC));
    p += k, n -= static_cast<std::size_t>(k), at += static_cast<std::uint64_t>(k);
  }
  return {};
}

}  // namespace

// The molecules block of `n` atoms of an implicit one-atom molecule, as the
// library writes it for a file without a topology.
static std::vector<unsigned char> implicit_molecules(std::size_t n) {
  std::vector<unsigned char> c;
  put64(c, 1);  // molecules
  put64(c, 1);  // id
  for (char ch : std::string_view("TNG_IMPLICIT_MOL")) c.push_back(static_cast<unsigned char>(ch));
  c.push_back(0);
  put64(c, 1);  // quaternary structure
  put64(c, n);  // count
  put64(c, 1), put64(c, 1), put64(c, 1);  // chains, residues, atoms
  put64(c, 1), c.push_back(0), put64(c, 1);  // chain: id, name, residues
  put64(c, 0), c.push_back(0), put64(c, 1);  // residue: id, name, atoms
  put64(c, 0), c.push_back(0), c.push_back(0);  // atom: id, name, type
  put64(c, 0);  // bonds
  return c;
}

std::vector<unsigned char> TngWriter::general_info() const {
  std::vector<unsigned char> c(9, 0);  // program, user and computer names, signatures, force field
  put64(c, static_cast<std::uint64_t>(created_));
  c.push_back(0);  // the atom count is the same in every frame set
  put64(c, static_cast<std::uint64_t>(per_set_));
  put64(c, static_cast<std::uint64_t>(sets_.empty() ? -1 : static_cast<std::int64_t>(sets_.front())));
  put64(c, static_cast<std::uint64_t>(sets_.empty() ? -1 : static_cast<std::int64_t>(sets_.back())));
  put64(c, kMediumStride);
  put64(c, kLongStride);
  put64(c, static_cast<std::uint64_t>(-9));  // nm
  return c;
}

TrajResult<void> TngWriter::patch(std::uint64_t at, std::string_view name,
                                  const std::vector<unsigned char>& contents) {
  const auto digest = tng::md5(contents.data(), contents.size());
  if (auto ok = write_all(fd_, digest.data(), digest.size(), at + 24); !ok) return ok;
  return write_all(fd_, contents.data(), contents.size(), at + header_size(name));
}

TrajResult<std::unique_ptr<TngWriter>> TngWriter::create_file(const std::string& path,
                                                              std::size_t n_atoms) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  auto checked = io_tng_check_path(path, 'w');
  if (!checked) return core::traj_fail(checked.error());
  if (n_atoms > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
    return core::traj_fail(TrajError::invalid("TNG atom count does not fit in i64"));
  std::unique_ptr<TngWriter> w(new TngWriter());
  w->path_ = path;
  w->fd_ = checked->release();  // closed by the writer's destructor on any failure below
  w->n_atoms_ = n_atoms;
  w->created_ = static_cast<std::int64_t>(::time(nullptr));
  return w;
}

// The file header and molecules, written with the first frame set (or at
// the close of a file without frames).
std::vector<unsigned char> TngWriter::file_head() const {
  std::vector<unsigned char> head;
  put_block(head, "GENERAL INFO", kGeneralInfoId, general_info());
  put_block(head, "MOLECULES", kMoleculesId, implicit_molecules(n_atoms_));
  return head;
}

std::uint64_t TngWriter::stored_frame(std::uint64_t step) const noexcept {
  if (last_frame_ && step <= static_cast<std::uint64_t>(*last_frame_))
    return static_cast<std::uint64_t>(*last_frame_) + 1;
  return step;
}

TrajResult<void> io_tng_write_frame(TngWriter& w, std::span<const Float3> coords,
                                    const FrameBox& box, std::uint64_t step,
                                    std::optional<float> time,
                                    std::optional<std::span<const Float3>> velocities,
                                    std::optional<std::span<const Float3>> forces) {
  if (w.fd_ < 0) return core::traj_fail(TrajError::invalid("TNG writer is closed"));
  const std::size_t N = w.n_atoms_;
  auto count_error = [N](const char* what, std::size_t n) {
    return core::traj_fail(TrajError::mismatch(
        fmt::format("{} atom count {} does not match writer atom count {}", what, n, N)));
  };
  if (coords.size() != N) return count_error("frame", coords.size());
  if (velocities && velocities->size() != N) return count_error("velocity", velocities->size());
  if (forces && forces->size() != N) return count_error("force", forces->size());
  // Rows of NaN only, as a read gives a frame without velocities (forces),
  // are a frame without them.
  if (io_rows_absent(velocities)) velocities.reset();
  if (io_rows_absent(forces)) forces.reset();
  if (auto refused = io_step_refusal("TNG", step)) return core::traj_fail(std::move(*refused));
  // Frame numbers are the steps given; a step that does not increase is
  // written as the last + 1.
  const std::uint64_t stored = w.stored_frame(step);
  if (stored > static_cast<std::uint64_t>(kMaxFrameNumber))
    return core::traj_fail(TrajError::invalid(fmt::format(
        "TNG frame {} at step {} exceeds {}, the largest step GROMACS reads from a TNG file",
        w.frames_, stored, kMaxFrameNumber)));
  // GROMACS finds the frame after a frame set of one step at that frame
  // set's step past it, and this layout's frame set ends at the next frame:
  // after frames one step apart, the next frame must follow one step on.
  if (w.gap_ && *w.gap_ == 1 && stored - static_cast<std::uint64_t>(*w.last_frame_) != 1)
    return core::traj_fail(TrajError::invalid(fmt::format(
        "TNG frame {} at step {} follows step {} by {} steps after frames one step apart "
        "(steps {} and {}): GROMACS would read it at another step; frames one step apart "
        "are followed one step on",
        w.frames_, stored, *w.last_frame_, stored - static_cast<std::uint64_t>(*w.last_frame_),
        *w.last_frame_ - 1, *w.last_frame_)));
  if (auto refused = io_time_refusal(time)) return core::traj_fail(std::move(*refused));
  if (auto refused = value_refusal(coords, "{} coordinate", "Å"))
    return core::traj_fail(std::move(*refused));
  if (velocities)
    if (auto refused = value_refusal(*velocities, "{} velocity", "Å/ps"))
      return core::traj_fail(std::move(*refused));
  if (auto refused = io_values_refusal(coords, box, std::nullopt, forces))
    return core::traj_fail(std::move(*refused));
  // The file holds the blocks of its first frame: GROMACS reads the blocks
  // of a file's first frame set only, and shows a later frame set that
  // lacks one with the values of the frame set before.
  if (w.frames_ > 0)
    for (const auto& [given, declared, what] :
         {std::tuple{velocities.has_value(), w.has_velocities_, "velocities"},
          std::tuple{forces.has_value(), w.has_forces_, "forces"}})
      if (given && !declared)
        return core::traj_fail(TrajError::invalid(fmt::format(
            "TNG frame {} at step {} has {}, where the file's first frame had none (a TNG file "
            "holds the {} of its first frame){}",
            w.frames_, stored, what, what, block_ways(what))));
  // The compressors reuse the coding they chose for the first frame.
  for (const auto& [on, values, what, unit] :
       {std::tuple{w.pos_compressed_.value_or(false), coords, "coordinates", "Å"},
        std::tuple{w.vel_compressed_.value_or(false) && velocities.has_value(),
                   velocities.value_or(std::span<const Float3>{}), "velocities", "Å/ps"}}) {
    if (!on) continue;
    const auto [spread, axis] = widest_spread(values);
    if (spread > kCompressedSpreadLimit)
      return core::traj_fail(TrajError::invalid(fmt::format(
          "TNG {} of this frame spread over {} {} along {}, more than the 2.5e6 {} the file's "
          "compressed {} hold (frame {}; a file whose first frame spreads further stores them "
          "uncompressed)",
          what, spread, unit, axis, unit,
          what == std::string_view("coordinates") ? "positions" : what, w.frames_)));
  }
  return detail::placed(w.write_frame(coords, box, step, time, velocities, forces), "tng", w.path_);
}

namespace {

// Coordinates and velocities in nm, as 32-bit floats.
void to_nm(std::span<const Float3> v, double scale, std::vector<float>& out) {
  out.resize(v.size() * 3);
  for (std::size_t i = 0; i < v.size(); ++i) {
    out[3 * i] = static_cast<float>(static_cast<double>(v[i].x) * scale);
    out[3 * i + 1] = static_cast<float>(static_cast<double>(v[i].y) * scale);
    out[3 * i + 2] = static_cast<float>(static_cast<double>(v[i].z) * scale);
  }
}

}  // namespace

TrajResult<void> TngWriter::write_frame(std::span<const Float3> coords, const FrameBox& box,
                                        std::uint64_t step, std::optional<float> time,
                                        std::optional<std::span<const Float3>> velocities,
                                        std::optional<std::span<const Float3>> forces) {
  // Steps are refused before this, by io_tng_write_frame.
  const auto f = static_cast<std::int64_t>(stored_frame(step));
  // Small frames and wide spreads are stored as gzip-compressed floats.
  const bool big = n_atoms_ >= kCompressedPositionAtoms;
  if (!pos_compressed_) pos_compressed_ = big && widest_spread(coords).first <= kCompressedSpreadLimit;
  if (velocities && !vel_compressed_)
    vel_compressed_ = big && widest_spread(*velocities).first <= kCompressedSpreadLimit;
  Frame next;
  next.frame = f;
  const float t_ps = time ? *time : static_cast<float>(step);
  next.time_s = static_cast<double>(t_ps) * 1e-12;
  const double to_nm_scale = static_cast<double>(0.1f);
  to_nm(coords, to_nm_scale, next.positions);
  if (velocities) to_nm(*velocities, to_nm_scale, next.velocities);
  if (forces) to_nm(*forces, 1.0, next.forces);
  // The box in every frame, zeros standing for "none" (as GROMACS reads a
  // zero box).
  {
    float m[9] = {};
    if (auto* o = box.as_orthorhombic()) {
      m[0] = o->lx, m[4] = o->ly, m[8] = o->lz;
    } else {
      const auto v = box.values();
      for (int i = 0; i < 9; ++i) m[i] = v[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < 9; ++i)
      next.box[i] = static_cast<float>(static_cast<double>(m[i]) * to_nm_scale);
  }
  if (frames_ > 0)
    if (auto refused = layout_refusal(next)) return core::traj_fail(std::move(*refused));
  if (auto ok = add_frame(std::move(next)); !ok) return ok;
  if (frames_ == 0) has_velocities_ = velocities.has_value(), has_forces_ = forces.has_value();
  if (last_frame_) gap_ = f - *last_frame_;
  last_frame_ = f;
  ++frames_;
  return {};
}

namespace {

// A frame set holds at most this many frames, as mdrun writes them, and
// at most this many bytes of values (the writer holds them until then).
constexpr std::size_t kFramesPerSet = 100;
constexpr std::size_t kSetBytes = std::size_t{64} << 20;

// The blocks' stride in a frame set of one frame whose next frame is one
// step on: above every step the writer takes (pytng reads a file of steps
// one apart only where this stride exceeds its frame count, as in GROMACS's
// own such files).
constexpr std::int64_t kLoneStride = std::numeric_limits<std::int32_t>::max();

// A frame's time in ps as the readers compute it from its frame set's.
float time_read(double first_s, double per_frame_s, std::int64_t frames_on) {
  return static_cast<float>((first_s + per_frame_s * static_cast<double>(frames_on)) * 1e12);
}

}  // namespace

const char* TngWriter::lacking(const Frame& f) const {
  if (has_velocities_ && f.velocities.empty()) return "velocities";
  if (has_forces_ && f.forces.empty()) return "forces";
  return nullptr;
}

std::size_t TngWriter::period(std::span<const Frame> run, bool forces) {
  for (std::size_t j = 1; j < run.size(); ++j)
    if (!(forces ? run[j].forces : run[j].velocities).empty()) return j;
  return 0;
}

bool TngWriter::joins(std::span<const Frame> run, std::int64_t stride, bool first_set,
                      const Frame& next) const {
  const Frame& p = run.back();
  const std::int64_t gap = next.frame - p.frame;
  // The first frame set runs from frame 0: a later first frame stays alone
  // in it. Frames one step apart go one to a frame set, but for a run that
  // holds frames without a block the file holds (velocities every second
  // frame), which a frame set of one frame cannot: from the frame with
  // every block before the first such frame on, they are laid out in runs
  // as frames at any other step are.
  const bool one_step_run = gap == 1 && (lacking(next) || one_step_runs_);
  if ((gap < 2 && !one_step_run) || (first_set && run.front().frame > 0)) return false;
  // A run opens with a frame of every block the file holds; frames with
  // velocities (forces) come every so many frames of it, as the second
  // such frame sets.
  for (const auto& [held, forces] : {std::pair{has_velocities_, false}, {has_forces_, true}}) {
    if (!held) continue;
    const std::size_t every = period(run, forces);
    const bool has = !(forces ? next.forces : next.velocities).empty();
    if (every > 0 && has != (run.size() % every == 0)) return false;
  }
  const Frame& first = run.front();
  const bool opening = run.size() == 1;
  const std::size_t frame_bytes =
      4 * (first.positions.size() + first.velocities.size() + first.forces.size() + 9);
  const std::size_t most = std::clamp<std::size_t>(kSetBytes / frame_bytes, 1, kFramesPerSet);
  // A frame without a block the file holds runs on past the frame set's
  // size (to twice it at most), as a frame set cannot open with it.
  const bool full = !lacking(next) || run.size() >= 2 * most;
  if ((run.size() >= most && full) || (!opening && gap != stride)) return false;
  // Its time must be the one the frame set's start and rate give it, to
  // the last place of its 32-bit float (times given as 0.002 ps a step
  // round to floats a step apart that are not evenly spaced).
  const double per = rate_with(run, next);
  if (!(per > 0.0)) return false;
  const auto near = [&](const Frame& f) {
    const float given = static_cast<float>(f.time_s * 1e12);
    const float read = time_read(first.time_s, per, f.frame - first.frame);
    return read == given || std::nextafter(read, given) == given;
  };
  return near(next) && std::all_of(run.begin(), run.end(), near);
}

double TngWriter::rate_with(std::span<const Frame> run, const Frame& next) {
  const Frame& first = run.front();
  return (next.time_s - first.time_s) / static_cast<double>(next.frame - first.frame);
}

std::optional<TrajError> TngWriter::tail_refusal(std::span<const Frame> run,
                                                 std::int64_t before, bool first_set,
                                                 const Frame& next) const {
  // Frames without a block after a run's first frame may end the file in a
  // frame set opening with that frame, which GROMACS misreads when the
  // frame set before it has another stride.
  const char* what = lacking(next);
  const std::int64_t stride = next.frame - run.back().frame;
  const bool whole_after_first =
      std::any_of(run.begin() + 1, run.end(), [this](const Frame& f) { return !lacking(f); });
  if (!what || whole_after_first || first_set || before == stride) return std::nullopt;
  return TrajError::invalid(fmt::format(
      "TNG frame {} at step {} lacks {}, which the file holds, in a run of frames {} steps apart "
      "from step {}, whose frame set would follow frames {} steps apart; a frame without {} "
      "follows two frames with every block the file holds, or frames at one step from the start "
      "of the file{}",
      frames_, next.frame, what, stride, run.front().frame, before, what, block_ways(what)));
}

std::optional<TrajError> TngWriter::closing_refusal(const Frame& next) const {
  // A run that `next`, a stride on, does not join closes before it; the
  // frame set of its frames after its last with every block (a tail) ends
  // at `next`. GROMACS finds a block's next frame a stride past its last in
  // the frame set before, so each block the tail holds twice or more must
  // reach `next` at its stride: the tail's length is a whole number of
  // its strides (one it holds once takes the tail's length as its stride).
  const std::size_t k = pending_.size();
  if (k < 2 || next.frame - pending_.back().frame != run_stride_) return std::nullopt;
  std::size_t j = k - 1;
  while (j > 0 && lacking(pending_[j])) --j;
  const std::size_t tail = k - j;
  for (const auto& [held, forces, what] : {std::tuple{has_velocities_, false, "velocities"},
                                           std::tuple{has_forces_, true, "forces"}}) {
    if (!held) continue;
    const auto run = std::span<const Frame>(pending_).subspan(j);
    const std::size_t every = period(run, forces);
    if (every == 0 || tail % every == 0) continue;
    std::size_t last = tail - 1;
    while (last > 0 && (forces ? run[last].forces : run[last].velocities).empty()) --last;
    const std::int64_t stride = static_cast<std::int64_t>(every) * run_stride_;
    return TrajError::invalid(fmt::format(
        "TNG frame {} at step {} has {} {} steps after step {}, where the run of frames {} "
        "steps apart holds them every {} steps from step {}, its last frame with every block the "
        "file holds: GROMACS would read {} next at step {} (a frame that holds every block "
        "follows a run's last such frame by a whole number of each block's strides){}",
        frames_, next.frame, what, next.frame - run[last].frame, run[last].frame, run_stride_,
        stride, run.front().frame, what, run[last].frame + stride, block_ways(what)));
  }
  return std::nullopt;
}

std::optional<TrajError> TngWriter::layout_refusal(const Frame& next) const {
  // Frames one step apart, once one of them lacks a block, hold each block
  // at one stride from the first of them in every frame set: GROMACS
  // misreads (or fails on) frame sets whose strides change.
  if (step_anchor_ && last_frame_ && next.frame - *last_frame_ == 1)
    for (const auto& [held, b, what] : {std::tuple{has_velocities_, 0, "velocities"},
                                        std::tuple{has_forces_, 1, "forces"}}) {
      const std::int64_t every = step_stride_[b], on = next.frame - *step_anchor_;
      const bool has = !(b ? next.forces : next.velocities).empty();
      if (!held || every == 0 || has == (on % every == 0)) continue;
      return TrajError::invalid(fmt::format(
          "TNG frame {} at step {} {} {}, off the stride of {} frames at which the file holds "
          "them from step {} (frames one step apart, once one of them lacks a block the file "
          "holds, keep each block at one stride){}",
          frames_, next.frame, has ? "has" : "lacks", what, every, *step_anchor_,
          block_ways(what)));
    }
  if (pending_.empty()) return std::nullopt;
  if (const char* what = lacking(next);
      what && lone_set_ && next.frame - pending_.back().frame == 1 &&
      joins(pending_, run_stride_, sets_.empty(), next))
    return TrajError::invalid(fmt::format(
        "TNG frame {} at step {} lacks {}, which the file holds, in a run of frames one step apart "
        "from step {} that follows a frame set of one frame (frames one step apart with every "
        "block go one to a frame set, and so does a first frame after step 0; GROMACS misreads "
        "the blocks of the frames after such a frame set where some lack them){}",
        frames_, next.frame, what, pending_.front().frame, block_ways(what)));
  if (joins(pending_, run_stride_, sets_.empty(), next))
    return tail_refusal(pending_, stride_, sets_.empty(), next);
  // The frames a frame set opens with are the frames that do not join the
  // run before them; they must hold every block the file holds.
  const Frame& last = pending_.back();
  const std::int64_t gap = next.frame - last.frame;
  const bool last_opens = pending_.size() >= 2 && gap != run_stride_;
  if (const char* what = last_opens ? lacking(last) : nullptr)
    return TrajError::invalid(fmt::format(
        "TNG frame {} at step {} cannot follow step {}, whose frame lacks {} and would then open "
        "a frame set; a frame without {} lies within a run of frames at one step, after one "
        "with them{}",
        frames_, next.frame, last.frame, what, what, block_ways(what)));
  if (auto refused = alone_refusal(next)) return refused;
  if (last_opens && joins(std::span<const Frame>(&last, 1), 0, false, next))
    return tail_refusal(std::span<const Frame>(&last, 1), run_stride_, false, next);
  if (const char* what = lacking(next))
    return TrajError::invalid(fmt::format(
        "TNG frame {} at step {} lacks {}, which the file holds, and would open a frame set (it "
        "does not continue the run of frames before it at its step and pattern of {}); a frame "
        "without {} lies within a run of frames at one step, after one with them{}",
        frames_, next.frame, what, what, what, block_ways(what)));
  return closing_refusal(next);
}

std::array<std::size_t, 3> TngWriter::held_of(std::size_t count) const {
  std::array<std::size_t, 3> held = {count, 0, 0};
  for (std::size_t j = 0; j < count; ++j)
    held[1] += !pending_[j].velocities.empty(), held[2] += !pending_[j].forces.empty();
  return held;
}

bool TngWriter::misread_after_last(std::size_t count, std::int64_t length) const {
  return length == last_length_ && held_of(count) != last_held_;
}

std::optional<TrajError> TngWriter::alone_refusal(const Frame& next) const {
  // The first pending frame would be a frame set alone, as long as the
  // frame set before, which holds more frames: where a run of two frames
  // ends at `next`, a step on from its last, or a frame alone does.
  const std::size_t k = pending_.size();
  const std::int64_t gap = next.frame - pending_.back().frame;
  const bool alone = (k == 2 && gap != run_stride_) ||
                     (k == 1 && !joins(pending_, run_stride_, sets_.empty(), next));
  const std::int64_t length = k == 2 ? run_stride_ : gap;
  if (!alone || lacking(next) || !misread_after_last(1, length)) return std::nullopt;
  const char* what = has_velocities_ && last_held_[1] < last_held_[0] ? "velocities" : "forces";
  return TrajError::invalid(fmt::format(
      "TNG frame {} at step {} would leave the frame at step {} alone in a frame set {} steps "
      "long, after one as long of {} frames, some without {}: GROMACS would read it as that "
      "one's count of frames, showing frames the file lacks{}",
      frames_, next.frame, pending_.front().frame, length, last_held_[0], what,
      block_ways(what)));
}

TrajResult<void> TngWriter::close_run(std::size_t count, bool at_end) {
  // The library carries a frame set's stride and count into the next frame
  // set until it reads there (GROMACS then shows frames the file lacks): a
  // frame set of many frames is followed by one of its last frame alone.
  const std::int64_t s = run_stride_;
  std::size_t whole = count;  // past the last frame of every block the file holds
  while (whole > 0 && lacking(pending_[whole - 1])) --whole;
  const std::size_t j = whole - 1, tail = count - j;
  for (const auto& [forces, into] : {std::pair{false, &vel_stride_}, {true, &force_stride_}}) {
    const std::size_t every = period(std::span<const Frame>(pending_.data(), count), forces);
    *into = static_cast<std::int64_t>(every > 0 ? every : tail) * s;
    // Frames one step apart keep the strides their first frame set took.
    std::int64_t& fixed = step_stride_[forces ? 1 : 0];
    if (s == 1 && one_step_runs_ && (forces ? has_forces_ : has_velocities_)) {
      if (fixed > 0) *into = fixed;
      else fixed = *into;
    }
  }
  if (whole < count) {
    // Frames after the last with every block close the run in a frame set
    // of their own that opens with it, its blocks at the run's strides.
    if (j > 0)
      if (auto ok = write_set(j, static_cast<std::int64_t>(j) * s, s, run_per_frame_); !ok)
        return ok;
    // A block the tail holds once is found next where the next frame set
    // opens.
    if (!at_end && !(s == 1 && one_step_runs_))
      vel_stride_ = force_stride_ = static_cast<std::int64_t>(tail) * s;
    const std::int64_t length = at_end ? static_cast<std::int64_t>(tail - 1) * s + 1
                                       : static_cast<std::int64_t>(tail) * s;
    return write_set(tail, length, s, run_per_frame_);
  }
  // Frames one step apart with every block stay in one frame set (GROMACS
  // misreads the blocks of a frame set of one frame one step long after
  // them, and those of the frame set after one).
  if (s == 1 && count > 1 && one_step_runs_)
    return write_set(count, static_cast<std::int64_t>(count), s, run_per_frame_);
  // A run of two frames whose first, alone, would be misread after the
  // frame set before is one frame set (its last frame alone at the end).
  if (count == 2 && misread_after_last(1, s))
    return write_set(2, at_end ? s + 1 : 2 * s, s, run_per_frame_);
  if (count > 1)
    if (auto ok = write_set(count - 1, static_cast<std::int64_t>(count - 1) * s, s, run_per_frame_);
        !ok)
      return ok;
  return write_set(1, s, s, run_per_frame_);
}

TrajResult<void> TngWriter::add_frame(Frame next) {
  if (!pending_.empty() && !joins(pending_, run_stride_, sets_.empty(), next)) {
    // The frame set closes at its last frame when the next one is a stride
    // on, else before its last frame, which opens the next frame set.
    const Frame& p = pending_.back();
    const std::int64_t gap = next.frame - p.frame;
    const std::size_t k = pending_.size();
    if (k == 1) {
      double per = time_per_frame_;
      if (next.time_s > p.time_s) per = (next.time_s - p.time_s) / static_cast<double>(gap);
      if (auto ok = write_set(1, gap, gap, per); !ok) return ok;
    } else if (gap == run_stride_) {
      if (auto ok = close_run(k); !ok) return ok;
    } else {
      if (auto ok = close_run(k - 1); !ok) return ok;
      return add_frame(std::move(next));
    }
  }
  if (pending_.size() == 1) run_stride_ = next.frame - pending_.front().frame;
  if (!pending_.empty()) run_per_frame_ = rate_with(pending_, next);
  one_step_runs_ = one_step_runs_ || (!pending_.empty() && run_stride_ == 1);
  if (one_step_runs_ && !step_anchor_) step_anchor_ = pending_.front().frame;
  // The strides of frames one step apart: from the first of them to the
  // next frame with the block.
  for (const auto& [held, b] : {std::pair{has_velocities_, 0}, std::pair{has_forces_, 1}})
    if (step_anchor_ && held && step_stride_[b] == 0 && next.frame > *step_anchor_ &&
        !(b ? next.forces : next.velocities).empty())
      step_stride_[b] = next.frame - *step_anchor_;
  pending_.push_back(std::move(next));
  return {};
}

TrajResult<std::vector<unsigned char>> TngWriter::compressed(const float* values,
                                                             std::size_t frames,
                                                             bool velocities) {
  auto a = need_api();
  if (!a) return core::traj_fail(a.error());
  const tng::Api& api = **a;
  int (&algo)[4] = velocities ? vel_algo_ : pos_algo_;
  bool& many = velocities ? vel_algo_frames_ : pos_algo_frames_;
  // The coding is chosen for the first block and kept, as the library does;
  // the coding between frames, for the first block of many frames.
  const bool first = algo[0] == -1 || (frames > 1 && !many);
  if (frames > 1) many = true;
  auto* data = const_cast<float*>(values);
  const int natoms = static_cast<int>(n_atoms_);
  const int nframes = static_cast<int>(frames);
  int n = 0;
  char* bytes = nullptr;
  if (velocities)
    bytes = first ? api.compress_vel_float_find_algo(data, natoms, nframes, 0.001f, 2, algo, &n)
                  : api.compress_vel_float(data, natoms, nframes, 0.001f, 2, algo, &n);
  else
    bytes = first ? api.compress_pos_float_find_algo(data, natoms, nframes, 0.001f, 2, algo, &n)
                  : api.compress_pos_float(data, natoms, nframes, 0.001f, 2, algo, &n);
  if (!bytes || n <= 0) {
    std::free(bytes);
    return core::traj_fail(TrajError::io(fmt::format(
        "TNG compression of the {} of frame {} failed", velocities ? "velocities" : "positions",
        frames_ - 1)));
  }
  std::vector<unsigned char> out(reinterpret_cast<unsigned char*>(bytes),
                                 reinterpret_cast<unsigned char*>(bytes) + n);
  std::free(bytes);
  return out;
}

TrajResult<void> TngWriter::write_set(std::size_t count, std::int64_t length, std::int64_t stride,
                                      double per_frame) {
  // GROMACS's TNG library keeps a block's buffer from a frame set to the
  // next one as long, sized for the frames the block held there: more
  // frames overrun it (steps 0, 4, 6, 8, 10 end gmx dump so), fewer are
  // misread. A frame set as long as the one before whose blocks hold other
  // numbers of frames opens with its first frame alone, where its second
  // frame holds every block (so do all its frames then).
  const std::array<std::size_t, 3> held = held_of(count);
  if (count >= 2 && stride >= 2 && misread_after_last(count, length) && !lacking(pending_[1])) {
    if (auto ok = write_set(1, stride, stride, per_frame); !ok) return ok;
    return write_set(count - 1, length - stride, stride, per_frame);
  }
  const Frame& p = pending_.front();
  // A frame set of one frame whose next frame is one step on stores its
  // blocks at a stride past every frame (a first frame after frame 0 is
  // then the only one of its stride past frame 0, as the library counts
  // strides from the frame set's start).
  // A file of one frame, which pytng cannot read, has stride 1 from step 0
  // (chemfiles reads no other), else a stride just past its step.
  const bool only = sets_.empty() && count == pending_.size() && frames_ == 1 && fd_closing_;
  std::int64_t block_stride = count == 1 && stride == 1 ? kLoneStride : stride;
  if (only) block_stride = p.frame + 1;

  const std::size_t k = sets_.size();
  std::vector<unsigned char> out;
  if (end_ == 0) out = file_head();
  const std::uint64_t at = out.size() + end_;
  // The first frame set starts at frame 0 whatever the first step (GROMACS
  // loses, or never finishes reading, files whose first frame set starts
  // later), its blocks at the first frame.
  const std::int64_t set_first = k == 0 ? 0 : p.frame;
  const std::int64_t set_frames = length + (p.frame - set_first);
  std::vector<unsigned char> set;
  put64(set, static_cast<std::uint64_t>(set_first));
  put64(set, static_cast<std::uint64_t>(set_frames));
  const auto link = [this, k](std::size_t back) {
    return k >= back ? sets_[k - back] : static_cast<std::uint64_t>(-1);
  };
  put64(set, static_cast<std::uint64_t>(-1));  // next, set when it is written
  put64(set, link(1));
  put64(set, static_cast<std::uint64_t>(-1));
  put64(set, link(kMediumStride));
  put64(set, static_cast<std::uint64_t>(-1));
  put64(set, link(kLongStride));
  // A first frame set from frame 0 to a later first frame keeps that
  // frame's time as it is: no time per frame, not a start time computed back.
  const bool from_zero = p.frame != set_first;
  put64(set, std::bit_cast<std::uint64_t>(p.time_s));
  put64(set, std::bit_cast<std::uint64_t>(from_zero ? 0.0 : per_frame));

  const std::size_t n3 = n_atoms_ * 3;
  out.reserve(out.size() + count * n3 * 4 + 1024);
  put_block(out, "TRAJECTORY FRAME SET", kFrameSetId, set);
  std::vector<float> values;
  std::vector<std::size_t> every(count);
  for (std::size_t j = 0; j < count; ++j) every[j] = j;
  // A data block of the frame set's frames that hold it: float data, per
  // frame (and atom), stored from the first of them every `stride` frames.
  const auto data = [&](std::string_view name, std::int64_t id, std::size_t n, bool particles,
                        bool tng_compressed, bool velocity, const float* (*of)(const Frame&),
                        const std::vector<std::size_t>& which,
                        std::int64_t stride) -> TrajResult<void> {
    values.resize(which.size() * n);
    for (std::size_t j = 0; j < which.size(); ++j)
      std::copy_n(of(pending_[which[j]]), n, values.data() + j * n);
    std::vector<unsigned char> c;
    c.push_back(tng::kFloatData);
    c.push_back(particles ? 3 : 1);
    c.push_back(1);  // sparse: first frame and stride follow
    put64(c, particles ? 3 : n);
    put64(c, tng_compressed ? 2 : 3);
    put64(c, std::bit_cast<std::uint64_t>(tng_compressed ? 1000.0 : 1.0));
    put64(c, static_cast<std::uint64_t>(pending_[which.front()].frame));
    put64(c, static_cast<std::uint64_t>(stride));
    if (particles) put64(c, 0), put64(c, n_atoms_);
    if (tng_compressed) {
      auto bytes = compressed(values.data(), which.size(), velocity);
      if (!bytes) return core::traj_fail(bytes.error());
      c.insert(c.end(), bytes->begin(), bytes->end());
    } else {
      const uLong raw = static_cast<uLong>(values.size() * sizeof(float));
      uLongf len = compressBound(raw);
      const std::size_t head = c.size();
      c.resize(head + len);
      if (compress2(c.data() + head, &len, reinterpret_cast<const Bytef*>(values.data()), raw,
                    Z_BEST_SPEED) != Z_OK)
        return core::traj_fail(TrajError::io("TNG gzip compression failed"));
      c.resize(head + len);
    }
    put_block(out, name, id, c);
    return {};
  };
  // Every frame set holds every block the file holds (GROMACS reads the
  // blocks of the first frame set, and shows a later one that lacks one
  // with the values of the one before): box and positions in every frame,
  // velocities and forces in the frames that have them, which the run's
  // layout places every so many frames.
  if (auto ok = data("BOX SHAPE", tng::kBoxShape, 9, false, false, false,
                     [](const Frame& f) -> const float* { return f.box; }, every, block_stride);
      !ok)
    return ok;
  if (auto ok = data("POSITIONS", tng::kPositions, n3, true, pos_compressed_.value_or(false), false,
                     [](const Frame& f) { return f.positions.data(); }, every, block_stride);
      !ok)
    return ok;
  for (const bool forces : {false, true}) {
    if (!(forces ? has_forces_ : has_velocities_)) continue;
    std::vector<std::size_t> which;
    for (std::size_t j = 0; j < count; ++j)
      if (!(forces ? pending_[j].forces : pending_[j].velocities).empty()) which.push_back(j);
    if (which.empty())
      return core::traj_fail(TrajError::invalid(fmt::format(
          "TNG frame set from step {} would hold no {}", p.frame,
          forces ? "forces" : "velocities")));
    std::int64_t s = block_stride;
    if (which.size() > 1)
      s = pending_[which[1]].frame - pending_[which[0]].frame;
    else if (count > 1)
      s = forces ? force_stride_ : vel_stride_;
    auto ok = forces ? data("FORCES", tng::kForces, n3, true, false, false,
                            [](const Frame& f) { return f.forces.data(); }, which, s)
                     : data("VELOCITIES", tng::kVelocities, n3, true,
                            vel_compressed_.value_or(false), true,
                            [](const Frame& f) { return f.velocities.data(); }, which, s);
    if (!ok) return ok;
  }

  const auto io = [](TrajResult<void> r) -> TrajResult<void> {
    if (r) return r;
    return core::traj_fail(TrajError::io(r.error().message()));
  };
  if (auto ok = io(write_all(fd_, out.data(), out.size(), end_)); !ok) return ok;
  // The frame sets before link to this one: the last, and the ones a
  // medium and a long stride of frame sets back.
  for (const auto& [back, slot] :
       {std::pair{std::size_t{1}, 2}, std::pair{std::size_t(kMediumStride), 4},
        std::pair{std::size_t(kLongStride), 6}}) {
    if (k < back) continue;
    std::vector<unsigned char>& earlier = recent_[(k - back) % recent_.size()];
    put64_at(earlier.data() + 8 * slot, at);
    if (auto ok = io(patch(sets_[k - back], "TRAJECTORY FRAME SET", earlier)); !ok) return ok;
  }
  if (recent_.empty()) recent_.resize(kLongStride + 1);
  recent_[k % recent_.size()] = std::move(set);
  sets_.push_back(at);
  lone_set_ = count == 1;
  last_length_ = length, last_held_ = held;
  end_ += out.size();
  if (k == 0) per_set_ = set_frames;
  stride_ = stride;
  time_per_frame_ = per_frame;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  // The file header names the last frame set written, so that a file whose
  // writer stopped reads the frames before.
  return io(patch(0, "GENERAL INFO", general_info()));
}

TrajResult<void> io_tng_close_writer(TngWriter& w) {
  if (w.fd_ < 0) return {};
  TrajResult<void> closed;
  w.fd_closing_ = true;
  if (!w.pending_.empty()) {
    // The last frame is a frame set of its own, a frame long, at the stride
    // before (GROMACS loses the last frames of some longer last frame sets).
    // Frames after the file's last frame with every block it holds end it
    // in a frame set opening with that frame, which ends at the last.
    if (const std::size_t k = w.pending_.size();
        w.lacking(w.pending_.back()) || (w.one_step_runs_ && k > 1 && w.run_stride_ == 1)) {
      closed = w.close_run(k, true);
    } else if (k == 2 && w.misread_after_last(1, w.run_stride_)) {
      closed = w.close_run(k, true);
    } else {
      if (k > 1) closed = w.close_run(k - 1);
      if (closed) closed = w.write_set(1, 1, w.stride_, w.time_per_frame_);
    }
  } else if (w.end_ == 0) {
    const auto head = w.file_head();
    closed = write_all(w.fd_, head.data(), head.size(), 0);
    if (!closed) closed = core::traj_fail(TrajError::io(closed.error().message()));
  }
  w.pending_.clear();
  if (::close(w.fd_) != 0 && closed) closed = core::traj_fail(TrajError::io_errno(errno));
  w.fd_ = -1;
  return detail::placed(std::move(closed), "tng", w.path_);
}

}  // namespace sylo::io
