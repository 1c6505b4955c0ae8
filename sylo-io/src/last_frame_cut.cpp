#include "sylo/io/last_frame_cut.hpp"

#include <algorithm>
#include <utility>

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
