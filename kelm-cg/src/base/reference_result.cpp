/*
 * Turns the outcome of a reference run into its JSON result, and supplies the lossy text
 * conversion that its paths need. The conversion steps through the bytes one sequence at a time,
 * copying valid UTF-8 and replacing the rest.
 */
#include "kelm/cg/base/reference_result.hpp"

namespace kelm::cg {

namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

// At s[i]: the length of a valid UTF-8 sequence (valid = true), or of the
// maximal ill-formed prefix that one replacement character stands for.
std::size_t utf8_step(const std::string& s, std::size_t i, bool& valid) {
  // Plain char may be signed, so bytes are compared as unsigned; otherwise those from 0x80 up
  // could be negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  // These limits apply to the second byte only. They are narrowed after E0 and F0 to exclude
  // overlong forms, after ED to exclude surrogates, and after F4 to stay within U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  valid = true;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const unsigned char x = b(i + k);
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) break;
  }
  // Stopping early, at a bad byte or the end of the string, leaves k below n. The bytes E2 82 at
  // the end give k = 2 of 3, so both share one replacement character.
  valid = k == n;
  return k;
}

JsonValue optional_text(const std::optional<std::string>& s) {
  return s ? JsonValue(cg_lossy_path_text(*s)) : JsonValue(nullptr);
}

}  // namespace

std::string cg_lossy_path_text(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    const std::size_t n = utf8_step(bytes, i, valid);
    if (valid)
      out.append(bytes, i, n);
    else
      out += "\xEF\xBF\xBD";
    // The step is at least 1 even for a bad byte, so the loop always advances.
    i += n;
  }
  return out;
}

JsonValue cg_reference_result_from_outcome(const CgReferenceOutcome& o) {
  JsonObject metrics;
  for (const auto& [k, v] : o.metrics) metrics.emplace_back(k, JsonValue(v));
  JsonArray artifacts;
  // Only the path is converted; the kind is stored as given.
  for (const auto& [path, kind] : o.artifacts)
    artifacts.emplace_back(
        JsonObject{{"path", JsonValue(cg_lossy_path_text(path))}, {"kind", JsonValue(kind)}});
  JsonObject metadata{{"frames_read", JsonValue(o.frames_read)},
                      {"frames_written", JsonValue(o.frames_written)},
                      {"source_path", optional_text(o.source_path)},
                      {"mapped_by", JsonValue(o.mapped_by)}};
  return JsonValue(JsonObject{{"source_kind", JsonValue(o.source_kind)},
                              {"target_set_available", JsonValue(o.has_target_set)},
                              {"mapped_trajectory", optional_text(o.mapped_trajectory)},
                              {"metrics", JsonValue(std::move(metrics))},
                              {"metadata", JsonValue(std::move(metadata))},
                              {"artifacts", JsonValue(std::move(artifacts))}});
}

}  // namespace kelm::cg
