// The polymer parameter bundle: the training structure and, optionally, its
// topology and charge manifest, named by path.

#include <fmt/format.h>

#include "kelm/build/documents.hpp"

namespace kelm::build {

using namespace kelm::common;

namespace {

// The first two fields name no presence and take the default of the spec; the last two may be
// absent.
constexpr JsonFieldSpec kParamBundleFields[] = {
    {"version", &kJsonString},
    {"training_structure", &kJsonString},
    {"topology_ref", &kJsonString, JsonPresence::Optional},
    {"charge_manifest", &kJsonString, JsonPresence::Optional},
};

}  // namespace

const JsonRecordSpec kPolymerParamBundle{"PolymerParamBundle", kParamBundleFields,
                                         JsonKeyPolicy::Ignore};

// Only the message of a read error is passed on. The version string is not judged here, so a
// caller has to run the version check on the result before using it.
[[nodiscard]] std::expected<JsonValue, std::string> polymer_param_bundle_from_json(
    std::string_view text) {
  auto r = json_record_read(kPolymerParamBundle, text);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// The whole string must match one of two names. A version that is missing or not a string matches
// neither and is refused as unsupported.
[[nodiscard]] std::expected<void, std::string> polymer_param_bundle_check_version(
    const JsonValue& bundle) {
  const JsonValue* v = bundle.find("version");
  const std::string version =
      v && v->is_string() ? std::get<std::string>(v->storage()) : std::string();
  if (version == "kelm-pack.polymer-param.v1" || version == "polymer-param-source.bundle.v1")
    return {};
  return std::unexpected(fmt::format("unsupported polymer param bundle version '{}'", version));
}

}  // namespace kelm::build
