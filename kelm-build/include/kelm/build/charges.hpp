#pragma once
// Partial charges of the built chain carried over from the training
// oligomer: the per-template charge table and the chain's net charge.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelm/build/residue_graph.hpp"
#include "kelm/common/charge_manifest.hpp"
#include "kelm/build/error.hpp"

namespace kelm::build {

// (template name, trimmed atom name) -> mean charge (e).
using TemplateChargeTable = std::map<std::pair<std::string, std::string>, float>;
// Template name -> mean net charge of the training residues with that name.
using SequenceTemplateMap = std::map<std::string, float>;

struct ChainChargeSummary {
  std::optional<std::string> charge_derivation;
  std::optional<float> net_charge_e;
  friend bool operator==(const ChainChargeSummary&, const ChainChargeSummary&) = default;
};

kelm::build::BuildResult<kelm::common::ChargeManifest> build_load_charge_manifest(
    const std::string& path);
kelm::build::BuildResult<TemplateChargeTable> build_load_training_templates(
    const std::string& training_path, const std::string& manifest_path);
// The same table from the CHARGE section of the training oligomer's prmtop;
// empty unless the prmtop lists the training atoms, by name, in order.
kelm::build::BuildResult<TemplateChargeTable> build_prmtop_training_templates(
    const std::string& training_path, const std::string& prmtop_path);
SequenceTemplateMap build_sequence_template_charge_map(const std::vector<ResidueTemplate>& residues,
                                                       const std::vector<float>& charges);
kelm::build::BuildResult<ChainChargeSummary> build_transfer_prmtop_charges(
    const std::string& training_path, const std::vector<std::string>& residue_names,
    const std::string& prmtop_path, std::uint64_t training_oligomer_n);
kelm::build::BuildResult<ChainChargeSummary> build_scale_manifest_charges(
    const kelm::common::ChargeManifest& manifest, const std::string& training_path,
    const std::vector<std::string>& residue_names, std::uint64_t training_oligomer_n);
std::set<std::string> build_distinct_residue_names(const std::vector<std::string>& names);

// Reads a training structure file and splits it into residue templates.
kelm::build::BuildResult<std::vector<ResidueTemplate>> build_read_training_templates(
    const std::string& training_path);

}  // namespace kelm::build
