/*
 * Converts between native values and big-endian XDR bytes, in memory and over a stdio stream. The
 * memory writer grows its vector first and then fills the new tail; the memory reader checks the
 * bytes left, decodes, and only then moves its position. The file class gets its stream from
 * open_checked, reads raw bytes into the caller's array or a scratch block, and fixes byte order,
 * width and scale there. Reads, skips and seeks share the one stream position, while read_at goes
 * round it. Failed writes and flushes leave their errno in err_.
 */
#include "xdr/xdr.hpp"

#include "value_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace sylo::io::xdr {

std::string status_name(int status) {
  // The status value is the index, so the order must follow the Status enum: 11 gives
  // ExdrEndOfFile.
  static constexpr std::array<std::string_view, 14> kNames = {
      "ExdrOk",    "ExdrHeader",    "ExdrString",       "ExdrDouble", "ExdrInt",
      "ExdrFloat", "ExdrUint",      "Exdr3dx",          "ExdrClose",  "ExdrMagic",
      "ExdrNoMem", "ExdrEndOfFile", "ExdrFileNotFound", "ExdrNr"};
  if (status >= 0 && status < static_cast<int>(kNames.size())) return std::string(kNames[status]);
  return std::to_string(status);
}

void be32_to_native(void* data, std::size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    auto* p = static_cast<unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t v;
      // Copying through v lets data have any alignment and element type. On a little-endian host
      // the bytes 3F 80 00 00 become 1.0f.
      std::memcpy(&v, p + 4 * i, 4);
      v = __builtin_bswap32(v);
      std::memcpy(p + 4 * i, &v, 4);
    }
  }
}

void be64_to_float(const unsigned char* src, float* dst, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = static_cast<float>(std::bit_cast<double>(load_be64(src + 8 * i)));
}

// ---- memory codec -------------------------------------------------------------

void BufWriter::put_f32_array(const float* v, std::size_t n) {
  // grow returns an offset, not a pointer, because the resize may move the vector's storage.
  const std::size_t at = grow(4 * n);
  for (std::size_t i = 0; i < n; ++i)
    store_be32(out_.data() + at + 4 * i, std::bit_cast<std::uint32_t>(v[i]));
}

void BufWriter::put_f64_array(const double* v, std::size_t n) {
  const std::size_t at = grow(8 * n);
  for (std::size_t i = 0; i < n; ++i)
    store_be64(out_.data() + at + 8 * i, std::bit_cast<std::uint64_t>(v[i]));
}

void BufWriter::put_opaque(const void* data, std::size_t n) {
  // Five bytes take eight: the copy fills the first five and the fill below zeroes the last three.
  const std::size_t at = grow(padded4(n));
  if (n) std::memcpy(out_.data() + at, data, n);
  std::fill(out_.begin() + static_cast<std::ptrdiff_t>(at + n), out_.end(), 0);
}

void BufWriter::put_string(std::string_view s) {
  // The unpadded length is stored, which is how get_string knows where the text ends and the
  // padding starts.
  put_u32(static_cast<std::uint32_t>(s.size()));
  put_opaque(s.data(), s.size());
}

bool BufReader::get_f32_array(float* v, std::size_t n) {
  // Dividing what remains, instead of multiplying n, keeps a huge n from overflowing and passing
  // the test.
  if (remaining() / 4 < n) return false;
  std::memcpy(v, data_.data() + pos_, 4 * n);
  be32_to_native(v, n);
  pos_ += 4 * n;
  return true;
}

bool BufReader::get_f64_array(double* v, std::size_t n) {
  if (remaining() / 8 < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::bit_cast<double>(load_be64(data_.data() + pos_ + 8 * i));
  pos_ += 8 * n;
  return true;
}

bool BufReader::get_opaque(void* dst, std::size_t n) {
  const std::size_t total = padded4(n);
  // For n within three of the largest size_t, padded4 wraps to 0; total < n catches that before
  // the copy.
  if (total < n || remaining() < total) return false;
  if (n) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += total;
  return true;
}

bool BufReader::get_string(std::string& s, std::size_t max_len) {
  std::uint32_t len;
  // get_u32 moves pos_ past the length word, so a rejected length must put it back for the caller
  // to find the reader unmoved.
  const std::size_t start = pos_;
  if (!get_u32(len)) return false;
  if (len > max_len || remaining() < padded4(len)) {
    pos_ = start;
    return false;
  }
  s.assign(reinterpret_cast<const char*>(data_.data() + pos_), len);
  pos_ += padded4(len);
  return true;
}

// ---- file -----------------------------------------------------------------------

std::unique_ptr<XdrFile> XdrFile::open(const std::string& path, Mode mode) {
  auto f = open_checked(path, mode, core::FifoUse::Refuse);
  if (!f) {
    // An error without a system code becomes EINVAL, so errno is non-zero whenever nullptr is
    // returned.
    errno = f.error().code != 0 ? f.error().code : EINVAL;
    return nullptr;
  }
  return std::move(*f);
}

std::expected<std::unique_ptr<XdrFile>, core::FileReadError> XdrFile::open_checked(
    const std::string& path, Mode mode, core::FifoUse fifo) {
  auto stream = mode == Mode::Read ? core::open_stream_for_reading(path, fifo)
                                   : core::create_stream_for_writing(path, fifo);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Bytes taken from a FIFO while its writer was looked for would be lost
  // to stdio; readers of these formats refuse FIFOs.
  if (!stream->prefetched().empty())
    return std::unexpected(
        core::FileReadError{path, core::FileReadError::Kind::NotRegular, 0, 0, 0});
  std::FILE* f = ::fdopen(stream->fd(), mode == Mode::Read ? "rb" : "wb");
  // The descriptor is released from stream only after fdopen succeeds; from then on it belongs to
  // the FILE, and fclose closes it.
  if (!f)
    return std::unexpected(
        core::FileReadError{path, core::FileReadError::Kind::System, errno, 0, 0});
  (void)stream->release();
  std::unique_ptr<XdrFile> x(new XdrFile(f, mode));
  // A larger stdio buffer: frames are read with a few calls each.
  constexpr std::size_t kBuffer = std::size_t{1} << 18;
  // setvbuf has to come before the first read or write on the stream.
  std::setvbuf(f, reinterpret_cast<char*>(x->stdio_buf_.ensure(kBuffer)), _IOFBF, kBuffer);
  return x;
}

// The stream uses stdio_buf_ as its buffer, so it must be closed here, before the members are
// destroyed.
XdrFile::~XdrFile() { (void)close(); }

int XdrFile::close() {
  if (!f_) return 0;
  std::FILE* f = f_;
  // Cleared before fclose, since the FILE is gone even when fclose fails; a second close then
  // returns 0.
  f_ = nullptr;
  // A write that failed earlier left the file incomplete, even when the
  // stream dropped what it could not write and closes cleanly now.
  const bool failed_before = std::ferror(f) != 0;
  if (std::fclose(f) != 0) {
    err_ = errno;
    return -1;
  }
  return failed_before ? -1 : 0;
}

std::size_t XdrFile::read_some(void* dst, std::size_t n) {
  if (n == 0) return 0;
  return std::fread(dst, 1, n, f_);
}

bool XdrFile::read_f32_array(float* dst, std::size_t n, float scale, bool* finite) {
  // The raw bytes land in dst and are converted in place, so after a short read dst may hold
  // unconverted bytes.
  if (!read_exact(dst, 4 * n)) return false;
  if (finite) {
    // Byte order, scale and the finite test (a sum) in one pass.
    detail::FiniteSum sum;
    std::size_t i = 0;
#if defined(__SSSE3__)
    if constexpr (std::endian::native == std::endian::little) {
      // _mm_set_epi8 lists the highest byte first, so result byte 0 takes source byte 3: each
      // 4-byte lane is reversed.
      const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
      const __m128 k = _mm_set1_ps(scale);
      const auto one = [&](std::size_t at) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + at));
        const __m128 v = _mm_mul_ps(_mm_castsi128_ps(_mm_shuffle_epi8(raw, swap)), k);
        _mm_storeu_ps(dst + at, v);
        return v;
      };
      // Sixteen floats a step; for n = 35 this places 32 and leaves i at 32 for the scalar loop,
      // which does the last 3.
      for (; i + 16 <= n; i += 16) sum.add(one(i), one(i + 4), one(i + 8), one(i + 12));
    }
#endif
    for (; i < n; ++i) {
      std::uint32_t v;
      std::memcpy(&v, dst + i, 4);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
      dst[i] = std::bit_cast<float>(v) * scale;
      sum.add(dst[i]);
    }
    *finite = sum.finite();
    return true;
  }
  if (scale == 1.0f) {
    be32_to_native(dst, n);
    return true;
  }
  // One pass for byte order and scale.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, dst + i, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    dst[i] = std::bit_cast<float>(v) * scale;
  }
  return true;
}

bool XdrFile::read_f64_array_narrow(float* dst, std::size_t n, float scale, bool* finite) {
  constexpr std::size_t kBlock = 4096;
  if (scratch_.size() < 8 * kBlock) scratch_.resize(8 * kBlock);
  detail::FiniteSum sum;
  while (n > 0) {
    // For n = 10000 the blocks are 4096, 4096 and 1808 doubles. A failure in a later block leaves
    // the earlier ones in dst and *finite untouched.
    const std::size_t m = std::min(n, kBlock);
    if (!read_exact(scratch_.data(), 8 * m)) return false;
    if (dst) {
      be64_to_float(scratch_.data(), dst, m);
      if (scale != 1.0f)
        for (std::size_t i = 0; i < m; ++i) dst[i] *= scale;
      // Narrowing takes a double beyond the float range to an infinity.
      if (finite)
        for (std::size_t i = 0; i < m; ++i) sum.add(dst[i]);
      dst += m;
    }
    n -= m;
  }
  if (finite) *finite = sum.finite();
  return true;
}

bool XdrFile::skip(std::uint64_t n) {
  if (n == 0) return true;
  // fseeko would move past the end without an error, so the size is compared first.
  if (remaining() < n) {
    // Consume what is there so the position reflects where reading stopped.
    fseeko(f_, 0, SEEK_END);
    return false;
  }
  return fseeko(f_, static_cast<off_t>(n), SEEK_CUR) == 0;
}

std::size_t XdrFile::read_at(std::uint64_t offset, void* dst, std::size_t n) const {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t done = 0;
  while (done < n) {
    // pread takes its own offset and bypasses the stdio buffer, so the stream position stays put.
    // It may return less than asked, hence the loop.
    const ssize_t got =
        ::pread(fileno(f_), out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool XdrFile::write(const void* src, std::size_t n) {
  if (n == 0) return true;
  if (!f_) {
    err_ = EBADF;
    return false;
  }
  // Success may only mean that the bytes reached the stdio buffer; a full disk can first show in
  // flush or close.
  if (std::fwrite(src, 1, n, f_) == n) return true;
  err_ = errno;
  return false;
}

int XdrFile::flush() {
  if (!f_) return 0;
  if (std::fflush(f_) == 0) return 0;
  err_ = errno;
  return -1;
}

bool XdrFile::seek(std::uint64_t offset) {
  // Drops the end-of-file and error marks an earlier read may have left on the stream.
  clearerr(f_);
  return fseeko(f_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool XdrFile::reload(std::uint64_t offset) {
  // On a stream opened for reading, a flush drops the buffered input.
  if (std::fflush(f_) != 0) return false;
  return seek(offset);
}

std::uint64_t XdrFile::tell() const {
  const off_t p = ftello(f_);
  return p < 0 ? 0 : static_cast<std::uint64_t>(p);
}

std::uint64_t XdrFile::file_size() const {
  // Bytes still waiting in the stdio buffer of a file being written are not counted until they are
  // flushed.
  struct stat st {};
  if (fstat(fileno(f_), &st) != 0) return 0;
  return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t XdrFile::remaining() const {
  const std::uint64_t size = file_size();
  const std::uint64_t pos = tell();
  // The position can lie past the end, for instance after the file shrank; the unsigned difference
  // would then wrap to a huge count.
  return size > pos ? size - pos : 0;
}

}  // namespace sylo::io::xdr
