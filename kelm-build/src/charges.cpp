/*
 * Works out the charge of a polymer chain, given as a list of residue names, from the charges of a
 * training oligomer. The training structure is split into residue templates, and flat charge lists
 * are laid over their atoms in file order, so both must list atoms in the same order. The results
 * are averaged per atom name or per residue name. The two chain functions try their rules in a
 * fixed order and return the sum with a label naming the rule used; an empty summary is a success
 * in which no rule applied.
 */
#include "kelm/build/charges.hpp"
#include "ascii_text.hpp"
#include "kelm/build/transfer_rules.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::build {

namespace {

// One unknown name voids the whole sum, so callers fall through to their next rule instead of
// reporting a partial charge.
std::optional<float> sum_from_map(const SequenceTemplateMap& map,
                                  const std::vector<std::string>& names) {
  float sum = 0.0f;
  for (const auto& n : names) {
    const auto it = map.find(n);
    if (it == map.end()) return std::nullopt;
    sum += it->second;
  }
  return sum;
}

// The j-th charge laid over the j-th training atom, averaged per (template, atom name).
TemplateChargeTable template_charge_table(const std::vector<ResidueTemplate>& templates,
                                          const std::vector<float>& charges) {
  // Holds a running sum and a count per key. Two residues of one template whose atom CA carries
  // 0.1 and 0.3 store 0.4 and 2, which gives 0.2.
  std::map<std::pair<std::string, std::string>, std::pair<float, std::uint64_t>> acc;
  std::size_t j = 0;
  for (const auto& tpl : templates)
    for (const auto& a : tpl.atoms) {
      // Atoms beyond the end of the charge list enter neither sum nor count, so they do not pull
      // an average towards zero.
      if (j < charges.size()) {
        auto& e = acc[{tpl.name, trim(a.name)}];
        e.first += charges[j];
        ++e.second;
      }
      ++j;
    }
  return build_mean_value_map(acc);
}

ChainChargeSummary labelled(const char* label, float value) { return {std::string(label), value}; }

}  // namespace

[[nodiscard]] BuildResult<std::vector<ResidueTemplate>> build_read_training_templates(
    const std::string& training_path) {
  auto s = kelm::structure::structure_read_file(training_path);
  if (!s) return build_fail(BuildError::from(s.error()));
  return build_split_training_oligomer(std::move(*s));
}

// Reading, parsing and the version check each fail with their own error kind, and no manifest is
// returned before its version is accepted.
[[nodiscard]] BuildResult<kelm::common::ChargeManifest> build_load_charge_manifest(
    const std::string& path) {
  auto text = kelm::structure::read_file_bytes(path);
  if (!text) return build_fail(BuildError::io(text.error().message()));
  auto m = kelm::common::charge_manifest_from_json(*text);
  if (!m) return build_fail(BuildError::parse(m.error().to_string()));
  if (auto v = kelm::common::charge_manifest_check_version(*m); !v)
    return build_fail(BuildError::invalid_config(v.error()));
  return std::move(*m);
}

[[nodiscard]] BuildResult<TemplateChargeTable> build_load_training_templates(
    const std::string& training_path, const std::string& manifest_path) {
  auto m = build_load_charge_manifest(manifest_path);
  if (!m) return build_fail(m.error());
  TemplateChargeTable table;
  // Without atom charges the result is an empty table, not an error, and the training file is not
  // read.
  if (!m->atom_charges || m->atom_charges->empty()) return table;
  auto templates = build_read_training_templates(training_path);
  if (!templates) return build_fail(templates.error());
  return template_charge_table(*templates, build_manifest_charge_values(*m->atom_charges));
}

[[nodiscard]] BuildResult<TemplateChargeTable> build_prmtop_training_templates(
    const std::string& training_path, const std::string& prmtop_path) {
  auto templates = build_read_training_templates(training_path);
  if (!templates) return build_fail(templates.error());
  auto topology = kelm::structure::structure_read_prmtop(prmtop_path);
  if (!topology) return build_fail(BuildError::from(topology.error()));
  // Charges are laid over the training atoms only when the topology lists
  // the same atoms, by name, in the same order.
  const auto& names = topology->atom_names;
  // Runs across all templates as one flat atom position. Any name mismatch, missing atom or
  // surplus atom yields an empty table, since a shifted list would give charges to the wrong
  // atoms.
  std::size_t j = 0;
  for (const auto& tpl : *templates)
    for (const auto& a : tpl.atoms)
      if (j >= names.size() || trim(names[j++]) != trim(a.name)) return TemplateChargeTable{};
  if (j != names.size() || topology->charges.size() != names.size()) return TemplateChargeTable{};
  return template_charge_table(*templates, topology->charges);
}

SequenceTemplateMap build_sequence_template_charge_map(const std::vector<ResidueTemplate>& residues,
                                                       const std::vector<float>& charges) {
  std::map<std::string, std::pair<float, std::uint64_t>> acc;
  std::size_t start = 0;
  for (const auto& r : residues) {
    float q = 0.0f;
    // Each residue owns the next block of charges: residues of 3 and 2 atoms take positions 0 to 2
    // and 3 to 4. Totals are then averaged by residue name, so 0.2 and 0.4 under one name give
    // 0.3.
    for (std::size_t k = start; k < start + r.atoms.size() && k < charges.size(); ++k)
      q += charges[k];
    start += r.atoms.size();
    auto& e = acc[r.name];
    e.first += q;
    ++e.second;
  }
  return build_mean_value_map(acc);
}

std::set<std::string> build_distinct_residue_names(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

[[nodiscard]] BuildResult<ChainChargeSummary> build_transfer_prmtop_charges(
    const std::string& training_path, const std::vector<std::string>& names,
    const std::string& prmtop_path, std::uint64_t training_oligomer_n) {
  auto templates = build_read_training_templates(training_path);
  if (!templates) return build_fail(templates.error());
  auto charges = kelm::structure::prmtop_read_charges(prmtop_path);
  if (!charges) return build_fail(BuildError::from(charges.error()));
  constexpr const char* kMap = "prmtop.atom_charges.sequence_template_map";
  // Comes after both files are read, so an empty chain still fails if either is unreadable.
  if (names.empty()) return labelled(kMap, 0.0f);
  const auto map = build_sequence_template_charge_map(*templates, *charges);
  if (auto sum = sum_from_map(map, names)) return labelled(kMap, *sum);
  // Fallback when some name has no template: only the residue count is compared, and the training
  // total is taken over unscaled.
  if (names.size() == training_oligomer_n) {
    float total = 0.0f;
    for (float q : *charges) total += q;
    return labelled("prmtop.total_charge", total);
  }
  return ChainChargeSummary{};
}

// Tries name-matched atom charges, then head, repeat and tail scalars by position, then scaling
// for a chain of one residue name, and last the net charge. The order matters because the first
// rule that fits returns.
[[nodiscard]] BuildResult<ChainChargeSummary> build_scale_manifest_charges(
    const kelm::common::ChargeManifest& m, const std::string& training_path,
    const std::vector<std::string>& names, std::uint64_t training_oligomer_n) {
  auto templates = build_read_training_templates(training_path);
  if (!templates) return build_fail(templates.error());
  const auto& tpl = *templates;
  const std::size_t O = names.size();

  if (m.atom_charges) {
    constexpr const char* kLabel = "charge_manifest.atom_charges.sequence_template_map";
    std::vector<float> q;
    for (const auto& a : *m.atom_charges) q.push_back(a.charge_e);
    if (O == 0) return labelled(kLabel, 0.0f);
    if (auto sum = sum_from_map(build_sequence_template_charge_map(tpl, q), names))
      return labelled(kLabel, *sum);
  }

  const bool scalars = m.head_charge_e && m.repeat_charge_e && m.tail_charge_e;
  if (scalars) {
    constexpr const char* kLabel = "charge_manifest.repeat_scalars.sequence_roles";
    if (O == 0) return labelled(kLabel, 0.0f);
    const std::string& head = tpl.front().name;
    const std::string& tail = tpl.back().name;
    // The middle residue stands for the repeat unit: of 4 templates it is index 2, of 3 it is
    // index 1.
    const std::string& repeat = tpl[tpl.size() / 2].name;
    float sum = 0.0f;
    bool all = true;
    for (std::size_t r = 0; r < O && all; ++r) {
      const std::string& n = names[r];
      // The head name is tested first, so when all roles share a name a single residue gets the
      // head charge. For names head, repeat, tail the sum is one of each scalar; a name that fits
      // no role at its position drops this rule.
      if (r == 0) {
        if (n == head)
          sum += *m.head_charge_e;
        else if (O == 1 && n == tail)
          sum += *m.tail_charge_e;
        else if (n == repeat)
          sum += *m.repeat_charge_e;
        else
          all = false;
      } else if (r + 1 < O) {
        if (n == repeat)
          sum += *m.repeat_charge_e;
        else
          all = false;
      } else {
        if (n == tail)
          sum += *m.tail_charge_e;
        else if (n == repeat)
          sum += *m.repeat_charge_e;
        else
          all = false;
      }
    }
    if (all) return labelled(kLabel, sum);
  }

  if (build_distinct_residue_names(names).size() == 1) {
    const float count = static_cast<float>(O);
    // With ends 0.2 and 0.1 and middle -0.1, five residues give -0.3 + 0.2 + 0.1 = 0. One residue
    // is handled apart because the general formula would subtract a middle unit.
    auto scale = [&](float h, float mid, float t) {
      if (O == 1) return mid;
      if (O == 2) return h + t;
      return mid * (count - 2.0f) + h + t;
    };
    if (m.atom_charges) {
      const std::size_t k = tpl.size();
      std::vector<float> per(k, 0.0f);
      std::vector<std::uint64_t> first(k), last(k);
      // Atom indices are matched as counted from 1. Residues of 4 and 3 atoms cover 1 to 4 and 5
      // to 7, stored as first 1 and 5, last 5 and 8; an index outside these ranges adds nothing.
      std::uint64_t next = 1;
      for (std::size_t r = 0; r < k; ++r) {
        first[r] = next;
        next += tpl[r].atoms.size();
        last[r] = next;  // exclusive
      }
      for (const auto& a : *m.atom_charges)
        for (std::size_t r = 0; r < k; ++r)
          if (a.index >= first[r] && a.index < last[r]) {
            per[r] += a.charge_e;
            break;
          }
      return labelled("charge_manifest.atom_charges.scaled_from_training_oligomer",
                      scale(per.front(), per[k / 2], per.back()));
    }
    if (scalars)
      return labelled("charge_manifest.repeat_scalars",
                      scale(*m.head_charge_e, *m.repeat_charge_e, *m.tail_charge_e));
  }

  // The net charge belongs to the whole training oligomer, so it is used only for a chain of the
  // same length.
  if (O == training_oligomer_n && m.net_charge_e)
    return labelled("charge_manifest.net_charge_e", *m.net_charge_e);
  return ChainChargeSummary{};
}

}  // namespace kelm::build
