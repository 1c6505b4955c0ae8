/*
 * Computes SHA-256 digests as lowercase hex, either in one call over bytes in memory or step by
 * step through a stream object that owns an OpenSSL context. The file digest feeds each block from
 * the chunked reader into such a stream, so the whole file is not held in memory. Open and read
 * failures come back as error strings.
 */
#include "kelm/common/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "sylo/core/file_read.hpp"

namespace kelm::common {

namespace {

std::string to_hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    // High four bits first: byte 0xAF gives 'a', then 'f'.
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return to_hex(d, n);
}

// The sink's pointer is valid only during the call, since the next read overwrites the buffer. On
// a read error the sink may already have received earlier chunks.
std::expected<void, std::string> read_regular_file_chunks(
    const std::string& path, const std::function<void(const char*, std::size_t)>& sink) {
  auto f = sylo::core::open_regular_file(path);
  if (!f) return std::unexpected(f.error().reason());
  auto buf = std::make_unique<char[]>(1 << 16);
  for (;;) {
    const ssize_t n = ::read(f->fd(), buf.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return {};
    sink(buf.get(), static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> file_sha256_hex(const std::string& path) {
  Sha256Stream sha;
  // Checked before reading, because without a context update() does nothing and finish_hex()
  // returns an empty string.
  if (!sha.ready()) return std::unexpected(std::string("sha256 is not available"));
  auto r = read_regular_file_chunks(path, [&](const char* p, std::size_t n) {
    sha.update({p, n});
  });
  if (!r) return std::unexpected(r.error());
  return sha.finish_hex();
}

Sha256Stream::Sha256Stream() {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  if (c && EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) == 1)
    ctx_ = c.release();
  else
    ctx_ = nullptr;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (ctx_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  if (!ctx_) return {};
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(c, d, &n);
  // Finalizing ends the context's digest, so it is restarted here for the next message.
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  return to_hex(d, n);
}

}  // namespace kelm::common
