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
#include <vector>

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

// How whole lines of one kind (a frame's atom lines, a file's box lines)
// write their fields: the evidence a last line the file ends without its
// line feed is held to. A writer stopped inside that line leaves fewer
// fields, or a number cut short, which would read as another value.
class LineShapes {
 public:
  // Only the first `fields` fields count (a Tinker line's bond partners,
  // as many as the atom has, do not).
  explicit LineShapes(std::size_t fields = std::string_view::npos) : limit_(fields) {}

  // A whole line (one that ended in its line feed).
  void add(std::string_view line);
  bool empty() const noexcept { return lines_ == 0; }

  // Whether `line` is whole: it holds every field the lines added hold (as
  // many as the fewest of them), each a complete number (one that parses
  // to its end) where theirs are numbers, and where all of them write a
  // field with one number of decimals and exponent digits (a fixed-width
  // writer), with those. Where they vary any complete number is whole: a
  // cut of such a number is not told from a shorter one. With no lines
  // added, every field that begins as a number must be a complete one.
  bool whole(std::string_view line) const { return judge(line) != Verdict::Cut; }

  // The same, told three ways: whole where the lines fix each field's
  // shape; cut; unsure where it is whole only because a field's decimals
  // vary down the lines (a number cut short is not told from a shorter
  // one). A number ending in its point where the field's every line holds
  // digits after it is cut.
  enum class Verdict : std::uint8_t { Whole, Cut, Unsure };
  Verdict judge(std::string_view line) const;

  // How a number is written: digits after its point (-1 without one) and
  // in its exponent (-1 without one); none where the word is no complete
  // number.
  struct Shape {
    int decimals = -1, exponent = -1;
    bool operator==(const Shape&) const = default;
  };
  static std::optional<Shape> shape(std::string_view word);

 private:
  struct Field {
    Shape shape;
    bool number = true;  // a complete number in every line holding it
    bool agree = true;   // written with one shape in every line
    bool decimals = true;  // digits after a point in every line
  };
  std::size_t limit_;
  std::size_t lines_ = 0;
  std::size_t fewest_ = std::string_view::npos;
  std::vector<Field> fields_;
};

// The box lines of a GRO file read so far: what a last box line the file
// ends without its line feed is held to. It is whole where it holds 3 or 9
// numbers, as many as those lines hold and, field by field, with their
// decimals where they agree. With no box line before it, one whose first
// field is laid out as GROMACS writes it (10 columns, 5 decimals) must have
// every field so; any other 3 or 9 complete numbers are whole.
class GroBoxLines {
 public:
  void add(std::string_view line);  // a whole box line
  bool whole(std::string_view line) const;

 private:
  LineShapes seen_;
};

// The notice of a file whose last line, without its line feed, the lines
// before it cannot tell whole or cut (LineShapes::Verdict::Unsure).
void io_tell_unsure_last_line(std::string_view path);

// The refusal of a file that ends inside its first frame, as `why` says
// ("the file ends in its ..."): it holds no whole frame.
core::TrajError io_first_frame_cut(std::string_view why);

// Takes back the frame begun last in the builder, before its extras are
// set: a frame found cut once a reader had begun it.
void io_take_back_frame(core::FrameChunkBuilder& builder);

}  // namespace sylo::io
