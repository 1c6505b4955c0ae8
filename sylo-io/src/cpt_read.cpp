// Reading GROMACS checkpoints: the XDR items, the header, the body sections
// (everything but the state is stepped over) and the one-frame reader.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cpt_xdr.hpp"
#include "file_context.hpp"
#include "sylo/io/cpt.hpp"
#include "value_checks.hpp"
#include "xdr/path.hpp"
#include "xdr/xdr.hpp"

namespace sylo::io {

using core::Float3;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

// The format string is checked against the argument types at compile time, so a wrong placeholder
// fails the build. The returned unexpected converts to a TrajResult of any value type, which lets
// one helper serve functions with different results.
template <typename... Args>
std::unexpected<TrajError> parse_fail(fmt::format_string<Args...> f, Args&&... args) {
  return traj_fail(TrajError::parse(fmt::format(f, std::forward<Args>(args)...)));
}
// Counterpart of parse_fail with the invalid kind, used below for refused paths and for content
// that is readable but not handled, such as an old version, an unknown tree tag or an AWH history.
template <typename... Args>
std::unexpected<TrajError> invalid_fail(fmt::format_string<Args...> f, Args&&... args) {
  return traj_fail(TrajError::invalid(fmt::format(f, std::forward<Args>(args)...)));
}

// Reads count elements of width bytes in blocks, handing each block to sink.
// Fails before reading when the file is known to be too short.
template <typename Sink>
bool read_elements(CptIn& in, std::uint64_t count, std::size_t width, Sink&& sink) {
  // Checking the whole count first means a damaged count fails before sink has seen a single
  // element.
  if (!in.has(count, width)) return false;
  // Fixed blocks keep the stack use constant whatever count the file declares. With 4-byte
  // elements a block holds 16384 of them, so 20000 floats arrive as one call of 16384 and one of
  // 3616. The buffer is reused, so sink must take what it needs before returning.
  constexpr std::size_t kBlockBytes = 64 * 1024;
  alignas(8) unsigned char buf[kBlockBytes];
  const std::size_t per_block = kBlockBytes / width;
  while (count > 0) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(count, per_block));
    // A failure here can come after earlier blocks were already handed over, so callers must
    // discard whatever sink collected when the result is false.
    if (!in.read(buf, m * width)) return false;
    sink(buf, m);
    count -= m;
  }
  return true;
}

// Names the element type for error messages. The default stands for Double, because callers have
// already turned away every type but Int, Float and Double.
std::string_view elem_suffix(CptXdrType t) {
  switch (t) {
    case CptXdrType::Int:
      return "i32";
    case CptXdrType::Float:
      return "f32";
    default:
      return "f64";
  }
}

// Prints a tag byte as the character it stands for (U+0000..U+00FF).
std::string tag_text(std::uint8_t tag) {
  std::string s;
  if (tag < 0x80) {
    s.push_back(static_cast<char>(tag));
  } else {
    // Two-byte UTF-8 keeps the error message valid text for tags above 0x7F. Tag 0xE9 gives 0xC0 |
    // 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    s.push_back(static_cast<char>(0xC0 | (tag >> 6)));
    s.push_back(static_cast<char>(0x80 | (tag & 0x3F)));
  }
  return s;
}

}  // namespace

// ---- input ----------------------------------------------------------------------

CptIn::CptIn(xdr::XdrFile& file) : file_(file) {
  size_ = file.file_size();
  // Starting from the current offset rather than zero lets the header reader and the body parser
  // each wrap the same file: the second CptIn carries on where the first one stopped.
  pos_ = file.tell();
  // Pipes and other streams report no size: then only the reads themselves tell.
  size_known_ = size_ > 0 && pos_ <= size_;
}

// Moves pos_ forward only after a complete read, since the remaining-size check depends on pos_
// matching the real file offset. On failure the contents of dst must not be used.
bool CptIn::read(void* dst, std::size_t n) {
  if (!has(n)) return false;
  if (!file_.read_exact(dst, n)) return false;
  pos_ += n;
  return true;
}

// Steps over n bytes. With a known size the file is repositioned, and the size check comes first
// because a seek past the end of a file can succeed without any error.
bool CptIn::skip(std::uint64_t n) {
  if (!has(n)) return false;
  if (size_known_) {
    if (!file_.skip(n)) return false;
    pos_ += n;
    return true;
  }
  // Without a known size the bytes are read and thrown away in small blocks, so a premature end
  // shows up as a failed read. After such a failure pos_ counts the full blocks already consumed.
  unsigned char buf[4096];
  while (n > 0) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    if (!file_.read_exact(buf, m)) return false;
    pos_ += m;
    n -= m;
  }
  return true;
}

// ---- primitives -----------------------------------------------------------------

std::string_view cpt_xdr_type_name(CptXdrType type) {
  switch (type) {
    case CptXdrType::Int:
      return "Int";
    case CptXdrType::Float:
      return "Float";
    case CptXdrType::Double:
      return "Double";
    case CptXdrType::Int64:
      return "Int64";
    case CptXdrType::Char:
      return "Char";
    case CptXdrType::String:
      return "String";
  }
  return "Unknown";
}

// XDR stores integers big-endian in 4 bytes. The unsigned word is reinterpreted as two's
// complement, so 0xFFFFFFFF becomes -1, which is why callers test counts for negative values.
TrajResult<std::int32_t> io_cpt_read_i32(CptIn& in, std::string_view label) {
  unsigned char b[4];
  if (!in.read(b, 4)) return parse_fail("failed to read checkpoint {} as i32", label);
  return static_cast<std::int32_t>(xdr::load_be32(b));
}

// The bits are copied unchanged, so NaN and infinity pass through here; code that keeps a value
// has to check that it is finite.
TrajResult<float> io_cpt_read_f32(CptIn& in, std::string_view label) {
  unsigned char b[4];
  if (!in.read(b, 4)) return parse_fail("failed to read checkpoint {} as f32", label);
  return std::bit_cast<float>(xdr::load_be32(b));
}

TrajResult<double> io_cpt_read_f64(CptIn& in, std::string_view label) {
  unsigned char b[8];
  if (!in.read(b, 8)) return parse_fail("failed to read checkpoint {} as f64", label);
  return std::bit_cast<double>(xdr::load_be64(b));
}

// Takes 8 bytes as one big-endian value, high word first, so the step number and the history
// counters keep their full 64-bit range.
TrajResult<std::int64_t> io_cpt_read_i64(CptIn& in, std::string_view label) {
  unsigned char b[8];
  if (!in.read(b, 8)) return parse_fail("failed to read checkpoint {} opaque payload", label);
  return static_cast<std::int64_t>(xdr::load_be64(b));
}

// XDR has no item smaller than 4 bytes, so a single byte still takes up a whole word. The low byte
// is kept and the upper three are ignored: 0x00000141 yields 0x41.
TrajResult<std::uint8_t> io_cpt_read_u8(CptIn& in, std::string_view label) {
  unsigned char b[4];
  if (!in.read(b, 4)) return parse_fail("failed to read checkpoint {} as u8", label);
  return static_cast<std::uint8_t>(xdr::load_be32(b) & 0xFFu);
}

// Same 4-byte word as the unsigned variant, but the low byte is taken as signed, so 0x000000FF
// yields -1.
TrajResult<std::int8_t> io_cpt_read_char(CptIn& in, std::string_view label) {
  unsigned char b[4];
  if (!in.read(b, 4)) return parse_fail("failed to read checkpoint {} as char", label);
  return static_cast<std::int8_t>(xdr::load_be32(b) & 0xFFu);
}

// Validates and steps over an XDR string; the text is not returned. An empty string is accepted
// and takes just its length word.
TrajResult<void> io_cpt_read_string(CptIn& in, std::string_view label, std::size_t limit) {
  unsigned char b[4];
  if (!in.read(b, 4)) return parse_fail("failed to read checkpoint {} string", label);
  const std::uint32_t len = xdr::load_be32(b);
  // The limit is tested before skipping so that an absurd length is refused even when the file
  // size is unknown. XDR pads string bytes to a multiple of 4: a length of 5 moves 8 bytes on, and
  // forgetting the padding would misalign every later item.
  if (len > limit || !in.skip(xdr::padded4(len)))
    return parse_fail("failed to read checkpoint {} string", label);
  return {};
}

// These strings carry two lengths: an explicit one, then the XDR string's own. The first must be
// positive and serves as the upper limit for the second. With 6 followed by 5, the item takes 4 +
// 4 + 8 = 16 bytes.
TrajResult<void> io_cpt_read_sized_string(CptIn& in, std::string_view label) {
  auto len = io_cpt_read_i32(in, fmt::format("{} length", label));
  if (!len) return traj_fail(len.error());
  if (*len <= 0) return parse_fail("invalid checkpoint {} string length {}", label, *len);
  return io_cpt_read_string(in, label, static_cast<std::size_t>(*len));
}

// Reads the element count and the type code that precede vector data. Both words are consumed
// before either is judged. A returned header has a count of at least 0 and a type code from 0 to
// 5, so callers may cast the count to unsigned without a test of their own.
TrajResult<CptVectorHeader> io_cpt_read_vector_header(CptIn& in, std::string_view label) {
  auto count = io_cpt_read_i32(in, fmt::format("{} count", label));
  if (!count) return traj_fail(count.error());
  auto type = io_cpt_read_i32(in, fmt::format("{} type", label));
  if (!type) return traj_fail(type.error());
  if (*count < 0) return parse_fail("negative checkpoint vector count {} for {}", *count, label);
  if (*type < 0 || *type > 5) return parse_fail("unsupported checkpoint XDR data type {}", *type);
  return CptVectorHeader{*count, static_cast<CptXdrType>(*type)};
}

// Steps over a vector whose contents are not kept. Passing std::nullopt accepts any length, zero
// included; a given length must match exactly, which exposes a reader that has lost its place in
// the file.
TrajResult<void> io_cpt_skip_vector(CptIn& in, std::string_view label,
                                    std::optional<std::int64_t> expected) {
  auto h = io_cpt_read_vector_header(in, label);
  if (!h) return traj_fail(h.error());
  if (expected && *expected != h->count)
    return parse_fail("checkpoint vector length mismatch for {}: expected {}, got {}", label,
                      *expected, h->count);
  std::size_t width = 0;
  switch (h->type) {
    case CptXdrType::Int:
    case CptXdrType::Float:
      width = 4;
      break;
    case CptXdrType::Double:
      width = 8;
      break;
    default:
      // Without an element width the end of the vector cannot be found, so the remaining types
      // stop the parse instead of being guessed at.
      return invalid_fail("unsupported checkpoint vector type {} for {}",
                          cpt_xdr_type_name(h->type), label);
  }
  const std::uint64_t n = static_cast<std::uint64_t>(h->count);
  // The product cannot overflow: the count comes from a 32-bit signed value and the width is at
  // most 8, so it stays below 2^34.
  if (!in.has(n, width) || !in.skip(n * width))
    return parse_fail("failed to read checkpoint {} as {}", label, elem_suffix(h->type));
  return {};
}

// Returns the integers of a vector. When expected is given, success guarantees exactly that many
// elements, which is what lets callers use element 0 straight away.
TrajResult<std::vector<std::int32_t>> io_cpt_read_int_vector(CptIn& in, std::string_view label,
                                                             std::optional<std::int64_t> expected) {
  auto h = io_cpt_read_vector_header(in, label);
  if (!h) return traj_fail(h.error());
  if (expected && *expected != h->count)
    return parse_fail("checkpoint int-vector length mismatch for {}: expected {}, got {}", label,
                      *expected, h->count);
  if (h->type != CptXdrType::Int)
    return parse_fail("checkpoint {} expected int vector, got {}", label,
                      cpt_xdr_type_name(h->type));
  // No space is reserved from the declared count; the vector grows as blocks really arrive, so
  // memory follows the data read.
  std::vector<std::int32_t> out;
  const bool ok = read_elements(
      in, static_cast<std::uint64_t>(h->count), 4, [&](const unsigned char* p, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i)
          out.push_back(static_cast<std::int32_t>(xdr::load_be32(p + 4 * i)));
      });
  if (!ok) return parse_fail("failed to read checkpoint {} as i32", label);
  return out;
}

// Accepts single or double precision data and returns floats either way, so callers need not know
// how the file was written. The type comes from the vector's own header, not from the precision
// flag in the file header.
TrajResult<std::vector<float>> io_cpt_read_real_vector(CptIn& in, std::string_view label,
                                                       std::int64_t expected) {
  auto h = io_cpt_read_vector_header(in, label);
  if (!h) return traj_fail(h.error());
  if (expected != h->count)
    return parse_fail("checkpoint real-vector length mismatch for {}: expected {}, got {}", label,
                      expected, h->count);
  const std::uint64_t n = static_cast<std::uint64_t>(h->count);
  std::vector<float> out;
  bool ok = false;
  if (h->type == CptXdrType::Float) {
    // Reserving waits for the size check, so a count larger than what a file of known size still
    // holds does not trigger a huge allocation. read_elements repeats the check and then reports
    // the failure.
    if (in.has(n, 4)) out.reserve(static_cast<std::size_t>(n));
    ok = read_elements(in, n, 4, [&](const unsigned char* p, std::size_t m) {
      for (std::size_t i = 0; i < m; ++i)
        out.push_back(std::bit_cast<float>(xdr::load_be32(p + 4 * i)));
    });
  } else if (h->type == CptXdrType::Double) {
    if (in.has(n, 8)) out.reserve(static_cast<std::size_t>(n));
    ok = read_elements(in, n, 8, [&](const unsigned char* p, std::size_t m) {
      for (std::size_t i = 0; i < m; ++i)
        out.push_back(static_cast<float>(std::bit_cast<double>(xdr::load_be64(p + 8 * i))));
    });
  } else {
    return parse_fail("checkpoint {} expected float/double vector, got {}", label,
                      cpt_xdr_type_name(h->type));
  }
  if (!ok) return parse_fail("failed to read checkpoint {} as {}", label, elem_suffix(h->type));
  return out;
}

// Steps over n coordinate triples that have no count or type in front of them, so the width has to
// come from the file header's precision field. For n = 10 that is 30 values: 120 bytes in single
// precision, 240 when the field is 1.
TrajResult<void> io_cpt_skip_raw_reals(CptIn& in, std::string_view label, std::int64_t n,
                                       std::int32_t double_precision) {
  if (n <= 0) return {};
  const bool dbl = double_precision == 1;
  const std::size_t width = dbl ? 8 : 4;
  const std::uint64_t count = 3 * static_cast<std::uint64_t>(n);
  if (!in.has(count, width) || !in.skip(count * width))
    return parse_fail("failed to read checkpoint {} as {}", label, dbl ? "f64" : "f32");
  return {};
}

// Walks one object of the tree: a property count, then that many pairs of key and tagged value. It
// calls io_cpt_read_kvt_value, which calls back here for nested objects; the depth limit bounds
// that recursion, so a crafted or damaged nesting cannot exhaust the stack.
TrajResult<void> io_cpt_read_kvt_object(CptIn& in, int depth) {
  if (depth > kCptKvtMaxDepth)
    return parse_fail("checkpoint key-value tree nested deeper than {} levels", kCptKvtMaxDepth);
  auto n = io_cpt_read_i32(in, "KVT object property count");
  if (!n) return traj_fail(n.error());
  if (*n < 0) return parse_fail("negative key-value-tree property count {}", *n);
  for (std::int32_t i = 0; i < *n; ++i) {
    if (auto key = io_cpt_read_sized_string(in, "KVT key"); !key) return key;
    if (auto v = io_cpt_read_kvt_value(in, depth); !v) return v;
  }
  return {};
}

// Reads a tag byte and then the payload that tag calls for. Values are thrown away, but each
// payload must be consumed at its exact size, because the next key or tag starts right behind it.
TrajResult<void> io_cpt_read_kvt_value(CptIn& in, int depth) {
  auto tag = io_cpt_read_u8(in, "KVT type tag");
  if (!tag) return traj_fail(tag.error());
  // Turns a typed result into a void one: the value is dropped, the error is kept.
  auto drop = [](const auto& r) -> TrajResult<void> {
    if (!r) return traj_fail(r.error());
    return {};
  };
  switch (static_cast<char>(*tag)) {
    case 'O':
      // The depth grows here and is checked on entry to the object reader, while the array case
      // below has to do its own check.
      return io_cpt_read_kvt_object(in, depth + 1);
    case 'A': {
      // Arrays recurse through this function, which has no general depth test, so nested arrays
      // would otherwise escape the limit.
      if (depth + 1 > kCptKvtMaxDepth)
        return parse_fail("checkpoint key-value tree nested deeper than {} levels",
                          kCptKvtMaxDepth);
      auto n = io_cpt_read_i32(in, "KVT array count");
      if (!n) return traj_fail(n.error());
      if (*n < 0) return parse_fail("negative key-value-tree array count {}", *n);
      // Array elements carry a tag each, so one array may mix types. An empty array ends after its
      // count word.
      for (std::int32_t i = 0; i < *n; ++i)
        if (auto v = io_cpt_read_kvt_value(in, depth + 1); !v) return v;
      return {};
    }
    case 's':
      return io_cpt_read_sized_string(in, "KVT string");
    case 'b':
      return drop(io_cpt_read_i32(in, "KVT bool"));
    case 'c':
      return drop(io_cpt_read_char(in, "KVT char"));
    case 'u':
      return drop(io_cpt_read_u8(in, "KVT uchar"));
    case 'i':
      return drop(io_cpt_read_i32(in, "KVT int"));
    case 'l':
      return drop(io_cpt_read_i64(in, "KVT int64"));
    case 'f':
      return drop(io_cpt_read_f32(in, "KVT float"));
    case 'd':
      return drop(io_cpt_read_f64(in, "KVT double"));
    default:
      return invalid_fail("unsupported key-value-tree type tag '{}'", tag_text(*tag));
  }
}

// Sections are laid end to end, so reading the expected number here also confirms that the
// preceding sections were consumed at their right sizes. A section read too short or too long
// would normally leave some other word in this place.
TrajResult<void> io_cpt_read_footer(CptIn& in) {
  auto magic = io_cpt_read_i32(in, "footer magic");
  if (!magic) return traj_fail(magic.error());
  if (*magic != kCptFooterMagic)
    return parse_fail("invalid checkpoint footer magic {}; expected {}", *magic, kCptFooterMagic);
  return {};
}

// Groups a flat x, y, z list into triples and converts nanometres to angstrom. Six values give two
// triples, and 0.15 nm becomes 1.5. An empty input gives an empty result, and a length such as 7
// is refused rather than cut off.
TrajResult<std::vector<Float3>> io_cpt_to_angstrom_triples(const std::vector<float>& values,
                                                           std::string_view label) {
  if (values.size() % 3 != 0)
    return parse_fail("checkpoint {} length {} is not divisible by 3", label, values.size());
  std::vector<Float3> out(values.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = Float3{values[3 * i] * 10.0f, values[3 * i + 1] * 10.0f, values[3 * i + 2] * 10.0f};
  return out;
}

// Converts a row-major 3x3 box from nanometres to angstrom and picks the simpler box type when
// possible. Missing trailing elements count as 0. A diagonal of 3, 4, 5 nm with zeros elsewhere
// becomes an orthorhombic box of 30, 40, 50.
FrameBox io_cpt_box_from_nm(std::span<const float> box_nm) {
  std::array<float, 9> m{};
  for (std::size_t i = 0; i < 9 && i < box_nm.size(); ++i) m[i] = box_nm[i] * 10.0f;
  // NaN off-diagonals fail the comparison and keep the box triclinic.
  const bool ortho = std::fabs(m[1]) < 1e-6f && std::fabs(m[2]) < 1e-6f &&
                     std::fabs(m[3]) < 1e-6f && std::fabs(m[5]) < 1e-6f &&
                     std::fabs(m[6]) < 1e-6f && std::fabs(m[7]) < 1e-6f;
  if (ortho) return FrameBox::orthorhombic(m[0], m[4], m[8]).zero_as_none();
  return FrameBox::triclinic(m);
}

// ---- file -----------------------------------------------------------------------

void CStreamCloser::operator()(xdr::XdrFile* file) const noexcept { delete file; }

// Opens path for exactly "r" or "w"; any other mode reports the same error as a file that cannot
// be opened. The returned handle owns the file and deletes it through CStreamCloser.
TrajResult<CStreamHandle> io_open_c_stream(std::string_view path, std::string_view mode,
                                           std::string_view label) {
  // Checked first because the later error messages embed the path and should stay valid text.
  if (!core::utf8_valid(path)) return invalid_fail("{} path is not valid UTF-8", label);
  // C file functions stop at the first NUL, so a path with one inside would open a different,
  // shorter name.
  if (xdr::has_nul(path)) return invalid_fail("{} path contains interior NUL", label);
  if (xdr::has_nul(mode)) return invalid_fail("{} mode contains interior NUL", label);
  const auto cannot_open = [&] {
    return traj_fail(TrajError::io(fmt::format("failed to open {} file: {}", label, path)));
  };
  if (mode != "r" && mode != "w") return cannot_open();
  // A checkpoint is written in one go, so a FIFO with a reader will do;
  // it is read by file size, so for reading it will not.
  auto f = mode == "r" ? xdr::XdrFile::open_checked(std::string(path), xdr::XdrFile::Mode::Read,
                                                    core::FifoUse::Refuse)
                       : xdr::XdrFile::open_checked(std::string(path), xdr::XdrFile::Mode::Write,
                                                    core::FifoUse::Allow);
  if (!f) {
    // A system error's reason lacks the path here, so it is added around it; for the other kinds
    // the reason is used as the whole message.
    if (f.error().kind == core::FileReadError::Kind::System)
      return traj_fail(TrajError::io(
          fmt::format("failed to open {} file: {} ({})", label, path, f.error().reason())));
    return traj_fail(TrajError::io(f.error().reason()));
  }
  // Ownership passes from the open result to the handle, so exactly one of them deletes the file.
  return CStreamHandle(f->release());
}

// ---- header ---------------------------------------------------------------------

TrajResult<CptHeader> io_cpt_read_header(xdr::XdrFile& file) {
  CptIn in(file);
  CptHeader h;
  auto i32 = [&](std::string_view label, std::int32_t& dst) -> TrajResult<void> {
    auto v = io_cpt_read_i32(in, label);
    if (!v) return traj_fail(v.error());
    dst = *v;
    return {};
  };
// Returns the error of a failed step from the enclosing function. The expression is evaluated
// once, and the do/while wrapper makes the macro act as a single statement, so it can follow an if
// without braces.
#define CPT_TRY(expr)                                        \
  do {                                                       \
    if (auto r_ = (expr); !r_) return traj_fail(r_.error()); \
  } while (0)

  std::int32_t magic = 0;
  CPT_TRY(i32("header magic", magic));
  if (magic != kCptHeaderMagic)
    return parse_fail("invalid checkpoint header magic {}; expected {}", magic, kCptHeaderMagic);
  // These texts are not kept, but each has to be stepped over to reach the version number, which
  // is the first field that later layout decisions depend on.
  for (const char* label :
       {"GROMACS version", "GROMACS build time UNUSED", "GROMACS build user UNUSED",
        "GROMACS build host UNUSED", "generating program", "generation time"})
    CPT_TRY(io_cpt_read_string(in, label));
  CPT_TRY(i32("checkpoint file version", h.file_version));
  const std::int32_t v = h.file_version;
  if (v < 2) return invalid_fail("checkpoint version {} is too old", v);
  // From here on, fields appear depending on the version. A version 12 file has the host string
  // but no precision flag; a version 13 file has both, flag first. Swapping two of these lines or
  // changing a bound shifts every field after it.
  if (v >= 13) CPT_TRY(i32("GROMACS double precision", h.double_precision));
  if (v >= 12) CPT_TRY(io_cpt_read_string(in, "generating host"));
  CPT_TRY(i32("#atoms", h.n_atoms));
  // A positive atom count is relied on later: the expected coordinate length is three times this
  // number.
  if (h.n_atoms <= 0) return parse_fail("checkpoint atom count must be > 0, got {}", h.n_atoms);
  CPT_TRY(i32("#T-coupling groups", h.n_tcouple_groups));
  if (v >= 10) CPT_TRY(i32("#Nose-Hoover T-chains", h.nh_chain_length));
  if (v >= 11) CPT_TRY(i32("#Nose-Hoover T-chains for barostat", h.nh_chain_length_barostat));
  if (v >= 14) CPT_TRY(i32("# of total lambda states", h.n_lambda_states));
  CPT_TRY(i32("integrator", h.integrator));
  if (v >= 3) CPT_TRY(i32("simulation part", h.simulation_part));
  // The step takes 8 bytes from version 5 on and 4 bytes before that; reading the wrong width
  // would misplace the time that follows.
  if (v >= 5) {
    auto step = io_cpt_read_i64(in, "step");
    if (!step) return traj_fail(step.error());
    h.step = *step;
  } else {
    std::int32_t legacy = 0;
    CPT_TRY(i32("legacy step", legacy));
    h.step = legacy;
  }
  auto t = io_cpt_read_f64(in, "time");
  if (!t) return traj_fail(t.error());
  h.time_ps = *t;
  CPT_TRY(i32("#PP-ranks", h.n_pp_ranks));
  CPT_TRY(i32("dd_nc[x]", h.dd_nc[0]));
  CPT_TRY(i32("dd_nc[y]", h.dd_nc[1]));
  CPT_TRY(i32("dd_nc[z]", h.dd_nc[2]));
  CPT_TRY(i32("#PME-only ranks", h.n_pme_only_ranks));
  CPT_TRY(i32("state flags", h.state_flags));
  if (v >= 4) {
    CPT_TRY(i32("ekin data flags", h.ekin_flags));
    CPT_TRY(i32("energy history flags", h.energy_history_flags));
  }
  if (v >= 14) CPT_TRY(i32("df history flags", h.df_history_flags));
  if (v >= 15) CPT_TRY(i32("ED data sets", h.ed_data_sets));
  if (v >= 16) CPT_TRY(i32("swap state", h.swap_state));
  if (v >= 17) CPT_TRY(i32("AWH history flags", h.awh_history_flags));
  if (v >= 18) CPT_TRY(i32("pull history flags", h.pull_history_flags));
  if (v >= 22) {
    std::int32_t modular = 0;
    CPT_TRY(i32("is modular simulator checkpoint", modular));
    h.modular_simulator = modular != 0;
  }
  return h;
}

// ---- body -----------------------------------------------------------------------

namespace {

// Going through unsigned makes the shift independent of the sign, so flags with bit 31 set are
// tested correctly.
bool bit(std::int32_t flags, int k) { return (static_cast<std::uint32_t>(flags) >> k) & 1u; }

// Each set bit in the state flags means one entry in the file, stored in ascending bit order.
// Flags 0x83 have bits 0, 1 and 7, so lambda, box and coordinates follow one another. Box, lambda,
// coordinates, velocities and fep_state go into the frame; the rest is stepped over. have_coords
// turns true only at bit 7.
[[nodiscard]] TrajResult<void> read_state(CptIn& in, const CptHeader& h, CptFrame& frame,
                                          bool& have_coords) {
  // Widened before multiplying, since three times a large 32-bit atom count would overflow.
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(h.n_atoms);
  for (int k = 0; k <= 28; ++k) {
    if (!bit(h.state_flags, k)) continue;
    const std::string entry = fmt::format("state entry {}", k);
    // Starts out as success, so cases that handle their own errors and never assign it pass the
    // check after the switch.
    TrajResult<void> r;
    switch (k) {
      case 0: {
        // The entry must hold seven values, of which just the first is kept; the enforced length
        // makes indexing element 0 valid.
        auto v = io_cpt_read_real_vector(in, "FE-lambda", 7);
        if (!v) return traj_fail(v.error());
        frame.lambda = (*v)[0];
        if (!std::isfinite(*frame.lambda)) return traj_fail(detail::not_finite("CPT lambda", *frame.lambda));
        break;
      }
      case 1: {
        auto v = io_cpt_read_real_vector(in, "box", 9);
        if (!v) return traj_fail(v.error());
        // The raw box is judged before conversion, so a refused box never reaches the frame.
        if (auto refused = detail::nm_box_refusal("CPT", v->data())) return traj_fail(*refused);
        frame.box = io_cpt_box_from_nm(*v);
        break;
      }
      case 2:
      case 3:
      case 4:
      case 17:
      case 23:
        r = io_cpt_skip_vector(in, entry, 9);
        break;
      case 5:
      case 6:
      case 18:
      case 21:
      case 22:
      case 28:
      case 10:
      case 14:
      case 16:
        r = io_cpt_skip_vector(in, entry, std::nullopt);
        break;
      case 7:
      case 8: {
        const char* label = k == 7 ? "coordinates" : "velocities";
        auto v = io_cpt_read_real_vector(in, label, n3);
        if (!v) return traj_fail(v.error());
        auto triples = io_cpt_to_angstrom_triples(*v, label);
        if (!triples) return traj_fail(triples.error());
        // Views the triples as one flat float array, which relies on Float3 being three floats
        // without padding. Testing the converted values rather than the raw ones also catches a
        // number that overflows when multiplied by 10.
        const float* values = reinterpret_cast<const float*>(triples->data());
        // An index equal to the size means every value is finite. Otherwise the flat index is
        // split for the message: 7 is row 2, component 1.
        if (const std::size_t i = detail::first_not_finite(values, v->size()); i < v->size())
          return traj_fail(detail::row_not_finite("CPT", k == 7 ? "coordinate" : "velocity", i / 3,
                                                  static_cast<int>(i % 3), values[i]));
        if (k == 7) {
          frame.coords = std::move(*triples);
          have_coords = true;
        } else {
          frame.velocities = std::move(*triples);
        }
        break;
      }
      case 9:
      case 11:
      case 12:
      case 25:
      case 26:
        r = io_cpt_skip_vector(in, fmt::format("legacy state entry {}", k), std::nullopt);
        break;
      case 13:
      case 15:
      case 19:
      case 20:
        r = io_cpt_skip_vector(in, entry, 1);
        break;
      case 24: {
        auto v = io_cpt_read_int_vector(in, "fep_state", 1);
        if (!v) return traj_fail(v.error());
        frame.fep_state = (*v)[0];
        break;
      }
      case 27:
        r = io_cpt_skip_vector(in, "barostat integral", 1);
        break;
      default:
        break;
    }
    if (!r) return r;
  }
  return {};
}

// Steps over the kinetic energy section, again one entry per set bit in ascending order. With no
// bits set it consumes nothing.
[[nodiscard]] TrajResult<void> read_ekin(CptIn& in, std::int32_t flags) {
  std::int32_t n = 0;
  for (int k = 0; k <= 9; ++k) {
    if (!bit(flags, k)) continue;
    TrajResult<void> r;
    switch (k) {
      case 0: {
        auto v = io_cpt_read_int_vector(in, "ekin_n", 1);
        if (!v) return traj_fail(v.error());
        // Bit 0 comes before the matrix entries, so its count is available to check them. If it is
        // absent or not positive, n stays 0 and the comparison below is left out.
        n = std::max((*v)[0], 0);
        break;
      }
      case 1:
      case 4:
      case 5: {
        auto c = io_cpt_read_i32(in, "ekin matrix count");
        if (!c) return traj_fail(c.error());
        if (*c < 0) return parse_fail("negative checkpoint ekin matrix count");
        if (n > 0 && *c != n)
          return parse_fail("checkpoint ekin matrix count mismatch: expected {}, got {}", n, *c);
        // A plain count word comes before the vector, which has a header of its own. A count of 2
        // therefore requires a vector of 18 values.
        r = io_cpt_skip_vector(in, "ekin matrices", 9 * static_cast<std::int64_t>(*c));
        break;
      }
      case 2:
      case 3:
        r = io_cpt_skip_vector(in, "ekin scalar real", 1);
        break;
      case 6:
      case 7:
      case 8:
        r = io_cpt_skip_vector(in, "ekin scale vector", std::nullopt);
        break;
      case 9:
        r = io_cpt_skip_vector(in, "ekin total matrix", 9);
        break;
      default:
        break;
    }
    if (!r) return r;
  }
  return {};
}

// Steps over the energy history. The order of the bits matters beyond layout: bit 8 supplies the
// number of lists that bit 9 then reads, and without bit 8 that number is 0.
[[nodiscard]] TrajResult<void> read_energy_history(CptIn& in, std::int32_t flags) {
  std::int32_t d = 0;
  for (int k = 0; k <= 11; ++k) {
    if (!bit(flags, k)) continue;
    TrajResult<void> r;
    switch (k) {
      case 0: {
        auto v = io_cpt_read_int_vector(in, "energy history count", 1);
        if (!v) return traj_fail(v.error());
        break;
      }
      case 1:
      case 2:
      case 4:
        r = io_cpt_skip_vector(in, "energy history vector", std::nullopt);
        break;
      case 3:
      case 5:
      case 6:
      case 7: {
        // These four counters are bare 8-byte values without a vector header, unlike their
        // neighbours.
        auto s = io_cpt_read_i64(in, "energy history step counter");
        if (!s) return traj_fail(s.error());
        break;
      }
      case 8: {
        auto v = io_cpt_read_int_vector(in, "delta_h count", 1);
        if (!v) return traj_fail(v.error());
        d = std::max((*v)[0], 0);
        break;
      }
      case 9:
        // Each list consumes at least its header, so a damaged count ends at the end of the file.
        for (std::int32_t i = 0; i < d && r; ++i)
          r = io_cpt_skip_vector(in, "delta_h list", std::nullopt);
        break;
      case 10:
      case 11:
        r = io_cpt_skip_vector(in, "delta_h scalar", 1);
        break;
      default:
        break;
    }
    if (!r) return r;
  }
  return {};
}

// The four leading scalars are plain integers, not vectors. The first two give the numbers of
// coordinates and groups, the last two decide whether any data follows them.
[[nodiscard]] TrajResult<void> read_pull_history(CptIn& in, std::int32_t flags) {
  std::int64_t counts[4] = {0, 0, 0, 0};
  for (int k = 0; k <= 3; ++k) {
    if (!bit(flags, k)) continue;
    auto v = io_cpt_read_i32(in, "pull history scalar");
    if (!v) return traj_fail(v.error());
    counts[k] = *v;
  }
  const std::int64_t n_coords = std::max<std::int64_t>(counts[0], 0);
  const std::int64_t n_groups = std::max<std::int64_t>(counts[1], 0);
  // With neither of these counts positive, the section ends after the scalars, whatever the first
  // two say.
  if (counts[2] <= 0 && counts[3] <= 0) return {};
  // Every value here is a one-element vector with its own header: 15 per coordinate and 3 per
  // group. Two coordinates and three groups make 30 + 9 = 39 vectors. Negative counts were raised
  // to 0 and read nothing.
  for (std::int64_t c = 0; c < n_coords; ++c)
    for (int i = 0; i < 15; ++i)
      if (auto r = io_cpt_skip_vector(in, "pull coordinate scalar", 1); !r) return r;
  for (std::int64_t g = 0; g < n_groups; ++g)
    for (int i = 0; i < 3; ++i)
      if (auto r = io_cpt_skip_vector(in, "pull group scalar", 1); !r) return r;
  return {};
}

// Steps over the df history. Entries 0 to 2 must be integer vectors, the first with exactly one
// element; entry 4 has a single value, and the others may have any length.
[[nodiscard]] TrajResult<void> read_df_history(CptIn& in, std::int32_t flags) {
  for (int k = 0; k <= 14; ++k) {
    if (!bit(flags, k)) continue;
    TrajResult<void> r;
    if (k == 0 || k == 1 || k == 2) {
      auto v = io_cpt_read_int_vector(in, k == 0 ? "df history bool" : "df history int vector",
                                      k == 0 ? std::optional<std::int64_t>(1) : std::nullopt);
      if (!v) return traj_fail(v.error());
    } else if (k == 4) {
      r = io_cpt_skip_vector(in, "df history scalar", 1);
    } else {
      r = io_cpt_skip_vector(in, "df history real vector", std::nullopt);
    }
    if (!r) return r;
  }
  return {};
}

// For each data set, reads a count with its reference triples and then a count with its average
// triples. The triples have no header, so a wrong precision field in the file header would
// misplace everything after them. A zero or negative number of sets reads nothing.
[[nodiscard]] TrajResult<void> read_ed(CptIn& in, const CptHeader& h) {
  for (std::int32_t s = 0; s < h.ed_data_sets; ++s) {
    auto nref = io_cpt_read_i32(in, "ED reference atom count");
    if (!nref) return traj_fail(nref.error());
    if (auto r = io_cpt_skip_raw_reals(in, "ED reference coords", std::max(*nref, 0),
                                       h.double_precision);
        !r)
      return r;
    auto navg = io_cpt_read_i32(in, "ED average atom count");
    if (!navg) return traj_fail(navg.error());
    if (auto r =
            io_cpt_skip_raw_reals(in, "ED average coords", std::max(*navg, 0), h.double_precision);
        !r)
      return r;
  }
  return {};
}

// Steps over the list of output files. Apart from the name, each record takes 8 bytes of offset
// words and, from version 8 on, 68 more: a size word and 16 checksum bytes stored in one 4-byte
// word each.
[[nodiscard]] TrajResult<void> read_output_files(CptIn& in, std::int32_t version) {
  auto n = io_cpt_read_i32(in, "number of output files");
  if (!n) return traj_fail(n.error());
  if (*n < 0) return parse_fail("negative checkpoint output-file count {}", *n);
  for (std::int32_t i = 0; i < *n; ++i) {
    if (auto s = io_cpt_read_string(in, "output filename"); !s)
      return parse_fail("failed to read checkpoint output filename {}/{}: {}", i, *n,
                        s.error().to_string());
    for (const char* label : {"output offset high", "output offset low"})
      if (auto v = io_cpt_read_i32(in, label); !v) return traj_fail(v.error());
    if (version >= 8) {
      if (auto v = io_cpt_read_i32(in, "output checksum size"); !v) return traj_fail(v.error());
      // All 16 entries are present whatever the size word says, so that word is not used as the
      // loop bound.
      for (int b = 0; b < 16; ++b)
        if (auto u = io_cpt_read_u8(in, "output checksum"); !u) return traj_fail(u.error());
    }
  }
  return {};
}

}  // namespace

// Parses the body and requires the file to stand directly behind the header that produced h.
// Sections have no overall length, so each must be walked in this order, even when its contents
// are not wanted. The frame is returned only after the footer has matched.
TrajResult<CptFrame> io_cpt_parse(xdr::XdrFile& file, const CptHeader& h) {
  CptIn in(file);
  // Versions above 22 are read with the layout of version 22; the footer check then tells whether
  // that fitted.
  const std::int32_t v = std::min(h.file_version, 22);
  CptFrame frame;
  frame.time_ps = static_cast<float>(h.time_ps);
  // Tested after narrowing to float, so a double too large for a float is refused too.
  if (!std::isfinite(frame.time_ps)) return traj_fail(detail::not_finite("CPT time", frame.time_ps));
  frame.step = h.step;
  frame.simulation_part = h.simulation_part;
  bool have_coords = false;

  CPT_TRY(read_state(in, h, frame, have_coords));
  CPT_TRY(read_ekin(in, h.ekin_flags));
  CPT_TRY(read_energy_history(in, h.energy_history_flags));
  CPT_TRY(read_pull_history(in, h.pull_history_flags));
  CPT_TRY(read_df_history(in, h.df_history_flags));
  CPT_TRY(read_ed(in, h));
  // Nothing here can step over these two histories, so the parse stops before their bytes could be
  // mistaken for the output file list.
  if (h.awh_history_flags != 0) return invalid_fail("AWH checkpoint history is not supported yet");
  if (h.swap_state != 0) return invalid_fail("swap-state checkpoints are not supported yet");
  CPT_TRY(read_output_files(in, v));
  // Version 21 has one key-value tree here and version 22 has two, one after the other.
  if (v >= 21) CPT_TRY(io_cpt_read_kvt_object(in));
  if (v >= 22) {
    CPT_TRY(io_cpt_read_kvt_object(in));
    if (h.modular_simulator)
      return invalid_fail("modular simulator checkpoints are not supported yet");
  }
  CPT_TRY(io_cpt_read_footer(in));
  // Reported after the footer, so this error means a file that was read through to its end but
  // whose state flags lacked bit 7.
  if (!have_coords) return parse_fail("checkpoint did not contain coordinate state");
  return frame;
}

#undef CPT_TRY

// ---- reader ---------------------------------------------------------------------

namespace {

// Errors name the file; past the header they concern its one frame.
TrajResult<CptFrame> read_file(std::string_view path) {
  auto file = io_open_c_stream(path, "r", "CPT");
  if (!file) return traj_fail(detail::at_file(std::move(file.error()), "cpt", path));
  auto header = io_cpt_read_header(**file);
  if (!header) return traj_fail(detail::at_file(std::move(header.error()), "cpt", path));
  auto frame = io_cpt_parse(**file, *header);
  if (!frame) return traj_fail(detail::at_file(std::move(frame.error()), "cpt", path, 0));
  return frame;
}

}  // namespace

// Reads the complete frame while opening, so damaged or unsupported files fail here and not at the
// first chunk. The reader keeps its own copy of the path because a rewind opens the file again.
TrajResult<std::unique_ptr<CptReader>> io_cpt_open(std::string_view path) {
  std::string p(path);
  auto frame = read_file(path);
  if (!frame) return traj_fail(frame.error());
  return std::unique_ptr<CptReader>(new CptReader(std::move(p), std::move(*frame)));
}

TrajResult<void> CptReader::rewind() { return io_cpt_rewind(*this); }

// Reads the file again instead of just clearing the consumed flag, so new contents are picked up.
// The old frame and flag are replaced only once everything has succeeded; after an error the
// reader is as it was before.
TrajResult<void> io_cpt_rewind(CptReader& reader) {
  auto frame = read_file(reader.path_);
  if (!frame) return traj_fail(frame.error());
  // Callers have matched the atom count to their system; a file that changed
  // under them is not silently adopted.
  if (frame->coords.size() != reader.frame_.coords.size())
    return traj_fail(detail::at_file(
        TrajError::mismatch(fmt::format("CPT atom count changed on rewind: {} atoms, expected {}",
                                        frame->coords.size(), reader.frame_.coords.size())),
        "cpt", reader.path_));
  reader.frame_ = std::move(*frame);
  reader.consumed_ = false;
  return {};
}

// Delivers the single frame once: the first successful call returns 1, later ones return 0 until a
// rewind. A max_frames of 0 is treated as 1.
TrajResult<std::size_t> io_cpt_read_chunk(CptReader& reader, std::size_t max_frames,
                                          FrameChunkBuilder& builder) {
  const std::size_t n = reader.frame_.coords.size();
  // Done before the consumed test, so the builder is also reset when there is nothing left to
  // deliver.
  core::frame_chunk_builder_reset(builder, n, std::max<std::size_t>(max_frames, 1));
  if (reader.consumed_) return std::size_t{0};
  const CptFrame& f = reader.frame_;
  // Optional parts are passed on only if the builder asks for them; otherwise it receives an empty
  // box or no time.
  auto recs = core::frame_chunk_builder_begin_frame(
      builder, builder.include_box ? f.box : FrameBox::none(),
      builder.include_time ? std::optional<float>(f.time_ps) : std::nullopt);
  for (std::size_t i = 0; i < n; ++i)
    recs[i] = core::Float4{f.coords[i].x, f.coords[i].y, f.coords[i].z, 1.0f};
  builder.set_step(f.step);
  std::optional<std::span<const Float3>> vel;
  // A view into the reader's frame without a copy; it stays valid through the call below because
  // the frame is not changed here.
  if (builder.include_velocities && f.velocities) vel = std::span<const Float3>(*f.velocities);
  std::optional<float> lambda = builder.include_lambda ? f.lambda : std::nullopt;
  if (auto r = core::frame_chunk_builder_set_extras(builder, vel, std::nullopt, lambda); !r)
    return traj_fail(r.error());
  // Set last, so a failure while adding the extras leaves the frame undelivered and a later call
  // can try again.
  reader.consumed_ = true;
  return std::size_t{1};
}

TrajResult<std::size_t> CptReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& builder) {
  return io_cpt_read_chunk(*this, max_frames, builder);
}

}  // namespace sylo::io
