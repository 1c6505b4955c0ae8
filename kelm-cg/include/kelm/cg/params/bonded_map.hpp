#pragma once
// The bonded parameter map "kelm-cg.bonded-parameter-map.v1": for every
// bonded term (plain form) or class of terms (classed form) of a generated
// topology, its section, beads, fitting names, written values and source
// record; and the reference targets a source-driven model measures on its
// own beads when it has no reference.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelm/cg/fit/bonded_parameters.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

using BeadPair = std::pair<std::uint64_t, std::uint64_t>;

// Plain entries: one per model bond, angle statistic, dihedral statistic.
common::JsonArray map_bond_entry(std::span<const BeadPair> bonds,
                                 std::span<const BondStatistic> stats, FittedValues fitted = {});
common::JsonArray map_angle_entry(std::span<const AngleStatistic> stats, FittedValues fitted = {});
common::JsonArray map_dihedral_entry(std::span<const DihedralStatistic> stats,
                                     FittedValues fitted = {});

// Class entries; `constraints` picks the section text of the bonds renderer.
common::JsonValue bonded_map_bonds_json(const ReferenceDistributionTarget& t, FittedValues fitted,
                                        bool constraints);
common::JsonValue bonded_map_angles_json(const ReferenceDistributionTarget& t, FittedValues fitted);
common::JsonValue bonded_map_dihedrals_json(const ReferenceDistributionTarget& t,
                                            FittedValues fitted);

// `request` is the read agent request (name, smiles, repeat_smiles, source,
// mapping.mode). Keys come out sorted.
common::JsonValue cg_bonded_parameter_map_terms(const common::JsonValue& request,
                                                std::uint64_t bead_count,
                                                const ReferenceTargetSet& targets,
                                                FittedValues fitted = {});
common::JsonValue cg_bonded_parameter_map(const common::JsonValue& request,
                                          std::uint64_t bead_count,
                                          std::span<const BeadPair> connections,
                                          const BondedReferenceStats& stats,
                                          const ReferenceTargetSet* targets,
                                          FittedValues fitted = {});

// Targets of a source-driven model's own grouped terms, measured on its bead
// positions (lengths in nm, default bin configuration, version 1). A group
// with an empty name has no label.
ReferenceDistributionTarget cg_source_term_target(
    ReferenceTargetKind kind, std::optional<std::string> label,
    const std::vector<std::vector<std::uint64_t>>& members, const CgMappingResult& model,
    const ReferenceBinConfig& config);
ReferenceTargetSet cg_source_reference_targets(const CgMappingResult& model,
                                               const BondedTermGroups& terms);

// One group per target of the set (label kept, an absent one as ""), each
// member cut to its first 2, 3 or 4 indices; shorter members are dropped.
BondedTermGroups default_extraction_terms(const ReferenceTargetSet& targets);

// The map of a source-driven run: the given target set, else one derived
// from the model's grouped terms, else the plain form; plus the mapping's
// template and provenance.
common::JsonValue cg_bonded_parameter_provenance(
    const common::JsonValue& request, const CgMappingResult& model, const BondedTermGroups* terms,
    const BondedReferenceStats& stats, const ReferenceTargetSet* targets, FittedValues fitted = {});

}  // namespace kelm::cg
