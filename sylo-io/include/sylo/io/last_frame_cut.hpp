#pragma once
// A trajectory that ends inside its last frame, as a writer stopped
// mid-frame (a running mdrun, sander or LAMMPS) or a copy cut short leaves
// it: that frame is no frame, the whole frames before it are the
// trajectory, and the reader tells so once (a read notice naming the file
// and the frame) at the first call that reaches the cut: a read, a skip or
// a count. Where the file ends inside a frame is each format's to find; the
// rest is this one rule for every reader. A frame damaged before the last
// is no cut: it stays an error naming it. A reader keeps its LastFrameCut
// for its life, across rewinds, so that one object tells of a cut frame
// once; a file that grew past the cut reads that frame as any other.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sylo/core/frame.hpp"

namespace sylo::io {

class LastFrameCut {
 public:
  // The file at `path` ends inside frame `frame`, as `why` says ("the file
  // ends in its ..."): told, unless this frame was told of already. Const,
  // so that a count a reader found when it opened tells from a call that
  // only asks for it.
  void tell(std::string_view path, std::size_t frame, std::string_view why) const;

  // A cut a reader found before any call reached it (a file scanned or
  // sized when it opened), kept to be told by tell_found(); none clears it.
  void found(std::optional<std::size_t> frame, std::string why = {});
  std::optional<std::size_t> found_frame() const noexcept { return found_; }
  // Tells the cut found, if any.
  void tell_found(std::string_view path) const {
    if (found_) tell(path, *found_, found_why_);
  }

 private:
  mutable std::optional<std::size_t> told_;
  std::optional<std::size_t> found_;
  std::string found_why_;
};

// Whether `bytes` bytes from byte `begin` run past a file of `size` bytes.
constexpr bool io_runs_past_end(std::uint64_t begin, std::uint64_t bytes,
                                std::uint64_t size) noexcept {
  return begin > size || bytes > size - begin;
}

// Whether a last line the file ends without its line feed is whole: its
// fields (words) written as those of `like`, a whole line of the same kind,
// are: as many fields (at least `fields`, of which only the first `fields`
// are compared, where given), each number with as many digits after its
// point and in its exponent as the same field of `like`. A writer stopped
// inside the line leaves fewer fields or a shorter number, which would read
// as another value.
bool io_fields_written_as(std::string_view line, std::string_view like,
                          std::size_t fields = std::string_view::npos);
// Whether two numbers are written alike, as io_fields_written_as compares them.
bool io_numbers_written_alike(std::string_view a, std::string_view b);

// The refusal of a file that ends inside its first frame, as `why` says
// ("the file ends in its ..."): it holds no whole frame.
core::TrajError io_first_frame_cut(std::string_view why);

// Takes back the frame begun last in the builder, before its extras are
// set: a frame found cut once a reader had begun it.
void io_take_back_frame(core::FrameChunkBuilder& builder);

}  // namespace sylo::io
