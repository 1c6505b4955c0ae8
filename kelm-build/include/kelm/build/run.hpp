#pragma once
// The build run behind `build_agent_run`: a request's text to its files and
// result envelope, with NDJSON progress events on standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::build {

// Exit code (0 ok, 2 rejected, 3 salvaged, 4 failed) and the envelope value.
std::pair<int, kelm::common::JsonValue> build_run_agent_request(std::string_view json,
                                                                bool stream_ndjson);

// An artifact path as the build manifest records it: relative to the
// manifest's own folder when it was given relative (readers resolve it
// against that folder), absolute paths unchanged.
std::string build_manifest_relative_path(const std::string& path, const std::string& manifest);

// "<dir>/<stem>.ensemble.json" beside the coordinates path.
std::string build_ensemble_manifest_default_path(const std::string& coordinates);

// Acceptance and MD hand-off level of a finished run.
struct HandoffClassification {
  std::string acceptance_state;
  std::string handoff_level;
  std::vector<std::string> limitations;
};
struct HandoffInputs {
  std::string_view
      topology_kind;  // "none", "residue_filtered_with_bonds", "forcefield_ref", "synthetic_uff_like"
  bool forcefield_ref_output = false;
  bool charges_available = false;
  bool salvaged = false;
  std::string_view training_quality;
  std::string_view conformation_mode{};
  std::string_view target_mode{};
  bool qc_has_severe_bonds = false;
  std::uint64_t qc_severe_clashes = 0;
  std::optional<float> qc_min_nonbonded_distance{};
};
HandoffClassification build_handoff_classification(const HandoffInputs& in);

}  // namespace kelm::build
