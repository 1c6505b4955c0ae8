/*
 * Builds the error texts that trajectory readers and writers hand out. Functions that word a
 * particular refusal and know its path pass it to at_file, which puts the format, path and frame
 * in front of it. Because at_file recognizes its own prefix, an error may pass through several
 * layers that each try to place it.
 */
#include "file_context.hpp"

#include <system_error>

#include <fmt/format.h>

#include "sylo/core/utf8.hpp"

namespace sylo::io::detail {

core::TrajError at_file(core::TrajError e, std::string_view format, std::string_view path,
                        std::optional<std::size_t> frame, bool earlier_frames_readable) {
  // A path that is not text cannot be shown; its own error says so.
  if (!core::utf8_valid(path) || path.find('\0') != std::string_view::npos) return e;
  const std::string word = fmt::format("{} error: ", format);
  std::string_view detail = e.message();
  const std::string placed = word + std::string(path) + ": ";
  // An error placed deeper down keeps the frame named there; a second pass adds neither a prefix
  // nor another hint.
  if (detail.starts_with(placed)) return e;
  if (detail.starts_with(word)) detail.remove_prefix(word.size());
  std::string text = placed;
  if (frame) text += fmt::format("frame {}: ", *frame);
  text += detail;
  // A file cut or damaged inside frame k still holds k whole frames.
  if (frame && *frame > 0 && earlier_frames_readable) {
    // With frame 3 the text names frames 0 to 2 and offers range(3), since a frame's number equals
    // the count of frames before it. Frame 1 leaves a single one and needs the singular.
    const bool one = *frame == 1;
    const std::string whole =
        one ? std::string("frame 0 before it is whole")
            : fmt::format("frames 0 to {} before it are whole", *frame - 1);
    const char* it = one ? "it" : "them";
    text += fmt::format("; {}: read {} with read_frames(range({})) or stream {} with "
                        "read_chunk(max_frames=1)",
                        whole, it, *frame, it);
  }
  return core::TrajError(e.kind(), std::move(text));
}

std::optional<core::TrajError> atom_count_refusal(std::string_view what, std::uint64_t n,
                                                  std::uint64_t limit, std::string_view why) {
  // A count equal to the limit passes.
  if (n <= limit) return std::nullopt;
  return core::TrajError::invalid(
      fmt::format("{} {} exceeds the limit of {} atoms{}", what, n, limit, why));
}

core::TrajError open_refusal(core::TrajError::Kind kind, std::string_view format,
                             const core::FileReadError& e, std::string system_text) {
  // A System failure with an open message of its own shows the reason in parentheses behind that
  // message; otherwise the reason stands alone.
  const bool system = e.kind == core::FileReadError::Kind::System;
  std::string text = e.reason();
  if (system && !system_text.empty()) text = std::move(system_text) + " (" + text + ")";
  return at_file(core::TrajError(kind, std::move(text)), format, e.path);
}

core::TrajError atom_count_changed(std::string_view label, std::string_view format,
                                   std::string_view path, std::size_t now, std::size_t expected,
                                   bool on_rewind) {
  const std::string text =
      on_rewind ? fmt::format("{} trajectory atom count changed on rewind: {} atoms, expected {}",
                              label, now, expected)
                : fmt::format("{} trajectory changed since it was opened: {} atoms, expected {}",
                              label, now, expected);
  return at_file(core::TrajError::mismatch(text), format, path);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace sylo::io::detail
