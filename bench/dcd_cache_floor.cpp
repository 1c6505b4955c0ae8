// What reading a DCD's coordinates costs the machine in two page-cache
// states, without Python: "written" (the file just rewritten record by
// record, so its cache holds single pages) and "reread" (its pages dropped,
// then read back sequentially, which caches them in large folios).
//
// Rows, CPU time (user + system) per pass over every frame:
//   copy planes     the x, y, z planes read into one buffer, one readv a
//                   frame: what a reader handing out the planes (MDAnalysis's
//                   DCDFile) does at the least, no interleaving
//   copy+interleave the same, then interleaved into an (atoms, 3) array
//   mapped loop     the file mapped and the planes interleaved into an
//                   (atoms, 3) array: the least work a reader filling such
//                   an array from the mapping does
//   sylo reader     io_dcd_open + io_dcd_read_into_buffer, one frame a call
//   memory copy     the planes copied from the file's bytes held in memory
//                   (far past the caches), no file: what moving those bytes
//                   once costs this machine, the floor of every reader
//   memory interleave  the same bytes interleaved into an (atoms, 3) array
//
// Each row also gives the coordinate bytes moved per second (atoms x 12 x
// frames over the median time).
//
//   cmake -DSYLO_BUILD_BENCH=ON ... && build/bench/dcd_cache_floor bench/data/adk_bench.dcd [rounds]
// The copy is written next to the source as <source>.floor.dcd and removed.
#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sylo/io/dcd.hpp"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void interleave(const float* xs, const float* ys, const float* zs, std::size_t n, float* dst) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(xs + i), y = _mm_loadu_ps(ys + i), z = _mm_loadu_ps(zs + i);
    const __m128 a = _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 2, 3, 0));
    const __m128 b = _mm_shuffle_ps(y, y, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 c = _mm_shuffle_ps(z, z, _MM_SHUFFLE(3, 0, 1, 2));
    _mm_storeu_ps(dst + 3 * i, _mm_blend_ps(_mm_blend_ps(a, b, 0x2), c, 0x4));
    _mm_storeu_ps(dst + 3 * i + 4, _mm_blend_ps(_mm_blend_ps(b, c, 0x2), a, 0x4));
    _mm_storeu_ps(dst + 3 * i + 8, _mm_blend_ps(_mm_blend_ps(c, a, 0x2), b, 0x4));
  }
  for (; i < n; ++i) dst[3 * i] = xs[i], dst[3 * i + 1] = ys[i], dst[3 * i + 2] = zs[i];
}

// Native-order DCD with 4-byte markers and a unit cell on every frame, as
// bench/make_bench_traj.py writes it.
struct Layout {
  std::size_t atoms = 0, frames = 0;
  std::uint64_t first = 0;  // offset of frame 0
  std::uint64_t frame_bytes() const { return 56 + 3 * (4 * atoms + 8); }
  std::uint64_t plane_at(std::size_t f, int axis) const {
    return first + f * frame_bytes() + 56 + 4 + axis * (4 * atoms + 8);
  }
};

bool write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool read_all(int fd, void* dst, std::size_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Rewrites the copy one record at a time, as a trajectory writer does.
bool write_copy(const std::vector<unsigned char>& src, const Layout& l, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, src.data(), l.first);
  const std::uint64_t rec = 4 * l.atoms;
  for (std::size_t f = 0; ok && f < l.frames; ++f) {
    const unsigned char* p = src.data() + l.first + f * l.frame_bytes();
    ok = write_all(fd, p, 56);
    for (int a = 0; ok && a < 3; ++a) {
      const unsigned char* r = p + 56 + a * (rec + 8);
      ok = write_all(fd, r, 4) && write_all(fd, r + 4, rec) && write_all(fd, r + 4 + rec, 4);
    }
  }
  return ::close(fd) == 0 && ok;
}

void drop_and_reread(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buf(std::size_t{1} << 24);
  while (::read(fd, buf.data(), buf.size()) > 0) {}
  ::close(fd);
}

double copy_planes(const std::string& path, const Layout& l, std::vector<float>& planes,
                   double& check, float* interleaved = nullptr) {
  const double t0 = cpu_seconds();
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0 && ::lseek(fd, static_cast<off_t>(l.first), SEEK_SET) >= 0) {
    // One readv a frame: cell record and markers aside, the planes into place.
    unsigned char head[60], mid[2][8], tail[4];
    const std::size_t rec = 4 * l.atoms;
    for (std::size_t f = 0; f < l.frames; ++f) {
      iovec v[6] = {{head, sizeof head}, {planes.data(), rec},
                    {mid[0], 8},         {planes.data() + l.atoms, rec},
                    {mid[1], 8},         {planes.data() + 2 * l.atoms, rec}};
      iovec last = {tail, sizeof tail};
      if (::readv(fd, v, 6) != static_cast<ssize_t>(60 + 3 * rec + 16) ||
          ::readv(fd, &last, 1) != 4)
        break;
      if (interleaved) {
        interleave(planes.data(), planes.data() + l.atoms, planes.data() + 2 * l.atoms, l.atoms,
                   interleaved);
        check += interleaved[0];
      } else {
        check += planes[0];
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return cpu_seconds() - t0;
}

double mapped_loop(const std::string& path, const Layout& l, std::vector<float>& out,
                   double& check) {
  const double t0 = cpu_seconds();
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (m != MAP_FAILED) {
    ::madvise(m, size, MADV_SEQUENTIAL);
    const auto* base = static_cast<const unsigned char*>(m);
    for (std::size_t f = 0; f < l.frames; ++f) {
      interleave(reinterpret_cast<const float*>(base + l.plane_at(f, 0)),
                 reinterpret_cast<const float*>(base + l.plane_at(f, 1)),
                 reinterpret_cast<const float*>(base + l.plane_at(f, 2)), l.atoms, out.data());
      check += out[0];
    }
    ::munmap(m, size);
  }
  ::close(fd);
  return cpu_seconds() - t0;
}

double sylo_reader(const std::string& path, const Layout& l, std::vector<float>& out,
                   double& check) {
  const double t0 = cpu_seconds();
  auto r = sylo::io::io_dcd_open(path);
  if (r) {
    std::span<float> one(out.data(), 3 * l.atoms);
    while (true) {
      auto n = sylo::io::io_dcd_read_into_buffer(**r, 1, one);
      if (!n || *n == 0) break;
      check += out[0];
    }
  }
  return cpu_seconds() - t0;
}

// The planes of every frame from the file's bytes in memory into one
// frame's buffer, copied or interleaved.
double from_memory(const std::vector<unsigned char>& src, const Layout& l,
                   std::vector<float>& planes, std::vector<float>& out, bool interleaved,
                   double& check) {
  const double t0 = cpu_seconds();
  const std::size_t rec = 4 * l.atoms;
  for (std::size_t f = 0; f < l.frames; ++f) {
    const unsigned char* x = src.data() + l.plane_at(f, 0);
    const unsigned char* y = src.data() + l.plane_at(f, 1);
    const unsigned char* z = src.data() + l.plane_at(f, 2);
    if (interleaved) {
      interleave(reinterpret_cast<const float*>(x), reinterpret_cast<const float*>(y),
                 reinterpret_cast<const float*>(z), l.atoms, out.data());
      check += out[0];
    } else {
      std::memcpy(planes.data(), x, rec);
      std::memcpy(planes.data() + l.atoms, y, rec);
      std::memcpy(planes.data() + 2 * l.atoms, z, rec);
      check += planes[0];
    }
  }
  return cpu_seconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dcd_cache_floor <file.dcd> [rounds]\n");
    return 2;
  }
  const std::string src_path = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  auto probe = sylo::io::io_dcd_open(src_path);
  if (!probe) {
    std::fprintf(stderr, "cannot open %s\n", src_path.c_str());
    return 1;
  }
  Layout l;
  l.atoms = (*probe)->n_atoms();
  const int fd = ::open(src_path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  std::vector<unsigned char> src(static_cast<std::size_t>(st.st_size));
  const bool read_ok = read_all(fd, src.data(), src.size());
  ::close(fd);
  l.frames = src.size() / l.frame_bytes();
  l.first = src.size() - l.frames * l.frame_bytes();
  std::uint32_t cell_marker = 0;
  if (read_ok && l.frames > 0) std::memcpy(&cell_marker, src.data() + l.first, 4);
  if (!read_ok || l.frames == 0 || cell_marker != 48) {
    std::fprintf(stderr, "%s: expected frames with a unit cell after the header\n",
                 src_path.c_str());
    return 1;
  }
  const std::string copy = src_path + ".floor.dcd";
  std::vector<float> buf(3 * l.atoms), planes(3 * l.atoms);
  const char* states[] = {"written", "reread"};
  const char* rows[] = {"copy planes", "copy+interleave", "mapped loop",
                        "sylo reader", "memory copy", "memory interleave"};
  constexpr int kRows = 6;
  std::printf("%zu atoms x %zu frames, %d rounds, CPU ms per pass (median, min-max)\n", l.atoms,
              l.frames, rounds);
  for (int s = 0; s < 2; ++s) {
    std::vector<double> t[kRows];
    double check[kRows] = {};
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < kRows; ++k) {
        const int row = (k + r) % kRows;  // each row takes its turn first
        if (!write_copy(src, l, copy)) {
          std::fprintf(stderr, "cannot write %s\n", copy.c_str());
          return 1;
        }
        if (s == 1) drop_and_reread(copy);
        double c = 0;
        double ms = 0;
        switch (row) {
          case 0:
            ms = copy_planes(copy, l, planes, c);
            break;
          case 1:
            ms = copy_planes(copy, l, planes, c, buf.data());
            break;
          case 2:
            ms = mapped_loop(copy, l, buf, c);
            break;
          case 3:
            ms = sylo_reader(copy, l, buf, c);
            break;
          default:
            ms = from_memory(src, l, planes, buf, row == 5, c);
            break;
        }
        t[row].push_back(ms);
        check[row] = c;
      }
    }
    std::printf("%s\n", states[s]);
    for (int row = 0; row < kRows; ++row) {
      auto v = t[row];
      std::sort(v.begin(), v.end());
      const double bytes = 12.0 * static_cast<double>(l.atoms) * static_cast<double>(l.frames);
      std::printf("  %-18s %7.1f (%.1f-%.1f)  %5.1f GB/s   checksum %.6g\n", rows[row],
                  1e3 * v[v.size() / 2], 1e3 * v.front(), 1e3 * v.back(),
                  bytes / v[v.size() / 2] * 1e-9, check[row]);
    }
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) ratio.push_back(t[0][r] / t[3][r]);
    std::sort(ratio.begin(), ratio.end());
    std::printf("  copy planes / sylo reader: %.2fx (%.2f-%.2f)\n", ratio[ratio.size() / 2],
                ratio.front(), ratio.back());
  }
  ::unlink(copy.c_str());
  return 0;
}
