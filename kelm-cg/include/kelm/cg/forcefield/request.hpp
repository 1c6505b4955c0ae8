#pragma once
// The request's forcefield block: its rules, its include list, and whether
// the Martini 3 files it names can be served (the bundled set, or a
// directory holding all ten files).

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/mapped/bonded_stats.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// The ten file names of the Martini 3.0.0 set, in table order.
inline constexpr std::array<std::string_view, 10> kMartini3FileNames{
    "LICENSE",
    "NOTICE.md",
    "martini_v3.0.0.itp",
    "martini_v3.0.0_ions_v1.itp",
    "martini_v3.0.0_nucleobases_v1.itp",
    "martini_v3.0.0_phospholipids_v1.itp",
    "martini_v3.0.0_small_molecules_v1.itp",
    "martini_v3.0.0_solvents_v1.itp",
    "martini_v3.0.0_sugars_v1.itp",
    "martini_v3.0_sterols_v1.0.itp",
};

// `block` is the normalised forcefield object (defaults filled in).
std::expected<void, std::string> validate_forcefield_request(const common::JsonValue& block);
bool is_forcefield_available(const common::JsonValue& block);
std::vector<std::string> forcefield_include_files(const common::JsonValue& block);
std::expected<std::filesystem::path, std::string> resolve_forcefield_source_dir(const common::JsonValue& block);
std::expected<void, std::string> check_forcefield_directory(const std::filesystem::path& dir);
std::expected<void, std::string> check_forcefield_includes(const std::filesystem::path& root,
                                                           const std::vector<std::string>& includes);

// Population mean and spread of each bead pair's bond samples, ordered by pair.
inline std::vector<BondStatistic> bond_statistics_from_samples(BondSamples&& samples) {
    return cg_summarize_bond_samples(std::move(samples));
}

}  // namespace kelm::cg
