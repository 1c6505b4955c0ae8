#pragma once
// XDR (RFC 4506) primitives over a buffered file or a memory buffer, and the
// status codes shared by the XTC, TRR and checkpoint codecs. Everything is
// big-endian on disk; 8- and 16-bit values travel as 4-byte integers and
// opaque data is padded to a multiple of four bytes.
//
// Internal to sylo-io: the GROMACS runtime library exports similarly named
// symbols, so this lives in its own namespace with hidden visibility.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/file_read.hpp"

// Never exported, whatever the build's default visibility.
#pragma GCC visibility push(hidden)

namespace sylo::io::xdr {

// Status of a codec call, with the numeric values the rest of the system shows.
enum Status : int {
  kOk = 0,
  kHeader = 1,
  kString = 2,
  kDouble = 3,
  kInt = 4,
  kFloat = 5,
  kUint = 6,
  k3dx = 7,
  kClose = 8,
  kMagic = 9,
  kNoMem = 10,
  kEndOfFile = 11,  // reads: no further frame starts here
  kFileNotFound = 12,
  kNr = 13,  // seek failure
};

// "ExdrOk" ... "ExdrNr" for 0-13; other values as decimal text.
std::string status_name(int status);

// ---- byte order -----------------------------------------------------------

inline std::uint32_t load_be32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
inline std::uint64_t load_be64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline void store_be32(unsigned char* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_be64(unsigned char* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// In-place conversion of n big-endian 32-bit words to native floats.
void be32_to_native(void* data, std::size_t n) noexcept;
// n big-endian doubles at src narrowed to floats at dst.
void be64_to_float(const unsigned char* src, float* dst, std::size_t n) noexcept;

// ---- memory codec -----------------------------------------------------------

// Appends XDR items to a byte vector.
class BufWriter {
 public:
  explicit BufWriter(std::vector<unsigned char>& out) : out_(out) {}
  void put_i32(std::int32_t v) { put_u32(static_cast<std::uint32_t>(v)); }
  void put_u32(std::uint32_t v) {
    const std::size_t at = grow(4);
    store_be32(out_.data() + at, v);
  }
  void put_i64(std::int64_t v) { put_u64(static_cast<std::uint64_t>(v)); }
  void put_u64(std::uint64_t v) {
    const std::size_t at = grow(8);
    store_be64(out_.data() + at, v);
  }
  void put_f32(float v) { put_u32(std::bit_cast<std::uint32_t>(v)); }
  void put_f64(double v) { put_u64(std::bit_cast<std::uint64_t>(v)); }
  void put_char(signed char v) { put_i32(v); }
  void put_uchar(unsigned char v) { put_u32(v); }
  void put_f32_array(const float* v, std::size_t n);
  void put_f64_array(const double* v, std::size_t n);
  // Raw bytes, zero-padded to a multiple of four.
  void put_opaque(const void* data, std::size_t n);
  // Length word, then the bytes padded to four.
  void put_string(std::string_view s);
  std::size_t size() const noexcept { return out_.size(); }

 private:
  std::size_t grow(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    return at;
  }
  std::vector<unsigned char>& out_;
};

// Reads XDR items from a byte span; every read reports whether the bytes were there.
class BufReader {
 public:
  explicit BufReader(std::span<const unsigned char> data) : data_(data) {}
  bool get_i32(std::int32_t& v) {
    std::uint32_t u;
    if (!get_u32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  bool get_u32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = load_be32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool get_i64(std::int64_t& v) {
    std::uint64_t u;
    if (!get_u64(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool get_u64(std::uint64_t& v) {
    if (remaining() < 8) return false;
    v = load_be64(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool get_f32(float& v) {
    std::uint32_t u;
    if (!get_u32(u)) return false;
    v = std::bit_cast<float>(u);
    return true;
  }
  bool get_f64(double& v) {
    std::uint64_t u;
    if (!get_u64(u)) return false;
    v = std::bit_cast<double>(u);
    return true;
  }
  bool get_char(signed char& v) {
    std::int32_t i;
    if (!get_i32(i)) return false;
    v = static_cast<signed char>(i);
    return true;
  }
  bool get_uchar(unsigned char& v) {
    std::uint32_t i;
    if (!get_u32(i)) return false;
    v = static_cast<unsigned char>(i);
    return true;
  }
  bool get_f32_array(float* v, std::size_t n);
  bool get_f64_array(double* v, std::size_t n);
  // n raw bytes plus their padding.
  bool get_opaque(void* dst, std::size_t n);
  // Length word then bytes; fails when the length exceeds max_len or the data.
  bool get_string(std::string& s, std::size_t max_len);
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }

 private:
  std::span<const unsigned char> data_;
  std::size_t pos_ = 0;
};

inline std::size_t padded4(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

// Big-endian scalars read through a source's read_exact (a file, or the
// bytes of one already in memory).
template <class Source>
bool read_be_i32(Source& source, std::int32_t& v) {
  unsigned char b[4];
  if (!source.read_exact(b, 4)) return false;
  v = static_cast<std::int32_t>(load_be32(b));
  return true;
}
template <class Source>
bool read_be_f32(Source& source, float& v) {
  unsigned char b[4];
  if (!source.read_exact(b, 4)) return false;
  v = std::bit_cast<float>(load_be32(b));
  return true;
}
template <class Source>
bool read_be_f64(Source& source, double& v) {
  unsigned char b[8];
  if (!source.read_exact(b, 8)) return false;
  v = std::bit_cast<double>(load_be64(b));
  return true;
}

// ---- file -------------------------------------------------------------------

// Grow-only bytes that start on a page boundary. The kernel copies a
// read from page-aligned cache pages; into a destination a few bytes past
// a page boundary (what malloc hands out from a fresh mmap, as it does for
// every large block once MALLOC_TRIM_THRESHOLD_ or MALLOC_MMAP_THRESHOLD_
// is set, dask's workers among them) the copy stalls on 4K aliasing and
// reading takes up to three times as long.
class PageBytes {
 public:
  static constexpr std::size_t kPage = 4096;
  // At least n bytes at a page boundary; what they held is not kept when they
  // grow, by a quarter more than asked (frames of one file differ a little in size).
  unsigned char* ensure(std::size_t n) {
    if (n > size_) {
      const std::size_t grown = size_ == 0 ? n : n + n / 4;
      raw_.clear();
      raw_.resize(grown + kPage);
      const auto at = reinterpret_cast<std::uintptr_t>(raw_.data());
      offset_ = (kPage - at % kPage) % kPage;
      size_ = grown;
    }
    return data();
  }
  unsigned char* data() noexcept { return raw_.data() + offset_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::vector<unsigned char> raw_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// A file opened for reading ("r") or for writing ("w": created or truncated),
// with stdio buffering. Closed (and flushed) on destruction.
class XdrFile {
 public:
  enum class Mode { Read, Write };

  // nullptr when the file cannot be opened or is not a regular file.
  static std::unique_ptr<XdrFile> open(const std::string& path, Mode mode);
  // The same with the reason. Opening never blocks; a link at a path
  // opened for writing is replaced, not followed; a FIFO with a peer is
  // taken where `fifo` allows.
  static std::expected<std::unique_ptr<XdrFile>, core::FileReadError> open_checked(
      const std::string& path, Mode mode, core::FifoUse fifo);
  ~XdrFile();
  XdrFile(const XdrFile&) = delete;
  XdrFile& operator=(const XdrFile&) = delete;

  Mode mode() const noexcept { return mode_; }

  // Reads up to n bytes; returns how many arrived (fewer only at end of file or on error).
  std::size_t read_some(void* dst, std::size_t n);
  bool read_exact(void* dst, std::size_t n) { return read_some(dst, n) == n; }
  bool read_i32(std::int32_t& v) { return read_be_i32(*this, v); }
  bool read_f32(float& v) { return read_be_f32(*this, v); }
  bool read_f64(double& v) { return read_be_f64(*this, v); }
  // n big-endian floats straight into dst, each multiplied by scale. With
  // `finite`, it is set to whether the sum of the values as placed is
  // finite (the finite test, in the same pass: see FiniteSum).
  bool read_f32_array(float* dst, std::size_t n, float scale = 1.0f, bool* finite = nullptr);
  // n big-endian doubles narrowed into dst (dst may be null to discard),
  // each multiplied by scale after narrowing; `finite` as above.
  bool read_f64_array_narrow(float* dst, std::size_t n, float scale = 1.0f,
                             bool* finite = nullptr);
  // Moves forward by n bytes; false when that passes the end of the file.
  bool skip(std::uint64_t n);
  // Up to n bytes from an absolute offset, leaving the position alone
  // (fewer only at end of file or on error).
  std::size_t read_at(std::uint64_t offset, void* dst, std::size_t n) const;

  bool write(const void* src, std::size_t n);
  // 0, or -1 when the stream cannot be flushed.
  int flush();
  // Flushes and closes: 0, or -1 when either fails or an earlier write
  // failed. Later calls return 0.
  int close();
  // errno of the last failed write, flush or close (0 when none is known).
  int error() const noexcept { return err_; }
  // Repositions to an absolute offset; false on failure.
  bool seek(std::uint64_t offset);
  // The same, dropping what the stream buffered (a seek within the buffer
  // would serve its bytes again): for a file whose content changed.
  bool reload(std::uint64_t offset);
  std::uint64_t tell() const;
  // The descriptor the stream reads.
  int fd() const noexcept { return fileno(f_); }
  // Current size of the file in bytes (asks the operating system).
  std::uint64_t file_size() const;
  // Bytes between the position and the end of the file, as far as known now.
  std::uint64_t remaining() const;

 private:
  XdrFile(std::FILE* f, Mode mode) : f_(f), mode_(mode) {}
  std::FILE* f_;
  Mode mode_;
  int err_ = 0;
  PageBytes stdio_buf_;
  std::vector<unsigned char> scratch_;
};

}  // namespace sylo::io::xdr

#pragma GCC visibility pop
