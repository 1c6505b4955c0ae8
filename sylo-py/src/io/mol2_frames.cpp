/*
 * Serves a mol2 file as a source of one frame held in memory. open_mol2_frames builds the source
 * and calls its open, which sets up the line reader and then hands over to open_file. take_in
 * parses the whole text once and keeps the positions and box, and load copies them out for a
 * request. Running out of memory on the way comes back as an error result, not as an exception.
 */
#include "io/mol2_frames.hpp"

#include <new>

#include "io/writers.hpp"
#include "kelm/structure/formats.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/indexed_source.hpp"

namespace sylo::py {

namespace {

namespace ks = kelm::structure;

class Mol2Frames final : public io::IndexedSource {
 public:
  explicit Mol2Frames(std::string path) : IndexedSource(std::move(path), "mol2", "mol2") {}

  core::TrajResult<void> open() {
    auto lines = io::TextLineReader::open(path_);
    if (!lines) return core::traj_fail(placed(std::move(lines.error()), {}));
    lines_ = std::move(*lines);
    return open_file();
  }

 private:
  core::TrajResult<void> take_in() override {
    const auto fail = [&](core::TrajError e) { return core::traj_fail(placed(std::move(e), {})); };
    // A file that can seek is read from its start again, so a repeated call takes in the whole
    // text; other input is read on from where it stands.
    if (lines_.seekable())
      if (auto ok = lines_.rewind(); !ok) return fail(std::move(ok.error()));
    std::string text;
    for (;;) {
      auto line = lines_.next_raw_line();
      if (!line) return fail(std::move(line.error()));
      // The outer result holds an error, the inner optional is empty at the end of the input.
      if (!*line) break;
      text += **line;
      text += '\n';
    }
    auto parsed = ks::structure_parse_mol2(text);
    if (!parsed) return fail(structure_error_to_core(parsed.error()));
    // Replaced only after the parse has succeeded, so a failed call leaves the earlier frame as it
    // was.
    frame_ = {};
    frame_.xyz.reserve(parsed->atoms.size());
    for (const auto& a : parsed->atoms) frame_.xyz.push_back({a.coords[0], a.coords[1], a.coords[2]});
    if (const auto& m = parsed->box_matrix) {
      // The comparison with zero is exact: a single off-diagonal value of 0.001 already makes the
      // box triclinic, with all nine values kept.
      const bool diagonal = (*m)[0][1] == 0.0f && (*m)[0][2] == 0.0f && (*m)[1][0] == 0.0f &&
                            (*m)[1][2] == 0.0f && (*m)[2][0] == 0.0f && (*m)[2][1] == 0.0f;
      frame_.box = diagonal ? core::FrameBox::orthorhombic((*m)[0][0], (*m)[1][1], (*m)[2][2])
                            : core::FrameBox::triclinic({(*m)[0][0], (*m)[0][1], (*m)[0][2],
                                                         (*m)[1][0], (*m)[1][1], (*m)[1][2],
                                                         (*m)[2][0], (*m)[2][1], (*m)[2][2]});
    }
    n_atoms_ = frame_.xyz.size();
    n_frames_ = 1;
    return {};
  }
  std::optional<io::FileIdentity> identity_now() const override {
    return io::io_file_identity(lines_.fd());
  }
  // The index is not looked at, as n_frames_ is 1. The time is cleared so that a value left in out
  // does not pass for this frame's.
  core::TrajResult<void> load(std::size_t, io::IndexedFrame& out, Wants) override {
    out.xyz = frame_.xyz;
    out.box = frame_.box;
    out.time.reset();
    return {};
  }
  bool watched() const override { return lines_.seekable(); }

  io::TextLineReader lines_;
  io::IndexedFrame frame_;
};

}  // namespace

core::TrajResult<std::unique_ptr<core::FrameSource>> open_mol2_frames(const std::string& path) {
  try {
    auto r = std::make_unique<Mol2Frames>(path);
    if (auto ok = r->open(); !ok) return core::traj_fail(std::move(ok.error()));
    return std::unique_ptr<core::FrameSource>(std::move(r));
  } catch (const std::bad_alloc&) {
    return core::traj_fail(core::TrajError::io("out of memory"));
  }
}

}  // namespace sylo::py
