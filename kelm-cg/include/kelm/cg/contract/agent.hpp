#pragma once
// The agent's written documents (result, summary, beads, artifacts, the
// reference section, progress events) and the run entry that turns one
// request text into an exit code and a document.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

extern const common::JsonRecordSpec kCgResultSpec;
extern const common::JsonRecordSpec kCgSummarySpec;
extern const common::JsonRecordSpec kCgBeadSpec;
extern const common::JsonRecordSpec kCgArtifactSpec;
extern const common::JsonRecordSpec kCgEventSpec;
extern const common::JsonRecordSpec kCgReferenceResultSpec;
extern const common::JsonRecordSpec kCgReferenceMetadataSpec;
// The tuning stage's outcome, the result's `optimization` member.
extern const common::JsonRecordSpec kParameterTuningResultSpec;

// A result record as the host receives it: keys sorted at every depth,
// optional sections and empty warnings left out.
std::expected<common::JsonValue, std::string> cg_result_to_value(const common::JsonValue& result);

// One event as a compact line in declaration order, newline included; an
// absent name is written as null.
std::string cg_event_line(std::string_view event, std::string_view message,
                          const std::string* name);

// Writes the event line to standard error in one write when `stream` is set.
void cg_agent_emit_event(bool stream, std::string_view event, std::string_view message,
                         const std::string& name);

using CgRunClock = std::chrono::steady_clock;
// Checks a read request; the error is the validation's message.
using CgNormalizeFn =
    std::function<std::expected<common::JsonValue, std::string>(common::JsonValue)>;
// Runs the pipeline on a validated request; returns a complete result record.
using CgExecuteFn = std::function<std::expected<common::JsonValue, std::string>(
    const common::JsonValue&, CgRunClock::time_point)>;

// Exit code 0 with the result value, 1 with a run-failure envelope, 2 with an
// invalid-request envelope. Never throws for a bad request or failed run.
std::pair<int, common::JsonValue> cg_agent_run_document(std::string_view text, bool stream_ndjson,
                                                        const CgNormalizeFn& normalize,
                                                        const CgExecuteFn& execute);

}  // namespace kelm::cg
