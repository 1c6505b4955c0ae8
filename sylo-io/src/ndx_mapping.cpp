/*
 * Turns Gromacs index text into beads, each a section name with its list of zero-based atom
 * indices. cg_read_ndx_mapping reads a whole file, checks that it is UTF-8 and passes the text to
 * cg_parse_ndx_mapping, which can also be called alone. Failures are NdxError values that may
 * carry an inner cause, so the file's name is added around the reason.
 */
#include "sylo/io/ndx_mapping.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "gro_text.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/file_read.hpp"

namespace sylo::io {

// The inner error moves into shared const storage, so copies of the outer error share one cause.
NdxError NdxError::with_cause(std::string message, NdxError inner) {
  return NdxError{std::move(message), std::make_shared<const NdxError>(std::move(inner))};
}

// Joins the messages from the outermost inward, as in "failed to read Gromacs NDX mapping 'a.ndx':
// out of memory". An error without a cause gives its message alone.
std::string NdxError::chain() const {
  std::string s = message;
  for (const NdxError* c = cause.get(); c; c = c->cause.get()) {
    s += ": ";
    s += c->message;
  }
  return s;
}

namespace {
std::unexpected<NdxError> fail(std::string msg) {
  return std::unexpected(NdxError{std::move(msg), nullptr});
}
}  // namespace

// bead_names and bead_atoms grow together, so index k means the same bead in both. The first bad
// line ends the parse, and no partial mapping is returned.
NdxResult<NdxBeadMapping> cg_parse_ndx_mapping(std::string_view text) {
  try {
    NdxBeadMapping map;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t lf = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      // A last line without a newline sets pos to the text's size, which ends the loop.
      pos = lf == std::string_view::npos ? text.size() : lf + 1;
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Comments are cut before the header test, so "[ A ] ; note" still ends in ']' and opens
      // section A.
      if (std::size_t semi = line.find(';'); semi != std::string_view::npos)
        line = line.substr(0, semi);
      line = core::unicode_trim(line);
      if (line.empty()) continue;

      // The size test keeps a lone "[" from counting as a header, where size - 2 would wrap.
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        std::string_view name = core::unicode_trim(line.substr(1, line.size() - 2));
        if (name.empty()) return fail(fmt::format("empty NDX section name at line {}", line_no));
        // A repeated name opens another bead; sections are not merged.
        map.bead_names.emplace_back(name);
        map.bead_atoms.emplace_back();
        continue;
      }
      if (map.bead_names.empty())
        return fail(
            fmt::format("NDX atom index line appears before first section at line {}", line_no));
      std::optional<NdxError> err;
      core::for_each_unicode_word(line, [&](std::string_view tok) {
        // The walk goes on after a failure, so later words are skipped to keep the first error.
        if (err) return;
        auto id = detail::parse_unsigned_text(tok);
        if (!id) {
          err = NdxError{
              fmt::format("invalid NDX atom id '{}' at line {}; expected integer", tok, line_no),
              nullptr};
        } else if (*id == 0) {
          err = NdxError{
              fmt::format("invalid NDX atom id 0 at line {}; Gromacs NDX ids are 1-based", line_no),
              nullptr};
        } else {
          // "1 5 5" is stored as 0, 4, 4: order and repeats are kept. The zero test above keeps
          // this from wrapping.
          map.bead_atoms.back().push_back(*id - 1);
        }
      });
      if (err) return std::unexpected(std::move(*err));
    }
    if (map.bead_names.empty()) return fail("Gromacs NDX mapping contains no bead sections");
    // Checked once all lines are read, so a malformed line anywhere is reported before an empty
    // section.
    for (std::size_t k = 0; k < map.bead_names.size(); ++k)
      if (map.bead_atoms[k].empty())
        return fail(
            fmt::format("Gromacs NDX mapping section '{}' contains no atoms", map.bead_names[k]));
    return map;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

NdxResult<std::string> err_read_ndx_mapping(NdxResult<std::string> read, std::string_view path) {
  if (read) return read;
  return std::unexpected(NdxError::with_cause(
      fmt::format("failed to read Gromacs NDX mapping '{}'", path), std::move(read.error())));
}

namespace {

[[nodiscard]] NdxResult<std::string> read_whole_file(const std::string& path) {
  if (auto ok = detail::check_path(path); !ok) return fail(ok.error().message());
  std::string text;
  try {
    auto read = sylo::core::read_regular_file(path);
    if (!read) return fail(read.error().reason());
    text = std::move(*read);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  // Tested before parsing, which trims and splits the text as Unicode.
  if (!core::utf8_valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// path opens the file, while shown appears only in the messages.
[[nodiscard]] NdxResult<NdxBeadMapping> read_mapping(const std::string& path,
                                                     std::string_view shown) {
  auto text = err_read_ndx_mapping(read_whole_file(path), shown);
  if (!text) return std::unexpected(std::move(text.error()));
  auto map = cg_parse_ndx_mapping(*text);
  if (!map)
    return std::unexpected(NdxError::with_cause(
        fmt::format("failed to parse Gromacs NDX mapping '{}'", shown), std::move(map.error())));
  return map;
}

}  // namespace

NdxResult<NdxBeadMapping> cg_read_ndx_mapping(std::string_view path) {
  return read_mapping(std::string(path), path);
}

NdxResult<NdxBeadMapping> cg_read_ndx_mapping(const std::filesystem::path& path) {
  return read_mapping(path.string(), path.string());
}

}  // namespace sylo::io
