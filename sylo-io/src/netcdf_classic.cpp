/*
 * Parses the header of a classic NetCDF file into a CdfHeader and checks where it places the data.
 * cdf_read_header walks the definitions in file order through a Cursor, which reads by cdf_pread
 * and stops at the file's length; dimensions come first because each variable refers to them by
 * index. cdf_check_layout then takes the finished header and tests sizes and offsets without
 * reading the file. The lookup and conversion functions work on the stored, still big-endian
 * bytes. Failures travel up as TrajResult errors, and the first one ends the parse.
 */
#include "netcdf_classic.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "file_context.hpp"

namespace sylo::io::detail {

using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

// Each list in the header opens with one of these tags and a count; an absent list is a zero tag
// with a zero count.
constexpr std::uint32_t kTagDimension = 0x0A, kTagVariable = 0x0B, kTagAttribute = 0x0C;
// Attribute values longer than this are passed over: none the reader needs is.
constexpr std::uint64_t kKeptAttrBytes = 1u << 16;
// A refill asks for at least this much unless the file ends sooner, so the many 4-byte fields
// share one pread.
constexpr std::size_t kWindow = 1u << 16;

// The message continues the subject given here, so `what` has to start with a verb.
TrajError bad(std::string what) { return TrajError::parse("NetCDF header " + std::move(what)); }

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::uint64_t padded(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Reads the header through a window of the file: skipped values are never
// read, and nothing reaches past the file's end.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t pos() const { return pos_; }

  // Returns n contiguous bytes at the current position and steps past them. The pointer leads into
  // buf_, so it holds only until a later take() refills the window; callers decode or copy before
  // reading on.
  TrajResult<const unsigned char*> take(std::uint64_t n) {
    // Comparing n with what is left, rather than pos_ + n with size_, keeps a huge n from wrapping
    // round.
    if (n > size_ - std::min(pos_, size_))
      return traj_fail(bad(fmt::format("ends at byte {} inside its own definitions", size_)));
    if (pos_ < base_ || pos_ + n > base_ + buf_.size()) {
      // A request longer than the window enlarges it, and one near the file's end shrinks it, so
      // cdf_pread is never asked for bytes past size_.
      const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(n, kWindow), size_ - pos_);
      buf_.resize(want);
      if (auto ok = cdf_pread(fd_, pos_, want, buf_.data()); !ok) return traj_fail(ok.error());
      base_ = pos_;
    }
    const unsigned char* p = buf_.data() + (pos_ - base_);
    pos_ += n;
    return p;
  }

  // Moves the position only. If that leaves the window, the next take() sees it and refills from
  // the new place.
  TrajResult<void> skip(std::uint64_t n) {
    if (n > size_ - std::min(pos_, size_))
      return traj_fail(bad(fmt::format("ends at byte {} inside its own definitions", size_)));
    pos_ += n;
    return {};
  }

  // Shifts build the value from big-endian bytes, so the host's own byte order does not matter.
  TrajResult<std::uint32_t> u32() {
    auto p = take(4);
    if (!p) return traj_fail(p.error());
    const unsigned char* b = *p;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }

  TrajResult<std::uint64_t> u64() {
    auto hi = u32();
    if (!hi) return traj_fail(hi.error());
    auto lo = u32();
    if (!lo) return traj_fail(lo.error());
    return (std::uint64_t{*hi} << 32) | *lo;
  }

  // A count of items each taking at least `least` bytes of what is left.
  TrajResult<std::uint64_t> count(std::uint64_t least, const char* what) {
    auto n = u32();
    if (!n) return traj_fail(n.error());
    // Dividing what is left avoids an overflowing product. With 100 bytes left and 12 an item, 8
    // items pass and 9 are refused, before a caller loops or allocates for them.
    if (*n > (size_ - pos_) / least)
      return traj_fail(bad(fmt::format("declares {} {}, more than its {} bytes hold", *n, what, size_)));
    return std::uint64_t{*n};
  }

  TrajResult<std::string> name() {
    auto n = count(1, "name bytes");
    if (!n) return traj_fail(n.error());
    auto p = take(*n);
    if (!p) return traj_fail(p.error());
    std::string s(reinterpret_cast<const char*>(*p), *n);
    // The length field counts the name without its padding: a 5-byte name fills 8 bytes, so 3 more
    // are passed over.
    if (auto ok = skip(padded(*n) - *n); !ok) return traj_fail(ok.error());
    return s;
  }

 private:
  // Borrowed from the caller; the cursor does not close it.
  int fd_;
  // pos_ never exceeds size_, which the subtraction in count() relies on. base_ is the file offset
  // of buf_[0].
  std::uint64_t size_, pos_ = 0, base_ = 0;
  std::vector<unsigned char> buf_;
};

// Reads one attribute list, either the file's own or a variable's, and leaves the cursor just
// after it.
TrajResult<std::vector<CdfAttr>> attributes(Cursor& c) {
  std::vector<CdfAttr> out;
  auto tag = c.u32();
  if (!tag) return traj_fail(tag.error());
  // The least attribute is 12 bytes: a name length, a type and a value count, 4 each.
  auto n = c.count(12, "attributes");
  if (!n) return traj_fail(n.error());
  if (*tag == 0 && *n == 0) return out;
  if (*tag != kTagAttribute) return traj_fail(bad(fmt::format("has tag {:#x} where attributes stand", *tag)));
  for (std::uint64_t i = 0; i < *n; ++i) {
    CdfAttr a;
    auto nm = c.name();
    if (!nm) return traj_fail(nm.error());
    a.name = std::move(*nm);
    auto t = c.u32();
    if (!t) return traj_fail(t.error());
    // Tested before the type's size is looked up, since cdf_type_size answers 1 for types it does
    // not know.
    if (*t < kCdfByte || *t > kCdfDouble)
      return traj_fail(bad(fmt::format("gives attribute {} the unknown type {}", a.name, *t)));
    a.type = static_cast<int>(*t);
    auto k = c.count(cdf_type_size(a.type), "attribute values");
    if (!k) return traj_fail(k.error());
    a.count = *k;
    // Cannot overflow: count() has already shown that this many bytes are left in the file.
    const std::uint64_t bytes = *k * cdf_type_size(a.type);
    if (bytes <= kKeptAttrBytes) {
      auto p = c.take(bytes);
      if (!p) return traj_fail(p.error());
      a.bytes.assign(reinterpret_cast<const char*>(*p), bytes);
      if (auto ok = c.skip(padded(bytes) - bytes); !ok) return traj_fail(ok.error());
    } else {
      // Name, type and count remain, so a lookup still finds the attribute, but the text and
      // number readers return nothing for it.
      a.kept = false;
      if (auto ok = c.skip(padded(bytes)); !ok) return traj_fail(ok.error());
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// Decodes by type, keeping the sign: the short FF FE gives -2, and the float 3F 80 00 00 gives 1.
// The caller must supply cdf_type_size(type) bytes. Text and unknown types give 0.
double cdf_value(int type, const unsigned char* b) {
  switch (type) {
    case kCdfByte: return static_cast<signed char>(b[0]);
    case kCdfShort: return static_cast<std::int16_t>((b[0] << 8) | b[1]);
    case kCdfInt: {
      const std::uint32_t u = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      return static_cast<std::int32_t>(u);
    }
    case kCdfFloat: {
      const std::uint32_t u = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    case kCdfDouble: {
      std::uint64_t u = 0;
      for (int i = 0; i < 8; ++i) u = (u << 8) | b[i];
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
    default: return 0;
  }
}

// The fallback is 1 and not 0 because count() divides by this size.
std::size_t cdf_type_size(int type) noexcept {
  switch (type) {
    case kCdfByte:
    case kCdfChar: return 1;
    case kCdfShort: return 2;
    case kCdfInt:
    case kCdfFloat: return 4;
    case kCdfDouble: return 8;
    default: return 1;
  }
}

// The first match wins where names repeat. The pointer leads into attrs and lasts only while that
// vector is unchanged; null means not found, which the two readers below accept.
const CdfAttr* cdf_attr(const std::vector<CdfAttr>& attrs, std::string_view name) {
  for (const auto& a : attrs)
    if (a.name == name) return &a;
  return nullptr;
}

std::optional<std::string> cdf_attr_text(const CdfAttr* a) {
  if (!a || a->type != kCdfChar || !a->kept) return std::nullopt;
  std::string s = a->bytes;
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<double> cdf_attr_number(const CdfAttr* a) {
  // A kept attribute with a count of 1 holds exactly one whole value in bytes, which is what
  // cdf_value needs.
  if (!a || a->type == kCdfChar || !a->kept || a->count != 1) return std::nullopt;
  return cdf_value(a->type, reinterpret_cast<const unsigned char*>(a->bytes.data()));
}

const CdfVar* CdfHeader::var(std::string_view name) const {
  for (const auto& v : vars)
    if (v.name == name) return &v;
  return nullptr;
}

// The index returned is the same numbering that CdfVar::dims uses.
std::optional<std::size_t> CdfHeader::dim(std::string_view name) const {
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (dims[i].name == name) return i;
  return std::nullopt;
}

// Loops because pread may return less than asked or be interrupted by a signal. It leaves the
// descriptor's own offset alone, and a request for 0 bytes succeeds without a read.
TrajResult<void> cdf_pread(int fd, std::uint64_t offset, std::size_t bytes, void* out) {
  auto* p = static_cast<char*>(out);
  while (bytes > 0) {
    const ssize_t got = ::pread(fd, p, std::min<std::size_t>(bytes, std::size_t{1} << 30),
                                static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return traj_fail(TrajError::io(errno_text(errno)));
    }
    if (got == 0) return traj_fail(TrajError::parse("NetCDF file ends before the data its header places"));
    p += got;
    offset += static_cast<std::uint64_t>(got);
    bytes -= static_cast<std::size_t>(got);
  }
  return {};
}

// Fields must be taken in exactly this order, as each one's position follows from the sizes before
// it. vsize and begin are only recorded here; cdf_check_layout judges them.
TrajResult<CdfHeader> cdf_read_header(int fd, std::uint64_t file_size) {
  CdfHeader h;
  h.file_size = file_size;
  Cursor c(fd, file_size);
  auto magic = c.take(4);
  if (!magic) return traj_fail(magic.error());
  if (std::memcmp(*magic, "CDF", 3) != 0 || ((*magic)[3] != 1 && (*magic)[3] != 2))
    return traj_fail(bad("is not that of a classic (CDF-1 or CDF-2) file"));
  h.version = (*magic)[3];
  auto numrecs = c.u32();
  if (!numrecs) return traj_fail(numrecs.error());
  // All bits set marks an unknown record count; numrecs is then 0, so `streaming` must be looked
  // at to tell this from a file without records.
  h.streaming = *numrecs == 0xFFFFFFFFu;
  h.numrecs = h.streaming ? 0 : *numrecs;

  auto tag = c.u32();
  if (!tag) return traj_fail(tag.error());
  auto nd = c.count(8, "dimensions");
  if (!nd) return traj_fail(nd.error());
  if (!(*tag == 0 && *nd == 0)) {
    if (*tag != kTagDimension) return traj_fail(bad(fmt::format("has tag {:#x} where dimensions stand", *tag)));
    for (std::uint64_t i = 0; i < *nd; ++i) {
      CdfDim d;
      auto nm = c.name();
      if (!nm) return traj_fail(nm.error());
      d.name = std::move(*nm);
      auto len = c.u32();
      if (!len) return traj_fail(len.error());
      d.length = *len;
      // A stored length of 0 marks the record dimension. Its length becomes the record count, and
      // a second one is refused.
      if (*len == 0) {
        for (const auto& e : h.dims)
          if (e.record) return traj_fail(bad("declares two record dimensions"));
        d.record = true;
        d.length = h.numrecs;
      }
      h.dims.push_back(std::move(d));
    }
  }
  auto global = attributes(c);
  if (!global) return traj_fail(global.error());
  h.global = std::move(*global);

  tag = c.u32();
  if (!tag) return traj_fail(tag.error());
  auto nv = c.count(16, "variables");
  if (!nv) return traj_fail(nv.error());
  if (!(*tag == 0 && *nv == 0) && *tag != kTagVariable)
    return traj_fail(bad(fmt::format("has tag {:#x} where variables stand", *tag)));
  std::size_t n_record_vars = 0;
  std::uint64_t recsize = 0;
  for (std::uint64_t i = 0; i < *nv; ++i) {
    CdfVar v;
    auto nm = c.name();
    if (!nm) return traj_fail(nm.error());
    v.name = std::move(*nm);
    auto rank = c.count(4, "dimensions of a variable");
    if (!rank) return traj_fail(rank.error());
    for (std::uint64_t k = 0; k < *rank; ++k) {
      auto d = c.u32();
      if (!d) return traj_fail(d.error());
      // Checked before the index is used on h.dims, here and in the size loop below.
      if (*d >= h.dims.size())
        return traj_fail(bad(fmt::format("gives variable {} dimension {}, of {} declared", v.name, *d, h.dims.size())));
      if (k > 0 && h.dims[*d].record)
        return traj_fail(bad(fmt::format("puts the record dimension inside variable {}", v.name)));
      v.dims.push_back(*d);
    }
    auto attrs = attributes(c);
    if (!attrs) return traj_fail(attrs.error());
    v.attrs = std::move(*attrs);
    auto t = c.u32();
    if (!t) return traj_fail(t.error());
    if (*t < kCdfByte || *t > kCdfDouble)
      return traj_fail(bad(fmt::format("gives variable {} the unknown type {}", v.name, *t)));
    v.type = static_cast<int>(*t);
    auto vsize = c.u32();
    if (!vsize) return traj_fail(vsize.error());
    v.vsize = *vsize;
    // Only the width of this offset differs between the versions: 4 bytes in version 1, 8 in
    // version 2.
    if (h.version == 1) {
      auto begin = c.u32();
      if (!begin) return traj_fail(begin.error());
      v.begin = *begin;
    } else {
      auto begin = c.u64();
      if (!begin) return traj_fail(begin.error());
      v.begin = *begin;
    }
    // A scalar has no dimensions, so the empty test must come first.
    v.record = !v.dims.empty() && h.dims[v.dims[0]].record;
    // Bytes of one record (or of the whole), held below 2^64 and, for a
    // fixed variable, inside the file.
    std::uint64_t bytes = cdf_type_size(v.type);
    // A record variable skips its leading dimension, to give the bytes of one record: floats
    // shaped (record, 100, 3) take 4 * 100 * 3 = 1200.
    for (std::size_t k = v.record ? 1 : 0; k < v.dims.size(); ++k)
      if (__builtin_mul_overflow(bytes, h.dims[v.dims[k]].length, &bytes))
        return traj_fail(bad(fmt::format("sizes variable {} past 2^64 bytes", v.name)));
    v.bytes = bytes;
    if (v.record) {
      ++n_record_vars;
      // Each variable's share is padded: 1200 bytes of floats and three shorts (6, padded to 8)
      // make a record of 1208. The three shorts alone would make one of 6, which is why the
      // variables are counted.
      if (__builtin_add_overflow(recsize, padded(bytes), &recsize))
        return traj_fail(bad("sizes a record past 2^64 bytes"));
    }
    h.vars.push_back(std::move(v));
  }
  // A lone record variable is stored without padding.
  if (n_record_vars == 1)
    for (const auto& v : h.vars)
      if (v.record) recsize = v.bytes;
  h.recsize = recsize;
  // The first byte after the last definition, and so the lowest offset at which data may begin.
  h.header_bytes = c.pos();
  return h;
}

TrajResult<void> cdf_check_layout(const CdfHeader& h) {
  const auto fail = [](const CdfVar& v, std::string what) {
    return traj_fail(TrajError::parse(
        fmt::format("AMBER NetCDF variable {} {}: the header is damaged", v.name, what)));
  };
  std::size_t n_record = 0;
  for (const auto& v : h.vars) n_record += v.record ? 1 : 0;
  // No record was ever written: its variables' layout is never read, and
  // scipy's writer gives them a vsize of 0 and one begin.
  const bool no_records = h.numrecs == 0 && !h.streaming;
  // The bytes a variable takes: its size rounded up to 4, but a lone record
  // variable is stored unpadded.
  const auto extent = [&](const CdfVar& v) {
    return v.record && n_record == 1 ? v.bytes : padded(v.bytes);
  };
  for (const auto& v : h.vars) {
    if (v.vsize == 0xFFFFFFFFu) continue;  // the mark of a size past 32 bits
    // A lone record variable may give either size: three shorts pass with a vsize of 8 or of 6.
    const bool as_computed = v.vsize == padded(v.bytes) || (v.record && n_record == 1 && v.vsize == v.bytes);
    if (!as_computed && !(v.record && no_records && v.vsize == 0))
      return fail(v, fmt::format("has a vsize of {} bytes where its type and shape take {}", v.vsize,
                                 padded(v.bytes)));
  }
  struct Placed {
    const CdfVar* var = nullptr;
    std::uint64_t end = 0;
  };
  const auto end_of = [&](const CdfVar& v, std::uint64_t& end) {
    return !__builtin_add_overflow(v.begin, extent(v), &end);
  };
  // Gives the reason a variable starts too early, or nothing. Starting exactly at the previous end
  // is allowed, and before any variable is placed only the header bounds it.
  const auto inside = [&](const CdfVar& v, const Placed& prev) -> std::optional<std::string> {
    if (v.begin < h.header_bytes)
      return fmt::format("begins at byte {}, inside the file's header of {} bytes", v.begin, h.header_bytes);
    if (prev.var && v.begin < prev.end)
      return fmt::format("begins at byte {}, inside variable {} (which ends at byte {})", v.begin,
                         prev.var->name, prev.end);
    return std::nullopt;
  };
  // Carried from the fixed variables into the record ones, so the first record variable must also
  // begin after the last fixed one.
  Placed last;
  for (const auto& v : h.vars) {
    if (v.record) continue;
    if (auto why = inside(v, last)) return fail(v, std::move(*why));
    std::uint64_t end = 0;
    if (!end_of(v, end) || end > h.file_size)
      return fail(v, fmt::format("ends past the file's end ({} bytes)", h.file_size));
    last = {&v, end};
  }
  const CdfVar* first = nullptr;
  for (const auto& v : h.vars)
    if (v.record) {
      first = &v;
      break;
    }
  if (!first) return {};
  if (no_records) {
    // `last` is not moved on in this loop, so these variables may share one begin; each must still
    // lie after the header and the fixed data.
    for (const auto& v : h.vars)
      if (v.record)
        if (auto why = inside(v, last)) return fail(v, std::move(*why));
    return {};
  }
  std::uint64_t record_end = 0;
  // The first record variable defined marks the record's start; the order test below refuses any
  // later one that begins before it.
  if (__builtin_add_overflow(first->begin, h.recsize, &record_end))
    return fail(*first, "begins a record that ends past 2^64 bytes");
  for (const auto& v : h.vars) {
    if (!v.record) continue;
    if (auto why = inside(v, last)) return fail(v, std::move(*why));
    std::uint64_t end = 0;
    // With a begin of 2000 and a recsize of 1208, the record ends at 3208, so an 8-byte variable
    // at 3200 just fits. Only the first record is tested, as the others repeat it at steps of
    // recsize.
    if (!end_of(v, end) || end > record_end)
      return fail(v, fmt::format("ends past the first record (bytes {} to {}, {} a record)", first->begin,
                                 record_end, h.recsize));
    last = {&v, end};
  }
  return {};
}

}  // namespace sylo::io::detail
