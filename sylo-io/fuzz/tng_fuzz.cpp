// Mutation campaign for the TNG reader: TNG files (written here by our
// writer, and any given on the command line, GROMACS's among them) are
// damaged block by block as a crafted file is, each damaged block's MD5
// digest recomputed so that only our checks stand between the file and the
// TNG library, and read through every path: streamed with boxes, times,
// velocities and forces, by frame number after a rewind, and counted. Built
// with the address and undefined-behaviour sanitizers, any read or write
// outside a buffer, in our code or (through the intercepted calls) in the
// library, stops the run with the input saved. Each file must also be
// refused or read within a second and without memory beyond its size, and
// a frame read by its number must equal the same frame streamed.
//
// Left out: the bytes inside TNG-compressed payloads (past their 40-byte
// header) and the codings and coding parameters of that header, which say
// how those bytes decode: the known codings and their parameters are left
// as they are, unknown codings are tried. The library decodes them in the
// reader's decoding child, where a damaged stream ends that child only;
// tests/python/tng_mutations.py is the campaign that changes them.
//
//   tng_fuzz seconds work-folder [seed.tng...]

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sylo/io/tng.hpp"
#include "tng_scan.hpp"

namespace io = sylo::io;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input as a file without touching the disk.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const Bytes& data) {
    fd = memfd_create("tng-fuzz", 0);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = write(fd, data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() {
    if (fd >= 0) close(fd);
  }
};

struct Block {
  std::size_t at = 0, head = 0, size = 0;  // offset, header size, contents size
  std::int64_t id = 0;
  std::size_t payload = 0;  // where a TNG-compressed payload's bitstream begins, or 0
};

std::int64_t load64(const Bytes& b, std::size_t at) {
  std::int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

std::vector<Block> blocks_of(const Bytes& b) {
  std::vector<Block> out;
  std::size_t at = 0;
  while (at + 24 <= b.size()) {
    Block k;
    k.at = at;
    const auto head = load64(b, at), size = load64(b, at + 8);
    if (head < 49 || head > 65536 || size < 0 ||
        static_cast<std::uint64_t>(head) + static_cast<std::uint64_t>(size) > b.size() - at)
      break;
    k.head = static_cast<std::size_t>(head), k.size = static_cast<std::size_t>(size);
    k.id = load64(b, at + 16);
    for (const char* magic : {"TNGP", "TNGV"}) {
      const auto from = b.begin() + static_cast<long>(at + k.head);
      const auto to = from + static_cast<long>(std::min<std::size_t>(k.size, 160));
      const auto it = std::search(from, to, magic, magic + 4);
      if (it != to) k.payload = static_cast<std::size_t>(it - b.begin()) + 40;
    }
    out.push_back(k);
    at += k.head + k.size;
  }
  return out;
}

// The digest of every block that has one, as its contents now are.
void redigest(Bytes& b) {
  for (const Block& k : blocks_of(b)) {
    std::uint8_t* digest = b.data() + k.at + 24;
    if (std::all_of(digest, digest + 16, [](std::uint8_t c) { return c == 0; })) continue;
    const auto d = io::tng::md5(b.data() + k.at + k.head, k.size);
    std::memcpy(digest, d.data(), 16);
  }
}

// One damaged copy of `seed`: a few edits to a block's header, its counts
// and codec fields or its data, a cut, or blocks moved, repeated or removed.
Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  static const std::int64_t interesting[] = {0,
                                             1,
                                             -1,
                                             2,
                                             3,
                                             9,
                                             100,
                                             1000,
                                             (1LL << 31) - 1,
                                             1LL << 31,
                                             1LL << 32,
                                             1LL << 40,
                                             INT64_MAX,
                                             INT64_MIN,
                                             INT64_MAX / 10000 + 1};
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const auto blocks = blocks_of(b);
    if (blocks.empty() || b.empty()) break;
    const Block& k = blocks[rng() % blocks.size()];
    // Where an edit may land: the header, or the contents short of a
    // compressed payload's codings and bitstream (its magic and counts).
    const std::size_t end = k.payload ? k.payload - 40 + 12 : k.at + k.head + k.size;
    const std::size_t near_end = std::min(end, k.at + k.head + 160);
    const auto pick = [&](std::size_t from, std::size_t to) {
      return to > from ? from + rng() % (to - from) : from;
    };
    switch (rng() % 9) {
      case 0:  // a bit of the header or the fields after it
      case 1: {
        const std::size_t at = pick(k.at, near_end);
        if (at < b.size()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      }
      case 2:
      case 3: {  // a 64-bit field of the header or contents set to a telling value
        std::size_t at = pick(k.at, near_end);
        if (rng() % 2) at = k.at + ((at - k.at) & ~std::size_t{7});
        std::int64_t v = interesting[rng() % std::size(interesting)];
        if (rng() % 3 == 0 && at + 8 <= b.size())
          v = load64(b, at) + static_cast<int>(rng() % 7) - 3;
        for (int i = 0; i < 8 && at + i < end; ++i)
          b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        break;
      }
      case 4: {  // a count, length or coding of a compression header
        if (!k.payload) break;
        // Atom and frame counts, the precision, the first frame's length,
        // or a coding no decoder knows (another known coding, or another
        // parameter of one, is damage to the stream).
        static const std::size_t fields[] = {4, 8, 28, 32, 36, 12, 20};
        static const std::int32_t unknown[] = {0, 4, 11, -1, 99};
        const std::size_t field = fields[rng() % std::size(fields)];
        std::int64_t v = field == 12 || field == 20 ? unknown[rng() % std::size(unknown)]
                                                    : interesting[rng() % std::size(interesting)];
        if (field != 12 && field != 20 && rng() % 2) {
          std::int32_t old;
          std::memcpy(&old, b.data() + k.payload - 40 + field, 4);
          v = old + static_cast<int>(rng() % 5) - 2;
        }
        for (int i = 0; i < 4; ++i)
          b[k.payload - 40 + field + i] = static_cast<std::uint8_t>(v >> (8 * i));
        break;
      }
      case 5: {  // any byte of an uncompressed or gzip-compressed block
        if (k.payload) break;
        const std::size_t at = pick(k.at + k.head, k.at + k.head + k.size);
        if (at < b.size()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      }
      case 6:  // a cut
        b.resize(pick(k.at, k.at + k.head + k.size));
        break;
      case 7: {  // the block repeated elsewhere
        const Block& to = blocks[rng() % blocks.size()];
        const Bytes copy(b.begin() + static_cast<long>(k.at),
                         b.begin() + static_cast<long>(k.at + k.head + k.size));
        b.insert(b.begin() + static_cast<long>(to.at), copy.begin(), copy.end());
        break;
      }
      default:  // the block removed
        b.erase(b.begin() + static_cast<long>(k.at),
                b.begin() + static_cast<long>(k.at + k.head + k.size));
    }
  }
  redigest(b);
  return b;
}

long rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Tally {
  std::size_t inputs = 0, refused = 0, read = 0, frames = 0, faults = 0;
  std::map<std::string, std::size_t> why;  // refusals by their text, numbers left out
};

sylo::core::FrameChunk read_n(io::TngReader& r, std::size_t n, bool& ok) {
  auto b = sylo::core::FrameChunkBuilder::with_capacity(r.n_atoms(), n);
  b.include_velocities = b.include_forces = true;
  auto got = r.read_chunk(n, b);
  ok = got.has_value();
  auto c = b.finish();
  return c ? std::move(*c) : sylo::core::FrameChunk{};
}

bool same_frame(const sylo::core::FrameChunk& a, std::size_t i, const sylo::core::FrameChunk& b,
                std::size_t j) {
  const std::size_t n = a.n_atoms;
  if (b.n_atoms != n) return false;
  const bool coords = std::memcmp(a.coords.data() + i * n, b.coords.data() + j * n,
                                  n * sizeof(a.coords[0])) == 0;
  // Bit for bit: a damaged file may hold NaN.
  const auto ba = a.frame_box(i), bb = b.frame_box(j);
  const auto va = ba.values(), vb = bb.values();
  return coords && ba.tag() == bb.tag() && std::memcmp(va.data(), vb.data(), sizeof va) == 0;
}

// Opens and reads one input; a fault is reported and counted.
void run_one(const Bytes& input, Tally& t) {
  ++t.inputs;
  MemFile file(input);
  if (file.fd < 0) return;
  const long rss_before = rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto opened = io::io_tng_open(file.path);
  if (!opened) {
    ++t.refused;
    std::string text = opened.error().to_string();
    if (const auto at = text.find(file.path); at != std::string::npos)
      text.erase(0, at + file.path.size() + 2);
    std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
    ++t.why[text.substr(0, 90)];
    return;
  }
  ++t.read;
  io::TngReader& r = **opened;
  if (r.n_atoms() > (1u << 22)) return;  // the reader allocates per frame; keep the harness quick
  bool ok = true;
  const std::size_t cap = 64;
  const sylo::core::FrameChunk all = read_n(r, cap, ok);
  t.frames += all.n_frames;
  const auto hint = r.n_frames_hint();
  if (ok && hint && std::min(*hint, cap) != all.n_frames) {
    std::fprintf(stderr, "fault: counted %zu frames, streamed %zu\n", *hint, all.n_frames);
    ++t.faults;
  }
  // Frames read by their number equal the same frames streamed.
  for (std::size_t k : {std::size_t{0}, all.n_frames / 2, all.n_frames ? all.n_frames - 1 : 0}) {
    if (k >= all.n_frames || !io::io_tng_rewind(r) || r.skip_frames(k).value_or(0) != k) continue;
    bool one_ok = true;
    const sylo::core::FrameChunk one = read_n(r, 1, one_ok);
    if (one_ok && one.n_frames == 1 && !same_frame(all, k, one, 0)) {
      std::fprintf(stderr, "fault: frame %zu read by its number differs from it streamed\n", k);
      ++t.faults;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long grown_kib = rss_kib() - rss_before;
  if (seconds > 1.0) {
    std::fprintf(stderr, "fault: %.2f s to read a file of %zu bytes\n", seconds, input.size());
    ++t.faults;
  }
  // What the frames read hold, and the file, with room for the library's own state.
  const long allowed_kib =
      static_cast<long>((input.size() * 4 + all.coords.size() * 64) / 1024) + 64 * 1024;
  if (grown_kib > allowed_kib) {
    std::fprintf(stderr, "fault: memory grew by %ld KiB reading a file of %zu bytes\n", grown_kib,
                 input.size());
    ++t.faults;
  }
}

// Seeds written by our writer: small (positions gzip-compressed), and
// compressed with velocities and forces, with a box and without.
std::vector<Bytes> written_seeds(const std::string& folder) {
  std::vector<Bytes> out;
  struct Shape {
    std::size_t atoms, frames;
    bool extras, box;
  };
  for (const Shape s : {Shape{4, 5, false, true}, Shape{7, 3, true, false},
                        Shape{120, 4, true, true}, Shape{150, 6, false, true}}) {
    const std::string path = folder + "/seed_" + std::to_string(s.atoms) + ".tng";
    {
      auto w = io::io_tng_create_writer(path, s.atoms);
      if (!w) continue;
      std::vector<io::Float3> x(s.atoms), v(s.atoms);
      for (std::size_t f = 0; f < s.frames; ++f) {
        for (std::size_t i = 0; i < s.atoms; ++i) {
          x[i] = {0.37f * static_cast<float>(i % 11) + static_cast<float>(f),
                  0.21f * static_cast<float>(i % 7), 0.13f * static_cast<float>(i)};
          v[i] = {0.5f, -0.25f * static_cast<float>(f), 1.0f};
        }
        const auto box = s.box ? io::FrameBox::orthorhombic(30, 31, 32) : io::FrameBox::none();
        std::optional<std::span<const io::Float3>> extra;
        if (s.extras) extra = std::span<const io::Float3>(v);
        if (!io::io_tng_write_frame(**w, x, box, 10 * f, 0.5f * static_cast<float>(f), extra,
                                    extra))
          break;
      }
      (void)io::io_tng_close_writer(**w);
    }
    std::ifstream in(path, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seconds work-folder [seed.tng...]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::string work = argv[2];
  // The decoding child the script builds beside this program.
  const std::string self = argv[0];
  const auto slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  io::io_tng_set_decoder_program(folder + "/tng_decode");
  std::string why;
  if (!io::io_tng_available(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  std::vector<Bytes> seeds = written_seeds(work);
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Tally t;
  for (const Bytes& s : seeds) run_one(s, t);  // every seed reads whole
  if (t.refused > 0) {
    std::fprintf(stderr, "a seed file is refused\n");
    return 1;
  }
  std::mt19937_64 rng(96);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string keep = work + "/current.tng";
  while (std::chrono::steady_clock::now() < end) {
    const Bytes input = mutate(seeds[rng() % seeds.size()], rng);
    {
      // Kept for a report: a sanitizer stops the process inside the read.
      std::ofstream out(keep, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(input.data()),
                static_cast<std::streamsize>(input.size()));
    }
    const std::size_t faults = t.faults;
    run_one(input, t);
    if (t.faults > faults) {
      const std::string saved = work + "/fault_" + std::to_string(t.inputs) + ".tng";
      std::rename(keep.c_str(), saved.c_str());
      std::fprintf(stderr, "  input kept as %s\n", saved.c_str());
    }
  }
  std::vector<std::pair<std::size_t, std::string>> reasons;
  for (const auto& [text, n] : t.why) reasons.emplace_back(n, text);
  std::sort(reasons.rbegin(), reasons.rend());
  for (std::size_t i = 0; i < reasons.size() && i < 25; ++i)
    std::printf("%8zu  %s\n", reasons[i].first, reasons[i].second.c_str());
  std::printf("%zu inputs: %zu refused, %zu read (%zu frames), %zu faults\n", t.inputs, t.refused,
              t.read, t.frames, t.faults);
  return t.faults == 0 ? 0 : 1;
}
