#pragma once
// The reference section of the CG result document, taken from the outcome
// of a reference stage (precomputed targets or a mapped trajectory).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

struct CgReferenceOutcome {
  std::string source_kind;
  std::string mapped_by;
  std::optional<std::string> source_path;  // platform path bytes
  std::uint64_t frames_read = 0;
  std::uint64_t frames_written = 0;
  std::vector<std::pair<std::string, std::string>> artifacts;  // (path, kind)
  bool has_target_set = false;
  std::optional<std::string> mapped_trajectory;
  std::map<std::string, double> metrics;
};

// A `CgReferenceResult` record value; paths as text with invalid UTF-8
// replaced by U+FFFD, absent paths as null.
common::JsonValue cg_reference_result_from_outcome(const CgReferenceOutcome& outcome);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string cg_lossy_path_text(const std::string& bytes);

}  // namespace kelm::cg
