#pragma once
// Errors of the trajectory readers and writers name the file and, once
// frames are being read, the frame: "<format> error: <path>: frame N: <text>"
// behind the error kind's own prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sylo/core/error.hpp"
#include "sylo/core/file_read.hpp"

namespace sylo::io::detail {

// The error with "<format> error: <path>: " (and "frame N: ") before its
// detail; the kind is kept. A detail already beginning with "<format> error: "
// keeps that word once; an error already placed at this path, or a path that
// is not UTF-8 text without NUL, leaves the error as it is. Past frame 0 the
// text ends by saying how to read the whole frames before it, unless the
// reader cannot give them (a file parsed whole when it opens).
core::TrajError at_file(core::TrajError e, std::string_view format, std::string_view path,
                        std::optional<std::size_t> frame = std::nullopt,
                        bool earlier_frames_readable = true);

// The result, its error placed at the file as at_file does. The arguments
// are taken in no set order: a frame counter the call itself moves is read
// after the call, not beside it.
template <class T>
core::TrajResult<T> placed(core::TrajResult<T>&& r, std::string_view format, std::string_view path,
                           std::optional<std::size_t> frame = std::nullopt) {
  if (!r) return core::traj_fail(at_file(std::move(r.error()), format, path, frame));
  return std::move(r);
}

// A refusal of the shared open check (special file, FIFO without peer) as
// an error of `kind` placed at the file; an ordinary system failure gives
// `system_text` (the format's own open message) with the system's reason in
// parentheses, or the reason alone when system_text is empty.
core::TrajError open_refusal(core::TrajError::Kind kind, std::string_view format,
                             const core::FileReadError& e, std::string system_text);

// Most atoms a trajectory writer takes: XTC, TRR and DCD store the count as
// a 32-bit signed integer, and the other formats keep the same ceiling.
inline constexpr std::uint64_t kWriterAtomLimit = 2147483647;

// Invalid "<what> <n> exceeds the limit of <limit> atoms<why>" when `n` is
// above `limit`: checked before a writer creates its file.
std::optional<core::TrajError> atom_count_refusal(std::string_view what, std::uint64_t n,
                                                  std::uint64_t limit = kWriterAtomLimit,
                                                  std::string_view why = "");

// A Mismatch placed at the file: it changed since the reader opened it and
// its frames now hold another atom count (found on a rewind, or by a call
// that read on).
core::TrajError atom_count_changed(std::string_view label, std::string_view format,
                                   std::string_view path, std::size_t now, std::size_t expected,
                                   bool on_rewind);

// The length of a text line without its trailing blanks (space, tab, CR).
inline std::size_t right_trimmed_size(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line.size();
}

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace sylo::io::detail
