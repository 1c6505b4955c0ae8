/*
 * Checks the JSON block that describes a force-field request and turns it into include names and a
 * source directory. Validation looks only at the block's values and stops at the first broken
 * rule, while the directory and include checks read the disk. The resolver accepts a user
 * directory alone and passes it through the directory check, and the availability test relies on
 * that resolver for any source other than the bundled one. Errors travel back as message text in
 * std::expected.
 */
#include "kelm/cg/forcefield/request.hpp"

#include <fmt/format.h>

#include <optional>

#include "kelm/cg/source/bonds.hpp"
#include "kelm/common/unicode_text.hpp"

namespace kelm::cg {

namespace fs = std::filesystem;
using common::JsonValue;

namespace {

// A missing key and a value that is not a string both come back as nullopt, so callers cannot tell
// them apart: "source": 5 reads like no source at all.
std::optional<std::string> text(const JsonValue& block, std::string_view key) {
    if (const JsonValue* v = cg_json_member(&block, key))
        if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
    return std::nullopt;
}

// The fallback replaces only an absent or non-string value. An empty string counts as present and
// is returned as it is.
std::string text_or(const JsonValue& block, std::string_view key, std::string_view fallback) {
    auto t = text(block, key);
    return t ? *t : std::string(fallback);
}

bool blank(std::string_view s) { return common::unicode_trim(s).empty(); }

// The error_code overload keeps a failed lookup from throwing; it simply yields false.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::expected<void, std::string> validate_forcefield_request(const JsonValue& block) {
    auto fail = [](const char* m) { return std::unexpected(std::string(m)); };
    const std::string source = text_or(block, "source", "bundled");
    const std::string materialize = text_or(block, "materialize", "copy");
    const auto path = text(block, "path");
    if (text_or(block, "kind", "martini3") != "martini3") return fail("forcefield.kind must be martini3");
    // A path given without a source is refused here too, because the missing source has already
    // become "bundled".
    if (source == "bundled" && path) return fail("forcefield.path is only accepted when forcefield.source=path");
    if (source == "path") {
        if (!path) return fail("forcefield.path is required when forcefield.source=path");
        if (blank(*path)) return fail("forcefield.path must not be empty");
    }
    // An unknown source such as "url" passes the two path rules above untouched and is refused at
    // this point.
    if (source != "bundled" && source != "path") return fail("forcefield.source must be bundled or path");
    if (materialize != "copy" && materialize != "none") return fail("forcefield.materialize must be copy or none");
    if (materialize == "none" && source == "bundled") return fail("forcefield.materialize=none requires forcefield.source=path");
    if (const auto dest = text(block, "dest")) {
        if (blank(*dest)) return fail("forcefield.dest must not be empty");
        if (fs::path(*dest).is_absolute()) return fail("forcefield.dest must be relative to output.out_dir");
    }
    if (const JsonValue* list = cg_json_member(&block, "include_files"))
        if (const auto* a = std::get_if<common::JsonArray>(&list->storage()))
            for (const auto& e : *a) {
                const auto* s = std::get_if<std::string>(&e.storage());
                // Entries that are not strings are passed over, just as forcefield_include_files
                // leaves them out of its result.
                if (!s) continue;
                if (blank(*s)) return fail("forcefield.include_files entries must not be empty");
                const fs::path p(*s);
                bool parent = p.is_absolute();
                // Comparing whole path components refuses "a/../b.itp" yet lets a name such as
                // "a..b.itp" through, which a plain text search would not.
                for (const auto& part : p) parent = parent || part == "..";
                if (parent)
                    return fail("forcefield.include_files entries must be relative file paths inside the forcefield directory");
            }
    return {};
}

std::vector<std::string> forcefield_include_files(const JsonValue& block) {
    std::vector<std::string> out;
    if (const JsonValue* list = cg_json_member(&block, "include_files"))
        if (const auto* a = std::get_if<common::JsonArray>(&list->storage()))
            for (const auto& e : *a)
                if (const auto* s = std::get_if<std::string>(&e.storage())) out.push_back(*s);
    // The default applies when the list is absent, empty or holds no strings, so the result has at
    // least one name.
    if (out.empty()) out.emplace_back("martini_v3.0.0.itp");
    return out;
}

std::expected<void, std::string> check_forcefield_directory(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return std::unexpected(fmt::format("Martini3 forcefield directory '{}' does not exist", dir.string()));
    for (std::string_view name : kMartini3FileNames)
        if (!regular_file(dir / name))
            return std::unexpected(fmt::format("Martini3 forcefield file '{}' is missing from '{}'", name, dir.string()));
    return {};
}

// Includes must already be relative: with operator/ an absolute entry would replace root instead
// of being placed under it. The first missing file ends the check.
std::expected<void, std::string> check_forcefield_includes(const fs::path& root, const std::vector<std::string>& includes) {
    for (const auto& inc : includes)
        if (!regular_file(root / inc))
            return std::unexpected(fmt::format("forcefield include '{}' does not exist under '{}'", inc, root.string()));
    return {};
}

std::expected<fs::path, std::string> resolve_forcefield_source_dir(const JsonValue& block) {
    const std::string source = text_or(block, "source", "bundled");
    if (source != "path") return std::unexpected(fmt::format("unsupported forcefield.source '{}'", source));
    const auto path = text(block, "path");
    if (!path) return std::unexpected(std::string("forcefield.path is required"));
    if (auto ok = check_forcefield_directory(*path); !ok) return std::unexpected(ok.error());
    return fs::path(*path);
}

// For the bundled source only the kind is compared and no disk is read. Any other source must pass
// the resolver, so an unknown one gives false.
bool is_forcefield_available(const JsonValue& block) {
    if (text_or(block, "source", "bundled") == "bundled") return text_or(block, "kind", "martini3") == "martini3";
    return resolve_forcefield_source_dir(block).has_value();
}

}  // namespace kelm::cg
