#include "kelm/cg/contract/build_documents.hpp"

#include "kelm/cg/contract/build.hpp"
#include "kelm/cg/contract/build_records.hpp"
#include "kelm/cg/contract/schema.hpp"
#include "kelm/common/json_schema.hpp"
#include "tables.hpp"

namespace kelm::cg {

using namespace tables;
using common::JsonKind;
using common::JsonSchemaGenerator;

namespace {

// A result member that may be absent: always written (null when absent),
// never required, no schema default.
constexpr JsonFieldSpec opt_null(std::string_view key, const JsonType& t) {
    return {key, &t, JsonPresence::Optional, nullptr, true, false, false, true};
}

constexpr JsonType kU128{JsonKind::U128};
constexpr JsonType kF32x6 = common::json_fixed_type(kJsonF32, 6);
constexpr JsonType kF32x3x3 = common::json_fixed_type(kF32x3, 3);
constexpr JsonType kCountMap = common::json_map_type(kJsonUsize);

constexpr JsonType ref(const JsonRecordSpec& r) { return common::json_record_type(r); }

// BuildResult and the records it holds directly --------------------------------

constexpr JsonFieldSpec kBoxFields[] = {
    req("box_type", kJsonString),        req("pbc", kJsonString),
    req("box_size_angstrom", kF32x3),    req("unit_cell_angstrom", kF32x6),
    req("box_vectors_angstrom", kF32x3x3),
};

constexpr JsonFieldSpec kSummaryFields[] = {
    req("membrane_count", kJsonUsize), req("leaflet_count", kJsonUsize), req("lipid_counts", kCountMap),
    req("inserted_counts", kCountMap), req("bead_count", kJsonUsize),    req("solvent_counts", kCountMap),
    req("protein_count", kJsonUsize),  req("solute_count", kJsonUsize),
};

constexpr JsonType kOutputPolicyT = ref(kBuildOutputPolicySpec);
constexpr JsonFieldSpec kArtifactFields[] = {
    opt_null("coordinates", kJsonString), opt_null("gro", kJsonString),      opt_null("pdb", kJsonString),
    opt_null("cif", kJsonString),         opt_null("topology", kJsonString), opt_null("log", kJsonString),
    opt_null("snapshot", kJsonString),    req("manifest", kJsonString),      req("output_policy", kOutputPolicyT),
};

constexpr JsonFieldSpec kIssueFields[] = {req("code", kJsonString), req("path", kJsonString),
                                          req("message", kJsonString), req("severity", kJsonString)};

// The result --------------------------------------------------------------------

constexpr JsonType kBoxT = ref(kBuildBoxSummarySpec);
constexpr JsonType kSummaryT = ref(kBuildSummarySpec);
constexpr JsonType kChargeT = ref(kChargeBuildSummarySpec);
constexpr JsonType kPlacementT = ref(kPlacementBuildSummarySpec);
constexpr JsonType kArtifactsT = ref(kBuildArtifactsSpec);
constexpr JsonType kIssueItem = ref(kBuildIssueSpec);
constexpr JsonType kIssueList = common::json_list_type(kIssueItem);
constexpr JsonFieldSpec kResultFields[] = {
    req("schema_version", kJsonString), req("status", kJsonString),    opt_null("run_id", kJsonString),
    req("mode", kJsonString),           req("box_meta", kBoxT),        req("summary", kSummaryT),
    req("charge", kChargeT),            req("placement", kPlacementT), req("artifacts", kArtifactsT),
    req("warnings", kIssueList),        req("elapsed_ms", kU128),
};

// Events: `event` first, then the variant's members.
constexpr JsonFieldSpec kStartedFields[] = {req("event", kJsonString), req("schema_version", kJsonString),
                                            opt_null("run_id", kJsonString)};
constexpr JsonFieldSpec kChargeResolvedFields[] = {req("event", kJsonString), req("schema_version", kJsonString),
                                                   opt_null("net_charge_e", kJsonF32)};
constexpr JsonFieldSpec kCompleteFields[] = {req("event", kJsonString), req("schema_version", kJsonString),
                                             req("status", kJsonString)};

constexpr auto kOpen = JsonKeyPolicy::Ignore;

}  // namespace

const JsonRecordSpec kBuildBoxSummarySpec{"BuildBoxSummary", kBoxFields, kOpen};
const JsonRecordSpec kBuildSummarySpec{"BuildSummary", kSummaryFields, kOpen};
const JsonRecordSpec kBuildArtifactsSpec{"BuildArtifacts", kArtifactFields, kOpen};
const JsonRecordSpec kBuildIssueSpec{"BuildIssue", kIssueFields, kOpen};
const JsonRecordSpec kBuildResultSpec{"BuildResult", kResultFields, kOpen};
const JsonRecordSpec kBuildStartedEventSpec{"BuildStarted", kStartedFields, kOpen};
const JsonRecordSpec kChargeResolvedEventSpec{"ChargeResolved", kChargeResolvedFields, kOpen};
const JsonRecordSpec kBuildCompleteEventSpec{"BuildComplete", kCompleteFields, kOpen};

namespace {

const JsonRecordSpec* const kEventVariants[] = {&kBuildStartedEventSpec, &kChargeResolvedEventSpec,
                                                &kBuildCompleteEventSpec};

// One variant's object schema: its body with `event` fixed to the variant's name.
JsonValue event_variant_schema(JsonSchemaGenerator& g, const JsonRecordSpec& spec) {
    JsonValue body = g.record_body(spec);
    for (auto& [member, props] : std::get<JsonObject>(body.storage())) {
        if (member != "properties") continue;
        for (auto& [key, node] : std::get<JsonObject>(props.storage()))
            if (key == "event")
            node = JsonValue(JsonObject{{"enum", JsonValue(JsonArray{JsonValue(std::string(spec.name))})},
                                            {"type", JsonValue("string")}});
    }
    return body;
}

}  // namespace

JsonValue cg_root_schema_build_result(JsonSchemaGenerator g) {
    JsonValue body = g.record_body(kBuildResultSpec);
    return g.root_document(kBuildResultSpec.name, std::move(body));
}

JsonValue cg_root_schema_build_event(JsonSchemaGenerator g) {
    JsonArray variants;
    for (const auto* spec : kEventVariants) variants.push_back(event_variant_schema(g, *spec));
    return g.root_document("BuildEvent", JsonValue(JsonObject{{"oneOf", JsonValue(std::move(variants))}}));
}

JsonValue cg_build_request_to_value(const JsonValue& request) {
    auto v = common::json_record_to_full_value(kBuildRequestSpec, request);
    return v ? std::move(*v) : common::json_sorted(request);
}

std::expected<std::string, std::string> cg_build_schema_document(std::string_view kind) {
    JsonValue doc;
    if (kind == "request") doc = cg_root_schema_build_request();
    else if (kind == "result") doc = cg_root_schema_build_result();
    else if (kind == "event") doc = cg_root_schema_build_event();
    else return std::unexpected("unknown kelm-cg build schema kind: " + std::string(kind));
    return cg_schema_text(doc);
}

std::expected<void, std::string> build_event_to_json(const JsonValue& event, std::string& sink) {
    const JsonValue* tag = event.find("event");
    const auto* name = tag ? std::get_if<std::string>(&tag->storage()) : nullptr;
    for (const auto* spec : kEventVariants) {
        if (!name || *name != spec->name) continue;
        auto text = common::json_record_write(*spec, event, common::JsonNonFinite::Null);
        if (!text) return std::unexpected(text.error());
        sink += *text;
        return {};
    }
    return std::unexpected("BuildEvent: unknown variant");
}

}  // namespace kelm::cg
