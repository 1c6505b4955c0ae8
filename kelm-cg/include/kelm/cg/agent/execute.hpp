#pragma once
// The run of one accepted agent request: source, SMILES or reference-only
// NDX road; mapping, mapping documents, reference, fitting, output files
// and the CgResult record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/cg/agent/outputs.hpp"
#include "kelm/cg/agent/reference.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/cg/source/map_source.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// Stages of neighbouring subsystems the run calls through.
struct CgAgentServices {
  CgOutputServices outputs;
  // The fitting stage on the request's optimization block; returns the
  // ParameterTuningResult record value. `metrics` is none without a reference.
  std::function<std::expected<common::JsonValue, std::string>(
      const common::JsonValue& request, const BondedReferenceStats& stats,
      const ReferenceTargetSet* targets, std::optional<std::uint64_t> frames,
      const std::optional<std::map<std::string, double>>& metrics, const std::string& out_dir,
      CgArtifacts& artifacts)>
      run_fitting;
  // Options of the external reference trajectory (`trajectory_source`, may be null).
  std::function<MappedTrajectorySettings(const common::JsonValue& request,
                                         const common::JsonValue* trajectory_source)>
      resolve_sasa_config;
  // Options of a source hand-off's trajectory.
  std::function<MappedTrajectorySettings(const common::JsonValue& source,
                                         const SourceHandoff& handoff)>
      source_trajectory_settings;
  CgXtbRunner run_xtb;        // empty: run_xtb_reference
  CgTemplateReplayFn replay;  // the template mapping's replay
};

// The stages as this build provides them; `interpreter` starts managed
// runners that name no Python of their own.
CgAgentServices cg_agent_default_services(const std::string& interpreter = "python3");

// The Python call's body: read, gate, run; (exit code, document).
std::pair<int, common::JsonValue> cg_agent_run_request(std::string_view text, bool stream_ndjson,
                                                       const std::string& interpreter = "python3");

// The CgResult record value, or the first failing step's message.
std::expected<common::JsonValue, std::string> cg_agent_execute(
    const common::JsonValue& request, std::chrono::steady_clock::time_point start,
    const CgAgentServices& services);

}  // namespace kelm::cg
