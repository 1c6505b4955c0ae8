#include "sylo/io/trr.hpp"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "value_checks.hpp"
#include "xdr/path.hpp"
#include "xdr/revalidate.hpp"
#include "xdr/trr_codec.hpp"
#include "xdr/xdr.hpp"

namespace sylo::io {

using core::Float3;
using core::Float4;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

TrajResult<std::string> io_trr_check_path(std::string_view path) {
  if (!core::utf8_valid(path)) return traj_fail(TrajError::invalid("TRR path is not valid UTF-8"));
  if (xdr::has_nul(path)) return traj_fail(TrajError::invalid("TRR path contains interior NUL"));
  return std::string(path);
}

TrajError io_trr_status_to_traj_error(int status, XdrTask task) {
  return TrajError::parse("trr error: " + XdrError::call_failed(status, task).text());
}

namespace {

// A failed call of the stream at `path`, with the system's reason when it gave one.
TrajError trr_stream_failure(int status, XdrTask task, const xdr::XdrFile& file,
                             std::string_view path) {
  XdrError e = XdrError::call_failed(status, task);
  if (file.error() != 0) e.note = detail::errno_text(file.error());
  return detail::at_file(TrajError::io("trr error: " + e.text()), "trr", path);
}

// A file to read, opened by its checked path (no FIFO: it is read by path again).
TrajResult<std::pair<std::string, std::unique_ptr<xdr::XdrFile>>> open_for_read(
    std::string_view path) {
  auto text = io_trr_check_path(path);
  if (!text) return traj_fail(std::move(text.error()));
  auto handle = xdr::XdrFile::open_checked(*text, xdr::XdrFile::Mode::Read, core::FifoUse::Refuse);
  if (!handle)
    return traj_fail(detail::open_refusal(TrajError::Kind::Io, "trr", handle.error(),
                                          fmt::format("failed to open TRR for read: {}", *text)));
  return std::pair{std::move(*text), std::move(*handle)};
}

// The first value of a frame just read that is not finite as handed out
// (every block read in its unit out: positions and velocities in Å), by
// the finite tests the decoding made; blocks not read (null) pass.
std::optional<TrajError> frame_values_refusal(const xdr::TrrHeader& h,
                                              const xdr::TrrFinite& finite, const float* box,
                                              const float* x, const float* v, const float* f,
                                              std::size_t n) {
  if (const auto t = static_cast<float>(h.time); !std::isfinite(t))
    return detail::not_finite("TRR time", t);
  if (const auto l = static_cast<float>(h.lambda); !std::isfinite(l))
    return detail::not_finite("TRR lambda", l);
  if (box && h.box_size)
    if (auto refused = detail::nm_box_refusal("TRR", box)) return refused;
  const struct {
    const float* values;
    bool given, finite;
    const char* field;
  } rows[] = {{x, h.has_x(), finite.x, "coordinate"},
              {v, h.has_v(), finite.v, "velocity"},
              {f, h.has_f(), finite.f, "force"}};
  for (const auto& r : rows) {
    if (!r.values || !r.given || r.finite) continue;
    const std::size_t i = detail::first_not_finite(r.values, 3 * n);
    if (i == 3 * n) continue;  // finite values too large to add
    return detail::row_not_finite("TRR", r.field, i / 3, static_cast<int>(i % 3), r.values[i]);
  }
  return std::nullopt;
}

// read_raw's status for a frame refused for a value it holds.
constexpr int kValueRefused = -1000;

}  // namespace

// ---- reader ----------------------------------------------------------------------

TrrReader::~TrrReader() = default;


struct TrrReaderAccess {
  static TrajError at_frame(const TrrReader& r, TrajError e) {
    return detail::at_file(std::move(e), "trr", r.path_, r.next_frame_);
  }
  // Whether the file ends inside the frame whose records begin at `at`,
  // the one being read or passed: the file's end then, told once, the
  // reader left at that frame.
  static bool cut_at(TrrReader& r, std::uint64_t at) {
    // A file that ends inside its first frame holds no frame: refused.
    if (r.next_frame_ == 0) return false;
    const char* part = xdr::trr_part_cut_at(*r.handle_, at, static_cast<std::int32_t>(r.n_atoms_));
    if (!part) return false;
    (void)r.handle_->seek(at);
    r.starts_.note_end(r.next_frame_);
    r.cut_.tell(r.path_, r.next_frame_, fmt::format("the file ends in its {}", part));
    return true;
  }

  static TrajError read_failure(const TrrReader& r, int status) {
    if (status == kValueRefused && r.refusal_) return at_frame(r, *r.refusal_);
    return at_frame(r, io_trr_status_to_traj_error(status, XdrTask::Read));
  }

  // Reads the next frame into the reader's buffers. A frame is a record
  // holding positions: records without them (velocities or forces written
  // at other intervals) are passed over, their blocks unread. Velocities
  // and forces are decoded only when wanted; blocks the frame lacks leave
  // the buffers alone. Positions land in x_out (n * 3 floats) when given,
  // else in the reader's own buffer; positions and velocities in Å. The
  // status: the frame is there (kOk), or the file ended before it or inside
  // it (kEndOfFile; cut_at: told once), or the frame is damaged.
  static int read_raw(TrrReader& r, bool want_v, bool want_f, xdr::TrrHeader& h, float box[9],
                      float* x_out = nullptr) {
    const int st = read_records(r, want_v, want_f, h, box, x_out);
    if (st != xdr::kOk && st != xdr::kEndOfFile && st != kValueRefused && cut_at(r, r.frame_at_))
      return xdr::kEndOfFile;
    return st;
  }
  static int read_records(TrrReader& r, bool want_v, bool want_f, xdr::TrrHeader& h,
                          float box[9], float* x_out) {
    xdr::XdrFile& file = *r.handle_;
    const std::uint64_t start = file.tell();
    r.frame_at_ = start;
    if (r.starts_.wants(r.next_frame_)) r.starts_.note(r.next_frame_, {start});
    for (;;) {
      if (const int st = xdr::trr_read_header(file, h); st != xdr::kOk) {
        if (st == xdr::kEndOfFile) r.starts_.note_end(r.next_frame_);
        return st;
      }
      // Buffers are sized for the first frame's atom count.
      if (static_cast<std::size_t>(h.natoms) != r.n_atoms_) return xdr::kHeader;
      if (h.body_bytes() > file.remaining()) return h.short_body_status();
      if (h.has_x()) break;
      if (!file.skip(h.body_bytes())) return h.short_body_status();
    }
    const std::size_t n = r.n_atoms_;
    try {
      if (!x_out && r.positions_.size() != 3 * n) r.positions_.assign(3 * n, 0.0f);
      if (want_v && r.velocities_.size() != n) r.velocities_.assign(n, Float3{});
      if (want_f && r.forces_.size() != n) r.forces_.assign(n, Float3{});
    } catch (const std::bad_alloc&) {
      return xdr::kNoMem;
    }
    float* const x = x_out ? x_out : r.positions_.data();
    float* const v = want_v ? reinterpret_cast<float*>(r.velocities_.data()) : nullptr;
    float* const f = want_f ? reinterpret_cast<float*>(r.forces_.data()) : nullptr;
    xdr::TrrFinite finite;
    if (const int st = xdr::trr_read_body(file, h, box, x, v, f, 10.0f, 10.0f, &finite);
        st != xdr::kOk)
      return st;
    r.refusal_ = frame_values_refusal(h, finite, box, x, v, f, n);
    if (!r.refusal_) return xdr::kOk;
    (void)file.seek(start);  // the reader stays at the frame refused
    return kValueRefused;
  }

  // The headers of the records from `offset` up to and including the next
  // one holding positions (the frame), with a check that each body is
  // there; offset then is where the records after the frame begin. size is
  // the file size as last known, asked again when a body seems to pass it.
  static int skip_one(const TrrReader& r, std::uint64_t& offset, std::uint64_t& size) {
    const xdr::XdrFile& file = *r.handle_;
    for (std::uint64_t at = offset;;) {
      xdr::TrrHeader h;
      std::uint64_t head = 0;
      if (const int st = xdr::trr_peek_header(file, at, h, head); st != xdr::kOk) return st;
      if (static_cast<std::size_t>(h.natoms) != r.n_atoms_) return xdr::kHeader;
      const std::uint64_t end = at + head + h.body_bytes();
      if (end > size) size = file.file_size();
      if (end > size) return h.short_body_status();
      at = end;
      if (h.has_x()) {
        offset = at;
        return xdr::kOk;
      }
    }
  }

  static TrajResult<std::optional<TrrFrame>> read_frame(TrrReader& r, const TrrInclude& inc) {
    float box[9] = {};
    xdr::TrrHeader h;
    const int st = read_raw(r, inc.velocities, inc.forces, h, box);
    if (st == xdr::kEndOfFile) return std::optional<TrrFrame>{};
    if (st != xdr::kOk) return traj_fail(read_failure(r, st));
    ++r.next_frame_;
    const std::size_t n = r.n_atoms_;
    TrrFrame fr;
    fr.coords.resize(n);
    fill_coords(r, fr.coords.data());
    if (inc.velocities && h.has_v()) fr.velocities.emplace(r.velocities_.begin(), r.velocities_.end());
    if (inc.forces && h.has_f()) fr.forces.emplace(r.forces_.begin(), r.forces_.end());
    fr.box = inc.box ? io_xdr_box_to_frame_box(box) : FrameBox::none();
    fr.has_time = inc.time;
    fr.time = static_cast<float>(h.time);
    fr.has_lambda = inc.lambda;
    fr.lambda = static_cast<float>(h.lambda);
    return std::optional<TrrFrame>(std::move(fr));
  }

  static void fill_coords(const TrrReader& r, Float4* out) {
    const std::size_t n = r.n_atoms_;
    const float* p = r.positions_.data();
    for (std::size_t j = 0; j < n; ++j) out[j] = Float4{p[3 * j], p[3 * j + 1], p[3 * j + 2], 1.0f};
  }

  static TrajResult<std::size_t> read_chunk(TrrReader& r, std::size_t max_frames,
                                            FrameChunkBuilder& b) {
    b.reset(r.n_atoms_, max_frames);
    const std::size_t n = r.n_atoms_;
    // With a triples target the positions are decoded straight into it (in
    // Å): one pass over the chunk, whose buffers are recycled and warm.
    float* const triples = b.triples_for(max_frames);
    for (std::size_t i = 0; i < max_frames; ++i) {
      float box[9] = {};
      xdr::TrrHeader h;
      const int st = read_raw(r, b.include_velocities, b.include_forces, h, box,
                              triples ? triples + 3 * n * i : nullptr);
      if (st == xdr::kEndOfFile) return i;
      if (st != xdr::kOk) return traj_fail(read_failure(r, st));
      const FrameBox fb = b.include_box ? io_xdr_box_to_frame_box(box) : FrameBox::none();
      const std::optional<float> time =
          b.include_time ? std::optional<float>(static_cast<float>(h.time)) : std::nullopt;
      if (triples) {
        b.begin_frame_triples(fb, time);
      } else {
        auto run = b.begin_frame_overwrite(fb, time);
        fill_coords(r, run.data());
      }
      b.set_step(h.step);

      std::optional<std::span<const Float3>> vel, frc;
      // A frame without velocities or forces gives none, never zeros.
      if (b.include_velocities && h.has_v()) vel = std::span<const Float3>(r.velocities_);
      if (b.include_forces && h.has_f()) frc = std::span<const Float3>(r.forces_);
      const std::optional<float> lambda =
          b.include_lambda ? std::optional<float>(static_cast<float>(h.lambda)) : std::nullopt;
      if (auto ok = b.set_extras(vel, frc, lambda); !ok)
        return traj_fail(at_frame(r, std::move(ok.error())));
      ++r.next_frame_;
    }
    return max_frames;
  }

  // Whole frames decoded straight into out (x, y, z per atom, Å), or, with
  // a selection, the chosen atoms gathered from the reader's buffer.
  [[nodiscard]] static TrajResult<std::size_t> read_into(
      TrrReader& r, std::size_t max_frames, std::span<float> out,
      const std::vector<std::size_t>* selection) {
    const std::size_t n = r.n_atoms_;
    const std::size_t per = 3 * (selection ? selection->size() : n);
    if (per == 0 || out.size() < per) return std::size_t{0};
    const std::size_t count = std::min(out.size() / per, max_frames);
    for (std::size_t i = 0; i < count; ++i) {
      float* dst = out.data() + i * per;
      xdr::TrrHeader h;
      const int st = read_raw(r, false, false, h, nullptr, selection ? nullptr : dst);
      if (st == xdr::kEndOfFile) return i;
      if (st != xdr::kOk) return traj_fail(read_failure(r, st));
      ++r.next_frame_;
      if (selection) {
        const float* p = r.positions_.data();
        for (std::size_t k = 0; k < selection->size(); ++k) {
          const float* a = p + 3 * (*selection)[k];
          dst[3 * k] = a[0], dst[3 * k + 1] = a[1], dst[3 * k + 2] = a[2];
        }
      }
    }
    return count;
  }

  // Validates a new selection once; the caches keep their content on failure.
  [[nodiscard]] static TrajResult<void> cache_selection(
      TrrReader& r, std::span<const std::uint32_t> atom_indices) {
    if (std::ranges::equal(atom_indices, r.cached_selection_)) return {};
    auto idx = core::io_selection_to_indices(atom_indices, r.n_atoms_);
    if (!idx) return traj_fail(std::move(idx.error()));
    r.selection_indices_ = std::move(*idx);
    r.cached_selection_.assign(atom_indices.begin(), atom_indices.end());
    return {};
  }

  [[nodiscard]] static TrajResult<std::size_t> read_into_selected(
      TrrReader& r, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
      std::span<float> out) {
    if (auto ok = cache_selection(r, atom_indices); !ok) return traj_fail(std::move(ok.error()));
    return read_into(r, max_frames, out, &r.selection_indices_);
  }

  // As read_chunk, with the listed atoms taken from each frame read.
  static TrajResult<std::size_t> read_chunk_selected(TrrReader& r, std::size_t max_frames,
                                                     std::span<const std::uint32_t> atom_indices,
                                                     FrameChunkBuilder& b) {
    if (auto ok = cache_selection(r, atom_indices); !ok) return traj_fail(std::move(ok.error()));
    const std::vector<std::size_t>& sel = r.selection_indices_;
    const std::size_t k = sel.size();
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    b.reset(k, m);
    const bool triples = b.triples_for(m) != nullptr;
    for (std::size_t i = 0; i < m; ++i) {
      float box[9] = {};
      xdr::TrrHeader h;
      const int st = read_raw(r, b.include_velocities, b.include_forces, h, box);
      if (st == xdr::kEndOfFile) return i;
      if (st != xdr::kOk) return traj_fail(read_failure(r, st));
      const FrameBox fb = b.include_box ? io_xdr_box_to_frame_box(box) : FrameBox::none();
      const std::optional<float> time =
          b.include_time ? std::optional<float>(static_cast<float>(h.time)) : std::nullopt;
      const float* p = r.positions_.data();
      if (triples) {
        float* out = b.begin_frame_triples(fb, time);
        for (std::size_t j = 0; j < k; ++j) {
          const float* a = p + 3 * sel[j];
          out[3 * j] = a[0], out[3 * j + 1] = a[1], out[3 * j + 2] = a[2];
        }
      } else {
        Float4* out = b.begin_frame_overwrite(fb, time).data();
        for (std::size_t j = 0; j < k; ++j) {
          const float* a = p + 3 * sel[j];
          out[j] = Float4{a[0], a[1], a[2], 1.0f};
        }
      }
      b.set_step(h.step);
      std::optional<std::span<const Float3>> vel, frc;
      if (b.include_velocities && h.has_v()) {
        r.picked_velocities_.resize(k);
        for (std::size_t j = 0; j < k; ++j) r.picked_velocities_[j] = r.velocities_[sel[j]];
        vel = std::span<const Float3>(r.picked_velocities_);
      }
      if (b.include_forces && h.has_f()) {
        r.picked_.resize(k);
        for (std::size_t j = 0; j < k; ++j) r.picked_[j] = r.forces_[sel[j]];
        frc = std::span<const Float3>(r.picked_);
      }
      const std::optional<float> lambda =
          b.include_lambda ? std::optional<float>(static_cast<float>(h.lambda)) : std::nullopt;
      if (auto ok = b.set_extras(vel, frc, lambda); !ok)
        return traj_fail(at_frame(r, std::move(ok.error())));
      ++r.next_frame_;
    }
    return m;
  }

  // Runs a call of the reader on the file as it now stands: what is known
  // of it is checked first, and the starts it notes are sealed after.
  template <class Body>
  static auto call(TrrReader& r, Body&& body) -> decltype(body()) {
    return r.starts_.around(detail::xdr_positional(*r.handle_),
                            [&] { return revalidate(r, r.next_frame_); }, body);
  }

  // A file that changed since it was last read is read again from its
  // start, up to frame `target`: frames of another atom count are refused.
  [[nodiscard]] static TrajResult<void> revalidate(TrrReader& r, std::size_t target,
                                                      bool rewind = false) {
    const auto first_atoms = [&]() -> std::optional<std::int64_t> {
      xdr::TrrHeader h;
      std::uint64_t head = 0;
      if (xdr::trr_peek_header(*r.handle_, 0, h, head) != xdr::kOk) return std::nullopt;
      return h.natoms;
    };
    return detail::revalidate_xdr(
        {*r.handle_, r.starts_, r.next_frame_, r.n_atoms_, "TRR", "trr", r.path_}, target, rewind,
        io_trr_status_to_traj_error(xdr::kNr, XdrTask::Seek), first_atoms,
        [&](std::size_t n) { return skip(r, n); });
  }

  // Passes over n frames by the sizes in their headers: straight to the
  // furthest frame whose start is known, then frame by frame.
  static TrajResult<std::size_t> skip(TrrReader& r, std::size_t n) {
    xdr::XdrFile& file = *r.handle_;
    std::uint64_t size = file.file_size();
    std::uint64_t offset = file.tell();
    const auto pass = [&](std::uint64_t& at) -> TrajResult<bool> {
      const int st = skip_one(r, at, size);
      if (st == xdr::kEndOfFile || (st != xdr::kOk && cut_at(r, at))) return false;
      if (st != xdr::kOk) return traj_fail(read_failure(r, st));
      return true;
    };
    auto done = r.starts_.skip(r.next_frame_, offset, n, pass);
    if (!file.seek(offset))
      return traj_fail(
          detail::at_file(io_trr_status_to_traj_error(xdr::kNr, XdrTask::Seek), "trr", r.path_));
    return done;
  }

  static TrajResult<std::unique_ptr<TrrReader>> open(std::string_view path) {
    // The file is read again by path for its atom and frame counts: a FIFO will not do.
    auto opened = open_for_read(path);
    if (!opened) return traj_fail(std::move(opened.error()));
    auto& [text, handle] = *opened;
    const auto fail = [&](int status) {
      return traj_fail(
          detail::at_file(io_trr_status_to_traj_error(status, XdrTask::Read), "trr", text));
    };
    std::int32_t natoms = 0;
    const int st = xdr::read_trr_natoms(text, natoms);
    if (st != xdr::kOk || natoms <= 0) return fail(st);
    // Every atom costs at least a byte of some frame: a larger count is damage,
    // and must not size the buffers.
    if (static_cast<std::uint64_t>(natoms) > handle->file_size()) return fail(xdr::kHeader);
    std::unique_ptr<TrrReader> r(new TrrReader());
    // The count passes every frame by its header: where they begin is kept.
    std::uint64_t count = 0;
    std::vector<std::uint64_t> starts;
    bool counted = false;
    try {
      counted = xdr::trr_scan_frames(*handle, count, starts) == xdr::kOk;
    } catch (const std::bad_alloc&) {
      counted = false;
      starts.clear();  // no count and nothing kept: frames are passed as they come
    }
    r->starts_.key(io_file_identity(handle->fd()));
    for (std::size_t k = 0; k < starts.size(); ++k) r->starts_.note(k, {starts[k]});
    if (counted) r->starts_.note_end(static_cast<std::size_t>(count));
    r->handle_ = std::move(handle);
    r->starts_.seal(detail::xdr_positional(*r->handle_));
    r->n_atoms_ = static_cast<std::size_t>(natoms);
    r->path_ = std::move(text);
    return r;
  }

  static TrajResult<void> rewind(TrrReader& r) {
    // Checked as it stands: a file of another atom count is refused here.
    if (auto ok = revalidate(r, 0, true); !ok) return ok;
    if (!r.handle_->seek(0))
      return traj_fail(
          detail::at_file(io_trr_status_to_traj_error(xdr::kNr, XdrTask::Seek), "trr", r.path_));
    r.next_frame_ = 0;
    return {};
  }
};

std::optional<std::size_t> TrrReader::n_frames_hint() const {
  return starts_.count_if(io_file_identity(handle_->fd()));
}

TrajResult<std::size_t> TrrReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  return TrrReaderAccess::call(
      *this, [&] { return TrrReaderAccess::read_chunk(*this, max_frames, builder); });
}

TrajResult<std::size_t> TrrReader::skip_frames(std::size_t n) {
  return TrrReaderAccess::call(*this, [&] { return TrrReaderAccess::skip(*this, n); });
}

TrajResult<std::size_t> TrrReader::read_chunk_selected(std::size_t max_frames,
                                                       std::span<const std::uint32_t> atom_indices,
                                                       FrameChunkBuilder& builder) {
  return TrrReaderAccess::call(*this, [&] {
    return TrrReaderAccess::read_chunk_selected(*this, max_frames, atom_indices, builder);
  });
}

TrajResult<std::unique_ptr<TrrReader>> io_trr_open(std::string_view path) {
  return TrrReaderAccess::open(path);
}

TrajResult<std::size_t> io_trr_read_chunk(TrrReader& reader, std::size_t max_frames,
                                          FrameChunkBuilder& builder) {
  return reader.read_chunk(max_frames, builder);
}

TrajResult<std::size_t> io_trr_skip_frames(TrrReader& reader, std::size_t n) {
  return reader.skip_frames(n);
}

TrajResult<std::size_t> io_trr_read_into_buffer(TrrReader& reader, std::size_t max_frames,
                                                std::span<float> out) {
  return TrrReaderAccess::call(
      reader, [&] { return TrrReaderAccess::read_into(reader, max_frames, out, nullptr); });
}

TrajResult<std::size_t> io_trr_read_into_buffer_selected(
    TrrReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    std::span<float> out) {
  return TrrReaderAccess::call(reader, [&] {
    return TrrReaderAccess::read_into_selected(reader, max_frames, atom_indices, out);
  });
}

TrajResult<std::optional<TrrFrame>> io_trr_read_frame(TrrReader& reader,
                                                      const TrrInclude& include) {
  return TrrReaderAccess::call(reader,
                               [&] { return TrrReaderAccess::read_frame(reader, include); });
}

TrajResult<void> TrrReader::rewind() { return io_trr_rewind(*this); }

TrajResult<std::optional<std::size_t>> TrrReader::read_into_buffer(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out) {
  auto n = atom_indices.empty()
               ? io_trr_read_into_buffer(*this, max_frames, out)
               : io_trr_read_into_buffer_selected(*this, max_frames, atom_indices, out);
  if (!n) return traj_fail(std::move(n.error()));
  return std::optional<std::size_t>(*n);
}

TrajResult<std::optional<core::FrameRecord>> TrrReader::read_frame_record(
    const core::RecordInclude& include) {
  return io_trr_read_frame(*this, include);
}

TrajResult<void> io_trr_rewind(TrrReader& reader) { return TrrReaderAccess::rewind(reader); }

// ---- records ---------------------------------------------------------------------

TrrRecords::TrrRecords(TrrRecords&&) noexcept = default;
TrrRecords& TrrRecords::operator=(TrrRecords&&) noexcept = default;
TrrRecords::~TrrRecords() = default;

struct TrrRecordsAccess {
  static TrajResult<TrrRecords> open(std::string_view path) {
    auto opened = open_for_read(path);
    if (!opened) return traj_fail(std::move(opened.error()));
    TrrRecords r;
    r.path_ = std::move(opened->first);
    r.handle_ = std::move(opened->second);
    const std::uint64_t size = r.handle_->file_size();
    // Records of the first record's atom count, as the frame reader takes them.
    for (std::uint64_t at = 0;;) {
      xdr::TrrHeader h;
      std::uint64_t head = 0;
      if (xdr::trr_peek_header(*r.handle_, at, h, head) != xdr::kOk) break;
      if (r.heads_.empty()) r.n_atoms_ = static_cast<std::size_t>(h.natoms);
      if (static_cast<std::size_t>(h.natoms) != r.n_atoms_) break;
      const std::uint64_t end = at + head + h.body_bytes();
      if (end > size) break;
      r.heads_.push_back({at, h.step, h.has_x(), h.has_v(), h.has_f()});
      at = end;
    }
    return r;
  }

  static TrajResult<TrrRecord> read(TrrRecords& r, std::size_t k) {
    const auto fail = [&](int status) {
      return traj_fail(
          detail::at_file(io_trr_status_to_traj_error(status, XdrTask::Read), "trr", r.path_));
    };
    if (k >= r.heads_.size() || !r.handle_->seek(r.heads_[k].offset)) return fail(xdr::kNr);
    xdr::TrrHeader h;
    if (const int st = xdr::trr_read_header(*r.handle_, h); st != xdr::kOk) return fail(st);
    const std::size_t n = r.n_atoms_;
    float box[9] = {};
    r.x_.resize(3 * n);
    r.v_.resize(3 * n);
    r.f_.resize(3 * n);
    xdr::TrrFinite finite;
    if (const int st = xdr::trr_read_body(*r.handle_, h, box, r.x_.data(), r.v_.data(),
                                          r.f_.data(), 10.0f, 10.0f, &finite);
        st != xdr::kOk)
      return fail(st);
    if (auto refused = frame_values_refusal(h, finite, box, r.x_.data(), r.v_.data(),
                                            r.f_.data(), n))
      return traj_fail(detail::at_file(std::move(*refused), "trr", r.path_));
    const auto rows = [n](const std::vector<float>& src) {
      std::vector<Float3> out(n);
      for (std::size_t j = 0; j < n; ++j) out[j] = Float3{src[3 * j], src[3 * j + 1], src[3 * j + 2]};
      return out;
    };
    TrrRecord rec;
    rec.step = h.step;
    rec.time = static_cast<float>(h.time);
    rec.lambda = static_cast<float>(h.lambda);
    rec.box = io_xdr_box_to_frame_box(box);
    if (h.has_x()) rec.positions = rows(r.x_);
    if (h.has_v()) rec.velocities = rows(r.v_);
    if (h.has_f()) rec.forces = rows(r.f_);
    return rec;
  }
};

TrajResult<TrrRecord> TrrRecords::read(std::size_t k) { return TrrRecordsAccess::read(*this, k); }

TrajResult<TrrRecords> io_trr_open_records(std::string_view path) {
  return TrrRecordsAccess::open(path);
}

// ---- writer ----------------------------------------------------------------------

TrrWriter::TrrWriter(TrrWriter&&) noexcept = default;
TrrWriter& TrrWriter::operator=(TrrWriter&&) noexcept = default;
TrrWriter::~TrrWriter() = default;

struct TrrWriterAccess {
  static TrajResult<TrrWriter> create(std::string_view path, std::size_t n_atoms) {
    if (auto refused = detail::atom_count_refusal("TRR writer atom count", n_atoms))
      return traj_fail(std::move(*refused));
    auto text = io_trr_check_path(path);
    if (!text) return traj_fail(std::move(text.error()));
    // Frames are appended in order: a FIFO with a reader will do.
    auto handle =
        xdr::XdrFile::open_checked(*text, xdr::XdrFile::Mode::Write, core::FifoUse::Allow);
    if (!handle)
      return traj_fail(
          detail::open_refusal(TrajError::Kind::Io, "trr", handle.error(),
                               fmt::format("failed to open TRR for write: {}", *text)));
    TrrWriter w;
    w.handle_ = std::move(*handle);
    w.n_atoms_ = n_atoms;
    w.path_ = std::move(*text);
    return w;
  }

  // coords none: a record without positions, which needs velocities or forces.
  static TrajResult<void> write(TrrWriter& w, std::optional<std::span<const float>> coords,
                                std::size_t n, const FrameBox& box, std::size_t step,
                                std::optional<float> time,
                                std::optional<std::span<const Float3>> velocities,
                                std::optional<std::span<const Float3>> forces,
                                std::optional<float> lambda) {
    const std::size_t N = w.n_atoms_;
    // Rows of NaN only, as a read gives a frame without velocities (forces),
    // are a frame without them.
    if (io_rows_absent(velocities)) velocities.reset();
    if (io_rows_absent(forces)) forces.reset();
    if (!coords && !velocities && !forces)
      return traj_fail(TrajError::invalid(
          "a TRR record without positions needs velocities or forces"));
    if (coords && n != N)
      return traj_fail(TrajError::mismatch(
          fmt::format("frame atom count {} does not match writer atom count {}", n, N)));
    if (velocities && velocities->size() != N)
      return traj_fail(TrajError::mismatch(fmt::format(
          "velocity atom count {} does not match writer atom count {}", velocities->size(), N)));
    if (forces && forces->size() != N)
      return traj_fail(TrajError::mismatch(fmt::format(
          "force atom count {} does not match writer atom count {}", forces->size(), N)));
    if (coords && coords->size() != 3 * n)
      return traj_fail(TrajError::mismatch(fmt::format(
          "coordinate buffer holds {} values, expected {} for {} atoms", coords->size(), 3 * n, n)));
    if (auto refused = io_i32_step_refusal("TRR", step)) return traj_fail(std::move(*refused));
    if (auto refused = io_time_refusal(time)) return traj_fail(std::move(*refused));
    if (auto refused = io_lambda_refusal(lambda)) return traj_fail(std::move(*refused));
    if (auto refused =
            io_values_refusal(coords.value_or(std::span<const float>()), box, velocities, forces))
      return traj_fail(std::move(*refused));
    constexpr std::size_t kI32Limit = std::size_t{1} << 31;
    // Block sizes in bytes are 32-bit fields.
    if (N >= kI32Limit / 12)
      return traj_fail(TrajError::parse(
          "trr error: " + XdrError::out_of_range("frame atom count", std::to_string(N),
                                                 "signed 32-bit integer", XdrTask::Write)
                              .text()));

    const std::array<float, 9> b = io_frame_box_to_xdr_box(box);
    const float* x = nullptr;
    if (coords) {
      w.x_.resize(3 * N);
      for (std::size_t i = 0; i < 3 * N; ++i) w.x_[i] = (*coords)[i] * 0.1f;
      x = w.x_.data();
    }
    const float* v = nullptr;
    const float* f = nullptr;
    if (velocities) {
      w.v_.resize(3 * N);
      for (std::size_t j = 0; j < N; ++j) {
        const Float3& r = (*velocities)[j];
        w.v_[3 * j] = r.x * 0.1f;
        w.v_[3 * j + 1] = r.y * 0.1f;
        w.v_[3 * j + 2] = r.z * 0.1f;
      }
      v = w.v_.data();
    }
    if (forces) {
      w.f_.resize(3 * N);
      for (std::size_t j = 0; j < N; ++j) {
        const Float3& r = (*forces)[j];
        w.f_[3 * j] = r.x;
        w.f_[3 * j + 1] = r.y;
        w.f_[3 * j + 2] = r.z;
      }
      f = w.f_.data();
    }
    const float t = time ? *time : static_cast<float>(step);
    const float l = lambda ? *lambda : 0.0f;
    const int st =
        xdr::trr_write_frame(*w.handle_, w.scratch_, static_cast<std::int32_t>(N),
                             static_cast<std::int32_t>(step), t, l, b.data(), x, v, f);
    if (st != xdr::kOk)
      return traj_fail(trr_stream_failure(st, XdrTask::Write, *w.handle_, w.path_));
    return {};
  }

  static TrajResult<void> flush(TrrWriter& w) {
    const int st = w.handle_->flush();
    if (st != 0) return traj_fail(trr_stream_failure(st, XdrTask::Flush, *w.handle_, w.path_));
    return {};
  }

  static TrajResult<void> close(TrrWriter& w) {
    if (w.handle_->close() != 0)
      return traj_fail(trr_stream_failure(-1, XdrTask::Flush, *w.handle_, w.path_));
    return {};
  }
};

TrajResult<TrrWriter> io_trr_create_writer(std::string_view path, std::size_t n_atoms) {
  return TrrWriterAccess::create(path, n_atoms);
}

TrajResult<void> io_trr_write_frame(TrrWriter& writer, std::span<const float> coords, std::size_t n,
                                    const FrameBox& box, std::size_t step,
                                    std::optional<float> time,
                                    std::optional<std::span<const Float3>> velocities,
                                    std::optional<std::span<const Float3>> forces,
                                    std::optional<float> lambda) {
  return TrrWriterAccess::write(writer, coords, n, box, step, time, velocities, forces, lambda);
}

TrajResult<void> io_trr_write_record(TrrWriter& writer,
                                     std::optional<std::span<const float>> coords,
                                     const FrameBox& box, std::size_t step,
                                     std::optional<float> time,
                                     std::optional<std::span<const Float3>> velocities,
                                     std::optional<std::span<const Float3>> forces,
                                     std::optional<float> lambda) {
  const std::size_t n = coords ? coords->size() / 3 : writer.n_atoms();
  return TrrWriterAccess::write(writer, coords, n, box, step, time, velocities, forces, lambda);
}

TrajResult<void> io_trr_flush(TrrWriter& writer) { return TrrWriterAccess::flush(writer); }

TrajResult<void> io_trr_close_writer(TrrWriter& writer) { return TrrWriterAccess::close(writer); }

}  // namespace sylo::io
