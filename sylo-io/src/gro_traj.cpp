/*
 * Reads and writes GRO text trajectories line by line, with lengths in nm in the file and in Å,
 * ten times larger, in memory. Bytes go from the descriptor into a growing line buffer, then
 * through the header, atom and box parsers, and end in a pending first frame or directly in the
 * caller's chunk builder. Opening parses the first frame whole, because its size fixes the atom
 * count that later frames must match. Reading and skipping share the frame position, the noted
 * frame starts and the box lines met so far. Written text collects in a buffer, so a writer has to
 * be flushed or closed before the last errors can show.
 */
#include "sylo/io/gro_traj.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/box.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/unicode_text.hpp"
#include "file_context.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/last_frame_cut.hpp"
#include "gro_text.hpp"

namespace sylo::io {

using core::Float3;
using core::Float4;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

// ---------------------------------------------------------------------------
// Files

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test a self-move would close the descriptor and then leave the handle at -1.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// A negative descriptor marks a handle that owns nothing, the state a move leaves behind.
FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

TrajResult<void> check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return traj_fail(TrajError::io("file name contained an unexpected NUL byte"));
  return {};
}

TrajError stream_refusal(const core::FileReadError& e) {
  if (e.kind == core::FileReadError::Kind::System) return TrajError::io_errno(e.code);
  return TrajError::io(e.reason());
}

std::optional<std::size_t> parse_unsigned_text(std::string_view s) {
  // One '+' at most is taken off: "++5" then fails the digit test, and "+" alone is left empty and
  // refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t d = static_cast<std::size_t>(c - '0');
    // Tested before the multiplication, so v never wraps. With a 64-bit size and v =
    // 1844674407370955161, a last digit of 5 is still taken (it gives SIZE_MAX) and a 6 is
    // refused.
    if (v > (SIZE_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_step_text(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  // parse_unsigned_text() would accept a '+' of its own, so "-+5" has to be refused here.
  if (negative && s.starts_with('+')) return std::nullopt;
  const auto v = parse_unsigned_text(s);
  // The negative side reaches one further: -9223372036854775808 fits in 64 bits,
  // +9223372036854775808 does not.
  const std::uint64_t limit = std::uint64_t{INT64_MAX} + (negative ? 1 : 0);
  if (!v || *v > limit) return std::nullopt;
  // Negated in unsigned arithmetic: -2^63 has no positive counterpart.
  return negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*v))
                  : static_cast<std::int64_t>(*v);
}

std::optional<float> parse_f32(std::string_view t) { return core::parse_f32_text_fast(t); }

}  // namespace detail

// The floor of 64 bytes matters to fill(), which grows the buffer by doubling: an empty one would
// stay empty.
TextLineReader::TextLineReader(FileHandle file, std::size_t buffer_size)
    : file_(std::move(file)), buf_(std::max<std::size_t>(buffer_size, 64)) {}

TrajResult<TextLineReader> TextLineReader::open(const std::string& path) {
  if (auto ok = detail::check_path(path); !ok) return traj_fail(ok.error());
  // Text is read strictly forward: a FIFO with a writer will do.
  auto f = core::open_stream_for_reading(path, core::FifoUse::Allow);
  if (!f) return traj_fail(detail::stream_refusal(f.error()));
  struct stat st {};
  // Only a regular file counts as seekable. A failed fstat() is treated like a FIFO, which rules
  // out rewinding, seeking and the checks for a changed file.
  const bool regular = ::fstat(f->fd(), &st) == 0 && S_ISREG(st.st_mode);
  try {
    TextLineReader r(FileHandle(f->release()));
    r.seekable_ = regular;
    // Bytes taken from a FIFO while its writer was looked for come first.
    const std::string& early = f->prefetched();
    std::copy(early.begin(), early.end(), r.buf_.begin());
    r.end_ = early.size();
    // These bytes have already left the descriptor, so they count as read: file_pos_ follows the
    // end of what is buffered, not the start of the next line.
    r.file_pos_ = early.size();
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<void> TextLineReader::rewind() { return seek({}); }

// Moves the descriptor and drops whatever is buffered, so the next line is read afresh from
// at.offset. The line number comes from the same mark, which keeps later messages naming the right
// line.
TrajResult<void> TextLineReader::seek(FrameStart at) {
  if (!seekable_ || !file_.is_open()) return traj_fail(TrajError::io("file cannot be rewound"));
  const auto to = static_cast<off_t>(at.offset);
  if (::lseek(file_.get(), to, SEEK_SET) != to) return traj_fail(TrajError::io_errno(errno));
  begin_ = end_ = 0;
  lines_ = static_cast<std::size_t>(at.line);
  file_pos_ = at.offset;
  // Both flags describe reading before the move. A stale eof_ would make next_raw_line() report
  // the end of the file on the empty buffer instead of reading on.
  last_ended_ = true;
  eof_ = false;
  return {};
}

// Reaches a start a little way ahead by reading lines, which keeps the buffered bytes in use. It
// falls back to seek() when the target lies behind, is more than kBufferSize bytes ahead, falls
// inside a line, or has not been met after 65 lines. An error on the way is dropped, because
// seek() sets the state anew at the target.
TrajResult<void> TextLineReader::go_to(FrameStart at) {
  for (std::size_t passed = 0;; ++passed) {
    const FrameStart here = mark();
    if (here.offset == at.offset) return {};
    if (here.offset > at.offset || at.offset - here.offset > kBufferSize || passed > 64) break;
    auto line = next_raw_line();
    if (!line || !*line) break;
  }
  return seek(at);
}

// pread() leaves the descriptor's position alone, so line reading is not disturbed. The result is
// the number of bytes obtained; a count below n is the only sign of the file's end, a read error
// or a closed file.
std::size_t TextLineReader::read_at(std::uint64_t offset, void* dst, std::size_t n) const {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t done = 0;
  while (done < n && file_.is_open()) {
    const ssize_t got =
        ::pread(file_.get(), out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

TrajError io_text_rewind_refusal(std::string_view format, std::string_view path) {
  return detail::at_file(
      TrajError::io("a FIFO cannot be rewound: frame numbers and counts need a regular file"),
      format, path);
}

// Makes room and reads once; false means the end of the file, which eof_ also keeps. Unread bytes
// move to the front and the buffer may be reallocated, so views of earlier lines no longer hold
// after this call.
TrajResult<bool> TextLineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The buffer is full here only when unread bytes take all of it. Without more room the read
  // would ask for 0 bytes, and its result of 0 would pass for the end of the file. A 100-byte line
  // makes a 64-byte buffer grow to 128.
  if (end_ == buf_.size()) {
    try {
      buf_.resize(buf_.size() * 2);
    } catch (const std::bad_alloc&) {
      return traj_fail(TrajError::io("out of memory"));
    }
  }
  ssize_t got;
  do got = ::read(file_.get(), buf_.data() + end_, buf_.size() - end_);
  while (got < 0 && errno == EINTR);
  if (got < 0) return traj_fail(TrajError::io_errno(errno));
  if (got == 0) eof_ = true;
  end_ += static_cast<std::size_t>(got);
  file_pos_ += static_cast<std::uint64_t>(got);
  return got > 0;
}

// Returns the next line without its line feed, or an empty optional at the end of the file. The
// view points into the buffer and holds only until the next call. A last line without a line feed
// is still returned, with last_ended_ set to false so that callers can tell.
TrajResult<std::optional<std::string_view>> TextLineReader::next_raw_line() {
  // How far the search for a line feed has come, so that a line spread over several fills is not
  // searched from its start each time.
  std::size_t scanned = begin_;
  const auto too_long = [this] {
    return traj_fail(TrajError::parse(core::text_line_too_long(lines_ + 1)));
  };
  for (;;) {
    if (const void* hit = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data());
      if (pos - begin_ > kMaxLineBytes) return too_long();
      std::string_view line(buf_.data() + begin_, pos - begin_);
      // The line is consumed and counted before its bytes are checked, so after a UTF-8 error
      // line_number() is that of the bad line and the next call goes on behind it.
      begin_ = pos + 1;
      ++lines_;
      last_ended_ = true;
      if (!core::utf8_valid(line))
        return traj_fail(TrajError::io("stream did not contain valid UTF-8"));
      return std::optional<std::string_view>(line);
    }
    // The unfinished line is measured too: otherwise a file without line feeds would keep doubling
    // the buffer until its end.
    if (end_ - begin_ > kMaxLineBytes) return too_long();
    if (eof_ || !file_.is_open()) {
      // Nothing follows the last line feed, so a file ending in one gives no extra empty line.
      if (begin_ == end_) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      ++lines_;
      last_ended_ = false;
      if (!core::utf8_valid(line))
        return traj_fail(TrajError::io("stream did not contain valid UTF-8"));
      return std::optional<std::string_view>(line);
    }
    std::size_t offset = end_ - begin_;
    auto r = fill();
    if (!r) return traj_fail(r.error());
    // fill() may have moved the line to the front, so the place is worked out again from the
    // offset within the line. With begin_ 900 and end_ 1000 the offset is 100; after the move
    // begin_ is 0 and the search goes on at 100.
    scanned = begin_ + offset;
  }
}

// Takes trailing carriage returns off, so CRLF files read like LF ones. A blank line comes back as
// an empty view, which is not the empty optional that means the end of the file.
TrajResult<std::optional<std::string_view>> io_read_text_line(TextLineReader& reader) {
  auto line = reader.next_raw_line();
  if (!line || !*line) return line;
  std::string_view s = **line;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::optional<std::string_view>(s);
}

// Text still buffered for the old file is written out before that file is replaced. A failure
// there is dropped, so a caller who needs to know of it calls close() first.
TextFileWriter& TextFileWriter::operator=(TextFileWriter&& o) noexcept {
  if (this != &o) {
    if (file_.is_open()) (void)write_out();
    file_ = std::move(o.file_);
    buf_ = std::move(o.buf_);
    // A moved-from string may hold anything; clearing it makes sure the source keeps no copy of
    // text that now belongs here.
    o.buf_.clear();
  }
  return *this;
}

// Writes what is left but cannot report a failure; close() can.
TextFileWriter::~TextFileWriter() {
  if (file_.is_open()) (void)write_out();
}

TrajResult<TextFileWriter> TextFileWriter::create(const std::string& path) {
  if (auto ok = detail::check_path(path); !ok) return traj_fail(ok.error());
  // Text is written strictly forward: a FIFO with a reader will do.
  auto f = core::create_stream_for_writing(path, core::FifoUse::Allow);
  if (!f) return traj_fail(detail::stream_refusal(f.error()));
  TextFileWriter w;
  w.file_ = FileHandle(f->release());
  // commit() is asked only after text has been appended, so the buffer passes kBufferSize by up to
  // one piece of text. The extra room usually spares a reallocation.
  w.buf_.reserve(kBufferSize + 1024);
  return w;
}

// Loops because write() may take only a part. On an error the part already written is erased from
// the buffer, so another attempt goes on at the first unwritten byte: of 1000 bytes with 600
// written, the last 400 stay.
TrajResult<void> TextFileWriter::write_out() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(file_.get(), buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before erase(), as a later library call may change errno.
      int err = errno;
      buf_.erase(0, done);
      return traj_fail(TrajError::io_errno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

// Writes only once kBufferSize bytes have gathered. Success therefore does not mean that the text
// has reached the file; flush() or close() sees to that.
TrajResult<void> TextFileWriter::commit() {
  if (buf_.size() >= kBufferSize) return write_out();
  return {};
}

TrajResult<void> TextFileWriter::flush() {
  if (!file_.is_open()) return traj_fail(TrajError::io("file is not open"));
  return write_out();
}

// A second close finds no open file and succeeds. release() gives the descriptor up before
// ::close(), so the destructor cannot close it again or write to it, even after a failure. A write
// error takes precedence over one from closing.
TrajResult<void> TextFileWriter::close() {
  if (!file_.is_open()) return {};
  auto written = write_out();
  const int fd = file_.release();
  if (::close(fd) != 0 && written) return traj_fail(TrajError::io_errno(errno));
  return written;
}

// ---------------------------------------------------------------------------
// Shared text rules

std::optional<float> io_gro_title_time(std::string_view title) {
  // The first "t=" counts, and the first word after it, with or without a space between: "t=1.5"
  // and "t= 1.5" both give 1.5. A title without a readable time gives none and is not an error.
  std::size_t at = title.find("t=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = title.substr(at + 2);
  std::optional<std::string_view> token;
  core::for_each_unicode_word(rest, [&](std::string_view w) {
    if (!token) token = w;
  });
  if (!token) return std::nullopt;
  return core::parse_f32_text(*token);
}

std::optional<std::int64_t> io_gro_title_step(std::string_view title) {
  // Found the same way as the time, but the word must be a whole number: "step= 12" gives 12,
  // "step=1.5" gives none.
  std::size_t at = title.find("step=");
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> token;
  core::for_each_unicode_word(title.substr(at + 5), [&](std::string_view w) {
    if (!token) token = w;
  });
  if (!token) return std::nullopt;
  return detail::parse_step_text(*token);
}

FrameBox gro_box_from_nine(const std::array<float, 9>& v) {
  // a = (v1, v4, v5), b = (v6, v2, v7), c = (v8, v9, v3); zero off-diagonals
  // (either sign) are a rectangular box written in nine.
  return core::box_along_axes(
      FrameBox::triclinic({v[0], v[3], v[4], v[5], v[1], v[6], v[7], v[8], v[2]}));
}

// Undoes the order of gro_box_from_nine(), the diagonal first: a matrix with rows 1 4 5, 6 2 7 and
// 8 9 3 comes back as 1 to 9.
std::array<float, 9> gro_nine_from_box(const std::array<float, 9>& m) {
  return {m[0], m[4], m[8], m[1], m[2], m[3], m[5], m[6], m[7]};
}

// Gives three or nine lengths, still in Å, in the order of the file. An empty list means that
// there is no box.
std::vector<float> gro_box_write_values(const FrameBox& box) {
  if (auto* o = box.as_orthorhombic()) return {o->lx, o->ly, o->lz};
  if (auto* t = box.as_triclinic()) {
    const auto& m = t->m;
    bool diagonal = true;
    // The off-diagonal places of the row-major 3 by 3 matrix. When each is within 1e-6 of zero,
    // three values are enough for the line.
    for (int k : {1, 2, 3, 5, 6, 7})
      if (!(std::fabs(m[k]) <= 1e-6f)) diagonal = false;  // NaN is not negligible
    if (diagonal) return {m[0], m[4], m[8]};
    auto nine = gro_nine_from_box(m);
    return {nine.begin(), nine.end()};
  }
  return {};
}

// ---------------------------------------------------------------------------
// GRO lines

TrajResult<GroAtomValues> io_gro_parse_atom_line(std::string_view line, bool whitespace_form) {
  auto numbers = core::parse_gro_atom_numbers(line, whitespace_form);
  if (!numbers) return traj_fail(numbers.error());
  const auto& v = numbers->values;
  // Finite in nm (as parsed) and in Å, velocities as positions are.
  static constexpr std::string_view kFields[6] = {"x coordinate", "y coordinate", "z coordinate",
                                                  "x velocity",   "y velocity",   "z velocity"};
  // A value can be finite in nm and still overflow in Å: 1e38 times 10 is beyond the largest
  // 32-bit float, about 3.4e38.
  for (std::size_t k = 0; k < numbers->count; ++k)
    if (!std::isfinite(v[k] * 10.0f))
      return traj_fail(core::value_not_finite(kFields[k], fmt::format("{}", v[k])));
  GroAtomValues out;
  out.position = {v[0] * 10.0f, v[1] * 10.0f, v[2] * 10.0f};
  // The optional stays empty for a line without velocities, so the frame readers can tell missing
  // velocities from zero ones.
  if (numbers->count == 6) out.velocity = Float3{v[3] * 10.0f, v[4] * 10.0f, v[5] * 10.0f};
  return out;
}

TrajResult<FrameBox> io_gro_parse_box_line(std::string_view line) {
  std::array<float, 9> v{};
  std::size_t count = 0;
  std::string_view bad;
  bool failed = false;
  core::for_each_unicode_word_while(line, [&](std::string_view tok) {
    auto x = detail::parse_f32(tok);
    if (!x) {
      failed = true;
      bad = tok;
      return false;
    }
    // Words past the ninth are counted but not stored, so that ten numbers fail on their count
    // instead of passing as nine.
    if (count < 9) v[count] = *x;
    ++count;
    return true;
  });
  // Second attempt, for a line that does not split at white space into 0, 3 or 9 numbers. It is
  // believed only if it yields 3 or 9; otherwise the first outcome stands, with the word that
  // could not be read.
  if (failed || (count != 0 && count != 3 && count != 9)) {
    auto run = core::split_gro_box_decimals(line);
    if (run && (run->size() == 3 || run->size() == 9)) {
      failed = false;
      count = run->size();
      for (std::size_t k = 0; k < count; ++k) v[k] = (*run)[k];
    }
  }
  if (failed)
    return traj_fail(
        TrajError::parse(fmt::format("invalid GRO box value '{}'", core::capped_value(bad))));
  // Finite in nm and in Å, as handed out.
  for (std::size_t k = 0; k < std::min<std::size_t>(count, 9); ++k)
    if (!std::isfinite(v[k] * 10.0f))
      return traj_fail(core::value_not_finite(fmt::format("GRO box {}", kGroBoxParts[k]),
                                              fmt::format("{}", v[k])));
  // A blank box line is a frame without a box, not an error.
  if (count == 0) return FrameBox::none();
  // The box is judged in nm, before the scaling below, and only when its count is valid and
  // gro_box_open_axis() does not hold for it.
  if (const std::span<const float> nm(v.data(), count);
      (count == 3 || count == 9) && !core::gro_box_open_axis(nm))
    if (auto fault = core::gro_box_fault(nm)) return traj_fail(TrajError::parse(std::move(*fault)));
  for (float& x : v) x *= 10.0f;
  if (count == 3) return FrameBox::orthorhombic(v[0], v[1], v[2]).zero_as_none();
  if (count == 9) return gro_box_from_nine(v).zero_as_none();
  return traj_fail(TrajError::parse("GRO box line must contain 3 or 9 values"));
}

namespace {

TrajError truncated(std::string_view what) {
  return TrajError::parse(fmt::format("truncated GRO frame while reading {}", what));
}

}  // namespace

// How the frame being read ended with the file. A frame is cut where the
// file ends before its box line, or in a line that needs more after it (a
// line without its line feed is the file's last). A last box line without
// one is whole as GroBoxLines holds it (white space alone stays a blank box
// line): a writer stopped inside it leaves fewer fields, or a shorter
// number, which reads as another value.
struct GroCut {
  std::size_t box_read = 0;    // the box line read, right-trimmed
  std::string_view where;      // the line the file ends in; empty while whole
  GroBoxLines* boxes = nullptr;  // the reader's box lines read whole
};

namespace {

// Records the line in `cut` besides making the error. read_next_into() takes a non-empty `where`
// as the sign that the file ended inside the frame, as opposed to a malformed frame.
TrajError cut_at(GroCut& cut, std::string_view what) {
  cut.where = what;
  return truncated(what);
}


// Title (skipping blank lines) and atom count; none at end of file.
struct GroHeader {
  std::optional<float> time;
  std::optional<std::int64_t> step;
  std::size_t n_atoms = 0;
};

[[nodiscard]] TrajResult<std::optional<GroHeader>> read_gro_header(TextLineReader& lines,
                                                                   GroCut& cut) {
  GroHeader h;
  // Blank lines before a frame are skipped, except that an empty line
  // followed by an atom count is the frame's (empty) title.
  bool after_blank = false;
  std::optional<std::size_t> count;
  for (;;) {
    auto line = io_read_text_line(lines);
    if (!line) return traj_fail(line.error());
    // Only blank lines were left: the trajectory ends here, with no frame begun.
    if (!*line) return std::optional<GroHeader>();
    std::string_view trimmed = core::unicode_trim(**line);
    if (trimmed.empty()) {
      after_blank = true;
      continue;
    }
    // A line without its line feed is the file's last, so either the count is still to come or
    // this is the count and may have lost digits. Both ways the frame is cut.
    if (!lines.last_line_ended()) return traj_fail(cut_at(cut, "GRO atom count line"));
    // A number after a blank line means that the blank line was the title: "", "3" is an untitled
    // frame of 3 atoms. With "", "Water", "3" the count stays empty here and "Water" is the title.
    // Without a blank line before it, a first line "3" is a title too.
    if (after_blank) count = detail::parse_unsigned_text(trimmed);
    if (!count) {
      h.time = io_gro_title_time(**line);
      h.step = io_gro_title_step(**line);
      if (h.time && !std::isfinite(*h.time))
        return traj_fail(core::error_at_line(
            core::value_not_finite("GRO title time", fmt::format("{}", *h.time)),
            lines.line_number()));
    }
    break;
  }
  if (count) {
    h.n_atoms = *count;
    return std::optional<GroHeader>(h);
  }
  auto count_line = io_read_text_line(lines);
  if (!count_line) return traj_fail(count_line.error());
  // A count without its line feed may be unfinished: 1200 stopped after two digits would read as
  // 12.
  if (!*count_line || !lines.last_line_ended())
    return traj_fail(cut_at(cut, "GRO atom count line"));
  std::string_view trimmed = core::unicode_trim(**count_line);
  auto n = detail::parse_unsigned_text(trimmed);
  if (!n)
    return traj_fail(TrajError::parse(
        fmt::format("invalid GRO atom count '{}'", core::capped_value(trimmed))));
  h.n_atoms = *n;
  return std::optional<GroHeader>(h);
}

// Room reserved up front for a declared count; beyond it the lists grow
// with the lines actually read.
constexpr std::size_t kMaxDeclaredReserve = std::size_t{1} << 20;

[[nodiscard]] TrajResult<FrameBox> read_gro_box(TextLineReader& lines, GroCut& cut) {
  auto box_line = io_read_text_line(lines);
  if (!box_line) return traj_fail(box_line.error());
  if (!*box_line) return traj_fail(cut_at(cut, "GRO box line"));
  const std::string_view line = **box_line;
  // Noted before the line is parsed. Zero tells the callers that the line was blank, which they
  // report once.
  cut.box_read = detail::right_trimmed_size(line);
  auto box = io_gro_parse_box_line(line);
  // Returned before the test for a cut: a blank line passes even without its line feed, and it is
  // not added to the known box lines.
  if (core::unicode_trim(line).empty()) return box;
  // Tested before the parse result is looked at, so a number broken off by the file's end counts
  // as a cut and not as a malformed box. Where the caller keeps no box lines, an empty set
  // decides.
  if (!lines.last_line_ended()) {
    static const GroBoxLines none;
    if (!(cut.boxes ? *cut.boxes : none).whole(line)) return traj_fail(cut_at(cut, "GRO box line"));
  } else if (cut.boxes && box) {
    // Only lines that ended and parsed are added, since they are what a last line without a line
    // feed is measured against.
    cut.boxes->add(line);
  }
  return box;
}

// Atom line `index` of `count` read and parsed, or the file's end or last
// line, which cut the frame.
[[nodiscard]] TrajResult<GroAtomValues> read_gro_atom(TextLineReader& lines, GroCut& cut,
                                                      std::size_t index, std::size_t count) {
  auto line = lines.next_raw_line();
  if (!line) return traj_fail(line.error());
  // This also guards the view made below: only a line that ended has a line feed behind it in the
  // buffer, which s.size() + 1 reaches.
  if (!*line || !lines.last_line_ended()) return traj_fail(cut_at(cut, "GRO atom line"));
  std::string_view s = **line;
  // The line as the file holds it, with its line feed (still in the buffer):
  // the forms are told by length with the terminator.
  const std::string_view whole(s.data(), s.size() + 1);
  // A line too short for its fields: its numbers would be taken from the
  // wrong bytes.
  if (auto refused = core::gro_atom_line_refusal(whole, index, count))
    return traj_fail(core::error_at_line(*refused, lines.line_number()));
  const bool whitespace_form = core::gro_whitespace_form(whole);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  auto atom = io_gro_parse_atom_line(s, whitespace_form);
  if (!atom) return traj_fail(core::error_at_line(atom.error(), lines.line_number()));
  return atom;
}

[[nodiscard]] TrajResult<std::optional<TextFrame>> read_frame_body(TextLineReader& lines,
                                                                   const GroHeader& h,
                                                                   GroCut& cut) {
  TextFrame frame;
  frame.positions.reserve(std::min(h.n_atoms, kMaxDeclaredReserve));
  for (std::size_t i = 0; i < h.n_atoms; ++i) {
    auto atom = read_gro_atom(lines, cut, i, h.n_atoms);
    if (!atom) return traj_fail(atom.error());
    frame.positions.push_back(atom->position);
    if (frame.velocities) {
      // Once one atom has had velocities, each later atom gets an entry, zero where its line has
      // none, so the list stays as long as the positions.
      frame.velocities->push_back(atom->velocity.value_or(Float3{}));
    } else if (atom->velocity) {
      frame.velocities.emplace();
      frame.velocities->reserve(std::min(h.n_atoms, kMaxDeclaredReserve));
      // Fills in the atoms before the first one with velocities: if that is index 3, entries 0 to
      // 2 are added so that its own lands at 3.
      frame.velocities->resize(i);
      frame.velocities->push_back(*atom->velocity);
    }
  }
  auto box = read_gro_box(lines, cut);
  if (!box) return traj_fail(box.error());
  frame.box = *box;
  frame.time = h.time;
  frame.step = h.step;
  return std::optional<TextFrame>(std::move(frame));
}

}  // namespace

namespace {

// An empty optional means that the file ended before another frame. Failed allocations while the
// frame's lists grow become an Io error here, so no exception leaves the reader.
[[nodiscard]] TrajResult<std::optional<TextFrame>> read_gro_frame(TextLineReader& lines,
                                                                  GroCut& cut) {
  try {
    auto h = read_gro_header(lines, cut);
    if (!h) return traj_fail(h.error());
    if (!*h) return std::optional<TextFrame>();
    return read_frame_body(lines, **h, cut);
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace

// The note of a cut is dropped here, so a frame cut by the file's end comes back as an ordinary
// parse error, unlike in GroTrajReader.
TrajResult<std::optional<TextFrame>> io_gro_read_frame(TextLineReader& lines) {
  GroCut cut;
  return read_gro_frame(lines, cut);
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// What opening hands to the reader. `lines` stands just behind `first`, so the two have to be kept
// together.
struct OpenedGro {
  TextLineReader lines;
  TextFrame first;
  // Zero when the first frame's box line was blank; that is told only when the frame is delivered.
  std::size_t box_width = 0;
  GroBoxLines boxes;
};

// Errors name the file, and the first frame when it is being parsed.
// A file that ends inside its first frame holds no whole frame: refused.
[[nodiscard]] TrajResult<TextFrame> read_first_gro_frame(TextLineReader& lines,
                                                         const std::string& path,
                                                         std::size_t& box_width,
                                                         GroBoxLines* boxes) {
  const auto fail = [&](TrajError e, std::optional<std::size_t> frame = std::nullopt) {
    return traj_fail(detail::at_file(std::move(e), "gro", path, frame));
  };
  GroCut cut;
  cut.boxes = boxes;
  auto frame = read_gro_frame(lines, cut);
  box_width = cut.box_read;
  if (!frame) return fail(frame.error(), 0);
  if (!*frame) return fail(TrajError::parse("no frames found in GRO trajectory"));
  if ((*frame)->positions.empty())
    return fail(TrajError::parse("no atoms found in GRO trajectory"));
  return std::move(**frame);
}

[[nodiscard]] TrajResult<OpenedGro> open_first_gro_frame(const std::string& path) {
  auto lines = TextLineReader::open(path);
  if (!lines) return traj_fail(detail::at_file(std::move(lines.error()), "gro", path));
  std::size_t box_width = 0;
  GroBoxLines boxes;
  auto frame = read_first_gro_frame(*lines, path, box_width, &boxes);
  if (!frame) return traj_fail(std::move(frame.error()));
  return OpenedGro{std::move(*lines), std::move(*frame), box_width, std::move(boxes)};
}

}  // namespace

TrajResult<GroTrajReader> io_gro_open(const std::string& path) {
  auto opened = open_first_gro_frame(path);
  if (!opened) return traj_fail(opened.error());
  GroTrajReader r;
  r.path_ = path;
  r.n_atoms_ = opened->first.positions.size();
  // Kept for the first read instead of being read again, which is what lets a FIFO be opened: it
  // cannot go back.
  r.pending_frame_ = std::move(opened->first);
  r.box_width_ = opened->box_width;
  r.box_lines_ = std::move(opened->boxes);
  r.lines_ = std::move(opened->lines);
  // A FIFO gets no key, as its identity is not checked later.
  if (r.lines_.seekable()) r.starts_.key(io_file_identity(r.lines_.fd()));
  // Frame 0 is noted at the very start of the file, even if blank lines come before its title: the
  // header reader skips those.
  r.starts_.note(0, {});
  return r;
}

TrajResult<void> GroTrajReader::rewind() { return io_gro_rewind(*this); }

TrajResult<void> io_gro_rewind(GroTrajReader& reader) {
  if (!reader.lines_.seekable()) return traj_fail(io_text_rewind_refusal("gro", reader.path_));
  // What was known of a changed file goes.
  (void)reader.starts_.check(io_file_identity(reader.lines_.fd()), reader.lines_.positional());
  return reader.read_first_frame(true);
}

// Goes back to the start and parses frame 0 into pending_frame_. `rewind` is false when the file
// has changed; it decides whether the known box lines are kept and is passed on to the refusal of
// another atom count.
TrajResult<void> GroTrajReader::read_first_frame(bool rewind) {
  if (auto ok = lines_.rewind(); !ok)
    return traj_fail(detail::at_file(std::move(ok.error()), "gro", path_));
  // Cleared before the parse, so that a failure leaves no frame of the earlier reading to be
  // delivered.
  pending_frame_.reset();
  next_frame_ = 0;
  if (!rewind) box_lines_ = GroBoxLines();  // a changed file's lines are no evidence
  auto first = read_first_gro_frame(lines_, path_, box_width_, &box_lines_);
  if (!first) return traj_fail(first.error());
  std::size_t n = first->positions.size();
  if (n != n_atoms_) {
    starts_.key(std::nullopt);  // refused again by every call while it stays so
    return traj_fail(detail::atom_count_changed("GRO", "gro", path_, n, n_atoms_, rewind));
  }
  pending_frame_ = std::move(*first);
  starts_.note(0, {});
  return {};
}

// Hands the check its two ways of reading again: the first frame, and then n frames forward. The
// second is skip_frames_checked() and not skip_frames(), because this already runs inside call()
// and must not enter it again.
TrajResult<void> GroTrajReader::revalidate(std::size_t target) {
  return detail::revalidate_text(
      lines_, starts_, target, [&] { return read_first_frame(false); },
      [&](std::size_t n) { return skip_frames_checked(n); }, "gro", path_);
}

template <class Body>
auto GroTrajReader::call(Body&& body) -> decltype(body()) {
  // The check comes before the body uses next_frame_ or a noted start. Bodies use the inner
  // functions, read_frames() and skip_frames_checked(); read_chunk() and skip_frames() would come
  // back here.
  return starts_.around(lines_.positional(), [&] { return revalidate(next_frame_); }, body);
}

namespace {

TrajError frame_count_mismatch(std::size_t got, std::size_t want) {
  return TrajError::mismatch(
      fmt::format("GRO frame atom count {} does not match first frame {}", got, want));
}

// Copies the pending first frame into the builder; later frames are parsed directly into its
// lanes. The atom count must equal the one the builder was reset to, which read_frames() tests
// first.
[[nodiscard]] TrajResult<void> emit_text_frame(FrameChunkBuilder& builder, const TextFrame& f) {
  auto lanes = builder.begin_frame(builder.include_box ? f.box : FrameBox::none(),
                                   builder.include_time ? f.time : std::nullopt);
  for (std::size_t a = 0; a < f.positions.size(); ++a)
    lanes[a] = Float4{f.positions[a].x, f.positions[a].y, f.positions[a].z, 1.0f};
  if (f.step) builder.set_step(*f.step);
  if (builder.include_velocities && f.velocities)
    return builder.set_extras(std::span<const Float3>(*f.velocities), std::nullopt, std::nullopt);
  return builder.set_extras(std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace


// Decodes the next frame straight into the builder's coordinate lanes. A
// frame the file ends inside is no frame: the whole ones before it are
// the trajectory, told once.
TrajResult<void> GroTrajReader::read_next_into(FrameChunkBuilder& builder, bool& got) {
  got = false;
  GroCut cut;
  cut.boxes = &box_lines_;
  // Tells whether the frame was begun in the builder. A cut in the header comes before
  // begin_frame() and leaves nothing to take back; one in the atom or box lines does.
  const std::size_t begun = builder.n_frames;
  auto read = read_next_lines(builder, cut, got);
  // An error with an empty `where` is a malformed frame or a failed read and goes to the caller. A
  // cut ends below as success with got false, just like the end of the file.
  if (read || cut.where.empty()) return read;
  if (builder.n_frames > begun) io_take_back_frame(builder);
  got = false;
  cut_.tell(path_, next_frame_, fmt::format("the file ends in its {}", cut.where));
  return {};
}

TrajResult<void> GroTrajReader::read_next_lines(FrameChunkBuilder& builder, GroCut& cut,
                                                bool& got) {
  auto h = read_gro_header(lines_, cut);
  if (!h) return traj_fail(h.error());
  if (!*h) return {};
  const GroHeader& head = **h;
  if (head.n_atoms != n_atoms_) {
    // Parse errors of the frame come before the count mismatch.
    auto frame = read_frame_body(lines_, head, cut);
    if (!frame) return traj_fail(frame.error());
    return traj_fail(frame_count_mismatch(head.n_atoms, n_atoms_));
  }
  // The box line follows the atoms, so the frame begins without a box and gets it at the end.
  auto lanes =
      builder.begin_frame(FrameBox::none(), builder.include_time ? head.time : std::nullopt);
  if (head.step) builder.set_step(*head.step);
  bool has_vel = false;
  for (std::size_t i = 0; i < n_atoms_; ++i) {
    auto atom = read_gro_atom(lines_, cut, i, n_atoms_);
    if (!atom) return traj_fail(atom.error());
    lanes[i] = Float4{atom->position.x, atom->position.y, atom->position.z, 1.0f};
    if (has_vel) {
      vel_scratch_[i] = atom->velocity.value_or(Float3{});
    } else if (atom->velocity) {
      has_vel = true;
      // Sets all atoms to zero at once: those before this one had no velocities, and later ones
      // must not show values left from an earlier frame.
      vel_scratch_.assign(n_atoms_, Float3{});
      vel_scratch_[i] = *atom->velocity;
    }
  }
  auto box = read_gro_box(lines_, cut);
  if (!box) return traj_fail(box.error());
  if (cut.box_read == 0) tell_blank_box(next_frame_);
  const FrameBox kept = open_axis_.take(*box, fmt::format("GRO file {}", path_), next_frame_);
  if (builder.include_box) builder.boxes.back() = kept;
  got = true;
  if (builder.include_velocities && has_vel)
    return builder.set_extras(std::span<const Float3>(vel_scratch_), std::nullopt, std::nullopt);
  return builder.set_extras(std::nullopt, std::nullopt, std::nullopt);
}

void GroTrajReader::tell_blank_box(std::size_t frame) {
  // exchange() sets the flag and returns its old value, so only the first blank box line met is
  // reported.
  if (std::exchange(blank_box_told_, true)) return;
  core::read_notice(fmt::format(
      "GRO file {}: frame {}: its box line is blank: the frame is read without a box, as is every "
      "later frame whose box line is blank",
      path_, frame));
}

TrajResult<std::size_t> GroTrajReader::read_chunk(std::size_t max_frames,
                                                  FrameChunkBuilder& builder) {
  return call([&] {
    auto n = read_frames(max_frames, builder);  // moves next_frame_ on to the failing frame
    return detail::placed(std::move(n), "gro", path_, next_frame_);
  });
}

TrajResult<std::size_t> GroTrajReader::read_frames(std::size_t max_frames,
                                                   FrameChunkBuilder& builder) {
  try {
    // A request for 0 frames still reads one, which leaves a result of 0 to mean the end of the
    // trajectory.
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    builder.reset(n_atoms_, m);
    for (std::size_t i = 0; i < m; ++i) {
      // The pending frame goes out before any more is read, because lines_ already stands behind
      // it.
      if (pending_frame_) {
        TextFrame f = std::move(*pending_frame_);
        pending_frame_.reset();
        if (box_width_ == 0) tell_blank_box(next_frame_);
        f.box = open_axis_.take(f.box, fmt::format("GRO file {}", path_), next_frame_);
        if (f.positions.size() != n_atoms_)
          return traj_fail(frame_count_mismatch(f.positions.size(), n_atoms_));
        if (auto ok = emit_text_frame(builder, f); !ok) return traj_fail(ok.error());
        ++next_frame_;
        continue;
      }
      // Marked before the read, while lines_ still stands at the frame's start; skip_by_lines()
      // can later jump to it.
      starts_.note(next_frame_, lines_.mark());
      bool got = false;
      if (auto ok = read_next_into(builder, got); !ok) return traj_fail(ok.error());
      // The file ended, or ended inside this frame: the i whole frames before it are the result.
      if (!got) return i;
      ++next_frame_;
    }
    return m;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::size_t> GroTrajReader::skip_frames(std::size_t n) {
  // The quick way may seek back to a frame's start, which a FIFO cannot do.
  if (!lines_.seekable()) return core::io_default_skip_frames(*this, n);
  return call([&] { return skip_frames_checked(n); });
}

TrajResult<std::size_t> GroTrajReader::skip_frames_checked(std::size_t n) {
  auto k = skip_by_lines(n);  // moves next_frame_ on to the failing frame
  return detail::placed(std::move(k), "gro", path_, next_frame_);
}

TrajResult<std::size_t> GroTrajReader::skip_by_lines(std::size_t n) {
  try {
    std::size_t done = 0;
    // Held at SIZE_MAX, so that a huge n cannot wrap round to a frame behind the current one.
    const std::size_t target = n > SIZE_MAX - next_frame_ ? SIZE_MAX : next_frame_ + n;
    // A noted start saves reading the frames before it. Going from frame 10 to a start known for
    // frame 40 leaves `done` at 30. The pending frame is dropped because the lines now stand at
    // the noted start.
    if (auto known = starts_.nearest(next_frame_, target)) {
      if (auto ok = lines_.seek(known->start); !ok) return traj_fail(ok.error());
      pending_frame_.reset();
      done = known->frame - next_frame_;
      next_frame_ = known->frame;
    }
    for (; done < n; ++done) {
      // The lines of the pending frame have already been read, so dropping it is the whole skip.
      if (pending_frame_) {
        pending_frame_.reset();
      } else {
        const FrameStart start = lines_.mark();
        starts_.note(next_frame_, start);
        auto got = pass_frame(start);
        if (!got) return traj_fail(got.error());
        // The trajectory ended early; the result is then less than n.
        if (!*got) break;
      }
      ++next_frame_;
    }
    return done;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

// Passes one frame by counting its lines, without parsing the atom lines; false means that no
// whole frame is left. A failed header, another atom count or an unfinished line sends it back to
// `start` to be read in full, so the skip ends with the error or notice a read would give.
TrajResult<bool> GroTrajReader::pass_frame(FrameStart start) {
  GroCut cut;
  auto h = read_gro_header(lines_, cut);
  if (h && !*h) return false;
  // The atom lines and the box line, each whole (ending in a line feed);
  // the box line is kept as evidence for a last one.
  const auto whole_lines = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto line = lines_.next_raw_line();
      if (!line || !*line || !lines_.last_line_ended()) return false;
      // The last line counted is the box line: with 3 atoms count is 4 and the box line has i = 3.
      if (i + 1 == count) box_lines_.add(**line);
    }
    return true;
  };
  if (h && (*h)->n_atoms == n_atoms_ && whole_lines(n_atoms_ + 1)) return true;
  // Anything else is read whole, as a read would.
  if (auto ok = lines_.seek(start); !ok) return traj_fail(ok.error());
  // The frame is decoded into a builder of the reader's own, since a skip delivers nothing to the
  // caller.
  skip_scratch_.reset(n_atoms_, 1);
  bool got = false;
  if (auto ok = read_next_into(skip_scratch_, got); !ok) return traj_fail(ok.error());
  return got;
}

// ---------------------------------------------------------------------------
// Writer

TrajResult<GroTrajWriter> io_gro_create_writer(const std::string& path, std::size_t n_atoms,
                                               std::shared_ptr<const std::string> columns) {
  if (n_atoms == 0)
    return traj_fail(TrajError::invalid("GRO trajectory writer requires at least one atom"));
  if (auto refused = detail::atom_count_refusal("GRO trajectory writer atom count", n_atoms))
    return traj_fail(std::move(*refused));
  // The names lie end to end, kGroNameColumns bytes for each atom. write_gro_text() takes those of
  // atom a at a * kGroNameColumns, so the total has to match exactly.
  if (columns && columns->size() != n_atoms * kGroNameColumns)
    return traj_fail(TrajError::invalid(fmt::format(
        "GRO trajectory writer names {} bytes of atoms where {} atoms take {}", columns->size(),
        n_atoms, n_atoms * kGroNameColumns)));
  // Created only after the arguments have passed, so a refused call touches no file.
  auto out = detail::placed(TextFileWriter::create(path), "gro", path);
  if (!out) return traj_fail(out.error());
  GroTrajWriter w;
  w.out_ = std::move(*out);
  w.path_ = path;
  w.n_atoms_ = n_atoms;
  w.columns_ = std::move(columns);
  return w;
}

// Each value is turned back into nm and padded to ten columns: 30 Å becomes "   3.00000".
std::string io_gro_box_line_text(const FrameBox& box) {
  std::string s;
  std::vector<float> v = gro_box_write_values(box);
  // A frame always gets a box line, so a missing box is written as three zeros; on reading,
  // zero_as_none() is applied to such a line.
  if (v.empty()) v = {0.0f, 0.0f, 0.0f};
  for (float x : v) fmt::format_to(std::back_inserter(s), "{:10.5f}", x * 0.1f);
  return s;
}

namespace {
TrajResult<void> write_gro_text(TextFileWriter& file, std::span<const Float3> coords,
                                const FrameBox& box, std::uint64_t step, float t,
                                std::optional<std::span<const Float3>> velocities, std::size_t n,
                                const std::string* columns);
}  // namespace

TrajResult<void> io_gro_write_frame(GroTrajWriter& writer, std::span<const Float3> coords,
                                    const FrameBox& box, std::uint64_t step,
                                    std::optional<float> time,
                                    std::optional<std::span<const Float3>> velocities) {
  const std::size_t n = writer.n_atoms_;
  // Checked before anything is added to the buffer, so a refused frame leaves no partial text
  // behind.
  if (auto refused = io_text_frame_refusal(kGroFrameForms, n, coords, box, step, time, velocities))
    return traj_fail(std::move(*refused));
  // Without a time the step number stands in for it: step 500 is written as "t= 500.00000".
  const float t = time ? *time : static_cast<float>(step);
  return detail::placed(
      write_gro_text(writer.out_, coords, box, step, t, velocities, n, writer.columns_.get()),
      "gro", writer.path_);
}

namespace {

TrajResult<void> write_gro_text(TextFileWriter& file, std::span<const Float3> coords,
                                const FrameBox& box, std::uint64_t step, float t,
                                std::optional<std::span<const Float3>> velocities, std::size_t n,
                                const std::string* columns) {
  try {
    std::string& buf = file.buffer();
    auto out = std::back_inserter(buf);
    // The blanks after "t=" and "step=" do no harm on reading: io_gro_title_time() and
    // io_gro_title_step() take the next word.
    fmt::format_to(out, "Generated by kelm_md t={:10.5f} step= {}\n{:5}\n", t, step, n);
    char name[24];
    for (std::size_t a = 0; a < n; ++a) {
      const std::size_t i = a + 1;
      const Float3& c = coords[a];
      if (columns) {
        buf.append(*columns, a * kGroNameColumns, kGroNameColumns);
        // The atom number has five columns and starts again from zero: atom 99999 is written as
        // 99999, atom 100000 as 0. Without this the coordinates behind it would shift by a column.
        fmt::format_to(out, "{:5}{:8.3f}{:8.3f}{:8.3f}", i % 100000, c.x * 0.1f, c.y * 0.1f,
                       c.z * 0.1f);
      } else {
        auto r = fmt::format_to_n(name, 5, "X{}", i);
        // r.size is the length the full name would have, not what was stored, hence the limit of
        // 5. Atom 12345 would be "X12345" and is written as "X1234".
        std::string_view nm(name, std::min<std::size_t>(r.size, 5));
        fmt::format_to(out, "{:5}{:<5}{:>5}{:5}{:8.3f}{:8.3f}{:8.3f}", 1, "MOL", nm, i % 100000,
                       c.x * 0.1f, c.y * 0.1f, c.z * 0.1f);
      }
      if (velocities) {
        const Float3& v = (*velocities)[a];
        // Scaled by the same factor as the positions, which matches the reader multiplying both by
        // 10.
        fmt::format_to(out, "{:8.4f}{:8.4f}{:8.4f}", v.x * 0.1f, v.y * 0.1f, v.z * 0.1f);
      }
      buf.push_back('\n');
      // Offered after each line, so that even a very large frame keeps the buffer close to
      // kBufferSize.
      if (auto ok = file.commit(); !ok) return ok;
    }
    buf += io_gro_box_line_text(box);
    buf.push_back('\n');
    return file.commit();
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace

// Hands the buffered text to the system; before this a written frame may still be wholly in
// memory.
TrajResult<void> io_gro_flush(GroTrajWriter& writer) {
  return detail::placed(writer.out_.flush(), "gro", writer.path_);
}

// Reports a failure of the last write or of the close, which the destructor of the text file would
// drop.
TrajResult<void> io_gro_close_writer(GroTrajWriter& writer) {
  return detail::placed(writer.out_.close(), "gro", writer.path_);
}

}  // namespace sylo::io
