/*
 * Reads and writes the raw text behind structure files: whole files in and out, lines, tokens,
 * numbers, fixed columns, padded output and element names. Input goes from read_file_bytes to a
 * LineCursor, whose lines are cut into trimmed fields or whitespace tokens and then parsed; these
 * are views into the caller's buffer, which must outlive them. Output is built up in a string by
 * the put_ functions and handed to a staged path that is published at the end, in one go or
 * through AtomicFileStream. Expected failures come back as values: a StructResult where a message
 * is needed, an empty optional where a token does not fit.
 */
#include "kelm/structure/text.hpp"

#include "sylo/core/elements.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>
#include <system_error>

#include <fmt/format.h>

#include "sylo/core/compression.hpp"
#include "sylo/core/element_guess.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/core/xyz_text.hpp"

namespace kelm::structure {

// ---------------------------------------------------------------- errors

StructureError StructureError::io_errno(int err) {
  return io(std::error_code(err, std::generic_category()).message());
}

namespace {
// "<path>: <system text>", for failures on a named file (the path cut as
// messages quote values).
StructureError io_at(std::string_view path, int err) {
  return StructureError::io(fmt::format("{}: {}", sylo::core::capped_value(path),
                                        std::error_code(err, std::generic_category()).message()));
}
}  // namespace

std::string StructureError::to_string() const {
  std::string_view prefix = kind_ == Kind::Io      ? "io error: "
                            : kind_ == Kind::Parse ? "parse error: "
                                                   : "invalid structure data: ";
  std::string s(prefix);
  s += detail_;
  return s;
}

std::string fmt_structure_error(const StructureError& e) { return e.to_string(); }

// Carries over the message and folds the core's kinds into three: a kind other than Io or Parse
// becomes invalid data, so a kind added to the core lands there without a change here.
StructureError structure_error_from_core(const sylo::core::TrajError& e) {
  using K = sylo::core::TrajError::Kind;
  switch (e.kind()) {
    case K::Io:
      return StructureError::io(e.message());
    case K::Parse:
      return StructureError::parse(e.message());
    default:
      return StructureError::invalid_data(e.message());
  }
}

// Builds a new error of the same kind, so to_string still puts its prefix ahead of the path: a
// parse error "bad x" in a.xyz reads "parse error: a.xyz: bad x".
StructureError structure_error_in_file(std::string_view path, const StructureError& e) {
  return StructureError(e.kind(), fmt::format("{}: {}", path, e.message()));
}

StructureError structure_error_in_file(std::string_view path, const sylo::core::TrajError& e) {
  return structure_error_in_file(path, structure_error_from_core(e));
}

// ---------------------------------------------------------------- atoms

void structure_atom_set_chain(StructureAtom& a, std::string_view chain, char32_t blank) {
  // The one-character chain holds just the first character, or blank for an empty name. long_chain
  // is filled for longer names alone: "AB" gives 'A' and "AB", while "A" gives 'A' and an empty
  // long_chain. Clearing it first keeps a reused atom from showing its former chain in
  // structure_atom_chain.
  a.chain = first_char(chain).value_or(blank);
  a.long_chain.clear();
  if (char_count(chain) > 1) a.long_chain = chain;
}

// Turns three box vectors into a, b, c, alpha, beta, gamma, angles in degrees. Each angle lies
// between the two vectors it is not named after, hence angle(1, 2) first. Rows (3,0,0), (0,4,0),
// (0,0,5) give 3, 4, 5, 90, 90, 90.
std::array<double, 6> box_matrix_cell(const BoxMatrix& m) {
  const auto length = [](const std::array<float, 3>& v) {
    return std::hypot(double(v[0]), double(v[1]), double(v[2]));
  };
  const double len[3] = {length(m[0]), length(m[1]), length(m[2])};
  const auto angle = [&](int u, int v) {
    // A vector of zero length has no direction, and dividing by it would give NaN; a right angle
    // stands in.
    if (len[u] == 0.0 || len[v] == 0.0) return 90.0;
    const double dot = double(m[u][0]) * m[v][0] + double(m[u][1]) * m[v][1] + double(m[u][2]) * m[v][2];
    // Rounding can leave the cosine of parallel vectors a hair past 1, where acos returns NaN, so
    // it is clamped first.
    return std::acos(std::clamp(dot / (len[u] * len[v]), -1.0, 1.0)) * (180.0 / std::numbers::pi);
  };
  return {len[0], len[1], len[2], angle(1, 2), angle(0, 2), angle(0, 1)};
}

std::string structure_atom_chain(const StructureAtom& a) {
  return a.long_chain.empty() ? utf8_of(a.chain) : a.long_chain;
}

StructureError invalid_utf8_error() {
  return StructureError::io("stream did not contain valid UTF-8");
}

// ---------------------------------------------------------------- files

namespace {

// Loops because write may take fewer bytes than asked for; a call interrupted by a signal is
// repeated. On false, errno is still that of the failed write, and callers must read it before
// they make another system call.
bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The stage a structure file is written through; refused for what cannot
// be replaced by a plain file (a device, a FIFO, a folder).
[[nodiscard]] StructResult<sylo::core::StagedPath> stage_for(const std::string& path,
                                                            sylo::core::LinkAtPath links) {
  auto stage = sylo::core::StagedPath::beside(path, links);
  if (!stage) return structure_fail(StructureError::io(std::move(stage.error())));
  if (stage->in_place()) {
    struct stat st {};
    if (::stat(stage->target().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return structure_fail(StructureError::io(fmt::format("{}: not a regular file", sylo::core::capped_value(path))));
    return structure_fail(io_at(path, EISDIR));
  }
  if (auto err = stage->make())
    return structure_fail(StructureError::io(stage->unmade(path, *err)));
  return std::move(*stage);
}

// publish is reached once write_all has taken the whole content; a failed write returns before it.
// The replace flag is what separates the two public writers built on this.
[[nodiscard]] StructResult<void> publish_whole(const std::string& path, std::string_view content,
                                               sylo::core::LinkAtPath links, bool replace) {
  auto stage = stage_for(path, links);
  if (!stage) return structure_fail(stage.error());
  if (!write_all(stage->fd(), content)) return structure_fail(io_at(path, errno));
  if (auto why = stage->publish(replace))
    return structure_fail(StructureError::io(fmt::format("{}: {}", sylo::core::capped_value(path), *why)));
  return {};
}

}  // namespace

// A regular file of at most 1 GiB; failures name the path.
StructResult<std::string> read_file_bytes(const std::string& path) {
  auto data = sylo::core::read_regular_file(path);
  if (!data) return structure_fail(StructureError::io(data.error().message()));
  // No reader here decompresses: say so rather than fail on the bytes.
  if (auto c = sylo::core::compression_of_bytes(*data))
    return structure_fail(StructureError::parse(sylo::core::compressed_input_message(path, *c)));
  // NetCDF (classic, 64-bit offset or 64-bit data): AMBER's binary
  // trajectories and restarts, whatever the name says.
  if (data->size() >= 4 && std::string_view(*data).starts_with("CDF") &&
      ((*data)[3] == '\x01' || (*data)[3] == '\x02' || (*data)[3] == '\x05'))
    return structure_fail(StructureError::parse(fmt::format(
        "{}: a NetCDF file (an AMBER NetCDF restart or trajectory), which holds no topology: "
        "read the system from its .prmtop and open this file as a trajectory beside it "
        "(open_trajectory_auto(path, system) or PyTrajectory.open_netcdf)",
        sylo::core::capped_value(path))));
  // data is a result wrapper, so returning *data without the move would copy the whole file.
  return std::move(*data);
}

StructResult<void> write_file_atomic(const std::string& path, std::string_view content,
                                     sylo::core::LinkAtPath links) {
  return publish_whole(path, content, links, true);
}

// Defaulted here and not in the class, since unique_ptr needs the complete StagedPath to delete
// it. A moved-from stream has a null stage_, so its write and commit answer EBADF.
AtomicFileStream::~AtomicFileStream() = default;
AtomicFileStream::AtomicFileStream(AtomicFileStream&& o) noexcept = default;
AtomicFileStream& AtomicFileStream::operator=(AtomicFileStream&& o) noexcept = default;

// The stream owns its stage from here on. Of its methods commit alone calls publish, so a caller
// has to finish with it.
StructResult<AtomicFileStream> AtomicFileStream::open(const std::string& path,
                                                      sylo::core::LinkAtPath links) {
  auto stage = stage_for(path, links);
  if (!stage) return structure_fail(stage.error());
  AtomicFileStream s;
  s.path_ = path;
  s.stage_ = std::make_unique<sylo::core::StagedPath>(std::move(*stage));
  return s;
}

StructResult<void> AtomicFileStream::write(std::string_view bytes) {
  if (!stage_ || stage_->fd() < 0) return structure_fail(io_at(path_, EBADF));
  if (!write_all(stage_->fd(), bytes)) {
    // errno is saved before the reset, because tearing down the stage may make system calls that
    // overwrite it. With the stage gone, later writes and commit get EBADF, so content with a gap
    // in it cannot be committed.
    const int err = errno;
    stage_.reset();
    return structure_fail(io_at(path_, err));
  }
  written_ += bytes.size();
  return {};
}

StructResult<void> AtomicFileStream::commit() {
  if (!stage_ || stage_->fd() < 0) return structure_fail(io_at(path_, EBADF));
  auto why = stage_->publish();
  // The stage is dropped whether or not publishing worked: commit is a one-time call, and a second
  // one fails with EBADF.
  stage_.reset();
  if (why) return structure_fail(StructureError::io(fmt::format("{}: {}", sylo::core::capped_value(path_), *why)));
  return {};
}

StructResult<void> write_file_atomic_noreplace(const std::string& path, std::string_view content) {
  return publish_whole(path, content, sylo::core::LinkAtPath::WriteThrough, false);
}

// Three outcomes: an error for a line with invalid UTF-8, an empty optional at the end of the
// text, else the line. "ab\r\ncd" gives "ab", "cd", then the end, unless line ends are kept. A
// final line feed does not produce an extra empty line.
StructResult<std::optional<std::string_view>> LineCursor::next() {
  if (pos_ >= text_.size()) return std::optional<std::string_view>{};
  std::size_t start = pos_;
  std::size_t nl = text_.find('\n', start);
  std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
  pos_ = end;  // a bad line is consumed, as a buffered reader would
  // Bad lines are counted too, so the numbers that at_line reports stay true to the file.
  ++lines_;
  if (bad_ < end) {
    // bad_ is the offset of the next invalid byte. The search resumes at the following line, so a
    // caller that goes on after the error gets the good lines. In "a\xFF\nb\n" the bad line ends
    // at 3, the rest is valid, and bad_ becomes 5, the text's size, which no line reaches past.
    if (end < text_.size()) bad_ = end + utf8_valid_prefix(text_.substr(end));
    return structure_fail(invalid_utf8_error());
  }
  std::string_view line = text_.substr(start, end - start);
  if (!keep_) {
    // Line feed first, then one carriage return: the other way round, "\r\n" would keep its '\r'.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return std::optional<std::string_view>{line};
}

// Names the line the cursor returned last, so it must be called before the next call of next().
StructureError at_line(const LineCursor& cur, StructureError e) {
  return sylo::core::error_at_line(e, cur.line_number());
}

std::optional<StructureError> nonfinite_coordinate(const LineCursor& cur, int axis, float value,
                                                   std::string_view text) {
  // Tested here as well as in nonfinite_value, so that the usual finite coordinate does not pay
  // for formatting its name.
  if (std::isfinite(value)) return std::nullopt;
  static constexpr const char* axes[3] = {"x", "y", "z"};
  return nonfinite_value(cur, fmt::format("{} coordinate", axes[axis % 3]), value, text);
}

std::optional<StructureError> nonfinite_value(const LineCursor& cur, std::string_view what,
                                              float value, std::string_view text) {
  if (std::isfinite(value)) return std::nullopt;
  // The message quotes the token as the file has it, not the parsed float.
  return at_line(cur, StructureError::parse(sylo::core::value_not_finite(what, text).message()));
}

StructResult<std::vector<std::string>> read_text_lines(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  std::vector<std::string> lines;
  LineCursor cur(*bytes);
  for (;;) {
    auto l = cur.next();
    if (!l) return structure_fail(l.error());
    if (!*l) break;
    // Copied into strings, since the cursor's views point into bytes, which dies on return.
    lines.emplace_back(**l);
  }
  return lines;
}

// ---------------------------------------------------------------- white space

namespace {
inline bool ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Width in bytes of the white space at i, or 0 if there is none. i must lie inside t; ws_len_at
// adds that check for outside callers.
inline std::size_t space_len_at(std::string_view t, std::size_t i) noexcept {
  auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  return sylo::core::unicode_space_len_at(t, i);
}
}  // namespace

std::size_t ws_len_at(std::string_view text, std::size_t pos) noexcept {
  return pos < text.size() ? space_len_at(text, pos) : 0;
}

std::string_view ws_trim(std::string_view text) noexcept {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    auto c = static_cast<unsigned char>(text[b]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      ++b;
    } else {
      std::size_t w = sylo::core::unicode_space_len_at(text, b);
      if (w == 0) break;
      b += w;
    }
  }
  // Going backwards, a non-ASCII space shows its last byte first, so its width has to be found
  // from the end. Text of nothing but space has b == e by now and yields an empty view.
  while (e > b) {
    auto c = static_cast<unsigned char>(text[e - 1]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      --e;
    } else {
      std::size_t w = sylo::core::unicode_space_len_before(text.substr(0, e), e);
      if (w == 0) break;
      e -= w;
    }
  }
  return text.substr(b, e - b);
}

bool is_blank(std::string_view text) noexcept { return ws_trim(text).empty(); }

std::optional<std::string_view> WhitespaceSplitter::next() noexcept {
  std::size_t n = text_.size();
  while (pos_ < n) {
    std::size_t w = space_len_at(text_, pos_);
    if (w == 0) break;
    // Steps by the width found, as a Unicode space takes several bytes.
    pos_ += w;
  }
  if (pos_ >= n) return std::nullopt;
  std::size_t start = pos_;
  while (pos_ < n && space_len_at(text_, pos_) == 0) ++pos_;
  return text_.substr(start, pos_ - start);
}

std::vector<std::string_view> collect_whitespace_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  WhitespaceSplitter s(text);
  while (auto t = s.next()) out.push_back(*t);
  return out;
}

// ---------------------------------------------------------------- numbers

std::optional<std::uint64_t> parse_count(std::string_view t) noexcept {
  return sylo::core::parse_count_text(t);
}

std::optional<std::int32_t> parse_i32(std::string_view t) noexcept {
  return sylo::core::parse_i32_text(t);
}

std::optional<std::int64_t> parse_i64(std::string_view t) noexcept {
  // from_chars takes a minus sign but not a plus, so the plus is removed beforehand.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::size_t digits_at = t.front() == '-' ? 1 : 0;
  if (digits_at >= t.size() || t[digits_at] < '0' || t[digits_at] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end pointer check refuses trailing characters, as in "12a"; a number too large for 64 bits
  // shows up in r.ec.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parse_hex_i32(std::string_view t) noexcept {
  // Eight hex digits fill 32 bits exactly, so the limit keeps v from wrapping in the loop. "1F"
  // runs 1, then 1 * 16 + 15 = 31; lower-case digits are refused.
  if (t.empty() || t.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    v = v * 16 + d;
  }
  // "80000000" fits the unsigned value but not an int32, so it is refused instead of turning
  // negative.
  if (v > 0x7FFFFFFFu) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// The plain number is tried first, then a number with one ASCII letter behind it: "52" gives 52
// with no letter, "52A" gives 52 and 'A', and "A" alone gives nothing.
std::optional<ResidueNumber> parse_residue_number(std::string_view t) noexcept {
  if (auto v = parse_i32(t)) return ResidueNumber{*v, std::nullopt};
  if (t.size() < 2) return std::nullopt;
  const char last = t.back();
  if (!((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z'))) return std::nullopt;
  auto v = parse_i32(t.substr(0, t.size() - 1));
  if (!v) return std::nullopt;
  return ResidueNumber{*v, static_cast<char32_t>(last)};
}

std::optional<float> parse_f32(std::string_view t) noexcept {
  return sylo::core::parse_f32_text_fast(t);  // the same value, plain decimals without from_chars
}

// ---------------------------------------------------------------- fixed columns

namespace {
// False past the end, so a column that stops where the line stops does not count as cutting a
// character.
inline bool is_cont(std::string_view s, std::size_t i) noexcept {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}
}  // namespace

// start and end are byte offsets, end exclusive, and start must not exceed end. A line shorter
// than start gives a default Field, and a column edge inside a multi-byte character gives Split.
// "ABCDEF" with 2 and 10 gives "CDEF"; a line that ends right at start is Present with empty text.
Field fixed_column_field(std::string_view line, std::size_t start, std::size_t end) noexcept {
  if (line.size() < start) return {};
  std::size_t e = std::min(end, line.size());
  if (is_cont(line, start) || is_cont(line, e)) return {FieldState::Split, {}};
  return {FieldState::Present, ws_trim(line.substr(start, e - start))};
}

std::optional<char32_t> nth_char_of_line(std::string_view line, std::size_t n) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(line.data());
  // Bytes are characters while they are ASCII: eight at a time.
  const std::size_t upto = n < line.size() ? n + 1 : line.size();
  std::size_t i = 0, k = 0;
  // The mask picks the top bit of each byte, set in every non-ASCII byte. memcpy makes the load
  // free of alignment demands. On a hit, i stays at the block's start and the next loop walks to
  // the exact byte.
  for (std::uint64_t w; i + 8 <= upto; i += 8)
    if (std::memcpy(&w, s + i, 8), w & 0x8080808080808080ull) break;
  while (i < upto && s[i] < 0x80) ++i;
  // All bytes up to the wanted one were ASCII, so byte n is character n, or the line is too short.
  if (i == upto) return n < line.size() ? std::optional<char32_t>(s[n]) : std::nullopt;
  // The i bytes passed so far are i characters; from here the two counts drift apart.
  k = i;
  while (i < line.size()) {
    unsigned char c = s[i];
    // The lead byte gives the length, which relies on valid UTF-8; a character cut off by the
    // line's end is clipped to the bytes there.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + len > line.size()) len = line.size() - i;
    if (k == n) {
      if (len == 1) return static_cast<char32_t>(c);
      char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      // Each following byte adds six bits. For C3 A9: C3 & 1F is 3, shifted to 192, plus 41 gives
      // 233, U+00E9.
      for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (s[i + j] & 0x3F);
      return cp;
    }
    i += len;
    ++k;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- characters

void append_utf8(std::string& out, char32_t c) {
  // Values past U+10FFFF are not code points and have no UTF-8 form, so the replacement character
  // is written instead.
  if (c <= 0x10FFFF)
    sylo::core::utf8_append(out, c);
  else
    out += "\xEF\xBF\xBD";
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

std::optional<char32_t> first_char(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  // Four bytes hold the longest UTF-8 character. A prefix of 0 means the first character itself is
  // invalid; a bad byte after it does no harm.
  std::size_t ok = utf8_valid_prefix(text.substr(0, std::min<std::size_t>(4, text.size())));
  if (ok == 0) return U'\uFFFD';
  return nth_char_of_line(text, 0);
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts where character n + 1 starts, so the last one kept has all its bytes: "née" with n =
      // 2 returns the three bytes of "né".
      if (k == n) return text.substr(0, i);
      ++k;
    }
  }
  return text;
}

std::string_view first_bytes_whole(std::string_view text, std::size_t n) noexcept {
  if (text.size() <= n) return text;
  while (n > 0 && is_cont(text, n)) --n;
  return text.substr(0, n);
}

// ---------------------------------------------------------------- output

void put_text(std::string& out, std::string_view text, std::size_t width, Align align) {
  // Pads by characters, where put_column pads by bytes: "é" in width 4 gets three spaces here and
  // two there. Neither cuts text that is too long, so it pushes the later columns along.
  std::size_t len = char_count(text);
  std::size_t pad = len < width ? width - len : 0;
  if (align == Align::Right) out.append(pad, ' ');
  out.append(text);
  if (align == Align::Left) out.append(pad, ' ');
}

void put_column(std::string& out, std::string_view text, std::size_t width, Align align) {
  const std::size_t pad = text.size() < width ? width - text.size() : 0;
  if (align == Align::Right) out.append(pad, ' ');
  out.append(text);
  if (align == Align::Left) out.append(pad, ' ');
}

void put_fixed(std::string& out, float value, int decimals, std::size_t width, Align align) {
  char buf[128];
  std::string_view text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    // Correctly rounded, as fmt's "{:.{}f}" is, at a fraction of its cost.
    std::to_chars_result r{buf, std::errc::invalid_argument};
    // Negative decimals leave r at its initial error and take the fmt path below. So does a result
    // too long for buf: the largest float has 39 digits before the point, so that takes a very
    // high number of decimals.
    if (decimals >= 0)
      r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) {
      std::string big = fmt::format("{:.{}f}", value, decimals);
      put_text(out, big, width, align);
      return;
    }
    text = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  put_text(out, text, width, align);
}

std::string fixed_text(float value, int decimals) {
  std::string s;
  put_fixed(s, value, decimals);
  return s;
}

void put_int(std::string& out, std::int64_t value, std::size_t width, Align align) {
  // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room and
  // r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  put_text(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width, align);
}

// Gives the fewest digits that read back as the same float, without an exponent. to_chars may
// choose scientific form, which is then rewritten: the digits are joined and the decimal point is
// moved by the exponent.
std::string shortest_decimal(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // Expand d.ddde±x into plain decimal notation.
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  // The sign is taken off so that zeros can be put before the digits, and goes back on at the
  // return.
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;
  auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string outs;
  if (point <= 0) {
    // 1.5e-07 has digits "15" and its point at 1 - 7 = -6, so six zeros follow "0." and the result
    // is 0.00000015.
    outs = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    // 1e+20 has one digit and its point at 21, so 20 zeros are appended.
    outs = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    outs = digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + outs : outs;
}

// ---------------------------------------------------------------- elements

namespace {
// Changes ASCII letters alone and ignores the locale, so the bytes of a multi-byte character pass
// through intact.
inline char upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline bool alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string upper_trimmed(std::string_view text) {
  std::string out(ws_trim(text));
  for (char& c : out) c = upper(c);
  return out;
}

}  // namespace

bool polymer_residue_name(std::string_view resname) {
  // The core gets a trimmed upper-case name, so " hoh " and "HOH" are the same question here and
  // in water_residue_name.
  return sylo::core::polymer_residue(upper_trimmed(resname));
}

bool water_residue_name(std::string_view resname) {
  return sylo::core::is_water_residue_name(upper_trimmed(resname));
}

std::optional<std::string> guess_element_from_atom_name(std::string_view name,
                                                        std::string_view resname,
                                                        bool alone_in_residue,
                                                        NamePlacement placement) {
  return sylo::core::guess_element(name, resname, alone_in_residue, placement);
}

bool has_ascii_letter(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), alpha);
}

std::optional<std::string> element_of_column(std::string_view text) {
  text = ws_trim(text);
  const std::string u = upper_trimmed(text);
  // An empty string says the atom is known to have no element, while nullopt says the column does
  // not tell. Callers must keep the two apart.
  if (u == "X" || u == "EP" || u == "LP") return std::string();
  auto e = sylo::core::guess_element_from_name(text);
  // The guesser sees the text in its own case, not the upper-case copy, and its answer counts only
  // if the element table has it.
  if (e && sylo::core::element_by_symbol(*e)) return e;
  return std::nullopt;
}

std::optional<std::string> element_from_type_column(std::string_view type, bool pdbqt) {
  type = ws_trim(type);
  if (type.empty()) return std::nullopt;
  if (pdbqt) {
    // AutoDock types: case decides, so NA (acceptor nitrogen) is not Na.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAd = {{
        {"A", "C"}, {"OA", "O"}, {"NA", "N"}, {"NS", "N"}, {"SA", "S"}, {"HD", "H"}, {"HS", "H"},
    }};
    for (const auto& [t, e] : kAd)
      if (t == type) return std::string(e);
    if (type.size() == 3 && type.starts_with("CG") && type[2] >= '0' && type[2] <= '9') return "C";
    // Has to come before the symbol lookup, where W is tungsten.
    if (type == "W") return std::nullopt;
    if (const auto* e = sylo::core::element_by_symbol(type)) return std::string(e->symbol);
    return std::nullopt;
  }
  // Mol2: only a Tripos SYBYL type names an element (C.3, N.ar, O.co2, Cl,
  // Na, Co.oh). GAFF's lower-case types, GLYCAM's Ho and Os, CHARMM's DRUD
  // and every other force-field type leave it to the atom name.
  if (type == "X") return std::string();  // unknown: our writers' type of element X
  const std::size_t dot = type.find('.');
  // Without a dot, substr takes the whole type. "C.3" gives the head "C" with a suffix, "Cl" gives
  // itself without one.
  const std::string_view head = type.substr(0, dot);
  const bool suffixed = dot != std::string_view::npos;
  static constexpr std::string_view kWithSuffix[] = {"C", "N", "O", "S", "P", "H", "Cr", "Co"};
  static constexpr std::string_view kPlain[] = {"C",  "N",  "O",  "S",  "P",  "H",  "F",
                                                "Cl", "Br", "I",  "Li", "Na", "Mg", "Al",
                                                "Si", "K",  "Ca", "Mn", "Fe", "Cu", "Zn",
                                                "Se", "Mo", "Sn"};
  const auto in = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), head) != std::end(list);
  };
  // Each form has its own list and case must match: "Cr.th" gives Cr but a bare "Cr" gives
  // nothing, and "CA" is not taken for Ca.
  if (suffixed ? in(kWithSuffix) : in(kPlain)) return std::string(head);
  return std::nullopt;
}

}  // namespace kelm::structure
