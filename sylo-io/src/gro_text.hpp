#pragma once
// Internal helpers of the text trajectory formats.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sylo/core/error.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"
#include "file_context.hpp"
#include "sylo/io/file_identity.hpp"
#include "sylo/io/gro_traj.hpp"

namespace sylo::io::detail {

// A path with an interior NUL would silently name another file.
core::TrajResult<void> check_path(const std::string& path);
// A refusal of the shared open check as an Io error (the system's text, or
// the reason a file that exists was refused).
core::TrajError stream_refusal(const core::FileReadError& e);

// Digits with one optional leading '+', within the range of a size.
std::optional<std::size_t> parse_unsigned_text(std::string_view s);
// An MD step: digits with one optional leading sign, within 64 bits.
std::optional<std::int64_t> parse_step_text(std::string_view s);

// A 32-bit float from decimal text (the syntax of core::parse_f32_text),
// with a fast path for plain fixed-point fields.
std::optional<float> parse_f32(std::string_view t);

// The check of a text reader's file before a call (FrameStarts::revalidate):
// on growth the end of the file met before is looked for again; a changed
// file is read again by first() and pass(target). A FIFO is not checked.
template <class First, class Pass>
core::TrajResult<void> revalidate_text(TextLineReader& lines, FrameStarts& starts,
                                       std::size_t target, First&& first, Pass&& pass,
                                       std::string_view format, const std::string& path) {
  if (!lines.seekable()) return {};
  return placed(starts.revalidate(
                    io_file_identity(lines.fd()), lines.positional(), target,
                    [&] { return lines.seek(lines.mark()); }, first, pass),
                format, path);
}

}  // namespace sylo::io::detail
