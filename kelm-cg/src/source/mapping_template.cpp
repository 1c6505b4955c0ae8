/*
 * Reads a mapping template from disk, parses it as JSON and hands it back only if its
 * schema_version matches, with each failure returned as a message naming the path.
 */
#include "kelm/cg/source/mapping_template.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include "kelm/cg/source/handoff.hpp"
#include "kelm/common/json_read.hpp"

namespace kelm::cg {

std::expected<common::JsonValue, std::string> cg_load_mapping_template(const std::string& path) {
  auto text = cg_read_text_file(path);
  if (!text)
    return std::unexpected("failed to read mapping template " + path + ": " + text.error());
  auto doc = common::json_parse(*text);
  if (!doc)
    return std::unexpected("failed to parse mapping template " + path + ": " +
                           doc.error().to_string());
  const common::JsonValue* version = doc->is_object() ? doc->find("schema_version") : nullptr;
  const auto* s = version ? std::get_if<std::string>(&version->storage()) : nullptr;
  // A root that is not an object, a missing version, a non-string version and a wrong one all end
  // here. The message spells the version out, so it must change along with kMappingTemplateSchema.
  if (!s || *s != kMappingTemplateSchema)
    return std::unexpected("mapping template " + path +
                           " must use schema_version kelm-cg.mapping_template.v1");
  return std::move(*doc);
}

}  // namespace kelm::cg
