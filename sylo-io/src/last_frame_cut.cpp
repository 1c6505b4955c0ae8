#include "sylo/io/last_frame_cut.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sylo/core/read_notices.hpp"

namespace sylo::io {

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

// How a number is written: digits after its point (-1 without one), and
// in its exponent (-1 without one). A word that is no number has no shape.
struct Written {
  int decimals = -1, exponent = -1;
  bool operator==(const Written&) const = default;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<Written> written(std::string_view w) {
  std::size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  if (i == w.size() || !(digit(w[i]) || w[i] == '.')) return std::nullopt;
  Written out;
  while (i < w.size() && digit(w[i])) ++i;
  if (i < w.size() && w[i] == '.') {
    out.decimals = 0;
    for (++i; i < w.size() && digit(w[i]); ++i) ++out.decimals;
  }
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E' || w[i] == 'd' || w[i] == 'D')) {
    out.exponent = 0;
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    for (; i < w.size() && digit(w[i]); ++i) ++out.exponent;
  }
  return out;
}

}  // namespace

bool io_numbers_written_alike(std::string_view a, std::string_view b) {
  return written(a) == written(b);
}

bool io_fields_written_as(std::string_view line, std::string_view like, std::size_t fields) {
  std::vector<std::string_view> want;
  each_field(like, [&](std::string_view w) {
    want.push_back(w);
    return want.size() < fields;
  });
  std::size_t k = 0;
  bool same = true;
  each_field(line, [&](std::string_view w) {
    if (k >= want.size()) {
      same = fields != std::string_view::npos;  // more fields than `like`
      return false;
    }
    same = written(w) == written(want[k++]);
    return same;
  });
  return same && k == want.size() && (fields == std::string_view::npos || k == fields);
}

core::TrajError io_first_frame_cut(std::string_view why) {
  return core::TrajError::parse(
      fmt::format("{}: its first frame is cut, and it holds no whole frame", why));
}

void io_take_back_frame(core::FrameChunkBuilder& b) {
  if (b.n_frames == 0) return;
  --b.n_frames;
  if (b.include_box && b.boxes.size() > b.n_frames) b.boxes.pop_back();
  if (b.include_time && b.time_ps.size() > b.n_frames) {
    b.time_ps.pop_back();
    b.time_known.pop_back();
    b.time_seen = std::ranges::find(b.time_known, 1) != b.time_known.end();
  }
  if (b.steps.size() > b.n_frames) b.steps.resize(b.n_frames);
  if (!b.coords_adopted && b.coords.size() > b.n_frames * b.n_atoms)
    b.coords.resize(b.n_frames * b.n_atoms);
}

}  // namespace sylo::io
