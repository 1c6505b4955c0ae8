// Reading speed of our DCD and H5MD readers: every frame's coordinates, best
// of a few passes. Prints one line that bench/bench_dcd_h5md.py parses.
//   build/bench/dcd_h5md_read <file.dcd|file.h5md> [repeats] [chunk] [--flat]
// --flat (DCD only) copies frames straight into one caller array instead of
// filling frame chunks.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sylo/io/dcd.hpp"
#include "sylo/io/h5md.hpp"

using namespace sylo;

namespace {

// Only a path ending in exactly ".dcd" (case matters) goes to the DCD reader; every other path is
// tried as H5MD. A failed open prints its error here and gives null, so the caller only tests the
// pointer.
std::unique_ptr<core::FrameSource> open(const std::string& path) {
    if (path.ends_with(".dcd")) {
        auto r = io::io_dcd_open(path);
        if (!r) std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return r ? std::move(*r) : nullptr;
    }
    auto r = io::io_h5md_open(path);
    if (!r) std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return r ? std::move(*r) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s file [repeats] [chunk] [--flat]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t chunk = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
    const bool flat = argc > 4 && std::strcmp(argv[4], "--flat") == 0;
    double best = 1e300, checksum = 0.0;
    std::size_t frames = 0;
    std::vector<float> out;
    for (int rep = 0; rep < repeats; ++rep) {
        // The clock starts before the open, so each pass also pays for opening the file and
        // setting up its buffer.
        auto t0 = std::chrono::steady_clock::now();
        auto src = open(path);
        if (!src) return 1;
        // Reset for each pass: the rate divides one pass's frames by one pass's time.
        frames = 0;
        double sum = 0.0;
        if (flat) {
            // The direct copy takes the concrete DCD reader, so with --flat an H5MD source fails
            // this cast and ends the run with status 2.
            auto* dcd = dynamic_cast<io::DcdReader*>(src.get());
            if (!dcd) return 2;
            // Three floats per atom and frame: 100 atoms in chunks of 64 need 19200. The vector
            // outlives the pass, so only the first one allocates and fills it.
            out.resize(3 * src->n_atoms() * chunk);
            for (;;) {
                auto n = io::io_dcd_read_into_buffer(*dcd, chunk, out);
                if (!n) return std::fprintf(stderr, "%s\n", n.error().to_string().c_str()), 1;
                if (*n == 0) break;
                // Frame f starts at f * 3 * atoms, so with 100 atoms frame 2 starts at float 600.
                // One value per frame goes into the checksum.
                for (std::size_t f = 0; f < *n; ++f) sum += out[f * 3 * src->n_atoms()];
                frames += *n;
            }
        } else {
            auto b = core::FrameChunkBuilder::with_capacity(src->n_atoms(), chunk);
            for (;;) {
                auto n = src->read_chunk(chunk, b);
                if (!n) return std::fprintf(stderr, "%s\n", n.error().to_string().c_str()), 1;
                if (*n == 0) break;
                auto c = b.finish();
                if (!c) return 1;
                for (std::size_t f = 0; f < c->n_frames; ++f) sum += c->coords[f * c->n_atoms].x;
                frames += c->n_frames;
                // The chunk is moved from here, so its coordinates and frame count must be used
                // before this line.
                b.recycle(std::move(*c));
            }
        }
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (dt < best) best = dt;
        checksum = sum;
    }
    std::printf("frames %zu seconds %.6f fps %.1f checksum %.6f\n", frames, best, double(frames) / best, checksum);
    return 0;
}
