#pragma once
// Pretty JSON text for documents people read (manifests): each member and
// element on its own line, two spaces per level, "{}" and "[]" when empty.

#include <string>

#include "kelm/common/json.hpp"

namespace kelm::common {

std::string json_write_pretty(const JsonValue& v, JsonWriteOptions opts = {});

}  // namespace kelm::common
