// libFuzzer target for the XTC and TRR codecs: the input is taken as an XTC
// file and as a TRR file, and every frame is read until the end or an error.
// The codec is what parses outside bytes; the readers above it only convert.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xdr/trr_codec.hpp"
#include "xdr/xdr.hpp"
#include "xdr/xtc_codec.hpp"

namespace x = sylo::io::xdr;

namespace {

// The input as a file without touching the disk.
struct MemFile {
  int fd = -1;
  std::string path;
  MemFile(const std::uint8_t* data, std::size_t size) {
    fd = memfd_create("xdr-fuzz", 0);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < size) {
      const ssize_t w = write(fd, data + off, size - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() {
    if (fd >= 0) close(fd);
  }
};

void read_xtc(const std::string& path) {
  std::int32_t natoms = 0;
  if (x::read_xtc_natoms(path, natoms) != x::kOk || natoms < 0) return;
  auto f = x::XdrFile::open(path, x::XdrFile::Mode::Read);
  if (!f) return;
  if (natoms > 9 && static_cast<std::uint64_t>(natoms) / 4 > f->file_size())
    return;  // as the reader refuses
  std::vector<float> coords(3 * static_cast<std::size_t>(natoms));
  x::XtcCodec codec;
  for (int frame = 0; frame < 64; ++frame) {
    x::XtcHeader h;
    if (codec.read_header(*f, h) != x::kOk || h.natoms != natoms) return;
    if (codec.read_coords(*f, h.natoms, x::CoordOut{coords.data(), 3, 10.0f, false}) != x::kOk)
      return;
  }
}

void read_trr(const std::string& path) {
  std::int32_t natoms = 0;
  if (x::read_trr_natoms(path, natoms) != x::kOk || natoms <= 0) return;
  std::uint64_t nframes = 0;
  x::read_trr_nframes(path, nframes);
  auto f = x::XdrFile::open(path, x::XdrFile::Mode::Read);
  if (!f) return;
  if (static_cast<std::uint64_t>(natoms) > f->file_size()) return;  // as the reader refuses
  std::vector<float> xs, vs, fs;
  for (int frame = 0; frame < 64; ++frame) {
    x::TrrHeader h;
    if (x::trr_read_header(*f, h) != x::kOk || h.natoms != natoms) return;
    if (h.body_bytes() > f->remaining()) return;
    const std::size_t n3 = 3 * static_cast<std::size_t>(natoms);
    xs.resize(n3);
    vs.resize(n3);
    fs.resize(n3);
    float box[9];
    if (x::trr_read_body(*f, h, box, xs.data(), vs.data(), fs.data()) != x::kOk) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemFile m(data, size);
  if (m.path.empty()) return 0;
  read_xtc(m.path);
  read_trr(m.path);
  return 0;
}
