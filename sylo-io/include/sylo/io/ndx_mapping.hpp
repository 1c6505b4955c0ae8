#pragma once
// GROMACS index (NDX) files read as coarse-grained bead mappings: every
// section is one bead, its 1-based atom numbers the atoms it maps.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sylo::io {

// A message that may carry the error that caused it.
struct NdxError {
  std::string message;
  std::shared_ptr<const NdxError> cause;

  static NdxError with_cause(std::string message, NdxError inner);
  // The message followed by each cause, joined by ": ".
  std::string chain() const;
};

template <typename T>
using NdxResult = std::expected<T, NdxError>;

struct NdxBeadMapping {
  std::vector<std::string> bead_names;               // one per section, in file order
  std::vector<std::vector<std::size_t>> bead_atoms;  // 0-based, in file order
};

[[nodiscard]] NdxResult<NdxBeadMapping> cg_parse_ndx_mapping(std::string_view text);
// Reads the whole file as UTF-8; failures are wrapped with the path.
[[nodiscard]] NdxResult<NdxBeadMapping> cg_read_ndx_mapping(std::string_view path);
NdxResult<NdxBeadMapping> cg_read_ndx_mapping(const std::filesystem::path& path);

// The text of a read, or "failed to read Gromacs NDX mapping '{path}'"
// caused by the read's error.
[[nodiscard]] NdxResult<std::string> err_read_ndx_mapping(NdxResult<std::string> read,
                                                          std::string_view path);

}  // namespace sylo::io
