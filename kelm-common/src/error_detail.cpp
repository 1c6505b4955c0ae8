#include "kelm/common/error_detail.hpp"

namespace kelm::common {

namespace {
constexpr JsonFieldSpec kErrorDetailFields[] = {
    {"code", &kJsonString},
    {"path", &kJsonString, JsonPresence::Optional, nullptr, true, false},
    {"message", &kJsonString},
    {"severity", &kJsonString},
};
}  // namespace

const JsonRecordSpec kErrorDetail{"ErrorDetail", kErrorDetailFields, JsonKeyPolicy::Ignore};

JsonValue error_detail_record(const ErrorDetail& d) {
    JsonObject o{{"code", JsonValue(d.code)}};
    if (d.path) o.emplace_back("path", JsonValue(*d.path));
    o.emplace_back("message", JsonValue(d.message));
    o.emplace_back("severity", JsonValue(d.severity));
    return JsonValue(std::move(o));
}

}  // namespace kelm::common
