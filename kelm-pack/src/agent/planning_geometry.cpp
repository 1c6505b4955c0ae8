// Element masses and template summaries of structure files, string-set
// collapsing and the dotted paths of input components.

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/pack/planning_geometry.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonValue;

// Template summary -------------------------------------------------------------

double pack_element_mass(std::string_view element) {
    std::string key(kelm::common::unicode_trim(element));
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::pair<std::string_view, double> kMasses[] = {
        {"H", 1.008},   {"N", 14.007},  {"O", 15.999}, {"F", 18.998},  {"NA", 22.99},  {"MG", 24.305},
        {"P", 30.974},  {"S", 32.06},   {"CL", 35.45}, {"K", 39.098},  {"CA", 40.078}, {"ZN", 65.38},
    };
    for (const auto& [symbol, mass] : kMasses)
        if (symbol == key) return mass;
    return 12.011;
}

PackResult<TemplateSummary> pack_template_summary(const std::string& path, const std::optional<std::string>& topology) {
    kelm::structure::StructureReadOptions opts;
    std::string format;
    if (auto ext = kelm::structure::path_extension(path))
        for (char c : *ext) format += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    opts.format = format;
    opts.ignore_conect = false;
    opts.non_standard_conect = true;
    opts.prmtop_path = topology;
    auto data = kelm::structure::structure_read_file(path, opts);
    if (!data) return pack_fail(PackError::from(data.error()));

    TemplateSummary out;
    std::set<char32_t> chains;
    std::set<std::tuple<char32_t, std::int32_t, std::string>> residues;
    out.positions.reserve(data->atoms.size());
    for (const auto& a : data->atoms) {
        chains.insert(a.chain);
        out.positions.push_back(a.coords);
        out.total_mass_amu += pack_element_mass(a.element);
        if (residues.emplace(a.chain, a.resid, a.resname).second) ++out.residue_name_counts[a.resname];
    }
    out.atom_count = data->atoms.size();
    out.chain_count = std::max<std::uint64_t>(chains.size(), 1);
    out.structure = std::move(*data);
    return out;
}

std::variant<std::monostate, std::string, std::vector<std::string>> pack_collapse_string_set(std::set<std::string> set) {
    if (set.empty()) return std::monostate{};
    if (set.size() == 1) return *set.begin();
    return std::vector<std::string>(set.begin(), set.end());
}

std::optional<std::string> pack_component_field_path(const JsonValue& request, std::uint64_t index,
                                                     std::string_view suffix) {
    while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
    while (!suffix.empty() && suffix.back() == '/') suffix.remove_suffix(1);
    std::string base;
    if (request.find("components") && !request.find("components")->is_null()) base = fmt::format("components[{}]", index);
    else if (request.find("polymer_build") && !request.find("polymer_build")->is_null()) base = "polymer_build";
    else if (request.find("solute") && !request.find("solute")->is_null()) base = "solute";
    else return std::nullopt;
    if (!suffix.empty()) base += fmt::format(".{}", suffix);
    return base;
}

}  // namespace kelm::pack::agent
