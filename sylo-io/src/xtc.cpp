/*
 * Reads and writes XTC trajectories: file lengths are in nanometres, callers get and give
 * Ångström, and the factor 10 or 0.1 is applied here. The lower layer wraps a stream and a codec
 * in an XtcFile and reports XdrError; the reader and writer above turn those into TrajError with
 * the format and usually the path or frame. Reads check that the file is unchanged, then take a
 * header, decode its coordinates and only then advance the frame index. That index, the stream
 * position and the table of known frame starts must stay in step, so failures and cut frames often
 * seek back. Writes check the input, convert it into a reused frame and encode that.
 */
#include "sylo/io/xtc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "value_checks.hpp"
#include "xdr/path.hpp"
#include "xdr/revalidate.hpp"
#include "xdr/xdr.hpp"
#include "xdr/xtc_codec.hpp"

namespace sylo::io {

using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {
// Steps per nanometre on which coordinates are stored: 1.2344 nm becomes the integer 1234, so
// positions keep about 0.01 Å. The writer and the later search for refused coordinates must use
// the same value, or the search would judge a different range from the one encoded.
constexpr float kPrecision = 1000.0f;
// 2147483648, the first value that no longer fits a signed 32-bit integer. Tests against it use
// >=, so 2147483647 still passes.
constexpr std::size_t kI32Limit = std::size_t{1} << 31;
constexpr const char* kToI32 = "signed 32-bit integer";
constexpr const char* kToSize = "unsigned size";
}  // namespace

// ---- XDR errors ------------------------------------------------------------------

std::string_view xdr_task_words(XdrTask task) {
  // The phrases follow the word "while" in XdrError::text(), so a new one must read well there.
  // There is no default label, which lets a compiler warn about a missing enumerator; the return
  // after the switch serves values outside the enumeration.
  switch (task) {
    case XdrTask::AtomCount:
      return "reading atom number from trajectory";
    case XdrTask::Read:
      return "reading trajectory";
    case XdrTask::Write:
      return "writing trajectory";
    case XdrTask::Flush:
      return "flushing trajectory";
    case XdrTask::Seek:
      return "seeking in trajectory";
  }
  return "reading trajectory";
}

std::string_view xdr_mode_name(XdrMode mode) { return mode == XdrMode::Read ? "Read" : "Write"; }

// Leaves the note empty. Callers that know more, such as a system reason or a codec fault, fill it
// in afterwards, and text() then adds it in parentheses.
XdrError XdrError::call_failed(int status, XdrTask task) {
  XdrError e;
  e.kind = Kind::CallFailed;
  e.status = status;
  e.task = task;
  return e;
}

// The caller sets either reason or note on the result, and text() treats the two differently.
XdrError XdrError::cannot_open(std::string path, XdrMode mode) {
  XdrError e;
  e.kind = Kind::CannotOpen;
  e.path = std::move(path);
  e.mode = mode;
  return e;
}

XdrError XdrError::path_not_convertible() {
  XdrError e;
  e.kind = Kind::PathNotConvertible;
  return e;
}

// The value comes as text so that signed and unsigned numbers of different widths share one error
// type. A step of -1 gives "Illegal step while reading trajectory: Failed to cast -1 to unsigned
// size".
XdrError XdrError::out_of_range(std::string name, std::string value, std::string target,
                                XdrTask task) {
  XdrError e;
  e.kind = Kind::OutOfRange;
  e.name = std::move(name);
  e.value = std::move(value);
  e.target = std::move(target);
  e.task = task;
  return e;
}

// Which fields matter depends on the kind, and the others keep their defaults. A new kind needs
// its own case here, as the fallback is an empty text.
std::string XdrError::text() const {
  switch (kind) {
    case Kind::CallFailed:
      return fmt::format("Error while {}: C API returned error code {}{}", xdr_task_words(task),
                         xdr::status_name(status), note.empty() ? "" : " (" + note + ")");
    case Kind::CannotOpen:
      // For a failed open the note is a complete message and replaces the usual sentence, while
      // for a failed call it is only an addition.
      if (!note.empty()) return note;
      return fmt::format("Could not open file at {} in mode {}{}", path, xdr_mode_name(mode),
                         reason.empty() ? "" : " (" + reason + ")");
    case Kind::PathNotConvertible:
      return "The path is not valid UTF-8 or contains a NUL byte, so it cannot be passed on as C "
             "text.";
    case Kind::OutOfRange:
      return fmt::format("Illegal {} while {}: Failed to cast {} to {}", name, xdr_task_words(task),
                         value, target);
  }
  return {};
}

// The kind is tested first because status has a meaning only for a failed call. Other failures,
// including a damaged header, are not taken for the end of the file.
bool io_xdr_is_end_of_file(const XdrError& error) {
  return error.kind == XdrError::Kind::CallFailed && error.status == xdr::kEndOfFile;
}

// Adds no path or frame number; callers wrap the result with at_file or at_frame when they know
// them.
TrajError io_xdr_error_to_traj_error(const XdrError& error) {
  return TrajError::parse("xtc error: " + error.text());
}

// Sorts write failures into parse errors, for data that cannot be stored, and io errors, for
// trouble with the file. An OutOfRange error returns early, with the format in its text but
// without the path.
TrajError io_xdr_write_error_to_traj_error(const XdrError& error, std::string_view format,
                                           std::string_view path) {
  const std::string text = fmt::format("{} error: {}", format, error.text());
  if (error.kind == XdrError::Kind::OutOfRange) return TrajError::parse(text);
  // Values the compressor refuses (not finite, too large) are the frame's fault.
  const bool refused = error.kind == XdrError::Kind::CallFailed && error.status == xdr::k3dx;
  return detail::at_file(refused ? TrajError::parse(text) : TrajError::io(text), format, path);
}

// ---- boxes -----------------------------------------------------------------------

FrameBox io_xdr_box_to_frame_box(const float* box_nm) {
  // Nine values, three per box vector, go from nm to Å before the shape is judged, so a box edge
  // of 3 nm becomes 30.
  std::array<float, 9> m;
  for (int k = 0; k < 9; ++k) m[k] = box_nm[k] * 10.0f;
  constexpr float kTol = 1e-5f;
  // Indices 0, 4 and 8 are the diagonal; the other six must be below 1e-5 Å in size for an
  // orthorhombic box. A NaN among them fails the comparison and leads to the triclinic branch. A
  // box of nine zeros counts as orthorhombic and goes through zero_as_none.
  const bool ortho = std::fabs(m[1]) < kTol && std::fabs(m[2]) < kTol && std::fabs(m[3]) < kTol &&
                     std::fabs(m[5]) < kTol && std::fabs(m[6]) < kTol && std::fabs(m[7]) < kTol;
  if (ortho) return FrameBox::orthorhombic(m[0], m[4], m[8]).zero_as_none();
  return FrameBox::triclinic(m);
}

FrameBox io_xdr_box_to_frame_box(const std::array<float, 9>& box_nm) {
  return io_xdr_box_to_frame_box(box_nm.data());
}

// The reverse of io_xdr_box_to_frame_box, from Å to nm. A box that is neither orthorhombic nor
// triclinic is written as nine zeros, because the array starts out cleared.
std::array<float, 9> io_frame_box_to_xdr_box(const FrameBox& box) {
  std::array<float, 9> m{};
  if (const auto* o = box.as_orthorhombic()) {
    m[0] = o->lx * 0.1f;
    m[4] = o->ly * 0.1f;
    m[8] = o->lz * 0.1f;
  } else if (const auto* t = box.as_triclinic()) {
    // The triclinic matrix has the same order of elements as the file, so it is scaled without a
    // transpose.
    for (int k = 0; k < 9; ++k) m[k] = t->m[k] * 0.1f;
  }
  return m;
}

// ---- XtcFile ---------------------------------------------------------------------

XtcFile::XtcFile(XtcFile&&) noexcept = default;
XtcFile& XtcFile::operator=(XtcFile&&) noexcept = default;
// Defined here and not in the class, since destroying the codec through its unique_ptr needs the
// complete type, which this file includes.
XtcFile::~XtcFile() = default;

// Gives the free functions of this file access to the private stream and codec. Both pointers are
// dereferenced without a check, so the XtcFile must come from io_open_xtc_file and must not have
// been moved from.
struct XtcFileAccess {
  static xdr::XdrFile& handle(XtcFile& f) { return *f.handle_; }
  static xdr::XtcCodec& codec(XtcFile& f) { return *f.codec_; }
};

namespace {

// A failed call of the stream, with the system's reason when it gave one.
XdrError xtc_stream_failure(int status, XdrTask task, const xdr::XdrFile& file) {
  XdrError e = XdrError::call_failed(status, task);
  // An error number of 0 means the stream has no system reason to give, and the message then holds
  // the status name alone.
  if (file.error() != 0) e.note = detail::errno_text(file.error());
  return e;
}

}  // namespace

XdrResult<XtcFile> io_open_xtc_file(std::string_view path, XdrMode mode) {
  // Checked before the path is used: a NUL byte would end a C string early and so name a different
  // file.
  if (!core::utf8_valid(path) || xdr::has_nul(path))
    return std::unexpected(XdrError::path_not_convertible());
  std::string p(path);
  // Reading needs the file twice (the atom count is read on its own);
  // writing streams, so a FIFO with a reader will do.
  const bool read = mode == XdrMode::Read;
  auto handle =
      xdr::XdrFile::open_checked(p, read ? xdr::XdrFile::Mode::Read : xdr::XdrFile::Mode::Write,
                                 read ? core::FifoUse::Refuse : core::FifoUse::Allow);
  if (!handle) {
    XdrError e = XdrError::cannot_open(p, mode);
    // A system error is appended to the "Could not open file" sentence through reason. The other
    // kinds bring a message of their own, which replaces that sentence through note.
    if (handle.error().kind != core::FileReadError::Kind::System)
      e.note = handle.error().reason();
    else
      e.reason = handle.error().reason();
    return std::unexpected(std::move(e));
  }
  XtcFile f;
  f.path_ = std::move(p);
  f.handle_ = std::move(*handle);
  f.codec_ = std::make_unique<xdr::XtcCodec>();
  // The atom count stays unset here and is read on the first request, so opening for writing never
  // looks for one.
  f.mode_ = mode;
  return f;
}

// The count is read by path, apart from the open stream, so the stream's position does not move.
// The result is kept whether it is a number or an error: a failed count is not tried again on the
// same XtcFile.
XdrResult<std::size_t> io_xtc_file_atom_count(XtcFile& file) {
  if (!file.atom_count_) {
    std::int32_t natoms = 0;
    const int st = xdr::read_xtc_natoms(file.path_, natoms);
    if (st != xdr::kOk) {
      file.atom_count_ = std::unexpected(XdrError::call_failed(st, XdrTask::AtomCount));
    } else if (natoms < 0) {
      file.atom_count_ = std::unexpected(XdrError::out_of_range(
          "atom count", std::to_string(natoms), kToSize, XdrTask::AtomCount));
    } else {
      file.atom_count_ = static_cast<std::size_t>(natoms);
    }
  }
  return *file.atom_count_;
}

namespace {

// Header of the next frame; its atom count must be the file's.
XdrResult<void> read_header(XtcFile& file, std::size_t n_atoms, xdr::XtcHeader& h) {
  // The status is passed on unchanged, so that io_xdr_is_end_of_file can still tell the end of the
  // file from damage.
  const int st = XtcFileAccess::codec(file).read_header(XtcFileAccess::handle(file), h);
  if (st != xdr::kOk) return std::unexpected(XdrError::call_failed(st, XdrTask::Read));
  // A frame of another size cannot go into buffers sized for this file.
  if (h.natoms < 0 || static_cast<std::size_t>(h.natoms) != n_atoms)
    return std::unexpected(XdrError::call_failed(xdr::kHeader, XdrTask::Read));
  return {};
}

// A failed coordinate block, with what the codec found wrong in it.
XdrError coords_failure(const xdr::XtcCodec& codec, int status) {
  XdrError e = XdrError::call_failed(status, XdrTask::Read);
  // The codec keeps details of the last refused block, so this must run before the codec is used
  // again. Without a fault the status alone describes the failure.
  switch (codec.fault()) {
    case xdr::XtcCodec::Fault::Precision:
      e.note = fmt::format("precision {} is not finite and positive", codec.fault_precision());
      break;
    case xdr::XtcCodec::Fault::Range:
      e.note = fmt::format(
          "precision {} is too small: positions of its 32-bit integers pass the range of a 32-bit "
          "float in Å",
          codec.fault_precision());
      break;
    case xdr::XtcCodec::Fault::NotFinite:
      e.note = fmt::format("value {} of the frame's positions is {}, not a finite number",
                           codec.fault_index(), codec.fault_value());
      break;
    case xdr::XtcCodec::Fault::None:
      break;
  }
  return e;
}

// The step is later converted to an unsigned size, where -1 would turn into a huge number, so
// negative steps are refused.
XdrResult<void> check_step(const xdr::XtcHeader& h) {
  if (h.step < 0)
    return std::unexpected(
        XdrError::out_of_range("step", std::to_string(h.step), kToSize, XdrTask::Read));
  return {};
}

// The step is checked after decoding. A block that fails to decode is therefore reported first,
// and a frame with a bad step has already been consumed from the stream.
XdrResult<void> read_coords(XtcFile& file, const xdr::XtcHeader& h, const xdr::CoordOut& out) {
  xdr::XtcCodec& codec = XtcFileAccess::codec(file);
  const int st = codec.read_coords(XtcFileAccess::handle(file), h.natoms, out);
  if (st != xdr::kOk) return std::unexpected(coords_failure(codec, st));
  return check_step(h);
}

}  // namespace

XdrResult<void> io_xtc_file_read_frame(XtcFile& file, XtcFrame& frame) {
  auto count = io_xtc_file_atom_count(file);
  if (!count) return std::unexpected(count.error());
  // The caller sizes the frame beforehand. The check keeps the decoder from writing past the end
  // of frame.coords.
  if (frame.n_atoms() != *count)
    return std::unexpected(XdrError::call_failed(xdr::kHeader, XdrTask::Read));
  xdr::XtcHeader h;
  if (auto ok = read_header(file, *count, h); !ok) return ok;
  // The arguments are the target, the number of floats per atom, the scale and whether to write a
  // fourth value of 1. Scale 1 leaves these positions in nm. The step, time and box below are set
  // only once decoding has succeeded.
  if (auto ok = read_coords(file, h, xdr::CoordOut{frame.coords.data(), 3, 1.0f, false}); !ok)
    return ok;
  frame.step = static_cast<std::size_t>(h.step);
  frame.time = h.time;
  std::copy(std::begin(h.box), std::end(h.box), frame.box.begin());
  return {};
}

XdrResult<void> io_xtc_file_write_frame(XtcFile& file, const XtcFrame& frame) {
  const std::size_t n = frame.n_atoms();
  // Both range checks must come before the casts to int32 below, which would otherwise change the
  // value silently. An atom count of 2147483647 passes and 2147483648 is refused.
  if (n >= kI32Limit)
    return std::unexpected(
        XdrError::out_of_range("frame atom count", std::to_string(n), kToI32, XdrTask::Write));
  if (frame.step >= kI32Limit)
    return std::unexpected(
        XdrError::out_of_range("frame step", std::to_string(frame.step), kToI32, XdrTask::Write));
  xdr::XdrFile& handle = XtcFileAccess::handle(file);
  const int st = XtcFileAccess::codec(file).write_frame(
      handle, static_cast<std::int32_t>(n), static_cast<std::int32_t>(frame.step), frame.time,
      frame.box.data(), frame.coords.data(), kPrecision);
  // The status is joined with the stream's own error, so a failure such as a full disk can be
  // named by its system reason.
  if (st != xdr::kOk) return std::unexpected(xtc_stream_failure(st, XdrTask::Write, handle));
  return {};
}

XdrResult<void> io_xtc_file_flush(XtcFile& file) {
  xdr::XdrFile& handle = XtcFileAccess::handle(file);
  const int st = handle.flush();
  if (st != 0) return std::unexpected(xtc_stream_failure(st, XdrTask::Flush, handle));
  return {};
}

// Moves only the stream. A reader must also set its frame index back, as io_xtc_rewind does.
XdrResult<void> io_xtc_file_seek_start(XtcFile& file) {
  if (!XtcFileAccess::handle(file).seek(0))
    return std::unexpected(XdrError::call_failed(xdr::kNr, XdrTask::Seek));
  return {};
}

// ---- reader ----------------------------------------------------------------------

XtcReader::XtcReader(XtcFile file, std::size_t n_atoms, std::string path)
    : file_(std::move(file)), frame_(n_atoms), path_(std::move(path)), n_atoms_(n_atoms) {}

TrajResult<std::unique_ptr<XtcReader>> io_xtc_open(std::string_view path) {
  // Puts the path and format on failures found while opening; no frame number is given, as no
  // frame is being read yet.
  const auto fail = [path](const XdrError& e) {
    return traj_fail(detail::at_file(io_xdr_error_to_traj_error(e), "xtc", path));
  };
  auto file = io_open_xtc_file(path, XdrMode::Read);
  if (!file) return fail(file.error());
  auto count = io_xtc_file_atom_count(*file);
  if (!count) return fail(count.error());
  // A count no frame of this file could hold is damage, not a reason to allocate.
  const std::uint64_t size = XtcFileAccess::handle(*file).file_size();
  // The bound is one byte of file for four atoms. In a file of 1000 bytes a count of 4003 passes
  // (4003 / 4 = 1000) and 4004 is refused. Counts up to 9 skip the test, since their buffers are
  // tiny anyway.
  if (*count > 9 && *count / 4 > size)
    return fail(XdrError::call_failed(xdr::kHeader, XdrTask::AtomCount));
  try {
    // The path and the file's identity are taken before the move below, because afterwards *file
    // no longer owns the stream or the path. The constructor allocates room for a whole frame,
    // which is what the catch is for.
    std::string p = file->path();
    const auto now = io_file_identity(XtcFileAccess::handle(*file).fd());
    std::unique_ptr<XtcReader> r(new XtcReader(std::move(*file), *count, std::move(p)));
    // Ties the table of frame starts to the file as it was at opening, before any start is noted.
    r->starts_.key(now);
    return r;
  } catch (const std::bad_alloc&) {
    return fail(XdrError::call_failed(xdr::kNoMem, XdrTask::AtomCount));
  }
}

namespace {
// What reading the next frame's header found.
enum class Next { Frame, End };
}  // namespace

// Read errors name the file and the frame being read.
struct XtcReaderAccess {
  // next_frame_ rises only after a frame is complete, so during a failure it is still the
  // zero-based index of the frame at fault.
  static TrajError at_frame(const XtcReader& r, TrajError e) {
    return detail::at_file(std::move(e), "xtc", r.path_, r.next_frame_);
  }

  // The next frame's header, noting where the frame starts: End at the end
  // of the file, an error otherwise.
  // The next frame's header: Next::End also where the file ends inside
  // that frame (cut_here: told once).
  [[nodiscard]] static TrajResult<Next> next_header(XtcReader& r, xdr::XtcHeader& h) {
    // The check for a cut frame runs only after a failure, so whole frames pay nothing for it.
    // When it succeeds, the original error is dropped and the caller sees a normal end.
    auto next = read_next_header(r, h);
    if (!next && cut_here(r)) return Next::End;
    return next;
  }
  [[nodiscard]] static TrajResult<Next> read_next_header(XtcReader& r, xdr::XtcHeader& h) {
    xdr::XdrFile& file = XtcFileAccess::handle(r.file_);
    // Taken before the header is read, since reading moves the stream. Seeking back after a
    // refused value and the check for a cut frame both depend on this offset.
    r.frame_at_ = file.tell();
    if (r.starts_.wants(r.next_frame_)) r.starts_.note(r.next_frame_, {r.frame_at_});
    auto ok = read_header(r.file_, r.n_atoms_, h);
    if (ok) {
      // The header's values are handed out with every frame read.
      std::optional<TrajError> refused;
      // Time and box are checked before any coordinates are decoded, so a refused header leaves
      // the caller's buffers untouched.
      if (!std::isfinite(h.time)) refused = detail::not_finite("XTC time", h.time);
      else refused = detail::nm_box_refusal("XTC", h.box);
      if (!refused) return Next::Frame;
      (void)file.seek(r.frame_at_);  // the reader stays at the frame refused
      return traj_fail(std::move(*refused));
    }
    if (io_xdr_is_end_of_file(ok.error())) {
      // At the end of the file next_frame_ equals the number of frames: after frames 0 to 4 it is
      // 5.
      r.starts_.note_end(r.next_frame_);
      return Next::End;
    }
    return traj_fail(io_xdr_error_to_traj_error(ok.error()));
  }

  // Whether the file ends inside the frame that begins at `at`, the one
  // being read or passed: the file's end then, told once, the reader left
  // at that frame.
  static bool cut_at(XtcReader& r, std::uint64_t at) {
    // A file that ends inside its first frame holds no frame: refused.
    if (r.next_frame_ == 0) return false;
    xdr::XdrFile& file = XtcFileAccess::handle(r.file_);
    // Returns the name of the part the file ends in, or null when the frame is not cut. With null
    // the caller's first error stands, so damage in the middle of a file is not passed off as its
    // end.
    const char* part =
        xdr::XtcCodec::part_cut_at(file, at, static_cast<std::int32_t>(r.n_atoms_));
    if (!part) return false;
    (void)file.seek(at);
    // Only the whole frames count: if frame 5 is cut, the end is noted at 5 and later reads stop
    // there too.
    r.starts_.note_end(r.next_frame_);
    r.cut_.tell(r.path_, r.next_frame_, fmt::format("the file ends in its {}", part));
    return true;
  }
  static bool cut_here(XtcReader& r) { return cut_at(r, r.frame_at_); }

  // The frame's coordinates decoded into `out`: false where the file ends
  // inside the frame (cut_here: told once).
  [[nodiscard]] static TrajResult<bool> coords(XtcReader& r, const xdr::XtcHeader& h,
                                               const xdr::CoordOut& out) {
    auto ok = decode(r, h, out);
    // Decoding may already have written part of the output by now. A result of false tells the
    // caller to discard that frame and leave next_frame_ alone.
    if (!ok && cut_here(r)) return false;
    if (!ok) return traj_fail(std::move(ok.error()));
    return true;
  }
  // The same, a value the codec refuses leaving the reader at the frame.
  [[nodiscard]] static TrajResult<void> decode(XtcReader& r, const xdr::XtcHeader& h,
                                               const xdr::CoordOut& out) {
    auto ok = read_coords(r.file_, h, out);
    if (ok) return {};
    const xdr::XtcCodec& codec = XtcFileAccess::codec(r.file_);
    // No fault means that the stream or the block's format failed and not a decoded value, so
    // there is no atom to name and the stream is not moved back.
    if (codec.fault() == xdr::XtcCodec::Fault::None)
      return traj_fail(at_frame(r, io_xdr_error_to_traj_error(ok.error())));
    (void)XtcFileAccess::handle(r.file_).seek(r.frame_at_);
    // The index counts single floats. Index 7 is atom 2 (7 / 3) and axis 1 (7 % 3), its y value.
    if (codec.fault() == xdr::XtcCodec::Fault::NotFinite)
      return traj_fail(at_frame(r, detail::row_not_finite(
                                       "XTC", "coordinate", codec.fault_index() / 3,
                                       static_cast<int>(codec.fault_index() % 3),
                                       codec.fault_value())));
    return traj_fail(at_frame(r, io_xdr_error_to_traj_error(ok.error())));
  }

  static TrajResult<std::size_t> read_into(XtcReader& reader, std::size_t max_frames,
                                           std::span<float> out);
  static TrajResult<std::size_t> read_into_selected(XtcReader& reader, std::size_t max_frames,
                                                    std::span<const std::uint32_t> atom_indices,
                                                    std::span<float> out);

  // Runs a call of the reader on the file as it now stands: what is known
  // of it is checked first, and the starts it notes are sealed after.
  template <class Body>
  static auto call(XtcReader& r, Body&& body) -> decltype(body()) {
    // The chunk, buffer and skip entry points pass through here once, and their bodies use
    // next_header, coords and skip directly. A new entry point that reads frames should do the
    // same, or it may use frame starts that belong to an older state of the file.
    return r.starts_.around(detail::xdr_positional(XtcFileAccess::handle(r.file_)),
                            [&] { return revalidate(r, r.next_frame_); }, body);
  }

  // A file that changed since it was last read is read again from its
  // start, up to frame `target`: frames of another atom count are refused.
  [[nodiscard]] static TrajResult<void> revalidate(XtcReader& r, std::size_t target,
                                                      bool rewind = false) {
    xdr::XdrFile& file = XtcFileAccess::handle(r.file_);
    // Uses the codec directly and not this file's read_header, which would turn a different atom
    // count into a plain header error. Here the count itself is wanted, and no value means that
    // the header could not be read.
    const auto first_atoms = [&]() -> std::optional<std::int64_t> {
      xdr::XtcHeader h;
      if (XtcFileAccess::codec(r.file_).read_header(file, h) != xdr::kOk) return std::nullopt;
      return h.natoms;
    };
    // The skip handed over is the uncached inner one and not skip_frames, which would start
    // another check of the file from within this one.
    return detail::revalidate_xdr(
        {file, r.starts_, r.next_frame_, r.n_atoms_, "XTC", "xtc", r.path_}, target, rewind,
        TrajError::io(XdrError::call_failed(xdr::kNr, XdrTask::Seek).text()), first_atoms,
        [&](std::size_t n) { return skip(r, n); });
  }

  // Passes over n frames without decoding them: straight to the furthest
  // frame whose start is known, then frame by frame by the sizes in their
  // headers, checked as a read checks them before decoding.
  static TrajResult<std::size_t> skip(XtcReader& r, std::size_t n) {
    xdr::XdrFile& file = XtcFileAccess::handle(r.file_);
    xdr::XtcCodec& codec = XtcFileAccess::codec(r.file_);
    std::uint64_t size = file.file_size();
    // The position is carried in offset while frames are passed, and the stream is set to it once
    // at the end.
    std::uint64_t offset = file.tell();
    const auto natoms = static_cast<std::int32_t>(r.n_atoms_);
    // Gives true for a frame passed, false at the end of the file or at a cut frame, and an error
    // otherwise. The start is kept in begin because the codec works on `at` itself, while cut_at
    // needs the place where the frame began.
    const auto pass = [&](std::uint64_t& at) -> TrajResult<bool> {
      xdr::XtcHeader h;
      const std::uint64_t begin = at;
      const int st = codec.skip_frame(file, at, size, natoms, h);
      if (st == xdr::kEndOfFile || (st != xdr::kOk && cut_at(r, begin))) return false;
      // The codec's fault is cleared for every frame: it names only a block's.
      XdrResult<void> ok = st == xdr::kOk
                               ? check_step(h)
                               : XdrResult<void>(std::unexpected(coords_failure(codec, st)));
      if (!ok) return traj_fail(at_frame(r, io_xdr_error_to_traj_error(ok.error())));
      return true;
    };
    auto done = r.starts_.skip(r.next_frame_, offset, n, pass);
    // Done even when the skip ended early or with an error, so that the stream agrees with the
    // offset reached. If the seek itself fails, that error replaces the result of the skip.
    if (!file.seek(offset))
      return traj_fail(detail::at_file(
          TrajError::io(XdrError::call_failed(xdr::kNr, XdrTask::Seek).text()), "xtc", r.path_));
    return done;
  }
};

namespace {

// The lowest selected atom (0 for none): atoms before it need not be written.
std::size_t selection_begin(const std::vector<std::size_t>& indices) {
  return indices.empty() ? 0 : *std::min_element(indices.begin(), indices.end());
}

// The frame's coordinates: records (x, y, z, w), or packed triples when
// the builder has a triples target. Every float is written by the caller.
float* begin_frame(FrameChunkBuilder& builder, const xdr::XtcHeader& h, bool triples = false) {
  // Box and time are converted only when the builder wants them. The returned pointer is the start
  // of this frame's floats, three or four per atom, and the caller must fill them or take the
  // frame back.
  const FrameBox box = builder.include_box ? io_xdr_box_to_frame_box(h.box) : FrameBox::none();
  const std::optional<float> time =
      builder.include_time ? std::optional<float>(h.time) : std::nullopt;
  float* out = triples
                   ? builder.begin_frame_triples(box, time)
                   : reinterpret_cast<float*>(builder.begin_frame_overwrite(box, time).data());
  builder.set_step(h.step);
  return out;
}

}  // namespace

TrajResult<std::size_t> io_xtc_read_chunk(XtcReader& reader, std::size_t max_frames,
                                          FrameChunkBuilder& builder) {
  return reader.read_chunk(max_frames, builder);
}

TrajResult<std::size_t> XtcReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  return XtcReaderAccess::call(*this, [&] { return read_frames(max_frames, builder); });
}

TrajResult<std::size_t> XtcReader::read_frames(std::size_t max_frames, FrameChunkBuilder& builder) {
  // Sizes the builder for the whole request first; which layout it offers is then asked once and
  // holds for the loop.
  builder.reset(n_atoms_, max_frames);
  const bool triples = builder.triples_for(max_frames) != nullptr;
  for (std::size_t i = 0; i < max_frames; ++i) {
    xdr::XtcHeader h;
    auto next = XtcReaderAccess::next_header(*this, h);
    if (!next) return traj_fail(XtcReaderAccess::at_frame(*this, std::move(next.error())));
    // A result below max_frames means that the file ended, with i whole frames in the builder. An
    // error instead gives no count, although next_frame_ has already moved past the i frames read
    // before it.
    if (*next == Next::End) return i;
    float* out = begin_frame(builder, h, triples);
    // Decoded straight into the chunk: x, y, z in Ångström (and w = 1 in records).
    const auto to =
        triples ? xdr::CoordOut{out, 3, 10.0f, false} : xdr::CoordOut{out, 4, 10.0f, true};
    auto whole = XtcReaderAccess::coords(*this, h, to);
    if (!whole) return traj_fail(std::move(whole.error()));
    if (!*whole) {
      // The frame was opened in the builder before decoding, so that the decoder could write
      // straight into it. A cut frame must therefore be removed again, or the builder would hold
      // one more frame than the count returned.
      io_take_back_frame(builder);
      return i;
    }
    ++next_frame_;
  }
  return max_frames;
}

TrajResult<std::size_t> io_xtc_skip_frames(XtcReader& reader, std::size_t n) {
  return reader.skip_frames(n);
}

TrajResult<std::size_t> XtcReader::skip_frames(std::size_t n) {
  return XtcReaderAccess::call(*this, [&] { return XtcReaderAccess::skip(*this, n); });
}

TrajResult<void> io_xtc_cache_selection(XtcReader& reader,
                                        std::span<const std::uint32_t> atom_indices) {
  // Repeated calls with the same list, usual when reading in chunks, reuse the converted indices.
  // Order matters in the comparison, as it sets the order of the output.
  if (std::ranges::equal(atom_indices, reader.cached_selection_)) return {};
  auto widened = core::io_selection_to_indices(atom_indices, reader.n_atoms_);
  // Returns before the cache is touched, so a refused selection leaves the previous one intact and
  // consistent.
  if (!widened) return traj_fail(std::move(widened.error()));
  reader.selection_indices_ = std::move(*widened);
  reader.cached_selection_.assign(atom_indices.begin(), atom_indices.end());
  // One past the highest selected atom, where decoding may stop. Atoms 4, 2 and 9 give 10, and 0
  // is left for an empty selection.
  reader.selection_end_ = 0;
  for (const std::size_t a : reader.selection_indices_)
    reader.selection_end_ = std::max(reader.selection_end_, a + 1);
  return {};
}

TrajResult<std::size_t> io_xtc_read_selected(XtcReader& reader, std::size_t max_frames,
                                             std::span<const std::uint32_t> atom_indices,
                                             FrameChunkBuilder& builder) {
  return reader.read_chunk_selected(max_frames, atom_indices, builder);
}

TrajResult<std::size_t> XtcReader::read_chunk_selected(std::size_t max_frames,
                                                       std::span<const std::uint32_t> atom_indices,
                                                       FrameChunkBuilder& builder) {
  return XtcReaderAccess::call(
      *this, [&] { return read_frames_selected(max_frames, atom_indices, builder); });
}

TrajResult<std::size_t> XtcReader::read_frames_selected(std::size_t max_frames,
                                                        std::span<const std::uint32_t> atom_indices,
                                                        FrameChunkBuilder& builder) {
  // Must come first: the number of atoms, the lowest atom and selection_end_ used below all come
  // from this cache.
  if (auto ok = io_xtc_cache_selection(*this, atom_indices); !ok)
    return traj_fail(std::move(ok.error()));
  const std::size_t k = selection_indices_.size();
  const std::size_t from = selection_begin(selection_indices_);
  builder.reset(k, max_frames);
  const bool triples = builder.triples_for(max_frames) != nullptr;
  const std::size_t per = triples ? 3 : 4;
  for (std::size_t i = 0; i < max_frames; ++i) {
    xdr::XtcHeader h;
    auto next = XtcReaderAccess::next_header(*this, h);
    if (!next) return traj_fail(XtcReaderAccess::at_frame(*this, std::move(next.error())));
    if (*next == Next::End) return i;
    // Decode up to the highest selected atom, writing from the lowest, then gather.
    auto whole = XtcReaderAccess::coords(
        *this, h, xdr::CoordOut{frame_.coords.data(), 3, 1.0f, false, selection_end_, from});
    if (!whole) return traj_fail(std::move(whole.error()));
    // Nothing has to be taken back here, unlike in read_frames, because the frame is opened in the
    // builder only after decoding succeeded.
    if (!*whole) return i;
    ++next_frame_;
    float* lanes = begin_frame(builder, h, triples);
    const float* src = frame_.coords.data();
    for (std::size_t j = 0; j < k; ++j) {
      const float* a = src + 3 * selection_indices_[j];
      // Output follows the order of the selection and is scaled to Å here, as decoding used scale
      // 1. The third selected atom (j = 2) goes to floats 8 to 11 in records, or 6 to 8 in
      // triples.
      lanes[per * j] = a[0] * 10.0f;
      lanes[per * j + 1] = a[1] * 10.0f;
      lanes[per * j + 2] = a[2] * 10.0f;
      if (!triples) lanes[4 * j + 3] = 1.0f;
    }
  }
  return max_frames;
}

TrajResult<std::size_t> io_xtc_read_into_buffer(XtcReader& reader, std::size_t max_frames,
                                                std::span<float> out) {
  return XtcReaderAccess::call(
      reader, [&] { return XtcReaderAccess::read_into(reader, max_frames, out); });
}

TrajResult<std::size_t> XtcReaderAccess::read_into(XtcReader& reader, std::size_t max_frames,
                                                   std::span<float> out) {
  const std::size_t n = reader.n_atoms_;
  // With no atoms, or a buffer too small for one frame, nothing is read and the reader stays where
  // it is. This also keeps the division below from dividing by zero.
  if (n == 0 || out.size() < 3 * n) return std::size_t{0};
  // Only whole frames are read. With 100 atoms and 1000 floats, 1000 / 300 gives 3 frames and the
  // last 100 floats stay unused.
  const std::size_t count = std::min(out.size() / (3 * n), max_frames);
  for (std::size_t i = 0; i < count; ++i) {
    xdr::XtcHeader h;
    auto next = next_header(reader, h);
    if (!next) return traj_fail(at_frame(reader, std::move(next.error())));
    if (*next == Next::End) return i;
    // Decoded in place and scaled to Å, with frames packed one after another. When the file ends
    // inside a frame, its slice may hold partial values, so only the returned number of frames is
    // valid.
    auto whole = coords(reader, h, xdr::CoordOut{out.data() + i * 3 * n, 3, 10.0f, false});
    if (!whole) return traj_fail(std::move(whole.error()));
    if (!*whole) return i;
    ++reader.next_frame_;
  }
  return count;
}

TrajResult<std::size_t> io_xtc_read_into_buffer_selected(
    XtcReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    std::span<float> out) {
  return XtcReaderAccess::call(reader, [&] {
    return XtcReaderAccess::read_into_selected(reader, max_frames, atom_indices, out);
  });
}

TrajResult<std::size_t> XtcReaderAccess::read_into_selected(
    XtcReader& reader, std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    std::span<float> out) {
  if (auto ok = io_xtc_cache_selection(reader, atom_indices); !ok)
    return traj_fail(std::move(ok.error()));
  const std::size_t k = reader.selection_indices_.size();
  // The buffer is measured by the selected atoms and not by the file's. An empty selection returns
  // 0 frames without reading.
  if (k == 0 || out.size() < 3 * k) return std::size_t{0};
  const std::size_t count = std::min(out.size() / (3 * k), max_frames);
  const std::size_t from = selection_begin(reader.selection_indices_);
  for (std::size_t i = 0; i < count; ++i) {
    xdr::XtcHeader h;
    auto next = next_header(reader, h);
    if (!next) return traj_fail(at_frame(reader, std::move(next.error())));
    if (*next == Next::End) return i;
    auto whole = coords(reader, h,
                        xdr::CoordOut{reader.frame_.coords.data(), 3, 1.0f, false,
                                      reader.selection_end_, from});
    if (!whole) return traj_fail(std::move(whole.error()));
    if (!*whole) return i;
    ++reader.next_frame_;
    const float* src = reader.frame_.coords.data();
    // Frames lie 3 * k floats apart: with 3 selected atoms frame 2 starts at float 18.
    float* dst = out.data() + i * 3 * k;
    for (std::size_t j = 0; j < k; ++j) {
      const float* a = src + 3 * reader.selection_indices_[j];
      dst[3 * j] = a[0] * 10.0f;
      dst[3 * j + 1] = a[1] * 10.0f;
      dst[3 * j + 2] = a[2] * 10.0f;
    }
  }
  return count;
}

TrajResult<void> XtcReader::rewind() { return io_xtc_rewind(*this); }

TrajResult<std::optional<std::size_t>> XtcReader::read_into_buffer(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices, std::span<float> out) {
  // An empty list means the whole frame here, so it must not reach the selected variant, which
  // would return 0 frames for it.
  auto n = atom_indices.empty()
               ? io_xtc_read_into_buffer(*this, max_frames, out)
               : io_xtc_read_into_buffer_selected(*this, max_frames, atom_indices, out);
  if (!n) return traj_fail(std::move(n.error()));
  // On success the optional always holds a count, which may be 0.
  return std::optional<std::size_t>(*n);
}

TrajResult<void> io_xtc_rewind(XtcReader& reader) {
  // Checked as it stands: a file of another atom count is refused here.
  if (auto ok = XtcReaderAccess::revalidate(reader, 0, true); !ok) return ok;
  // The stream moves first and the index follows only on success, so that the two do not come to
  // name different frames.
  auto ok = io_xtc_file_seek_start(reader.file_);
  if (!ok) return traj_fail(detail::at_file(TrajError::io(ok.error().text()), "xtc", reader.path_));
  reader.next_frame_ = 0;
  return {};
}

// ---- writer ----------------------------------------------------------------------

TrajResult<XtcWriter> io_xtc_create_writer(std::string_view path, std::size_t n_atoms) {
  // Tested before the path is opened for writing, so a refused count does not touch a file.
  if (auto refused = detail::atom_count_refusal("XTC writer atom count", n_atoms))
    return traj_fail(std::move(*refused));
  auto file = io_open_xtc_file(path, XdrMode::Write);
  if (!file) return traj_fail(io_xdr_write_error_to_traj_error(file.error(), "xtc", path));
  return XtcWriter(std::move(*file), n_atoms);
}

TrajResult<void> io_xtc_write_frame(XtcWriter& writer, std::span<const float> coords, std::size_t n,
                                    const FrameBox& box, std::size_t step,
                                    std::optional<float> time) {
  const std::size_t count = writer.n_atoms_;
  // The checks down to io_values_refusal run before the writer's frame is changed or anything is
  // encoded. The size test also guards the copy loop, which reads 3 * n floats from coords.
  if (n != count)
    return traj_fail(TrajError::mismatch(
        fmt::format("frame atom count {} does not match writer atom count {}", n, count)));
  if (coords.size() != 3 * n)
    return traj_fail(TrajError::mismatch(fmt::format(
        "coordinate buffer holds {} values, expected {} for {} atoms", coords.size(), 3 * n, n)));
  if (auto refused = io_i32_step_refusal("XTC", step)) return traj_fail(std::move(*refused));
  if (auto refused = io_time_refusal(time)) return traj_fail(std::move(*refused));
  if (auto refused = io_values_refusal(coords, box)) return traj_fail(std::move(*refused));
  XtcFrame& f = writer.frame_;
  try {
    // The buffer is kept in the writer, and with a fixed atom count later frames reuse its memory.
    f.coords.resize(3 * n);
  } catch (const std::bad_alloc&) {
    return traj_fail(
        io_xdr_error_to_traj_error(XdrError::call_failed(xdr::kNoMem, XdrTask::Write)));
  }
  f.step = step;
  // Without a time the step number takes its place, so step 5 is stored with time 5.0.
  f.time = time ? *time : static_cast<float>(step);
  f.box = io_frame_box_to_xdr_box(box);
  // Copied and scaled to nm, because the caller's coordinates are read-only and in Å.
  for (std::size_t i = 0; i < 3 * n; ++i) f.coords[i] = coords[i] * 0.1f;
  auto ok = io_xtc_file_write_frame(writer.file_, f);
  if (!ok) {
    // The frame is encoded whole before any of it is written: positions the
    // compressor's integers cannot hold are named here, and nothing is in
    // the file. A failure of the file names it.
    if (auto refused = io_xtc_coords_refusal(f.coords, n, kPrecision))
      return traj_fail(std::move(*refused));
    // Reached when no single coordinate explains the failure. The conversion still tells data the
    // compressor refused from trouble with the file.
    return traj_fail(io_xdr_write_error_to_traj_error(ok.error(), "xtc", writer.file_.path()));
  }
  return {};
}

// Passes on what the stream has buffered. A failure carries the system's reason and the path, as
// for a failed frame.
TrajResult<void> io_xtc_flush(XtcWriter& writer) {
  auto ok = io_xtc_file_flush(writer.file_);
  if (!ok)
    return traj_fail(io_xdr_write_error_to_traj_error(ok.error(), "xtc", writer.file_.path()));
  return {};
}

TrajResult<void> io_xtc_close_writer(XtcWriter& writer) {
  xdr::XdrFile& handle = XtcFileAccess::handle(writer.file_);
  // Closing can fail on its own, as buffered data may be written only then, so the result is
  // checked and reported as a flush error. The call has no codec status to give, so -1 is passed
  // and the useful detail comes from the stream's system error.
  if (handle.close() != 0)
    return traj_fail(io_xdr_write_error_to_traj_error(
        xtc_stream_failure(-1, XdrTask::Flush, handle), "xtc", writer.file_.path()));
  return {};
}

}  // namespace sylo::io
