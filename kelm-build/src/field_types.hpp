/*
 * Gives the field tables short names for JSON presence and key rules, and wraps record
 * descriptions as JsonType values that a table can use as a field's type.
 */
#pragma once
// Presence words and record types that the request and the report field
// tables both use.

#include "kelm/build/documents.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::build {

inline constexpr auto O = kelm::common::JsonPresence::Optional;
inline constexpr auto D = kelm::common::JsonPresence::Defaulted;
inline constexpr auto Skip = kelm::common::JsonKeyPolicy::Ignore;

// Builds a fresh list value, distinct from JSON null, on each call.
inline kelm::common::JsonValue empty_list() {
  return kelm::common::JsonValue(kelm::common::JsonArray{});
}

using kelm::common::json_record_type;
using kelm::common::JsonKind;
using kelm::common::JsonType;

inline constexpr JsonType kArtifactRequestT = json_record_type(kArtifactRequest);
inline constexpr JsonType kRelaxSpecT = json_record_type(kRelaxSpec);
inline constexpr JsonType kConformerPolicyT = json_record_type(kConformerPolicy);
inline constexpr JsonType kPortCapOverrideT = json_record_type(kPortCapOverride);
// Holds the address of the element type, which must therefore have static storage and be defined
// first.
inline constexpr JsonType kPortCapOverrideList{JsonKind::List, &kPortCapOverrideT};
inline constexpr JsonType kCapBindingT = json_record_type(kCapBinding);
inline constexpr JsonType kBuildTargetT = json_record_type(kBuildTarget);
inline constexpr JsonType kTrainingContextT = json_record_type(kTrainingContext);

}  // namespace kelm::build
