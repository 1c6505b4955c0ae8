#pragma once
// The preflight artifact cache: a build run's lookup, the copying of cached
// artifacts to requested paths, and recording during deep validation.

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "kelm/build/validate.hpp"

namespace kelm::build {

// Digests of the resolved source files (training structure, topology,
// charge manifest, force field); a change to any makes a record stale.
JsonValue build_source_file_digests(const RequestResolution& res);
std::optional<ErrorDetail> build_verify_cached_digests(const JsonValue& cached,
                                                       const JsonValue& digests);
std::optional<ErrorDetail> build_materialize_cached_artifacts(const JsonValue& cached,
                                                              const JsonValue& requested);

struct CacheLookup {
  std::optional<std::pair<int, JsonValue>> finish;  // a hit, or a failure under "require"
  std::optional<ErrorDetail> warning;               // W_PREFLIGHT_CACHE_MISS under "prefer"
};
CacheLookup build_lookup_preflight_cache(const JsonValue& request, const RequestResolution& res,
                                         bool stream);

[[nodiscard]] std::expected<JsonValue, std::vector<ErrorDetail>> build_record_preflight_cache(
    const JsonValue& request, const RequestResolution& res, const JsonValue& preflight,
    JsonValue status);

}  // namespace kelm::build
