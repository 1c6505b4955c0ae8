#pragma once
// Paths a program is about to create a file at: what makes one unusable,
// told before anything is written, and the hidden temporary name a file is
// written through beside its final place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sylo::core {

// Bytes one path component may have (NAME_MAX), and a whole path (PATH_MAX
// less its terminating NUL).
inline constexpr std::size_t kFileNameMax = 255;
inline constexpr std::size_t kPathMax = 4095;

// Why `path` cannot name a file to create, as a text that begins with
// `field`: a NUL byte, no file name (empty, ending in "/", "." or ".."), a
// whole over 4,095 bytes or a component over 255; nothing when it can.
std::optional<std::string> output_file_path_problem(std::string_view field, std::string_view path);

// Why `path` cannot name a folder to create or write in, as a text that
// begins with `field`: a NUL byte, a whole over 4,095 bytes or a component
// over 255; nothing when it can (an empty path is the caller's to judge).
std::optional<std::string> output_dir_path_problem(std::string_view field, std::string_view path);

// "." + name + suffix, the name of a temporary file beside `name`; the head
// of `name` is kept (never splitting a character) so that the whole stays
// within 255 bytes, so a file whose own name has 255 bytes can be written.
std::string temp_name_beside(std::string_view name, std::string_view suffix);

}  // namespace sylo::core
