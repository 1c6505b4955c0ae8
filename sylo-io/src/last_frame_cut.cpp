/*
 * Finds out whether a line of a text file was cut short, by holding the form of its numbers
 * against the lines before it, and reports or takes back the frame concerned. LineShapes learns
 * through add how each field is written, and judge then measures a line against that, so the
 * earlier lines must be added first. GroBoxLines brings box lines to one blank between fields
 * before they go to seen_, and adds a column test for when nothing was seen. The remaining
 * functions word the notices and errors and undo the last frame of a builder.
 */
#include "sylo/io/last_frame_cut.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sylo/core/read_notices.hpp"

namespace sylo::io {

// The frame number counts from 0, so it is also the number of whole frames before it: a cut frame
// 2 leaves 2 whole frames. Only the last frame told is remembered, which silences repeats for that
// frame.
void LastFrameCut::tell(std::string_view path, std::size_t frame, std::string_view why) const {
  if (told_ == frame) return;
  told_ = frame;
  core::read_notice(fmt::format("{}: frame {} is cut ({}): read as its {} whole {}, frame {} dropped",
                                path, frame, why, frame, frame == 1 ? "frame" : "frames", frame));
}

void LastFrameCut::found(std::optional<std::size_t> frame, std::string why) {
  found_ = frame;
  found_why_ = frame ? std::move(why) : std::string();
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Hands over non-empty words only, as views into the line, until the callback returns false.
template <class Each>
void each_field(std::string_view line, Each&& each) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t from = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > from && !each(line.substr(from, i - from))) return;
  }
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether a word begins as a number does (sign, digit or point).
bool number_like(std::string_view w) {
  std::size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
  // A lone sign counts too, since it may be all that is left of a number.
  return i == w.size() || digit(w[i]) || w[i] == '.';
}

}  // namespace

// The count of integer digits is not kept, so 9.50 and 10.50 have the same shape. "-1.25e+03"
// gives 2 decimals and 2 exponent digits.
std::optional<LineShapes::Shape> LineShapes::shape(std::string_view w) {
  std::size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  Shape out;
  std::size_t digits = 0;
  for (; i < w.size() && digit(w[i]); ++i) ++digits;
  if (i < w.size() && w[i] == '.') {
    // Sets "12." (0 decimals) apart from "12", which keeps the default.
    out.decimals = 0;
    for (++i; i < w.size() && digit(w[i]); ++i) ++out.decimals;
    digits += static_cast<std::size_t>(out.decimals);
  }
  if (digits == 0) return std::nullopt;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E' || w[i] == 'd' || w[i] == 'D')) {
    out.exponent = 0;
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    for (; i < w.size() && digit(w[i]); ++i) ++out.exponent;
    // An exponent without digits, as in "1.5e-", makes the word no number at all, which lets judge
    // see the cut.
    if (out.exponent == 0) return std::nullopt;
  }
  if (i != w.size()) return std::nullopt;
  return out;
}

void LineShapes::add(std::string_view line) {
  std::size_t k = 0;
  each_field(line, [&](std::string_view w) {
    const auto s = shape(w);
    const bool decimals = s && s->decimals > 0;
    if (k == fields_.size()) {
      fields_.push_back(Field{s.value_or(Shape{}), s.has_value(), true, decimals});
    } else {
      Field& f = fields_[k];
      // These flags only ever go from true to false: one line that differs settles the field for
      // good.
      f.number = f.number && s.has_value();
      f.agree = f.agree && s && *s == f.shape;
      f.decimals = f.decimals && decimals;
    }
    return ++k < limit_;
  });
  // A field some lines lack is written by those that hold it.
  fewest_ = std::min(fewest_, k);
  ++lines_;
}

LineShapes::Verdict LineShapes::judge(std::string_view line) const {
  std::size_t k = 0;
  bool whole = true, unsure = false;
  each_field(line, [&](std::string_view w) {
    const auto s = shape(w);
    if (k >= fields_.size() || lines_ == 0) {
      // With no earlier line to compare, a word fails only if it starts like a number and is not
      // one, such as "1.5e-".
      whole = s.has_value() || !number_like(w);
    } else if (const Field& f = fields_[k]; f.number) {
      // After lines with 3 decimals throughout, "4.5" is cut. Where the decimals varied, any
      // number passes here and leaves the verdict unsure. Fields that were not numbers in every
      // line are not tested.
      whole = s && (!f.agree || *s == f.shape);
      // Every line writes digits after the point: one ending in it is cut.
      if (whole && !f.agree && f.decimals && s->decimals == 0 && s->exponent < 0) whole = false;
      unsure = unsure || (whole && !f.agree);
    }
    return whole && ++k < limit_;
  });
  // Fewer fields than the shortest earlier line also means a cut.
  if (!whole || (lines_ != 0 && k < fewest_)) return Verdict::Cut;
  return unsure ? Verdict::Unsure : Verdict::Whole;
}

void io_tell_unsure_last_line(std::string_view path) {
  core::read_notice(fmt::format(
      "{}: its last line has no line feed and may be cut: the lines before it write their numbers "
      "with varying decimals, so a number cut short cannot be told from a shorter one; it is read "
      "whole",
      path));
}

namespace {

std::string_view right_trimmed(std::string_view t) {
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

// The box line's fields, each apart by a blank: its words, or, where large
// values leave no blank between them, its numbers of 5 decimals each (as
// GROMACS writes them, "%10.5f"). None where it holds neither 3 nor 9.
std::optional<std::vector<std::string_view>> gro_box_fields(std::string_view t) {
  std::vector<std::string_view> words;
  each_field(t, [&](std::string_view w) {
    words.push_back(w);
    return true;
  });
  if (words.size() == 3 || words.size() == 9) return words;
  // Fewer or more words may be numbers run together: "1234.567891234.567891234.56789" is one word
  // but splits into three fields.
  words.clear();
  for (std::size_t i = 0; i < t.size();) {
    while (i < t.size() && blank(t[i])) ++i;
    const std::size_t from = i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    const std::size_t int_from = i;
    while (i < t.size() && digit(t[i])) ++i;
    // The length test comes first, so that the point and its five digits can be read within the
    // text.
    if (i == int_from || i + 6 > t.size() || t[i] != '.') return std::nullopt;
    for (std::size_t k = i + 1; k < i + 6; ++k)
      if (!digit(t[k])) return std::nullopt;
    i += 6;
    words.push_back(t.substr(from, i - from));
  }
  if (words.size() == 3 || words.size() == 9) return words;
  return std::nullopt;
}

// Single blanks let each_field find the same fields again, even those that had run together.
std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

bool five_decimals(std::string_view w) {
  const auto shape = LineShapes::shape(w);
  return shape && shape->decimals == 5 && shape->exponent < 0;
}

}  // namespace

void GroBoxLines::add(std::string_view line) {
  if (auto fields = gro_box_fields(right_trimmed(line))) seen_.add(joined(*fields));
}

bool GroBoxLines::whole(std::string_view line) const {
  const std::string_view t = right_trimmed(line);
  const auto fields = gro_box_fields(t);
  if (!fields) return false;
  if (!seen_.empty()) return seen_.whole(joined(*fields));
  // A first field of 10 columns and 5 decimals (ending at column 10): a
  // file GROMACS wrote, each of whose fields is laid out so.
  const std::string_view first = fields->front();
  // The fields are views into t, so their pointers give the column.
  if (first.data() + first.size() == t.data() + 10 && five_decimals(first)) {
    // Three fields need 30 characters; a line cut to 26 fails.
    if (t.size() < 10 * fields->size()) return false;
    return std::ranges::all_of(*fields, five_decimals);
  }
  return seen_.whole(joined(*fields));
}

core::TrajError io_first_frame_cut(std::string_view why) {
  return core::TrajError::parse(
      fmt::format("{}: its first frame is cut, and it holds no whole frame", why));
}

void io_take_back_frame(core::FrameChunkBuilder& b) {
  if (b.n_frames == 0) return;
  // Lowered first, as the size tests below compare with the new count; an array that holds nothing
  // for the dropped frame stays as it is.
  --b.n_frames;
  if (b.include_box && b.boxes.size() > b.n_frames) b.boxes.pop_back();
  if (b.include_time && b.time_ps.size() > b.n_frames) {
    b.time_ps.pop_back();
    b.time_known.pop_back();
    // The dropped frame may have been the only one with a known time.
    b.time_seen = std::ranges::find(b.time_known, 1) != b.time_known.end();
  }
  if (b.steps.size() > b.n_frames) b.steps.resize(b.n_frames);
  if (!b.coords_adopted && b.coords.size() > b.n_frames * b.n_atoms)
    b.coords.resize(b.n_frames * b.n_atoms);
}

}  // namespace sylo::io
