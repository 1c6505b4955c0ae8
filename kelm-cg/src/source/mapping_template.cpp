#include "kelm/cg/source/mapping_template.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include "kelm/common/json_read.hpp"

namespace kelm::cg {

std::expected<common::JsonValue, std::string> cg_load_mapping_template(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return std::unexpected("failed to read mapping template " + path + ": path contains a NUL byte");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()))
        return std::unexpected("failed to read mapping template " + path + ": " + std::strerror(errno));
    auto doc = common::json_parse(text.str());
    if (!doc) return std::unexpected("failed to parse mapping template " + path + ": " + doc.error().to_string());
    const common::JsonValue* version = doc->is_object() ? doc->find("schema_version") : nullptr;
    const auto* s = version ? std::get_if<std::string>(&version->storage()) : nullptr;
    if (!s || *s != kMappingTemplateSchema)
        return std::unexpected("mapping template " + path + " must use schema_version kelm-cg.mapping_template.v1");
    return std::move(*doc);
}

}  // namespace kelm::cg
