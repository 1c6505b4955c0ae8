// Wiring of the agent run to the stages of the neighbouring subsystems.
#include <variant>

#include "../source/request_fields.hpp"
#include "kelm/cg/agent/execute.hpp"
#include "kelm/cg/contract/agent.hpp"
#include "kelm/cg/mapped/ndx_reference.hpp"
#include "kelm/cg/source/provenance.hpp"
#include "kelm/cg/source/template_replay.hpp"

namespace kelm::cg {

namespace {

using common::JsonValue;

MappedTrajectorySettings external_settings(const JsonValue& request, const JsonValue* trajectory_source) {
    if (trajectory_source) return cg_trajectory_settings_from_request(*trajectory_source);
    MappedTrajectorySettings s;
    if (const std::string* top = detail::opt_string(&request, "topology")) s.topology = *top;
    return s;
}

MappedTrajectorySettings source_settings(const JsonValue& source, const SourceHandoff& handoff) {
    MappedTrajectorySettings s;
    if (handoff.trajectory) s.path = *handoff.trajectory;
    s.topology = handoff.topology ? *handoff.topology : handoff.coordinates;
    s.topology_format = handoff.topology_format;
    const std::string* sel = detail::opt_string(&source, "target_selection");
    if (sel && *sel != "polymer") s.target_selection = *sel;
    return s;
}

}  // namespace

CgAgentServices cg_agent_default_services() {
    CgAgentServices s;
    s.resolve_sasa_config = external_settings;
    s.source_trajectory_settings = source_settings;
    s.replay = [](const JsonValue& request, const SourceHandoff& handoff) {
        return cg_replay_mapping_template(
            request, handoff,
            [](const JsonValue& req, const SourceHandoff& h, const std::vector<SourceResidue>& residues,
               const std::vector<structure::StructureAtom>& atoms, const std::vector<JsonValue>& residue_map,
               const std::map<std::uint64_t, std::uint64_t>& atom_to_bead, std::string_view mode) {
                return cg_source_provenance(req, h, residues, atoms, common::JsonArray(residue_map), atom_to_bead,
                                            mode);
            });
    };
    return s;
}

std::pair<int, JsonValue> cg_agent_run_request(std::string_view text, bool stream_ndjson) {
    const CgAgentServices services = cg_agent_default_services();
    return cg_agent_run_document(
        text, stream_ndjson,
        [](JsonValue request) -> std::expected<JsonValue, std::string> { return request; },
        [&services](const JsonValue& request, CgRunClock::time_point start) {
            return cg_agent_execute(request, start, services);
        });
}

}  // namespace kelm::cg
